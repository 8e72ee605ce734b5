// The suite table, the current-suite slots, the carrier test and the line
// trace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "lines/line.h"
#include "support/lines_support.h"
#include "modem/modem_file.h"
#include "lines/serial_line.h"
#include "lines/pipe_line.h"
#include "lines/tcp_line.h"
#include "support/file_support.h"

using namespace lines_test;

namespace {

class CommlibTest : public ::testing::Test {
 protected:
  void TearDown() override {
    resetLineState();
    currentDirectory.clear();
    setCarrierDetect(false);
  }
};

struct ChoiceCase {
  const char *name;  // nullptr: no "suite" keyword
  unsigned (*expectedRead)(char *, unsigned, unsigned);
  bool network;
  const char *device;  // the device the suite always uses, or none
};

TEST_F(CommlibTest, ChooseCommunicationsPicksRowsByNameIgnoringCase) {
  const ChoiceCase cases[] = {
      {nullptr, nsread, false, nullptr},    {"internal", nsread, false, nullptr},
      {"NaMeDpIpEs", psread, true, "pipe"}, {"namedpipes", psread, true, "pipe"},
      {"TCP", tsread, true, nullptr},
  };
  for (const ChoiceCase &c : cases) {
    SCOPED_TRACE(c.name == nullptr ? "(none)" : c.name);
    ASSERT_TRUE(chooseCommunications(c.name));
    EXPECT_EQ(sread, c.expectedRead);
    EXPECT_EQ(suiteIsNetwork(), c.network);
    EXPECT_STREQ(suiteDeviceName(), c.device);
    EXPECT_EQ(commBufferLength, COMM_BUFFER_SIZE);
    ASSERT_NE(commBuffer, nullptr);
  }
}

TEST_F(CommlibTest, UnknownSuiteKeepsTheCurrentOne) {
  LogCapture log;
  ASSERT_TRUE(chooseCommunications("tcp"));
  EXPECT_FALSE(chooseCommunications("carrierpigeon"));
  EXPECT_EQ(log.count("chooseCommunications: Invalid suite name carrierpigeon"), 1u);
  EXPECT_EQ(sread, tsread);
  EXPECT_TRUE(suiteIsNetwork());
  EXPECT_EQ(suiteDeviceName(), nullptr);
}

TEST_F(CommlibTest, ChoosingASuiteEmptiesTheReadAheadEvenForTheSameSuite) {
  ASSERT_TRUE(chooseCommunications("internal"));
  commBufferUsed = 17;
  ASSERT_TRUE(chooseCommunications("internal"));
  EXPECT_EQ(commBufferUsed, 0u);
  EXPECT_EQ(commBufferStart, 0u);
}

TEST_F(CommlibTest, UnbufferedSuiteFreesTheBufferAndBufferedOneGetsItBack) {
  ASSERT_TRUE(chooseCommunications(nullptr));
  CommSuite plain = internalSuite;
  plain.buffered = false;
  useSuite(plain);
  EXPECT_EQ(commBuffer, nullptr);
  EXPECT_EQ(commBufferLength, 0u);
  ASSERT_TRUE(chooseCommunications("namedpipes"));
  EXPECT_NE(commBuffer, nullptr);
  EXPECT_EQ(commBufferLength, COMM_BUFFER_SIZE);
}

int carrierCalls = 0;
bool countingCarrier() {
  ++carrierCalls;
  return false;
}

TEST_F(CommlibTest, CheckCarrierAsksTheDriverOnlyWithCarrierDetect) {
  CommSuite suite = internalSuite;
  suite.carrierstatus = countingCarrier;
  useSuite(suite);
  carrierCalls = 0;
  setCarrierDetect(false);
  EXPECT_TRUE(checkCarrier());
  EXPECT_EQ(carrierCalls, 0);
  setCarrierDetect(true);
  EXPECT_FALSE(checkCarrier());
  EXPECT_EQ(carrierCalls, 1);
}

TEST_F(CommlibTest, BufferTakeHandsOutInOrderAndSpaceCompacts) {
  ASSERT_TRUE(chooseCommunications("internal"));
  size_t room;
  char *space = commBufferSpace(room);
  ASSERT_EQ(room, COMM_BUFFER_SIZE);
  memcpy(space, "abcdefghij", 10);
  commBufferUsed = 10;
  char out[8] = {};
  commBufferTake(out, 3);
  EXPECT_EQ(std::string(out, 3), "abc");
  commBufferTake(out, 2);
  EXPECT_EQ(std::string(out, 2), "de");
  EXPECT_EQ(commBufferUsed, 5u);
  space = commBufferSpace(room);
  EXPECT_EQ(room, COMM_BUFFER_SIZE - 5);
  EXPECT_EQ(std::string(commBuffer, 5), "fghij");
  EXPECT_EQ(space, commBuffer + 5);
  commBufferTake(out, 5);
  EXPECT_EQ(commBufferStart, 0u);
}

// "Trace begins ... at <asctime>" ... "\nTrace complete at <asctime>".
const char *const ASCTIME = "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\n";

using test_files::readFile;

// Cuts the header and trailer off a one-line trace and checks their form.
std::string traceBody(const std::string &trace, const std::string &port) {
  std::smatch head;
  const std::regex begins("^Trace begins for port " + port + " at " + ASCTIME);
  EXPECT_TRUE(std::regex_search(trace, head, begins)) << trace;
  std::smatch tail;
  const std::regex complete(std::string("\nTrace complete at ") + ASCTIME + "$");
  EXPECT_TRUE(std::regex_search(trace, tail, complete)) << trace;
  if (head.empty() || tail.empty()) return {};
  return trace.substr(head.length(0), trace.size() - head.length(0) - tail.length(0));
}

TEST_F(CommlibTest, TraceLayoutGroupsConsecutiveTransfersByDirection) {
  ScratchDir dir;
  currentDirectory = dir.path();
  ASSERT_TRUE(chooseCommunications("internal"));
  traceEnabled = true;
  ASSERT_TRUE(traceOn("COM1"));
  const std::string binary("\0\x10\xff", 3);
  traceData("ab", 2, true);
  traceData("cd", 2, false);
  traceData("", 0, false);  // nothing, not even a header
  traceData("ef", 2, false);
  traceData("", 0, true);
  traceData(binary.data(), 3, true);
  traceData("\r\n", 2, false);
  traceOff();

  const std::string body = traceBody(readFile(dir.path() + "/LineData.Log"), "COM1");
  EXPECT_EQ(body, std::string("\nWrite: ab\nRead:  cdef\nWrite: ") + binary + "\nRead:  \r\n");
}

// Two traced lines in a fresh process (the warning is once per run): the
// file is private, both lines are appended, the warning is logged once.
int traceTwoLines(const std::string &dir) {
  currentDirectory = dir;
  const std::string name = dir + "/LineData.Log";
  LogCapture log;
  traceEnabled = true;
  for (int line = 0; line < 2; ++line) {
    if (!traceOn("COM2")) return 1;
    traceData("x", 1, true);
    traceOff();
  }
  struct stat st;
  if (stat(name.c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) return 2;
  if (log.count("passwords and other secrets included") != 1) return 3;
  const std::string trace = readFile(name);
  if (trace.rfind("earlier run\nTrace begins for port COM2", 0) != 0) return 4;
  if (trace.find("Trace begins", trace.find("Trace complete")) == std::string::npos) return 5;
  return 0;
}

TEST_F(CommlibTest, TraceIsPrivateAppendsAcrossLinesAndWarnsOnce) {
  ScratchDir dir;
  const std::string name = dir.path() + "/LineData.Log";
  std::ofstream(name) << "earlier run\n";
  chmod(name.c_str(), 0644);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit(traceTwoLines(dir.path())), ::testing::ExitedWithCode(0), "");
}

TEST_F(CommlibTest, UnopenableTraceDisablesTracingOnce) {
  ScratchDir dir;
  const std::string blocker = dir.path() + "/file";
  std::ofstream(blocker) << "not a directory";
  currentDirectory = blocker;  // LineData.Log would be below a plain file
  LogCapture log;
  traceEnabled = true;
  EXPECT_FALSE(traceOn("COM1"));
  EXPECT_FALSE(traceEnabled);
  EXPECT_FALSE(traceOn("COM1"));
  traceData("ab", 2, true);  // harmless with no trace
  traceOff();
  EXPECT_EQ(log.count("Unable to open trace file, tracing disabled"), 1u);
}

TEST_F(CommlibTest, NoTraceWithoutTheOption) {
  ScratchDir dir;
  currentDirectory = dir.path();
  traceEnabled = false;
  EXPECT_FALSE(traceOn("COM1"));
  traceData("ab", 2, true);
  traceOff();
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/LineData.Log"));
}

TEST_F(CommlibTest, SecondTraceOnWithoutTraceOffIsFatal) {
  ScratchDir dir;
  currentDirectory = dir.path();
  traceEnabled = true;
  ASSERT_TRUE(traceOn("COM1"));
  EXPECT_EXIT(traceOn("COM1"), ::testing::ExitedWithCode(69), "already open");
}

}  // namespace
