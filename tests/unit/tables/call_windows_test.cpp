// Call windows against a fake clock.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "tables/call_windows.h"
#include "config/config_file.h"
#include "log/log.h"

namespace {

// Checks which grade a call window opens at a given moment, and how its text is split, reported
// and rejected. The fixture installs a fake clock, so checktime reads the moment stored in
// fakeNow, while checkone takes the time and day bit as arguments. The later tests hold the quiet
// functions windowGradeAt, nextWindowOpening and splitWindowPart to the same rules. The clock, the
// time zone and the configuration are global, so they are set before a window is evaluated.
time_t fakeNow = 0;
time_t fakeClock() { return fakeNow; }

// 2024-01-07 was a Sunday; the days of that week follow.
enum Day { SUN, MON, TUE, WED, THU, FRI, SAT };
// Indexed by Day. Sunday has the highest bit and Saturday 0x02, so Monday to Friday together give
// 0x7C.
const unsigned char dayBits[] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02};

// Turns a day and a clock reading such as 1705 into a UTC time: at(TUE, 1705) is 9 January 2024,
// 17:05. The reading is decimal hours and minutes, not a count of minutes.
time_t at(Day day, unsigned hhmm) {
  struct tm when = {};
  when.tm_year = 2024 - 1900;
  when.tm_mon = 0;
  when.tm_mday = 7 + day;
  when.tm_hour = static_cast<int>(hhmm / 100);
  when.tm_min = static_cast<int>(hhmm % 100);
  return timegm(&when);
}

class CallWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Windows are judged by local time. With UTC as the zone, the times built with timegm are read
    // back as the same hours.
    setenv("TZ", "UTC0", 1);
    tzset();
    setCheckTimeClock(fakeClock);
    debugLevel = 1;
    node.options[F_SUPPRESSBEEP] = 1;
    applyConfiguration();
  }
  // The clock is global, so the fake one is taken out again before tests outside this fixture run.
  void TearDown() override { setCheckTimeClock(nullptr); }

  // Sets the fake clock first, because checktime is given the window alone and asks the clock for
  // the moment.
  static char gradeAt(const char *window, Day day, unsigned hhmm) {
    fakeNow = at(day, hhmm);
    return checktime(window);
  }
};

struct WindowCase {
  const char *window;
  Day day;
  unsigned time;
  char grade;  // 0: closed
};

// Found by the test library through the type's namespace; without it a failing case would be
// printed as raw bytes.
void PrintTo(const WindowCase &c, std::ostream *os) {
  *os << c.window << " day " << c.day << " at " << c.time;
}

// The fixture already derives from Test, so the parameter is added through WithParamInterface;
// TestWithParam would bring in a second Test base.
class CallWindowTable : public CallWindowTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(CallWindowTable, GradeAtMoment) {
  const WindowCase &c = GetParam();
  EXPECT_EQ(gradeAt(c.window, c.day, c.time), c.grade);
  // checkone agrees for single windows without a comma
  if (std::string(c.window).find(',') == std::string::npos) {
    // No clock is involved here: time and day are passed in, so both ways of asking must give the
    // same grade. Lists are left out because splitting at commas is not done by checkone.
    EXPECT_EQ(checkone(c.window, c.time, dayBits[c.day]), c.grade);
  }
}

// The day tested is that of the moment itself. Wk1800-0800 covers 0000 to 0800 and 1800 to 2359 of
// each weekday, so Saturday at 0100 is closed although Friday evening was open.
INSTANTIATE_TEST_SUITE_P(
    Windows, CallWindowTable,
    ::testing::Values(
        WindowCase{"Any", SUN, 0, 'z'}, WindowCase{"Any", WED, 1234, 'z'}, WindowCase{"Any", SAT, 2359, 'z'},
        WindowCase{"Any/C", TUE, 600, 'C'}, WindowCase{"Never", MON, 1200, 0}, WindowCase{"Never", SUN, 0, 0},
        // overnight range on weekdays, inclusive bounds
        WindowCase{"Wk1800-0800", TUE, 759, 'z'}, WindowCase{"Wk1800-0800", TUE, 800, 'z'},
        WindowCase{"Wk1800-0800", TUE, 801, 0}, WindowCase{"Wk1800-0800", TUE, 1759, 0},
        WindowCase{"Wk1800-0800", TUE, 1800, 'z'}, WindowCase{"Wk1800-0800", FRI, 2359, 'z'},
        WindowCase{"Wk1800-0800", SAT, 100, 0}, WindowCase{"Wk1800-0800", SAT, 2000, 0},
        WindowCase{"Wk1800-0800", SUN, 2000, 0}, WindowCase{"Wk0800-1700", MON, 800, 'z'},
        WindowCase{"Wk0800-1700", MON, 1700, 'z'}, WindowCase{"Wk0800-1700", MON, 1701, 0},
        WindowCase{"Wk0800-1700", MON, 759, 0},
        // only a start: to the end of the day
        WindowCase{"Wk0800", THU, 2359, 'z'}, WindowCase{"Wk0800", THU, 759, 0},
        WindowCase{"Wk0800-", THU, 2359, 'z'},
        // "Evening": weekdays overnight, weekends all day
        WindowCase{"Evening", WED, 1704, 0}, WindowCase{"Evening", WED, 1705, 'z'},
        WindowCase{"Evening", WED, 2359, 'z'}, WindowCase{"Evening", WED, 0, 'z'},
        WindowCase{"Evening", WED, 755, 'z'}, WindowCase{"Evening", WED, 756, 0},
        WindowCase{"Evening", SUN, 1200, 'z'}, WindowCase{"Evening", SAT, 1200, 'z'},
        // "Night" on Sunday ends at 1655 and starts again at 2305
        WindowCase{"Night", SUN, 1655, 'z'}, WindowCase{"Night", SUN, 1700, 0},
        WindowCase{"Night", SUN, 2305, 'z'}, WindowCase{"Night", SAT, 1200, 'z'},
        WindowCase{"Night", MON, 2304, 0}, WindowCase{"Night", MON, 2305, 'z'},
        WindowCase{"Night", MON, 755, 'z'}, WindowCase{"NonPeak", TUE, 1804, 0},
        WindowCase{"NonPeak", TUE, 1805, 'z'}, WindowCase{"NonPeak", TUE, 655, 'z'},
        WindowCase{"NonPeak", TUE, 656, 0}, WindowCase{"NonPeak", SUN, 1200, 'z'},
        WindowCase{"ROA", THU, 2205, 'z'}, WindowCase{"ROA", THU, 2204, 0}, WindowCase{"ROA", SAT, 1200, 'z'},
        WindowCase{"ROA", SUN, 1655, 'z'}, WindowCase{"ROA", SUN, 1656, 0}, WindowCase{"ROA", SUN, 2205, 'z'},
        // a window combined with a keyword's own hours
        WindowCase{"Evening0600-0700/D", THU, 630, 'D'}, WindowCase{"Evening0600-0700/D", THU, 1800, 0},
        // a single minute
        WindowCase{"Sa0900-0900", SAT, 900, 'z'}, WindowCase{"Sa0900-0900", SAT, 859, 0},
        WindowCase{"Sa0900-0900", SAT, 901, 0}, WindowCase{"Sa0900-0900", FRI, 900, 0},
        // 2400 as a start means midnight
        WindowCase{"Any2400-0600", MON, 0, 'z'}, WindowCase{"Any2400-0600", MON, 600, 'z'},
        WindowCase{"Any2400-0600", MON, 601, 0}, WindowCase{"Any2400-0600", MON, 2359, 0},
        // grades: the best open window wins; upper case sorts below lower case
        WindowCase{"Mo,Tu/B", TUE, 1200, 'B'}, WindowCase{"Mo,Tu/B", MON, 1200, 'z'},
        WindowCase{"Mo,Tu/B", WED, 1200, 0}, WindowCase{"Any/B,Any/C", FRI, 1200, 'C'},
        WindowCase{"Any/C,Any/B", FRI, 1200, 'C'}, WindowCase{"Any/C,Wk/a", FRI, 1200, 'a'},
        WindowCase{"Any/C,Wk/a", SUN, 1200, 'C'}, WindowCase{"Wk0800-1700/A,Any/n", MON, 900, 'n'},
        WindowCase{"Any,Never", MON, 900, 'z'}, WindowCase{"Never,Any/x", MON, 900, 'x'},
        WindowCase{"Su,,Sa", SAT, 900, 'z'}, WindowCase{"", MON, 900, 0},
        // case matters and unknown words close the window
        WindowCase{"mo", MON, 1200, 0}, WindowCase{"ANY", MON, 1200, 0},
        WindowCase{"0800-1700", MON, 1200, 0}));

TEST_F(CallWindowTest, EachDayKeywordOpensOnlyItsDays) {
  const char *keywords[] = {"Su", "Mo", "Tu", "We", "Th", "Fr", "Sa", "Wk", "Any", "Never"};
  // Runs parallel to the keywords above and must keep their order. Wk is 0x7C, Monday to Friday;
  // Any is 0xFE, all seven days.
  const unsigned char days[] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x7C, 0xFE, 0x00};
  for (size_t k = 0; k < std::size(keywords); ++k) {
    for (int d = SUN; d <= SAT; ++d) {
      SCOPED_TRACE(std::string(keywords[k]) + " day " + std::to_string(d));
      // For Wk on Saturday, 0x7C & 0x02 is 0 and the window must be closed; on Friday, 0x7C & 0x04
      // is not 0 and it must open.
      const bool open = (days[k] & dayBits[d]) != 0;
      EXPECT_EQ(gradeAt(keywords[k], static_cast<Day>(d), 1200), open ? 'z' : 0);
    }
  }
}

TEST_F(CallWindowTest, UnknownKeywordIsReported) {
  struct Case {
    const char *window;
    const char *reported;  // nullptr: nothing reported
  };
  const Case cases[] = {
      {"mo", "checkone: keyword \"mo\" not found"},
      {"Weekend/C", "checkone: keyword \"Weekend\" not found"},
      {"0800-1700", "checkone: keyword \"0800-1700\" not found"},
      {"Never", nullptr},
      {"Any", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.window);
    ::testing::internal::CaptureStderr();
    gradeAt(c.window, MON, 1200);
    const std::string text = ::testing::internal::GetCapturedStderr();
    // "Never" gives no grade either, but it is a known keyword, so its closed window must not
    // produce the message.
    if (c.reported == nullptr) {
      EXPECT_EQ(text.find("not found"), std::string::npos);
    } else
      EXPECT_NE(text.find(c.reported), std::string::npos);
  }
}

TEST_F(CallWindowTest, WindowTextIsLeftUnchanged) {
  // A writable array, so that a parser cutting the text at commas or slashes in place would be
  // noticed.
  char window[] = "Mo/A,Tu0800-0900/B";
  gradeAt(window, TUE, 830);
  EXPECT_STREQ(window, "Mo/A,Tu0800-0900/B");
}

TEST_F(CallWindowTest, OverlongSpecificationOpensNothing) {
  // One "Any" would open on every day. The result 0 therefore comes from the length check and not
  // from the contents.
  std::string window = "Any";
  while (window.size() < 5000) window += ",Any";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(gradeAt(window.c_str(), MON, 1200), 0);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("checktime: call window too long"),
            std::string::npos);
}

TEST_F(CallWindowTest, LongButFittingFieldsAreAccepted) {
  // The field buffers hold 20 characters including the terminating zero, so 19 is the longest
  // keyword that fits. It is unknown and gives 0 but must not end the process.
  const std::string keyword(19, 'Q');
  EXPECT_EQ(checkone((keyword + "0800-0900").c_str(), 830, 0x40), 0);
  // nineteen digits on each side: 0001-2359
  EXPECT_EQ(checkone("Any0000000000000000001-0000000000000002359", 1200, 0x40), 'z');
}

// The fatal checks; the overflow message goes to standard output, which the
// death-test statement sends to standard error where it can be matched.
TEST_F(CallWindowTest, FatalWindows) {
  struct Case {
    std::string window;
    const char *message;
  };
  // The first three break the rule that exactly one character follows the slash. The others have a
  // keyword, start or end of 20 characters or more, which no longer fits with its terminating
  // zero.
  const Case cases[] = {
      {"Any/BC", "Invalid call grade in field: Any/BC"},
      {"Any/", "Invalid call grade in field: Any/"},
      {"Wk0800-1700/", "Invalid call grade in field: Wk0800-1700/"},
      {"Any" + std::string(20, '0') + "-0600", "20 character buffer overflow \"00000000000000000000\""},
      {"Any0600-" + std::string(25, '1'), "20 character buffer overflow \"1111111111111111111111111\""},
      {std::string(20, 'A') + "0800", "20 character buffer overflow \"AAAAAAAAAAAAAAAAAAAA\""},
      {std::string(300, 'x'), "20 character buffer overflow"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.window);
    // The statement runs in a child process, so neither the redirected output nor the exit affects
    // the tests that follow.
    EXPECT_EXIT(
        {
          dup2(STDERR_FILENO, STDOUT_FILENO);
          checkone(c.window.c_str(), 1200, 0x40);
        },
        ::testing::ExitedWithCode(69), std::string(c.message) + "(.|\n)*aborting at line");
  }
}

// The quiet reading the tools use decides as checktime does, minute by
// minute over a week, bad parts included (they never open).
TEST_F(CallWindowTest, QuietReadingAgreesWithChecktime) {
  setenv("TZ", "UTC0", 1);
  tzset();
  const char *windows[] = {"Any",         "Never",       "Wk0800-1700/C,Sa,Su",
                           "Evening",     "Night/z",     "NonPeak,ROA/B",
                           "Mo2200-0600", "Tu1200-1200", "We0000",
                           "Th2400-0100", "Anyx",        "Fri,Sa1000-1100/A"};
  setCheckTimeClock(fakeClock);
  const time_t sunday = at(SUN, 0);
  ::testing::internal::CaptureStdout();  // the daemon logs unknown keywords
  for (const char *window : windows) {
    // Steps of seven minutes. Since 7 does not divide the 1440 minutes of a day, the sampled times
    // shift from one day to the next and reach different minutes around the window bounds.
    for (time_t t = sunday; t < sunday + 7 * 86400; t += 7 * 60) {
      // checktime reads this clock while windowGradeAt receives t directly; both must be given the
      // same moment.
      fakeNow = t;
      ASSERT_EQ(windowGradeAt(window, t), checktime(window)) << window << " at " << t;
    }
  }
  ::testing::internal::GetCapturedStdout();
  setCheckTimeClock(nullptr);
  // Kept out of the comparison above because a bad grade makes checkone end the process. The quiet
  // reading treats the part as closed instead.
  EXPECT_EQ(windowGradeAt("Any/BC", sunday), 0);
  // The bad part does not spoil the list: Wk/A is still read and opens on Monday with grade A.
  EXPECT_EQ(windowGradeAt("Any/BC,Wk/A", at(MON, 1200)), 'A');
}

TEST_F(CallWindowTest, NextOpeningIsTheFirstOpenMinute) {
  setenv("TZ", "UTC0", 1);
  tzset();
  const time_t monday = at(MON, 0);
  // The search includes its starting time: an open window returns it unchanged, seconds included,
  // and -1 stands for a window that never opens. From Friday 1800, Wk0800-1700 next opens on the
  // following Monday, hence the seven days added to the Monday of the test week.
  const struct {
    const char *window;
    time_t from;
    time_t expected;
  } cases[] = {
      {"Any", monday + 30, monday + 30},
      {"Wk0800-1700", monday, monday + 8 * 3600},
      {"Sa", monday, at(SAT, 0)},
      {"Never", monday, -1},
      {"Wk0800-1700", at(FRI, 1800), at(MON, 800) + 7 * 86400},
      {"Any/BC", monday, -1},
      {"Evening", at(TUE, 1200), at(TUE, 1705)},
  };
  for (const auto &c : cases) EXPECT_EQ(nextWindowOpening(c.window, c.from), c.expected) << c.window;
}

TEST(WindowParts, SplitAsTheDaemonSplits) {
  const WindowPart part = splitWindowPart("Wk0800-1700x/C");
  EXPECT_EQ(part.keyword, "Wk");
  EXPECT_EQ(part.startText, "0800");
  EXPECT_EQ(part.endText, "1700");
  // Text between the hours and the slash is kept apart and not dropped, so a caller can tell that
  // the part holds something extra.
  EXPECT_EQ(part.rest, "x");
  EXPECT_EQ(part.grade, 'C');
  EXPECT_FALSE(part.badGrade);
  EXPECT_TRUE(splitWindowPart("Wk/CC").badGrade);
  // A field of 20 characters is handed back as the overflow, where checkone would end the process;
  // 19 characters still fit.
  EXPECT_EQ(splitWindowPart(std::string(20, 'A')).overflow, std::string(20, 'A'));
  EXPECT_TRUE(splitWindowPart(std::string(19, 'A')).overflow.empty());
  // Empty parts from leading, doubled or trailing commas are dropped, which leaves two.
  const std::vector<std::string_view> parts = windowParts(",Sa,,Su0800,");
  // An assertion that stops the test, because the elements are indexed next.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], "Sa");
  EXPECT_EQ(parts[1], "Su0800");
  const std::span<const char *const> keywords = windowKeywords();
  // Compares the order as well as the names, so a keyword added, removed or moved in the table
  // must be changed here too.
  EXPECT_EQ(std::vector<std::string>(keywords.begin(), keywords.end()),
            (std::vector<std::string>{"Any", "Wk", "Su", "Mo", "Tu", "We", "Th", "Fr", "Sa", "Evening",
                                      "Night", "NonPeak", "ROA", "Never"}));
}

}  // namespace
