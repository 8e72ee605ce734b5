// A program that runs beside the daemon for as long as a call lasts (the
// program line suite's ssh, for example): started with posix_spawn from an
// argument vector (never through a shell), its standard input, output and
// error on pipes, and ended and reaped by its owner. The object owns the
// child: destroying it ends a program still running, so no child outlives
// it and none is left a zombie.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "files/dir_fd.h"

// How a child ended.
struct ChildExit {
  enum class How { exited, signalled, unknown };
  How how = How::unknown;
  int value = 0;        // the exit code, or the signal
  bool forced = false;  // it ended only after the owner signalled it
};
// "exit code 3", "signal 15 (Terminated)", with ", after SIGTERM" or
// ", after SIGKILL" when the owner had to end it.
std::string describeExit(const ChildExit &exit, int lastSignal);

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  // Starts arguments[0] (a path with a '/', or a name searched on PATH)
  // with the arguments, in a process group of its own, with the signals the
  // daemon handles back at their defaults and no descriptor of the daemon
  // but the three pipes. Our ends are close-on-exec and non-blocking.
  // False, errno set, when it could not be started (a program that cannot
  // be executed is reported so too, and leaves nothing behind).
  bool start(const std::vector<std::string> &arguments);

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Our ends of the pipes, each taken once by the owner (who then closes
  // it): the program's standard input (written), output and error (read).
  UniqueFd takeInput() { return std::move(input_); }
  UniqueFd takeOutput() { return std::move(output_); }
  UniqueFd takeErrors() { return std::move(errors_); }

  // Ends the program: it gets waitMs to end by itself (its input is
  // closed now if we still hold it),
  // then SIGTERM for its process group and graceMs, then SIGKILL; it is
  // reaped in every case. signalUsed is the last signal sent (0: none).
  ChildExit stop(unsigned waitMs, unsigned graceMs, int &signalUsed);
  // Reaps the program if it has ended, without waiting.
  bool ended(ChildExit &exit);

 private:
  bool waitFor(unsigned ms, ChildExit &exit);
  void signalGroup(int signal) const;

  pid_t pid_ = -1;
  UniqueFd pidFd_;  // readable once the program has ended (when the kernel offers it)
  UniqueFd input_;
  UniqueFd output_;
  UniqueFd errors_;
};

// The exit status of waitpid as a ChildExit.
ChildExit childExitOf(int status);
