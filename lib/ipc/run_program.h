// Running other programs: the remote-execution program after a conversation
// and the login shells of callers that are not UUCP systems.
//
// Programs are started with an argument vector (the parameter text split
// like a command line), never through a shell, and are found on "PATH"
// (absolute directories only, never the current directory). Only a
// command-processor built-in ("internalcommands", or the fixed list) or a
// batch file (".cmd", ".bat") named by the configuration runs through
// "/bin/sh -c".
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

// True when the command is empty or a built-in of the command processor.
bool internal(const char *command);

// Resolves the command to a full path (empty when it is not found): a
// command with a '/' names its file directly (made absolute against the
// current directory), any other is searched on "PATH". True when the file
// is a batch file (".cmd" or ".bat").
bool batch(const char *command, std::string &fullpath);
