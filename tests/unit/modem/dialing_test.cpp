// Dialing and answering over a real pty through the modem emulator: login
// scripts, failed calls and their host status, echo checking against the
// modem, autobaud, answering a ringing call, monitoring times, inherited
// lines and the hang-up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <regex>

#include "support/testline.h"
#include "session/session.h"
#include "support/dates.h"
#include "session/session_stats.h"
#include "support/modem_support.h"
#include "tools/modememu.h"

using namespace modem_test;
using modememu::Emulator;
using modememu::Target;

namespace {

// startModem puts a "device" line in front of this text and a test's extra lines after it. Extras
// such as "modemtimeout=10" repeat a key given here, so those tests rely on the later line
// counting.
const char *const defaultModem =
    "dialprefix=ATDT\n"
    "inspeed=2400\n"
    "initialize=\"\" ATZ OK\n"
    "connect=CONNECT\n"
    "noconnect=BUSY \"NO CARRIER\" \"NO DIALTONE\" \"NO ANSWER\"\n"
    "ring=RING\n"
    "answer=\"\" ATA CONNECT\n"
    "modemtimeout=3\n"
    "dialtimeout=10\n"
    "answerdelay=0\n"
    "scripttimeout=5\n";

// Loaded only to make another modem the current one; no test opens its device.
const char *const minimalModem = "device=COM1\ndialprefix=x\n";
const char *const hangupList = "hangup=\"\" \\p+++\\p\\c OK ATH OK\n";

// Each test gets a session for the host "remote" whose modem is an emulator on a pty. Tests change
// the session's fields, call the dialing or answering code, then compare its result, the host
// status, the log and the commands the emulator received.
class DialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetModemState();
    host.hostname = "remote";
    testline::session().host = &host;
    testline::session().stats = HostStats{};
    // The order matters: field 2 names the modem, 3 is the speed, 4 the number to dial, and the
    // login script starts at field 6.
    testline::session().systemFields = {"remote", "Any", "hayes", "2400", "5551234", "g"};
    node.inmodem = nullptr;
    // The result is ignored on purpose, since no test writes a modem file of this name.
    getmodem("none-loaded-yet", testline::settings(), testline::line());
  }
  void TearDown() override {
    // Runs while the emulator and the host entry still exist, because the hang-up talks to the
    // modem. Tests that have already shut the line down skip it.
    if (testline::line().open) modemshutdown(testline::modem());
    resetModemState();
    // The host entry is a member of the fixture and dies with it, so the session must not keep the
    // pointer.
    testline::session().host = nullptr;
    testline::session().systemFields.clear();
  }

  // Starts the emulator and loads a modem file for its port.
  void startModem(modememu::Options options = {}, const std::string &extra = "") {
    options.guardMs = 300;
    // A second call replaces the emulator, so tests that loop over cases get a fresh modem with an
    // empty command list.
    modem = std::make_unique<Emulator>(options);
    // A failed ASSERT leaves only this helper, not the test that called it; the calling test still
    // runs on.
    ASSERT_TRUE(modem->start());
    // Written after the start, because only then is the emulator's device name known.
    config.modemFile("hayes", "device=" + modem->device() + "\n" + defaultModem + extra);
    config.modemFile("other", minimalModem);
    ASSERT_TRUE(getmodem("other", testline::settings(), testline::line()));  // so that "hayes" is read again
    ASSERT_TRUE(getmodem("hayes", testline::settings(), testline::line()));
  }
  // Appends after the six fixed fields: five script fields become fields 6 to 10 of 11, the
  // numbers seen in the log.
  void script(std::vector<std::string> fields) {
    for (std::string &f : fields) testline::session().systemFields.push_back(std::move(f));
  }
  // Matches at the start of a command only: "ATD" finds "ATDT5551234", but "5551234" would find
  // nothing.
  bool dialled(const std::string &prefix) const {
    for (const std::string &c : modem->commands())
      if (c.rfind(prefix, 0) == 0) return true;
    return false;
  }

  ModemConfig config;
  HostEntry host;
  std::unique_ptr<Emulator> modem;
};

// A "who" of 0 means the caller. Linux keeps the nice value per thread, so this must be called on
// the thread that dials.
int niceOfThisThread() { return getpriority(PRIO_PROCESS, 0); }

TEST_F(DialTest, DialsAndLogsInWithTheSystemsScript) {
  modememu::Options options;
  // Differs from the 2400 that the call starts with, so the line ends at 9600 only if the connect
  // message was followed.
  options.connectSpeed = 9600;
  startModem(options, hangupList);
  FarEnd remote;
  modem->addNumber("5551234", Target::descriptor(remote.takeLine()));
  // Each pair is the text to wait for and the reply to it; an empty first text sends the reply at
  // once.
  remote.play(
      {{"", "\r\nWelcome\r\nremote login: "}, {"vorn\r", "Password:"}, {"s3cret\r", "\r\nShere=remote\r\n"}});
  // Expect and send strings alternate. In the first, BREAK would be sent only if "ogin:" did not
  // come, and then "ogin:" awaited again; here the greeting already contains it.
  script({"ogin:-BREAK-ogin:", "vorn", "ssword:", "s3cret", "Shere="});

  // A high level, so that the search for secrets below covers the detailed script messages as
  // well.
  LogCapture log(15);
  const int niceBefore = niceOfThisThread();
  EXPECT_EQ(callup(testline::modem(), testline::session().systemFields, currentCall()), CallResult::LoggedIn);
  remote.finish();
  EXPECT_TRUE(remote.done());
  EXPECT_TRUE(dialled("ATDT5551234"));
  EXPECT_EQ(testline::line().speed(), 9600u);  // autobaud followed CONNECT 9600
  EXPECT_EQ(testline::session().stats.calls, 1u);
  EXPECT_NE(testline::session().stats.lastConnect, 0);
  EXPECT_EQ(niceOfThisThread(), niceBefore);  // the modem file gives no priority: left alone

  const std::string text = log.text();
  EXPECT_NE(text.find("callup: Calling remote via hayes at 2400 on "), std::string::npos);
  EXPECT_NE(text.find("expecting 6 of 11 \"********\""), std::string::npos) << text;
  EXPECT_NE(text.find("callup: sending 7 of 11 \"********\""), std::string::npos) << text;
  EXPECT_NE(text.find("callup: sending 9 of 11 \"********\""), std::string::npos) << text;
  EXPECT_NE(text.find("expecting 10 of 11 \"********\""), std::string::npos) << text;
  EXPECT_NE(text.find("autobaud: speed select 9600"), std::string::npos) << text;
  // No part of the login script shows, at any level.
  for (const char *secret : {"s3cret", "BREAK-ogin", "ssword:", "Shere=\""})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
  EXPECT_EQ(host.stats.status, HostStatusCode::notCallable);  // nothing recorded

  // The hang-up dialogue runs even with a stop request pending, which it
  // leaves in force.
  terminateProcessing = true;
  wakeUp();
  modemshutdown(testline::modem());
  EXPECT_TRUE(modem->waitCommand("ATH", 5000));
  EXPECT_FALSE(testline::line().open);
  EXPECT_TRUE(portReleased);
  EXPECT_TRUE(terminateProcessing);
  EXPECT_TRUE(wakePending());
  EXPECT_EQ(niceOfThisThread(), niceBefore);
  // The flag is a global that outlives this test, so the stop request is taken back here.
  terminateProcessing = false;
}

// One way for a dial to fail: what the emulator does with the number, and the text the log must
// then show. A descriptor of -1 stands for a number nobody answers, which ends in NO CARRIER.
struct FailedCall {
  const char *name;
  Target target;
  const char *failure;  // the failure string logged
};

TEST_F(DialTest, FailedDialsSetDialFailed) {
  startModem();
  const FailedCall cases[] = {
      {"busy", Target::scripted("BUSY"), "got \"BUSY\" (failure)"},
      {"no carrier", Target::scripted("NO CARRIER"), "got \"NO CARRIER\" (failure)"},
      {"no dial tone", Target::scripted("NO DIALTONE"), "got \"NO DIALTONE\" (failure)"},
      {"nobody answers", Target::descriptor(-1), "got \"NO CARRIER\" (failure)"},
  };
  for (const FailedCall &c : cases) {
    SCOPED_TRACE(c.name);
    // The same number is given a new target on each round, so the system's fields can stay as they
    // are.
    modem->addNumber("5551234", c.target);
    // Set to another value first; otherwise the dialFailed left by the round before would satisfy
    // the check below.
    host.stats.status = HostStatusCode::callInProgress;
    LogCapture log(1);
    EXPECT_EQ(callup(testline::modem(), testline::session().systemFields, currentCall()), CallResult::Failed);
    EXPECT_EQ(host.stats.status, HostStatusCode::dialFailed);
    EXPECT_NE(log.text().find(c.failure), std::string::npos) << log.text();
    EXPECT_TRUE(testline::line().open);  // the machine's shutdown closes it
    // Hangs up and closes the line, so that the next round opens the port anew.
    modemshutdown(testline::modem());
  }
}

TEST_F(DialTest, CallsThatNeverReachTheDialString) {
  struct Case {
    const char *name;
    modememu::Options options;
    const char *speed;
    // The long case has 80 digits; with the four characters of "ATDT" in front that makes 84, one
    // more than the 83 allowed.
    std::string number;
    CallResult result;
    HostStatusCode status;
    const char *logged;
    // False where the call must be refused before the port is used: the emulator may then have
    // received no command at all.
    bool portTouched;
    // The modem timeout: short where it must run out, long where the
    // modem's answer must come (a loaded machine may hold it up a second).
    const char *timeout = "modemtimeout=10\n";
  };
  modememu::Options silent;
  silent.silent = true;
  const Case cases[] = {
      {"invalid speed",
       {},
       "110",
       "5551234",
       CallResult::InvalidSpeed,
       HostStatusCode::invalidDevice,
       "callup: Modem speed 110 is invalid.",
       false},
      {"dead modem", silent, "2400", "5551234", CallResult::Failed, HostStatusCode::modemInitFailed,
       "dial: Modem failed to initialize", true, "modemtimeout=1\n"},
      {"dial string over 83 characters",
       {},
       "2400",
       std::string(80, '5'),
       CallResult::Failed,
       HostStatusCode::dialFailed,
       "dial: Dial string for 5555",
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    startModem(c.options, c.timeout);
    // Speed and number are both set for every case, so nothing carries over from the one before.
    testline::session().systemFields[3] = c.speed;
    testline::session().systemFields[4] = c.number;
    LogCapture log(1);
    EXPECT_EQ(callup(testline::modem(), testline::session().systemFields, currentCall()), c.result);
    EXPECT_EQ(host.stats.status, c.status);
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    EXPECT_FALSE(dialled("ATD"));
    if (!c.portTouched) {
      EXPECT_TRUE(modem->commands().empty());
    }
    // The refused speed need not leave an open line, hence the test. The emulator is stopped only
    // afterwards, so it is still there for the hang-up.
    if (testline::line().open) modemshutdown(testline::modem());
    modem->stop();
  }
}

TEST_F(DialTest, AnOpenFailureIsDeviceUnavailable) {
  config.modemFile("ghostport", std::string("device=/dev/vorn-no-such-port\n") + defaultModem);
  // Loading the modem file succeeds although the device does not exist; the failure must come from
  // opening the port in callup.
  ASSERT_TRUE(getmodem("ghostport", testline::settings(), testline::line()));
  LogCapture log(1);
  EXPECT_EQ(callup(testline::modem(), testline::session().systemFields, currentCall()), CallResult::Failed);
  EXPECT_EQ(host.stats.status, HostStatusCode::deviceUnavailable);
  EXPECT_FALSE(testline::line().open);
}

TEST_F(DialTest, CarrierDropDuringTheLoginFailsTheScript) {
  startModem();
  FarEnd remote;
  modem->addNumber("5551234", Target::descriptor(remote.takeLine()));
  // The far end never sends "ssword:" and drops the line after its last step. The script must end
  // on the modem's NO CARRIER, and since the dial itself had succeeded the status is scriptFailed,
  // not dialFailed.
  remote.play({{"", "\r\nlogin: "}, {"vorn\r", ""}}, true);
  script({"ogin:", "vorn", "ssword:", "s3cret"});
  LogCapture log(1);
  EXPECT_EQ(callup(testline::modem(), testline::session().systemFields, currentCall()), CallResult::Failed);
  EXPECT_EQ(host.stats.status, HostStatusCode::scriptFailed);
  const std::string text = log.text();
  EXPECT_NE(text.find("got \"NO CARRIER\" (failure)"), std::string::npos) << text;
  EXPECT_NE(text.find("SCRIPT FAILED"), std::string::npos) << text;
}

TEST_F(DialTest, EchoCheckingAgainstTheModem) {
  struct Case {
    const char *name;
    const char *initialize;
    bool dials;
  };
  // \E asks for the echo of what follows to be checked. In the second case ATE0 goes out unchecked
  // and turns the echo off, so the checked ATZ after it never sees its echo and the initialization
  // fails.
  const Case cases[] = {
      {"modem echoes", "initialize=\"\" \\EATZ OK\nmodemtimeout=10\n", true},
      // The echo that never comes is waited for as long as the modem's
      // answers: long enough for the OK to ATE0 on a loaded machine.
      {"modem echo off", "initialize=\"\" ATE0 OK \\EATZ OK\nmodemtimeout=3\n", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    startModem({}, c.initialize);
    FarEnd remote;
    modem->addNumber("5551234", Target::descriptor(remote.takeLine()));
    LogCapture log(1);
    // Calls dial directly, without callup, so no login script is involved.
    EXPECT_EQ(dial(testline::modem(), "5551234", 2400, currentCall()), c.dials);
    if (!c.dials) {
      EXPECT_NE(log.text().find("sendstr: Did not receive echo of string \"\\EATZ\""), std::string::npos)
          << log.text();
      EXPECT_EQ(host.stats.status, HostStatusCode::modemInitFailed);
    }
    if (testline::line().open) modemshutdown(testline::modem());
    modem->stop();
  }
}

TEST_F(DialTest, AutobaudReadsTheRestOfTheResultLine) {
  struct Case {
    const char *name;
    // What the modem still has to say after CONNECT. At most nine characters are read: of the 12
    // in " 14400/ARQ\r\n" that takes " 14400/AR" and leaves 3. With a fixed speed nothing is read
    // and all 7 stay.
    std::string waiting;
    bool fixed;
    // The fake line records a speed change as "<speed N>"; an empty list means the speed must not
    // be set at all.
    std::vector<std::string> writes;
    const char *logged;
    size_t left;  // bytes not read
  };
  const Case cases[] = {
      {"speed word", " 2400\r\n", false, {"<speed 2400>"}, "autobaud: speed select 2400", 0},
      {"nine at most", " 14400/ARQ\r\n", false, {"<speed 14400>"}, "autobaud: speed select 14400", 3},
      {"same speed", " 9600\r\n", false, {}, nullptr, 0},
      {"too few", "\r\n", false, {}, "autobaud: unable to speed select, using 9600", 0},
      {"fixed speed", " 2400\r\n", true, {}, nullptr, 7},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeLine line;
    useFakeLine(line);
    line.input = c.waiting;
    testline::settings().flags[MODEM_FIXEDSPEED] = c.fixed;
    LogCapture log(3);
    autobaud(testline::modem(), 9600);
    EXPECT_EQ(line.writes, c.writes);
    if (c.logged != nullptr) {
      EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
    EXPECT_EQ(line.input.size() - line.position, c.left);
  }
  // The fake lines were locals of the loop, so the global pointer must be cleared before TearDown
  // asks for the line.
  fakeLine = nullptr;
}

TEST_F(DialTest, AnswersARingingCallUpToTheLoginPrompt) {
  modememu::Options options;
  options.connectSpeed = 9600;
  options.ringIntervalMs = 300;
  startModem(options, hangupList);
  node.inmodem = "hayes";
  FarEnd caller;
  caller.play({{"", ""}, {"login: ", ""}});
  const int callerLine = caller.takeLine();
  std::thread ringer([&] {
    // ATZ belongs to the initialization, so the phone does not ring before callin has begun to set
    // up the modem.
    modem->waitCommand("ATZ", 20000);
    modem->ring(callerLine);
  });

  LogCapture log(14);
  EXPECT_EQ(callin(testline::modem(), time(nullptr) + 600, testline::session().stats),
            AnswerResult::Answered);
  ringer.join();
  EXPECT_TRUE(promptOnInterrupt);  // an interrupt now asks first
  EXPECT_EQ(testline::session().stats.calls, 1u);
  EXPECT_NE(testline::session().stats.lastAttempt, 0);
  EXPECT_EQ(testline::line().speed(), 9600u);
  EXPECT_TRUE(dialled("ATA"));

  // The login dialogue's prompt reaches the caller.
  const char prompt[] = "\r\nremote login: ";
  // The array includes a terminating zero, which must not be sent; hence the minus one.
  EXPECT_EQ(testline::line().write(prompt, sizeof prompt - 1), static_cast<int>(sizeof prompt - 1));
  caller.finish();
  EXPECT_TRUE(caller.done());

  const std::string text = log.text();
  EXPECT_NE(text.find("Monitoring port " + modem->device() + " device hayes for 10 minutes"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("callin: Modem reports connected"), std::string::npos);
  EXPECT_NE(text.find("autobaud: speed select 9600"), std::string::npos);
  modemshutdown(testline::modem());
  EXPECT_TRUE(modem->waitCommand("ATH", 5000));
  EXPECT_FALSE(testline::modem().portBorrowed);
}

TEST_F(DialTest, MonitoringTimeAndItsEnd) {
  startModem();
  node.inmodem = "hayes";
  {
    LogCapture log(1);
    // A deadline of now has already been reached, so callin returns before it sends the modem
    // anything.
    EXPECT_EQ(callin(testline::modem(), time(nullptr), testline::session().stats), AnswerResult::ExitTime);
    EXPECT_TRUE(modem->commands().empty());
  }
  struct Case {
    const char *name;
    long away;
    std::string message;  // regular expression
  };
  // Taken once, so that the deadline given to callin and the time expected in the log come from
  // the same value. The log shows it rounded up to a whole minute: 12:01:50 becomes 12:02:00, one
  // or two minutes away.
  const time_t soon = time(nullptr) + 90;
  const Case cases[] = {
      {"next whole minute", 90, "for [12] minutes until " + shortDate((soon + 59) / 60 * 60)},
      {"no real limit", 40000, "for 546 minutes until interrupted by Ctrl-C or SIGTERM"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Stop the wait for a ring once it has begun (an interrupt there stops
    // the program without asking).
    std::atomic<bool> sawPromptOff{false};
    std::thread stopper([&] {
      // callin turns the prompt off when its wait begins. The loop looks every 10 ms, 3000 times
      // at most, so a callin that never gets there fails the check instead of hanging this thread.
      for (int i = 0; i < 3000 && promptOnInterrupt; ++i) usleep(10000);
      sawPromptOff = !promptOnInterrupt;
      usleep(100000);
      // The flag is set before the wake-up, so that the woken wait finds it.
      terminateProcessing = true;
      wakeUp();
    });
    LogCapture log(1);
    EXPECT_EQ(
        callin(testline::modem(), c.away == 90 ? soon : time(nullptr) + c.away, testline::session().stats),
        AnswerResult::NoCall);
    stopper.join();
    EXPECT_TRUE(sawPromptOff);
    EXPECT_TRUE(std::regex_search(log.text(), std::regex(c.message))) << log.text();
    EXPECT_FALSE(testline::line().open);
    // The stop request and every pending wake-up must be gone before the next round, or its wait
    // would be cut short.
    terminateProcessing = false;
    while (wakePending()) wakeClear();
    // The next stopper waits for this to go off; left off, it would send its stop before the wait
    // had begun.
    promptOnInterrupt = true;
  }
}

TEST_F(DialTest, AnsweringNeedsItsModemValues) {
  startModem();
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test run and
  // nothing the call changes is seen here.
  EXPECT_EXIT(callin(testline::modem(), time(nullptr) + 60, testline::session().stats),
              ::testing::ExitedWithCode(69), "callin: No modem name supplied for incoming calls!");
  EXPECT_EXIT(callconnected(testline::modem(), 0, -1, testline::session().stats),
              ::testing::ExitedWithCode(69), "callin: No modem name supplied for incoming calls!");
  node.inmodem = "hayes";
  // Gives "inspeed" but no "ring"; one missing value is enough for the message.
  config.modemFile("noring", "device=" + modem->device() + "\ndialprefix=x\ninspeed=2400\n");
  ASSERT_TRUE(getmodem("noring", testline::settings(), testline::line()));
  EXPECT_EXIT(callin(testline::modem(), time(nullptr) + 60, testline::session().stats),
              ::testing::ExitedWithCode(69),
              "callin: Missing inspeed and/or ring values in modem configuration file.");
}

TEST_F(DialTest, AnInheritedLineIsTakenAsItIs) {
  startModem();
  node.inmodem = "hayes";
  // O_NOCTTY keeps the pty from becoming the controlling terminal of the test.
  const int handle = open(modem->device().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(handle, 0);
  // A count from earlier calls, to show that the inherited call starts the statistics again at 1
  // instead of adding to them.
  testline::session().stats.calls = 7;
  EXPECT_EQ(callconnected(testline::modem(), 0, handle, testline::session().stats), AnswerResult::Connected);
  EXPECT_TRUE(testline::line().open);
  EXPECT_EQ(testline::line().handle(), handle);
  EXPECT_EQ(testline::session().stats.calls, 1u);
  EXPECT_FALSE(testline::modem().portBorrowed);
  // A plain close without the hang-up dialogue; it also frees the line for the second call.
  testline::line().close();

  // Without a handle the port is opened at "inspeed".
  EXPECT_EQ(callconnected(testline::modem(), 0, -1, testline::session().stats), AnswerResult::Connected);
  EXPECT_EQ(testline::line().speed(), 2400u);
  testline::line().close();
}

TEST_F(DialTest, NetworkSuitesConnectToTheAddress) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  // Listening starts before the thread does, so the connection is queued even if accept has not
  // been reached yet.
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t length = sizeof address;
  // The port was left at 0, so the system chose a free one on bind; this reads it back for the
  // address to dial.
  getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
  std::thread remote([listener] {
    const int fd = accept(listener, nullptr, nullptr);
    const char prompt[] = "login: ";
    if (write(fd, prompt, sizeof prompt - 1) < 0) {
    }
    // Keeps the connection up until the script has sent its last string; closing earlier could
    // fail the login.
    readUntil(fd, "vorn\r", 10000);
    close(fd);
  });

  config.modemFile("net", "device=unused\ndialprefix=x\nsuite=tcp\n");
  ASSERT_TRUE(getmodem("net", testline::settings(), testline::line()));
  // For a network suite the number field holds address and port. The script is again at field 6:
  // expect "ogin:", send "vorn".
  testline::session().systemFields = {
      "remote", "Any",   "net", "Any", "127.0.0.1:" + std::to_string(ntohs(address.sin_port)),
      "t",      "ogin:", "vorn"};
  LogCapture log(3);
  EXPECT_EQ(callup(testline::modem(), testline::session().systemFields, currentCall()), CallResult::LoggedIn);
  remote.join();
  close(listener);
  EXPECT_EQ(testline::session().stats.calls, 1u);
  EXPECT_NE(log.text().find("callup: Connecting to remote via net on "), std::string::npos);
  EXPECT_NE(log.text().find("dial: Network reports connected"), std::string::npos);
  modemshutdown(testline::modem());
  EXPECT_TRUE(portReleased);
}

}  // namespace
