// The log, its file and its merge under "multitask", the error reporters,
// the fatal stop, the interrupt dialogue and the window title.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log/fatal.h"
#include "files/log_file.h"
#include "config/config_file.h"
#include "files/files.h"
#include "support/foundation_support.h"
#include "log/interrupt.h"
#include "log/log.h"
#include "run/command_line.h"
#include "support/console.h"
#include "support/wake.h"
#include "scratch_log_test.h"

using foundation_test::exists;
using foundation_test::readFile;
using foundation_test::ScratchDir;
using foundation_test::writeFile;

namespace {

// Counts matches that do not overlap: each search resumes past the whole match, so "aa" is found
// once in "aaa". The text searched for must not be empty, because the position would then never
// move on and the loop would not end.
size_t countOf(const std::string &text, const std::string &what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

// A pattern, so the parentheses are escaped and the dots of the version need a class. The day may
// start with a blank, as in "(Jan  4 2027 11:13:05)". It ends with the newline, so the pattern of
// the next line can be appended directly.
const char *const headingPattern =
    "[0-9]{2}/[0-9]{2}-[0-9]{2}:[0-9]{2} vornlink: VORN/relay [0-9.]+ "
    "\\([A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\)\n";

class LogTest : public ScratchLogTest {
 protected:
  // Reads what is on disk at that moment. Tests that check a run's own lines call finishLog()
  // first, which closes the log and, under "multitask", merges it.
  std::string logFile(const char *name = "vornlink.log") { return readFile(spool_ + "/" + name); }
};

TEST_F(LogTest, LevelsAndPrefixesBeforeTheLogFile) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Level 1 is the highest let through here: 2 is dropped, while 1 and 0 are written.
  printmsg(2, "dropped");
  printmsg(1, "progress %d", 1);
  printmsg(0, "error");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "progress 1\nerror\n");  // no prefix, no echo
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  logStream = nullptr;  // none: standard error
  testing::internal::CaptureStderr();
  printmsg(1, "to stderr");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr\n");
}

TEST_F(LogTest, LogFileLinesEchoAndHeading) {
  startLog(nullptr, node.spooldir);
  EXPECT_EQ(logStream != stdout && logStream != stderr, true);
  testing::internal::CaptureStderr();
  printmsg(0, "first %s", "message");
  printmsg(2, "hidden");
  // Raising the level also changes the prefix: lines carry the date at level 1 and the message's
  // own level in parentheses from 2 on. "first message" is therefore dated in the file, and
  // "error", also a level 0 message, becomes "(0) error".
  debugLevel = 2;
  printmsg(2, "detail");
  printmsg(0, "error");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "first message\ndetail\nerror\n");
  finishLog();
  EXPECT_EQ(logStream, stdout);
  const std::string text = logFile();
  // The whole file must match, not a part of it, so a stray "hidden" line or a second heading
  // would fail the test.
  const std::regex expected(std::string(headingPattern) +
                            "[0-9]{2}/[0-9]{2}-[0-9]{2}:[0-9]{2} first message\n"
                            "\\(2\\) detail\n"
                            "\\(0\\) error\n");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(LogTest, LogNamesAndAppending) {
  startLog("trace.dat", node.spooldir);  // a name with a dot is used as it stands
  printmsg(0, "one");
  startLog("other", node.spooldir);  // a second start closes the first log
  printmsg(0, "two");
  finishLog();
  EXPECT_NE(logFile("trace.dat").find(" one\n"), std::string::npos);
  EXPECT_NE(logFile("other.log").find(" two\n"), std::string::npos);
  startLog("other", node.spooldir);
  finishLog();
  const std::string text = logFile("other.log");
  EXPECT_NE(text.find(" two\n"), std::string::npos);  // appended, never truncated
  // Three lines: the heading of the first start, "two", and the heading of the second start, which
  // logged nothing else.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

// Log rotation: the file is moved away and the log reopened while another
// thread keeps writing; every line lands whole in exactly one of the files.
TEST_F(LogTest, ReopenAfterRotationLosesNoLine) {
  startLog(nullptr, node.spooldir);
  const std::string name = spool_ + "/vornlink.log";
  constexpr int lines = 3000;
  testing::internal::CaptureStderr();
  // Shared by the two threads, hence atomic. It is raised only after printmsg() has returned, so
  // it counts lines already handed to the log.
  std::atomic<int> written{0};
  std::thread writer([&written] {
    for (int i = 0; i < lines; ++i) {
      printmsg(0, "line %d of the run", i);
      written = i + 1;
    }
  });
  std::vector<std::string> files;
  for (int rotation = 1; rotation <= 3; ++rotation) {
    while (written < rotation * lines / 4) std::this_thread::yield();
    // The rotations wait for 750, 1500 and 2250 lines written, so the writer normally still has
    // lines to log around each of them. The rename does not disturb the open stream: lines go on
    // into the moved file until reopenLog() opens a new one under the old name.
    const std::string moved = name + "." + std::to_string(rotation);
    ASSERT_EQ(rename(name.c_str(), moved.c_str()), 0);
    files.push_back(moved);
    EXPECT_TRUE(reopenLog());
  }
  writer.join();
  finishLog();
  testing::internal::GetCapturedStderr();
  // The file now under the original name is the fourth and last; it holds the lines logged after
  // the third reopening.
  files.push_back(name);

  std::vector<int> seen(lines, 0);
  const std::regex record("[0-9]{2}/[0-9]{2}-[0-9]{2}:[0-9]{2} line ([0-9]+) of the run");
  for (const std::string &file : files) {
    const std::string text = readFile(file);
    ASSERT_FALSE(text.empty()) << file;
    // A file that ended without a newline would mean a line cut in two by the switch.
    EXPECT_EQ(text.back(), '\n') << file;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = text.substr(start, end - start);
      std::smatch match;
      if (std::regex_match(line, match, record))
        ++seen[std::stoi(match[1])];
      else
        EXPECT_TRUE(line.find("vornlink") != std::string::npos) << file << ": " << line;  // heading, reopened
    }
  }
  // Exactly one: 0 would be a line lost between two files, 2 a line written to both.
  for (int i = 0; i < lines; ++i) EXPECT_EQ(seen[i], 1) << "line " << i;
  EXPECT_NE(readFile(name).find("vornlink: log reopened"), std::string::npos);
}

TEST_F(LogTest, LogFilesAreCreatedReadableByTheGroupOnly) {
  // With no mask the mode seen is the one the log code asked for. A mask such as 027 would turn
  // 0666 into 0640 as well and hide a wrong mode.
  const mode_t saved = umask(0);
  for (const bool multitask : {false, true}) {
    SCOPED_TRACE(multitask);
    // A change in node.options is followed by applyConfiguration() throughout these tests before
    // the code that depends on it runs.
    node.options[F_MULTITASK] = multitask ? 1 : 0;
    applyConfiguration();
    // A mode is given only when a file is created, so the file of the previous round has to go.
    // startLog() makes the spool directory again.
    std::filesystem::remove_all(spool_);
    startLog(nullptr, node.spooldir);
    printmsg(0, "a line");
    finishLog();
    struct stat st;
    ASSERT_EQ(stat((spool_ + "/vornlink.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
  // The mask belongs to the whole process and would otherwise carry over into the tests that
  // follow.
  umask(saved);
}

// A log that cannot be opened never stops the run: its messages go to
// standard error, after one line that says why; a link in the log's place
// is never written through.
TEST_F(LogTest, ALogThatCannotBeOpenedLeavesTheMessagesOnStandardError) {
  ASSERT_EQ(mkdir(spool_.c_str(), 0777), 0);
  writeFile(dir_ / "victim", "keep");
  ASSERT_EQ(symlink((dir_ / "victim").c_str(), (spool_ + "/vornlink.log").c_str()), 0);
  struct Case {
    const char *what;
    bool multitask;
    std::function<bool()> make;  // false: the case cannot be made here
    const char *why;
  };
  // A local copy, so that the lambda below captures a string of its own and not the fixture
  // through this.
  const std::string spool = spool_;
  // The first case opens the shared log directly and meets the link. The second needs "multitask",
  // where a new private file must be created in the directory; root is left out because directory
  // permissions do not stop it.
  const Case cases[] = {
      {"a link in the log's place", false, [] { return true; },
       "vornlink.log: a symbolic link is in its place"},
      {"a spool directory that cannot be written", true,
       [spool] { return geteuid() != 0 && chmod(spool.c_str(), 0555) == 0; }, "a private log in "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.make()) continue;
    node.options[F_MULTITASK] = c.multitask ? 1 : 0;
    applyConfiguration();
    testing::internal::CaptureStderr();
    startLog(nullptr, node.spooldir);
    printmsg(0, "the call goes on");
    finishLog();
    const std::string said = testing::internal::GetCapturedStderr();
    // Said once for the run, although both the start and the message after it are affected by the
    // missing file.
    EXPECT_EQ(countOf(said, "vornlink: Cannot open any log file! "), 1u) << said;
    EXPECT_NE(said.find(c.why), std::string::npos) << said;
    EXPECT_NE(said.find("the call goes on"), std::string::npos) << said;
    EXPECT_EQ(readFile(dir_ / "victim"), "keep");
    // Files in a directory without write permission cannot be removed, so the permission is given
    // back after each case.
    chmod(spool_.c_str(), 0777);
  }
  logStream = stdout;
}

// A daemon killed under "multitask" leaves its private log; the next run
// that starts the log merges it into the shared log, whole lines, once and
// oldest first, and removes it. A private log whose writer still runs (it
// holds its lock) stays.
TEST_F(LogTest, APrivateLogLeftByAProcessThatEndedIsMergedByTheNextRun) {
  ASSERT_EQ(mkdir(spool_.c_str(), 0777), 0);
  writeFile(spool_ + "/vornlink.log", "earlier\n");
  // The last line has no newline, as after a kill in the middle of a write. The merge has to end
  // it, or "killed 2" would be glued to "cut sh".
  writeFile(spool_ + "/vorn0100.log", "killed 1, line 1\nkilled 1, cut sh");
  usleep(20000);  // a later start
  // By name this file sorts before vorn0100.log, but it is the younger one. The order expected
  // below therefore holds only if the merge goes by time and not by name.
  writeFile(spool_ + "/vorn00ff.log", "killed 2\n");
  writeFile(spool_ + "/vorn0200.log", "");  // a log being started: no line yet
  // A live writer: a child holding the lock of its private log.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // Empties the stdio buffers before the fork; otherwise the child would hold a copy of pending
  // output and could write it a second time.
  fflush(nullptr);
  const pid_t live = fork();
  ASSERT_GE(live, 0);
  if (live == 0) {
    const int fd = open((spool_ + "/vorn0300.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0640);
    // The byte is sent only after the lock is held and the line is written, so the parent's read()
    // below returns when the log is certain to look alive.
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(fd, "alive\n", 6) != 6 || write(ready[1], "r", 1) != 1)
      _exit(2);
    // Keeps the process, and with it the lock on the open file, until the parent kills it.
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);

  startLog(nullptr, node.spooldir);
  finishLog();
  const std::string text = logFile();
  // The leftovers go in ahead of this run's heading, and the two notes about them follow it. The
  // class [0-9/:-]{11} stands for a date such as "01/04-11:13", which has eleven characters.
  EXPECT_TRUE(std::regex_match(
      text, std::regex("earlier\nkilled 1, line 1\nkilled 1, cut sh\nkilled 2\n" +
                       std::string(headingPattern) + "[0-9/:-]{11} Merged the log " + spool_ +
                       "/vorn0100.log left by a process that ended\n"
                       "[0-9/:-]{11} Merged the log " +
                       spool_ + "/vorn00ff.log left by a process that ended\n")))
      << text;
  EXPECT_FALSE(exists(spool_ + "/vorn0100.log"));
  EXPECT_FALSE(exists(spool_ + "/vorn00ff.log"));
  // An empty log is left alone even though nobody holds its lock, since its writer may be just
  // about to take it.
  EXPECT_TRUE(exists(spool_ + "/vorn0200.log"));
  EXPECT_EQ(readFile(spool_ + "/vorn0300.log"), "alive\n");

  // Once only: the next run finds nothing more of them; the live writer's
  // log is merged once it has ended.
  kill(live, SIGKILL);
  int status = 0;
  // The kernel drops the lock when the process ends, so the child must be gone before the next
  // startLog() looks at its file.
  ASSERT_EQ(waitpid(live, &status, 0), live);
  close(ready[0]);
  close(ready[1]);
  startLog(nullptr, node.spooldir);
  finishLog();
  const std::string after = logFile();
  EXPECT_EQ(countOf(after, "killed 1, line 1"), 1u) << after;
  EXPECT_EQ(countOf(after, "alive\n"), 1u) << after;
  EXPECT_FALSE(exists(spool_ + "/vorn0300.log"));
}

// One that cannot be read goes when it is a day old and nobody holds it.
TEST_F(LogTest, AnUnreadablePrivateLogIsRemovedWhenOld) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
  ASSERT_EQ(mkdir(spool_.c_str(), 0777), 0);
  for (const char *name : {"vorn0a00.log", "vorn0b00.log"}) {
    writeFile(spool_ + "/" + name, "private\n");
    ASSERT_EQ(chmod((spool_ + "/" + name).c_str(), 0), 0);
  }
  // Access and modification time, both two days back (2 * 86400 seconds), which is past the limit
  // of one day. Only vorn0a00.log gets them; vorn0b00.log is just as unreadable but new, and
  // stays.
  const struct timespec old[2] = {{time(nullptr) - 2 * 86400, 0}, {time(nullptr) - 2 * 86400, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (spool_ + "/vorn0a00.log").c_str(), old, 0), 0);
  startLog(nullptr, node.spooldir);
  finishLog();
  EXPECT_FALSE(exists(spool_ + "/vorn0a00.log"));
  EXPECT_TRUE(exists(spool_ + "/vorn0b00.log"));
  EXPECT_NE(logFile().find("Removed the unreadable log " + spool_ + "/vorn0a00.log"), std::string::npos);
}

TEST_F(LogTest, MultitaskWritesATemporaryLogAndMergesItAtTheEnd) {
  node.options[F_MULTITASK] = 1;
  applyConfiguration();
  ASSERT_EQ(mkdir(spool_.c_str(), 0777), 0);
  writeFile(spool_ + "/vornlink.log", "earlier run\n");
  startLog(nullptr, node.spooldir);
  printmsg(0, "inside the run");
  // Nothing reaches the main log while the run lasts.
  EXPECT_EQ(logFile(), "earlier run\n");
  int temporaries = 0;
  std::string temporary;
  for (const auto &e : std::filesystem::directory_iterator(spool_)) {
    const std::string name = e.path().filename().string();
    // The private name is "vorn" and at least four hexadecimal digits. The shared vornlink.log
    // does not match, as "l" is no such digit.
    if (std::regex_match(name, std::regex("vorn[0-9a-f]{4,}\\.log"))) {
      ++temporaries;
      temporary = e.path().string();
    }
  }
  ASSERT_EQ(temporaries, 1);
  finishLog();
  EXPECT_FALSE(exists(temporary));
  const std::string text = logFile();
  EXPECT_TRUE(std::regex_match(
      text, std::regex("earlier run\n" + std::string(headingPattern) + "[0-9/:-]{11} inside the run\n")))
      << text;
}

// Two runs under "multitask" whose lives overlap: each one's lines arrive
// as one block, in the order the runs end.
TEST_F(LogTest, OverlappingRunsDoNotInterleave) {
  node.options[F_MULTITASK] = 1;
  applyConfiguration();
  // The two pipes fix the order of events: the first run logs a line and reports, the second runs
  // from start to end, and only then is the first allowed to go on.
  int toFirst[2], fromFirst[2];
  ASSERT_EQ(pipe(toFirst), 0);
  ASSERT_EQ(pipe(fromFirst), 0);
  fflush(nullptr);
  const pid_t first = fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    startLog(nullptr, node.spooldir);
    printmsg(0, "first run, line 1");
    char c = 'r';
    if (write(fromFirst[1], &c, 1) != 1) _exit(2);
    if (read(toFirst[0], &c, 1) != 1) _exit(3);  // wait until the second run has ended
    printmsg(0, "first run, line 2");
    finishLog();
    // Leaves without the exit handlers and without returning into the test framework, which would
    // otherwise continue in the child as well.
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(fromFirst[0], &c, 1), 1);
  const pid_t second = fork();
  ASSERT_GE(second, 0);
  if (second == 0) {
    startLog(nullptr, node.spooldir);
    printmsg(0, "second run");
    finishLog();
    _exit(0);
  }
  int status = 0;
  // The second run has finished its merge before the first is released, so the order in the shared
  // log does not depend on scheduling.
  ASSERT_EQ(waitpid(second, &status, 0), second);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(write(toFirst[1], "g", 1), 1);
  ASSERT_EQ(waitpid(first, &status, 0), first);
  EXPECT_EQ(status, 0);
  for (int fd : {toFirst[0], toFirst[1], fromFirst[0], fromFirst[1]}) close(fd);

  const std::string date = "[0-9/:-]{11} ";
  const std::string text = logFile();
  // The second run's block comes first because it ended first. The two lines of the first run
  // stand together although the whole second run took place between them.
  EXPECT_TRUE(
      std::regex_match(text, std::regex(std::string(headingPattern) + date + "second run\n" + headingPattern +
                                        date + "first run, line 1\n" + date + "first run, line 2\n")))
      << text;
}

TEST_F(LogTest, MergeFailureKeepsTheTemporaryLog) {
  node.options[F_MULTITASK] = 1;
  applyConfiguration();
  startLog(nullptr, node.spooldir);
  printmsg(0, "precious");
  // A directory cannot be opened for writing, so the merge fails even for root. It is made after
  // the start, which has created the spool directory, so that it stands in the way of the merge at
  // the end.
  ASSERT_EQ(mkdir((spool_ + "/vornlink.log").c_str(), 0777), 0);  // the main log cannot be opened
  testing::internal::CaptureStderr();
  finishLog();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("Cannot merge log"), std::string::npos) << said;
  EXPECT_EQ(logStream, stderr);
  int kept = 0;
  for (const auto &e : std::filesystem::directory_iterator(spool_)) {
    // The directory that blocks the merge is also called vornlink.log and has to be passed over.
    if (e.path().extension() != ".log" || e.is_directory()) continue;
    const std::string text = readFile(e.path().string());
    EXPECT_NE(text.find(" precious\n"), std::string::npos);
    // The report of the failure is in the kept file too, next to the lines it is about.
    EXPECT_NE(text.find("Cannot merge log"), std::string::npos);
    ++kept;
  }
  EXPECT_EQ(kept, 1);
  logStream = stdout;
}

// A write error on the log must not abort the daemon: the log moves to
// standard error and an orderly stop is requested.
TEST_F(LogTest, WriteErrorRequestsAnOrderlyStop) {
  // Every write to this device fails with ENOSPC, the "No space left on device" expected below.
  FILE *full = fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // Without a buffer the error appears in the printmsg() that writes the line; with one it would
  // come only at a later flush.
  setvbuf(full, nullptr, _IONBF, 0);
  logStream = full;
  // The flag, the exit code and the wake are set to their quiet state first, so that the checks
  // below show a change made by the failed write.
  terminateProcessing = false;
  panicExitCode = 69;
  wakeClear();
  testing::internal::CaptureStderr();
  printmsg(0, "lost line");
  printmsg(0, "after the failure");
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(logStream, stderr);
  EXPECT_TRUE(terminateProcessing);
  EXPECT_TRUE(logWriteFailed);
  EXPECT_EQ(panicExitCode, 100);
  EXPECT_TRUE(wakePending());
  EXPECT_NE(said.find("No space left on device"), std::string::npos) << said;
  EXPECT_NE(said.find("after the failure\n"), std::string::npos) << said;
  // Can be closed here because logStream has moved to standard error and no longer points to it.
  fclose(full);
  wakeClear();
  terminateProcessing = false;
  panicExitCode = 69;
}

TEST_F(LogTest, PrinterrReportsTheErrorText) {
  debugLevel = 2;
  testing::internal::CaptureStdout();
  // Set by hand so that the text is known: ENOENT is the "error 2" of the report. The value must
  // survive the call, since a caller may still want to test errno after reporting it.
  errno = ENOENT;
  PRINTERR("some/file");
  EXPECT_EQ(errno, ENOENT);
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(said, std::regex("Run time library error 2 in tests/unit/log/log_test.cpp "
                                                "at line [0-9]+ \\.\\.\\.\n"
                                                "some/file: No such file or directory\n")))
      << said;
}

TEST_F(LogTest, PrinterrEchoesToStandardOutputWhileLogging) {
  startLog(nullptr, node.spooldir);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  errno = EACCES;
  PRINTERR("guarded");
  testing::internal::GetCapturedStderr();
  // Captured standard output is never a terminal, so the text is echoed.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "guarded: Permission denied\n");
}

TEST_F(LogTest, ApiErrorTexts) {
  // 322 and 640 are not system error numbers and have texts of their own. 31 is one on Linux
  // (EMLINK), yet the special text is expected, so the program's own texts take precedence over
  // the system's. The last two codes get the system's text.
  const struct {
    int rc;
    const char *text;
  } cases[] = {{322, "Interrupted System Call"},
               {31, "Invalid parameter, Port IRQ conflict, or device failure"},
               {640, "Error timeout"},
               {ENOENT, "No such file or directory"},
               {EBUSY, "Device or resource busy"}};
  for (const auto &c : cases) {
    testing::internal::CaptureStdout();
    REPORT_API_ERROR("Dos", c.rc);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("Dos: ") + c.text + "\n");
  }
}

TEST_F(LogTest, RemoveFile) {
  writeFile(dir_ / "doomed", "x");
  EXPECT_EQ(REMOVE_FILE((dir_ / "doomed").c_str()), 0);
  EXPECT_FALSE(exists(dir_ / "doomed"));
  // Cleared before the call, so that the value checked afterwards must come from REMOVE_FILE
  // itself.
  errno = 0;
  EXPECT_NE(REMOVE_FILE((dir_ / "doomed").c_str()), 0);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(REMOVE_FILE(nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  // A directory is no file: reported, errno set to the system-error code.
  ASSERT_EQ(mkdir((dir_ / "adir").c_str(), 0777), 0);
  testing::internal::CaptureStdout();
  errno = 0;
  EXPECT_NE(REMOVE_FILE((dir_ / "adir").c_str()), 0);
  EXPECT_EQ(errno, EIO);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("adir: "), std::string::npos);
  // With this option the results stay the same: 0 for a file that is there, -1 once it is gone.
  node.options[F_UNDELETE] = 1;
  applyConfiguration();
  writeFile(dir_ / "undel", "");
  EXPECT_EQ(REMOVE_FILE((dir_ / "undel").c_str()), 0);
  EXPECT_EQ(REMOVE_FILE((dir_ / "undel").c_str()), -1);
}

// ---- fatal stop -----------------------------------------------------------

TEST(BugoutDeathTest, ExitCodeAndBell) {
  programName = "vornlink";
  // Without a stream the messages go to standard error, the only output of the child that
  // EXPECT_EXIT compares with its pattern.
  logStream = nullptr;
  node.options[F_SUPPRESSBEEP] = 0;
  applyConfiguration();
  EXPECT_EXIT(BUGOUT(), testing::ExitedWithCode(69),
              "^vornlink aborting at line [0-9]+ in file tests/unit/log/log_test.cpp\n\a$");
  node.options[F_SUPPRESSBEEP] = 1;
  applyConfiguration();
  // The pattern ends right after the newline, so a bell written behind it would not match.
  EXPECT_EXIT(BUGOUT(), testing::ExitedWithCode(69), "log_test.cpp\n$");
  node.options[F_SUPPRESSBEEP] = 0;
  applyConfiguration();
  // After an interrupt the fatal stop reports 100.
  EXPECT_EXIT(
      {
        panicExitCode = 100;
        BUGOUT();
      },
      testing::ExitedWithCode(100), "aborting");
}

TEST(BugoutDeathTest, ExitHandlersStillRun) {
  // The log is merged even when a fatal stop ends the run.
  ScratchDir dir;
  // Known to both processes: the child logs there, and the parent reads the result after the child
  // has ended.
  const std::string spool = dir / "spool";
  EXPECT_EXIT(
      {
        resetConfiguration();
        node.options[F_MULTITASK] = 1;
        applyConfiguration();
        node.spooldir = spool.c_str();
        programName = "vornlink";
        atexit(finalise);  // the program's exit path
        startLog(nullptr, node.spooldir);
        printmsg(0, "before the stop");
        BUGOUT();
      },
      testing::ExitedWithCode(69), "before the stop");
  const std::string text = readFile(spool + "/vornlink.log");
  EXPECT_NE(text.find(" before the stop\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" vornlink aborting at line "), std::string::npos) << text;
  int files = 0;
  for (const auto &e : std::filesystem::directory_iterator(spool)) files += e.is_regular_file();
  // One file is the merged log alone; a second would be a private log that the exit path had not
  // merged.
  EXPECT_EQ(files, 1);
}

// ---- interrupts -----------------------------------------------------------

TEST(InterruptHandler, TerminationSignalStopsWithoutAsking) {
  programName = "vornlink";
  terminateProcessing = false;
  panicExitCode = 69;
  // Prompting is on, so this shows that SIGTERM is never put to the user, whatever the setting.
  promptOnInterrupt = true;
  wakeClear();
  interruptHandler(SIGTERM);
  EXPECT_TRUE(terminateProcessing);
  EXPECT_EQ(panicExitCode, 100);
  EXPECT_TRUE(wakePending());
  wakeClear();
  // While waiting for a call (no prompting) an interrupt stops at once and
  // turns prompting back on.
  terminateProcessing = false;
  promptOnInterrupt = false;
  interruptHandler(SIGINT);
  EXPECT_TRUE(terminateProcessing);
  EXPECT_TRUE(promptOnInterrupt);
  wakeClear();
  terminateProcessing = false;
  panicExitCode = 69;
}

// Runs body in a child whose controlling terminal is a pty; the parent
// types keys after each prompt it sees. Returns the child's exit status and
// everything it wrote on the terminal.
struct TtyRun {
  // The raw value from waitpid(). -1 means no result, from a failed fork or a child that got
  // stuck; WIFEXITED(-1) is false, so the tests stop at their first check.
  int status = -1;
  std::string screen;
};

TtyRun runOnTerminal(const std::function<int()> &body, const std::string &keys) {
  TtyRun run;
  fflush(nullptr);
  int master = -1;
  // The child gets the new terminal as its standard input, output and error and as its controlling
  // terminal; the parent reads and types at the master end.
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return run;
  // The value of body becomes the exit status. Exit handlers do not run this way, so a body that
  // needs them has to call exit() itself.
  if (pid == 0) _exit(body());
  size_t typed = 0;
  size_t prompts = 0;
  for (int rounds = 0; rounds < 400; ++rounds) {  // 400 x 50 ms: the child is stuck
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      char buffer[512];
      const ssize_t got = read(master, buffer, sizeof buffer);
      // On Linux the master reports an error rather than an end of file once the other end is
      // closed, so both count as the end.
      if (got <= 0) {
        // The terminal has closed: the child has ended or is ending.
        waitpid(pid, &run.status, 0);
        close(master);
        return run;
      }
      run.screen.append(buffer, static_cast<size_t>(got));
    }
    // Counted afresh over the whole screen each time, because one prompt may arrive in two pieces.
    // A key is typed only when the count has grown: with "xn" the "x" answers the first prompt and
    // the "n" waits for the second.
    size_t seen = 0;
    for (size_t at = run.screen.find("(Y/N) "); at != std::string::npos;
         at = run.screen.find("(Y/N) ", at + 1))
      ++seen;
    if (seen > prompts && typed < keys.size()) {
      prompts = seen;
      if (write(master, &keys[typed++], 1) != 1) break;
    }
  }
  kill(pid, SIGKILL);
  waitpid(pid, &run.status, 0);
  close(master);
  // Replaces the status of the kill, so a child that was stuck cannot be taken for one that ended.
  run.status = -1;
  return run;
}

TEST(InterruptPrompt, YesWithNoPortInUseEndsAtOnce) {
  const TtyRun run = runOnTerminal(
      [] {
        programName = "vornlink";
        // With the port released, a yes ends the program inside the handler with code 100. If it
        // returned instead, the status would be 7.
        portReleased = true;
        promptOnInterrupt = true;
        interruptHandler(SIGINT);
        return 7;  // not reached
      },
      "y");
  ASSERT_TRUE(WIFEXITED(run.status)) << run.screen;
  EXPECT_EQ(WEXITSTATUS(run.status), 100);
  EXPECT_NE(run.screen.find("vornlink: Abort processing? (Y/N) "), std::string::npos) << run.screen;
  EXPECT_NE(run.screen.find("Program aborted."), std::string::npos) << run.screen;
}

TEST(InterruptPrompt, YesDuringACallRequestsAnOrderlyStop) {
  const TtyRun run = runOnTerminal(
      [] {
        // With the port in use, a yes only sets the flag and the exit code, and the handler
        // returns to the interrupted work. The capital "Y" is accepted like the small one above.
        portReleased = false;
        terminateProcessing = false;
        interruptHandler(SIGINT);
        return terminateProcessing && panicExitCode == 100 ? 0 : 1;
      },
      "Y");
  ASSERT_TRUE(WIFEXITED(run.status)) << run.screen;
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  EXPECT_NE(run.screen.find("*** Termination in progress ***"), std::string::npos) << run.screen;
}

TEST(InterruptPrompt, InvalidAnswerAsksAgainThenNoResumes) {
  const TtyRun run = runOnTerminal(
      [] {
        node.options[F_SUPPRESSBEEP] = 1;
        applyConfiguration();
        portReleased = true;
        terminateProcessing = false;
        interruptHandler(SIGINT);
        return terminateProcessing ? 1 : 0;
      },
      "xn");
  ASSERT_TRUE(WIFEXITED(run.status)) << run.screen;
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  EXPECT_NE(run.screen.find(" -- Invalid response"), std::string::npos) << run.screen;
  EXPECT_NE(run.screen.find("Resuming execution"), std::string::npos) << run.screen;
  EXPECT_EQ(run.screen.find('\a'), std::string::npos);
}

TEST(InterruptPrompt, PendingTerminationEndsThePrompt) {
  const TtyRun run = runOnTerminal(
      [] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        // Blocked, the signal raised below stays pending instead of being handled or ending the
        // child. The prompt has to notice it by itself; otherwise it would wait for a key that
        // never comes until runOnTerminal() gives up.
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        portReleased = false;
        terminateProcessing = false;
        raise(SIGTERM);  // arrives while nobody answers
        interruptHandler(SIGINT);
        return 3;
      },
      "");
  ASSERT_TRUE(WIFEXITED(run.status)) << run.screen;
  EXPECT_EQ(WEXITSTATUS(run.status), 3);
}

TEST(InterruptPrompt, NoTerminalAnswersNo) {
  // Under the test runner there is no controlling terminal in a new session.
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A new session starts without a controlling terminal, so there is nobody to ask. The handler
    // then has to return with the flag still false, which gives exit status 0.
    setsid();
    int null = open("/dev/null", O_RDWR);
    dup2(null, STDERR_FILENO);
    portReleased = true;
    terminateProcessing = false;
    interruptHandler(SIGINT);
    _exit(terminateProcessing ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- window title ---------------------------------------------------------

TEST(WindowTitle, TerminalTitleIsSixtyCharactersAndRestoredAtExit) {
  const TtyRun run = runOnTerminal(
      [] {
        programName = "vornlink";
        setWindowTitle("Calling %s on %s", "beta", "/dev/ttyS0");
        // The prefix "vornlink: " takes 10 of the 60 characters, so 50 of the 80 letters remain.
        // The first title has 36 characters and is filled up with 24 blanks.
        setWindowTitle("%s", std::string(80, 'L').c_str());
        atexit(finalise);  // the program's exit path
        // Ends the child through the exit handlers, so that finalise() runs; the _exit() in
        // runOnTerminal() would skip it.
        exit(0);
        return 0;
      },
      "");
  ASSERT_TRUE(WIFEXITED(run.status)) << run.screen;
  const std::string first = "vornlink: Calling beta on /dev/ttyS0";
  // The xterm sequence that saves the current title; the one ending in "23;0t" below brings it
  // back. Between them, "]0;" up to the bell character sets a title.
  EXPECT_NE(run.screen.find("\033[22;0t"), std::string::npos);
  EXPECT_NE(run.screen.find("\033]0;" + first + std::string(60 - first.size(), ' ') + "\007"),
            std::string::npos)
      << run.screen;
  EXPECT_NE(run.screen.find("\033]0;vornlink: " + std::string(50, 'L') + "\007"), std::string::npos);
  EXPECT_NE(run.screen.find("\033[23;0t"), std::string::npos);
}

TEST(WindowTitle, NothingWithoutATerminal) {
  if (isatty(STDERR_FILENO)) GTEST_SKIP() << "standard error is a terminal";
  testing::internal::CaptureStderr();
  setWindowTitle("Determining system to call");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
