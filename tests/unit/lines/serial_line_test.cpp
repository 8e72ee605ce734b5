// The serial driver on pty pairs: the driver opens the slave by its name,
// the test plays the far end on the master.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/testline.h"
#include "support/lines_support.h"
#include "lines/serial_line.h"
#include "support/file_support.h"

using namespace lines_test;

namespace {

class SerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    device_ = ttyname(slave_);
    ASSERT_TRUE(testline::line().choose("internal"));
  }
  void TearDown() override {
    resetLineState();
    currentDirectory.clear();
    close(master_);
    close(slave_);
  }

  void open(BPS speed = 9600, bool direct = false) {
    ASSERT_EQ(testline::line().activeOpen(device_.c_str(), speed, direct), 0);
    ASSERT_TRUE(testline::line().open);
  }
  void farEndWrites(const std::string &bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  std::string farEndReads(size_t count, int waitMs = 10000) {
    std::string got;
    while (got.size() < count) {
      struct pollfd p = {master_, POLLIN, 0};
      if (poll(&p, 1, waitMs) <= 0) break;
      char chunk[4096];
      const ssize_t n = read(master_, chunk, std::min(sizeof chunk, count - got.size()));
      if (n <= 0) break;
      got.append(chunk, static_cast<size_t>(n));
    }
    return got;
  }
  // The far end sends the stream in pieces, gapUs apart, then after a
  // pause of pauseUs the tail.
  std::thread farEndSendsInPieces(const std::string &stream, size_t piece, useconds_t gapUs,
                                  useconds_t pauseUs, const std::string &tail) {
    return std::thread([=, this] {
      for (size_t at = 0; at < stream.size(); at += piece) {
        farEndWrites(stream.substr(at, piece));
        usleep(gapUs);
      }
      usleep(pauseUs);
      farEndWrites(tail);
    });
  }
  // Polls once until the driver holds count bytes (the pty delivers
  // asynchronously).
  void waitBuffered(size_t count) {
    char none[1];
    for (int i = 0; i < 1000 && testline::line().readAhead.used < count; ++i) {
      testline::line().read(none, static_cast<unsigned>(testline::line().readAhead.length), 0);
      if (testline::line().readAhead.used < count) usleep(1000);
    }
    ASSERT_EQ(testline::line().readAhead.used, count);
  }

  int master_ = -1;
  int slave_ = -1;
  std::string device_;
};

TEST(SerialNames, DeviceNames) {
  const struct {
    const char *port;
    const char *device;
  } cases[] = {
      {"COM1", "/dev/ttyS0"},
      {"COM12", "/dev/ttyS11"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"/dev/pts/7", "/dev/pts/7"},
      {"COM0", ""},
      {"COMX", ""},
      {"COM1a", ""},
      {"COM", ""},
      {"com1", ""},
      {"COM00001", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(serialDeviceName(c.port), c.device) << c.port;
}

TEST_F(SerialTest, PortNameNotBeginningWithComIsFatal) {
  EXPECT_EXIT(nopenline(testline::line(), "com1", 9600, false), ::testing::ExitedWithCode(69),
              "nopenline: Communications port begin with COM, was com1");
}

TEST_F(SerialTest, MissingOrNonTerminalDeviceFailsWithOne) {
  for (const char *port : {"/dev/no-such-tty", "/dev/null", "COM0"}) {
    LogCapture log;
    EXPECT_EQ(nopenline(testline::line(), port, 9600, false), 1) << port;
    EXPECT_FALSE(testline::line().open);
    EXPECT_EQ(ngethandle(testline::line()), -1);
    EXPECT_EQ(log.count(std::string(port) + ": "), 1u) << log.text();
  }
}

struct termios attributes(int fd) {
  struct termios t;
  EXPECT_EQ(tcgetattr(fd, &t), 0);
  return t;
}

TEST_F(SerialTest, OpenSetsRawEightBitsWithHandshakeAndCloseRestoresEverything) {
  struct termios before = attributes(slave_);
  cfsetspeed(&before, B1200);
  before.c_lflag |= ICANON | ECHO;
  before.c_cflag |= PARENB | HUPCL;
  before.c_iflag |= ICRNL | IXON;
  ASSERT_EQ(tcsetattr(slave_, TCSANOW, &before), 0);
  before = attributes(slave_);

  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "modem");
    open(9600, direct);
    const struct termios t = attributes(slave_);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | HUPCL), 0u);
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, !direct);
    EXPECT_EQ((t.c_cflag & CLOCAL) != 0, direct);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON | IXOFF), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(nqueryspeed(testline::line()), 9600u);

    // Several speed changes, one of them not a standard rate.
    testline::line().setSpeed(19200);
    EXPECT_EQ(testline::line().speed(), 19200u);
    testline::line().setSpeed(31250);
    EXPECT_EQ(testline::line().speed(), 31250u);
    testline::line().setFlowControl(true);
    EXPECT_EQ(attributes(slave_).c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
    testline::line().setFlowControl(false);
    EXPECT_EQ(attributes(slave_).c_iflag & (IXON | IXOFF), 0u);

    testline::line().close();
    EXPECT_FALSE(testline::line().open);
    EXPECT_EQ(ngethandle(testline::line()), -1);
    const struct termios after = attributes(slave_);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(0, memcmp(after.c_cc, before.c_cc, sizeof after.c_cc));
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B1200));
  }
}

TEST_F(SerialTest, SpeedZeroKeepsThePortSpeed) {
  struct termios t = attributes(slave_);
  cfsetspeed(&t, B2400);
  ASSERT_EQ(tcsetattr(slave_, TCSANOW, &t), 0);
  open(0);
  EXPECT_EQ(testline::line().speed(), 2400u);
}

TEST_F(SerialTest, CloseOfAClosedPortOnlyLogs) {
  LogCapture log;
  ncloseline(testline::line());
  EXPECT_EQ(log.count("ncloseline: Internal error, port already closed"), 1u);
}

TEST_F(SerialTest, ReadsHandOutTheWantedBytesAndKeepTheRest) {
  open();
  char got[16];
  // The driver's counting: from the buffer a read returns what was held,
  // after a read from the line it returns the wanted count.
  farEndWrites("0123456789");
  waitBuffered(10);
  EXPECT_EQ(testline::line().read(got, 4, 5), 10u);
  EXPECT_EQ(std::string(got, 4), "0123");
  EXPECT_EQ(testline::line().readAhead.used, 6u);
  EXPECT_EQ(testline::line().read(got, 4, 5), 6u);
  EXPECT_EQ(std::string(got, 4), "4567");
  EXPECT_EQ(testline::line().readAhead.used, 2u);
  // Two held, four wanted: polled once, nothing more there.
  EXPECT_EQ(testline::line().read(got, 4, 0), 2u);
  EXPECT_EQ(testline::line().readAhead.used, 2u);
  farEndWrites("abcdef");
  EXPECT_EQ(testline::line().read(got, 4, 5), 4u);
  EXPECT_EQ(std::string(got, 4), "89ab");
  EXPECT_EQ(testline::line().readAhead.used, 4u);
  EXPECT_EQ(testline::line().read(got, 4, 5), 4u);
  EXPECT_EQ(std::string(got, 4), "cdef");
  EXPECT_EQ(testline::line().readAhead.used, 0u);
}

TEST_F(SerialTest, PollOnceMakesAtMostOneReadAndReturnsWhatIsHeld) {
  open();
  char got[4];
  const unsigned long before = serialSystemReads();
  EXPECT_EQ(testline::line().read(got, 1, 0), 0u);
  EXPECT_LE(serialSystemReads() - before, 1u);
  farEndWrites("xyz");
  waitBuffered(3);
  EXPECT_EQ(testline::line().read(got, 1, 0), 3u);
  EXPECT_EQ(got[0], 'x');
  EXPECT_EQ(testline::line().readAhead.used, 2u);
}

TEST_F(SerialTest, TimedReadWaitsForTheWholeCountAcrossArrivals) {
  open();
  std::thread farEnd([this] {
    for (const char *piece : {"he", "llo", " wor", "ld"}) {
      usleep(20000);
      farEndWrites(piece);
    }
  });
  char got[11];
  EXPECT_EQ(testline::line().read(got, 11, 20), 11u);
  farEnd.join();
  EXPECT_EQ(std::string(got, 11), "hello world");
}

TEST_F(SerialTest, TimedReadReturnsTheShortCountAndKeepsItBuffered) {
  open();
  farEndWrites("abc");
  char got[8];
  EXPECT_EQ(testline::line().read(got, 8, 1), 3u);
  EXPECT_EQ(testline::line().readAhead.used, 3u);
  farEndWrites("defgh");
  EXPECT_EQ(testline::line().read(got, 8, 5), 8u);
  EXPECT_EQ(std::string(got, 8), "abcdefgh");
}

// A slow line delivers a few bytes at a time; a read waiting for many must
// not wake (and read) for each of them.
TEST_F(SerialTest, ALongReadOnATrickleWakesOnlyAFewTimes) {
  open();
  std::string packet;
  for (int i = 0; i < 1024; ++i) packet += static_cast<char>(i * 13);
  std::thread farEnd([&] {
    for (size_t at = 0; at < packet.size(); at += 8) {
      farEndWrites(packet.substr(at, 8));
      usleep(1000);
    }
  });
  const unsigned long before = serialSystemReads();
  std::vector<char> got(packet.size());
  EXPECT_EQ(testline::line().read(got.data(), static_cast<unsigned>(got.size()), 30), packet.size());
  const unsigned long reads = serialSystemReads() - before;
  farEnd.join();
  EXPECT_EQ(std::string(got.begin(), got.end()), packet);
  // One read per arrival would be about 128.
  EXPECT_LE(reads, 24u);
}

// Times this thread went to sleep (each wake-up ends one).
long threadSleeps() {
  struct rusage usage {};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

// On a slow line the tty wakes a waiting reader at every piece that comes
// in, however many bytes the read waits for. Once the line's pace is known,
// a read of a long packet sleeps through most of it instead: a few wake-ups
// a packet, not one for each of its pieces, and every byte still arrives.
TEST_F(SerialTest, PacketsOnASlowLineAreSleptThroughNotWokenForPieceByPiece) {
  open();
  constexpr size_t PACKET = 1024, PACKETS = 6;
  std::string stream;
  for (size_t i = 0; i < PACKET * PACKETS; ++i) stream += static_cast<char>(i * 7);
  std::thread farEnd([&] {
    for (size_t at = 0; at < stream.size(); at += 8) {
      farEndWrites(stream.substr(at, 8));
      usleep(1000);
    }
  });
  const long before = threadSleeps();
  const auto start = std::chrono::steady_clock::now();
  std::string got;
  std::vector<char> packet(PACKET);
  for (size_t i = 0; i < PACKETS; ++i) {
    ASSERT_EQ(testline::line().read(packet.data(), PACKET, 30), PACKET);
    got.append(packet.data(), PACKET);
  }
  const long sleeps = threadSleeps() - before;
  farEnd.join();
  EXPECT_EQ(got, stream);
  // Woken for every piece it would be about 770.
  EXPECT_LE(sleeps, 200) << "reads: " << serialSystemReads();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  // A line that turns fast again is read at its pace: a burst that is all
  // there at once is taken at once, not slept on.
  const std::string burst(4 * PACKET, 'b');
  farEndWrites(burst);
  const auto burstStart = std::chrono::steady_clock::now();
  std::vector<char> all(burst.size());
  EXPECT_EQ(testline::line().read(all.data(), static_cast<unsigned>(all.size()), 30), burst.size());
  EXPECT_LT(std::chrono::steady_clock::now() - burstStart, std::chrono::seconds(5));
}

// Waiting for many bytes must never hold back fewer: a read that runs out
// of time returns what came, and a shorter read after a long one ends as
// soon as its bytes are in, not at its deadline.
TEST_F(SerialTest, WaitingForManyBytesNeverHoldsBackFewer) {
  open();
  std::thread farEnd([this] {
    for (int i = 0; i < 30; ++i) {
      farEndWrites("0123456789");
      usleep(1000);
    }
  });
  std::vector<char> got(600);
  EXPECT_EQ(testline::line().read(got.data(), 600, 2), 300u);
  farEnd.join();
  // The short count stays held for the next read.
  ASSERT_EQ(testline::line().read(got.data(), 300, 1), 300u);
  EXPECT_EQ(std::string(got.data() + 290, 10), "0123456789");

  const struct {
    const char *bytes;
    unsigned wanted;
  } reads[] = {{"header", 6}, {"x", 1}, {"0123456789abcdef", 16}, {"y", 1}};
  for (const auto &r : reads) {
    SCOPED_TRACE(r.bytes);
    std::thread writer([&] {
      const std::string bytes = r.bytes;
      for (const char c : bytes) {
        usleep(2000);
        farEndWrites(std::string(1, c));
      }
    });
    const auto start = std::chrono::steady_clock::now();
    char buffer[16];
    EXPECT_EQ(testline::line().read(buffer, r.wanted, 60), r.wanted);
    writer.join();
    EXPECT_EQ(std::string(buffer, r.wanted), r.bytes);
    // Held to the deadline it would take the whole minute.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  }
}

// A reader of a stream of unknown length (f's file data) reads byte by byte;
// on a slow line it lets a batch gather instead of waking for each piece,
// and the stream's last bytes still come at once, not at the deadline.
TEST_F(SerialTest, AStreamReaderWakesOncePerBatchAndGetsItsLastBytes) {
  open();
  std::string stream;
  for (int i = 0; i < 512; ++i) stream += static_cast<char>('a' + i % 26);
  stream += "end";  // less than a batch after the last full one
  std::thread farEnd([&] {
    // 64 bytes in 8 ms: well inside the batch's 20 ms even on a busy machine.
    for (size_t at = 0; at < stream.size(); at += 8) {
      farEndWrites(stream.substr(at, 8));
      usleep(1000);
    }
  });
  const unsigned long before = serialSystemReads();
  const auto start = std::chrono::steady_clock::now();
  std::string got;
  testline::line().streamBatch = 64;
  char c;
  while (got.size() < stream.size() && testline::line().read(&c, 1, 60) >= 1) got += c;
  testline::line().streamBatch = 0;
  const unsigned long reads = serialSystemReads() - before;
  farEnd.join();
  EXPECT_EQ(got, stream);
  // Without the batch, two reads per arrival: about 130.
  EXPECT_LE(reads, 40u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// On a slow line a stream still wakes its reader at every piece the line
// brings, batch or not. Once the line's pace is known, the reader sleeps
// through a kilobyte's worth of it instead; every byte arrives, in order,
// and a stream that pauses is read again as it resumes.
TEST_F(SerialTest, AStreamOnASlowLineIsSleptThroughNotWokenForPieceByPiece) {
  open();
  constexpr size_t PIECE = 115, PIECES = 100;  // a 115,200 bit/s line, 10 ms slices
  std::string stream;
  for (size_t i = 0; i < PIECE * PIECES; ++i) stream += static_cast<char>('a' + i % 26);
  const std::string tail = "after a pause";
  std::thread farEnd = farEndSendsInPieces(stream, PIECE, 10000, 300000, tail);
  const long before = threadSleeps();
  std::string got;
  testline::line().streamBatch = 64;
  char c;
  while (got.size() < stream.size() && testline::line().read(&c, 1, 30) >= 1) got += c;
  const long sleeps = threadSleeps() - before;
  while (got.size() < stream.size() + tail.size() && testline::line().read(&c, 1, 30) >= 1) got += c;
  testline::line().streamBatch = 0;
  farEnd.join();
  EXPECT_EQ(got, stream + tail);
  // Woken for every piece it would be about 100.
  EXPECT_LE(sleeps, 40);
}

// On a fast line (a pty) a stream that comes in small pieces is not read
// piece by piece: once a read has emptied the tty, the next waits the
// moment the tty takes to fill and takes it whole. Every byte arrives in
// order, and the stream's last bytes, short of a tty's worth, come at once.
TEST_F(SerialTest, AFastStreamInSmallPiecesIsTakenATtyAtATime) {
  open();
  constexpr size_t PIECE = 512, PIECES = 1024;  // 512 KiB
  std::string stream;
  for (size_t i = 0; i < PIECE * PIECES; ++i) stream += static_cast<char>('a' + i % 26);
  const std::string tail = "the end";
  // Some megabytes a second, far above any serial port.
  std::thread farEnd = farEndSendsInPieces(stream, PIECE, 30, 100000, tail);
  const unsigned long before = serialSystemReads();
  std::string got;
  testline::line().streamBatch = 64;
  char c;
  // As f's receiver does: a byte from the line, then all it holds at once.
  ReadAhead &ahead = testline::line().readAhead;
  while (got.size() < stream.size() && testline::line().read(&c, 1, 30) >= 1) {
    got += c;
    got.append(ahead.held(), ahead.used);
    ahead.drop(ahead.used);
  }
  const unsigned long reads = serialSystemReads() - before;
  const auto tailStart = std::chrono::steady_clock::now();
  while (got.size() < stream.size() + tail.size() && testline::line().read(&c, 1, 30) >= 1) got += c;
  const auto tailTook = std::chrono::steady_clock::now() - tailStart;
  testline::line().streamBatch = 0;
  farEnd.join();
  EXPECT_EQ(got, stream + tail);
  // Piece by piece it takes about 2000 reads (one that finds the piece,
  // one that finds the tty empty); with the naps about 320.
  EXPECT_LE(reads, 800u);
  EXPECT_LT(tailTook, std::chrono::seconds(5));
}

TEST_F(SerialTest, BurstOfOneByteReadsIsServedFromTheBuffer) {
  open();
  std::string burst;
  for (int i = 0; i < 3000; ++i) burst += static_cast<char>('A' + i % 26);
  farEndWrites(burst);
  const unsigned long before = serialSystemReads();
  std::string got;
  char c;
  for (size_t i = 0; i < burst.size(); ++i) {
    ASSERT_GE(testline::line().read(&c, 1, 5), 1u);
    got += c;
  }
  EXPECT_EQ(got, burst);
  // One read() takes what the line holds; a few, not one per byte.
  EXPECT_LE(serialSystemReads() - before, 16u);
}

TEST_F(SerialTest, OverlengthReadIsFatal) {
  open();
  char big[COMM_BUFFER_SIZE + 1];
  EXPECT_EXIT(testline::line().read(big, COMM_BUFFER_SIZE + 1, 1), ::testing::ExitedWithCode(69),
              "nsread: Overlength read, wanted " + std::to_string(COMM_BUFFER_SIZE + 1) + " bytes into " +
                  std::to_string(COMM_BUFFER_SIZE) + " buffer!");
}

TEST_F(SerialTest, StopRequestEndsABlockedReadAtOnce) {
  open();
  LogCapture log(2);
  std::thread stopper([] {
    usleep(100000);
    terminateProcessing = true;
    wakeUp();
  });
  char c;
  EXPECT_EQ(testline::line().read(&c, 1, 90), 0u);
  stopper.join();
  // Only a read the wake ended (not one that ran out its time) says so.
  EXPECT_EQ(log.count("nsread: User aborted processing"), 1u);
  // Every later read gives up at once too; the message is not repeated.
  farEndWrites("data");
  EXPECT_EQ(testline::line().read(&c, 1, 90), 0u);
  EXPECT_EQ(log.count("nsread: User aborted processing"), 1u);
}

TEST_F(SerialTest, SuspensionWakeEndsAReadEvenWithDataWaiting) {
  open();
  farEndWrites("data");
  wakeUp();  // a suspension: the wake descriptor fires, no stop
  char c;
  EXPECT_EQ(testline::line().read(&c, 1, 90), 0u);
  wakeClear();
  EXPECT_EQ(testline::line().read(&c, 1, 5), 1u);
  EXPECT_EQ(c, 'd');
}

TEST_F(SerialTest, WritesReachTheFarEndEvenWhenTheLineIsFull) {
  open();
  std::string big;
  for (int i = 0; i < 200000; ++i) big += static_cast<char>(i * 7);
  std::string got;
  std::thread farEnd([&] { got = farEndReads(big.size()); });
  EXPECT_EQ(testline::line().write(big.data(), static_cast<unsigned>(big.size())),
            static_cast<int>(big.size()));
  farEnd.join();
  EXPECT_TRUE(got == big);
}

TEST_F(SerialTest, WhatArrivedBeforeTheOpenIsNotRead) {
  // The closing bytes of an earlier call wait in a port that something
  // else holds open (a relay, a terminal server); they are not this
  // call's.
  farEndWrites("\x10OOOOOO");
  open();
  farEndWrites("login: ");
  char got[32];
  EXPECT_EQ(testline::line().read(got, 7, 5), 7u);
  EXPECT_EQ(std::string(got, 7), "login: ");
  EXPECT_EQ(testline::line().readAhead.used, 0u);
}

TEST_F(SerialTest, TheLastBytesWrittenBeforeTheCloseReachTheFarEnd) {
  // A call ends with its closing message and the close of the port at
  // once. On a pty the far end may not have read the message yet when the
  // port closes; the close must not throw it away. The loss is a race (a
  // flush of the output lost it in about one close of a new pty in three
  // here), so it is tried many times, each on a new pair.
  const std::string closing("\x10OOOOOO", 8);
  int lost = 0;
  for (int i = 0; i < 200 && lost == 0; ++i) {
    close(master_);
    close(slave_);
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    device_ = ttyname(slave_);
    open();
    ASSERT_EQ(testline::line().write(closing.data(), static_cast<unsigned>(closing.size())),
              static_cast<int>(closing.size()));
    testline::line().close();
    if (farEndReads(closing.size(), 200) != closing) ++lost;
  }
  EXPECT_EQ(lost, 0);
}

TEST_F(SerialTest, HangupDoesNothingBeforeAnyWrite) {
  open();
  LogCapture log(3);
  testline::line().hangup();
  EXPECT_EQ(log.count("hangup:"), 0u);
  EXPECT_TRUE(testline::line().open);
}

TEST_F(SerialTest, PtyWithoutModemLinesCountsAsConnected) {
  open();
  LogCapture log;
  EXPECT_TRUE(ncarrierstatus(testline::line()));
  ASSERT_EQ(testline::line().write("x", 1), 1);
  testline::line().hangup();  // nothing to drop on a pty; the line stays usable
  testline::line().sendBreak(0);
  EXPECT_TRUE(testline::line().open);
  ASSERT_EQ(testline::line().write("y", 1), 1);
  EXPECT_EQ(farEndReads(2), "xy");
  EXPECT_EQ(log.text(), "") << "a pty's missing modem control is no error";
}

TEST_F(SerialTest, AdoptedHandleIsUsedAndGetsItsFlagsBack) {
  const int handle = ::open(device_.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(handle, 0);
  const int shared = dup(handle);  // shares the file status flags
  nsethandle(testline::line(), handle);
  ASSERT_EQ(testline::line().passiveOpen("/dev/adopted-line", 9600, true), 0);
  EXPECT_EQ(ngethandle(testline::line()), handle);
  farEndWrites("ok");
  char got[2];
  EXPECT_EQ(testline::line().read(got, 2, 5), 2u);
  testline::line().close();
  EXPECT_EQ(fcntl(shared, F_GETFL) & O_NONBLOCK, 0);
  close(shared);
}

TEST_F(SerialTest, ModemStatusAndPortErrorTexts) {
  LogCapture log(4);
  ShowModem(0xB0);
  ShowModem(0x40);
  showPortError(0x0005);
  showPortError(0x000A);
  const std::string text = log.text();
  EXPECT_NE(text.find("ShowModem: 0xb0  Carrier Detect  Data Set Ready  Clear to Send\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("ShowModem: 0x40  Ring Indicator\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Port Error: 0x05  Queue Overrrun  Parity Error\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Port Error: 0x0a  Hardware Overrun  Framing Error\n"), std::string::npos) << text;
}

TEST_F(SerialTest, ShowModemIsSilentBelowLevelFour) {
  LogCapture log(3);
  ShowModem(0x80);
  EXPECT_EQ(log.text(), "");
}

using test_files::readFile;

TEST_F(SerialTest, TraceOfALineHoldsItsBytesByDirection) {
  ScratchDir dir;
  currentDirectory = dir.path();
  testline::line().trace.enable(true);
  open();
  char got[4];
  ASSERT_EQ(testline::line().write("AT", 2), 2);
  farEndWrites("OK");
  ASSERT_EQ(testline::line().read(got, 2, 5), 2u);
  farEndWrites("\r\n");
  ASSERT_EQ(testline::line().read(got, 2, 5), 2u);
  ASSERT_EQ(testline::line().read(got, 1, 0), 0u);  // nothing read, nothing traced
  ASSERT_EQ(testline::line().write("ATZ", 3), 3);
  testline::line().close();
  const std::string trace = readFile(dir.path() + "/LineData.Log");
  const std::regex layout("^Trace begins for port " + device_ +
                          " at .{24}\n\nWrite: AT\nRead:  OK\r\n\nWrite: ATZ\nTrace complete at .{24}\n$");
  EXPECT_TRUE(std::regex_match(trace, layout)) << trace;
}

}  // namespace
