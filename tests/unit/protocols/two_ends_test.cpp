// Two ends of every protocol, each in its own process, over a socketpair
// and over a pty pair: messages and files in both directions arrive byte
// for byte. Also: the packet paths allocate nothing per packet.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "support/testline.h"
#include "support/protocol_support.h"
#include "support/wake.h"

using namespace prototest;
using harness::Plan;
using harness::Step;
using testline::Transport;

// Counts every allocation of the test program, to show that the packet
// paths make none. Not inlined: GCC would otherwise pair the malloc and
// free inside them with the new and delete expressions of the program and
// warn of a mismatch (-Wmismatched-new-delete).
namespace {
// Only the difference between two readings means anything, since the test framework allocates too.
// A forked child counts in its own copy, so its allocations never reach the parent's number.
std::atomic<unsigned long> allocations{0};
}
// malloc(0) may return null, which would look like exhausted memory here, so a request for no
// bytes asks for one.
__attribute__((noinline)) void *operator new(size_t size) {
  ++allocations;
  if (void *p = malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void *operator new[](size_t size) {
  ++allocations;
  if (void *p = malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// All four forms of delete are replaced together with new: memory from malloc has to go back
// through free, whichever form the compiler picks.
__attribute__((noinline)) void operator delete(void *p) noexcept { free(p); }
__attribute__((noinline)) void operator delete[](void *p) noexcept { free(p); }
__attribute__((noinline)) void operator delete(void *p, size_t) noexcept { free(p); }
__attribute__((noinline)) void operator delete[](void *p, size_t) noexcept { free(p); }

namespace {

// One row of the parameter tables. A window of 0 means that the window is not compared, for
// protocols that have none.
struct ProtocolCase {
  const char *name;
  char letter;
  int16_t gPacketSize;             // for g (0 keeps the default)
  std::vector<size_t> messages;    // message sizes that every protocol carries
  unsigned send, receive, window;  // expected after openpk
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ProtocolCase; failures then show the name instead of raw bytes.
void PrintTo(const ProtocolCase &c, std::ostream *os) { *os << c.name; }

const size_t MB = 1024 * 1024;

const ProtocolCase protocolCases[] = {
    {"g64", 'g', 0, {0, 1, 63, 64, 65, 5000}, 64, 64, 7},
    {"g1024", 'g', 1024, {0, 1, 63, 64, 65, 5000}, 1024, 1024, 7},
    {"G", 'G', 0, {0, 1, 63, 64, 65, 5000}, 512, 512, 7},
    {"v", 'v', 0, {0, 1, 63, 64, 65, 5000}, 1024, 1024, 7},
    // f and e take at most 1023 characters per message; e none empty.
    {"f", 'f', 0, {0, 1, 63, 64, 65, 1000, 1023}, 1024, 1024, 0},
    {"t", 't', 0, {0, 1, 63, 64, 65, 511, 512, 5000}, 1024, 1024, 0},
    {"e", 'e', 0, {1, 63, 64, 65, 1000, 1023}, 1024, 1024, 0},
};

// Every step gets a seed of its own, so a file or message that is lost, repeated or swapped with
// another shows as wrong contents. For g64 that is 12 messages, then 26 files each followed by a
// message: 64 steps, seeds 1 to 64. The file sizes lie on both sides of 64, 512 and 1024, and
// 70000 no longer fits in 16 bits.
Plan fullPlan(const ProtocolCase &c, size_t largest) {
  Plan plan{c.letter, {}};
  uint64_t seed = 1;
  for (bool fromMaster : {true, false})
    for (size_t size : c.messages) plan.steps.push_back({Step::Kind::message, fromMaster, size, seed++});
  const std::vector<size_t> files = {0, 1, 63, 64, 65, 511, 512, 513, 1023, 1024, 1025, 70000, largest};
  for (bool fromMaster : {true, false}) {
    for (size_t size : files) {
      plan.steps.push_back({Step::Kind::file, fromMaster, size, seed++});
      plan.steps.push_back({Step::Kind::message, fromMaster, 40, seed++});  // commands between files
    }
  }
  return plan;
}

class TwoEnds : public ::testing::TestWithParam<std::tuple<ProtocolCase, Transport>> {
 protected:
  void SetUp() override {
    harness::setModemDefaults();
    const ProtocolCase &c = std::get<0>(GetParam());
    // Laid over the defaults, so it has to come after them.
    if (c.gPacketSize != 0) testline::settings().gPacketSize = c.gPacketSize;
  }
};

TEST_P(TwoEnds, MessagesAndFilesArriveIntactBothWays) {
  const ProtocolCase &c = std::get<0>(GetParam());
  const Transport transport = std::get<1>(GetParam());
  // g with 64-byte packets is the slowest: it moves less.
  const size_t largest = c.letter == 'g' && c.gPacketSize == 0 ? MB : 3 * MB;
  const harness::PairOutcome outcome = harness::runPair(fullPlan(c, largest), transport, 100);
  ASSERT_TRUE(outcome.finished) << "ends did not finish: " << outcome.masterExit << " " << outcome.slaveExit;
  EXPECT_EQ(outcome.master.status, 0) << outcome.master.failure;
  EXPECT_EQ(outcome.slave.status, 0) << outcome.slave.failure;
  for (const harness::EndReport *end : {&outcome.master, &outcome.slave}) {
    EXPECT_EQ(end->sendPacket, c.send);
    EXPECT_EQ(end->receivePacket, c.receive);
    if (c.window != 0) {
      EXPECT_EQ(end->window, c.window);
    }
    // Nothing damages data on this line. A retry would still deliver the file intact and so hide a
    // fault that the content check cannot see.
    EXPECT_EQ(end->fileResends, 0u);
    EXPECT_EQ(end->fileRestarts, 0u);
    if (c.letter != 'f') {  // f counts no packets
      EXPECT_GT(end->packets, 0u);
    }
  }
}

// GoogleTest wants unique names of letters, digits and underscores. The protocol letter would not
// do, as g64 and g1024 share it.
std::string caseName(const testing::TestParamInfo<std::tuple<ProtocolCase, Transport>> &info) {
  return std::string(std::get<0>(info.param).name) + "_" + testline::transportName(std::get<1>(info.param));
}

// Seven protocol rows times two transports make 14 tests.
INSTANTIATE_TEST_SUITE_P(Protocols, TwoEnds,
                         ::testing::Combine(::testing::ValuesIn(protocolCases),
                                            ::testing::Values(Transport::socketpair, Transport::pty)),
                         caseName);

// A peer announcing smaller packets than ours: each side sends what the
// other takes, over a real line.
TEST(TwoEndsMixed, PeersWithDifferentPacketSizes) {
  // The master runs G with 1024-byte packets and window 7, the slave (which
  // sets its own values in its process) with 64 and 3.
  harness::setModemDefaults();
  // Set before the forks, so both children inherit it; the slave then overrides it in its own
  // process.
  testline::settings().GPacketSize = 1024;
  const Plan plan{'G',
                  {{Step::Kind::file, true, 100000, 7},
                   {Step::Kind::file, false, 100000, 8},
                   {Step::Kind::message, true, 3000, 9}}};
  int masterFd, slaveFd;
  ASSERT_TRUE(testline::makeLine(Transport::socketpair, &masterFd, &slaveFd));
  // Pauses made through the sleeper take no time. Both children inherit this as well.
  testline::protocol().sleeper = [](unsigned) {};
  const pid_t slave = fork();
  if (slave == 0) {
    // An end that kept the other's descriptor open would not see end of file when its peer dies.
    close(masterFd);
    wakeAfterFork();
    testline::settings().GPacketSize = 64;
    testline::settings().GWindowSize = 3;
    testline::useDescriptor(slaveFd);
    const harness::EndReport r = harness::runEnd(plan, false);
    if (r.status != 0) fprintf(stderr, "slave: %s\n", r.failure);
    // The slave expects 64 both ways although its peer takes 1024. _exit skips the exit handlers
    // and stdio buffers inherited from the test program.
    _exit(r.status == 0 && r.sendPacket == 64 && r.receivePacket == 64 && r.window == 3 ? 0 : 1);
  }
  // Closed before the second fork, so that the master does not inherit the slave's end.
  close(slaveFd);
  const pid_t master = fork();
  if (master == 0) {
    wakeAfterFork();
    testline::useDescriptor(masterFd);
    const harness::EndReport r = harness::runEnd(plan, true);
    if (r.status != 0) fprintf(stderr, "master: %s\n", r.failure);
    // The master sends 64, which is what the slave takes, but still receives with its own 1024;
    // the window comes down from 7 to the slave's 3.
    _exit(r.status == 0 && r.sendPacket == 64 && r.receivePacket == 1024 && r.window == 3 ? 0 : 1);
  }
  close(masterFd);
  int statuses[2] = {-1, -1};
  const pid_t pids[2] = {master, slave};
  // One deadline covers both children, so the whole wait is about 60 seconds, not 60 for each. A
  // child killed here did not exit normally and leaves -1, which fails the checks below.
  const time_t deadline = time(nullptr) + 60;
  for (int i = 0; i < 2; ++i) {
    int status = 0;
    while (waitpid(pids[i], &status, WNOHANG) == 0) {
      if (time(nullptr) > deadline) {
        kill(pids[i], SIGKILL);
        waitpid(pids[i], &status, 0);
        break;
      }
      usleep(5000);
    }
    statuses[i] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  EXPECT_EQ(statuses[0], 0);
  EXPECT_EQ(statuses[1], 0);
}

// ---------------------------------------------------------------------------
// No allocation per packet
// ---------------------------------------------------------------------------

class NoAllocation : public ::testing::TestWithParam<ProtocolCase> {};

// The master's side runs in the test process itself, because the counter sees only its own
// process. The child plays the other end through the usual harness.
TEST_P(NoAllocation, PacketPathsAllocateNothing) {
  const ProtocolCase &c = GetParam();
  harness::setModemDefaults();
  if (c.gPacketSize != 0) testline::settings().gPacketSize = c.gPacketSize;
  // If the child dies early, a write then fails with an error that an assertion reports, instead
  // of a signal ending the whole test program.
  signal(SIGPIPE, SIG_IGN);
  int ours, theirs;
  ASSERT_TRUE(testline::makeLine(Transport::socketpair, &ours, &theirs));
  testline::protocol().sleeper = [](unsigned) {};
  // Large enough that one allocation per packet cannot be missed: 4688 packets of 64 bytes, or 293
  // of 1024.
  const size_t size = 300000;
  // The child receives a file from us and sends one back.
  const Plan plan{c.letter, {{Step::Kind::file, true, size, 11}, {Step::Kind::file, false, size, 12}}};
  const pid_t child = fork();
  if (child == 0) {
    close(ours);
    wakeAfterFork();
    testline::useDescriptor(theirs);
    const harness::EndReport r = harness::runEnd(plan, false);
    if (r.status != 0) fprintf(stderr, "child: %s\n", r.failure);
    _exit(r.status);
  }
  close(theirs);
  testline::useDescriptor(ours);
  testline::protocol().use(*findProtocol(c.letter));
  ASSERT_EQ(testline::protocol().openpk(true), 0);

  const std::vector<unsigned char> out = harness::fileBytes(11, size);
  ASSERT_EQ(testline::protocol().filepkt(true, size), 0);
  // Read after the file is announced and its contents are built, so only the loop is counted. The
  // passing assertions inside it are counted too and must not allocate either.
  const unsigned long beforeSend = allocations.load();
  for (size_t offset = 0; offset < size; offset += testline::protocol().sendPacketSize) {
    // The last packet is the remainder: 32 bytes with 64-byte packets, 992 with 1024-byte ones.
    const unsigned chunk =
        static_cast<unsigned>(std::min<size_t>(testline::protocol().sendPacketSize, size - offset));
    ASSERT_EQ(testline::protocol().sendpkt(reinterpret_cast<const char *>(out.data() + offset), chunk), 0);
  }
  const unsigned long sendAllocations = allocations.load() - beforeSend;
  ASSERT_EQ(testline::protocol().eofpkt(), 0);
  char reply[64];
  ASSERT_EQ(testline::protocol().rdmsg(reply, sizeof reply), 0);
  EXPECT_STREQ(reply, "CY");

  std::vector<char> packet(testline::protocol().receivePacketSize);
  std::vector<unsigned char> in;
  // Without this the vector would grow inside the counted loop and its own allocations would fail
  // the test.
  in.reserve(size);
  ASSERT_EQ(testline::protocol().filepkt(false, 0), 0);
  const unsigned long beforeReceive = allocations.load();
  unsigned length = 0;
  // A packet of length 0 is the end of the file; it adds nothing to the data.
  do {
    ASSERT_EQ(testline::protocol().getpkt(packet.data(), &length), 0);
    in.insert(in.end(), packet.begin(), packet.begin() + length);
  } while (length != 0);
  const unsigned long receiveAllocations = allocations.load() - beforeReceive;
  EXPECT_EQ(in, harness::fileBytes(12, size));
  // The child sent the second file and waits for this answer, just as we waited for its answer to
  // the first.
  ASSERT_EQ(testline::protocol().wrmsg("CY"), 0);
  testline::protocol().closepk();

  EXPECT_EQ(sendAllocations, 0u);
  EXPECT_EQ(receiveAllocations, 0u);
  int status = 0;
  const time_t deadline = time(nullptr) + 30;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (time(nullptr) > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
    usleep(5000);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(ours);
}

// There is a single transport here, so the row's name alone is unique.
INSTANTIATE_TEST_SUITE_P(Protocols, NoAllocation, ::testing::ValuesIn(protocolCases),
                         [](const testing::TestParamInfo<ProtocolCase> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
