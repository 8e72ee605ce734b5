// A child program on three pipes: its input and output, how it is ended
// (by itself, SIGTERM, SIGKILL) and that it is always reaped, and that no
// descriptor of ours reaches it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "ipc/child_process.h"

namespace {

// Everything a descriptor gives until its end (at most 5 s of waiting).
std::string readAll(int fd) {
  // Data, silence and the pipe's end all come out through the same return, so the caller gets
  // whatever arrived so far and cannot tell a timeout from the end. The 5 s start anew for each
  // chunk.
  std::string text;
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return text;
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

// The process is gone: no child of ours with that PID is left to reap.
bool reaped(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

// The shell writes its warning to standard error while tr answers on standard output, so text on
// the wrong pipe would fail one of the two comparisons.
TEST(ChildProcess, TalksOverItsStandardInputOutputAndError) {
  ChildProcess child;
  ASSERT_TRUE(child.start({"/bin/sh", "-c", "echo warning >&2; tr a-z A-Z"}));
  UniqueFd input = child.takeInput();
  UniqueFd output = child.takeOutput();
  UniqueFd errors = child.takeErrors();
  ASSERT_EQ(write(input.get(), "hello\n", 6), 6);
  // While this end stays open, tr keeps waiting for more input and the output pipe never reaches
  // its end.
  input.reset();  // the end of its input: tr finishes
  EXPECT_EQ(readAll(output.get()), "HELLO\n");
  EXPECT_EQ(readAll(errors.get()), "warning\n");
  const pid_t pid = child.pid();
  // Starts at -1 so that the 0 expected below, meaning no signal was needed, must have been
  // written by stop.
  int signalUsed = -1;
  const ChildExit exit = child.stop(5000, 1000, signalUsed);
  EXPECT_EQ(exit.how, ChildExit::How::exited);
  EXPECT_EQ(exit.value, 0);
  EXPECT_FALSE(exit.forced);
  EXPECT_EQ(signalUsed, 0);
  EXPECT_FALSE(child.running());
  EXPECT_TRUE(reaped(pid));
}

// One way for a program to end, with what stop must report for it. The name becomes part of the
// test's name, so it must be unique and made of letters and digits.
struct EndCase {
  const char *name;
  std::vector<std::string> command;
  ChildExit::How how;
  int value;
  bool forced;
  int signalUsed;
  const char *description;
};

class ChildEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(ChildEnd, EndsInStepsAndIsReaped) {
  const EndCase &c = GetParam();
  ChildProcess child;
  ASSERT_TRUE(child.start(c.command));
  UniqueFd output = child.takeOutput();
  // The program has started (and set up what it ignores) once it writes.
  char ready;
  // Polling first turns a program that never writes into a failure after 5 s, where a bare read
  // would block forever.
  struct pollfd p = {output.get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  ASSERT_EQ(read(output.get(), &ready, 1), 1);
  const pid_t pid = child.pid();
  int signalUsed = -1;
  // The input was not taken from child, so the cat of the first case sees its end only once stop
  // closes it. The two sleeps ignore their input and outlast both limits.
  const ChildExit exit = child.stop(300, 300, signalUsed);
  EXPECT_EQ(exit.how, c.how);
  EXPECT_EQ(exit.value, c.value);
  EXPECT_EQ(exit.forced, c.forced);
  EXPECT_EQ(signalUsed, c.signalUsed);
  EXPECT_EQ(describeExit(exit, signalUsed), c.description);
  EXPECT_TRUE(reaped(pid));
}

// exec puts sleep in the shell's own process, so the signal hits the PID under test. An ignored
// signal stays ignored across exec, and the trap precedes the echo, so TERM is already without
// effect when the test reads its byte.
INSTANTIATE_TEST_SUITE_P(Cases, ChildEnd,
                         ::testing::Values(EndCase{"EndsAtEndOfInput",
                                                   {"/bin/sh", "-c", "echo r; cat >/dev/null; exit 3"},
                                                   ChildExit::How::exited,
                                                   3,
                                                   false,
                                                   0,
                                                   "exit code 3"},
                                           EndCase{"NeverEndsGetsTerm",
                                                   {"/bin/sh", "-c", "echo r; exec sleep 60"},
                                                   ChildExit::How::signalled,
                                                   SIGTERM,
                                                   true,
                                                   SIGTERM,
                                                   "signal 15 (Terminated), after SIGTERM"},
                                           EndCase{"IgnoresTermGetsKill",
                                                   {"/bin/sh", "-c", "trap '' TERM; echo r; exec sleep 61"},
                                                   ChildExit::How::signalled,
                                                   SIGKILL,
                                                   true,
                                                   SIGKILL,
                                                   "signal 9 (Killed), after SIGKILL"}),
                         [](const ::testing::TestParamInfo<EndCase> &info) {
                           return std::string(info.param.name);
                         });

TEST(ChildProcess, AProgramThatCannotStartLeavesNothing) {
  ChildProcess child;
  // Cleared so that ENOENT can only come from the failed start.
  errno = 0;
  EXPECT_FALSE(child.start({"/nonexistent/program"}));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(child.running());
  EXPECT_FALSE(child.start({}));
  EXPECT_FALSE(child.takeInput().valid());
}

TEST(ChildProcess, GetsNoOtherDescriptorOfOurs) {
  // A descriptor without close-on-exec, as a careless caller might hold.
  const int leaked = open("/dev/null", O_RDONLY);
  // A number below 3 would be hidden among the child's own standard descriptors. If 3 were
  // inherited, ls would have to open its directory as 4, and the listing would show it.
  ASSERT_GE(leaked, 3);
  ChildProcess child;
  ASSERT_TRUE(child.start({"/bin/ls", "/proc/self/fd"}));
  UniqueFd output = child.takeOutput();
  const std::string listing = readAll(output.get());
  close(leaked);
  int signalUsed = 0;
  child.stop(5000, 1000, signalUsed);
  // 0, 1, 2 and the directory ls reads.
  std::vector<std::string> fds;
  size_t start = 0;
  // Each newline closes one entry: "0\n1\n" gives "0" and "1".
  for (size_t end; (end = listing.find('\n', start)) != std::string::npos; start = end + 1)
    fds.push_back(listing.substr(start, end - start));
  EXPECT_LE(fds.size(), 4U) << listing;
  for (const std::string &fd : fds) EXPECT_TRUE(fd == "0" || fd == "1" || fd == "2" || fd == "3") << listing;
}

TEST(ChildProcess, DestroyingTheOwnerEndsTheProgram) {
  pid_t pid;
  {
    ChildProcess child;
    ASSERT_TRUE(child.start({"/bin/sleep", "60"}));
    pid = child.pid();
  }
  // The destructor has run at the brace above. A program still running would make waitpid return
  // 0, and one ended but not reaped would return its PID, so only a completed wait passes.
  EXPECT_TRUE(reaped(pid));
}

}  // namespace
