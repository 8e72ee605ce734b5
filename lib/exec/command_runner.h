// Running one command for a job: directly (never through a shell), in a
// directory of its own, with an environment the caller builds, standard
// input from a file, standard output copied to a file up to a limit,
// standard error kept (its first part) for the notice, and a time limit.
// The command runs in a process group of its own; at the time limit, or
// when its output passes the limit, the whole group gets SIGTERM and, a few
// seconds later, SIGKILL.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CommandSpec {
  std::string program;                   // the absolute path of the file run
  std::vector<std::string> arguments;    // argv: the command's name first
  std::string directory;                 // the working directory
  std::vector<std::string> environment;  // "NAME=value", the whole environment
  int inputFd = -1;                      // standard input; -1: /dev/null
  int outputFd = -1;                     // standard output copied here; -1: discarded
  int keepFd = -1;                       // a descriptor the command inherits (a lock)
};

struct CommandLimits {
  int seconds = 3600;
  uint64_t outputBytes = UINT64_MAX;
  size_t errorBytes = 8192;  // of standard error, kept
};

enum class CommandEnd {
  exited,       // code: the exit status
  signalled,    // code: the signal
  timedOut,     // stopped at the time limit
  outputLimit,  // stopped when its output passed the limit
  notStarted,   // code: the errno of the failed start
};

struct CommandOutcome {
  CommandEnd end = CommandEnd::notStarted;
  int code = 0;
  std::string errors;  // the first errorBytes of standard error
  bool errorsCut = false;
  uint64_t outputBytes = 0;  // what was copied to outputFd
  int outputError = 0;       // errno of a failed write to outputFd (then not all of it is there)
  double seconds = 0;        // wall time

  bool succeeded() const { return end == CommandEnd::exited && code == 0; }
};

CommandOutcome runCommand(const CommandSpec &spec, const CommandLimits &limits);

// "exit status 1", "killed by signal 9 (Killed)", "stopped after 3600 s",
// "output over 1024 bytes, stopped", "could not be started: ...".
std::string outcomeText(const CommandOutcome &outcome);
