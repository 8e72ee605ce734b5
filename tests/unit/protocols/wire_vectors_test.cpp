// Wire vectors of the packet protocols: g packets and checksums, the f
// encoding and its file checksum, t and e framing, and the protocol table.

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "support/testline.h"
#include "protocols/e_protocol.h"
#include "protocols/f_protocol.h"
#include "protocols/g_packets.h"
#include "protocols/t_protocol.h"
#include "support/protocol_support.h"

using namespace prototest;

namespace {

// ---------------------------------------------------------------------------
// Protocol table
// ---------------------------------------------------------------------------

TEST(ProtocolTable, RowsInOfferOrderWithNetworkOnlyFlags) {
  // The letters are gathered in table order, so the comparison below fixes the order of the rows
  // as well as their number. The row with letter 0 ends the table.
  std::string letters;
  for (const ProtocolEntry *row = protocolTable; row->letter != '\0'; ++row) {
    letters += row->letter;
    EXPECT_EQ(row->networkOnly, row->letter == 'e' || row->letter == 't') << row->letter;
    EXPECT_NE(row->getpkt, nullptr);
    EXPECT_NE(row->filepkt, nullptr);
  }
  EXPECT_EQ(letters, "gGfvet");
  EXPECT_EQ(protocolOffer(false), "gGfv");
  EXPECT_EQ(protocolOffer(true), "gGfvet");
  EXPECT_EQ(findProtocol('x'), nullptr);
  // The end row carries this very letter, so a search that compared before checking for the end
  // would return it.
  EXPECT_EQ(findProtocol('\0'), nullptr);
}

// Function pointers are compared rather than behaviour, so a row wired to another protocol's
// routine shows even where the two would act alike.
TEST(ProtocolTable, UseProtocolInstallsTheRow) {
  const ProtocolEntry *t = findProtocol('t');
  ASSERT_NE(t, nullptr);
  testline::protocol().use(*t);
  EXPECT_EQ(testline::protocol().letter(), 't');
  EXPECT_EQ(testline::protocol().row->getpkt, tgetpkt);
  EXPECT_EQ(testline::protocol().row->eofpkt, geofpkt);  // t borrows the g end of file and file start
  EXPECT_EQ(testline::protocol().row->filepkt, gfilepkt);
  EXPECT_EQ(findProtocol('G')->getpkt, ggetpkt);
  EXPECT_EQ(findProtocol('f')->eofpkt, feofpkt);
  EXPECT_EQ(findProtocol('e')->eofpkt, eeofpkt);
}

// ---------------------------------------------------------------------------
// g packets
// ---------------------------------------------------------------------------

TEST(GChecksum, KnownValues) {
  EXPECT_EQ(gchecksum(reinterpret_cast<const unsigned char *>("abc"), 3), 0x0133);
  // The checksum of a DATA packet from a table computed independently.
  Bytes segment(64, 0);
  // 0x18 is 24, the shortfall of 40 data bytes in a 64-byte segment. In the expected header the
  // check value 0xBA8B goes low byte first, the control byte 0xC8 is 0x80 for data, 0x40 for short
  // and 8 times packet number 1, and the last byte is the XOR of the four before it: 02 ^ 8B ^ BA
  // ^ C8 = FB.
  segment[0] = 0x18;
  for (unsigned i = 0; i < 40; ++i) segment[1 + i] = static_cast<unsigned char>(0x41 + i);
  const Bytes packet = dataPacket(1, 0, Bytes(segment.begin() + 1, segment.begin() + 41), 64);
  EXPECT_EQ(hex(Bytes(packet.begin(), packet.begin() + 6)), "10 02 8b ba c8 fb");
}

// The rotate-and-add loop as the g checksum was first written here, one
// masked step per byte: the reference the product's shorter loop has to
// match value for value.
uint16_t referenceGChecksum(const unsigned char *bytes, unsigned count) {
  unsigned sum = 0xFFFF;
  unsigned x = 0;
  unsigned m = count;
  for (unsigned i = 0; i < count; ++i) {
    const unsigned t = ((sum << 1) | (sum >> 15)) & 0xFFFF;
    sum = (t + bytes[i]) & 0xFFFF;
    x = (x + (sum ^ m)) & 0xFFFF;
    if (sum <= t) sum ^= x;
    m = (m - 1) & 0xFFFF;
  }
  return static_cast<uint16_t>(sum);
}

Bytes randomBytes(size_t count, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(count);
  for (unsigned char &c : bytes) c = static_cast<unsigned char>(random());
  return bytes;
}

TEST(GChecksum, PinnedValues) {
  Bytes ascending(1024);
  for (size_t i = 0; i < ascending.size(); ++i) ascending[i] = static_cast<unsigned char>(i);
  Bytes long70000(70000);  // past 65535: the down-counter wraps
  for (size_t i = 0; i < long70000.size(); ++i) long70000[i] = static_cast<unsigned char>(i * 7 + 3);
  const struct {
    const char *name;
    Bytes bytes;
    uint16_t sum;
  } cases[] = {
      {"empty", {}, 0xFFFF},
      {"one zero byte", {0x00}, 0x0001},
      {"one 0x01 byte", {0x01}, 0x0001},
      {"one 0xff byte", {0xFF}, 0x0001},
      {"abc", {'a', 'b', 'c'}, 0x0133},
      {"64 zero bytes", Bytes(64, 0x00), 0x34A4},
      {"64 0xff bytes", Bytes(64, 0xFF), 0x77E2},
      {"1024 ascending bytes", ascending, 0x7492},
      {"4096 zero bytes", Bytes(4096, 0x00), 0x68EB},
      {"4096 0xff bytes", Bytes(4096, 0xFF), 0x8780},
      {"70000 bytes", long70000, 0x15C8},
  };
  for (const auto &c : cases) {
    const unsigned count = static_cast<unsigned>(c.bytes.size());
    EXPECT_EQ(gchecksum(c.bytes.data(), count), c.sum) << c.name;
    EXPECT_EQ(referenceGChecksum(c.bytes.data(), count), c.sum) << c.name;
  }
}

TEST(GChecksum, MatchesTheReferenceAtEveryLengthTo4100) {
  // Patterns that take each side of the conditional fold (zero bytes always
  // fold, 0xff bytes mostly carry), at starts off any word boundary.
  const size_t longest = 4100;
  const size_t slack = 8;
  Bytes ascending(longest + slack);
  for (size_t i = 0; i < ascending.size(); ++i) ascending[i] = static_cast<unsigned char>(i);
  Bytes alternating(longest + slack);
  for (size_t i = 0; i < alternating.size(); ++i) alternating[i] = (i & 1) != 0 ? 0xFF : 0x00;
  // The loop changes its form by how often the fold came in the last 16
  // bytes: stretches thick and thin with zero bytes make it change back and
  // forth, at every offset within a stretch.
  Bytes changing = randomBytes(longest + slack, 6);
  for (size_t i = 0; i < changing.size(); ++i)
    if ((i / 23) % 2 == 1 && i % 3 != 0) changing[i] = 0x00;
  Bytes everyThird = randomBytes(longest + slack, 7);
  for (size_t i = 0; i < everyThird.size(); i += 3) everyThird[i] = 0x00;
  const struct {
    const char *name;
    Bytes bytes;
  } patterns[] = {
      {"random", randomBytes(longest + slack, 1)},
      {"random, stretches of zeros", changing},
      {"random, every third byte zero", everyThird},
      {"zero", Bytes(longest + slack, 0x00)},
      {"0xff", Bytes(longest + slack, 0xFF)},
      {"ascending", ascending},
      {"alternating 00 ff", alternating},
  };
  for (const auto &pattern : patterns) {
    for (const size_t start : {0, 1, 3, 7}) {
      for (unsigned count = 0; count <= longest; ++count) {
        const unsigned char *bytes = pattern.bytes.data() + start;
        ASSERT_EQ(gchecksum(bytes, count), referenceGChecksum(bytes, count))
            << pattern.name << ", start " << start << ", " << count << " bytes";
      }
    }
  }
}

TEST(GChecksum, MatchesTheReferenceOnRandomSegments) {
  const unsigned sizes[] = {32, 64, 128, 256, 512,  1024, 2048, 4096, 33,
                            63, 65, 127, 999, 1023, 1025, 4095, 4097};
  // Random bytes, with a stretch of mostly zero bytes every 256.
  Bytes data = randomBytes(64 * 4096 + 8, 2);
  for (size_t i = 0; i < data.size(); ++i)
    if (i % 256 >= 200 && i % 256 < 240 && i % 5 != 0) data[i] = 0x00;
  std::mt19937 random(3);
  for (const unsigned size : sizes) {
    for (int round = 0; round < 64; ++round) {
      const size_t at = random() % (data.size() - size);  // any alignment
      ASSERT_EQ(gchecksum(data.data() + at, size), referenceGChecksum(data.data() + at, size))
          << size << " bytes at " << at;
    }
  }
}

TEST(GChecksum, MatchesTheReferenceOverMillionsOfRandomBytes) {
  const Bytes data = randomBytes(4u << 20, 4);
  // The whole run in one call (the count far past 16 bits) ...
  const auto whole = static_cast<unsigned>(data.size());
  EXPECT_EQ(gchecksum(data.data(), whole), referenceGChecksum(data.data(), whole));
  // ... and cut into pieces of random length.
  std::mt19937 random(5);
  for (size_t at = 0; at < data.size();) {
    const auto count = static_cast<unsigned>(std::min<size_t>(random() % 8192, data.size() - at));
    ASSERT_EQ(gchecksum(data.data() + at, count), referenceGChecksum(data.data() + at, count))
        << count << " bytes at " << at;
    at += count + 1;
  }
}

// Adds the agreement on checked segments to the common setup. That flag lives in the protocol
// state, so it is cleared after each test; left set, it would change the packets of a later one.
class GPacketTest : public ProtoTest {
 protected:
  void TearDown() override {
    testline::protocol().g.checkedSegments = false;
    ProtoTest::TearDown();
  }
  // Opens g 64x7 as two nodes of ours do, with segment checks agreed.
  void openWithSegmentChecks() {
    // The flag has to be set before opening, as it stands for something the two ends have already
    // agreed. The last argument of openG is the far end's size code: 32 shifted left by it, so 1
    // means 64 bytes, 4 means 512 and 5 means 1024.
    testline::protocol().g.checkedSegments = true;
    openG(true, 'g', 7, 1);
  }
};

// A control packet's check value is 0xAAAA minus its control byte, sent low byte first. For ACK 5
// the control byte is 0x25, so the check is 0xAA85, and the closing XOR is 09 ^ 85 ^ AA ^ 25 = 03.
TEST_F(GPacketTest, ControlPacketsOnTheWire) {
  // The size column means different things by type. INITA and INITC carry the window in the low
  // three bits, so 7 and 3 go out as they are; INITB carries a packet size as a code, 64 as 1, 512
  // as 4 and 1024 as 5.
  struct Case {
    int type;
    unsigned yyy, size;
    const char *wire;
  } cases[] = {
      {G_ACK, 5, 0, "10 09 85 aa 25 03"},      {G_CLOSE, 0, 0, "10 09 a2 aa 08 09"},
      {G_NAK, 2, 0, "10 09 98 aa 12 29"},      {G_SRJ, 0, 0, "10 09 92 aa 18 29"},
      {G_INITA, 0, 7, "10 09 6b aa 3f f7"},    {G_INITA, 0, 3, "10 09 6f aa 3b f7"},
      {G_INITB, 0, 64, "10 09 79 aa 31 eb"},   {G_INITB, 0, 512, "10 09 76 aa 34 e1"},
      {G_INITB, 0, 1024, "10 09 75 aa 35 e3"}, {G_INITC, 0, 7, "10 09 7b aa 2f f7"},
  };
  for (const Case &c : cases) {
    // Drops whatever was written before, so that the comparison sees exactly one packet.
    line->takeOutput();
    EXPECT_EQ(gspack(testline::protocol(), c.type, c.yyy, 0, 0, c.size, nullptr), 6);
    EXPECT_EQ(hex(line->takeOutput()), c.wire) << "type " << c.type;
  }
}

// Size code k stands for 32 shifted left by k - 1, so 64 is 2 and 4096 is 8. gspack takes yyy
// before xxx while dataPacket takes xxx first, which is why 3, 4 here becomes 4, 3 below. The
// control byte is then 0x80 + 8 * 4 + 3 = 0xA3, without the 0x40 of a short packet.
TEST_F(GPacketTest, DataPacketSizeCodes) {
  struct Case {
    unsigned size, k;
  } cases[] = {{32, 1}, {64, 2}, {128, 3}, {256, 4}, {512, 5}, {1024, 6}, {2048, 7}, {4096, 8}};
  for (const Case &c : cases) {
    Bytes segment(c.size, 0x5A);
    line->takeOutput();
    EXPECT_EQ(gspack(testline::protocol(), G_DATA, 3, 4, c.size, c.size,
                     reinterpret_cast<const char *>(segment.data())),
              static_cast<int>(6 + c.size));
    const Bytes out = line->takeOutput();
    ASSERT_EQ(out.size(), 6 + c.size);
    EXPECT_EQ(out[1], c.k);
    EXPECT_EQ(out[4], 0x80 + 8 * 4 + 3);
    EXPECT_EQ(out, dataPacket(4, 3, segment, c.size)) << c.size;
  }
}

// Both calls end the process, so each runs in a child made by EXPECT_EXIT, which checks the exit
// code and the message. 100 is none of the segment sizes that have a code, and 12 is no packet
// type.
TEST_F(GPacketTest, ImpossibleSegmentSizeIsFatal) {
  char segment[128] = {};
  EXPECT_EXIT(gspack(testline::protocol(), G_DATA, 0, 1, 100, 100, segment), ::testing::ExitedWithCode(69),
              "Packet length error");
  EXPECT_EXIT(gspack(testline::protocol(), 12, 0, 0, 0, 0, nullptr), ::testing::ExitedWithCode(69),
              "Invalid packet type 12");
}

// A short segment starts with its shortfall, segment size minus data length. Up to 127 it takes
// one byte; above that the first byte holds the low seven bits with 0x80 set and the second the
// rest. For 1014 the low seven bits are 0x76, sent as 0xF6, and 1014 >> 7 is 7.
TEST_F(GPacketTest, ShortPacketCountBytes) {
  // The lengths sit where the form of the count changes: 63 in 64 leaves room for just the count
  // byte, 64 needs none, and 897 against 896 in 1024 is the step from one count byte to two. The v
  // row alone expects a segment smaller than the far end's size.
  struct Case {
    char letter;
    int16_t packetSize;
    unsigned peerCode;
    unsigned length;
    unsigned segment;
    Bytes countBytes;
  } cases[] = {
      {'g', 64, 1, 40, 64, {0x18}},             // one count byte
      {'g', 64, 1, 63, 64, {0x01}},             // shortfall of one
      {'g', 64, 1, 64, 64, {}},                 // full packet: no count
      {'G', 1024, 5, 10, 1024, {0xF6, 0x07}},   // shortfall 1014 in two bytes
      {'G', 1024, 5, 896, 1024, {0x80, 0x01}},  // shortfall 128: two bytes
      {'G', 1024, 5, 897, 1024, {0x7F}},        // shortfall 127: one byte
      {'v', 512, 4, 0, 32, {0x20}},             // empty packet in 32 bytes
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.letter << " length " << c.length);
    testline::settings().GPacketSize = c.packetSize;
    openG(true, c.letter, 7, c.peerCode);
    Bytes data(c.length);
    for (unsigned i = 0; i < c.length; ++i) data[i] = static_cast<unsigned char>(i * 7 + 1);
    ASSERT_EQ(gsendpkt(testline::protocol(), reinterpret_cast<const char *>(data.data()), c.length), 0);
    const Bytes out = line->takeOutput();
    ASSERT_EQ(out.size(), 6 + c.segment);
    const Bytes segment(out.begin() + 6, out.end());
    EXPECT_EQ(Bytes(segment.begin(), segment.begin() + static_cast<long>(c.countBytes.size())), c.countBytes);
    // Bit 0x40 of the control byte tells the reader that a count comes first; on a full segment it
    // must be clear, or the first data byte would be taken for one.
    EXPECT_EQ(out[4] & 0x40, c.length < c.segment ? 0x40 : 0);
    EXPECT_EQ(out, dataPacket(1, 0, data, c.segment));
    // Everything after the data is zero.
    for (size_t i = c.countBytes.size() + c.length; i < segment.size(); ++i) ASSERT_EQ(segment[i], 0) << i;
  }
}

// The two counters separate kinds of noise. Eight bytes of garbage, more than a header, are still
// one resync. In the last row each of the three stray DLE bytes begins a header that fails its
// check, which gives three bad headers; the byte after each is a DLE again, so no resync is
// counted.
TEST_F(GPacketTest, ReadsPacketsAfterNoiseAndBadHeaders) {
  testline::protocol().receivePacketSize = 64;
  openG(true, 'g', 7, 1);
  struct Case {
    const char *what;
    Bytes input;
    int type;
    unsigned yyy;
    uint32_t resyncs, badHeaders;
  } cases[] = {
      {"clean ACK", ackPacket(5), G_ACK, 5, 0, 0},
      {"garbage before", concat({bytesOf("xyz"), ackPacket(3)}), G_ACK, 3, 1, 0},
      {"garbage, a full header's worth", concat({bytesOf("garbage!"), nakPacket(2)}), G_NAK, 2, 1, 0},
      {"bad header byte 5", concat({Bytes{0x10, 9, 1, 2, 3, 4}, ackPacket(1)}), G_ACK, 1, 1, 1},
      {"DLE inside a bad header", concat({Bytes{0x10, 0x10, 0x10}, closePacket()}), G_CLOSE, 0, 0, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The counters would otherwise add up over the cases.
    testline::protocol().g.stats = GStats{};
    line->queue(c.input);
    // 9 does not fit the three bits of a sequence number, so an output that grpack left alone
    // would show.
    unsigned yyy = 9, xxx = 9, length = 9;
    EXPECT_EQ(grpack(testline::protocol(), &yyy, &xxx, &length, nullptr, 10), c.type);
    EXPECT_EQ(yyy, c.yyy);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(testline::protocol().g.stats.resyncs, c.resyncs);
    EXPECT_EQ(testline::protocol().g.stats.badHeaders, c.badHeaders);
    EXPECT_EQ(line->pending(), 0u);
  }
}

// The segment size may differ from packet to packet: 32 and 64 bytes are taken although 1024 was
// agreed. The last row is filled with 0x10, the byte that starts a header, to show that contents
// are not searched for headers in a good packet.
TEST_F(GPacketTest, ReadsDataPackets) {
  testline::settings().GPacketSize = 1024;
  openG(true, 'G', 7, 5);
  const Bytes text = bytesOf("hello, world");
  struct Case {
    Bytes input;
    unsigned xxx, yyy;
    Bytes data;
  } cases[] = {
      {dataPacket(1, 0, text, 32), 1, 0, text},
      {dataPacket(7, 6, Bytes(64, 0xEE), 64), 7, 6, Bytes(64, 0xEE)},
      {dataPacket(2, 1, Bytes(), 32), 2, 1, Bytes()},
      {dataPacket(3, 2, Bytes(10, 1), 1024), 3, 2, Bytes(10, 1)},
      {dataPacket(4, 3, Bytes(1024, 0x10), 1024), 4, 3, Bytes(1024, 0x10)},
  };
  for (const Case &c : cases) {
    line->queue(c.input);
    char buffer[1024];
    unsigned yyy = 9, xxx = 9, length = 9;
    ASSERT_EQ(grpack(testline::protocol(), &yyy, &xxx, &length, buffer, 10), G_DATA);
    EXPECT_EQ(xxx, c.xxx);
    EXPECT_EQ(yyy, c.yyy);
    ASSERT_EQ(length, c.data.size());
    EXPECT_EQ(Bytes(buffer, buffer + length), c.data);
  }
}

TEST_F(GPacketTest, RejectsUnacceptablePackets) {
  testline::settings().GPacketSize = 1024;
  openG(true, 'G', 7, 5);
  // The three bad size codes are put into a real packet and its XOR byte is computed again.
  // Without that the header would be skipped as noise and the size check never reached.
  Bytes bigK = dataPacket(1, 0, Bytes(10, 1), 32);
  bigK[1] = 7;  // 2048 bytes
  bigK[5] = static_cast<unsigned char>(bigK[1] ^ bigK[2] ^ bigK[3] ^ bigK[4]);
  Bytes zeroK = bigK;
  zeroK[1] = 0;
  zeroK[5] = static_cast<unsigned char>(zeroK[1] ^ zeroK[2] ^ zeroK[3] ^ zeroK[4]);
  Bytes hugeK = bigK;
  hugeK[1] = 200;
  hugeK[5] = static_cast<unsigned char>(hugeK[1] ^ hugeK[2] ^ hugeK[3] ^ hugeK[4]);
  // Short counts that do not fit their segment, with a valid checksum.
  auto withSegment = [](unsigned c, Bytes segment) {
    // Builds a 32-byte DATA packet that passes both the header check and the checksum, so the
    // short count is what gets refused. The check value of data is 0xAAAA minus the checksum XORed
    // with the control byte, cut to 16 bits.
    const unsigned check = (0xAAAAu - (gchecksum(segment.data(), 32) ^ c)) & 0xFFFFu;
    Bytes p = {0x10, 1, static_cast<unsigned char>(check & 0xFF), static_cast<unsigned char>(check >> 8),
               static_cast<unsigned char>(c)};
    p.push_back(static_cast<unsigned char>(p[1] ^ p[2] ^ p[3] ^ p[4]));
    p.insert(p.end(), segment.begin(), segment.end());
    return p;
  };
  Bytes countTooBig(32, 0);
  countTooBig[0] = 33;
  // The short bit is set but the shortfall is 0, which contradicts itself: a segment without a
  // shortfall is sent as a full packet.
  Bytes countZero(32, 0);
  Bytes twoByteCountOfOne(32, 0);
  twoByteCountOfOne[0] = 0x81;  // shortfall 1 cannot hold its two count bytes
  struct Case {
    const char *what;
    Bytes input;
    const char *message;
  } cases[] = {
      {"K = 7 beyond 1024", bigK, "grpack: Invalid packet size 2048 (7)"},
      {"K = 0", zeroK, "grpack: Invalid packet size"},
      {"K = 200", hugeK, "grpack: Invalid packet size"},
      {"count above segment", withSegment(0xC8, countTooBig), "Invalid short packet count 33"},
      {"count of zero", withSegment(0xC8, countZero), "Invalid short packet count 0"},
      {"two-byte count of one", withSegment(0xC8, twoByteCountOfOne), "Invalid short packet count 1"},
      {"control packet of type 0", controlPacket(0x03), "grpack: Invalid control packet 0x03"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    line->queue(c.input);
    char buffer[1024];
    unsigned yyy, xxx, length;
    testing::internal::CaptureStderr();
    EXPECT_EQ(grpack(testline::protocol(), &yyy, &xxx, &length, buffer, 10), G_ERROR);
    // All the cases return G_ERROR, so only the message shows that the intended check refused the
    // packet.
    EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos);
    // What is left of the packet is noise for the next header search.
    line->queue(ackPacket(2));
    // Bytes left from the refused packet may cost further G_ERROR results before the ACK is
    // reached, hence several tries. The yyy check after the loop fails if it was not found.
    for (int i = 0; i < 3; ++i) {
      const int type = grpack(testline::protocol(), &yyy, &xxx, &length, buffer, 10);
      if (type == G_ACK) break;
      ASSERT_EQ(type, G_ERROR);
    }
    EXPECT_EQ(yyy, 2u);
    // The queued bytes and the read position are reset together; a position left over from this
    // case would point into the next one's input.
    line->input.clear();
    line->inputRead = 0;
  }
}

// Damage the header's XOR byte cannot see: each of these used to be taken
// as a packet (a false ACK moves the window, a false CLOSE ends the
// conversation, a packet of the wrong kind or length puts wrong data in a
// file). A false header is skipped as noise: the real packet after it is
// the one read.
TEST_F(GPacketTest, DamageTheHeaderCheckMissesIsRefused) {
  testline::protocol().receivePacketSize = 64;
  openG(true, 'g', 7, 1);
  // A header whose XOR byte is made right again after the damage.
  auto fixXor = [](Bytes p) {
    p[5] = static_cast<unsigned char>(p[1] ^ p[2] ^ p[3] ^ p[4]);
    return p;
  };
  Bytes ackWrongCheck = ackPacket(3);
  // ACK 3 has control byte 0x23 and check value 0xAA87. This makes it 0xAA83, which would fit
  // 0x27, so check value and control byte disagree while the XOR byte, once repaired, is right.
  ackWrongCheck[2] ^= 0x04;  // the check value no longer fits C
  Bytes closeWrongCheck = closePacket();
  closeWrongCheck[3] ^= 0x01;
  Bytes ackBecameAck7 = ackPacket(3);
  ackBecameAck7[4] = 0x27;  // C damaged, the check value still that of ACK 3
  // A DATA header (K = 1) whose C lost bit 7, with the check value the
  // old reader computed (it set bit 7 itself before comparing).
  Bytes dataWithoutBit7 = dataPacket(1, 0, bytesOf("abc"), 32);
  dataWithoutBit7[4] &= 0x7F;
  // A short packet whose shortfall of 5 sits in two count bytes, with a
  // valid checksum: only damage the checksum missed gives this.
  Bytes segment(32, 0);
  // 0x85 0x00 decodes to a shortfall of 5, but a sender uses two bytes only from 128 up. The form
  // of the count is what gives the damage away.
  segment[0] = 0x85;
  segment[1] = 0x00;
  const unsigned c = 0xC8;
  const unsigned check = (0xAAAAu - (gchecksum(segment.data(), 32) ^ c)) & 0xFFFFu;
  // The last header byte is filled in by fixXor, which must run on the header before the segment
  // is added.
  Bytes twoByteCountOfFive = {0x10,
                              1,
                              static_cast<unsigned char>(check & 0xFF),
                              static_cast<unsigned char>(check >> 8),
                              static_cast<unsigned char>(c),
                              0};
  twoByteCountOfFive = fixXor(twoByteCountOfFive);
  twoByteCountOfFive.insert(twoByteCountOfFive.end(), segment.begin(), segment.end());
  // G_NAK as the first result means that the false header was skipped and the real NAK behind it
  // was read in the same call. G_ERROR means that the header passed and the packet was refused
  // only after its segment was read, so the NAK takes a second call.
  struct Case {
    const char *what;
    Bytes input;
    int firstType;  // what the first read returns
  } cases[] = {
      {"ACK with a wrong check value", fixXor(ackWrongCheck), G_NAK},
      {"CLOSE with a wrong check value", fixXor(closeWrongCheck), G_NAK},
      {"ACK 3 damaged into ACK 7", fixXor(ackBecameAck7), G_NAK},
      {"DATA control byte without bit 7", fixXor(dataWithoutBit7), G_NAK},
      {"two count bytes for a shortfall of 5", twoByteCountOfFive, G_ERROR},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    testline::protocol().g.stats = GStats{};
    line->queue(concat({k.input, nakPacket(2)}));
    char buffer[64];
    unsigned yyy = 9, xxx = 9, length = 9;
    testing::internal::CaptureStderr();
    int type = grpack(testline::protocol(), &yyy, &xxx, &length, buffer, 10);
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(type, k.firstType);
    if (k.firstType == G_ERROR) {
      EXPECT_NE(messages.find("Invalid short packet count 5"), std::string::npos) << messages;
      type = grpack(testline::protocol(), &yyy, &xxx, &length, buffer, 10);
      EXPECT_EQ(type, G_NAK);
    } else {
      EXPECT_GE(testline::protocol().g.stats.badHeaders, 1u);
    }
    // Whichever way the false packet was refused, the packet read last is the real NAK 2.
    EXPECT_EQ(yyy, 2u);
    EXPECT_EQ(line->pending(), 0u);
    line->input.clear();
    line->inputRead = 0;
    // The receiver keeps bytes of its own between calls, so emptying the line is not enough to
    // separate the cases.
    gResetReceiver(testline::protocol().g);
  }
}

// Checked segments (two nodes of ours): every short DATA segment ends in a
// check of its sequence number and contents, so that damage the 16-bit
// checksum misses is refused like a checksum error. Without the check the
// same damaged packet is taken. A full segment carries no check: the
// sender sends full ones only until the line shows trouble.
TEST_F(GPacketTest, CheckedSegmentsRefuseDamageTheChecksumMisses) {
  openWithSegmentChecks();
  ASSERT_EQ(testline::protocol().sendPacketSize, 64u);
  // 59 bytes are the most that a checked 64-byte segment holds: one count byte, the data and four
  // bytes of check.
  Bytes data(59);
  for (unsigned i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 37 + 11);
  ASSERT_EQ(gsendpkt(testline::protocol(), reinterpret_cast<const char *>(data.data()), 59), 0);
  const Bytes sent = line->takeOutput();
  ASSERT_EQ(sent.size(), 6u + 64u);
  EXPECT_EQ(sent[4] & 0x40, 0x40);  // short even with 59 bytes of data
  EXPECT_EQ(sent[6], 5);            // shortfall: the count byte and the check
  // The first argument is the packet's sequence number, so the same contents under another number
  // give another check. The value goes on the wire low byte first.
  const uint32_t check = segmentCheck(1, sent.data() + 6, 64);
  EXPECT_EQ(Bytes(sent.end() - 4, sent.end()),
            (Bytes{static_cast<unsigned char>(check), static_cast<unsigned char>(check >> 8),
                   static_cast<unsigned char>(check >> 16), static_cast<unsigned char>(check >> 24)}));

  // Two bit flips in the data that leave the g checksum as it was.
  Bytes damaged;
  const uint16_t sum = gchecksum(sent.data() + 6, 64);
  // Tries pairs of bits until the checksum comes out unchanged. The data starts at offset 7, after
  // six header bytes and the count byte. Neither the count nor the check at the end is touched, so
  // the damage is purely in the contents.
  for (unsigned first = 0; first < 59 * 8 && damaged.empty(); ++first)
    for (unsigned second = first + 1; second < 59 * 8 && damaged.empty(); ++second) {
      Bytes p = sent;
      p[7 + first / 8] = static_cast<unsigned char>(p[7 + first / 8] ^ (1 << (first % 8)));
      p[7 + second / 8] = static_cast<unsigned char>(p[7 + second / 8] ^ (1 << (second % 8)));
      if (gchecksum(p.data() + 6, 64) == sum) damaged = p;
    }
  ASSERT_FALSE(damaged.empty()) << "no damage the checksum misses";

  char buffer[64];
  unsigned yyy, xxx, length;
  // The last row is the control for the second: the same damaged bytes are taken as good data once
  // the check is switched off. The length is 59 there too, since the four check bytes lie within
  // the shortfall and look like padding.
  const struct {
    const char *what;
    Bytes input;
    bool checked;
    int type;
    unsigned length;
  } cases[] = {
      {"intact, checked", sent, true, G_DATA, 59},
      {"damaged, checked", damaged, true, G_ERROR, 0},
      {"full packet, checks agreed", dataPacket(1, 0, Bytes(64, 7), 64), true, G_DATA, 64},
      {"damaged, not checked", damaged, false, G_DATA, 59},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    testline::protocol().g.checkedSegments = c.checked;
    line->queue(c.input);
    testing::internal::CaptureStderr();
    EXPECT_EQ(grpack(testline::protocol(), &yyy, &xxx, &length, buffer, 10), c.type);
    testing::internal::GetCapturedStderr();
    if (c.type == G_DATA) {
      ASSERT_EQ(length, c.length);
      if (c.length == 59) {
        // An intact packet must give back the data, and the damaged one must not: a packet taken
        // without the check delivers wrong bytes.
        EXPECT_EQ(Bytes(buffer, buffer + length) == data, c.input == sent);
      }
    }
    line->input.clear();
    line->inputRead = 0;
    gResetReceiver(testline::protocol().g);
  }
}

// With checks agreed, full segments go out unchecked while the line is
// clean. The first sign of trouble (here a NAK) makes every later segment
// short and checked, 59 bytes of data in a 64-byte segment; data already
// cut to 64 bytes then goes in two packets.
TEST_F(GPacketTest, SegmentsAreCheckedFromTheFirstTroubleOn) {
  // The change is followed through three calls: a full packet on a clean line, the far end's NAK,
  // and the next full buffer. The packet size agreed at opening stays 64 until the NAK arrives.
  openWithSegmentChecks();
  const Bytes full(64, 0x5A);
  const char *bytes = reinterpret_cast<const char *>(full.data());

  ASSERT_EQ(gsendpkt(testline::protocol(), bytes, 64), 0);
  std::vector<Sent> packets = splitPackets(line->takeOutput());
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].c & 0x40, 0u) << "a full segment on a clean line is long, without a check";
  EXPECT_EQ(packets[0].segment, full);
  EXPECT_FALSE(testline::protocol().g.checkingSends);

  // The far end refuses packet 1: it is sent again as it was, and from
  // now on every segment is checked.
  line->queue(nakPacket(0));
  // The NAK is expected to be logged; capturing keeps that out of the test's output.
  testing::internal::CaptureStderr();
  // Handles the NAK. The output is taken only after the next send, so it holds the repeated packet
  // as well as the new ones.
  EXPECT_EQ(gmachine(testline::protocol(), 1), GResult::Continue);
  ASSERT_EQ(gsendpkt(testline::protocol(), bytes, 64), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(testline::protocol().g.checkingSends);
  // The lower size tells callers to cut later data to 59 bytes, so that each buffer fits a single
  // checked segment again.
  EXPECT_EQ(testline::protocol().sendPacketSize, 59u);
  packets = splitPackets(line->takeOutput());
  ASSERT_EQ(packets.size(), 3u);
  // The repeated packet keeps its number and its long form: it goes out as first built, even
  // though checking is now on.
  EXPECT_EQ(packets[0].xxx(), 1u);
  EXPECT_EQ(packets[0].c & 0x40, 0u) << "the resent packet";
  for (unsigned i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Numbers 2 and 3 follow the repeated packet 1. The 64 bytes are split 59 and 5, so the first
    // byte of each segment, the shortfall, is 5 and then 59.
    EXPECT_EQ(packets[i].xxx(), i + 1);
    EXPECT_EQ(packets[i].c & 0x40, 0x40u);
    ASSERT_EQ(packets[i].segment.size(), 64u);
    EXPECT_EQ(packets[i].segment[0], i == 1 ? 5 : 64 - 5);  // 59 bytes, then the other 5
    const uint32_t value = segmentCheck(i + 1, packets[i].segment.data(), 64);
    EXPECT_EQ(Bytes(packets[i].segment.end() - 4, packets[i].segment.end()),
              (Bytes{static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                     static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)}));
  }
}

TEST_F(GPacketTest, UnexpectedDataWithoutBuffer) {
  testline::protocol().receivePacketSize = 64;
  openG(true, 'g', 7, 1);
  line->queue(dataPacket(1, 0, bytesOf("abc"), 32));
  unsigned yyy, xxx, length;
  testing::internal::CaptureStderr();
  // A null buffer says that the caller expects control packets only. A data packet must then be
  // refused before anything is copied.
  EXPECT_EQ(grpack(testline::protocol(), &yyy, &xxx, &length, nullptr, 10), G_ERROR);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("grpack: Unexpected data packet!"),
            std::string::npos);
}

TEST_F(GPacketTest, ChecksumFailureKeepsSegmentForHeaderSearch) {
  testline::protocol().receivePacketSize = 64;
  openG(true, 'g', 7, 1);
  // A false packet whose segment hides a real ACK.
  Bytes hidden = concat({bytesOf("ab"), ackPacket(4)});
  // The segment holds 0x18 for the shortfall, the letters ab and then the six bytes of the ACK,
  // all inside 32 bytes.
  Bytes packet = dataPacket(1, 0, hidden, 32);
  packet[2] ^= 0xFF;  // break the check value
  packet[3] ^= 0xFF;  // (keeping the header's XOR right)
  line->queue(packet);
  char buffer[64];
  unsigned yyy, xxx, length;
  // The first call consumes the false packet and reports the bad checksum. The second finds the
  // ACK among the segment bytes that were kept, after skipping the count byte and two letters; if
  // the segment were thrown away, the ACK would be lost with it.
  EXPECT_EQ(grpack(testline::protocol(), &yyy, &xxx, &length, buffer, 10), G_ERROR);
  EXPECT_EQ(grpack(testline::protocol(), &yyy, &xxx, &length, buffer, 10), G_ACK);
  EXPECT_EQ(yyy, 4u);
  EXPECT_GE(testline::protocol().g.stats.resyncs, 1u);
}

// A timeout in the middle of a packet must not lose what has already come, or a slow line could
// not deliver a packet that arrives in pieces.
TEST_F(GPacketTest, EmptyKeepsPartialBytes) {
  testline::protocol().receivePacketSize = 64;
  openG(true, 'g', 7, 1);
  const Bytes data = bytesOf("partial arrival");
  const Bytes packet = dataPacket(1, 0, data, 64);
  char buffer[64];
  unsigned yyy, xxx, length;
  // Three bytes stop within the header, six exactly after it, and 40 within the 64-byte segment.
  for (size_t split : {size_t(3), size_t(6), size_t(40)}) {
    SCOPED_TRACE(split);
    line->queue(Bytes(packet.begin(), packet.begin() + static_cast<long>(split)));
    const time_t before = line->now;
    EXPECT_EQ(grpack(testline::protocol(), &yyy, &xxx, &length, buffer, 10), G_EMPTY);
    // The scripted line has a clock of its own, so the wait can be measured exactly and costs no
    // real time.
    EXPECT_EQ(line->now - before, 10);  // waited the timeout
    line->queue(Bytes(packet.begin() + static_cast<long>(split), packet.end()));
    ASSERT_EQ(grpack(testline::protocol(), &yyy, &xxx, &length, buffer, 10), G_DATA);
    EXPECT_EQ(Bytes(buffer, buffer + length), data);
  }
}

TEST_F(GPacketTest, HeaderSearchEndsOnAJammedLine) {
  testline::protocol().receivePacketSize = 64;
  openG(true, 'g', 7, 1);
  // Garbage without a header never stops coming: the search still ends.
  line->onIdle = [this] {
    // Runs when the reader has used up the input. It supplies more noise and lets a second pass,
    // so a search that ended only on silence would go on for good.
    line->queue(bytesOf("zzzzzz"));
    ++line->now;
  };
  unsigned yyy, xxx, length;
  EXPECT_EQ(grpack(testline::protocol(), &yyy, &xxx, &length, nullptr, 0), G_EMPTY);
  EXPECT_EQ(grpack(testline::protocol(), &yyy, &xxx, &length, nullptr, 5), G_EMPTY);
  // A header that follows is still found.
  line->onIdle = nullptr;
  line->queue(ackPacket(6));
  // Leftover noise may use up a few calls before the ACK is reached. Only G_EMPTY is accepted on
  // the way.
  for (int i = 0; i < 10; ++i) {
    const int type = grpack(testline::protocol(), &yyy, &xxx, &length, nullptr, 5);
    if (type == G_ACK) break;
    ASSERT_EQ(type, G_EMPTY);
  }
  EXPECT_EQ(yyy, 6u);
}

// ---------------------------------------------------------------------------
// f encoding, checksum and messages
// ---------------------------------------------------------------------------

TEST(FEncoding, ByteEncodings) {
  // The first character names the range and the second is moved into printable space: 00-1F become
  // 7a and the byte plus 0x40, 7A-7F become 7b and the byte minus 0x40, 80-9F 7c and minus 0x40,
  // A0-F9 7d and minus 0x80, FA-FF 7e and minus 0xC0. 20-79 stand for themselves. The rows take
  // the edges of each range.
  struct Case {
    unsigned byte;
    const char *encoded;
  } cases[] = {
      {0x00, "7a 40"}, {0x0A, "7a 4a"}, {0x1F, "7a 5f"}, {0x20, "20"},    {0x41, "41"},
      {0x79, "79"},    {0x7A, "7b 3a"}, {0x7F, "7b 3f"}, {0x80, "7c 40"}, {0x9F, "7c 5f"},
      {0xA0, "7d 20"}, {0xC1, "7d 41"}, {0xF9, "7d 79"}, {0xFA, "7e 3a"}, {0xFF, "7e 3f"},
  };
  for (const Case &c : cases) {
    char out[2];
    const unsigned n = fencode(static_cast<unsigned char>(c.byte), out);
    EXPECT_EQ(hex(Bytes(out, out + n)), c.encoded) << std::hex << c.byte;
  }
  // Every byte becomes printable characters only.
  for (unsigned b = 0; b < 256; ++b) {
    char out[2];
    const unsigned n = fencode(static_cast<unsigned char>(b), out);
    for (unsigned i = 0; i < n; ++i) {
      // Staying within 0x20 to 0x7E keeps the data clear of control characters and of the carriage
      // return that closes a line.
      EXPECT_GE(static_cast<unsigned char>(out[i]), 0x20);
      EXPECT_LE(static_cast<unsigned char>(out[i]), 0x7E);
    }
  }
}

// Opens f as the caller before each test and drops what that wrote, so that output() holds only
// what the test itself causes.
class FTest : public ProtoTest {
 protected:
  void SetUp() override {
    ProtoTest::SetUp();
    testline::protocol().use(*findProtocol('f'));
    ASSERT_EQ(fopenpk(testline::protocol(), true), 0);
    line->takeOutput();
  }
  std::string output() {
    const Bytes out = line->takeOutput();
    return std::string(out.begin(), out.end());
  }
};

TEST_F(FTest, OpenSwitchesFlowControlAndSettlesPacketSize) {
  // Above the limit of 1024: the sizes in use are capped while the setting is left alone.
  testline::settings().fPacketSize = 4000;
  // The caller, who speaks first, gives the far end a second to switch its
  // flow control on too; the answerer has nothing to wait for.
  time_t before = line->now;
  EXPECT_EQ(fopenpk(testline::protocol(), false), 0);
  EXPECT_EQ(line->now, before);
  EXPECT_EQ(fopenpk(testline::protocol(), true), 0);
  EXPECT_EQ(line->now - before, 1);
  EXPECT_TRUE(testline::flowControlOn());
  EXPECT_EQ(testline::settings().fPacketSize, 4000);  // the modem file keeps its value
  EXPECT_EQ(testline::protocol().sendPacketSize, 1024u);
  EXPECT_EQ(testline::protocol().receivePacketSize, 1024u);
  // Below the limit, so it is taken as it is.
  testline::settings().fPacketSize = 256;
  fopenpk(testline::protocol(), true);
  EXPECT_EQ(testline::protocol().receivePacketSize, 256u);
  EXPECT_EQ(fclosepk(testline::protocol()), 0);
  EXPECT_FALSE(testline::flowControlOn());

  // A network link has no flow control to wait for.
  line = &testline::useScript(true);
  // The clock is read again because line now points to another script.
  const time_t start = line->now;
  EXPECT_EQ(fopenpk(testline::protocol(), true), 0);
  EXPECT_EQ(line->now, start);
}

// The caller's wait after the protocol is chosen: the modem file's
// fstartdelay when set, else a second only on a line that is neither a
// network link nor a pty (a serial port; here a socketpair stands for
// one). The answerer never waits.
std::vector<unsigned> fSleeps;
void recordSleep(unsigned seconds) { fSleeps.push_back(seconds); }

TEST_F(FTest, StartDelayFollowsTheLineUnlessTheModemFileSetsIt) {
  enum class Kind { serialPort, ptyMaster, ptySlave, network };
  const struct {
    Kind kind;
    int16_t setting;  // fstartdelay; -1: not set
    bool master;
    std::vector<unsigned> sleeps;
  } cases[] = {
      {Kind::serialPort, -1, true, {1}}, {Kind::serialPort, -1, false, {}}, {Kind::ptyMaster, -1, true, {}},
      {Kind::ptySlave, -1, true, {}},    {Kind::network, -1, true, {}},     {Kind::serialPort, 0, true, {}},
      {Kind::serialPort, 3, true, {3}},  {Kind::ptySlave, 2, true, {2}},    {Kind::network, 2, true, {2}},
      {Kind::ptySlave, 2, false, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.kind) << " fstartdelay " << c.setting
                                      << (c.master ? " caller" : " answerer"));
    int first = -1, second = -1;
    const bool pty = c.kind == Kind::ptyMaster || c.kind == Kind::ptySlave;
    ASSERT_TRUE(testline::makeLine(pty ? testline::Transport::pty : testline::Transport::socketpair, &first,
                                   &second));
    testline::useDescriptor(c.kind == Kind::ptySlave ? second : first, c.kind == Kind::network);
    testline::settings().fStartDelay = c.setting;
    testline::protocol().sleeper = recordSleep;
    fSleeps.clear();
    EXPECT_EQ(fopenpk(testline::protocol(), c.master), 0);
    EXPECT_EQ(fSleeps, c.sleeps);
    close(first);
    close(second);
  }
  testline::settings().fStartDelay = -1;
}

// The end line is two tildes, the sum as four hex digits and a carriage return. An empty file
// gives the starting value ffff; a single zero byte happens to give the same.
TEST_F(FTest, ChecksumLines) {
  struct Case {
    Bytes data;
    const char *line;
  } cases[] = {
      {bytesOf("abc"), "~~02a7\r"},
      {Bytes{0x00}, "~~ffff\r"},  // bit 15 set: still four digits
      {Bytes(), "~~ffff\r"},
  };
  for (const Case &c : cases) {
    ffilepkt(testline::protocol(), true, c.data.size());
    if (!c.data.empty()) {
      ASSERT_EQ(fsendpkt(testline::protocol(), reinterpret_cast<const char *>(c.data.data()), c.data.size()),
                0);
    }
    // Queued before the call because feofpkt sends the end line and then waits for the answer. G
    // accepts the file.
    line->queue(std::string("G\r"));
    EXPECT_EQ(feofpkt(testline::protocol()), 0);
    std::string expected;
    for (unsigned char b : c.data) {
      char enc[2];
      expected.append(enc, fencode(b, enc));
    }
    EXPECT_EQ(output(), expected + c.line);
  }
  // The same sum taken step by step over the raw bytes, starting from 0xFFFF.
  uint16_t sum = 0xFFFF;
  for (unsigned char b : bytesOf("abc")) sum = fchecksumStep(sum, b);
  EXPECT_EQ(sum, 0x02A7);
}

// R at the start is enough to ask for the file again, whatever follows. Any other answer, or
// silence, is an error and not a request to resend.
TEST_F(FTest, EndOfFileAnswers) {
  struct Case {
    const char *answer;
    int result;
  } cases[] = {{"G\r", 0}, {"R\r", PROTO_RESEND}, {"RX\r", PROTO_RESEND}, {"X\r", -1}, {"", -1}};
  for (const Case &c : cases) {
    ffilepkt(testline::protocol(), true, 1);
    line->queue(std::string(c.answer));
    EXPECT_EQ(feofpkt(testline::protocol()), c.result) << c.answer;
  }
}

// In f the end of a file is its end line, so an empty packet has no meaning to send.
TEST_F(FTest, SendRejectsZeroLength) { EXPECT_EQ(fsendpkt(testline::protocol(), "x", 0), -1); }

// Both directions of the message line. The writer ends it with a carriage return, putting it in
// place of a newline; the reader drops control characters and clears the top bit, so 0xC3 is read
// as C and 0x8D as the carriage return.
TEST_F(FTest, Messages) {
  EXPECT_EQ(fwrmsg(testline::protocol(), "OK\n"), 0);
  EXPECT_EQ(output(), "OK\r");
  EXPECT_EQ(fwrmsg(testline::protocol(), "S a b"), 0);
  EXPECT_EQ(output(), "S a b\r");
  // Larger than 1023 characters, so the overflow below comes from the protocol's own limit and not
  // from this buffer.
  char buffer[1100];
  line->queue(std::string("\x01S\x02Y\n\r"));
  ASSERT_EQ(frdmsg(testline::protocol(), buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "SY");
  line->queue(std::string("\xC3Y\x8D"));  // parity bits cleared
  ASSERT_EQ(frdmsg(testline::protocol(), buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "CY");
  line->queue(
      std::string("\x7fS\xffN\x7f"
                  "2\r"));  // DEL, with or without parity, is dropped too
  ASSERT_EQ(frdmsg(testline::protocol(), buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "SN2");
  // 1023 characters fit; the 1024th overflows.
  line->queue(std::string(1023, 'a') + "\r");
  ASSERT_EQ(frdmsg(testline::protocol(), buffer, sizeof buffer), 0);
  EXPECT_EQ(strlen(buffer), 1023u);
  testing::internal::CaptureStderr();
  line->queue(std::string(1024, 'a'));
  EXPECT_EQ(frdmsg(testline::protocol(), buffer, sizeof buffer), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("frdmsg: buffer overflow"), std::string::npos);
  line->input.clear();
  line->inputRead = 0;
  // A smaller buffer is the limit.
  line->queue(std::string("abcdefgh\r"));
  EXPECT_EQ(frdmsg(testline::protocol(), buffer, 5), -1);
  // Of the five bytes one is kept for the closing NUL. The text that fitted stays readable
  // although the call fails.
  EXPECT_STREQ(buffer, "abcd");
  line->input.clear();
  line->inputRead = 0;
  // Timeout.
  line->queue(std::string("abc"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(frdmsg(testline::protocol(), buffer, sizeof buffer), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("frdmsg: timeout reading message"),
            std::string::npos);
}

// Encodes a file the way a sender does, with its end line.
std::string fStream(const Bytes &data, bool withEnd = true) {
  std::string s;
  uint16_t sum = 0xFFFF;
  for (unsigned char b : data) {
    char enc[2];
    s.append(enc, fencode(b, enc));
    // The sum runs over the raw bytes, not the encoded characters. For abc the result is abc~~02a7
    // and a carriage return.
    sum = fchecksumStep(sum, b);
  }
  // Callers that need a damaged end line leave this one out and add their own.
  if (withEnd) {
    char end[16];
    snprintf(end, sizeof end, "~~%04x\r", sum);
    s += end;
  }
  return s;
}

TEST_F(FTest, ReceivesEveryByteValue) {
  // 131 is odd, so each run of 256 bytes holds every value once; i / 256 shifts the pattern so
  // that the runs differ.
  Bytes data(3000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 131 + i / 256);
  line->queue(fStream(data));
  ffilepkt(testline::protocol(), false, 0);
  Bytes received;
  char buffer[1024];
  unsigned length = 0;
  std::vector<unsigned> lengths;
  do {
    ASSERT_EQ(fgetpkt(testline::protocol(), buffer, &length), 0);
    lengths.push_back(length);
    received.insert(received.end(), buffer, buffer + length);
  } while (length != 0);
  EXPECT_EQ(received, data);
  // Lengths count decoded bytes: 1024 + 1024 + 952 = 3000. The escapes make the stream itself
  // longer than that.
  EXPECT_EQ(lengths, (std::vector<unsigned>{1024, 1024, 952, 0}));
  EXPECT_EQ(output(), "G\r");
}

TEST_F(FTest, FilesEndingOnAPacketBoundary) {
  // The end line alone in a call: the end of the file is reported only
  // with the good answer sent.
  for (size_t size : {size_t(0), size_t(1024), size_t(2048)}) {
    SCOPED_TRACE(size);
    Bytes data(size, 'q');
    line->queue(fStream(data));
    ffilepkt(testline::protocol(), false, 0);
    char buffer[1024];
    unsigned length = 0;
    std::vector<unsigned> lengths;
    do {
      ASSERT_EQ(fgetpkt(testline::protocol(), buffer, &length), 0);
      lengths.push_back(length);
    } while (length != 0);
    // One call for each full packet and one for the end: 1, 2 and 3 calls for 0, 1024 and 2048
    // bytes.
    EXPECT_EQ(lengths.size(), size / 1024 + 1);
    EXPECT_EQ(output(), "G\r");
    EXPECT_EQ(line->pending(), 0u);
  }
}

TEST_F(FTest, ChecksumLineDoesNotOverwriteData) {
  // The data and its end line arrive in one call.
  line->queue(fStream(bytesOf("hello")));
  ffilepkt(testline::protocol(), false, 0);
  char buffer[1024];
  memset(buffer, 0, sizeof buffer);
  unsigned length = 0;
  ASSERT_EQ(fgetpkt(testline::protocol(), buffer, &length), 0);
  ASSERT_EQ(length, 5u);
  EXPECT_EQ(std::string(buffer, length), "hello");
  // The buffer was zeroed above, so a tilde or hex digit of the end line decoded into it would
  // show here.
  EXPECT_EQ(buffer[5], 0);
}

TEST_F(FTest, ParityBitsAreIgnored) {
  // Covers a plain character, both kinds of escape and a high byte. The final carriage return
  // keeps its top bit clear.
  std::string stream = fStream(bytesOf("A\x01z\xff"));
  for (char &c : stream)
    if (c != '\r') c = static_cast<char>(c | 0x80);
  line->queue(stream);
  ffilepkt(testline::protocol(), false, 0);
  char buffer[1024];
  unsigned length = 0;
  ASSERT_EQ(fgetpkt(testline::protocol(), buffer, &length), 0);
  EXPECT_EQ(std::string(buffer, length), "A\x01z\xff");
}

// Most of a file arrives in bytes the line already holds, which the
// receiver takes in runs; they must decode exactly as bytes read one at a
// time: parity bits cleared, escapes across a run's end, damage refused.
TEST_F(FTest, BytesTheLineAlreadyHoldsDecodeAlike) {
  // Holds escapes all through, so some of them fall across the edges of packets and runs.
  Bytes everyValue(3000);
  for (size_t i = 0; i < everyValue.size(); ++i)
    everyValue[i] = static_cast<unsigned char>(i * 131 + i / 256);
  const Bytes text = bytesOf(std::string(2500, 'k') + "tail");
  const struct Case {
    const char *what;
    std::string stream;
    Bytes expected;  // empty: refused
  } cases[] = {
      {"every byte value", fStream(everyValue), everyValue},
      {"plain text over packets", fStream(text), text},
      {"parity bits",
       [&] {
         std::string s = fStream(text);
         for (char &c : s)
           if (c != '\r') c = static_cast<char>(c | 0x80);
         return s;
       }(),
       text},
      {"a control character in a run",
       [&] {
         std::string s = fStream(text);
         // Position 700 lies well inside the plain characters, where the receiver could copy a
         // whole run without looking at each byte.
         s[700] = '\x01';
         return s;
       }(),
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // All but the end line's digits and carriage return are held by the
    // line; those five come by a read.
    ReadAhead &held = testline::line().readAhead;
    held.clear();
    // The five bytes left out are four hex digits and the carriage return, so the two tildes are
    // in hand and the rest of the end line has to be read. The copy below has no bound of its own:
    // the stream must fit the read-ahead buffer, and the first case encodes its 3000 bytes to
    // roughly 5000.
    const size_t inHand = c.stream.size() - 5;
    memcpy(held.data.data(), c.stream.data(), inHand);
    held.used = inHand;
    line->queue(c.stream.substr(inHand));
    ffilepkt(testline::protocol(), false, 0);
    Bytes received;
    char buffer[1024];
    unsigned length = 0;
    int rc = 0;
    do {
      rc = fgetpkt(testline::protocol(), buffer, &length);
      if (rc != 0) break;
      received.insert(received.end(), buffer, buffer + length);
    } while (length != 0);
    // Refusal means an error from fgetpkt together with the answer R, which asks for the file
    // again.
    if (c.expected.empty()) {
      EXPECT_NE(rc, 0);
      EXPECT_EQ(output(), "R\r");
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(received, c.expected);
      EXPECT_EQ(output(), "G\r");
    }
    held.clear();
    line->input.clear();
    line->inputRead = 0;
  }
}

// Whatever the damage, the receiver must log its reason, swallow the rest of the file, answer R
// once and be ready for the next file.
TEST_F(FTest, DamagedFilesAreAskedForAgain) {
  const std::string good = fStream(bytesOf("some file data"));
  std::string badSum = good;
  // The last hex digit, just before the carriage return. It is swapped for another valid digit, so
  // only the value is wrong and not the form.
  badSum[badSum.size() - 2] = badSum[badSum.size() - 2] == '0' ? '1' : '0';
  // How long the receiver waits: damage found before the end line is
  // skipped up to that line; without one, until the line falls silent.
  struct Case {
    // The waits are in seconds of the scripted clock. A case waits 20 when its stream has no
    // complete end line, since only silence then tells the receiver that the sender is done.
    const char *what;
    std::string stream;
    const char *message;
    time_t waits;
  } cases[] = {
      {"checksum mismatch", badSum, "fgetpkt: Checksum mismatch", 0},
      {"control character", "some\x01" + good.substr(5), "got control character ^A (x01)", 0},
      {"DEL then data", "so\x7fme" + good.substr(4), "Invalid special chracter 0x7f", 0},
      {"escape then escape", "so\x7a\x7bme" + good.substr(4), "Did not expect character", 0},
      {"end line without CR", good.substr(0, good.size() - 1) + "x", "Expected carriage return, not x", 20},
      {"end line cut short", good.substr(0, good.size() - 3), "Timeout reading 3 chars", 20},
      {"bad hex digits", fStream(bytesOf("abc"), false) + "~~02g7\r", "Checksum mismatch, told \"02g7\"", 0},
      // What the remote sent is shown escaped.
      {"control characters for hex digits", fStream(bytesOf("abc"), false) + "~~0\x1b\n7\r",
       "Checksum mismatch, told \"0^[^J7\"", 0},
      {"end line with ESC for CR", good.substr(0, good.size() - 1) + "\x1b",
       "Expected carriage return, not ^[ (x1b)", 20},
      {"DEL after an escape", "so\x7e\x7f" + good.substr(4), "Did not expect character \\177 (x7f)", 0},
      {"damage with no end line", "some\x01 data", "got control character", 20},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    line->input.clear();
    line->inputRead = 0;
    line->queue(c.stream);
    ffilepkt(testline::protocol(), false, 0);
    char buffer[1024];
    unsigned length = 0;
    const time_t before = line->now;
    testing::internal::CaptureStderr();
    int rc;
    // Good data may be handed out before the damage is found, so the calls go on until one fails
    // or reports the end.
    do {
      rc = fgetpkt(testline::protocol(), buffer, &length);
    } while (rc == 0 && length > 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, PROTO_RESEND);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_EQ(output(), "R\r");
    // Nothing of the bad file may be left, or it would be read as the start of the repeated one.
    EXPECT_EQ(line->pending(), 0u);
    EXPECT_EQ(line->now - before, c.waits);
    // The next file starts clean.
    line->queue(good);
    ffilepkt(testline::protocol(), false, 0);
    ASSERT_EQ(fgetpkt(testline::protocol(), buffer, &length), 0);
    EXPECT_EQ(std::string(buffer, length), "some file data");
    ASSERT_EQ(fgetpkt(testline::protocol(), buffer, &length), 0);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(output(), "G\r");
  }
}

// The data ends in a tilde before the two that start the end line, so the search must allow for a
// third one. The digits 12ab need not match, since the file is already refused. The literal is
// split after \x01 because the hex escape would otherwise take in the c and d.
TEST_F(FTest, SkippingEndsAtACompleteEndLine) {
  // After damage the receiver answers as soon as the sender's end line has
  // gone by, without waiting for the line to fall silent.
  line->queue(
      "ab\x01"
      "cd" +
      std::string("~~~12ab\r"));
  ffilepkt(testline::protocol(), false, 0);
  char buffer[1024];
  unsigned length;
  const time_t before = line->now;
  EXPECT_EQ(fgetpkt(testline::protocol(), buffer, &length), PROTO_RESEND);
  EXPECT_EQ(line->now, before);
  EXPECT_EQ(output(), "R\r");
}

// Silence in the middle of the data gives -1 and not PROTO_RESEND: there is nobody left to ask for
// another copy.
TEST_F(FTest, TimeoutFailsTheRead) {
  line->queue(std::string("abc"));
  ffilepkt(testline::protocol(), false, 0);
  char buffer[1024];
  unsigned length;
  testing::internal::CaptureStderr();
  EXPECT_EQ(fgetpkt(testline::protocol(), buffer, &length), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("fgetpkt: Timeout after 20 seconds"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// t framing
// ---------------------------------------------------------------------------

class TTest : public ProtoTest {
 protected:
  // t is opened as the caller, with its row installed first.
  void SetUp() override {
    ProtoTest::SetUp();
    testline::protocol().use(*findProtocol('t'));
    ASSERT_EQ(topenpk(testline::protocol(), true), 0);
  }
};

// Each packet is its length in four bytes, high byte first, and then the data without padding: 300
// is 0x012C. The output is fed back as input, so writer and reader are checked against each other
// as well as against the expected bytes.
TEST_F(TTest, PacketFraming) {
  EXPECT_EQ(testline::protocol().sendPacketSize, 1024u);
  EXPECT_EQ(testline::protocol().receivePacketSize, 1024u);
  struct Case {
    unsigned length;
    const char *head;
  } cases[] = {{300, "00 00 01 2c"}, {0, "00 00 00 00"}, {1, "00 00 00 01"}, {1024, "00 00 04 00"}};
  for (const Case &c : cases) {
    const Bytes data = harness::fileBytes(c.length, c.length);
    EXPECT_EQ(tsendpkt(testline::protocol(), reinterpret_cast<const char *>(data.data()), c.length), 0);
    const Bytes out = line->takeOutput();
    ASSERT_EQ(out.size(), 4 + c.length);
    EXPECT_EQ(hex(Bytes(out.begin(), out.begin() + 4)), c.head);
    EXPECT_EQ(Bytes(out.begin() + 4, out.end()), data);
    // And back.
    line->queue(out);
    char buffer[1024];
    // A value that no case expects, so that the empty packet's 0 must really have been stored.
    unsigned length = 99999;
    ASSERT_EQ(tgetpkt(testline::protocol(), buffer, &length), 0);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(Bytes(buffer, buffer + length), data);
  }
  EXPECT_EQ(geofpkt(testline::protocol()), 0);  // the borrowed end of file: an empty packet
  EXPECT_EQ(hex(line->takeOutput()), "00 00 00 00");
}

// The first length is 0x401 = 1025, one more than fits. The third has its top bit set and would be
// negative as a signed 32-bit number. Each must be refused from the header alone, before any data
// is read into the buffer.
TEST_F(TTest, OversizedLengthsAreRefused) {
  // The full 32 bits count: 65536 must not pass as an empty packet.
  for (const Bytes &head :
       {Bytes{0, 0, 4, 1}, Bytes{0, 1, 0, 0}, Bytes{0x80, 0, 0, 0x10}, Bytes{0, 0, 0xFF, 0xFF}}) {
    line->queue(head);
    char buffer[1024];
    unsigned length;
    testing::internal::CaptureStderr();
    EXPECT_EQ(tgetpkt(testline::protocol(), buffer, &length), -1) << hex(head);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("tgetpkt: Buffer overrun!  Wanted 1024 bytes"),
              std::string::npos);
  }
}

// The first input stops after two of the four length bytes, the second after two of the ten data
// bytes announced. Both are errors; a partial packet is not delivered.
TEST_F(TTest, ShortReadsFail) {
  char buffer[1024];
  unsigned length;
  line->queue(Bytes{0, 0});
  EXPECT_EQ(tgetpkt(testline::protocol(), buffer, &length), -1);
  line->input.clear();
  line->inputRead = 0;
  line->queue(Bytes{0, 0, 0, 10, 'a', 'b'});
  EXPECT_EQ(tgetpkt(testline::protocol(), buffer, &length), -1);
}

// A message and its closing NUL are rounded up to whole blocks of 512 bytes. 511 characters and
// the NUL fill one block exactly, 512 need a second, and 5000 take ten, 5120 bytes.
TEST_F(TTest, MessagesArePaddedToBlocks) {
  struct Case {
    size_t length;
    size_t wire;
  } cases[] = {{0, 512}, {10, 512}, {511, 512}, {512, 1024}, {1500, 1536}, {5000, 5120}};
  for (const Case &c : cases) {
    const std::string text = harness::messageText(c.length, c.length);
    EXPECT_EQ(twrmsg(testline::protocol(), text.c_str()), 0);
    const Bytes out = line->takeOutput();
    ASSERT_EQ(out.size(), c.wire) << c.length;
    EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(c.length)), text);
    // The padding is zeros, the first of which ends the text for the reader.
    for (size_t i = c.length; i < out.size(); ++i) ASSERT_EQ(out[i], 0);
    line->queue(out);
    std::vector<char> buffer(8192);
    ASSERT_EQ(trdmsg(testline::protocol(), buffer.data(), buffer.size()), 0);
    EXPECT_EQ(std::string(buffer.data()), text);
    EXPECT_EQ(line->pending(), 0u);
  }
}

TEST_F(TTest, MessageReadStopsAtTheBufferAndOnShortBlocks) {
  // Not a multiple of 512, so a second whole block would run past the end of the buffer.
  std::vector<char> buffer(600);
  line->queue(Bytes(5 * 512, 'x'));  // no NUL at all
  testing::internal::CaptureStderr();
  EXPECT_EQ(trdmsg(testline::protocol(), buffer.data(), buffer.size()), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("trdmsg: Command longer than 600 bytes"),
            std::string::npos);
  line->input.clear();
  line->inputRead = 0;
  Bytes partial(512, 'y');
  // One whole block and 300 bytes of the next. The message reports 512, as the broken block does
  // not count.
  partial.resize(812, 'y');
  line->queue(partial);
  testing::internal::CaptureStderr();
  EXPECT_EQ(trdmsg(testline::protocol(), buffer.data(), buffer.size()), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("trdmsg: Command read failed with 512 bytes read"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// e framing
// ---------------------------------------------------------------------------

class ETest : public ProtoTest {
 protected:
  // e is opened as the caller, with its row installed first.
  void SetUp() override {
    ProtoTest::SetUp();
    testline::protocol().use(*findProtocol('e'));
    ASSERT_EQ(eopenpk(testline::protocol(), true), 0);
  }
};

// A file starts with its length as decimal digits in 20 bytes, padded with NULs. 4294967296 is 2
// to the power of 32 and would come out as 0 if the size were cut to 32 bits.
TEST_F(ETest, LengthField) {
  struct Case {
    uint64_t size;
    const char *digits;
  } cases[] = {{0, "0"}, {2500, "2500"}, {4294967296ull, "4294967296"}};
  for (const Case &c : cases) {
    ASSERT_EQ(efilepkt(testline::protocol(), true, c.size), 0);
    const Bytes out = line->takeOutput();
    ASSERT_EQ(out.size(), 20u);
    Bytes expected(20, 0);
    memcpy(expected.data(), c.digits, strlen(c.digits));
    EXPECT_EQ(out, expected);
  }
}

// e puts no end mark on the wire: the receiver counts bytes against the length field. 2500 bytes
// come as 1024, 1024 and 452, and the next call reports the end without reading.
TEST_F(ETest, FilesArriveInPacketsThenEnd) {
  struct Case {
    size_t size;
    std::vector<unsigned> lengths;
  } cases[] = {{0, {0}}, {1, {1, 0}}, {1024, {1024, 0}}, {2500, {1024, 1024, 452, 0}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes data = harness::fileBytes(c.size, c.size);
    ASSERT_EQ(efilepkt(testline::protocol(), true, c.size), 0);
    size_t offset = 0;
    while (offset < c.size) {
      const unsigned chunk = static_cast<unsigned>(std::min<size_t>(1024, c.size - offset));
      ASSERT_EQ(esendpkt(testline::protocol(), reinterpret_cast<const char *>(data.data() + offset), chunk),
                0);
      offset += chunk;
    }
    EXPECT_EQ(eeofpkt(testline::protocol()), 0);
    // What the sender wrote becomes the receiver's input, with four foreign bytes behind it to
    // show that the receiver stops at the announced length.
    line->queue(line->takeOutput());
    line->queue(bytesOf("next"));
    ASSERT_EQ(efilepkt(testline::protocol(), false, 0), 0);
    Bytes received;
    std::vector<unsigned> lengths;
    char buffer[1024];
    unsigned length;
    do {
      ASSERT_EQ(egetpkt(testline::protocol(), buffer, &length), 0);
      lengths.push_back(length);
      received.insert(received.end(), buffer, buffer + length);
    } while (length != 0);
    EXPECT_EQ(lengths, c.lengths);
    EXPECT_EQ(received, data);
    EXPECT_EQ(line->pending(), 4u);  // the bytes after the file stay
    line->input.clear();
    line->inputRead = 0;
  }
}

// The field has to be parsed within its own 20 bytes, since digits may fill it and leave no NUL. A
// field of NULs alone is refused and does not count as length 0, which is sent as the digit 0. The
// last row is above 18446744073709551615, the largest 64-bit number.
TEST_F(ETest, LengthFieldIsReadWithinItsTwentyBytes) {
  struct Case {
    Bytes field;
    bool ok;
    uint64_t length;
  } cases[] = {
      {concat({bytesOf("5"), Bytes(19, 0)}), true, 5},
      {bytesOf("00000000000000000012"), true, 12},  // no NUL in the field
      {concat({bytesOf("  42"), Bytes(16, 0)}), true, 42},
      {concat({bytesOf("x1"), Bytes(18, 0)}), false, 0},
      {Bytes(20, 0), false, 0},
      {bytesOf("99999999999999999999"), false, 0},  // beyond 64 bits
  };
  for (const Case &c : cases) {
    line->input.clear();
    line->inputRead = 0;
    line->queue(c.field);
    // The file itself, as long as its field says. The bytes queued after it must still be there at
    // the end.
    line->queue(Bytes(c.length < 100 ? c.length : 0, 'd'));
    line->queue(bytesOf("tail"));
    ASSERT_EQ(efilepkt(testline::protocol(), false, 0) == 0, c.ok) << hex(c.field);
    if (!c.ok) continue;
    char buffer[1024];
    unsigned length;
    ASSERT_EQ(egetpkt(testline::protocol(), buffer, &length), 0);
    EXPECT_EQ(length, c.length);
    ASSERT_EQ(egetpkt(testline::protocol(), buffer, &length), 0);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(line->pending(), 4u);
  }
}

// The remote's length field, when it is no length, is logged with its
// control characters escaped; the NULs that pad it are left out.
TEST_F(ETest, AnInvalidLengthFieldIsLoggedEscaped) {
  // Only the NULs at the end count as padding. One between other characters belongs to what was
  // sent and is shown as ^@.
  struct Case {
    Bytes field;
    const char *shown;
  } cases[] = {
      {concat({bytesOf("1\x1b[2J\n"), Bytes(14, 0)}), "Invalid file length \"1^[[2J^J\"\n"},
      {concat({bytesOf("12"), Bytes(1, 0), bytesOf("qq"), Bytes(15, 0)}), "Invalid file length \"12^@qq\"\n"},
      {concat({Bytes(19, 0x7f), bytesOf("\xff")}), "\"\\177\\177\\177"},
  };
  for (const Case &c : cases) {
    line->input.clear();
    line->inputRead = 0;
    line->queue(c.field);
    testing::internal::CaptureStderr();
    EXPECT_NE(efilepkt(testline::protocol(), false, 0), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.shown), std::string::npos) << hex(c.field) << log;
    // A raw escape character must not reach the log: a terminal showing it would obey the
    // sequence, and the one in the first row clears the screen.
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  }
}

// Five of the ten announced bytes are sent, so the end of file is refused. The refusal leaves the
// count as it was: after the other five bytes the same call succeeds.
TEST_F(ETest, EndOfFileChecksTheCount) {
  ASSERT_EQ(efilepkt(testline::protocol(), true, 10), 0);
  ASSERT_EQ(esendpkt(testline::protocol(), "abcde", 5), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(eeofpkt(testline::protocol()), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("I don't think we're done!  done = 5, length = 10"),
            std::string::npos);
  ASSERT_EQ(esendpkt(testline::protocol(), "fghij", 5), 0);
  EXPECT_EQ(eeofpkt(testline::protocol()), 0);
}

// A message goes out with a NUL at its end, while the reader also accepts a carriage return or a
// newline. An empty message is an error, and so is input that stops before any end, though what
// came is left in the buffer.
TEST_F(ETest, Messages) {
  EXPECT_EQ(ewrmsg(testline::protocol(), "S x y"), 0);
  EXPECT_EQ(line->takeOutput(), concat({bytesOf("S x y"), Bytes{0}}));
  // Inputs that hold a NUL are built with an explicit length or by appending, since a plain
  // literal would be cut at its first NUL.
  struct Case {
    std::string input;
    int rc;
    const char *text;
  } cases[] = {
      {std::string("SY\0", 3), 0, "SY"},
      {"CY\r", 0, "CY"},
      {"HY\n", 0, "HY"},
      {"\xC8Y\r", 0, "HY"},  // parity cleared
      {std::string("\0", 1), -1, ""},
      {"no end", -1, "no end"},
      {std::string(1024, 'm') + '\0', -1, nullptr},  // longer than the packet size allows
      {std::string(1023, 'm') + '\0', 0, nullptr},
  };
  for (const Case &c : cases) {
    line->input.clear();
    line->inputRead = 0;
    line->queue(c.input);
    // Far more than 1024 bytes, so the limit that separates the last two cases is the protocol's
    // and not the buffer's.
    std::vector<char> buffer(4096);
    EXPECT_EQ(erdmsg(testline::protocol(), buffer.data(), buffer.size()), c.rc) << c.input.size();
    if (c.text != nullptr) {
      EXPECT_STREQ(buffer.data(), c.text);
    }
  }
  line->input.clear();
  line->inputRead = 0;
  line->queue(std::string("abcdef\0", 7));
  // Room for three characters and the NUL; the longer message is an error, but the part that fits
  // is still terminated.
  char small[4];
  EXPECT_EQ(erdmsg(testline::protocol(), small, sizeof small), -1);
  EXPECT_STREQ(small, "abc");
}

}  // namespace
