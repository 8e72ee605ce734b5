// Helpers shared by the protocol unit tests: packets built the way a peer
// builds them, and a scripted g peer.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lines/line.h"
#include "protocols/g_protocol.h"
#include "protocols/protocol.h"
#include "session/session_stats.h"
#include "log/log.h"
#include "modem/modem_file.h"
#include "support/protocol_harness.h"
#include "support/testline.h"

namespace prototest {

using Bytes = std::vector<unsigned char>;

inline Bytes bytesOf(const std::string &text) { return Bytes(text.begin(), text.end()); }

inline std::string hex(const Bytes &bytes) {
  std::string out;
  char item[4];
  for (unsigned char b : bytes) {
    snprintf(item, sizeof item, "%02x ", b);
    out += item;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// A control packet with control byte c.
inline Bytes controlPacket(unsigned c) {
  // The check is 0xAAAA minus the control byte, sent low byte first, and the last header byte is
  // the XOR of the four after 0x10. ackPacket(3) has c = 0x23, check 0xAA87 and goes out as 10 09
  // 87 aa 23 07.
  const unsigned check = (0xAAAAu - c) & 0xFFFFu;
  Bytes p = {0x10, 9, static_cast<unsigned char>(check & 0xFF), static_cast<unsigned char>(check >> 8),
             static_cast<unsigned char>(c)};
  p.push_back(static_cast<unsigned char>(p[1] ^ p[2] ^ p[3] ^ p[4]));
  return p;
}
// n must stay within 0 to 7, as it shares the byte with the type in the upper bits: 0x20 + 8 would
// already be 0x28, the code initC uses.
inline Bytes ackPacket(unsigned n) { return controlPacket(0x20 + n); }
inline Bytes nakPacket(unsigned n) { return controlPacket(0x10 + n); }
inline Bytes closePacket() { return controlPacket(0x08); }
inline Bytes initA(unsigned window) { return controlPacket(0x38 + window); }
inline Bytes initB(unsigned sizeCode) { return controlPacket(0x30 + sizeCode); }
inline Bytes initC(unsigned window) { return controlPacket(0x28 + window); }

// A DATA packet carrying data in a segment of the given size.
inline Bytes dataPacket(unsigned xxx, unsigned yyy, const Bytes &data, unsigned size) {
  Bytes segment(size, 0);
  unsigned c = 0x80 + 8 * xxx + yyy;
  // A short segment sets 0x40 in c and begins with the number of unused bytes: 3 bytes in a
  // segment of 64 give segment[0] = 61 and the data from index 1.
  if (data.size() < size) {
    c |= 0x40;
    const unsigned shortfall = size - static_cast<unsigned>(data.size());
    unsigned at = 1;
    if (shortfall <= 127) {
      segment[0] = static_cast<unsigned char>(shortfall);
    } else {
      // Low seven bits first, with 0x80 saying that a second byte follows: a shortfall of 200
      // becomes 0xC8, 0x01.
      segment[0] = static_cast<unsigned char>((shortfall & 0x7F) | 0x80);
      segment[1] = static_cast<unsigned char>(shortfall >> 7);
      at = 2;
    }
    std::copy(data.begin(), data.end(), segment.begin() + at);
  } else {
    // Data longer than the segment is cut to its first size bytes.
    std::copy(data.begin(), data.begin() + size, segment.begin());
  }
  // Finds k with 32 << (k - 1) equal to size, so 64 gives 2. Size has to be a power of two from 32
  // up, or k announces a longer segment than the packet carries.
  unsigned k = 1;
  while ((32u << (k - 1)) < size) ++k;
  // The checksum runs over the whole segment, count and zero padding included, and is mixed with
  // the final c, so 0x40 must be set before this.
  const unsigned check = (0xAAAAu - (gchecksum(segment.data(), size) ^ c)) & 0xFFFFu;
  Bytes p = {0x10, static_cast<unsigned char>(k), static_cast<unsigned char>(check & 0xFF),
             static_cast<unsigned char>(check >> 8), static_cast<unsigned char>(c)};
  p.push_back(static_cast<unsigned char>(p[1] ^ p[2] ^ p[3] ^ p[4]));
  p.insert(p.end(), segment.begin(), segment.end());
  return p;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// One packet as we wrote it, taken apart.
struct Sent {
  // k is 9 for a control packet, otherwise the size code. type() gives 0 for data, else the upper
  // bits of c: 0x23 is type 4 with yyy 3.
  unsigned k, c;
  Bytes segment;
  bool isData() const { return k != 9; }
  unsigned type() const { return isData() ? 0 : c >> 3; }
  unsigned xxx() const { return (c >> 3) & 7; }
  unsigned yyy() const { return c & 7; }
};

// Splits written bytes into packets (every packet goes out whole).
inline std::vector<Sent> splitPackets(const Bytes &out) {
  std::vector<Sent> packets;
  size_t i = 0;
  while (i + 6 <= out.size()) {
    EXPECT_EQ(out[i], 0x10) << "at " << i;
    Sent s{out[i + 1], out[i + 4], {}};
    // The inverse of k in dataPacket: 16 << 2 is 64.
    size_t size = s.k == 9 ? 0 : (16u << s.k);
    s.segment.assign(out.begin() + static_cast<long>(i) + 6,
                     out.begin() + static_cast<long>(std::min(out.size(), i + 6 + size)));
    packets.push_back(s);
    i += 6 + size;
  }
  // Leftover bytes shorter than a header stop the loop early, and a cut-off segment pushes i past
  // the end; both show up here.
  EXPECT_EQ(i, out.size());
  return packets;
}

class ProtoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness::setModemDefaults();
    // Has to follow setModemDefaults, which is declared to switch the carrier test on.
    testline::setCarrierDetect(false);
    debugLevel = 1;
    terminateProcessing = false;
    testline::session().stats = HostStats{};
    line = &testline::useScript();
  }
  void TearDown() override {
    // useScript put its own clock and sleep functions into the shared protocol context; they must
    // not outlast the test.
    testline::protocol().clock = nullptr;
    testline::protocol().sleeper = nullptr;
  }
  // Opens the g family against a peer whose three INIT packets are queued.
  void openG(bool master, char letter, unsigned peerWindow, unsigned peerSizeCode) {
    const ProtocolEntry *row = findProtocol(letter);
    ASSERT_NE(row, nullptr);
    testline::protocol().use(*row);
    // The packets are queued before gopenpk because a scripted read does not wait: with too little
    // input it reports a timeout at once.
    line->queue(concat({initA(peerWindow), initB(peerSizeCode), initC(peerWindow)}));
    // A failed ASSERT leaves only openG, not the test that called it.
    ASSERT_EQ(gopenpk(testline::protocol(), master, letter), 0);
    // Drops what the opening wrote, so that a test sees only its own traffic.
    line->takeOutput();
  }
  testline::Script *line = nullptr;
};

}  // namespace prototest
