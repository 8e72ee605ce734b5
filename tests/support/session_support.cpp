/*
 * Gives a session test a private node, a line, child processes and a scripted peer. The fixture
 * builds a directory tree, points the process-wide node configuration at it and clears the tables;
 * a test then writes its table files and calls loadTables, and the teardown resets those tables
 * again. FarEnd gathers what it reads in one growing buffer that waitFor and readFramed both
 * search, each under a single deadline. Children are polled and killed once their time is up.
 */
#include "support/session_support.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "protocols/protocol.h"
#include "transfer/work_scan.h"
#include "session/system_selection.h"
#include "session/session.h"
#include "config/config_file.h"
#include "tables/hosts.h"
#include "tables/host_status_file.h"
#include "tables/system_locks.h"
#include "log/log.h"
#include "modem/modem_file.h"
#include "tables/permissions.h"
#include "config/string_pool.h"
#include "tools/fdutil.h"
#include "support/testline.h"
#include "tables/users.h"
#include "support/wake.h"

namespace session_test {

namespace {

using fdutil::nowMs;

// Callers pass temporaries and keep the result in node, so the pointer must outlive the string
// given here.
const char *pooled(const std::string &s) { return NEWSTR(s.c_str()); }

}  // namespace

void useLine(int fd, bool network) { testline::useDescriptor(fd, network); }

bool lineHungUp() { return testline::descriptorHungUp(); }

bool makeSocketPair(int &first, int &second) {
  return testline::makeLine(testline::Transport::socketpair, &first, &second);
}

bool makePty(int &master, int &slave, std::string &slaveName) {
  if (!testline::makeLine(testline::Transport::pty, &master, &slave)) return false;
  // ttyname returns a static buffer that its next call may overwrite, so the name is copied at
  // once.
  slaveName = ttyname(slave);
  return true;
}

// ---- the far end ----

void FarEnd::send(const std::string &bytes) const {
  // A write may take only part of the bytes, so the rest is offered again. An interrupted write is
  // repeated; after another error the remainder is dropped without notice, and the test sees it
  // only through the missing answer.
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

void FarEnd::sendFramed(const std::string &text) const {
  // The length 2 is needed because a string built from the literal alone would end at its leading
  // NUL.
  send(std::string("\0\x10", 2) + text + std::string(1, '\0'));
}

// One poll and at most one read of 4096 bytes. False stands alike for a timeout, an error and end
// of file, so the callers stop at the first false.
bool FarEnd::fill(int ms) {
  struct pollfd p = {fd_, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  char chunk[4096];
  const ssize_t n = read(fd_, chunk, sizeof chunk);
  if (n <= 0) return false;
  received_.append(chunk, static_cast<size_t>(n));
  transcript_.append(chunk, static_cast<size_t>(n));
  return true;
}

// The buffer is searched before reading, so text that came earlier succeeds at once; call forget()
// first to wait for a fresh occurrence.
bool FarEnd::waitFor(const std::string &text, int ms) {
  const long long deadline = nowMs() + ms;
  while (received_.find(text) == std::string::npos) {
    const long long left = deadline - nowMs();
    if (left <= 0 || !fill(static_cast<int>(left))) return false;
  }
  return true;
}

bool FarEnd::readFramed(std::string &text, int ms) {
  const long long deadline = nowMs() + ms;
  for (;;) {
    // For NUL DLE "Sfoo" NUL, start is 1 and end is 6: the text is the 4 bytes from index 2, and
    // consumed_ becomes 7. A message whose closing NUL has not come leaves consumed_ alone and is
    // looked for again after the next read.
    const size_t start = received_.find('\x10', consumed_);
    if (start != std::string::npos) {
      const size_t end = received_.find('\0', start + 1);
      if (end != std::string::npos) {
        text = received_.substr(start + 1, end - start - 1);
        consumed_ = end + 1;
        return true;
      }
    }
    const long long left = deadline - nowMs();
    if (left <= 0 || !fill(static_cast<int>(left))) return false;
  }
}

// ---- processes ----

pid_t startChild(const std::function<int()> &body, const std::string &logFile) {
  // Output still buffered at the fork would be written by both processes.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    wakeAfterFork();
    if (!logFile.empty()) {
      logStream = fopen(logFile.c_str(), "w");
      // Unbuffered, so that the log is complete up to the moment a child is killed.
      if (logStream != nullptr) setvbuf(logStream, nullptr, _IONBF, 0);
    } else {
      logStream = nullptr;
    }
    int rc = 99;
    try {
      rc = body();
    } catch (...) {
    }
    fflush(nullptr);
    _exit(rc);
  }
  return pid;
}

int waitChild(pid_t pid, int seconds) {
  const long long deadline = nowMs() + seconds * 1000LL;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0) return -1;
    if (nowMs() > deadline) break;
    usleep(5000);
  }
  // The blocking wait after the kill collects the child, so that no zombie stays behind.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// ---- log ----

LogCapture::LogCapture(int level) : savedLevel_(debugLevel) {
  file_ = tmpfile();
  logStream = file_;
  debugLevel = level;
}

LogCapture::~LogCapture() {
  logStream = nullptr;
  debugLevel = savedLevel_;
  if (file_ != nullptr) fclose(file_);
}

std::string LogCapture::text() const {
  fflush(file_);
  std::string all;
  rewind(file_);
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, file_)) > 0) all.append(chunk, n);
  // Back to the end, so that later log lines are appended and the stream may switch from reading
  // to writing.
  fseek(file_, 0, SEEK_END);
  return all;
}

// ---- the node ----

void SessionTest::SetUp() {
  char pattern[] = "/tmp/vorn-session-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  // Symbolic links are resolved here, so that root and the paths made from it are already in
  // canonical form.
  root = std::filesystem::canonical(pattern).string();
  for (const char *d : {"spool", "pub", "home", "bin"}) std::filesystem::create_directories(root + "/" + d);

  for (int i = 0; i < F_LAST; ++i) node.options[i] = 0;
  node.options[F_SUPPRESSBEEP] = 1;
  applyConfiguration();
  debugLevel = 1;
  node.nodename = pooled("mynode");
  node.domain = pooled("mynode.example");
  node.anonymousLogin = nullptr;
  node.charset = nullptr;
  node.banner = nullptr;
  node.motd = nullptr;
  node.inmodem = nullptr;
  node.internal.clear();
  node.firstGrade = 'C';
  node.confdir = pooled(root);
  node.spooldir = pooled(root + "/spool");
  node.statedir = nullptr;  // the configuration directory
  node.pubdir = pooled(root + "/pub");
  node.homedir = pooled(root + "/home");
  node.systems = pooled(root + "/systems");
  node.passwd = pooled(root + "/passwd");
  node.permissions = pooled(root + "/permissn");
  node.mailbox = pooled("localuser");
  node.name = nullptr;
  testline::settings().startupTimeout = 10;
  testline::settings().startupDeadline = 60;
  testline::settings().loginDeadline = 20;
  testline::settings().device = nullptr;
  for (int i = 0; i < MODEM_LAST; ++i) testline::settings().flags[i] = 0;
  resetSecurity();
  resetHostTable();
  resetUserTable();
  resetHostStatus();
  while (wakePending()) wakeClear();
  terminateProcessing = false;
}

// The lock and the open SYSTEMS file are let go before the directory is removed. The table resets
// keep this node's entries from the next test in the same process.
void SessionTest::TearDown() {
  if (session.lock.held()) session.lock.unlock();
  scandir(session, nullptr, 0);
  closeSystemsFile();
  logStream = nullptr;
  resetSecurity();
  resetHostTable();
  resetUserTable();
  resetHostStatus();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

void SessionTest::loadTables() {
  // Starting from empty tables lets a test rewrite its files and load again. The captured log
  // serves as the failure message; a failed assertion leaves only this function, not the calling
  // test.
  resetSecurity();
  resetHostTable();
  resetUserTable();
  LogCapture quiet(0);
  ASSERT_TRUE(LoadSecurity()) << quiet.text();
}

}  // namespace session_test
