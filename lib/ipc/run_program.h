// Running other programs: the remote-execution program after a conversation
// and the login shells of callers that are not UUCP systems.
//
// Programs are started with an argument vector (the parameter text split
// like a command line), never through a shell, and are found on "PATH"
// (absolute directories only, never the current directory). Only a
// built-in the configuration names ("internalcommands") runs through
// "/bin/sh -c", and a batch file (".cmd", ".bat") through "/bin/sh"; both
// get the parameters as positional arguments.
#pragma once

#include <string>

// Results besides a program's exit code.
enum : int {
  EXECUTE_SPAWN_FAILED = -1,
  EXECUTE_REDIRECT_FAILED = -2,
  EXECUTE_NOT_FOUND = -3,
  EXECUTE_SESSION_FAILED = -5,
};

// Runs command with the parameter text. input and output (nullptr for none)
// redirect standard input and output of a synchronous run. Synchronous:
// waits and returns the exit code (128 + the signal for a program killed by
// one). Asynchronous: starts the program detached (own session, standard
// handles on /dev/null), never waits for it, leaves no zombie, and returns 0.
// foreground has no meaning without a console session and is only logged.
int execute(const char *command, const char *parameters, const char *input, const char *output,
            bool synchronous, bool foreground);

// True when "internalcommands" names the command (never for an empty one).
bool internal(const char *command);

// The directory of the running program ("" when it cannot be told).
std::string programDirectory();
// The remote-execution program: the configuration's "vornexec" (an
// absolute path), else "vornexec" beside the running program; never found
// on "PATH". Empty when that file is no executable.
std::string vornexecPath();

// Resolves the command to a full path (empty when it is not found): a
// command with a '/' names its file directly (made absolute against the
// current directory), any other is searched on "PATH". True when the file
// is a batch file (".cmd" or ".bat").
bool batch(const char *command, std::string &fullpath);
