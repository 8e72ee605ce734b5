#include "exec/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/write_all.h"

namespace {

// Signals the calling programs block or handle, back in their default
// state for the command.
constexpr int resetSignals[] = {SIGINT,  SIGTERM, SIGPIPE, SIGCHLD, SIGHUP,
                                SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXFSZ};
// How long a stopped group has between SIGTERM and SIGKILL, and how long
// descendants may keep the pipes open after the command ended.
constexpr int killGraceMs = 3000;
constexpr int drainGraceMs = 2000;

double now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int pidDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

struct Pipe {
  int read = -1;
  int write = -1;
  bool open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  void closeRead() {
    if (read >= 0) close(read);
    read = -1;
  }
  void closeWrite() {
    if (write >= 0) close(write);
    write = -1;
  }
};

// Closes every descriptor from 3 up but the two given (-1: none).
void closeAllBut(int a, int b) {
  int keep[2] = {std::min(a, b), std::max(a, b)};
  unsigned from = 3;
  for (const int fd : keep) {
    if (fd < static_cast<int>(from)) continue;
    if (static_cast<unsigned>(fd) > from) close_range(from, static_cast<unsigned>(fd) - 1, 0);
    from = static_cast<unsigned>(fd) + 1;
  }
  close_range(from, ~0U, 0);
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void startChild(const CommandSpec &spec, char *const *argv, char *const *envp, int nullFd,
                             const Pipe &out, const Pipe &err, const Pipe &report) {
  setpgid(0, 0);
  int failure = 0;
  if (chdir(spec.directory.c_str()) != 0) failure = errno;
  const int input = spec.inputFd >= 0 ? spec.inputFd : nullFd;
  if (failure == 0 && dup2(input, STDIN_FILENO) < 0) failure = errno;
  if (failure == 0 && dup2(out.write, STDOUT_FILENO) < 0) failure = errno;
  if (failure == 0 && dup2(err.write, STDERR_FILENO) < 0) failure = errno;
  if (failure == 0 && spec.keepFd >= 0) {
    const int flags = fcntl(spec.keepFd, F_GETFD);
    if (flags >= 0) fcntl(spec.keepFd, F_SETFD, flags & ~FD_CLOEXEC);
  }
  if (failure == 0) {
    // Nothing else of the caller's stays open in the command.
    closeAllBut(spec.keepFd, report.write);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    for (const int s : resetSignals) sigaction(s, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(spec.program.c_str(), argv, envp);
    failure = errno;
  }
  ssize_t written = write(report.write, &failure, sizeof failure);
  (void)written;
  _exit(127);
}

// Signals the command's process group; the command alone when it has no
// group yet (it had not run its setpgid), but only while it is not reaped:
// a reaped pid may belong to another process by now.
void stopGroup(pid_t pid, int signal, bool reaped) {
  if (kill(-pid, signal) != 0 && !reaped) kill(pid, signal);
}

}  // namespace

CommandOutcome runCommand(const CommandSpec &spec, const CommandLimits &limits) {
  CommandOutcome outcome;
  const double started = now();
  std::vector<std::string> words = spec.arguments;
  if (words.empty()) words.push_back(spec.program);
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = spec.environment;
  std::vector<char *> envp;
  for (std::string &e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  Pipe out, err, report;
  const int nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nullFd < 0 || !out.open() || !err.open() || !report.open()) {
    outcome.code = errno;
    if (nullFd >= 0) close(nullFd);
    out.closeRead();
    out.closeWrite();
    err.closeRead();
    err.closeWrite();
    report.closeRead();
    report.closeWrite();
    return outcome;
  }
  const pid_t pid = fork();
  if (pid == 0) startChild(spec, argv.data(), envp.data(), nullFd, out, err, report);
  const int forkError = errno;
  close(nullFd);
  out.closeWrite();
  err.closeWrite();
  report.closeWrite();
  if (pid < 0) {
    outcome.code = forkError;
    out.closeRead();
    err.closeRead();
    report.closeRead();
    return outcome;
  }
  setpgid(pid, pid);  // both sides set it: whichever runs first

  int startError = 0;
  ssize_t got;
  while ((got = read(report.read, &startError, sizeof startError)) < 0 && errno == EINTR) {
  }
  report.closeRead();
  if (got == static_cast<ssize_t>(sizeof startError)) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    out.closeRead();
    err.closeRead();
    outcome.end = CommandEnd::notStarted;
    outcome.code = startError;
    outcome.seconds = now() - started;
    return outcome;
  }

  const int processFd = pidDescriptor(pid);
  const double deadline = started + std::max(1, limits.seconds);
  double killAt = 0;      // when SIGKILL follows the SIGTERM sent
  double drainUntil = 0;  // after the command ended: how long its pipes may stay open
  bool exited = false;
  int status = 0;
  bool stopping = false;
  char buffer[65536];

  for (;;) {
    if (!exited) {
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        exited = true;
        drainUntil = now() + drainGraceMs / 1000.0;
      }
    }
    if (exited && out.read < 0 && err.read < 0) break;
    const double t = now();
    if (exited && t >= drainUntil) break;
    if (!exited && !stopping && t >= deadline) {
      outcome.end = CommandEnd::timedOut;
      stopping = true;
      stopGroup(pid, SIGTERM, exited);
      killAt = t + killGraceMs / 1000.0;
    }
    if (!exited && stopping && killAt > 0 && t >= killAt) {
      stopGroup(pid, SIGKILL, exited);
      killAt = 0;
    }

    struct pollfd fds[3];
    nfds_t count = 0;
    int outIndex = -1, errIndex = -1, processIndex = -1;
    if (out.read >= 0) {
      outIndex = static_cast<int>(count);
      fds[count++] = {out.read, POLLIN, 0};
    }
    if (err.read >= 0) {
      errIndex = static_cast<int>(count);
      fds[count++] = {err.read, POLLIN, 0};
    }
    if (!exited && processFd >= 0) {
      processIndex = static_cast<int>(count);
      fds[count++] = {processFd, POLLIN, 0};
    }
    double until = exited ? drainUntil : (stopping ? (killAt > 0 ? killAt : t + 1) : deadline);
    // Without a process descriptor the end of the command is found by
    // looking again now and then.
    if (!exited && processFd < 0) until = std::min(until, t + 0.05);
    // At most a minute at a time (the loop looks again): a time limit of
    // years in milliseconds does not fit an int, and a wait that overflowed
    // to a negative count made poll return at once, a busy loop.
    const int wait = static_cast<int>(std::clamp((until - t) * 1000 + 1, 0.0, 60000.0));
    const int ready = poll(fds, count, count == 0 ? std::min(wait, 50) : wait);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    (void)processIndex;

    if (outIndex >= 0 && (fds[outIndex].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = read(out.read, buffer, sizeof buffer);
      if (n > 0) {
        const uint64_t room =
            limits.outputBytes > outcome.outputBytes ? limits.outputBytes - outcome.outputBytes : 0;
        const size_t keep = static_cast<size_t>(std::min<uint64_t>(room, static_cast<uint64_t>(n)));
        // A write that fails (a full disk) is remembered: the output the
        // command wrote is not all there.
        if (spec.outputFd >= 0 && keep > 0 && outcome.outputError == 0 &&
            !writeAll(spec.outputFd, buffer, keep))
          outcome.outputError = errno != 0 ? errno : EIO;
        outcome.outputBytes += keep;
        if (keep < static_cast<size_t>(n) && !stopping) {
          outcome.end = CommandEnd::outputLimit;
          stopping = true;
          stopGroup(pid, SIGTERM, exited);
          killAt = now() + killGraceMs / 1000.0;
        }
      } else if (n == 0 || errno != EINTR) {
        out.closeRead();
      }
    }
    if (errIndex >= 0 && (fds[errIndex].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = read(err.read, buffer, sizeof buffer);
      if (n > 0) {
        const size_t room =
            limits.errorBytes > outcome.errors.size() ? limits.errorBytes - outcome.errors.size() : 0;
        const size_t keep = std::min(room, static_cast<size_t>(n));
        outcome.errors.append(buffer, keep);
        if (keep < static_cast<size_t>(n)) outcome.errorsCut = true;
      } else if (n == 0 || errno != EINTR) {
        err.closeRead();
      }
    }
  }
  out.closeRead();
  err.closeRead();
  if (processFd >= 0) close(processFd);
  if (!exited) {
    // Only an error of poll leads here: the command is stopped, never left.
    stopGroup(pid, SIGKILL, false);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // What the group left running past the end is not ours to keep.
  if (stopping) stopGroup(pid, SIGKILL, true);
  outcome.seconds = now() - started;
  if (outcome.end == CommandEnd::timedOut || outcome.end == CommandEnd::outputLimit) {
    outcome.code = WIFSIGNALED(status) ? WTERMSIG(status) : (WIFEXITED(status) ? WEXITSTATUS(status) : 0);
    return outcome;
  }
  if (WIFEXITED(status)) {
    outcome.end = CommandEnd::exited;
    outcome.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.end = CommandEnd::signalled;
    outcome.code = WTERMSIG(status);
  }
  return outcome;
}

std::string outcomeText(const CommandOutcome &outcome) {
  switch (outcome.end) {
    case CommandEnd::exited:
      return "exit status " + std::to_string(outcome.code);
    case CommandEnd::signalled:
      return "killed by signal " + std::to_string(outcome.code) + " (" + strsignal(outcome.code) + ")";
    case CommandEnd::timedOut:
      return "stopped after the time limit of " + std::to_string(static_cast<long>(outcome.seconds)) + " s";
    case CommandEnd::outputLimit:
      return "stopped: its output passed the limit of " + std::to_string(outcome.outputBytes) + " bytes";
    case CommandEnd::notStarted:
      return std::string("could not be started: ") + strerror(outcome.code);
  }
  return "ended";
}
