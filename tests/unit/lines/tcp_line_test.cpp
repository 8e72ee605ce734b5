// The tcp suite on loopback with ports the system chooses: the answering
// side in the test process, callers in child processes or on raw sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "support/testline.h"
#include "support/lines_support.h"
#include "lines/tcp_line.h"

using namespace lines_test;

namespace {

// Fixture for the loopback tests. Each test starts with the tcp suite chosen and ends with the
// line state reset, so an open line or a stop request from one test does not carry over. serve()
// has to run before rawClient(), which dials the port that serve() stored.
class TcpTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testline::line().choose("tcp")); }
  void TearDown() override { resetLineState(); }

  void serve() {
    // Port 0 lets the system pick a free port, so the real number has to be read back before a
    // caller can be given an address.
    ASSERT_EQ(testline::line().passiveOpen("127.0.0.1:0", 0, false), 0);
    port_ = tcpListeningPort();
    ASSERT_NE(port_, 0);
    address_ = "127.0.0.1:" + std::to_string(port_);
  }
  // The kernel completes the connection on the listening socket, so this can return before
  // waitConnect() has run, and one thread can play both sides. The test that calls it closes the
  // descriptor.
  int rawClient() {
    const int fd = tcpConnect("127.0.0.1", port_, 10000);
    EXPECT_GE(fd, 0) << strerror(errno);
    return fd;
  }

  unsigned short port_ = 0;
  std::string address_;
};

// A loopback port nobody listens on.
unsigned short closedPort() {
  // The zeroed address leaves the port at 0, so bind() picks a free one and getsockname() reports
  // it. The socket never listens, and after the close a connection to that port is refused.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Bytes that show a lost, doubled or reordered block.
std::string pattern(size_t size, unsigned seed) {
  // The unsigned state wraps modulo 2^32, so a seed gives the same bytes in caller and answerer.
  // Seed 1 gives state 1103527590, which shifted right by 16 is 16838, so the first byte is 0xC6.
  // The shift skips the low bits, which repeat after short periods in this kind of generator.
  std::string bytes(size, '\0');
  unsigned state = seed;
  for (char &c : bytes) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 16);
  }
  return bytes;
}

// Receives size bytes through the current suite in reads of up to 4096.
std::string receive(size_t size) {
  std::string got;
  char chunk[COMM_BUFFER_SIZE];
  while (got.size() < size) {
    const unsigned want = static_cast<unsigned>(std::min(size - got.size(), sizeof chunk));
    // A count below want means timeout or end of stream. The loop then stops without adding the
    // partial bytes, so the result is shorter than size and the comparison in the test fails.
    if (testline::line().read(chunk, want, 20) < want) break;
    got.append(chunk, want);
  }
  return got;
}

// The caller writes first and then reads, the answerer reads first and then writes. If both wrote
// 4 MiB first, each could block with full socket buffers while nobody reads. The seeds differ by
// call and direction (0 and 100, then 1 and 101), so bytes left from an earlier call or sent back
// to their writer show up as a mismatch.
TEST_F(TcpTest, BulkBothWaysWithSuccessiveCallers) {
  serve();
  const size_t size = 4 << 20;
  for (unsigned call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    const std::string address = address_;
    const pid_t caller = startChild([&] {
      if (!testline::line().choose("tcp")) return 10;
      // A separate exit code for each step lets the parent's check of waitChild() show where the
      // caller failed.
      if (testline::line().activeOpen(address.c_str(), 0, false) != 0) return 11;
      const std::string out = pattern(size, call);
      if (testline::line().write(out.data(), static_cast<unsigned>(out.size())) !=
          static_cast<int>(out.size()))
        return 12;
      if (receive(size) != pattern(size, call + 100)) return 13;
      testline::line().close();
      return 0;
    });
    ASSERT_TRUE(testline::line().waitConnect(20));
    const std::string in = receive(size);
    EXPECT_TRUE(in == pattern(size, call)) << "received " << in.size() << " bytes";
    const std::string out = pattern(size, call + 100);
    ASSERT_EQ(testline::line().write(out.data(), static_cast<unsigned>(out.size())),
              static_cast<int>(out.size()));
    EXPECT_EQ(waitChild(caller), 0);
    // Ends this call only; the listener stays open for the second caller, and close() follows
    // after the loop.
    testline::line().hangup();
  }
  testline::line().close();
}

TEST_F(TcpTest, BusyPortRefusesASecondCallerAtOnceAndTakesTheNextAfterHangup) {
  serve();
  const int first = rawClient();
  ASSERT_TRUE(testline::line().waitConnect(10));
  // Cleared so that the ECONNREFUSED checked below must come from this connection attempt.
  errno = 0;
  EXPECT_EQ(tcpConnect("127.0.0.1", port_, 10000), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  // The refused attempt must not have disturbed the first call, so a byte still has to pass
  // through it.
  ASSERT_EQ(send(first, "x", 1, MSG_NOSIGNAL), 1);
  char c;
  EXPECT_EQ(testline::line().read(&c, 1, 5), 1u);
  testline::line().hangup();
  EXPECT_EQ(recv(first, &c, 1, 0), 0) << "the caller sees the end";
  close(first);
  // Same port, next caller, even before the next wait.
  const int next = rawClient();
  EXPECT_TRUE(testline::line().waitConnect(10));
  EXPECT_EQ(tcpListeningPort(), port_);
  close(next);
}

TEST_F(TcpTest, CallingFailuresReturnOne) {
  LogCapture log;
  const std::string closed = "127.0.0.1:" + std::to_string(closedPort());
  EXPECT_EQ(testline::line().activeOpen(closed.c_str(), 0, false), 1);
  EXPECT_EQ(log.count(closed + ": Connection refused"), 1u) << log.text();
  // 99999 is above 65535, the highest port, so the address itself is rejected and the log line
  // differs from that of a refused connection.
  EXPECT_EQ(testline::line().activeOpen("127.0.0.1:99999", 0, false), 1);
  EXPECT_EQ(log.count("tactiveopenline: Invalid network address 127.0.0.1:99999"), 1u);
  EXPECT_FALSE(testline::line().open);
}

TEST_F(TcpTest, AnsweringOnAPortInUseOrOnNoAddressFails) {
  serve();
  SocketServer rival;
  EXPECT_FALSE(rival.openTcp(address_, true));
  EXPECT_EQ(errno, EADDRINUSE);
  testline::line().close();
  LogCapture log;
  EXPECT_EQ(testline::line().passiveOpen("pipe", 0, false), 1);
  EXPECT_EQ(log.count("pipe: Invalid argument"), 1u) << log.text();
  EXPECT_FALSE(testline::line().open);
}

TEST_F(TcpTest, StopRequestEndsAWaitForACaller) {
  serve();
  std::thread stopper([] {
    usleep(100000);
    // The flag is set before the wake, so the waiting thread finds the stop request when it wakes.
    terminateProcessing = true;
    wakeUp();
  });
  EXPECT_FALSE(testline::line().waitConnect(90));
  stopper.join();
  EXPECT_TRUE(wakePending()) << "ended by the wake";
}

// The end of a call: what was written reaches the far end, which then sees
// the end of the stream; the drain returns once the far end closes too, or
// when its time is up (the far end keeps the line open, or keeps talking).
TEST_F(TcpTest, DrainDeliversTheLastBytesAndEndsWithTheFarEnd) {
  enum class FarEnd { closesAfterReading, staysOpen, keepsTalking };
  const struct {
    const char *name;
    FarEnd far;
  } cases[] = {
      {"far end closes", FarEnd::closesAfterReading},
      {"far end stays open", FarEnd::staysOpen},
      {"far end keeps talking", FarEnd::keepsTalking},
  };
  serve();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const int far = rawClient();
    // With O_NONBLOCK cleared, the peer's recv() waits for data or the end of the stream instead
    // of failing with EAGAIN when nothing has arrived yet.
    fcntl(far, F_SETFL, fcntl(far, F_GETFL) & ~O_NONBLOCK);
    ASSERT_TRUE(testline::line().waitConnect(10));
    const std::string last = pattern(100000, 7);
    ASSERT_TRUE(testline::line().writeAll(last.data(), static_cast<unsigned>(last.size())));
    std::string got;
    bool sawEnd = false;
    int endError = 0;
    std::thread peer([&] {
      char chunk[8192];
      for (;;) {
        const ssize_t n = recv(far, chunk, sizeof chunk, 0);
        if (n <= 0) {
          // Only a return of 0 is an orderly end; a reset gives -1. errno belongs to each thread,
          // so its value is copied here for the main thread to print.
          sawEnd = n == 0;
          endError = n < 0 ? errno : 0;
          break;
        }
        got.append(chunk, static_cast<size_t>(n));
      }
      if (c.far == FarEnd::closesAfterReading) {
        close(far);
        return;
      }
      if (c.far == FarEnd::keepsTalking) {
        // Thirty sends 10 ms apart keep data coming for about 300 ms. MSG_NOSIGNAL turns a closed
        // connection into an error that ends the loop rather than a SIGPIPE that would kill the
        // process.
        for (int i = 0; i < 30; ++i) {
          if (send(far, "OOOOOO", 6, MSG_NOSIGNAL) != 6) break;
          usleep(10000);
        }
      }
    });
    testline::line().drain(300);
    // The join comes before got, sawEnd and endError are read, since the peer writes them without
    // a lock. It also comes before hangup(), so the end of stream the peer saw must come from
    // drain().
    peer.join();
    EXPECT_TRUE(sawEnd) << "the far end sees the end of the stream: " << strerror(endError);
    EXPECT_EQ(got, last) << "every byte written arrived";
    testline::line().hangup();
    // In the first case the peer thread has already closed this descriptor.
    if (c.far != FarEnd::closesAfterReading) close(far);
  }
  testline::line().close();
}

TEST_F(TcpTest, NoBreakAndAlwaysCarrier) {
  serve();
  LogCapture log;
  testline::line().sendBreak(100);
  EXPECT_EQ(log.count("tssendbrk: BREAK not supported with TCP"), 1u);
  // No caller has connected at this point, so carrier is reported even without a call.
  EXPECT_TRUE(testline::line().carrierStatus());
  EXPECT_TRUE(testline::line().network());
}

}  // namespace

// A listening loopback socket of the test's own, for the calling side.
int rawListener(unsigned short &port) {
  // Returns -1 on failure and leaves port untouched. On success the caller owns the descriptor.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
    return -1;
  port = ntohs(address.sin_port);
  return fd;
}

// Every read that waits for data on a TCP socket first asks for an
// immediate acknowledgement (the kernel forgets the request once it acted
// on it); on anything else it is never asked for. The read wants two
// bytes of which one came: it must wait, and its wait ends at the timeout.
TEST_F(TcpTest, EveryWaitOnATcpSocketAsksForAnImmediateAcknowledgement) {
  enum class How { answered, called, adoptedTcp, adoptedLocal };
  const struct {
    How how;
    bool tcp;
  } cases[] = {
      {How::answered, true},
      {How::called, true},
      {How::adoptedTcp, true},
      {How::adoptedLocal, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.how));
    ASSERT_TRUE(testline::line().choose("tcp"));
    int far = -1;
    int listener = -1;
    switch (c.how) {
      case How::answered:
        serve();
        far = rawClient();
        ASSERT_TRUE(testline::line().waitConnect(10));
        break;
      case How::called: {
        unsigned short port = 0;
        listener = rawListener(port);
        ASSERT_GE(listener, 0) << strerror(errno);
        const std::string address = "127.0.0.1:" + std::to_string(port);
        // The open succeeds before accept() runs, because the kernel completes the connection for
        // a listening socket.
        ASSERT_EQ(testline::line().activeOpen(address.c_str(), 0, false), 0);
        far = accept(listener, nullptr, nullptr);
        break;
      }
      case How::adoptedTcp: {
        unsigned short port = 0;
        listener = rawListener(port);
        ASSERT_GE(listener, 0) << strerror(errno);
        far = tcpConnect("127.0.0.1", port, 10000);
        const int near = accept(listener, nullptr, nullptr);
        ASSERT_GE(near, 0) << strerror(errno);
        // The accepted end is handed over before passiveOpen(), so waitConnect(0) has a connection
        // at once and needs no waiting time. The test itself closes only far and listener.
        testline::line().setHandle(near);
        ASSERT_EQ(testline::line().passiveOpen("127.0.0.1:0", 0, false), 0);
        ASSERT_TRUE(testline::line().waitConnect(0));
        break;
      }
      case How::adoptedLocal: {
        int pair[2];
        // A local socket pair is a stream without TCP, so no acknowledgement may be requested on
        // it.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
        testline::line().setHandle(pair[0]);
        far = pair[1];
        ASSERT_EQ(testline::line().passiveOpen("127.0.0.1:0", 0, false), 0);
        ASSERT_TRUE(testline::line().waitConnect(0));
        break;
      }
    }
    ASSERT_GE(far, 0) << strerror(errno);
    // The counters keep running across the cases, so only differences are compared.
    const StreamStats before = tcpStats();
    ASSERT_EQ(send(far, "x", 1, MSG_NOSIGNAL), 1);
    char got[2];
    EXPECT_EQ(testline::line().read(got, 2, 1), 1u);
    const StreamStats after = tcpStats();
    const unsigned long waits = after.readWaits - before.readWaits;
    EXPECT_GE(waits, 1u);
    // If the read waited twice, a TCP socket must show two more requests and the local pair none.
    EXPECT_EQ(after.quickAcks - before.quickAcks, c.tcp ? waits : 0u);
    // A read that finds its bytes at once does not wait and asks for nothing.
    ASSERT_EQ(send(far, "yz", 2, MSG_NOSIGNAL), 2);
    char three[3];
    // The short read left its "x" buffered, so with "yz" three bytes are ready and a timeout of 0
    // is enough.
    EXPECT_EQ(testline::line().read(three, 3, 0), 3u);
    EXPECT_EQ(std::string(three, 3), "xyz");
    EXPECT_EQ(tcpStats().quickAcks, after.quickAcks);
    close(far);
    if (listener >= 0) close(listener);
    testline::line().hangup();
    testline::line().close();
  }
}
