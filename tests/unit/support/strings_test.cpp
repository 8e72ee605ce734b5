// String pool, argument and list splitting, dates and sleeping.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "config/config_file.h"
#include "support/dates.h"
#include "log/log.h"
#include "support/sleep.h"
#include "config/string_pool.h"
#include "support/string_util.h"
#include "support/wake.h"

namespace {

// ---- string pool ----------------------------------------------------------

TEST(StringPool, SharesIdenticalStringsAndSuffixes) {
  // Sharing needs this option off, and applyConfiguration is called after each change of it so
  // that the pool follows the new value.
  node.options[F_SPEEDOVERMEMORY] = 0;
  applyConfiguration();
  const char *reports = NEWSTR("xreports");
  EXPECT_STREQ(reports, "xreports");
  EXPECT_EQ(NEWSTR("xreports"), reports);
  // "ports" is the tail of "xreports": answered from inside it.
  EXPECT_EQ(NEWSTR("ports"), reports + 3);
  EXPECT_STREQ(NEWSTR(""), "");  // the tail of any stored string
  // A string that is no suffix gets storage of its own.
  const char *other = NEWSTR("xreport");
  EXPECT_STREQ(other, "xreport");
  // The stored string takes 9 bytes, eight characters and the zero; the new one must start outside
  // them.
  EXPECT_TRUE(other < reports || other >= reports + 9);
}

TEST(StringPool, SpeedOverMemoryStoresEveryCopy) {
  node.options[F_SPEEDOVERMEMORY] = 1;
  applyConfiguration();
  const char *a = NEWSTR("speedy text");
  const char *b = NEWSTR("speedy text");
  // Switched back before the checks, so that the tests that follow share strings again.
  node.options[F_SPEEDOVERMEMORY] = 0;
  applyConfiguration();
  EXPECT_NE(a, b);
  EXPECT_STREQ(a, b);
  EXPECT_TRUE(isPooled(a));
  EXPECT_TRUE(isPooled(b));
}

TEST(StringPool, LengthLimitOfThePool) {
  // 255 characters are the longest string the pool takes; one more and the copy comes from the
  // heap.
  const std::string s255(255, 'q');
  const std::string s256(256, 'r');
  const char *pooled = NEWSTR(s255.c_str());
  const char *heap = NEWSTR(s256.c_str());
  EXPECT_EQ(pooled, s255);
  EXPECT_EQ(heap, s256);
  EXPECT_TRUE(isPooled(pooled));
  EXPECT_FALSE(isPooled(heap));
  FREESTRING(heap);  // a heap copy may be freed
}

// In a process of its own whose pool is still empty, however the test
// binary runs ("threadsafe" death tests run the binary again for this one
// test). Exit codes: 0 passed, 1 no pool yet, 2-5 the checks below.
int bestFitPlacement() {
  if (poolCount() != 0) return 1;
  node.options[F_SPEEDOVERMEMORY] = 0;
  applyConfiguration();
  // Sixteen strings of 250 characters fill the first pool to 4032 of 4088 bytes.
  const char *first = nullptr;
  for (int i = 0; i < 16; ++i) {
    const std::string s =
        std::string(1, static_cast<char>('A' + i)) + std::string(249, static_cast<char>('a' + i));
    const char *p = NEWSTR(s.c_str());
    if (first == nullptr) first = p;
  }
  if (poolCount() != 1) return 2;
  // 100 characters do not fit the 56 bytes left: a second pool.
  const char *big = NEWSTR(std::string(100, 'Z').c_str());
  if (poolCount() != 2 || (big >= first && big < first + 4088)) return 3;
  // 40 characters fit both; the fuller first pool is chosen.
  const char *small = NEWSTR(std::string(40, 'Y').c_str());
  if (!(small >= first && small < first + 4088)) return 4;
  if (poolCount() != 2) return 5;
  return 0;
}

TEST(StringPoolDeathTest, BestFitPlacement) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(bestFitPlacement()), testing::ExitedWithCode(0), "");
}

TEST(StringPoolDeathTest, FreeingAPooledStringIsFatal) {
  const char *pooled = NEWSTR("pooled string");
  // Freeing into the pool ends the process with code 69. The expected text names this test's own
  // source file, so the report must carry the caller's position and not that of the pool.
  EXPECT_EXIT(FREESTRING(pooled), testing::ExitedWithCode(69),
              "Attempt to free string \"pooled string\" allocated via newstr\\(\\) in pool [0-9]+"
              "(.|\n)*aborting at line [0-9]+ in file tests/unit/support/strings_test.cpp");
}

TEST(StringPoolDeathTest, NullStringIsFatal) {
  EXPECT_EXIT(NEWSTR(nullptr), testing::ExitedWithCode(69), "strpool: NULL pointer passed to newstr\\(\\)");
}

TEST(StringPoolDeathTest, OutOfMemoryNamesTheCaller) {
  // The macro is invoked directly, without exhausting memory; what is checked is the exit code and
  // that the message names the calling file.
  EXPECT_EXIT(OUT_OF_MEMORY(), testing::ExitedWithCode(69),
              "Storage allocation failure; possible cause:  memory shortage\\.(.|\n)*"
              "in file tests/unit/support/strings_test.cpp");
}

// ---- splitArgs ------------------------------------------------------------

struct SplitCase {
  // The text as the parser sees it, after the compiler has resolved the C++ escapes: "\\\"" in the
  // table is a backslash followed by a quote.
  const char *line;
  std::vector<std::string> args;
};

class SplitArgs : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitArgs, Splits) { EXPECT_EQ(splitArgs(GetParam().line), GetParam().args); }

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitArgs,
    testing::Values(
        // quotes group, the other quote is literal inside, backslash quotes
        SplitCase{"a \"b c\" 'd\"e' \\\"f\\ g", {"a", "b c", "d\"e", "\"f g"}}, SplitCase{"", {}},
        SplitCase{"   \t ", {}}, SplitCase{"one", {"one"}}, SplitCase{"  lead  trail  ", {"lead", "trail"}},
        SplitCase{"\"\" x", {"", "x"}},        // an empty quoted word counts
        SplitCase{"a\\b c\\", {"a\\b", "c"}},  // other escapes kept, a final one dropped
        SplitCase{"'unclosed quote", {"unclosed quote"}},
        SplitCase{"x\ny z", {"x", "y", "z"}},                // a newline ending a word is a blank
        SplitCase{"x \ny", {"x"}},                           // one met while skipping ends the parse
        SplitCase{"a'b c'd\"e f\"g h", {"ab cde fg", "h"}},  // quoted stretches inside one word
        SplitCase{"tab\\\tin", {"tab\tin"}}),
    [](const testing::TestParamInfo<SplitCase> &info) { return std::to_string(info.index); });

// ---- nextField ------------------------------------------------------------

struct FieldCase {
  const char *list;
  std::vector<std::string> fields;  // in order, before the first none
};

class NextField : public testing::TestWithParam<FieldCase> {};

TEST_P(NextField, Yields) {
  std::vector<std::string> got;
  // Works like strtok: the first call passes the list, and later calls pass null to continue from
  // the position kept between calls.
  for (std::optional<std::string> f = nextField(GetParam().list); f; f = nextField(nullptr)) {
    got.push_back(*f);
    // Stops the test if nextField never reports the end, which would otherwise loop forever.
    ASSERT_LT(got.size(), 20u);
  }
  EXPECT_EQ(got, GetParam().fields);
  EXPECT_FALSE(nextField(nullptr));  // stays at the end
}

// A colon after a single letter is part of the field when a slash or backslash follows, so
// "C:/spool:D:\pub" has two fields and "C:dir:e" has three. An empty field ends the list: "a::b"
// yields a alone and ":leading" yields nothing.
INSTANTIATE_TEST_SUITE_P(Cases, NextField,
                         testing::Values(FieldCase{"C:/spool:D:\\pub", {"C:/spool", "D:\\pub"}},
                                         FieldCase{"a::b", {"a"}}, FieldCase{"", {}},
                                         FieldCase{"/var/spool:/srv/pub:x", {"/var/spool", "/srv/pub", "x"}},
                                         FieldCase{"C:dir:e", {"C", "dir", "e"}},  // no slash: no drive
                                         FieldCase{"trailing:", {"trailing"}}, FieldCase{":leading", {}}),
                         [](const testing::TestParamInfo<FieldCase> &info) {
                           // Test names may hold only letters, digits and underscores here, so the
                           // index is used in place of the list text.
                           return std::to_string(info.index);
                         });

TEST(NextFieldState, NoListBeforeAnyCall) {
  // One field, then the end: the second null call checks that the end is reported repeatedly and
  // does not restart the list.
  nextField("only");
  nextField(nullptr);
  EXPECT_FALSE(nextField(nullptr));
  // A new list starts over.
  EXPECT_EQ(nextField("x:y"), "x");
  EXPECT_EQ(nextField(nullptr), "y");
}

TEST(IsAbsolutePath, Forms) {
  const struct {
    const char *path;
    bool absolute;
  } cases[] = {{"/x", true},     {"\\x", true},    {"C:/x", true}, {"c:\\x", true},
               {"C:dir", false}, {"dir/x", false}, {"", false},    {"1:/x", false}};
  // A drive counts as absolute only with a letter before the colon and a slash or backslash after
  // it, so "C:dir" and "1:/x" are both relative.
  for (const auto &c : cases) EXPECT_EQ(isAbsolutePath(c.path), c.absolute) << c.path;
}

// ---- dates ----------------------------------------------------------------

TEST(ShortDate, FixedTextsAndFormat) {
  // Both fixed texts are padded to 11 characters, the width of a formatted date such as
  // 03/03-09:05, so columns stay aligned.
  EXPECT_EQ(shortDate(0), "  (never)  ");
  EXPECT_EQ(shortDate(-1), " (missing) ");
  // The date is shown in local time. Fixing the zone makes the expected text independent of the
  // machine, and tzset makes the C library read the new value.
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(shortDate(857379910), "03/03-09:05");  // 1997-03-03 09:05:10 UTC
}

TEST(ShortDate, FormatsOncePerMinute) {
  setenv("TZ", "UTC0", 1);
  tzset();
  const time_t base = 1700000040;  // the start of a minute
  // Formats this minute if it was not already held, so the count taken next covers only the calls
  // below.
  shortDate(base);
  const unsigned long before = shortDateFormats();
  EXPECT_EQ(shortDate(base + 1), shortDate(base + 59));
  EXPECT_EQ(shortDateFormats(), before);
  const std::string next = shortDate(base + 60);
  EXPECT_EQ(shortDateFormats(), before + 1);
  // Going back to the earlier minute formats again, which shows that just the latest minute is
  // kept.
  EXPECT_NE(shortDate(base), next);
  EXPECT_EQ(shortDateFormats(), before + 2);
}

TEST(Rfc822Date, ZoneKeepsItsMinutes) {
  const struct {
    const char *tz;
    const char *suffix;
  } cases[] = {{"UTC0", " +0000"},
               {"XST-5:30", " +0530"},
               {"YST+3:30", " -0330"},
               {"ZST+5", " -0500"},
               {"WST-12:45", " +1245"}};
  for (const auto &c : cases) {
    // TZ counts hours west of Greenwich, so its sign is the reverse of the one in the date:
    // XST-5:30 lies east and must print +0530.
    setenv("TZ", c.tz, 1);
    tzset();
    const std::string date = rfc822Date();
    // The last six characters are the blank, the sign and four digits.
    EXPECT_EQ(date.substr(date.size() - 6), c.suffix) << c.tz;
    EXPECT_EQ(date.size(), 31u) << date;  // "Mon, 03 Mar 1997 09:05:10 +0000"
    EXPECT_EQ(date[3], ',') << date;
  }
}

TEST(DosTimeToTime, UnpacksTheFields) {
  setenv("TZ", "UTC0", 1);
  tzset();
  // The year counts from 1980 in the top seven bits, followed by four bits of month and five of
  // day.
  const unsigned short date = static_cast<unsigned short>(((1997 - 1980) << 9) | (3 << 5) | 3);
  // Seconds are stored in units of two, so 10 seconds become 5 and an odd second could not be
  // represented.
  const unsigned short time = static_cast<unsigned short>((9 << 11) | (5 << 5) | (10 / 2));
  EXPECT_EQ(dosTimeToTime(date, time), 857379910);
}

// ---- sleeping -------------------------------------------------------------

time_t fakeNow = 0;
std::vector<long> sleeps;
time_t fakeClock() { return fakeNow; }
// Moves the fake clock on by the time slept, so the loop under test sees time pass and ends
// without real waiting. True means the sleep was not interrupted.
bool fakeSleep(long ms) {
  sleeps.push_back(ms);
  fakeNow += ms / 1000;
  return true;
}

// Sleeps 5 seconds at a time while more than 32 remain, then the rest at once. From 70, eight
// steps leave 30; from 33, one step leaves 28; 32 is slept in one piece. Zero and negative times
// do not sleep at all.
TEST(Ssleep, StepsOfFiveSecondsThenTheRest) {
  const struct {
    long seconds;
    std::vector<long> sleeps;
  } cases[] = {
      {70, {5000, 5000, 5000, 5000, 5000, 5000, 5000, 5000, 30000}},
      {33, {5000, 28000}},
      {32, {32000}},
      {1, {1000}},
      {0, {}},
      {-4, {}},
  };
  for (const auto &c : cases) {
    fakeNow = 1000;
    sleeps.clear();
    EXPECT_TRUE(ssleepWith(c.seconds, fakeClock, fakeSleep));
    EXPECT_EQ(sleeps, c.sleeps) << c.seconds;
  }
}

TEST(Ssleep, WakeEndsASleepAtOnce) {
  wakeClear();
  // The wake comes before the sleeps and must be remembered. It also holds for both of them, since
  // a sleep does not use it up; wakeClear does.
  wakeUp();
  EXPECT_FALSE(sleepMilliseconds(600000));
  EXPECT_FALSE(ssleep(600));
  wakeClear();
  // With the wake cleared, a sleep of zero counts as completed and not as interrupted.
  EXPECT_TRUE(sleepMilliseconds(0));
}

}  // namespace
