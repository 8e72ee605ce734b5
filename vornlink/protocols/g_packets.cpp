// The g protocol family's packets on the wire: framing (the six-byte
// header, the control byte, short packets), the checksum, and the search
// for the next header in what the line delivers.
//
// Nothing here does I/O of its own: bytes go through the context's line,
// time comes from its clock. Everything works in the context's fixed
// buffers and allocates nothing per packet.
#include "protocols/g_packets.h"

#include <bit>
#include <cstddef>
#include <cstring>

#include "log/fatal.h"
#include "lines/line.h"
#include "log/log.h"
#include "protocols/g_protocol.h"
#include "protocols/protocol.h"
#include "support/crc64.h"

using namespace gwire;

namespace {

// Drops the first n buffered bytes.
void consume(GState &g, unsigned n) {
  if (n >= g.bufferedBytes) {
    g.bufferedBytes = 0;
    return;
  }
  memmove(g.receiveBuffer, g.receiveBuffer + n, g.bufferedBytes - n);
  g.bufferedBytes -= n;
}

// What the header's XOR byte cannot tell: a control packet (K = 9) must
// carry its check value, 0xAAAA less its control byte, and a DATA packet's
// control byte must have bit 7 set. Either, when wrong, marks a false or
// damaged header: a false ACK or CLOSE found in the noise would move the
// window or end the conversation. A K of 0 or above 9 is left for the
// caller to reject as an invalid size.
bool headerIsPlausible(const unsigned char *h) {
  const unsigned c = h[4];
  if (h[1] == 9) return static_cast<unsigned>(h[2] | (h[3] << 8)) == ((0xAAAAu - c) & 0xFFFFu);
  if (h[1] >= 1 && h[1] <= 8) return (c & 0x80) != 0;
  return true;
}

}  // namespace

// Builds the header in front of the segment (frame + 6) and sends the whole
// packet: a DATA packet joins the output the line holds back (it leaves
// with the rest of the window, at the latest when the line is read), a
// control packet leaves at once. Returns the count, -1 when the line failed.
int sendFrame(ProtocolContext &ctx, unsigned char *frame, int type, unsigned yyy, unsigned xxx,
              unsigned length, unsigned size) {
  printmsg(5, "send packet type %d, yyy=%d, xxx=%d, len=%d, buf = %d", type, static_cast<int>(yyy),
           static_cast<int>(xxx), static_cast<int>(length), static_cast<int>(size));
  unsigned c;
  switch (type) {
    case G_DATA:
      c = 0x80 + 8 * (xxx & 7) + (yyy & 7);
      if (length < size) c |= 0x40;
      break;
    case G_CLOSE:
      c = 0x08;
      break;
    case G_NAK:
      c = 0x10 + (yyy & 7);
      break;
    case G_SRJ:
      c = 0x18;
      break;
    case G_ACK:
      c = 0x20 + (yyy & 7);
      break;
    case G_INITC:
    case G_INITA:
      c = 8 * type + (size & 7);
      break;
    case G_INITB: {
      unsigned s = 0;
      while (s < 7 && (MIN_SEGMENT << s) < size) ++s;
      c = 0x30 + s;
      break;
    }
    default:
      printmsg(0, "gspack: Invalid packet type %d", type);
      BUGOUT();
  }

  unsigned k;
  unsigned check;
  if (type == G_DATA) {
    unsigned doubled = MIN_SEGMENT;
    k = 1;
    while (doubled < size && k < 9) {
      doubled <<= 1;
      ++k;
    }
    if (doubled != size || k > 8) {
      printmsg(0, "Packet length error ... %d != %d for K = %d", static_cast<int>(doubled),
               static_cast<int>(size), static_cast<int>(k));
      BUGOUT();
    }
    check = (0xAAAAu - (gchecksum(frame + HEADER, size) ^ c)) & 0xFFFFu;
  } else {
    k = 9;
    check = (0xAAAAu - c) & 0xFFFFu;
  }
  frame[0] = DLE;
  frame[1] = static_cast<unsigned char>(k);
  frame[2] = static_cast<unsigned char>(check & 0xFF);
  frame[3] = static_cast<unsigned char>(check >> 8);
  frame[4] = static_cast<unsigned char>(c);
  frame[5] = static_cast<unsigned char>(frame[1] ^ frame[2] ^ frame[3] ^ frame[4]);

  const unsigned total = HEADER + (type == G_DATA ? size : 0);
  bool sent = ctx.line->queue(frame, total);
  if (type == G_DATA) {
    ctx.g.w.ackPending = 0;  // the packet carries the acknowledgement
  } else if (sent) {
    sent = ctx.line->flush();
  }
  if (!sent) {
    // Common when the peer hangs up right after the closing exchange; a
    // DATA packet that did not go out is reported by gsendpkt.
    printmsg(4, "gspack: Write of a type %d packet of %u bytes failed", type, total);
    return -1;
  }
  return static_cast<int>(total);
}

void gSendPendingAck(ProtocolContext &ctx) {
  GWindowState &w = ctx.g.w;
  if (w.ackPending == 0) return;
  printmsg(5, "*** ACK d %d", static_cast<int>(w.receiveLast));
  w.ackPending = 0;
  sendControl(ctx, G_ACK, w.receiveLast);
}

int sendControl(ProtocolContext &ctx, int type, unsigned yyy, unsigned size) {
  unsigned char frame[HEADER];
  return sendFrame(ctx, frame, type, yyy, 0, 0, size);
}

// Places data in a segment of the given size: a short packet gets its
// shortfall in one or two count bytes in front and zero bytes behind.
void fillSegment(unsigned char *segment, const char *data, unsigned length, unsigned size) {
  if (length >= size) {
    memcpy(segment, data, size);
    return;
  }
  const unsigned shortfall = size - length;
  unsigned countBytes;
  if (shortfall <= 127) {
    segment[0] = static_cast<unsigned char>(shortfall);
    countBytes = 1;
  } else {
    segment[0] = static_cast<unsigned char>((shortfall & 0x7F) | 0x80);
    segment[1] = static_cast<unsigned char>(shortfall >> 7);
    countBytes = 2;
  }
  if (length > 0) memcpy(segment + countBytes, data, length);
  memset(segment + countBytes + length, 0, size - countBytes - length);
}

uint32_t segmentCheck(unsigned sequence, const unsigned char *segment, unsigned size) {
  Crc64 crc;
  const unsigned char seq = static_cast<unsigned char>(sequence & 7);
  crc.update(&seq, 1);
  crc.update(segment, size - SEGMENT_CHECK);
  return static_cast<uint32_t>(crc.value());
}

void gResetReceiver(GState &g) {
  g.bufferedBytes = 0;
  g.headerFound = false;
}

namespace {

// The fold of the checksum step, out of line so that the compiler keeps it
// behind a branch rather than turning it into a select on every byte.
[[gnu::noinline]] uint16_t foldChecksum(uint16_t s, uint16_t x) { return static_cast<uint16_t>(s ^ x); }

}  // namespace

// The rotate-and-add checksum of a segment. For each byte b, with t the sum
// rotated left by one bit and m the count of bytes left (modulo 2^16):
//   s = t + b (mod 2^16);  x += s ^ m;  sum = s <= t ? s ^ x : s
// The new sum is folded with x only when the add carried or b is zero. Each
// step needs the last one's sum, so the loop cannot be split or vectorised;
// what it can do is keep the chain from sum to sum short. In 16-bit variables
// the masks vanish and the rotate is one instruction, and m comes from the
// pointer.
//
// A carry needs t within b of 2^16, so on most data the fold is rare: a
// branch predicted not taken leaves only the rotate and the add on the chain
// (x is summed beside it). Where zero bytes come often and irregularly the
// branch would be mispredicted at each, and a select (the whole step on the
// chain, but no branch) is cheaper. The loop takes the bytes in stretches of
// 16 and picks the form of each stretch by the folds in the one before: both
// forms give the same values, only the time differs.
uint16_t gchecksum(const unsigned char *bytes, unsigned count) {
  constexpr ptrdiff_t stretch = 16;
  constexpr unsigned mostFoldsForBranch = 2;
  uint16_t sum = 0xFFFF;
  uint16_t x = 0;
  const unsigned char *const end = bytes + count;
  const unsigned char *p = bytes;
  bool branching = true;
  while (p != end) {
    const unsigned char *const stop = end - p > stretch ? p + stretch : end;
    unsigned folds = 0;
    if (branching) {
      for (; p != stop; ++p) {
        const auto m = static_cast<uint16_t>(end - p);
        const uint16_t t = std::rotl(sum, 1);
        const auto s = static_cast<uint16_t>(t + *p);
        x = static_cast<uint16_t>(x + (s ^ m));
        sum = s;
        if (s <= t) [[unlikely]] {
          sum = foldChecksum(s, x);
          ++folds;
        }
      }
    } else {
      for (; p != stop; ++p) {
        const auto m = static_cast<uint16_t>(end - p);
        const uint16_t t = std::rotl(sum, 1);
        const auto s = static_cast<uint16_t>(t + *p);
        x = static_cast<uint16_t>(x + (s ^ m));
        const auto folded = static_cast<uint16_t>(s ^ x);
        folds += static_cast<unsigned>(s <= t);
        sum = s <= t ? folded : s;
      }
    }
    branching = folds <= mostFoldsForBranch;
  }
  return sum;
}

int gspack(ProtocolContext &ctx, int type, unsigned yyy, unsigned xxx, unsigned length, unsigned size,
           const char *data) {
  unsigned char *scratchFrame = ctx.g.scratchFrame;
  if (type != G_DATA) return sendFrame(ctx, scratchFrame, type, yyy, xxx, length, size);
  if (size > MAX_WIRE_SEGMENT) {
    printmsg(0, "Packet length error ... %d != %d for K = %d", static_cast<int>(size), static_cast<int>(size),
             9);
    BUGOUT();
  }
  if (data != nullptr && size > 0) memcpy(scratchFrame + HEADER, data, size);
  return sendFrame(ctx, scratchFrame, type, yyy, xxx, length, size);
}

int grpack(ProtocolContext &ctx, unsigned *yyy, unsigned *xxx, unsigned *length, char *buffer,
           unsigned timeout) {
  GState &g = ctx.g;
  unsigned char *receiveBuffer = g.receiveBuffer;
  if (!g.headerFound) {
    bool firstRead = true;
    time_t start = 0;
    unsigned scanned = 0;
    for (;;) {
      if (g.bufferedBytes < HEADER) {
        unsigned wait = timeout;
        if (firstRead) {
          start = ctx.now();
          firstRead = false;
        } else {
          const time_t spent = ctx.now() - start;
          wait = spent >= static_cast<time_t>(timeout) ? 0 : timeout - static_cast<unsigned>(spent);
          // A line that never stops sending garbage must not hold the
          // search past its time: once the time is up, give up after a
          // couple of packets' worth of bytes.
          if (wait == 0 && scanned > 2 * (HEADER + MAX_SEGMENT)) return G_EMPTY;
        }
        const unsigned wanted = HEADER - g.bufferedBytes;
        scanned += wanted;
        if (ctx.line->readAhead.used < wanted) gSendPendingAck(ctx);
        if (ctx.line->read(reinterpret_cast<char *>(receiveBuffer + g.bufferedBytes), wanted, wait) < wanted)
          return G_EMPTY;
        g.bufferedBytes = HEADER;
      }
      const void *dle = memchr(receiveBuffer, DLE, g.bufferedBytes);
      if (dle == nullptr) {
        g.bufferedBytes = 0;
        continue;
      }
      const unsigned skip = static_cast<unsigned>(static_cast<const unsigned char *>(dle) - receiveBuffer);
      if (skip > 0) {
        consume(g, skip);
        ++g.stats.resyncs;
        if (g.bufferedBytes < HEADER) continue;
      }
      const unsigned char *h = receiveBuffer;
      const unsigned check = h[1] ^ h[2] ^ h[3] ^ h[4] ^ h[5];
      printmsg(check == 0 ? 10 : 2, "prpkt %02x %02x %02x %02x %02x .. %02x ", h[1], h[2], h[3], h[4], h[5],
               check);
      if (check == 0 && headerIsPlausible(h)) {
        g.headerFound = true;
        break;
      }
      ++g.stats.badHeaders;
      printmsg(4, "*** bad pkt header ***");
      consume(g, 1);
    }

    if (receiveBuffer[1] == 9) {  // control packet
      const unsigned c = receiveBuffer[4];
      g.headerFound = false;
      consume(g, HEADER);
      // A control packet of type 0 would pass for an empty DATA packet,
      // which reads as the end of a file: never take one.
      if ((c >> 3) == G_DATA) {
        printmsg(0, "grpack: Invalid control packet 0x%02x", c);
        return G_ERROR;
      }
      if (buffer != nullptr) buffer[0] = '\0';
      *length = 0;
      *xxx = 0;
      *yyy = c & 7;
      const int type = static_cast<int>(c >> 3);
      printmsg(5, "receive packet type %d, yyy=%d, xxx=%d, len=%d", type, static_cast<int>(*yyy), 0, 0);
      return type;
    }
  }

  // DATA packet: the header is at the front of the buffer.
  if (buffer == nullptr) {
    printmsg(0, "grpack: Unexpected data packet!");
    g.bufferedBytes = 0;
    g.headerFound = false;
    return G_ERROR;
  }
  const unsigned k = receiveBuffer[1];
  const unsigned limit = ctx.receivePacketSize < MAX_SEGMENT ? ctx.receivePacketSize : MAX_SEGMENT;
  const unsigned size = (k >= 1 && k <= 8) ? (16u << k) : 0;
  if (size == 0 || size > limit) {
    printmsg(0, "grpack: Invalid packet size %d (%d)", static_cast<int>(k < 16 ? (16u << k) : 0),
             static_cast<int>(k));
    g.bufferedBytes = 0;
    g.headerFound = false;
    return G_ERROR;
  }
  const unsigned total = HEADER + size;
  if (g.bufferedBytes < total) {
    const unsigned wanted = total - g.bufferedBytes;
    if (ctx.line->readAhead.used < wanted) gSendPendingAck(ctx);
    if (ctx.line->read(reinterpret_cast<char *>(receiveBuffer + g.bufferedBytes), wanted, timeout) < wanted)
      return G_EMPTY;  // the header stays for the next call
    g.bufferedBytes = total;
  }
  g.headerFound = false;

  const unsigned c = receiveBuffer[4];
  *xxx = (c >> 3) & 7;
  *yyy = c & 7;
  const unsigned char *segment = receiveBuffer + HEADER;
  const unsigned check = receiveBuffer[2] | (receiveBuffer[3] << 8);
  const unsigned computed = (0xAAAAu - (gchecksum(segment, size) ^ c)) & 0xFFFFu;
  if (check != computed) {
    printmsg(4, "*** checksum error ***");
    consume(g, HEADER);  // the segment is searched for a new header next time
    return G_ERROR;
  }

  if (size < g.segmentSize && !g.otherShrinks && !g.w.variablePackets) {
    // A side that sends agreed-size segments always sends that size.
    g.otherShrinks = true;
    printmsg(2, "grpack: The other side shrinks its packets to their data (%u byte segment); ours follow",
             size);
  }

  unsigned dataLength = size;
  unsigned offset = 0;
  if (c & 0x40) {
    unsigned shortfall = segment[0];
    offset = 1;
    if (shortfall & 0x80) {
      shortfall = segment[1] * 128u + (shortfall & 0x7F);
      offset = 2;
    }
    // Two count bytes hold a shortfall of 128 or more: a smaller one in two
    // bytes is damage the checksum missed.
    if (shortfall > size || shortfall < offset || (offset == 2 && shortfall < 128)) {
      printmsg(0, "grpack: Invalid short packet count %u for %u byte segment", shortfall, size);
      consume(g, total);
      return G_ERROR;
    }
    dataLength = size - shortfall;
  }
  if (g.checkedSegments && (c & 0x40) != 0) {
    // A short segment's own check catches what the 16-bit checksum missed
    // (a full one is sent only while the line looks clean, and the file's
    // digest stands behind it).
    const unsigned char *stored = segment + size - SEGMENT_CHECK;
    const uint32_t check = static_cast<uint32_t>(stored[0]) | (static_cast<uint32_t>(stored[1]) << 8) |
                           (static_cast<uint32_t>(stored[2]) << 16) |
                           (static_cast<uint32_t>(stored[3]) << 24);
    if (offset + dataLength > size - SEGMENT_CHECK || check != segmentCheck(*xxx, segment, size)) {
      printmsg(4, "*** segment check error ***");
      ++g.stats.segmentChecks;
      consume(g, HEADER);
      return G_ERROR;
    }
  }
  if (dataLength > 0) memcpy(buffer, segment + offset, dataLength);
  *length = dataLength;
  consume(g, total);
  printmsg(5, "receive packet type %d, yyy=%d, xxx=%d, len=%d", G_DATA, static_cast<int>(*yyy),
           static_cast<int>(*xxx), static_cast<int>(dataLength));
  return G_DATA;
}
