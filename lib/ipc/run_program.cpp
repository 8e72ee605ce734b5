// Running other programs with posix_spawn (synchronous runs) or a double
// fork (detached runs), always with an argument vector.
#include "ipc/run_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log/fatal.h"
#include "config/config_file.h"
#include "files/files.h"
#include "log/log.h"
#include "support/string_util.h"

extern char **environ;

namespace {

constexpr size_t commandLineLimit = 4096;  // command, blank and parameters, with the terminator
constexpr const char *shellPath = "/bin/sh";

// Signals the daemon blocks or handles that a program must get back in
// their default state.
constexpr int resetSignals[] = {SIGINT,  SIGTERM, SIGPIPE, SIGCHLD, SIGHUP,
                                SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};

// An argument vector whose strings live as long as it does.
struct ArgumentVector {
  std::vector<std::string> words;
  std::vector<char *> pointers;

  ArgumentVector(const std::string &program, const std::vector<std::string> &arguments) {
    words.push_back(program);
    words.insert(words.end(), arguments.begin(), arguments.end());
    for (std::string &w : words) pointers.push_back(w.data());
    pointers.push_back(nullptr);
  }
  char *const *argv() { return pointers.data(); }
};

bool executable(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

int exitResult(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return EXECUTE_SPAWN_FAILED;
}

// Starts the program with standard input and output on the given
// descriptors (-1: the daemon's own) and waits for it.
int spawnAndWait(const std::string &path, ArgumentVector &arguments, int inFd, int outFd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  if (inFd >= 0) posix_spawn_file_actions_adddup2(&actions, inFd, STDIN_FILENO);
  if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (const int s : resetSignals) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attributes, arguments.argv(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    errno = rc;
    PRINTERR(path.c_str());
    return EXECUTE_SPAWN_FAILED;
  }
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) == pid) return exitResult(status);
    if (errno != EINTR) {
      PRINTERR(path.c_str());
      return EXECUTE_SPAWN_FAILED;
    }
  }
}

// Starts the program detached: a first child opens a new session and forks
// the program, then ends at once and is reaped here, so the program is
// nobody's child and never a zombie of ours. Only async-signal-safe calls
// happen between fork and exec. A close-on-exec pipe reports an exec
// failure back.
int spawnDetached(const std::string &path, ArgumentVector &arguments) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    REPORT_API_ERROR(path.c_str(), errno);
    return EXECUTE_SESSION_FAILED;
  }
  const pid_t first = fork();
  if (first < 0) {
    const int error = errno;
    close(report[0]);
    close(report[1]);
    REPORT_API_ERROR(path.c_str(), error);
    return EXECUTE_SESSION_FAILED;
  }
  if (first == 0) {
    close(report[0]);
    if (setsid() < 0) _exit(127);
    const pid_t second = fork();
    if (second != 0) _exit(second < 0 ? 127 : 0);

    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      if (null > STDERR_FILENO) close(null);
    }
    // Nothing of the daemon's (its line above all) stays open in the program.
    if (report[1] > 3) close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
    close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    for (const int s : resetSignals) sigaction(s, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(path.c_str(), arguments.argv(), environ);
    const int error = errno;
    ssize_t written = write(report[1], &error, sizeof error);
    (void)written;
    _exit(127);
  }

  close(report[1]);
  int status = 0;
  while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t got;
  while ((got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    REPORT_API_ERROR(path.c_str(), ECHILD);
    return EXECUTE_SESSION_FAILED;
  }
  if (got == static_cast<ssize_t>(sizeof error)) {
    REPORT_API_ERROR(path.c_str(), error);
    return EXECUTE_SESSION_FAILED;
  }
  return 0;
}

}  // namespace

bool internal(const char *command) {
  if (command == nullptr || *command == '\0') {
    printmsg(4, "internal: Empty command");
    return false;
  }
  // Only the configuration names what the command processor runs.
  bool found = false;
  for (const char *word : node.internal)
    if (equalNoCase(word, command)) found = true;
  printmsg(4, found ? "\"%s\" is an internal command" : "\"%s\" is an external command", command);
  return found;
}

std::string vornexecPath() {
  std::string candidate;
  if (node.vornexec != nullptr) {
    candidate = node.vornexec;
  } else {
    const std::string directory = programDirectory();
    if (directory.empty()) return {};
    candidate = directory + "/vornexec";
  }
  if (candidate.empty() || candidate[0] != '/' || !executable(candidate)) {
    printmsg(1, "vornexecPath: %s is not an executable file", candidate.c_str());
    return {};
  }
  return candidate;
}

std::string programDirectory() {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return {};
  const std::string path(self, static_cast<size_t>(length));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

bool batch(const char *command, std::string &fullpath) {
  fullpath.clear();
  const char *path = getenv("PATH");
  if (path == nullptr) {
    printmsg(0, "batch: Unable to retrieve PATH environment variable!");
    BUGOUT();
  }

  const std::string text = command;
  size_t separator = text.find('/');
  if (separator == std::string::npos) separator = text.find('\\');
  const bool directoryPart = separator != std::string::npos;
  const size_t dot = text.find('.', directoryPart ? separator : 0);
  const std::string extension = dot == std::string::npos ? std::string() : text.substr(dot);

  if (directoryPart) {
    // Made absolute now, so that a later change of directory (into a login
    // account's home) does not change which program runs.
    const std::string normal = Normalize(command);
    if (!normal.empty() && executable(normal)) fullpath = normal;
  } else {
    // Only absolute directories of the search path count: an empty or
    // relative entry would search the current directory.
    size_t start = 0;
    const std::string list = path;
    while (start <= list.size()) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      const std::string directory = list.substr(start, end - start);
      start = end + 1;
      if (directory.empty() || directory[0] != '/') continue;
      printmsg(8, "Searching for extension of %s", (directory + "/" + text).c_str());
      const std::string candidate = directory.back() == '/' ? directory + text : directory + "/" + text;
      if (executable(candidate)) {
        fullpath = candidate;
        break;
      }
    }
  }

  if (fullpath.empty()) {
    printmsg(0, "batch: Unable to locate %s in search path", command);
    return false;
  }
  return equalNoCase(extension, ".cmd") || equalNoCase(extension, ".bat");
}

int execute(const char *command, const char *parameters, const char *input, const char *output,
            bool synchronous, bool foreground) {
  if (command == nullptr) command = "";
  printmsg(3, "Command = %s, parameters = \"%s\"%s%s%s%s, %s, %s.", command,
           parameters != nullptr ? parameters : "", input != nullptr ? ", input = " : "",
           input != nullptr ? input : "", output != nullptr ? ", output = " : "",
           output != nullptr ? output : "", synchronous ? "synchronous" : "asynchronous",
           foreground ? "foreground" : "background");

  if ((input != nullptr || output != nullptr) && !synchronous) {
    printmsg(0, "execute: Internal error, cannot redirect asynchronous command %s", command);
    BUGOUT();
  }

  int inFd = -1;
  int outFd = -1;
  if (input != nullptr) {
    inFd = open(input, O_RDONLY | O_CLOEXEC);
    if (inFd < 0) {
      printmsg(0, "execute: Cannot redirect input from %s", input);
      PRINTERR(input);
      return EXECUTE_REDIRECT_FAILED;
    }
  }
  if (output != nullptr) {
    outFd = open(output, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (outFd < 0) {
      printmsg(0, "execute: Cannot redirect output to %s", output);
      PRINTERR(output);
      if (inFd >= 0) close(inFd);
      return EXECUTE_REDIRECT_FAILED;
    }
  }

  const std::string params = parameters != nullptr ? parameters : "";
  std::string fullpath;
  int result;
  if (internal(command) || batch(command, fullpath)) {
    // The command processor runs configured built-ins and batch files, to
    // completion. The parameters stay positional arguments: the shell never
    // reads them as a command line.
    std::vector<std::string> words;
    if (fullpath.empty()) {
      words = {"-c", std::string(command) + " \"$@\"", command};
    } else {
      words = {fullpath};
    }
    const std::vector<std::string> split = splitArgs(params);
    words.insert(words.end(), split.begin(), split.end());
    if (std::string(command).size() + fullpath.size() + 1 + params.size() >= commandLineLimit) {
      printmsg(0, "execute: Command line for %s is too long", command);
      result = EXECUTE_SPAWN_FAILED;
    } else {
      ArgumentVector arguments("sh", words);
      result = spawnAndWait(shellPath, arguments, inFd, outFd);
    }
  } else if (fullpath.empty()) {
    result = EXECUTE_NOT_FOUND;
  } else if (fullpath.size() + 1 + params.size() >= commandLineLimit) {
    printmsg(0, "execute: Command line for %s is too long", command);
    result = EXECUTE_SPAWN_FAILED;
  } else {
    ArgumentVector arguments(fullpath, splitArgs(params));
    result =
        synchronous ? spawnAndWait(fullpath, arguments, inFd, outFd) : spawnDetached(fullpath, arguments);
  }

  if (inFd >= 0) close(inFd);
  if (outFd >= 0) close(outFd);
  printmsg(4, "Result of spawn %s is ... %d", command, result);
  return result;
}
