// The clock setter against the time-service simulator over a pty: the
// serial driver opens the slave, the service plays the far end on the
// master, and a fake system clock records what would have been set.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/testline.h"
#include "session/system_selection.h"
#include "session/session.h"
#include "support/dates.h"
#include "session/handshake.h"
#include "tables/hosts.h"
#include "support/file_support.h"
#include "support/lines_support.h"
#include "clock/time_service.h"
#include "support/system_clock.h"
#include "tools/timesvc.h"

using namespace lines_test;
using timesvc::Damage;
using timesvc::LineDamage;

namespace {

// ---- the fake system clock ----

time_t fakeNow = 0;
int fakeSetError = 0;
std::vector<time_t> fakeSets;

int fakeRead(time_t *now) {
  *now = fakeNow;
  return 0;
}

int fakeWrite(time_t to) {
  if (fakeSetError != 0) return fakeSetError;
  fakeSets.push_back(to);
  fakeNow = to;
  return 0;
}

const SystemClock fakeClock = {fakeRead, fakeWrite};

const std::string shortHeader = "\r\n MJD";  // the next character begins line 0

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    ASSERT_TRUE(testline::line().choose("internal"));
    ASSERT_EQ(testline::line().activeOpen(ttyname(slave_), 9600, true), 0);
    fakeNow = 0;
    fakeSetError = 0;
    fakeSets.clear();
    useSystemClock(&fakeClock);
  }
  void TearDown() override {
    service_.reset();
    resetLineState();
    useSystemClock(nullptr);
    close(master_);
    close(slave_);
  }

  timesvc::Service &serve(timesvc::Options options) {
    service_ = std::make_unique<timesvc::Service>(master_, std::move(options));
    return *service_;
  }

  // What the client must have echoed when it stopped reading at the end
  // of line `last`: everything after the header's "MJD".
  std::string expectedEchoes(const timesvc::Options &options, unsigned last) {
    std::string stream = options.header;
    const std::vector<std::string> lines = service_->linesSent();
    for (unsigned i = 0; i <= last && i < lines.size(); ++i) stream += lines[i];
    return stream.substr(stream.find("MJD") + 3);
  }
  // Waits (bounded) for the echoes to reach the service.
  std::string echoesOnceThere(size_t length) {
    for (int i = 0; i < 400 && service_->echoes().size() < length; ++i) usleep(5000);
    return service_->echoes();
  }

  int master_ = -1;
  int slave_ = -1;
  std::unique_ptr<timesvc::Service> service_;
};

// ---- runs that set the clock ----

struct SuccessCase {
  const char *name;
  std::string header;
  unsigned headerGapMs;
  unsigned firstColumn;
  unsigned calibrateAfter;
  std::vector<LineDamage> damage;
  unsigned line;              // the line whose time the clock gets
  bool note;                  // it ended with '#'
  int bufferErrors;           // bad lines counted (the first one is not)
  long clockOffset;           // local clock minus the service's time before the run
  time_t start = 1764000000;  // 2025-11-24 16:00:00 UTC
};

void PrintTo(const SuccessCase &c, std::ostream *os) { *os << c.name; }

class ClockSuccess : public ClockTest, public ::testing::WithParamInterface<SuccessCase> {};

TEST_P(ClockSuccess, SetsTheClockToTheServicesTime) {
  const SuccessCase &c = GetParam();
  LogCapture log(3);
  timesvc::Options options;
  options.start = c.start;
  options.header = c.header;
  options.headerGapMs = c.headerGapMs;
  options.firstColumn = c.firstColumn;
  options.calibrateAfter = c.calibrateAfter;
  options.damage = c.damage;
  options.lines = 20;
  timesvc::Service &service = serve(options);
  const time_t expected = service.timeOfLine(c.line);
  fakeNow = expected + c.clockOffset;

  ASSERT_TRUE(nbstime(testline::modem())) << log.text();

  ASSERT_EQ(fakeSets.size(), 1u);
  EXPECT_EQ(fakeSets[0], expected) << log.text();
  const std::string accepted = service.linesSent()[c.line];
  EXPECT_EQ(log.count("nbstime: \"" + accepted.substr(2) + "\"\n"), 1u) << log.text();
  EXPECT_EQ(log.count("Note: Modem was able to synchronize with NIST.\n"), c.note ? 1u : 0u);
  EXPECT_EQ(log.count("nbstime: Buffer error at column"), static_cast<size_t>(c.bufferErrors)) << log.text();
  if (c.clockOffset > 0)
    EXPECT_EQ(
        log.count("nbstime: Local system clock was " + std::to_string(c.clockOffset) + " seconds fast.\n"),
        1u);
  else if (c.clockOffset < 0)
    EXPECT_EQ(
        log.count("nbstime: Local system clock was " + std::to_string(-c.clockOffset) + " seconds slow.\n"),
        1u);
  else
    EXPECT_EQ(log.count("nbstime: Local system clock was already correct.\n"), 1u);
  EXPECT_EQ(log.count("nbstime: New system time is " + rfc822Date(expected) + "\n"), 1u) << log.text();

  // Every character read after the header's "MJD" went straight back, and
  // nothing after the accepted line was read.
  const std::string echoes = expectedEchoes(options, c.line);
  EXPECT_EQ(echoesOnceThere(echoes.size()), echoes);
}

const std::vector<SuccessCase> successCases = {
    // The header, a pause, then the lines: the rest of the header line is
    // the first (uncounted) bad line; three echoed markers bring '#'.
    {"HeaderPauseThenLines", timesvc::realHeader(), 2000, 0, 3, {}, 3, true, 0, -10},
    // Without the pause the resynchronisation stops after 54 characters,
    // inside line 0, which then counts as a bad line.
    {"HeaderRunsIntoLines", timesvc::realHeader(), 0, 0, 3, {}, 3, true, 1, 7},
    // Joined in mid-line: resynchronised on its '*', the next line is good.
    {"JoinedMidLine", shortHeader, 0, 20, 3, {}, 3, true, 0, 0},
    // A service that never compensates: eleven good lines, the last wins.
    {"ElevenStarLines", shortHeader, 0, 0, 0, {}, 10, false, 0, 0},
    // A lost echo starts the count of markers in a row again.
    {"LostEcho", shortHeader, 0, 0, 3, {{1, Damage::noEcho}}, 5, true, 0, 0},
    {"DroppedLine", shortHeader, 0, 0, 3, {{2, Damage::drop}}, 6, true, 0, 0},
    // A line cut short runs into the next one, which fails at column 30.
    {"CutLine", shortHeader, 0, 0, 3, {{1, Damage::cut, 30}}, 5, true, 0, 0},
    {"DigitForDash", shortHeader, 0, 0, 3, {{1, Damage::digitForDash}}, 3, true, 0, 0},
    {"TwoDigitsForDashes",
     shortHeader,
     0,
     0,
     3,
     {{1, Damage::digitForDash}, {2, Damage::digitForDash}},
     3,
     true,
     1,
     0},
    // Bad lines after the service compensated: resynchronised on '#'.
    {"DamageAfterSynchronisation",
     shortHeader,
     0,
     0,
     3,
     {{3, Damage::digitForDash}, {4, Damage::digitForDash}},
     5,
     true,
     1,
     0},
    // Before 1995 only midnight is taken for a line of zeros.
    {"Before1995NotMidnight", shortHeader, 0, 0, 3, {}, 3, true, 0, 0, 785980800 - 2},
    // A date in another century.
    {"Year2100", shortHeader, 0, 0, 3, {}, 3, true, 0, -3600, 4102444800 - 1},
};

INSTANTIATE_TEST_SUITE_P(Runs, ClockSuccess, ::testing::ValuesIn(successCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- the daylight-saving code decides the log's note, never the value ----

struct DaylightCase {
  const char *name;
  int code;
  int hour;      // UTC hour of the accepted line
  int daylight;  // expected note
};

void PrintTo(const DaylightCase &c, std::ostream *os) { *os << c.name; }

class ClockDaylight : public ClockTest, public ::testing::WithParamInterface<DaylightCase> {
 protected:
  void SetUp() override {
    const char *zone = getenv("TZ");
    savedZone_ = zone != nullptr ? zone : "";
    hadZone_ = zone != nullptr;
    setenv("TZ", "EST5EDT", 1);  // five hours west
    tzset();
    ClockTest::SetUp();
  }
  void TearDown() override {
    ClockTest::TearDown();
    if (hadZone_)
      setenv("TZ", savedZone_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::string savedZone_;
  bool hadZone_ = false;
};

TEST_P(ClockDaylight, CodeGivesTheNote) {
  const DaylightCase &c = GetParam();
  LogCapture log(3);
  timesvc::Options options;
  options.header = shortHeader;
  options.dstCode = c.code;
  // 2026-03-08, the accepted line (3) at the hour.
  options.start = 1772928000 + c.hour * 3600 - 3;
  timesvc::Service &service = serve(options);

  ASSERT_TRUE(nbstime(testline::modem())) << log.text();
  ASSERT_EQ(fakeSets.size(), 1u);
  EXPECT_EQ(fakeSets[0], service.timeOfLine(3));  // UTC, whatever the code says
  const std::string text = log.text();
  const size_t nist = text.find("NIST time: ");
  ASSERT_NE(nist, std::string::npos) << text;
  const std::string line = text.substr(nist, text.find('\n', nist) - nist);
  EXPECT_EQ(line.substr(line.size() - 5), "DST " + std::to_string(c.daylight)) << line;
  EXPECT_NE(line.find(" tz 300, "), std::string::npos) << line;
  // The weekday is the new time's: the old clock (1969-12-31 19:00 local)
  // was on a Wednesday, and outside daylight-saving time.
  struct tm local;
  const time_t accepted = service.timeOfLine(3);
  localtime_r(&accepted, &local);
  EXPECT_NE(line.find(", weekday " + std::to_string(local.tm_wday) + " DST"), std::string::npos) << line;
  const size_t os2 = text.find("Local time: ");
  ASSERT_NE(os2, std::string::npos) << text;
  const std::string oldLine = text.substr(os2, text.find('\n', os2) - os2);
  EXPECT_EQ(oldLine.substr(oldLine.size() - 17), ", weekday 3 DST 0") << oldLine;
  char translated[64];
  snprintf(translated, sizeof translated, " %02d # translates to %ld or ", c.code,
           static_cast<long>(service.timeOfLine(3)));
  EXPECT_EQ(log.count(translated), 1u) << log.text();
}

const std::vector<DaylightCase> daylightCases = {
    {"StandardTime", 0, 12, 0},
    {"DaylightTime", 50, 12, 1},
    // The day it begins: from 2 a.m. local standard time (07:00 UTC here).
    {"BeginsAt06Utc", 51, 6, 0},
    {"BeginsAt07Utc", 51, 7, 1},
    {"BeginsAt08Utc", 51, 8, 1},
    // The day it ends: until 1 a.m. local standard time (06:00 UTC here).
    {"EndsAt05Utc", 1, 5, 1},
    {"EndsAt06Utc", 1, 6, 0},
    {"DaysBeforeEnd", 20, 12, 1},
    {"DaysBeforeBeginning", 70, 12, 0},
};

INSTANTIATE_TEST_SUITE_P(Codes, ClockDaylight, ::testing::ValuesIn(daylightCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- runs that leave the clock alone ----

struct FailureCase {
  const char *name;
  std::string header;
  unsigned lines;
  std::vector<LineDamage> damage;
  int debug;
  const char *message;  // level-0 message, whole line
  time_t start = 1764000000;
  int bufferErrors = 0;  // "Buffer error" lines logged
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class ClockFailure : public ClockTest, public ::testing::WithParamInterface<FailureCase> {};

std::vector<LineDamage> damageEach(unsigned lines, Damage kind) {
  std::vector<LineDamage> all;
  for (unsigned line = 0; line < lines; ++line) all.push_back({line, kind});
  return all;
}

TEST_P(ClockFailure, LeavesTheClockAlone) {
  const FailureCase &c = GetParam();
  LogCapture log(c.debug);
  timesvc::Options options;
  options.start = c.start;
  options.header = c.header;
  options.lines = c.lines;
  options.damage = c.damage;
  serve(options);
  fakeNow = 1;

  EXPECT_FALSE(nbstime(testline::modem()));
  EXPECT_TRUE(fakeSets.empty());
  EXPECT_EQ(log.count(std::string(c.message) + "\n"), 1u) << log.text();
  EXPECT_EQ(test_files::countLogged(log.text(), "nbstime: Buffer error at column 10: \""),
            static_cast<size_t>(c.bufferErrors));
  EXPECT_EQ(log.count("New system time"), 0u);
}

const std::vector<FailureCase> failureCases = {
    {"NoHeader",
     "\r\nTelephone Time Service",
     0,
     {},
     1,
     "nbstime: Did not find NIST literal in data from remote"},
    {"ServiceFallsSilent", shortHeader, 2, {}, 1, "nbstime: Timeout reading character"},
    {"ElevenBadLines", shortHeader, 20, damageEach(20, Damage::digitForDash), 1,
     "nbstime: Buffer reads failed with 10 errors, rerun with debug -x 3 for details"},
    {"ElevenBadLinesInDetail", shortHeader, 20, damageEach(20, Damage::digitForDash), 3,
     "nbstime: Buffer reads failed with 10 errors", 1764000000, 10},
    {"LineOfZeros",
     shortHeader,
     20,
     {{3, Damage::zeros}},
     1,
     "nbstime: Time warp error (Wed Nov 17 00:00:00 1858), clock not set"},
    {"MidnightBefore1995",
     shortHeader,
     20,
     {},
     1,
     "nbstime: Time warp error (Mon Nov 28 00:00:00 1994), clock not set",
     785980800 - 3},
    {"YearDisagreesWithMjd",
     shortHeader,
     20,
     {{3, Damage::wrongYear}},
     1,
     "nbstime: Date and time do not agree with MJD (61003 26-11-24 16:00:03), clock not set"},
    // Digits the template lets through but no clock shows.
    {"HourOutOfRange",
     shortHeader,
     20,
     {{3, Damage::replace, 17, '3'}},
     1,
     "nbstime: Date and time do not agree with MJD (61003 25-11-24 36:00:03), clock not set"},
    {"SecondOutOfRange",
     shortHeader,
     20,
     {{3, Damage::replace, 23, '6'}, {3, Damage::replace, 24, '1'}},
     1,
     "nbstime: Date and time do not agree with MJD (61003 25-11-24 16:00:61), clock not set"},
};

INSTANTIATE_TEST_SUITE_P(Runs, ClockFailure, ::testing::ValuesIn(failureCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- stop requests ----

// Watches the echoes: the first marker that goes back requests a stop.
int stoppingSwrite(Line &line, const char *data, unsigned count) {
  const int rc = internalSuite.swrite(line, data, count);
  for (unsigned i = 0; i < count; ++i)
    if (data[i] == '*') terminateProcessing = true;
  return rc;
}

TEST_F(ClockTest, StopAfterAGoodLineStillSetsTheClock) {
  LogCapture log(1);
  static CommSuite suite = internalSuite;
  suite.swrite = stoppingSwrite;
  testline::line().use(suite);
  timesvc::Options options;
  options.header = shortHeader;
  timesvc::Service &service = serve(options);

  EXPECT_TRUE(nbstime(testline::modem())) << log.text();
  ASSERT_EQ(fakeSets.size(), 1u);
  EXPECT_EQ(fakeSets[0], service.timeOfLine(0));
  EXPECT_EQ(log.count("Note:"), 0u);
}

TEST_F(ClockTest, StopBeforeTheHeaderLeavesTheClockAlone) {
  LogCapture log(1);
  timesvc::Options options;
  options.header = shortHeader;
  serve(options);
  terminateProcessing = true;

  EXPECT_FALSE(nbstime(testline::modem()));
  EXPECT_TRUE(fakeSets.empty());
  // The stop ends the wait for the header.
  EXPECT_EQ(log.count("nbstime: Did not find NIST literal in data from remote\n"), 1u) << log.text();
}

// ---- the calling side's startup runs the clock setter for a '*' entry ----

TEST_F(ClockTest, StartupOfTheClockEntrySetsTheClock) {
  const struct {
    unsigned lines;  // the service falls silent after them
    char result;
    HostStatusCode status;
  } cases[] = {
      {20, 'O', HostStatusCode::calledThisRun},
      {0, 'P', HostStatusCode::startupFailed},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.lines);
    LogCapture log(1);
    fakeSets.clear();
    HostEntry host;
    host.hostname = "nist";
    testline::session().host = &host;
    testline::session().remoteName = "nist";
    testline::session().protocols = "*";
    timesvc::Options options;
    options.header = shortHeader;
    options.lines = c.lines;
    timesvc::Service &service = serve(options);

    EXPECT_EQ(letterOf(Startup(testline::session(), 'z')), c.result) << log.text();
    EXPECT_EQ(host.stats.status, c.status);
    if (c.result == 'O') {
      ASSERT_EQ(fakeSets.size(), 1u);
      EXPECT_EQ(fakeSets[0], service.timeOfLine(3));
      EXPECT_GT(host.stats.lastConnect, 0);
    } else {
      EXPECT_TRUE(fakeSets.empty());
      EXPECT_EQ(log.count("nbstime: Timeout reading character\n"), 1u) << log.text();
    }
    service_.reset();
    testline::session().host = nullptr;
  }
}

// ---- a clock that cannot be set (a daemon without the right) is fatal ----

TEST_F(ClockTest, ClockThatCannotBeSetIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  timesvc::Options options;
  options.header = shortHeader;
  serve(options);
  fakeSetError = EPERM;
  EXPECT_EXIT(nbstime(testline::modem()), ::testing::ExitedWithCode(69),
              "clock_settime: Operation not permitted");
}

// ---- the simulator's own line ----

TEST(TimeService, LineFormat) {
  // A line as the service printed it on 18 April 1990.
  EXPECT_EQ(timesvc::formatLine(640474755, 50, 0, "+.1", "045.0", '*'),
            "\r\n47999 90-04-18 21:39:15 50 0 +.1 045.0 UTC(NIST) *");
  const std::string line = timesvc::formatLine(1764000000, 0, 0, "-.3", "012.5", '#');
  EXPECT_EQ(line, "\r\n61003 25-11-24 16:00:00 00 0 -.3 012.5 UTC(NIST) #");
  EXPECT_EQ(line.size(), static_cast<size_t>(timesvc::LINE_LENGTH));
}

}  // namespace
