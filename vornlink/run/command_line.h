// The daemon's entry and command line: banner, option parser and the run
// from the configuration to the machine's exit code.
#pragma once

#include <cstdio>
#include <ctime>

#include "support/banner.h"  // showBanner, bannerText
#include "files/files.h"

// Exit codes of the daemon.
enum ExitCode : int {
  EXIT_SUCCESS_RUN = 0,   // every call made (or the call answered) held its conversation
  EXIT_USAGE = 4,         // bad option, missing argument, -?, extra operands
  EXIT_NO_SUCCESS = 5,    // nothing to do: no call attempted, no caller, or one closed before its login
  EXIT_CALL_FAILED = 6,   // a call attempted (or a caller logged in) did not reach its conversation
  EXIT_FATAL = 69,        // bugout
  EXIT_INTERRUPTED = 100  // a stop was requested
};

// The exit code of a run the machines ended without a stop: success when
// they report one and no call failed; a failure when a call was attempted
// (or a caller admitted) without reaching its conversation; otherwise
// nothing was done.
ExitCode runExitCode(bool success, unsigned failedCalls);

// Program entry: never returns.
[[noreturn]] void vornlinkMain(int argc, char **argv);
// The run after start-up: options, log, transfer log, spool directory,
// permissions, machine; returns the exit code. lineOutput: the descriptor
// an answering run on an inherited pipe pair (-h 0) writes the line to
// (-1: the handle is written).
int dcpmain(int argc, char **argv, int lineOutput = -1);
// The clean-up at exit, in this order: the port suspension server, the
// port (once the run has come that far), the spool directory, the log, the
// window title. vornlinkMain and dcpmain have exit run it, however exit is
// reached (bugout too).
void finalise();

// The option parser over one command line, from its first argument.
class OptionParser {
 public:
  OptionParser(int argc, char **argv, const char *options) : argc_(argc), argv_(argv), options_(options) {}

  // The next option letter, '?' for an error, '-' for a lone "-" when the
  // option string holds '-', or -1 at the end of the options.
  int getOption();
  const char *argument() const { return argument_; }  // the option's argument, nullptr for none
  int letter() const { return letter_; }              // the letter examined
  int index() const { return index_; }                // the next argument to examine
  void quiet() { quiet_ = true; }                     // no message for a bad option

 private:
  int argc_;
  char **argv_;
  const char *options_;
  const char *argument_ = nullptr;
  int letter_ = 0;
  int index_ = 1;     // the argument examined
  int position_ = 1;  // the letter examined within it
  bool quiet_ = false;
};
