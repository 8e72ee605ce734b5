// The g window machine against a scripted peer on a fake clock: the
// initialisation exchange, windows, sequence numbers, acknowledgements,
// resends, errors and closing.

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "support/testline.h"
#include "lines/line.h"
#include "lines/pipe_line.h"
#include "support/lines_support.h"
#include "support/protocol_support.h"

using namespace prototest;

namespace {

// Shared fixture for the tests on the scripted line. The peer is played either by packets queued
// beforehand or by a hook on line->onWrite that queues replies as our own packets go out, so a
// whole exchange runs in one thread.
class GMachineTest : public ProtoTest {
 protected:
  // Peer behaviour on every packet we write.
  void peerAcksData() {
    // A write may carry several packets (the window goes out in one).
    line->onWrite = [this](const unsigned char *data, size_t count) {
      for (const Sent &s : splitPackets(std::vector<unsigned char>(data, data + count)))
        if (s.isData()) line->queue(ackPacket(s.xxx()));
    };
  }
  // Echoes the type of each INIT we write with a reply of the same type: window 7, segment code 1
  // (64 bytes), window 7. It speaks only in answer to a write, so a side that stays silent hears
  // nothing.
  void peerAnswersInits() {
    line->onWrite = [this](const unsigned char *data, size_t count) {
      // The hook looks at the first packet of a write, so an INIT gets its reply when it leaves in
      // a write of its own.
      if (count < 6 || data[1] != 9) return;
      // In a control packet the top two bits of this byte are zero, the next three hold the type
      // and the low three the value, so the shift alone yields the type.
      const unsigned type = data[4] >> 3;
      if (type == G_INITA) line->queue(initA(7));
      if (type == G_INITB) line->queue(initB(1));
      if (type == G_INITC) line->queue(initC(7));
    };
  }
  // Takes the output away as it reads it: each call returns what was written since the last one.
  // The checks for zero packets followed by a check for one rely on this.
  std::vector<Sent> sent() { return splitPackets(line->takeOutput()); }
  // Sends count packets of length bytes each. A failed ASSERT leaves this helper but not the
  // calling test, so the checks after the call still run.
  void sendN(unsigned count, unsigned length = 10) {
    const Bytes data(length, 'x');
    for (unsigned i = 0; i < count; ++i)
      ASSERT_EQ(gsendpkt(testline::protocol(), reinterpret_cast<const char *>(data.data()), length), 0);
  }
  // Returns what action writes to stderr, which is where the log lines go. googletest allows one
  // stderr capture at a time, so calls must not be nested.
  std::string capture(const std::function<void()> &action) {
    testing::internal::CaptureStderr();
    action();
    return testing::internal::GetCapturedStderr();
  }
};

// ---------------------------------------------------------------------------
// Initialisation
// ---------------------------------------------------------------------------

TEST_F(GMachineTest, OpenAgreesWindowAndPacketSizes) {
  struct Case {
    const char *what;
    char letter;
    std::function<void()> settings;
    // What the peer puts in INITA, INITB and INITC. A and C are window sizes; B is a segment code,
    // where n means 32 << n bytes: 1 is 64, 3 is 256, 4 is 512 and 5 is 1024.
    unsigned peerA, peerB, peerC;
    // Expected result. The window is the smallest of our setting, INITA and INITC, with 0 taken as
    // 1: ours 7, A 7 and C 2 give 2. The send size is the smaller of our size and the peer's; the
    // receive size stays ours, whatever the peer announces.
    unsigned window, send, receive;
    bool variable;
    const char *log;  // expected in the log, or nullptr for no INITC complaint
  } cases[] = {
      {"g defaults", 'g', [] {}, 7, 1, 7, 7, 64, 64, false, nullptr},
      {"G defaults", 'G', [] {}, 7, 4, 7, 7, 512, 512, false, nullptr},
      {"v defaults, the peer takes 512", 'v', [] {}, 7, 4, 7, 7, 512, 1024, true, nullptr},
      {"v defaults, the peer takes 1024", 'v', [] {}, 7, 5, 7, 7, 1024, 1024, true, nullptr},
      {"g 1024", 'g', [] { testline::settings().gPacketSize = 1024; }, 7, 5, 7, 7, 1024, 1024, false,
       nullptr},
      {"variablepacket option", 'g', [] { testline::settings().flags[MODEM_VARIABLEPACKET] = 1; }, 7, 1, 7, 7,
       64, 64, true, nullptr},
      {"own window 3", 'g', [] { testline::settings().gWindowSize = 3; }, 7, 1, 7, 3, 64, 64, false, nullptr},
      {"INITA lowers the window", 'G', [] {}, 3, 4, 3, 3, 512, 512, false, nullptr},
      {"INITC lowers the window", 'G', [] {}, 7, 4, 2, 2, 512, 512, false,
       "Unexpected INITC window size of 7"},
      {"INITA window 0 counts as 1", 'g', [] {}, 0, 1, 0, 1, 64, 64, false, nullptr},
      {"INITC window 0 counts as 1", 'g', [] {}, 7, 1, 0, 1, 64, 64, false,
       "Unexpected INITC window size of 7"},
      {"peer announces 64 to our 512", 'G', [] {}, 7, 1, 7, 7, 64, 512, false, nullptr},
      {"peer announces 256 to our 512", 'G', [] {}, 7, 3, 7, 7, 256, 512, false, nullptr},
      {"peer announces 1024 to our 512", 'G', [] {}, 7, 5, 7, 7, 512, 512, false, nullptr},
  };
  // Both roles run the same rows, because the agreed sizes must not depend on who called.
  for (bool master : {true, false}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << (master ? " (master)" : " (slave)"));
      // Order matters here: defaults first, so that no setting leaks from the row before, then the
      // row's own settings, then a new script, all before gopenpk reads any of it.
      harness::setModemDefaults();
      testline::setCarrierDetect(false);
      c.settings();
      line = &testline::useScript();
      // All three INITs wait on the line before the open starts, so neither role has to sit
      // through a silent period.
      line->queue(concat({initA(c.peerA), initB(c.peerB), initC(c.peerC)}));
      std::string log;
      // A value that is neither success (0) nor failure (-1), so an open that did not run cannot
      // pass for one that succeeded.
      int rc = -9;
      log = capture([&] { rc = gopenpk(testline::protocol(), master, c.letter); });
      ASSERT_EQ(rc, 0) << log;
      const GWindowState &w = testline::protocol().g.w;
      EXPECT_EQ(w.windowSize, c.window);
      EXPECT_EQ(testline::protocol().sendPacketSize, c.send);
      EXPECT_EQ(testline::protocol().receivePacketSize, c.receive);
      EXPECT_EQ(w.variablePackets, c.variable);
      // With nothing received yet (receiveLast 0) the upper edge of the receive window starts at
      // the window size less one, so a window of 7 gives 6. Sending starts at number 1, not 0.
      EXPECT_EQ(w.receiveUpper, c.window - 1);
      EXPECT_EQ(w.sendLower, 1u);
      EXPECT_EQ(w.sendNext, 1u);
      EXPECT_EQ(w.receiveLast, 0u);
      if (c.log != nullptr)
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
      else
        EXPECT_EQ(log.find("Unexpected INITC"), std::string::npos) << log;
      // Our side sent INITA, INITB and INITC, in that order.
      const std::vector<Sent> out = sent();
      ASSERT_EQ(out.size(), 3u);
      EXPECT_EQ(out[0].type(), unsigned(G_INITA));
      EXPECT_EQ(out[1].type(), unsigned(G_INITB));
      EXPECT_EQ(out[2].type(), unsigned(G_INITC));
      EXPECT_EQ(32u << out[1].yyy(), c.receive);  // INITB announces what we accept
      // The open must consume the peer's three packets completely; leftover bytes would be read as
      // the start of the data phase.
      EXPECT_EQ(line->pending(), 0u);
    }
  }
}

// The answering side first listens for an INITA. This peer replies only to what we write, so
// nothing happens until the 10 second wait runs out and we send INITA ourselves. The timeout stays
// in the statistics, but the run of consecutive errors is back at 0 once the open succeeds.
TEST_F(GMachineTest, AnsweringSideRestartsAfterSilence) {
  peerAnswersInits();
  ASSERT_EQ(gopenpk(testline::protocol(), false, 'g'), 0);
  const std::vector<Sent> out = sent();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].type(), unsigned(G_INITA));  // sent on its own after the timeout
  EXPECT_EQ(testline::protocol().g.stats.timeouts, 1u);
  EXPECT_EQ(line->now - 1'000'000, 10);
  EXPECT_EQ(testline::protocol().g.w.consecutiveErrors, 0);
}

TEST_F(GMachineTest, OpenFailures) {
  struct Case {
    const char *what;
    std::function<void()> setup;
    const char *log;
    // CLOSE packets we are expected to write: one in answer to the peer's CLOSE, none when the
    // open fails for another reason.
    unsigned closes;
  } cases[] = {
      {"silent peer", [] {}, "gopenpk: Consecutive error limit of 10 exceeded, 10 total errors", 0},
      {"peer closes", [this] { line->queue(closePacket()); }, "**got CLOSE", 1},
      {"carrier lost",
       [this] {
         // The loop switches carrier detection off before each setup, so this row has to switch it
         // on again for the dropped carrier to count.
         testline::setCarrierDetect(true);
         line->carrier = false;
       },
       "gopenpk: Modem carrier lost", 0},
      {"user stops", [] { terminateProcessing = true; }, "gopenpk: Terminated by user", 0},
      {"INITB out of turn, then silence", [this] { line->queue(initB(1)); },
       "gopenpk: Consecutive error limit", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    harness::setModemDefaults();
    testline::setCarrierDetect(false);
    terminateProcessing = false;
    debugLevel = 4;
    line = &testline::useScript();
    c.setup();
    int rc = 0;
    const std::string log = capture([&] { rc = gopenpk(testline::protocol(), true, 'g'); });
    // The flag is global. It is cleared again as soon as the open returns, so that the row where
    // the user stops cannot end the next row or a later test.
    terminateProcessing = false;
    EXPECT_EQ(rc, -1);
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    unsigned closes = 0;
    for (const Sent &s : sent()) closes += s.type() == G_CLOSE;
    EXPECT_EQ(closes, c.closes);
  }
}

// ---------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------

TEST_F(GMachineTest, WindowFillsWithoutWaiting) {
  // The arguments are our role (true for the calling side), the protocol letter, the peer's window
  // and the peer's segment code; 7 and 1 mean seven packets of 64 bytes.
  openG(true, 'g', 7, 1);
  sendN(7);
  EXPECT_EQ(line->now, 1'000'000);  // nothing waited
  EXPECT_EQ(testline::protocol().g.w.outstanding, 7u);
  const std::vector<Sent> out = sent();
  ASSERT_EQ(out.size(), 7u);
  // Numbers run from 1 to 7 here. The yyy field carries the last number received from the peer,
  // which is still 0.
  for (unsigned i = 0; i < 7; ++i) {
    EXPECT_EQ(out[i].xxx(), (i + 1) % 8);
    EXPECT_EQ(out[i].yyy(), 0u);
  }
}

TEST_F(GMachineTest, SmallerWindowWaitsForAcknowledgement) {
  openG(true, 'g', 2, 1);
  sendN(2);
  EXPECT_EQ(sent().size(), 2u);
  // The third packet waits until an ACK makes room.
  bool acked = false;
  // Queues one ACK for packet 1 the first time it runs. The flag stops later calls from queueing
  // it again.
  line->onIdle = [this, &acked] {
    if (!acked) line->queue(ackPacket(1));
    acked = true;
  };
  sendN(1);
  // Two were outstanding, the ACK took 1 away and packet 3 was added: 2 - 1 + 1 = 2, with 2 now
  // the oldest unacknowledged number.
  EXPECT_EQ(testline::protocol().g.w.outstanding, 2u);
  EXPECT_EQ(testline::protocol().g.w.sendLower, 2u);
  EXPECT_EQ(sent().back().xxx(), 3u);
}

TEST_F(GMachineTest, SequenceNumbersWrapAround) {
  openG(true, 'g', 7, 1);
  peerAcksData();
  sendN(20);
  // sendN can return with acknowledgements still unread on the line. A wait of 0 seconds lets
  // gmachine take what is there without moving the clock, and the loop goes on until the window is
  // empty.
  while (testline::protocol().g.w.outstanding > 0)
    ASSERT_EQ(gmachine(testline::protocol(), 0), GResult::Continue);
  std::vector<unsigned> numbers;
  for (const Sent &s : sent())
    if (s.isData()) numbers.push_back(s.xxx());
  ASSERT_EQ(numbers.size(), 20u);
  // Numbers are modulo 8: the 7th packet is 7, the 8th is 0, the 9th is 1 and the 20th is 20 % 8 =
  // 4.
  for (unsigned i = 0; i < 20; ++i) EXPECT_EQ(numbers[i], (i + 1) % 8);
  EXPECT_EQ(testline::session().stats.packets, 20u);  // one per packet acknowledged
  EXPECT_EQ(testline::protocol().g.w.sendLower, testline::protocol().g.w.sendNext);
}

// Brings the window to sendLower 6, sendNext 1: packets 6, 7 and 0 outstanding.
class GWrapTest : public GMachineTest {
 protected:
  // Five acknowledged packets move sendLower and sendNext to 6. Three more are then sent without
  // an answer, which takes sendNext to (6 + 3) % 8 = 1 while sendLower stays.
  void SetUp() override {
    GMachineTest::SetUp();
    openG(true, 'g', 7, 1);
    peerAcksData();
    sendN(5);
    while (testline::protocol().g.w.outstanding > 0)
      ASSERT_EQ(gmachine(testline::protocol(), 0), GResult::Continue);
    // The peer must fall silent before the next three packets, or they would be acknowledged as
    // well and nothing would be left outstanding.
    line->onWrite = nullptr;
    sendN(3);
    // Discards the packets written so far and, below, the counters, so that each test sees just
    // its own output and counts from zero.
    line->takeOutput();
    ASSERT_EQ(testline::protocol().g.w.sendLower, 6u);
    ASSERT_EQ(testline::protocol().g.w.sendNext, 1u);
    ASSERT_EQ(testline::protocol().g.w.outstanding, 3u);
    testline::protocol().g.stats = GStats{};
  }
};

// An acknowledgement covers everything up to its number. ACK 7 takes 6 and 7 at once, leaving
// sendLower at 0 and one packet outstanding, although 0 is numerically below 7. ACK 0 then takes
// the last.
TEST_F(GWrapTest, AckAcrossTheWrapAcknowledgesInOrder) {
  line->queue(ackPacket(7));
  EXPECT_EQ(gmachine(testline::protocol(), 0), GResult::Continue);
  EXPECT_EQ(testline::protocol().g.w.sendLower, 0u);
  EXPECT_EQ(testline::protocol().g.w.outstanding, 1u);
  line->queue(ackPacket(0));
  EXPECT_EQ(gmachine(testline::protocol(), 0), GResult::Continue);
  EXPECT_EQ(testline::protocol().g.w.outstanding, 0u);
  EXPECT_EQ(sent().size(), 0u);
}

// A NAK names the last packet the peer received in order, so it acknowledges up to that number and
// asks for all that follow. NAK 5 lies just before sendLower: nothing new is acknowledged and 6, 7
// and 0 go out again in that order.
TEST_F(GWrapTest, NakForLastAcknowledgedResendsEverythingOutstanding) {
  line->queue(nakPacket(5));
  EXPECT_EQ(gmachine(testline::protocol(), 0), GResult::Continue);
  const std::vector<Sent> out = sent();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].xxx(), 6u);
  EXPECT_EQ(out[1].xxx(), 7u);
  EXPECT_EQ(out[2].xxx(), 0u);
  EXPECT_EQ(testline::protocol().g.stats.naksReceived, 1u);
  EXPECT_EQ(testline::protocol().g.stats.resent, 3u);
  EXPECT_EQ(testline::protocol().g.w.outstanding, 3u);
  // A NAK for 6 acknowledges 6 and resends 7 and 0.
  line->queue(nakPacket(6));
  EXPECT_EQ(gmachine(testline::protocol(), 0), GResult::Continue);
  EXPECT_EQ(sent().size(), 2u);
  EXPECT_EQ(testline::protocol().g.w.sendLower, 7u);
}

// Outstanding are 6, 7 and 0, so 3 falls outside the window and must not move it. The two numbers
// in the log line are sendLower and sendNext.
TEST_F(GWrapTest, AckForANumberNotOutstandingChangesNothing) {
  debugLevel = 4;
  line->queue(ackPacket(3));
  const std::string log = capture([&] { EXPECT_EQ(gmachine(testline::protocol(), 0), GResult::Continue); });
  EXPECT_NE(log.find("*** ACK for bad packet 3 (6 - 1)"), std::string::npos) << log;
  EXPECT_EQ(testline::protocol().g.w.sendLower, 6u);
  EXPECT_EQ(testline::protocol().g.w.outstanding, 3u);
  EXPECT_EQ(sent().size(), 0u);
}

TEST_F(GWrapTest, PiggyBackedAcknowledgement) {
  // The peer's own DATA carries an acknowledgement in yyy.
  line->queue(dataPacket(1, 7, bytesOf("reply"), 32));
  EXPECT_EQ(gmachine(testline::protocol(), 0), GResult::Continue);
  EXPECT_EQ(testline::protocol().g.w.sendLower, 0u);
  EXPECT_EQ(testline::protocol().g.w.receiveLast, 1u);
  EXPECT_EQ(sent().size(), 0u);  // our acknowledgement waits for the next read or DATA
  EXPECT_EQ(gmachine(testline::protocol(), 0), GResult::Continue);
  const std::vector<Sent> out = sent();
  ASSERT_EQ(out.size(), 1u);
  // Index 4 of a built packet is its control byte, type and number together, so this one
  // comparison checks that the packet is an ACK and that it is for 1.
  EXPECT_EQ(out[0].c, ackPacket(1)[4]);
}

// A wait of 10 seconds on a silent line is one timeout, and one timeout resends all three
// outstanding packets, not just the oldest.
TEST_F(GWrapTest, SilenceResendsAfterTheTimeout) {
  EXPECT_EQ(gmachine(testline::protocol(), 10), GResult::Continue);
  EXPECT_EQ(testline::protocol().g.stats.timeouts, 1u);
  EXPECT_EQ(testline::protocol().g.stats.resent, 3u);
  EXPECT_EQ(sent().size(), 3u);
}

TEST_F(GWrapTest, UnansweredWindowEndsAtTheErrorLimit) {
  // Three packets are already outstanding, so the window of 7 takes four more. The fifth call
  // waits for room, goes through ten timeouts that resend 7 packets each (70 in all), then fails
  // after a CLOSE has gone out. The bound of 10 keeps the loop finite if sending never fails.
  int accepted = 0;
  const std::string log = capture([&] {
    while (accepted < 10 && gsendpkt(testline::protocol(), "more", 4) == 0) ++accepted;
  });
  EXPECT_EQ(accepted, 4);  // the window of 7 filled up
  EXPECT_NE(log.find("gmachine: Consecutive error limit of 10 exceeded, 10 total errors"), std::string::npos)
      << log;
  EXPECT_EQ(testline::protocol().g.stats.timeouts, 10u);
  EXPECT_EQ(testline::protocol().g.stats.resent, 70u);  // the whole window each time
  const std::vector<Sent> out = sent();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().type(), unsigned(G_CLOSE));
  EXPECT_EQ(testline::session().stats.errors, 10u);
}

TEST_F(GMachineTest, VariablePacketSegments) {
  openG(true, 'v', 7, 4);
  peerAcksData();
  // The segment is the smallest size from 32 upwards that is longer than the data, capped at the
  // agreed 512. So 33 takes 64, but 64 takes 128 and 256 takes 512; 512 itself has nothing larger
  // and fills its segment.
  struct Case {
    unsigned length, segment;
  } cases[] = {{100, 128}, {64, 128}, {65, 128},  {0, 32},    {16, 32},
               {17, 32},   {33, 64},  {200, 256}, {256, 512}, {512, 512}};
  for (const Case &c : cases) {
    sendN(1, c.length);
    const std::vector<Sent> out = sent();
    ASSERT_FALSE(out.empty());
    Sent last;
    // Control packets may stand among the output, so the last data packet is picked out instead of
    // the last packet.
    for (const Sent &s : out)
      if (s.isData()) last = s;
    EXPECT_EQ(last.segment.size(), c.segment) << c.length;
  }
}

// A side that sends a segment smaller than the agreed size shrinks its
// segments to their data and so takes shrunk ones: ours shrink from then on
// (a short message in 32 bytes, not a full segment: on a slow line each
// full one costs the time of the agreed size). A side that sends the
// agreed size gets the agreed size.
TEST_F(GMachineTest, SegmentsShrinkOnceTheOtherSideShrinksItsOwn) {
  struct Case {
    const char *what;
    unsigned otherSegment;  // of the data packet the other side sends
    // Sized by our own data, not by what the other side used: after its 128-byte segment our 3
    // bytes still go out in 32.
    unsigned ourSegment;    // of our 3-byte message after it
  };
  const Case cases[] = {
      {"the other side sends full segments", 512, 512},
      {"the other side sends a 32-byte segment", 32, 32},
      {"the other side sends a 128-byte segment", 128, 32},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    openG(false, 'G', 7, 4);
    ASSERT_FALSE(testline::protocol().g.w.variablePackets);
    char buffer[512];
    unsigned length = 0;
    // The packet has to be taken by ggetpkt before we send, because its segment size is what
    // switches our own sending over.
    line->queue(dataPacket(1, 0, bytesOf("SY"), c.otherSegment));
    ASSERT_EQ(ggetpkt(testline::protocol(), buffer, &length), 0);
    EXPECT_EQ(std::string(buffer, length), "SY");
    peerAcksData();
    sendN(1, 3);
    Sent last;
    for (const Sent &s : sent())
      if (s.isData()) last = s;
    EXPECT_EQ(last.segment.size(), c.ourSegment);
    // Removes the acknowledging hook so that the next row opens without it.
    line->onWrite = nullptr;
  }
}

TEST_F(GMachineTest, EmptyPacketWithFixedSizeUsesFullSegment) {
  openG(true, 'G', 7, 4);
  EXPECT_EQ(geofpkt(testline::protocol()), 0);
  const std::vector<Sent> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].segment.size(), 512u);
  // The shortfall is the segment size less the data length, low seven bits first. 512 is 0 + 4 *
  // 128: the first byte is 0 with the top bit set to announce a second byte, and the second is 4.
  EXPECT_EQ(out[0].segment[0], 0x80);  // shortfall 512 in two bytes
  EXPECT_EQ(out[0].segment[1], 0x04);
}

// ---------------------------------------------------------------------------
// Receiving
// ---------------------------------------------------------------------------

TEST_F(GMachineTest, ReceivesInOrderAndNaksOutOfOrder) {
  openG(false, 'g', 7, 1);
  char buffer[64];
  unsigned length = 0;
  line->queue(dataPacket(1, 0, bytesOf("first"), 32));
  ASSERT_EQ(ggetpkt(testline::protocol(), buffer, &length), 0);
  EXPECT_EQ(std::string(buffer, length), "first");
  // The acknowledgement waits until the line is read again.
  EXPECT_EQ(sent().size(), 0u);
  // Taking a packet only notes that an acknowledgement is owed. The next packet we write or the
  // next read of the line settles it.
  EXPECT_EQ(testline::protocol().g.w.ackPending, 1u);

  // 3 before 2: the ACK for 1 leaves before the read, one NAK for 1, then 2
  // is taken.
  line->queue(concat({dataPacket(3, 0, bytesOf("third"), 32), dataPacket(3, 0, bytesOf("third"), 32),
                      dataPacket(2, 0, bytesOf("second"), 32)}));
  ASSERT_EQ(ggetpkt(testline::protocol(), buffer, &length), 0);
  EXPECT_EQ(std::string(buffer, length), "second");
  std::vector<Sent> out = sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].c, ackPacket(1)[4]);
  EXPECT_EQ(out[1].c, nakPacket(1)[4]);
  EXPECT_EQ(gmachine(testline::protocol(), 0), GResult::Continue);
  out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].c, ackPacket(2)[4]);
  // Packet 3 came twice ahead of 2, yet one NAK and one count are expected: repeats that arrive
  // together must not each ask for a resend. The session counts the two packets accepted, 1 and 2.
  EXPECT_EQ(testline::protocol().g.stats.outOfSequence, 1u);
  EXPECT_EQ(testline::protocol().g.stats.naksSent, 1u);
  EXPECT_EQ(testline::session().stats.packets, 2u);
}

TEST_F(GMachineTest, BadChecksumNaksAtOnce) {
  openG(false, 'g', 7, 1);
  Bytes bad = dataPacket(1, 0, bytesOf("damaged"), 32);
  // Flips one bit past the six-byte header. The header stays valid, so the packet is recognised as
  // data and fails on its data checksum. Nothing was received before it, hence the NAK for 0.
  bad[10] ^= 0x01;
  line->queue(bad);
  EXPECT_EQ(gmachine(testline::protocol(), 0), GResult::Continue);
  const std::vector<Sent> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].c, nakPacket(0)[4]);
  EXPECT_EQ(testline::protocol().g.stats.naksSent, 2u);  // the bad packet and the NAK sent
}

TEST_F(GMachineTest, NaksAreHeldBack) {
  openG(false, 'g', 7, 1);
  // Out-of-order packets in separate calls: the first NAKs, the next ones
  // wait out the hold-off.
  for (int i = 0; i < 3; ++i) {
    line->queue(dataPacket(5, 0, bytesOf("x"), 32));
    EXPECT_EQ(gmachine(testline::protocol(), 0), GResult::Continue);
  }
  unsigned naks = 0;
  for (const Sent &s : sent()) naks += s.type() == G_NAK;
  EXPECT_EQ(naks, 1u);
  // The two packets that drew no NAK still count as errors, so a peer that keeps sending the wrong
  // number reaches the error limit all the same.
  EXPECT_EQ(testline::protocol().g.w.consecutiveErrors, 3);
}

// An accepted packet that ggetpkt has not yet collected blocks the next one. Packet 2 is then
// dropped without an acknowledgement, only ACK 1 goes out, and the peer's resend delivers it once
// 1 has been taken.
TEST_F(GMachineTest, SecondPacketWaitsUntilTheFirstIsTaken) {
  openG(false, 'g', 7, 1);
  line->queue(concat({dataPacket(1, 0, bytesOf("one"), 32), dataPacket(2, 0, bytesOf("two"), 32)}));
  EXPECT_EQ(gmachine(testline::protocol(), 0), GResult::Continue);  // takes 1
  EXPECT_EQ(gmachine(testline::protocol(), 0), GResult::Continue);  // 2 must not pass 1
  std::vector<Sent> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].c, ackPacket(1)[4]);
  char buffer[64];
  unsigned length;
  ASSERT_EQ(ggetpkt(testline::protocol(), buffer, &length), 0);
  EXPECT_EQ(std::string(buffer, length), "one");
  line->queue(dataPacket(2, 0, bytesOf("two"), 32));  // sent again by the peer
  ASSERT_EQ(ggetpkt(testline::protocol(), buffer, &length), 0);
  EXPECT_EQ(std::string(buffer, length), "two");
}

TEST_F(GMachineTest, SilentSenderEndsTheWait) {
  openG(false, 'g', 7, 1);
  char buffer[64];
  unsigned length;
  std::string log = capture([&] { EXPECT_EQ(ggetpkt(testline::protocol(), buffer, &length), -1); });
  EXPECT_NE(log.find("Consecutive error limit"), std::string::npos) << log;
  const std::vector<Sent> out = sent();
  unsigned naks = 0;
  for (const Sent &s : out) naks += s.type() == G_NAK;
  EXPECT_EQ(naks, 10u);  // one per silent period
  EXPECT_EQ(out.back().type(), unsigned(G_CLOSE));
  // Ten silent periods of 10 seconds each, which matches the ten NAKs; the CLOSE follows without a
  // further wait.
  EXPECT_EQ(line->now - 1'000'000, 100);
}

TEST_F(GMachineTest, CloseAndCarrierLoss) {
  openG(false, 'g', 7, 1);
  line->queue(closePacket());
  EXPECT_EQ(gmachine(testline::protocol(), 10), GResult::Closed);
  std::vector<Sent> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type(), unsigned(G_CLOSE));
  // The peer's CLOSE itself counts as a packet of the session.
  EXPECT_EQ(testline::session().stats.packets, 1u);

  // Once a connection is open, losing the carrier still writes a CLOSE before Closed is returned,
  // unlike a carrier lost during the opening exchange, where none is sent.
  testline::setCarrierDetect(true);
  line->carrier = false;
  const std::string log = capture([&] { EXPECT_EQ(gmachine(testline::protocol(), 0), GResult::Closed); });
  EXPECT_NE(log.find("gmachine: Modem carrier lost"), std::string::npos);
  out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type(), unsigned(G_CLOSE));
}

TEST_F(GMachineTest, InvalidPacketsReachTheErrorLimit) {
  openG(false, 'g', 7, 1);
  for (int i = 0; i < 12; ++i) line->queue(controlPacket(0x18));  // selective rejects
  const std::string log = capture([&] { EXPECT_EQ(gmachine(testline::protocol(), 0), GResult::Closed); });
  EXPECT_NE(log.find("gmachine: Consecutive error limit of 10 exceeded, 10 total errors"), std::string::npos)
      << log;
  EXPECT_EQ(testline::protocol().g.stats.invalidTypes, 10u);
  EXPECT_EQ(sent().back().type(), unsigned(G_CLOSE));
  // Ten of the twelve packets bring the machine to its limit within one call. The other two stay
  // unread, six bytes each.
  EXPECT_EQ(line->pending(), 2u * 6);
  EXPECT_EQ(testline::session().stats.errors, 10u);
}

TEST_F(GMachineTest, ClosingExchange) {
  openG(true, 'g', 7, 1);
  line->onWrite = [this](const unsigned char *data, size_t count) {
    // Answers our CLOSE (type 1 in the type bits gives 0x08), but not while an earlier answer is
    // still unread, so replies do not pile up.
    if (count == 6 && data[4] == 0x08 && line->pending() == 0) line->queue(closePacket());
  };
  EXPECT_EQ(gclosepk(testline::protocol()), 0);
  unsigned closes = 0;
  for (const Sent &s : sent()) closes += s.type() == G_CLOSE;
  EXPECT_EQ(closes, 2u);  // ours, and the answer to the peer's

  // A new script has no answering hook. Closing still returns 0 when the peer says nothing; it
  // just gives up after its fourth CLOSE.
  line = &testline::useScript();
  openG(true, 'g', 7, 1);
  EXPECT_EQ(gclosepk(testline::protocol()), 0);  // silent peer: four tries
  closes = 0;
  for (const Sent &s : sent()) closes += s.type() == G_CLOSE;
  EXPECT_EQ(closes, 4u);
}

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------

TEST_F(GMachineTest, MessagesSplitIntoPackets) {
  struct Case {
    char letter;
    unsigned peerCode;
    size_t length;
    // Data bytes expected in each packet, counting the NUL that ends the message. 63 characters
    // fill one packet of 64; 64 characters need 65 bytes and spill one into a second; 200 give 201
    // = 3 * 64 + 9.
    std::vector<unsigned> dataLengths;
  } cases[] = {
      {'g', 1, 0, {1}},        {'g', 1, 62, {63}},      {'g', 1, 63, {64}},
      {'g', 1, 64, {64, 1}},   {'g', 1, 100, {64, 37}}, {'g', 1, 200, {64, 64, 64, 9}},
      {'G', 1, 100, {64, 37}},  // peer takes 64 though we take 512
      {'G', 4, 100, {101}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.letter << " " << c.length);
    harness::setModemDefaults();
    testline::setCarrierDetect(false);
    line = &testline::useScript();
    openG(true, c.letter, 7, c.peerCode);
    peerAcksData();
    const std::string text = harness::messageText(c.length, c.length);
    ASSERT_EQ(gwrmsg(testline::protocol(), text.c_str()), 0);
    std::vector<unsigned> lengths;
    std::string joined;
    for (const Sent &s : sent()) {
      if (!s.isData()) continue;
      const unsigned size = static_cast<unsigned>(s.segment.size());
      unsigned length = size, at = 0;
      // This bit marks a packet holding less data than its segment, with the shortfall in its
      // first one or two bytes. For 37 bytes in 64 the first byte is 27, and the data starts at 1.
      // For 101 in 512 the shortfall is 411 = 27 + 3 * 128, and the data starts at 2.
      if (s.c & 0x40) {
        unsigned d = s.segment[0];
        at = 1;
        if (d & 0x80) {
          d = s.segment[1] * 128u + (d & 0x7F);
          at = 2;
        }
        length = size - d;
      }
      lengths.push_back(length);
      joined.append(s.segment.begin() + at, s.segment.begin() + at + length);
      EXPECT_EQ(size, c.letter == 'G' && c.peerCode == 4 ? 512u : 64u);
    }
    EXPECT_EQ(lengths, c.dataLengths);
    // The NUL travels as data, because it is what tells the reader where the message ends.
    EXPECT_EQ(joined, text + '\0');
  }
}

TEST_F(GMachineTest, ReadsMessagesWithinTheBuffer) {
  openG(false, 'g', 7, 1);
  line->queue(concat(
      {dataPacket(1, 0, bytesOf("hello "), 32), dataPacket(2, 0, concat({bytesOf("world"), Bytes{0}}), 32)}));
  char buffer[64];
  ASSERT_EQ(grdmsg(testline::protocol(), buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "hello world");

  // A message that never ends within the buffer fails instead of overrunning it.
  for (unsigned i = 0; i < 4; ++i) line->queue(dataPacket((3 + i) % 8, 0, Bytes(32, 'a'), 32));
  // Two packets of 32 bytes fit in 80, the third would make 96. None of the four holds a NUL, so
  // grdmsg has to stop by size alone.
  char small[80];
  const std::string log = capture([&] { EXPECT_EQ(grdmsg(testline::protocol(), small, sizeof small), -1); });
  EXPECT_NE(log.find("grdmsg: Message longer than 80 bytes"), std::string::npos) << log;
  // A NUL that still fits completes it.
  harness::setModemDefaults();
  testline::setCarrierDetect(false);
  line = &testline::useScript();
  openG(false, 'g', 7, 1);
  line->queue(concat(
      {dataPacket(1, 0, Bytes(32, 'b'), 32), dataPacket(2, 0, concat({Bytes(3, 'c'), Bytes{0}}), 32)}));
  // Exactly 32 + 3 + 1 bytes: the terminating NUL lands on the last place. A limit check that is
  // off by one would reject this message.
  char exact[36];
  ASSERT_EQ(grdmsg(testline::protocol(), exact, sizeof exact), 0);
  EXPECT_EQ(std::string(exact), std::string(32, 'b') + "ccc");
}

// ---------------------------------------------------------------------------
// Batching on a buffered line (a socket): a window leaves in one write, and
// packets that arrive together are acknowledged together.
// ---------------------------------------------------------------------------

class GBatchTest : public ProtoTest {
 protected:
  // The line under test gets one end of the socket pair and the test plays the peer on the other.
  // The peer's INITs must be in the socket before gopenpk runs, since nothing could supply them
  // while it waits in the same thread.
  void SetUp() override {
    ProtoTest::SetUp();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair_), 0);
    ASSERT_TRUE(testline::line().choose("namedpipes"));
    testline::line().setHandle(pair_[0]);
    ASSERT_EQ(testline::line().passiveOpen("pipe", 0, false), 0);
    testline::protocol().use(*findProtocol('g'));
    put(concat({initA(7), initB(1), initC(7)}));
    ASSERT_EQ(gopenpk(testline::protocol(), true, 'g'), 0);
    ASSERT_EQ(testline::protocol().g.w.windowSize, 7u);
    received();  // our INITs
  }
  // pair_[0] was handed to the line, so the hangup deals with it and only the peer's end is closed
  // here.
  void TearDown() override {
    testline::line().hangup();
    lines_test::resetLineState();
    close(pair_[1]);
    ProtoTest::TearDown();  // the scripted clock and sleeper go with the test
  }
  // The socket does not block, so bytes that did not fit would show up as a short count and fail
  // here instead of stalling the test.
  void put(const Bytes &bytes) {
    ASSERT_EQ(send(pair_[1], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  // Reads until recv returns no more data. This ends, instead of hanging, because the socket was
  // created non-blocking.
  std::vector<Sent> received() {
    Bytes all;
    unsigned char chunk[4096];
    ssize_t n;
    while ((n = recv(pair_[1], chunk, sizeof chunk, 0)) > 0) all.insert(all.end(), chunk, chunk + n);
    return splitPackets(all);
  }
  int pair_[2] = {-1, -1};
};

TEST_F(GBatchTest, PacketsThatArriveTogetherAreAcknowledgedTogether) {
  // All seven packets go in with a single send, so they are already waiting when the first one is
  // read. That is the condition under which acknowledgements are combined.
  Bytes together;
  for (unsigned q = 1; q <= 7; ++q) {
    const Bytes packet = dataPacket(q, 0, bytesOf("part " + std::to_string(q)), 32);
    together.insert(together.end(), packet.begin(), packet.end());
  }
  put(together);
  char buffer[64];
  unsigned length = 0;
  for (unsigned q = 1; q <= 7; ++q) {
    ASSERT_EQ(ggetpkt(testline::protocol(), buffer, &length), 0);
    EXPECT_EQ(std::string(buffer, length), "part " + std::to_string(q));
  }
  // Nothing more is expected from the peer; this call is there to release the acknowledgement
  // still owed. ACK 4 covers packets 1 to 4 and ACK 7 covers 5 to 7, so two packets answer seven.
  EXPECT_EQ(gmachine(testline::protocol(), 0), GResult::Continue);  // the next read
  const std::vector<Sent> out = received();
  // One acknowledgement when half the window was in, one for the rest.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].c, ackPacket(4)[4]);
  EXPECT_EQ(out[1].c, ackPacket(7)[4]);
}

TEST_F(GBatchTest, AnAcknowledgementStillOwedGoesBeforeTheClose) {
  // The far end reads messages once it has our CLOSE: an RR after it would
  // land in the middle of the closing exchange.
  put(dataPacket(1, 0, bytesOf("HY"), 32));
  char buffer[64];
  unsigned length = 0;
  // Taking the message leaves its acknowledgement owed. The peer's CLOSE is queued next, so
  // gclosepk finds both at once and has to settle the acknowledgement first.
  ASSERT_EQ(ggetpkt(testline::protocol(), buffer, &length), 0);
  put(closePacket());
  EXPECT_EQ(gclosepk(testline::protocol()), 0);
  const std::vector<Sent> out = received();
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[0].c, ackPacket(1)[4]);
  for (size_t i = 1; i < out.size(); ++i) EXPECT_EQ(out[i].type(), G_CLOSE) << i;
}

TEST_F(GBatchTest, AWindowOfPacketsLeavesInOneWrite) {
  // The opening exchange has already written to the line, so the test compares against this
  // starting count and not against zero.
  const unsigned long before = pipeStats().writes;
  const std::string data(20, 'w');
  for (unsigned q = 1; q <= 7; ++q) ASSERT_EQ(gsendpkt(testline::protocol(), data.data(), 20), 0);
  EXPECT_EQ(pipeStats().writes, before) << "held back until the line is read";
  // Polling the line pushes out what was held back: seven packets in a single write. Sent any
  // later than this, they would leave the peer waiting for data while we wait for its
  // acknowledgement.
  EXPECT_EQ(gmachine(testline::protocol(), 0), GResult::Continue);
  EXPECT_EQ(pipeStats().writes, before + 1);
  const std::vector<Sent> out = received();
  ASSERT_EQ(out.size(), 7u);
  for (unsigned q = 1; q <= 7; ++q) EXPECT_EQ(out[q - 1].xxx(), q % 8);
}

}  // namespace
