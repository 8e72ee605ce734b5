// The suite table, a line's suite and read-ahead, the carrier test and the
// line trace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "support/testline.h"
#include "lines/line.h"
#include "support/lines_support.h"
#include "modem/modem_file.h"
#include "lines/serial_line.h"
#include "lines/pipe_line.h"
#include "lines/tcp_line.h"
#include "support/file_support.h"

using namespace lines_test;

namespace {

// Exercises the one shared Line behind testline::line() by switching its suite, filling its
// read-ahead by hand and tracing transfers into a log file. That line, currentDirectory and the
// carrier-detect flag outlive a test, so TearDown resets them, also after a failed assertion.
// Trace tests set currentDirectory first, because LineData.Log is created below it. Checks that
// end the process run in a child through EXPECT_EXIT.
class CommlibTest : public ::testing::Test {
 protected:
  void TearDown() override {
    resetLineState();
    currentDirectory.clear();
    testline::setCarrierDetect(false);
  }
};

struct ChoiceCase {
  const char *name;  // nullptr: no "suite" keyword
  unsigned (*expectedRead)(Line &, char *, unsigned, unsigned);
  bool network;
  const char *device;  // the device the suite always uses, or none
};

// A null name must select the same row as "internal". EXPECT_STREQ accepts null pointers, and null
// equals only null, so suites without a device fit the same check.
TEST_F(CommlibTest, ChooseCommunicationsPicksRowsByNameIgnoringCase) {
  const ChoiceCase cases[] = {
      {nullptr, nsread, false, nullptr},    {"internal", nsread, false, nullptr},
      {"NaMeDpIpEs", psread, true, "pipe"}, {"namedpipes", psread, true, "pipe"},
      {"TCP", tsread, true, nullptr},
  };
  for (const ChoiceCase &c : cases) {
    SCOPED_TRACE(c.name == nullptr ? "(none)" : c.name);
    ASSERT_TRUE(testline::line().choose(c.name));
    EXPECT_EQ(testline::line().suite->sread, c.expectedRead);
    EXPECT_EQ(testline::line().network(), c.network);
    EXPECT_STREQ(testline::line().deviceName(), c.device);
    EXPECT_EQ(testline::line().readAhead.length, COMM_BUFFER_SIZE);
  }
}

TEST_F(CommlibTest, UnknownSuiteKeepsTheCurrentOne) {
  LogCapture log;
  // Starts from a suite other than the default, so that a fall back to the default row after the
  // bad name would show as nsread instead of tsread.
  ASSERT_TRUE(testline::line().choose("tcp"));
  EXPECT_FALSE(testline::line().choose("carrierpigeon"));
  EXPECT_EQ(log.count("chooseCommunications: Invalid suite name carrierpigeon"), 1u);
  EXPECT_EQ(testline::line().suite->sread, tsread);
  EXPECT_TRUE(testline::line().network());
  EXPECT_EQ(testline::line().deviceName(), nullptr);
}

TEST_F(CommlibTest, ChoosingASuiteEmptiesTheReadAheadEvenForTheSameSuite) {
  ASSERT_TRUE(testline::line().choose("internal"));
  // Only the count is faked, no bytes are stored. If choosing the same suite again kept it, 17
  // stale bytes would count as input for the next reader.
  testline::line().readAhead.used = 17;
  ASSERT_TRUE(testline::line().choose("internal"));
  EXPECT_EQ(testline::line().readAhead.used, 0u);
  EXPECT_EQ(testline::line().readAhead.start, 0u);
}

TEST_F(CommlibTest, UnbufferedSuiteHasNoReadAheadAndBufferedOneGetsItBack) {
  ASSERT_TRUE(testline::line().choose(nullptr));
  CommSuite plain = internalSuite;
  plain.buffered = false;
  testline::line().use(plain);
  EXPECT_EQ(testline::line().readAhead.length, 0u);
  ASSERT_TRUE(testline::line().choose("namedpipes"));
  EXPECT_EQ(testline::line().readAhead.length, COMM_BUFFER_SIZE);
}

int carrierCalls = 0;
// Answers false, so that a true result from checkCarrier can only come from skipping this call.
bool countingCarrier(Line &) {
  ++carrierCalls;
  return false;
}

TEST_F(CommlibTest, CheckCarrierAsksTheDriverOnlyWithCarrierDetect) {
  CommSuite suite = internalSuite;
  suite.carrierstatus = countingCarrier;
  testline::line().use(suite);
  carrierCalls = 0;
  testline::setCarrierDetect(false);
  EXPECT_TRUE(testline::line().checkCarrier());
  EXPECT_EQ(carrierCalls, 0);
  testline::setCarrierDetect(true);
  EXPECT_FALSE(testline::line().checkCarrier());
  EXPECT_EQ(carrierCalls, 1);
}

// After 3 and then 2 of the 10 bytes are taken, five remain at offset 5. space() moves them to the
// front, so the free room is COMM_BUFFER_SIZE - 5 and begins at data + 5.
TEST_F(CommlibTest, BufferTakeHandsOutInOrderAndSpaceCompacts) {
  ASSERT_TRUE(testline::line().choose("internal"));
  size_t room;
  char *space = testline::line().readAhead.space(room);
  ASSERT_EQ(room, COMM_BUFFER_SIZE);
  memcpy(space, "abcdefghij", 10);
  // space() only lends the free area; whoever fills it must raise the count.
  testline::line().readAhead.used = 10;
  char out[8] = {};
  testline::line().readAhead.take(out, 3);
  EXPECT_EQ(std::string(out, 3), "abc");
  testline::line().readAhead.take(out, 2);
  EXPECT_EQ(std::string(out, 2), "de");
  EXPECT_EQ(testline::line().readAhead.used, 5u);
  space = testline::line().readAhead.space(room);
  EXPECT_EQ(room, COMM_BUFFER_SIZE - 5);
  EXPECT_EQ(std::string(testline::line().readAhead.data.data(), 5), "fghij");
  EXPECT_EQ(space, testline::line().readAhead.data.data() + 5);
  testline::line().readAhead.take(out, 5);
  EXPECT_EQ(testline::line().readAhead.start, 0u);
}

// "Trace begins ... at <asctime>" ... "\nTrace complete at <asctime>".
const char *const ASCTIME = "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\n";

using test_files::readFile;

// Cuts the header and trailer off a one-line trace and checks their form.
std::string traceBody(const std::string &trace, const std::string &port) {
  std::smatch head;
  // The port enters the pattern unescaped, so it must contain no regex characters. ASCTIME ends in
  // a newline, which is therefore cut off with the header.
  const std::regex begins("^Trace begins for port " + port + " at " + ASCTIME);
  EXPECT_TRUE(std::regex_search(trace, head, begins)) << trace;
  std::smatch tail;
  const std::regex complete(std::string("\nTrace complete at ") + ASCTIME + "$");
  EXPECT_TRUE(std::regex_search(trace, tail, complete)) << trace;
  // EXPECT_TRUE does not leave the function, so a trace of the wrong form gets here and yields an
  // empty body.
  if (head.empty() || tail.empty()) return {};
  return trace.substr(head.length(0), trace.size() - head.length(0) - tail.length(0));
}

// The last argument of data() is true for written bytes. "cd" and "ef" share one Read label
// because the empty read between them counts for nothing; a change of direction starts a new
// labelled line.
TEST_F(CommlibTest, TraceLayoutGroupsConsecutiveTransfersByDirection) {
  ScratchDir dir;
  currentDirectory = dir.path();
  ASSERT_TRUE(testline::line().choose("internal"));
  testline::line().trace.enable(true);
  ASSERT_TRUE(testline::line().trace.on("COM1", false));
  const std::string binary("\0\x10\xff", 3);
  testline::line().trace.data("ab", 2, true);
  testline::line().trace.data("cd", 2, false);
  testline::line().trace.data("", 0, false);  // nothing, not even a header
  testline::line().trace.data("ef", 2, false);
  testline::line().trace.data("", 0, true);
  testline::line().trace.data(binary.data(), 3, true);
  testline::line().trace.data("\r\n", 2, false);
  testline::line().trace.off();

  const std::string body = traceBody(readFile(dir.path() + "/LineData.Log"), "COM1");
  EXPECT_EQ(body, std::string("\nWrite: ab\nRead:  cdef\nWrite: ") + binary + "\nRead:  \r\n");
}

// Two traced lines in a fresh process (the warning is once per run): the
// file is private, both lines are appended, the warning is logged once.
int traceTwoLines(const std::string &dir) {
  currentDirectory = dir;
  const std::string name = dir + "/LineData.Log";
  LogCapture log;
  testline::line().trace.enable(true);
  for (int line = 0; line < 2; ++line) {
    if (!testline::line().trace.on("COM2", false)) return 1;
    testline::line().trace.data("x", 1, true);
    testline::line().trace.off();
  }
  struct stat st;
  // The calling test creates the file with mode 0644, so 0600 here shows that opening the trace
  // also tightens an existing file.
  if (stat(name.c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) return 2;
  if (log.count("passwords and other secrets included") != 1) return 3;
  const std::string trace = readFile(name);
  if (trace.rfind("earlier run\nTrace begins for port COM2", 0) != 0) return 4;
  // Looks for a second header after the first trailer. Without any trailer the inner find gives
  // npos, the outer one then finds nothing, and the result is 5 as well.
  if (trace.find("Trace begins", trace.find("Trace complete")) == std::string::npos) return 5;
  return 0;
}

TEST_F(CommlibTest, TraceIsPrivateAppendsAcrossLinesAndWarnsOnce) {
  ScratchDir dir;
  const std::string name = dir.path() + "/LineData.Log";
  std::ofstream(name) << "earlier run\n";
  chmod(name.c_str(), 0644);
  // The threadsafe style starts the test program anew for the child, which repeats this test up to
  // EXPECT_EXIT. The once-per-run warning is thus still due there, even if earlier tests have
  // traced.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit(traceTwoLines(dir.path())), ::testing::ExitedWithCode(0), "");
}

TEST_F(CommlibTest, UnopenableTraceDisablesTracingOnce) {
  ScratchDir dir;
  const std::string blocker = dir.path() + "/file";
  std::ofstream(blocker) << "not a directory";
  currentDirectory = blocker;  // LineData.Log would be below a plain file
  LogCapture log;
  testline::line().trace.enable(true);
  EXPECT_FALSE(testline::line().trace.on("COM1", false));
  // The first failure turns the option off, which is why the second on() fails without logging the
  // message again.
  EXPECT_FALSE(testline::line().trace.enabled());
  EXPECT_FALSE(testline::line().trace.on("COM1", false));
  testline::line().trace.data("ab", 2, true);  // harmless with no trace
  testline::line().trace.off();
  EXPECT_EQ(log.count("Unable to open trace file, tracing disabled"), 1u);
}

TEST_F(CommlibTest, NoTraceWithoutTheOption) {
  ScratchDir dir;
  currentDirectory = dir.path();
  testline::line().trace.enable(false);
  EXPECT_FALSE(testline::line().trace.on("COM1", false));
  testline::line().trace.data("ab", 2, true);
  testline::line().trace.off();
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/LineData.Log"));
}

TEST_F(CommlibTest, SecondTraceOnWithoutTraceOffIsFatal) {
  ScratchDir dir;
  currentDirectory = dir.path();
  testline::line().trace.enable(true);
  ASSERT_TRUE(testline::line().trace.on("COM1", false));
  // The second on() runs in the child, so its exit does not end the test program.
  EXPECT_EXIT(testline::line().trace.on("COM1", false), ::testing::ExitedWithCode(69), "already open");
}

}  // namespace
