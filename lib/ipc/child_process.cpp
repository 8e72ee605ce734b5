// A program beside the daemon on three pipes, started with posix_spawn and
// ended in steps: its input closed, SIGTERM, SIGKILL.
#include "ipc/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "ipc/run_program.h"
#include "support/wake.h"

extern char **environ;

namespace {

// Signals the daemon blocks or handles that the program must get back in
// their default state.
constexpr int resetSignals[] = {SIGINT,  SIGTERM, SIGPIPE, SIGCHLD, SIGHUP,
                                SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};

// How often a wait without a process descriptor looks again.
constexpr unsigned REAP_POLL_MS = 10;

// A pipe whose ends are close-on-exec; ours (the end at index ours) is
// non-blocking too.
bool makePipe(UniqueFd &read, UniqueFd &write, bool oursReads) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  read.reset(ends[0]);
  write.reset(ends[1]);
  const int ours = oursReads ? ends[0] : ends[1];
  return fcntl(ours, F_SETFL, fcntl(ours, F_GETFL) | O_NONBLOCK) == 0;
}

// Spawn attributes and file actions, released however start() ends.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup &) = delete;
  SpawnSetup &operator=(const SpawnSetup &) = delete;
};

}  // namespace

ChildExit childExitOf(int status) {
  ChildExit exit;
  if (WIFEXITED(status)) {
    exit.how = ChildExit::How::exited;
    exit.value = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.how = ChildExit::How::signalled;
    exit.value = WTERMSIG(status);
  }
  return exit;
}

std::string describeExit(const ChildExit &exit, int lastSignal) {
  std::string text;
  switch (exit.how) {
    case ChildExit::How::exited:
      text = "exit code " + std::to_string(exit.value);
      break;
    case ChildExit::How::signalled:
      text = "signal " + std::to_string(exit.value) + " (" + strsignal(exit.value) + ")";
      break;
    case ChildExit::How::unknown:
      text = "unknown status";
      break;
  }
  if (exit.forced && lastSignal != 0) text += lastSignal == SIGKILL ? ", after SIGKILL" : ", after SIGTERM";
  return text;
}

ChildProcess::~ChildProcess() {
  if (running()) {
    int signalUsed = 0;
    stop(0, 1000, signalUsed);
  }
}

bool ChildProcess::start(const std::vector<std::string> &arguments) {
  if (running() || arguments.empty() || arguments[0].empty()) {
    errno = EINVAL;
    return false;
  }
  std::string path;
  batch(arguments[0].c_str(), path);
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }

  UniqueFd childIn, childOut, childErr;
  if (!makePipe(childIn, input_, false) || !makePipe(output_, childOut, true) ||
      !makePipe(errors_, childErr, true)) {
    const int error = errno;
    input_.reset();
    output_.reset();
    errors_.reset();
    errno = error;
    return false;
  }

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, childIn.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, childOut.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, childErr.get(), STDERR_FILENO);
  // Nothing of the daemon (its log, locks, a listening socket) reaches the
  // program, close-on-exec or not.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (const int s : resetSignals) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  // A session of its own: no controlling terminal to prompt on, no
  // keyboard signal meant for the daemon, and one group to signal.
  posix_spawnattr_setflags(&setup.attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  std::vector<char *> argv;
  std::vector<std::string> words = arguments;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (rc != 0) {
    input_.reset();
    output_.reset();
    errors_.reset();
    errno = rc;
    return false;
  }
  pid_ = pid;
  const long pidFd = syscall(SYS_pidfd_open, pid, 0);
  if (pidFd >= 0) {
    pidFd_.reset(static_cast<int>(pidFd));
    fcntl(pidFd_.get(), F_SETFD, FD_CLOEXEC);
  }
  return true;
}

bool ChildProcess::ended(ChildExit &exit) {
  if (!running()) return true;
  int status = 0;
  pid_t got;
  while ((got = waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got == 0) return false;
  exit = got == pid_ ? childExitOf(status) : ChildExit{};
  pid_ = -1;
  pidFd_.reset();
  return true;
}

bool ChildProcess::waitFor(unsigned ms, ChildExit &exit) {
  const long long deadline = steadyMs() + ms;
  for (;;) {
    if (ended(exit)) return true;
    const long long left = deadline - steadyMs();
    if (left <= 0) return false;
    if (pidFd_.valid()) {
      struct pollfd p = {pidFd_.get(), POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) pidFd_.reset();
    } else {
      struct timespec pause = {0, static_cast<long>(REAP_POLL_MS) * 1000000};
      nanosleep(&pause, nullptr);
    }
  }
}

void ChildProcess::signalGroup(int signal) const {
  // The program is not reaped yet, so its group still exists and is ours.
  if (running() && kill(-pid_, signal) != 0) kill(pid_, signal);
}

ChildExit ChildProcess::stop(unsigned waitMs, unsigned graceMs, int &signalUsed) {
  signalUsed = 0;
  ChildExit exit;
  input_.reset();
  if (!running()) return exit;
  if (waitFor(waitMs, exit)) return exit;
  signalUsed = SIGTERM;
  signalGroup(SIGTERM);
  if (!waitFor(graceMs, exit)) {
    signalUsed = SIGKILL;
    signalGroup(SIGKILL);
    while (!waitFor(1000, exit)) {
    }
  }
  exit.forced = true;
  return exit;
}
