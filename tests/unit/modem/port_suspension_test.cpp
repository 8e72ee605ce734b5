// Port suspension across processes: a daemon waiting for calls on a pty
// (through the modem emulator) lends its port to this process and takes it
// back; requests it must refuse; a suspension it cannot complete; a second
// server on the same port; an outside SIGTERM. And the call priority.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>

#include "support/testline.h"
#include "session/conversation.h"
#include "session/session.h"
#include "support/modem_support.h"
#include "tools/modememu.h"
#include "ipc/local_sockets.h"
#include "modem/call_priority.h"
#include "support/console.h"
#include "log/interrupt.h"
#include "support/signals.h"

using namespace modem_test;
using lines_test::startChild;
using lines_test::waitChild;
using modememu::Emulator;

namespace {

const char *const modemText =
    "dialprefix=ATDT\n"
    "inspeed=2400\n"
    "initialize=\"\" ATZ OK\n"
    "ring=RING\n"
    "answer=\"\" ATA CONNECT\n"
    "hangup=\"\" \\p+++\\p\\c OK ATH OK\n"
    "modemtimeout=3\n"
    "answertimeout=20\n"
    "answerdelay=0\n";

// Waits until a file holds a text.
bool waitForText(const std::string &path, const std::string &text, int seconds = 30) {
  for (int i = 0; i < seconds * 50; ++i) {
    if (readFile(path).find(text) != std::string::npos) return true;
    usleep(20000);
  }
  return false;
}

// One request on a port's suspend pipe: the reply byte, or '-' when there
// was none.
char ask(const std::string &port, char request) {
  const int fd = pipeConnect(suspendPipeName(port.c_str()), 5000);
  if (fd < 0) return '-';
  char reply = '-';
  if (send(fd, &request, 1, MSG_NOSIGNAL) == 1) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0 || read(fd, &reply, 1) != 1) reply = '-';
  }
  close(fd);
  return reply;
}

// The process has the device open.
bool holdsDevice(pid_t pid, const std::string &device) {
  std::error_code error;
  for (const auto &entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(entry.path(), ignored).string() == device) return true;
  }
  return false;
}

// A daemon waiting for calls on the port, as the answering machine runs
// it: wait, lend the port out when asked, answer a caller with a login
// prompt. Ends with 100 after a stop request.
int waitingDaemon(const std::string &logPath) {
  if (!startSignalThread(interruptHandler)) return 2;
  logStream = fopen(logPath.c_str(), "a");
  setvbuf(logStream, nullptr, _IOLBF, 0);
  debugLevel = 4;
  if (!suspend_init(testline::modem().suspension, testline::settings().device)) return 3;
  const time_t exitTime = time(nullptr) + 600;
  while (!terminateProcessing) {
    const AnswerResult state = callin(testline::modem(), exitTime, testline::session().stats);
    if (state == AnswerResult::PortLent) {
      setWindowTitle("Port %s suspended", testline::settings().device);
      if (suspend_wait(testline::modem().suspension) == SuspendResult::Stopping) break;
    } else if (state == AnswerResult::Answered) {
      const char prompt[] = "\r\nremote login: ";
      testline::line().write(prompt, sizeof prompt - 1);
      char c;
      while (testline::line().read(&c, 1, 2) >= 1) {
      }
      modemshutdown(testline::modem());
    } else if (state == AnswerResult::ExitTime) {
      break;
    }
  }
  return terminateProcessing ? 100 : 0;
}

class SuspendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetModemState();
    modememu::Options options;
    options.guardMs = 300;
    options.ringIntervalMs = 300;
    options.connectDelayMs = connectDelayMs;
    modem = std::make_unique<Emulator>(options);
    ASSERT_TRUE(modem->start());
    config.modemFile("hayes", "device=" + modem->device() + "\n" + modemText);
    getmodem("none-loaded-yet", testline::settings(), testline::line());
    ASSERT_TRUE(getmodem("hayes", testline::settings(), testline::line()));
    node.inmodem = "hayes";
    logPath = config.root() + "/daemon.log";
  }
  void TearDown() override {
    for (pid_t pid : children) {
      kill(pid, SIGKILL);
      waitChild(pid, 5);
    }
    modem->stop();
    resetModemState();
  }
  pid_t startDaemon() {
    const std::string path = logPath;
    const pid_t pid = startChild([path] { return waitingDaemon(path); });
    children.push_back(pid);
    return pid;
  }
  int endChild(pid_t pid, int seconds = 30) {
    const int rc = waitChild(pid, seconds);
    std::erase(children, pid);
    return rc;
  }
  std::string port() const { return modem->device(); }

  int connectDelayMs = 0;
  ModemConfig config;
  std::unique_ptr<Emulator> modem;
  std::string logPath;
  std::vector<pid_t> children;
};

TEST_F(SuspendTest, APortIsLentOutAndTakenBack) {
  const pid_t daemon = startDaemon();
  ASSERT_TRUE(waitForText(logPath, "Monitoring port")) << readFile(logPath);
  EXPECT_EQ(ask(port(), 'Q'), 'A');
  EXPECT_EQ(ask(port(), 'R'), 'B');  // not suspended
  EXPECT_EQ(ask(port(), 'x'), 'E');

  LogCapture log(2);
  // The daemon takes suspensions once it is waiting for a ring.
  int suspended = -3;
  for (int tries = 0; tries < 50 && suspended == -3; ++tries) {
    suspended = suspend_other(testline::modem().borrower, true, port().c_str());
    if (suspended == -3) usleep(100000);
  }
  ASSERT_EQ(suspended, 1);
  EXPECT_NE(log.text().find("Waiting for background vornlink to suspend use of " + port() + " ..."),
            std::string::npos);
  EXPECT_EQ(ask(port(), 'Q'), 'W');
  EXPECT_EQ(ask(port(), 'S'), 'B');  // already suspended
  EXPECT_FALSE(holdsDevice(daemon, port()));
  EXPECT_TRUE(waitForText(logPath, "suspend_wait: Port " + port() + " released, program sleeping"));
  // The close is the DTR drop that resets the modem; let the emulator see
  // it before the port is opened again, as a real modem would have.
  for (int tries = 0; tries < 100 && modem->portOpen(); ++tries) usleep(50000);
  EXPECT_FALSE(modem->portOpen());

  // The port is ours now.
  ASSERT_EQ(testline::line().activeOpen(port().c_str(), 2400, false), 0);
  EXPECT_TRUE(testline::modem().chat.chatlist(testline::settings().initialize, 3, 3, nullptr));
  testline::line().close();

  EXPECT_EQ(suspend_other(testline::modem().borrower, false, port().c_str()), 1);
  EXPECT_NE(log.text().find("Waiting for background vornlink to resume use of " + port() + " ..."),
            std::string::npos);
  // "O" came once the daemon had the port open and initialised again.
  EXPECT_TRUE(holdsDevice(daemon, port()));
  EXPECT_TRUE(readFile(logPath).find("suspend_ready: Port " + port() + " in use") != std::string::npos);
  EXPECT_EQ(ask(port(), 'Q'), 'A');
  EXPECT_EQ(suspend_other(testline::modem().borrower, false, port().c_str()), 0);  // nothing left to resume

  // A second daemon cannot serve the same port.
  const std::string name = port();
  const pid_t second =
      startChild([name] { return suspend_init(testline::modem().suspension, name.c_str()) ? 0 : 3; });
  EXPECT_EQ(waitChild(second), 3);

  // An outside SIGTERM still ends the waiting daemon, in order.
  kill(daemon, SIGTERM);
  EXPECT_EQ(endChild(daemon), 100);
  EXPECT_EQ(ask(port(), 'Q'), '-');
  EXPECT_EQ(suspend_other(testline::modem().borrower, true, port().c_str()),
            0);  // nobody serves the port: go ahead
}

TEST_F(SuspendTest, ACallGivenUpBeforeDiallingGivesThePortBack) {
  const pid_t daemon = startDaemon();
  ASSERT_TRUE(waitForText(logPath, "Monitoring port")) << readFile(logPath);
  int suspended = -3;
  for (int tries = 0; tries < 50 && suspended == -3; ++tries) {
    suspended = suspend_other(testline::modem().borrower, true, port().c_str());
    if (suspended == -3) usleep(100000);
  }
  ASSERT_EQ(suspended, 1);
  testline::session().systemFields = {"remote", "Any", "hayes", "110", "5551234"};
  EXPECT_EQ(callup(testline::modem(), testline::session().systemFields, currentCall()),
            CallResult::InvalidSpeed);  // speed below 300: the call ends before the port is opened
  testline::session().systemFields.clear();
  EXPECT_EQ(ask(port(), 'Q'), 'A');
  EXPECT_TRUE(holdsDevice(daemon, port()));
  kill(daemon, SIGTERM);
  EXPECT_EQ(endChild(daemon), 100);
}

class AnsweringSuspendTest : public SuspendTest {
 protected:
  AnsweringSuspendTest() { connectDelayMs = 3000; }
};

TEST_F(AnsweringSuspendTest, ASuspensionWhileACallIsAnsweredIsRefused) {
  const pid_t daemon = startDaemon();
  ASSERT_TRUE(waitForText(logPath, "Monitoring port")) << readFile(logPath);
  FarEnd caller;
  caller.play({{"", ""}, {"login: ", ""}});
  modem->ring(caller.takeLine());
  ASSERT_TRUE(modem->waitCommand("ATA", 20000));
  EXPECT_EQ(ask(port(), 'S'), 'B');
  EXPECT_EQ(ask(port(), 'Q'), 'A');
  caller.finish();
  EXPECT_TRUE(caller.done());  // the call went on to the login prompt
  kill(daemon, SIGTERM);
  EXPECT_EQ(endChild(daemon), 100);
}

TEST_F(SuspendTest, SuspensionNotCompletedIsGivenUp) {
  // A daemon that accepts suspensions but does not release the port in time.
  const std::string ready = config.root() + "/ready";
  const std::string answered = config.root() + "/answered";
  const pid_t daemon = startChild([ready, answered] {
    if (!suspend_init(testline::modem().suspension, "COM7")) return 3;
    promptOnInterrupt = false;
    suspend_accepting(testline::modem().suspension, true);
    writeFile(ready, "ready");
    for (int i = 0; i < 3000 && !std::filesystem::exists(answered); ++i) usleep(20000);
    // The port server gave up: the daemon keeps its port.
    return suspend_wait(testline::modem().suspension) == SuspendResult::Resumed && !portSuspended ? 0 : 1;
  });
  children.push_back(daemon);
  ASSERT_TRUE(waitForText(ready, "ready"));

  LogCapture log(1);
  EXPECT_EQ(suspend_other(testline::modem().borrower, true, "COM7"), -3);
  EXPECT_NE(log.text().find("Cannot suspend background vornlink on port COM7.  Result code was E"),
            std::string::npos);
  EXPECT_EQ(ask("COM7", 'Q'), 'A');  // not left marked suspended
  writeFile(answered, "yes");
  EXPECT_EQ(endChild(daemon), 0);
}

TEST(Priority, ClassesAndDeltasMapToNiceValues) {
  const struct {
    int pclass, delta, current, nice;
  } cases[] = {
      {4, 0, 0, -5},   {2, -5, 0, 1},   {2, 0, 7, 0}, {1, 0, 0, 19},  {3, 31, 0, -20},
      {2, 31, 0, -10}, {2, -31, 0, 10}, {0, 0, 7, 7}, {0, 31, 15, 5},
  };
  for (const auto &c : cases) {
    int nice = 99;
    ASSERT_TRUE(prtyNiceValue(c.pclass, c.delta, c.current, nice)) << c.pclass << "," << c.delta;
    EXPECT_EQ(nice, c.nice) << c.pclass << "," << c.delta;
  }
  int nice = 0;
  EXPECT_FALSE(prtyNiceValue(5, 0, 0, nice));
  EXPECT_FALSE(prtyNiceValue(2, 32, 0, nice));
}

TEST(Priority, RaisedForACallAndRestoredAfter) {
  // In a child, so that the test process keeps its own priority. Exit codes:
  // 0 passed, 1 not lowered, 2 not restored, 3 the invalid class not logged,
  // 4 this process may not change its priority (none of that checked).
  const pid_t child = startChild([] {
    const int before = getpriority(PRIO_PROCESS, 0);
    setPrty(2, 21);  // class 2, delta -10: lower
    const int lowered = getpriority(PRIO_PROCESS, 0);
    resetPrty();
    const int after = getpriority(PRIO_PROCESS, 0);
    // Class 2 is nice 0, a delta of -10 three steps lower. Without root a
    // nice value only goes up: from above 3 it cannot reach 3, and it
    // cannot go back.
    const bool privileged = geteuid() == 0;
    if ((privileged || before <= 3) && lowered != 3) return 1;
    if (privileged && after != before) return 2;
    LogCapture log;
    setPrty(7, 999);  // no such class: logged, not fatal
    if (!log.count("setPrty: Unable to set priority 7,0 for task")) return 3;
    return privileged || before <= 3 ? 0 : 4;
  });
  const int code = waitChild(child);
  if (code == 4) GTEST_SKIP() << "this process may not change its priority";
  EXPECT_EQ(code, 0);
}

TEST(Priority, LeftAloneByDefaultAndNoErrorWhereItMayNotBeRaised) {
  // In a child that is no root (it gives root up when it has it): the
  // default (999, 999) touches nothing, and a priority this account may not
  // take is no error. Exit codes: 0 passed, 1 the default moved the nice
  // value, 2 it logged, 3 a refused raise logged at level 0, 4 it moved.
  const pid_t child = startChild([] {
    if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) return 5;
    const int before = getpriority(PRIO_PROCESS, 0);
    {
      LogCapture log(0);
      setPrty(999, 999);
      if (getpriority(PRIO_PROCESS, 0) != before) return 1;
      if (!log.text().empty()) return 2;
    }
    LogCapture log(0);
    setPrty(3, 999);  // nice -15: only root may
    if (!log.text().empty()) return 3;
    if (getpriority(PRIO_PROCESS, 0) != before) return 4;
    resetPrty();
    return 0;
  });
  const int code = waitChild(child);
  if (code == 5) GTEST_SKIP() << "cannot give up root here";
  EXPECT_EQ(code, 0);
}

}  // namespace
