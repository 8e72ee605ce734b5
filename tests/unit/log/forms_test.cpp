// The log's line forms (short and full, with the system of the call), the
// journal's priorities when standard error is the journal, and the
// configuration's warnings kept until the log file is open.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config/config_file.h"
#include "files/log_file.h"
#include "log/fatal.h"
#include "log/log.h"
#include "support/foundation_support.h"
#include "scratch_log_test.h"

using foundation_test::readFile;
using foundation_test::ScratchDir;
using foundation_test::writeFile;

namespace {

class LogFormTest : public ScratchLogTest {
 protected:
  void SetUp() override {
    ScratchLogTest::SetUp();
    unsetenv("JOURNAL_STREAM");
    detectJournal();
  }
  void TearDown() override {
    ScratchLogTest::TearDown();
    setLogSystem(nullptr);
    setLogForm(LogForm::classic);
    unsetenv("JOURNAL_STREAM");
    detectJournal();
  }
  // The log file's lines.
  std::vector<std::string> lines() {
    fflush(logStream);
    std::istringstream text(readFile(spool_ + "/vornlink.log"));
    std::vector<std::string> result;
    for (std::string line; std::getline(text, line);) result.push_back(line);
    return result;
  }
};

const std::string pid = std::to_string(getpid());
const std::string fullDate = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";

// Each form at several debug levels, with and without the system of the
// call; the echo on standard error (not the journal) is the text alone, as
// it always was.
TEST_F(LogFormTest, LineFormsAtEachDebugLevel) {
  const struct {
    LogForm form;
    int debug;
    const char *system;
    int level;
    std::string line;  // a pattern
  } cases[] = {
      {LogForm::classic, 1, nullptr, 0, "[0-9]{2}/[0-9]{2}-[0-9]{2}:[0-9]{2} the text"},
      {LogForm::classic, 1, "beta", 1, "[0-9]{2}/[0-9]{2}-[0-9]{2}:[0-9]{2} the text"},
      {LogForm::classic, 2, nullptr, 0, "\\(0\\) the text"},
      {LogForm::classic, 5, "beta", 4, "\\(4\\) the text"},
      {LogForm::full, 0, nullptr, 0, fullDate + " vornlink\\[" + pid + "\\]: the text"},
      {LogForm::full, 1, "beta", 1, fullDate + " vornlink\\[" + pid + "\\] beta: the text"},
      {LogForm::full, 2, "beta", 0, fullDate + " vornlink\\[" + pid + "\\] beta: the text"},
      {LogForm::full, 9, nullptr, 7, fullDate + " vornlink\\[" + pid + "\\]: the text"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    ScratchDir dir;
    const std::string spool = dir / "spool";
    node.spooldir = spool.c_str();
    setLogForm(c.form);
    debugLevel = c.debug;
    startLog(nullptr, node.spooldir);
    setLogSystem(c.system);
    testing::internal::CaptureStderr();
    printmsg(c.level, "the %s", "text");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "the text\n");
    finishLog();
    setLogSystem(nullptr);
    std::istringstream text(readFile(spool + "/vornlink.log"));
    std::string heading, line;
    std::getline(text, heading);
    std::getline(text, line);
    EXPECT_TRUE(std::regex_match(line, std::regex(c.line))) << line;
    const std::string headingForm = c.form == LogForm::full
                                        ? fullDate + " vornlink\\[" + pid + "\\]: VORN/relay .*"
                                        : "[0-9]{2}/[0-9]{2}-[0-9]{2}:[0-9]{2} vornlink: VORN/relay .*";
    EXPECT_TRUE(std::regex_match(heading, std::regex(headingForm))) << heading;
  }
  node.spooldir = spool_.c_str();
}

// The option sets the form; a configuration without it keeps the short one.
TEST_F(LogFormTest, TheOptionChoosesTheForm) {
  EXPECT_EQ(logForm(), LogForm::classic);
  std::string line = "options=fulltimestamps";
  ASSERT_TRUE(applyConfigLine(line, CONFIG_SYSTEM, B_VORNLINK, configTable(), configOptionTable()));
  applyConfiguration();
  EXPECT_EQ(logForm(), LogForm::full);
  line = "options=nofulltimestamps";
  applyConfigLine(line, CONFIG_SYSTEM, B_VORNLINK, configTable(), configOptionTable());
  applyConfiguration();
  EXPECT_EQ(logForm(), LogForm::classic);
  // A user configuration cannot change the system's log.
  testing::internal::CaptureStdout();
  line = "options=fulltimestamps";
  applyConfigLine(line, CONFIG_USER, B_VORNLINK, configTable(), configOptionTable());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid or system option 'fulltimestamps' specified\n");
  applyConfiguration();
  EXPECT_EQ(logForm(), LogForm::classic);
}

// The system of a call names the lines from when it is set until it is
// cleared; a repeated line counted within the call keeps it.
TEST_F(LogFormTest, TheSystemFieldIsSetAndCleared) {
  setLogForm(LogForm::full);
  startLog(nullptr, node.spooldir);
  testing::internal::CaptureStderr();
  printmsg(0, "before");
  setLogSystem("beta");
  printmsg(0, "during");
  printmsg(0, "during");
  flushRepeatedLine();
  setLogSystem("");
  printmsg(0, "after");
  setLogSystem("gamma");
  printmsg(0, "next");
  setLogSystem(nullptr);
  printmsg(0, "done");
  testing::internal::GetCapturedStderr();
  const std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 7u);
  const std::string prefix = fullDate + " vornlink\\[" + pid + "\\]";
  const char *const expected[] = {": before", " beta: during", " beta: last message repeated 1 times",
                                  ": after",  " gamma: next",  ": done"};
  for (size_t i = 0; i < 6; ++i)
    EXPECT_TRUE(std::regex_match(got[i + 1], std::regex(prefix + expected[i]))) << got[i + 1];
}

// Standard error replaced by a pipe for the test, JOURNAL_STREAM naming
// the pipe (or not).
class JournalPipe {
 public:
  explicit JournalPipe(bool named, const char *value = nullptr) {
    fflush(stderr);
    if (pipe2(ends_, O_CLOEXEC | O_NONBLOCK) != 0) ADD_FAILURE() << "pipe";
    saved_ = dup(STDERR_FILENO);
    dup2(ends_[1], STDERR_FILENO);
    struct stat info {};
    fstat(ends_[1], &info);
    std::string text = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino + (named ? 0 : 1));
    setenv("JOURNAL_STREAM", value != nullptr ? value : text.c_str(), 1);
    detectJournal();
  }
  ~JournalPipe() {
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(ends_[0]);
    close(ends_[1]);
    unsetenv("JOURNAL_STREAM");
    detectJournal();
  }
  JournalPipe(const JournalPipe &) = delete;
  JournalPipe &operator=(const JournalPipe &) = delete;
  // What reached standard error since the last call.
  std::string read() {
    fflush(stderr);
    std::string text;
    char block[4096];
    for (ssize_t got; (got = ::read(ends_[0], block, sizeof block)) > 0;)
      text.append(block, static_cast<size_t>(got));
    return text;
  }

 private:
  int ends_[2] = {-1, -1};
  int saved_ = -1;
};

TEST_F(LogFormTest, JournalDetection) {
  const struct {
    bool named;
    const char *value;
    bool journal;
  } cases[] = {
      {true, nullptr, true}, {false, nullptr, false},  // another inode
      {true, "", false},     {true, "12", false},     {true, "1:2:3", false}, {true, "x:y", false},
  };
  for (const auto &c : cases) {
    JournalPipe journal(c.named, c.value);
    EXPECT_EQ(streamIsJournal(stderr), c.journal) << (c.value != nullptr ? c.value : "");
    EXPECT_FALSE(streamIsJournal(stdout));
  }
  EXPECT_FALSE(streamIsJournal(stderr));  // no JOURNAL_STREAM
}

// With a log file open and standard error the journal, each line of
// levels 0 and 1 reaches the journal once, with its priority and no date;
// the log file has every line in its usual form.
TEST_F(LogFormTest, JournalEchoCarriesThePriority) {
  startLog(nullptr, node.spooldir);
  debugLevel = 4;
  JournalPipe journal(true);
  const struct {
    LogPriority priority;  // automatic: printmsg
    int level;
    const char *system;
    const char *text;
    const char *echoed;
  } cases[] = {
      {LogPriority::automatic, 0, nullptr, "login: login user Ux (X) from 127.0.0.1:4 failed, bad password",
       "<4>login: login user Ux (X) from 127.0.0.1:4 failed, bad password\n"},
      {LogPriority::automatic, 0, nullptr,
       "login: calls from 127.0.0.2 refused for 10 minutes after 4 failed logins",
       "<4>login: calls from 127.0.0.2 refused for 10 minutes after 4 failed logins\n"},
      {LogPriority::automatic, 0, "beta", "Receiving \"a\" as \"b\" (c)",
       "<6>beta: Receiving \"a\" as \"b\" (c)\n"},
      {LogPriority::automatic, 1, "beta", "progress", "<6>beta: progress\n"},
      {LogPriority::automatic, 0, nullptr, "Cannot open the transfer log",
       "<3>Cannot open the transfer log\n"},
      {LogPriority::err, 0, nullptr, "x: No such file", "<3>x: No such file\n"},
      {LogPriority::notice, 1, nullptr, "told", "<5>told\n"},
      {LogPriority::automatic, 2, nullptr, "detail", ""},  // the file only
      {LogPriority::automatic, 4, nullptr, "packet", ""},
  };
  for (const auto &c : cases) {
    setLogSystem(c.system);
    if (c.priority == LogPriority::automatic)
      printmsg(c.level, "%s", c.text);
    else
      printmsgAs(c.priority, c.level, "%s", c.text);
    EXPECT_EQ(journal.read(), c.echoed) << c.text;
  }
  setLogSystem(nullptr);
  logOnly(0, "No work for requested system or wrong time to call.");
  EXPECT_EQ(journal.read(), "");
  // A line written once to the file reaches the journal once.
  printmsg(0, "same");
  printmsg(0, "same");
  printmsg(0, "other");
  EXPECT_EQ(journal.read(), "<6>same\n<6>last message repeated 1 times\n<6>other\n");
  // A library error: its line in the journal once, not again on standard
  // output's echo (not the journal here: nothing to show).
  errno = ENOENT;
  PRINTERR("missing");
  EXPECT_EQ(journal.read(), "<3>missing: No such file or directory\n");
  finishLog();
  const std::string file = readFile(spool_ + "/vornlink.log");
  for (const auto &c : cases)
    EXPECT_NE(file.find(std::string(") ") + c.text + "\n"), std::string::npos) << c.text;
  EXPECT_NE(file.find("(0) No work for requested system or wrong time to call.\n"), std::string::npos);
}

// Without a log file the journal gets every line the level lets through,
// each with its priority.
TEST_F(LogFormTest, JournalWithoutTheLogFile) {
  logStream = stderr;
  debugLevel = 2;
  JournalPipe journal(true);
  printmsg(0, "Unable to initialize security, see previous message");
  printmsg(2, "remote=beta");
  printmsg(3, "dropped");
  EXPECT_EQ(journal.read(), "<3>Unable to initialize security, see previous message\n<7>remote=beta\n");
  logStream = stdout;
}

TEST(LogPriority, ByLevelAndWords) {
  const struct {
    int level;
    const char *text;
    LogPriority priority;
  } cases[] = {
      {0, "login: login from 127.0.0.1:4 failed, bad user id", LogPriority::warning},
      {0, "login: login user Ux (X) from 127.0.0.1:4 failed, account locked", LogPriority::warning},
      {0, "login: login user Ux (X) from 127.0.0.1:4 at Mon Jan  4 11:13:05 2027", LogPriority::notice},
      {0, "startup: Access rejected for host \"gamma\"", LogPriority::warning},
      {0, "Could not connect to remote system.", LogPriority::warning},
      {0, "process: Connection lost to beta, previous system state = R", LogPriority::warning},
      {0, "vornlink aborting at line 3 in file x.cpp", LogPriority::err},
      {0, "Cannot merge log a to b", LogPriority::err},
      {0, "Unable to expand path \"x\"", LogPriority::err},
      {0, "Receiving \"a\" as \"b\" (c)", LogPriority::info},
      {0, "Sending \"a\" (b) as \"c\"", LogPriority::info},
      {1, "login failed", LogPriority::info},  // the words decide at level 0 only
      {2, "Cannot", LogPriority::debug},
      {9, "anything", LogPriority::debug},
  };
  for (const auto &c : cases) EXPECT_EQ(logPriority(c.level, c.text), c.priority) << c.text;
}

// A configuration's warnings name the file and line, and reach the log
// file once it is open (not echoed a second time).
TEST_F(LogFormTest, EarlyWarningsReachTheLog) {
  const std::string name = dir_ / "vorn.rc";
  writeFile(name, "nodename=alpha\nbogus=1\nmaxfilesize=abc\noptions=warp\n");
  FILE *file = fopen(name.c_str(), "r");
  ASSERT_NE(file, nullptr);
  testing::internal::CaptureStdout();
  readConfigFile(file, CONFIG_SYSTEM, B_VORNLINK, configTable(), configOptionTable(), name.c_str());
  fclose(file);
  const std::string shown = testing::internal::GetCapturedStdout();
  const std::string expected = name + ":2: Unknown keyword \"bogus\" in system configuration file ignored\n" +
                               name + ":3: Unable to convert \"maxfilesize\" value \"abc\" to integer\n" +
                               name + ":4: Invalid or system option 'warp' specified\n";
  EXPECT_EQ(shown, expected);
  // A line applied alone (the environment's) names no place.
  testing::internal::CaptureStdout();
  std::string line = "nosuch=1";
  EXPECT_FALSE(applyConfigLine(line, CONFIG_SYSTEM, B_VORNLINK, configTable(), configOptionTable()));
  line = "maxfilesize=";
  applyConfigLine(line, CONFIG_SYSTEM, B_VORNLINK, configTable(), configOptionTable());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "No parameter given for keyword \"maxfilesize\", ignored.\n");

  testing::internal::CaptureStderr();
  startLog(nullptr, node.spooldir);
  printmsg(0, "first of the run");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "first of the run\n");
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[1].substr(12), name + ":2: Unknown keyword \"bogus\" in system configuration file ignored");
  EXPECT_EQ(got[2].substr(12), name + ":3: Unable to convert \"maxfilesize\" value \"abc\" to integer");
  EXPECT_EQ(got[3].substr(12), name + ":4: Invalid or system option 'warp' specified");
  EXPECT_EQ(got[4].substr(12), "No parameter given for keyword \"maxfilesize\", ignored.");
  // Written once: the next log does not get them again.
  testing::internal::CaptureStderr();
  startLog("second", node.spooldir);
  finishLog();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(readFile(spool_ + "/second.log").find("bogus"), std::string::npos);
}

}  // namespace
