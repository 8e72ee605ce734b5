// The program suite: the argument vector built from the modem file's
// command and the address, and a line over a real program's standard
// input and output that ends it at hang-up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "lines/program_line.h"
#include "support/lines_support.h"
#include "support/testline.h"

using namespace lines_test;

namespace {

// Checks how a command and an address become an argument vector, then runs a Line over real child
// processes and over inherited descriptors. The table cases call programArguments alone, where an
// empty result stands for a refusal. The line tests share testline::line(): SetUp chooses the
// suite, and each test that opens the line for a call sets command first, since activeOpen builds
// the arguments from it.
struct ArgumentCase {
  const char *name;
  std::vector<std::string> command;
  const char *address;
  std::vector<std::string> expected;  // empty: refused
  const char *error;                  // part of the reason when refused
};

class ProgramArguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(ProgramArguments, Substitutes) {
  const ArgumentCase &c = GetParam();
  std::string error;
  EXPECT_EQ(programArguments(c.command, c.address, error), c.expected);
  if (c.expected.empty()) {
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

using V = std::vector<std::string>;
// Each %a is replaced, also inside an argument: "x%ay%a" with "h" gives "xhyh". "%%" becomes "%",
// while other sequences and a lone "%" stay. Inserted text is not scanned again, so the address
// "%a" survives. A leading dash is refused where the address is the whole argument, but "u@%a"
// with "-x" passes as "u@-x". The last lambda supplies the test names, which must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramArguments,
    ::testing::Values(ArgumentCase{"AddressAsArgument", V{"/usr/bin/ssh", "-T", "%a"}, "beta.example.org",
                                   V{"/usr/bin/ssh", "-T", "beta.example.org"}, ""},
                      ArgumentCase{"AddressInsideArgument", V{"ssh", "uucp@%a", "x%ay%a"}, "h",
                                   V{"ssh", "uucp@h", "xhyh"}, ""},
                      ArgumentCase{"PercentSignAndForeignSequencesKept",
                                   V{"ssh", "-o", "ControlPath=/run/%r@%h:%p", "100%%", "50%", "%"}, "h",
                                   V{"ssh", "-o", "ControlPath=/run/%r@%h:%p", "100%", "50%", "%"}, ""},
                      ArgumentCase{"NoAddressNeeded", V{"/bin/cat"}, "", V{"/bin/cat"}, ""},
                      ArgumentCase{"NoAddressSubstitutedAgain", V{"echo", "%a"}, "%a", V{"echo", "%a"}, ""},
                      ArgumentCase{"EmptyCommand", V{}, "h", V{}, "no command"},
                      ArgumentCase{"AddressMissing", V{"ssh", "%a"}, "", V{}, "none is given"},
                      ArgumentCase{"AddressLooksLikeAnOption", V{"ssh", "%a"}, "-oProxyCommand=x", V{},
                                   "would be taken as an option"},
                      ArgumentCase{"DashInsideAnArgumentIsHarmless", V{"ssh", "u@%a"}, "-x", V{"ssh", "u@-x"},
                                   ""}),
    [](const ::testing::TestParamInfo<ArgumentCase> &info) { return std::string(info.param.name); });

class ProgramLineTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testline::line().choose("program")); }
  void TearDown() override {
    resetLineState();
    // The command belongs to the shared line, so it is cleared lest a later test start this
    // program.
    testline::line().command.clear();
  }
};

TEST_F(ProgramLineTest, IsANetworkLineWithoutADevice) {
  Line &line = testline::line();
  EXPECT_TRUE(line.network());
  EXPECT_EQ(line.deviceName(), nullptr);
  EXPECT_TRUE(line.carrierStatus());
}

TEST_F(ProgramLineTest, TalksToTheProgramAndEndsItAtHangUp) {
  Line &line = testline::line();
  // The program echoes its input; it reports the address it was given.
  line.command = {"/bin/sh", "-c", "echo \"called $0\"; exec cat", "%a"};
  // The shell takes the first argument after the script as $0, so "%a" comes back as "called
  // beta". exec then turns the shell itself into cat, leaving a single process to end.
  ASSERT_EQ(line.activeOpen("beta", 0, false), 0);
  char buffer[64] = {};
  const std::string hello = "called beta\n";
  ASSERT_GE(line.read(buffer, static_cast<unsigned>(hello.size()), 5), hello.size());
  EXPECT_EQ(std::string(buffer, hello.size()), hello);
  ASSERT_TRUE(line.writeAll("ping", 4));
  ASSERT_GE(line.read(buffer, 4, 5), 4U);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  line.hangup();
  line.close();
  EXPECT_FALSE(line.open);
  // The program was reaped: no child of ours is left.
  EXPECT_LT(waitpid(-1, nullptr, WNOHANG), 0);
  // waitpid gives 0 for a child still running and a pid for one not yet reaped; only a failure
  // with ECHILD means that none is left.
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProgramLineTest, AProgramThatEndsAtOnceIsTheEndOfTheLine) {
  Line &line = testline::line();
  line.command = {"/bin/true"};
  // Opening succeeds because the program could be started; its end shows only at the read, which
  // returns 0. No hangup() follows, so close() alone has to reap the child.
  ASSERT_EQ(line.activeOpen("beta", 0, false), 0);
  char buffer[8];
  EXPECT_EQ(line.read(buffer, 1, 2), 0U);
  line.close();
  EXPECT_LT(waitpid(-1, nullptr, WNOHANG), 0);
}

TEST_F(ProgramLineTest, OpenFailsForAMissingProgramOrCommand) {
  Line &line = testline::line();
  line.command = {"/nonexistent/ssh", "%a"};
  // A program that cannot be executed must fail the open itself, not a later read.
  EXPECT_NE(line.activeOpen("beta", 0, false), 0);
  EXPECT_FALSE(line.open);
  line.command.clear();
  EXPECT_NE(line.activeOpen("beta", 0, false), 0);
  line.command = {"ssh", "%a"};
  EXPECT_NE(line.activeOpen("-oProxyCommand=evil", 0, false), 0);
  EXPECT_FALSE(line.open);
}

TEST_F(ProgramLineTest, AnswersOnlyOnAnInheritedHandle) {
  Line &line = testline::line();
  EXPECT_NE(line.passiveOpen("stdio", 0, false), 0);
  // A pipe pair handed over: read one, write the other.
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  // A pipe carries data one way only, so the line needs two descriptors: it reads from in[0] and
  // writes to out[1]. The test keeps the opposite ends.
  line.setHandle(in[0]);
  ASSERT_TRUE(line.setOutputHandle(out[1]));
  ASSERT_EQ(line.passiveOpen("stdio", 0, false), 0);
  ASSERT_EQ(write(in[1], "abc", 3), 3);
  char buffer[4] = {};
  ASSERT_GE(line.read(buffer, 3, 5), 3U);
  EXPECT_STREQ(buffer, "abc");
  ASSERT_TRUE(line.writeAll("xyz", 3));
  char back[4] = {};
  ASSERT_EQ(read(out[0], back, 3), 3);
  EXPECT_STREQ(back, "xyz");
  // Draining closes the output: the far end sees the end of data.
  close(in[1]);
  line.drain(500);
  // A pipe reports end of data only when its last write end is closed. Were out[1] still open in
  // the line, this read would block instead of returning 0.
  EXPECT_EQ(read(out[0], back, 1), 0);
  line.hangup();
  line.close();
  close(out[0]);
}

}  // namespace
