// Repeated lines in the log file: written once, then one "last message
// repeated N times" line for the repeats, on a fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config_file.h"
#include "files/log_file.h"
#include "log/log.h"
#include "support/foundation_support.h"
#include "scratch_log_test.h"

using foundation_test::readFile;
using foundation_test::ScratchDir;

namespace {

long long fakeNow = 0;
long long fakeClock() { return fakeNow; }

class RepeatsTest : public ScratchLogTest {
 protected:
  void SetUp() override {
    ScratchLogTest::SetUp();
    fakeNow = 1000000;
    setRepeatClock(fakeClock);
    testing::internal::CaptureStderr();  // the echo of the log file's lines
    startLog(nullptr, node.spooldir);
  }
  void TearDown() override {
    ScratchLogTest::TearDown();
    testing::internal::GetCapturedStderr();
    setRepeatClock(nullptr);
  }
  // The log file's lines after its heading, without their date.
  std::vector<std::string> lines() {
    flushRepeatedLine();
    fflush(logStream);
    std::istringstream text(readFile(spool_ + "/vornlink.log"));
    std::vector<std::string> result;
    std::string line;
    std::getline(text, line);  // the heading
    while (std::getline(text, line)) result.push_back(line.size() > 12 ? line.substr(12) : line);
    return result;
  }
};

using Lines = std::vector<std::string>;

// Each row logs its messages (one character each: "a" logs "refused a",
// "+" moves the fake clock on by 10 s) and expects these lines.
struct RepeatCase {
  const char *name;
  const char *messages;
  Lines expected;
};

class RepeatCases : public RepeatsTest, public testing::WithParamInterface<RepeatCase> {};

TEST_P(RepeatCases, CollapseIntoOneLine) {
  for (const char *p = GetParam().messages; *p != '\0'; ++p) {
    if (*p == '+') {
      fakeNow += 10000;
      continue;
    }
    printmsg(0, "refused %c", *p);
  }
  EXPECT_EQ(lines(), GetParam().expected);
}

const RepeatCase repeatCases[] = {
    {"Once", "a", {"refused a"}},
    {"FiveTimes", "aaaaab", {"refused a", "last message repeated 4 times", "refused b"}},
    {"TwiceAtTheEnd", "abb", {"refused a", "refused b", "last message repeated 1 times"}},
    {"InterleavedStayLineForLine",
     "ababa",
     {"refused a", "refused b", "refused a", "refused b", "refused a"}},
    {"RunsOfEach",
     "aaabbba",
     {"refused a", "last message repeated 2 times", "refused b", "last message repeated 2 times",
      "refused a"}},
    // Repeats that go on are told every 30 seconds, the count starting
    // again.
    {"EveryThirtySeconds",
     "aa+a+a+aa+a+a+ab",
     {"refused a", "last message repeated 4 times", "last message repeated 4 times", "refused b"}},
};

INSTANTIATE_TEST_SUITE_P(Log, RepeatCases, testing::ValuesIn(repeatCases),
                         [](const testing::TestParamInfo<RepeatCase> &info) { return info.param.name; });

// The level is part of the line: the same text at another level is
// another line.
TEST_F(RepeatsTest, AnotherLevelIsAnotherLine) {
  debugLevel = 2;  // the level in front of each line, instead of the date
  printmsg(0, "same");
  printmsg(1, "same");
  printmsg(1, "same");
  flushRepeatedLine();
  fflush(logStream);
  std::istringstream text(readFile(spool_ + "/vornlink.log"));
  std::string line;
  std::getline(text, line);  // the heading
  Lines got;
  while (std::getline(text, line)) got.push_back(line);
  EXPECT_EQ(got, (Lines{"(0) same", "(1) same", "(1) last message repeated 1 times"}));
}

// Before the log file (standard output, a terminal, a test's capture)
// every line stays.
TEST_F(RepeatsTest, StandardOutputIsNotCollapsed) {
  finishLog();
  testing::internal::CaptureStdout();
  printmsg(0, "line");
  printmsg(0, "line");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "line\nline\n");
}

// A new log file starts afresh: its first line is written even when the
// old one ended with the same line (a stream may be opened where the old
// one was).
TEST_F(RepeatsTest, ANewLogFileStartsAfresh) {
  printmsg(0, "started");
  finishLog();
  startLog("second", node.spooldir);
  printmsg(0, "started");
  printmsg(0, "started");
  finishLog();
  const std::string text = readFile(spool_ + "/second.log");
  EXPECT_NE(text.find(" started\n"), std::string::npos) << text;
  startLog(nullptr, node.spooldir);
}

// Threads logging at once: every message is accounted for, as a line or
// in the count of a "repeated" line right after the line it repeats.
TEST_F(RepeatsTest, ThreadsLoseNoMessage) {
  constexpr int perThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < perThread; ++i) {
        if (t % 2 == 0)
          printmsg(0, "the same line");
        else
          printmsg(0, "thread %d line %d", t, i);
      }
    });
  for (std::thread &thread : threads) thread.join();
  long same = 0, distinct = 0;
  std::string previous;
  for (const std::string &line : lines()) {
    unsigned count = 0;
    if (sscanf(line.c_str(), "last message repeated %u times", &count) == 1) {
      ASSERT_EQ(previous, "the same line");
      same += count;
      continue;
    }
    previous = line;
    (line == "the same line" ? same : distinct) += 1;
  }
  EXPECT_EQ(same, 2 * perThread);
  EXPECT_EQ(distinct, 2 * perThread);
}

}  // namespace
