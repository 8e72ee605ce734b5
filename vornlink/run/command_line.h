// The daemon's entry and command line: banner, option parser and the run
// from the configuration to the machine's exit code.
#pragma once

#include <cstdio>
#include <ctime>

#include "support/banner.h"  // showBanner, bannerText
#include "files/files.h"

// Exit codes of the daemon.
enum : int {
  EXIT_SUCCESS_RUN = 0,   // the machine reports success
  EXIT_USAGE = 4,         // bad option, missing argument, -?, extra operands
  EXIT_NO_SUCCESS = 5,    // the machine ran but achieved nothing
  EXIT_FATAL = 69,        // bugout
  EXIT_INTERRUPTED = 100  // a stop was requested
};

// Process-wide values of the command line.
extern const char *systemToCall;  // -s: "any" (default), "all" or a system name
extern bool callAttempted;        // the master locked a system and began a call
extern bool callNow;              // -n: call even outside the call window

// Program entry: never returns.
[[noreturn]] void vornlinkMain(int argc, char **argv);
// The run after start-up: options, log, transfer log, spool directory,
// permissions, machine; returns the exit code.
int dcpmain(int argc, char **argv);

// The option parser. Returns the next option letter, '?' for an error, '-'
// for a lone "-" when the option string holds '-', or -1 at the end of the
// options. optionArg holds the argument (nullptr for none), optionChar the
// letter examined.
int getOption(int argc, char **argv, const char *optionString);
extern const char *optionArg;
extern int optionChar;
extern int nextArgIndex;  // starts at 1
extern int optionPos;     // starts at 1
void resetGetOption();    // back to the first argument
