// Helpers of the line tests: a captured log, a scratch directory, child
// processes, and a clean slate for the process-wide line state.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "lines/line.h"
#include "files/files.h"
#include "log/log.h"
#include "support/testline.h"
#include "support/wake.h"

namespace lines_test {

// Sends the log to a temporary file for as long as it lives.
class LogCapture {
 public:
  explicit LogCapture(int level = 1) : savedLevel_(debugLevel) {
    file_ = tmpfile();
    logStream = file_;
    debugLevel = level;
  }
  ~LogCapture() {
    logStream = nullptr;
    debugLevel = savedLevel_;
    if (file_ != nullptr) fclose(file_);
  }
  std::string text() const {
    fflush(file_);
    std::string all;
    rewind(file_);
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file_)) > 0) all.append(chunk, n);
    fseek(file_, 0, SEEK_END);
    return all;
  }
  size_t count(const std::string &needle) const {
    const std::string all = text();
    size_t found = 0;
    for (size_t pos = all.find(needle); pos != std::string::npos; pos = all.find(needle, pos + 1)) ++found;
    return found;
  }

 private:
  FILE *file_;
  int savedLevel_;
};

// A fresh directory, removed with its contents afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    char name[] = "/tmp/vornlines.XXXXXX";
    path_ = mkdtemp(name);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// Runs body in a child process and returns its pid. The child drops the
// parent's descriptors and line (listeners, locks, lines), gets a wake descriptor of
// its own and logs to standard error.
inline pid_t startChild(const std::function<int()> &body) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    logStream = nullptr;
    testline::line().open = false;  // the parent's line, not ours
    closefrom(3);
    wakeAfterFork();
    int rc = 99;
    try {
      rc = body();
    } catch (...) {
    }
    _exit(rc);
  }
  return pid;
}

// The child's exit code; a child still running after the time is killed
// (by its pid) and -1 returned.
inline int waitChild(pid_t pid, int seconds = 30) {
  for (int waited = 0; waited < seconds * 100; ++waited) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0) return -1;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Puts the process-wide line state back as a fresh process has it.
inline void resetLineState() {
  Line &line = testline::line();
  if (line.open && line.suite != nullptr) line.close();
  while (wakePending()) wakeClear();
  terminateProcessing = false;
  line.trace.off();
  line.trace.enable(false);
}

}  // namespace lines_test
