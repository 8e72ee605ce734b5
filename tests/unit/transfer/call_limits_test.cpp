// The limits of one call: refused or invalid requests in a row, the
// call's ceiling and its idle limit, first on their own against a fake
// clock, then in the dispatcher of an answerer that a scripted master
// misbehaves with (the fake clock inherited by the forked answerer).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/transfer_support.h"
#include "transfer/call_limits.h"

using namespace xfer_test;
namespace fs = std::filesystem;

namespace {

long long fakeNow = 0;
long long fakeStep = 0;  // added at every reading
long long fakeClock() { return fakeNow += fakeStep; }

// ---- the counts on their own ----

// Each row runs its events and then asks whether the call must end:
// 'r' a refusal, 'f' a file completed, 'b' the current file grew, '+' a
// minute passes.
struct LimitCase {
  const char *name;
  CallLimitSettings settings;
  std::string events;
  bool fileInProgress;
  CallEnd expected;
};

class Limits : public testing::TestWithParam<LimitCase> {
 protected:
  void SetUp() override {
    fakeNow = 1000000;
    fakeStep = 0;
    setCallClock(fakeClock);
  }
  void TearDown() override { setCallClock(nullptr); }
};

TEST_P(Limits, EndTheCallWhenDue) {
  const LimitCase &c = GetParam();
  CallLimits limits;
  limits.start(c.settings);
  uint64_t files = 0;
  long bytes = 0;
  for (const char event : c.events) {
    switch (event) {
      case 'r':
        limits.refused();
        break;
      case 'f':
        ++files;
        bytes = 0;  // the next request starts its count afresh
        break;
      case 'b':
        bytes += 4096;
        break;
      case '+':
        fakeNow += 60000;
        break;
    }
    limits.observe(files, bytes);
  }
  EXPECT_EQ(limits.due(c.fileInProgress), c.expected);
}

constexpr long long MINUTE = 60000;
const CallLimitSettings refusals3 = {3, 0, 0};
const CallLimitSettings ceiling10 = {0, 10 * MINUTE, 0};
const CallLimitSettings idle3 = {0, 0, 3 * MINUTE};

const LimitCase limitCases[] = {
    {"RefusalsBelowTheLimit", refusals3, "rr", false, CallEnd::none},
    {"RefusalsInARow", refusals3, "rrr", false, CallEnd::refusals},
    {"AMovedFileEndsTheRow", refusals3, "rrfrr", false, CallEnd::none},
    {"AndANewRowCounts", refusals3, "rrfrrr", false, CallEnd::refusals},
    // Data of a file that is not completed does not end the row.
    {"DataAloneEndsNoRow", refusals3, "rrbr", false, CallEnd::refusals},
    {"RefusalsWithoutLimit", {0, 0, 0}, std::string(1000, 'r'), false, CallEnd::none},
    {"CeilingNotYet", ceiling10, "+++++++++", false, CallEnd::none},
    {"CeilingReached", ceiling10, "++++++++++", false, CallEnd::callTime},
    // Moving data keeps a call from being idle, never from its ceiling.
    {"CeilingWhileMoving", ceiling10, "+b+b+b+b+b+b+b+b+b+f", false, CallEnd::callTime},
    // A file in progress has a tenth of the ceiling more.
    {"CeilingWaitsForAFile", ceiling10, "++++++++++", true, CallEnd::none},
    {"CeilingAfterTheGrace", ceiling10, "+++++++++++", true, CallEnd::callTime},
    {"NoCeiling", {0, 0, 0}, std::string(10000, '+'), true, CallEnd::none},
    {"IdleNotYet", idle3, "++", false, CallEnd::none},
    {"Idle", idle3, "+++", false, CallEnd::idle},
    {"RefusalsAreNoProgress", idle3, "r+r+r+", false, CallEnd::idle},
    {"SlowButMoving", idle3, "++b++b++b++b++b++f++", false, CallEnd::none},
    {"ACompletedFileIsProgress", idle3, "++f++", false, CallEnd::none},
    {"IdleAfterTheLastData", idle3, "++b+++", true, CallEnd::idle},
    {"NoIdleLimit", {0, 0, 0}, "++++++++++", false, CallEnd::none},
};

INSTANTIATE_TEST_SUITE_P(CallLimits, Limits, testing::ValuesIn(limitCases),
                         [](const testing::TestParamInfo<LimitCase> &info) { return info.param.name; });

// ---- in the dispatcher of an answerer ----

class AnswererLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vorn-limits-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base = fs::canonical(pattern).string();
    beta = std::make_unique<Node>(base, "beta", "alpha");
    fakeNow = 1000000;
    fakeStep = 0;
  }
  void TearDown() override {
    setCallClock(nullptr);
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }
  // Runs the script against beta with these vorn.rc lines; what the
  // answerer logged meanwhile.
  std::string run(const std::string &config, const std::vector<xfer_test::Exchange> &script, bool *passed) {
    beta->configure("", config);
    fs::create_directories(beta->path("pub/in"));
    const size_t before = beta->log().size();
    std::string why;
    *passed = scriptedMaster(*beta, 't', script, &why);
    return beta->log().substr(before) + "\n(" + why + ")";
  }
  size_t lines(const std::string &log, const std::string &text) { return countOf(log, text); }

  std::string base;
  std::unique_ptr<Node> beta;
};

// Refused, invalid and unknown requests count alike.
const std::vector<xfer_test::Exchange> threeBad = {
    {"S /etc/passwd ~/../../x uucp -C D.0 0644", "SN2"},  // outside what may be written
    {"S", "SN2"},                                         // no source, no destination
    {"Q what", "XN"},                                     // no such command
};

TEST_F(AnswererLimits, RefusalsInARowEndTheCallWithOneLine) {
  bool passed = false;
  const std::string log = run("maxrefusals=3\n", threeBad, &passed);
  EXPECT_TRUE(passed) << log;
  EXPECT_EQ(lines(log, "rheader: 3 refused or invalid requests in a row from alpha, ending the call"), 1u)
      << log;
  EXPECT_EQ(lines(log, "Aborting connection"), 0u) << log;
}

TEST_F(AnswererLimits, FilesMovedBetweenRefusalsKeepTheCallGoing) {
  std::vector<xfer_test::Exchange> script;
  for (int file = 0; file < 4; ++file) {
    script.emplace_back("S /etc/passwd ~/../../x uucp -C D.0 0644", "SN2");
    script.emplace_back("Q what", "XN");
    script.emplace_back("S x ~/in/f" + std::to_string(file) + " uucp -C D.0 0644", "SY", "data", "CY");
  }
  script.emplace_back("HY", "");
  bool passed = false;
  const std::string log = run("maxrefusals=3\n", script, &passed);
  EXPECT_TRUE(passed) << log;
  EXPECT_EQ(lines(log, "ending the call"), 0u) << log;
  for (int file = 0; file < 4; ++file) EXPECT_TRUE(exists(beta->path("pub/in/f" + std::to_string(file))));
}

TEST_F(AnswererLimits, NoLimitOfRefusals) {
  std::vector<xfer_test::Exchange> script;
  for (int i = 0; i < 60; ++i) script.emplace_back("Q what", "XN");
  script.emplace_back("HY", "");
  bool passed = false;
  const std::string log = run("maxrefusals=0\n", script, &passed);
  EXPECT_TRUE(passed) << log;
  EXPECT_EQ(lines(log, "ending the call"), 0u) << log;
}

// The clock moves 2 seconds at every reading: a refused command takes a
// few readings, a file some more, so that the same limit ends a call of
// refusals and never one that keeps moving files.
TEST_F(AnswererLimits, IdleEndsACallOfRefusalsButNotOneMovingFiles) {
  fakeStep = 2000;
  setCallClock(fakeClock);
  std::vector<xfer_test::Exchange> refusals;
  for (int i = 0; i < 40; ++i) refusals.emplace_back("Q what", "XN");
  bool passed = false;
  std::string log = run("maxrefusals=0\nidletime=30\nmaxcalltime=0\n", refusals, &passed);
  EXPECT_FALSE(passed) << log;  // the answerer hung up before the script's end
  EXPECT_EQ(lines(log, "process: Nothing moved with alpha for "), 1u) << log;
  EXPECT_EQ(lines(log, "(idletime 30), ending the call"), 1u) << log;

  std::vector<xfer_test::Exchange> files;
  for (int file = 0; file < 40; ++file)
    files.emplace_back("S x ~/in/g" + std::to_string(file) + " uucp -C D.0 0644", "SY", "data", "CY");
  files.emplace_back("HY", "");
  log = run("maxrefusals=0\nidletime=30\nmaxcalltime=0\n", files, &passed);
  EXPECT_TRUE(passed) << log;
  EXPECT_EQ(lines(log, "ending the call"), 0u) << log;
  EXPECT_TRUE(exists(beta->path("pub/in/g39")));
}

// The ceiling ends a call that keeps moving files, at a command boundary:
// the file in progress then is completed, none after it begun.
TEST_F(AnswererLimits, TheCeilingEndsEvenACallMovingFiles) {
  fakeStep = 2000;
  setCallClock(fakeClock);
  std::vector<xfer_test::Exchange> files;
  for (int file = 0; file < 100; ++file)
    files.emplace_back("S x ~/in/h" + std::to_string(file) + " uucp -C D.0 0644", "SY", "data", "CY");
  bool passed = false;
  const std::string log = run("maxrefusals=0\nidletime=0\nmaxcalltime=1\n", files, &passed);
  EXPECT_FALSE(passed) << log;
  EXPECT_EQ(lines(log, "(maxcalltime 1), ending the call\n"), 1u) << log;
  EXPECT_TRUE(exists(beta->path("pub/in/h0")));
  EXPECT_FALSE(exists(beta->path("pub/in/h99")));
  EXPECT_TRUE(tempFilesBelow(beta->path("pub")).empty());
}

}  // namespace
