// The g protocol family's sliding window machine (gopenpk, gsendpkt,
// ggetpkt, gmachine, gclosepk) and the messages over its packets.
//
// Nothing here does I/O of its own: bytes go through the context's line,
// time comes from its clock. The window bookkeeping works in the context's
// fixed buffers and allocates nothing per packet.

#include "log/fatal.h"
#include "protocols/g_protocol.h"
#include "protocols/g_packets.h"

using namespace gwire;

#include <algorithm>
#include <cstring>

#include "lines/line.h"
#include "protocols/protocol.h"
#include "log/log.h"
#include "modem/modem_file.h"

namespace {

// The start-up exchange: each side sends INITA, INITB and INITC and takes
// the peer's three, in whatever order they come. The numbers show in the log.
enum class OpenState : int {
  Timeout = 0,      // nothing arrived in time
  InvalidType = 1,  // a packet other than an INIT
  Restart = 2,      // start the exchange over
  StartSlave = 3,   // the slave waits for the master's INITA
  StartMaster = 4,  // the master begins with its INITA
  Receive = 5,      // wait for the next packet
  GotInitA = 6,
  SendInitA = 7,
  GotInitB = 8,
  SendInitB = 9,
  GotInitC = 10,
  SendInitC = 11,
  Open = 12,  // all six exchanged
};

// What the start-up exchange has seen so far (the log shows the bits).
constexpr unsigned SENT_INITA = 0x01, SENT_INITB = 0x02, SENT_INITC = 0x04;
constexpr unsigned GOT_INITA = 0x10, GOT_INITB = 0x20, GOT_INITC = 0x40;

inline unsigned nextSeq(unsigned q) { return (q + 1) % 8; }

// q lies in the circular range [lower, upper).
inline bool between(unsigned lower, unsigned q, unsigned upper) {
  return ((q - lower) & 7) < ((upper - lower) & 7);
}

unsigned timeoutSeconds(const ProtocolContext &ctx) {
  return ctx.modem->gPacketTimeout > 0 ? static_cast<unsigned>(ctx.modem->gPacketTimeout) : 1;
}
unsigned maxErrors(const ProtocolContext &ctx) {
  return ctx.modem->maxErr > 0 ? static_cast<unsigned>(ctx.modem->maxErr) : 1;
}

void addErrors(ProtocolContext &ctx) {
  ctx.counts().errors += ctx.g.w.consecutiveErrors;
  ctx.g.w.consecutiveErrors = 0;
}

// Damage or loss on the line (a NAK, a resend, a packet refused): with
// checked segments agreed, every segment we send from now on is checked.
// Full segments went unchecked until here, the file digest behind them.
void checkSendsFromNowOn(ProtocolContext &ctx) {
  GState &g = ctx.g;
  if (!g.checkedSegments || g.checkingSends) return;
  g.checkingSends = true;
  ctx.sendPacketSize = g.segmentSize - CHECKED_RESERVE;
  printmsg(2, "gmachine: Trouble on the line, every segment checked from packet %ld on",
           static_cast<long>(ctx.counts().packets));
}

}  // namespace

int gopenpk(ProtocolContext &ctx, bool master, char letter) {
  GState &g = ctx.g;
  GWindowState &w = g.w;
  unsigned packet = GetGPacket(*ctx.modem, MAX_SEGMENT, letter);
  // The wire only knows powers of two from 32 up.
  unsigned rounded = MIN_SEGMENT;
  while (rounded * 2 <= packet && rounded < MAX_SEGMENT) rounded *= 2;
  packet = rounded;
  ctx.receivePacketSize = packet;
  ctx.sendPacketSize = packet;
  unsigned defaultWindow = 8192 / (packet + HEADER);
  if (defaultWindow > 7) defaultWindow = 7;
  if (defaultWindow < 1) defaultWindow = 1;
  w = GWindowState{};
  w.windowSize = GetGWindow(*ctx.modem, defaultWindow, letter);
  if (w.windowSize < 1) w.windowSize = 1;
  if (w.windowSize > 7) w.windowSize = 7;
  w.variablePackets = letter == 'v' || ctx.modem->flags[MODEM_VARIABLEPACKET];
  w.sendLower = 1;
  w.sendNext = 1;
  w.receiveLast = 0;
  w.receiveUpper = w.windowSize - 1;
  w.outstanding = 0;
  w.consecutiveErrors = 0;
  w.nakHoldoff = 0;
  g.stats = GStats{};
  for (GState::OutSlot &slot : g.outSlots) {
    slot.size = 0;
    slot.length = 0;
    slot.sendTime = 0;
  }
  for (GState::InSlot &slot : g.inSlots) {
    slot.length = 0;
    slot.arrived = false;
  }
  gResetReceiver(g);

  const unsigned timeout = timeoutSeconds(ctx);
  OpenState state = master ? OpenState::StartMaster : OpenState::StartSlave;
  unsigned flags = 0;
  unsigned yyy = 0, xxx = 0, length = 0;
  for (;;) {
    printmsg(4, "gopenpk: I State = %2d, flag = 0x%02x", static_cast<int>(state), flags);
    switch (state) {
      case OpenState::Timeout:
        ++g.stats.timeouts;
        state = OpenState::Restart;
        break;
      case OpenState::InvalidType:
        ++g.stats.invalidTypes;
        state = OpenState::Restart;
        break;
      case OpenState::Restart:
        printmsg(2, "gopenpk: Restarting initialize sequence");
        ++w.consecutiveErrors;
        flags = 0;
        state = OpenState::SendInitA;
        break;
      case OpenState::StartSlave:
        state = OpenState::Receive;
        break;
      case OpenState::StartMaster:
        state = OpenState::SendInitA;
        break;
      case OpenState::Receive: {
        const int type = grpack(ctx, &yyy, &xxx, &length, nullptr, timeout);
        switch (type) {
          case G_INITA:
            printmsg(5, "**got INITA");
            state = OpenState::GotInitA;
            break;
          case G_INITB:
            printmsg(5, "**got INITB");
            state = OpenState::GotInitB;
            break;
          case G_INITC:
            printmsg(5, "**got INITC");
            state = OpenState::GotInitC;
            break;
          case G_EMPTY:
            printmsg(4, "**got EMPTY");
            state = OpenState::Timeout;
            break;
          case G_CLOSE:
            printmsg(4, "**got CLOSE");
            sendControl(ctx, G_CLOSE, 0);
            return -1;
          default:
            printmsg(4, "**got SCREW UP");
            state = OpenState::InvalidType;
            break;
        }
        if (!ctx.line->checkCarrier()) {
          if (ctx.line->alive()) printmsg(0, "gopenpk: Modem carrier lost");  // else said by the line
          return -1;
        }
        break;
      }
      case OpenState::GotInitA: {
        const unsigned window = yyy == 0 ? 1 : yyy;  // a window of 0 counts as 1
        if (window < w.windowSize) {
          w.windowSize = window;
          w.receiveUpper = window - 1;
        }
        flags = (flags & SENT_INITA) | GOT_INITA;
        state = (flags & SENT_INITA) ? OpenState::SendInitB : OpenState::SendInitA;
        break;
      }
      case OpenState::SendInitA:
        sendControl(ctx, G_INITA, 0, w.windowSize);
        flags = (flags & GOT_INITA) | SENT_INITA;
        state = OpenState::Receive;
        break;
      case OpenState::GotInitB:
        if ((flags & (SENT_INITA | GOT_INITA)) == (SENT_INITA | GOT_INITA)) {
          const unsigned announced = MIN_SEGMENT << yyy;
          if (announced < ctx.sendPacketSize) ctx.sendPacketSize = announced;
          flags = (flags & SENT_INITB) | GOT_INITB;
          state = (flags & SENT_INITB) ? OpenState::SendInitC : OpenState::SendInitB;
        } else {
          state = OpenState::Restart;
        }
        break;
      case OpenState::SendInitB:
        sendControl(ctx, G_INITB, 0, ctx.receivePacketSize);
        flags = (flags & (GOT_INITA | GOT_INITB | SENT_INITA)) | SENT_INITB;
        state = OpenState::Receive;
        break;
      case OpenState::GotInitC:
        if ((flags & (SENT_INITB | GOT_INITB)) == (SENT_INITB | GOT_INITB)) {
          const unsigned window = yyy == 0 ? 1 : yyy;
          if (window < w.windowSize) {
            printmsg(0, "Unexpected INITC window size of %d", static_cast<int>(w.windowSize));
            w.windowSize = window;
            w.receiveUpper = window - 1;
          }
          flags = (flags & SENT_INITC) | GOT_INITC;
          state = (flags & SENT_INITC) ? OpenState::Open : OpenState::SendInitC;
        } else {
          state = OpenState::Restart;
        }
        break;
      case OpenState::SendInitC:
        sendControl(ctx, G_INITC, 0, w.windowSize);
        flags = (flags & (GOT_INITB | GOT_INITC | SENT_INITB)) | SENT_INITC;
        state = (flags & GOT_INITC) ? OpenState::Open : OpenState::Receive;
        break;
      case OpenState::Open:
        w.consecutiveErrors = 0;
        w.nakHoldoff = 0;
        // Full segments go unchecked until the line shows trouble.
        g.segmentSize = ctx.sendPacketSize;
        g.checkingSends = false;
        g.otherShrinks = false;
        printmsg(2, "%s packets, Window size %d, Receive packet %d, Send packet %d",
                 w.variablePackets ? "Variable" : "Fixed", static_cast<int>(w.windowSize),
                 static_cast<int>(ctx.receivePacketSize), static_cast<int>(ctx.sendPacketSize));
        w.lastActivity = ctx.now();
        return 0;
    }
    if (terminateProcessing) {
      printmsg(0, "gopenpk: Terminated by user");
      return -1;
    }
    if (w.consecutiveErrors >= maxErrors(ctx)) {
      addErrors(ctx);
      printmsg(0, "gopenpk: Consecutive error limit of %ld exceeded, %ld total errors",
               static_cast<long>(maxErrors(ctx)), static_cast<long>(ctx.counts().errors));
      return -1;
    }
  }
}

namespace {

// Puts one packet of at most the segment's data into the window and sends
// it; checked tells whether the segment ends in its own check.
int sendOnePacket(ProtocolContext &ctx, const char *data, unsigned length, bool checked) {
  GState &g = ctx.g;
  GWindowState &w = g.w;
  GState::OutSlot &slot = g.outSlots[w.sendNext];
  const unsigned reserve = checked ? CHECKED_RESERVE : 0;
  unsigned size = g.segmentSize;
  if (w.variablePackets || g.otherShrinks) {
    // The smallest segment that holds the data (and the check's room).
    const unsigned needed = length + (reserve > 0 ? reserve : 1);
    while (size / 2 >= needed && size > MIN_SEGMENT) size /= 2;
  }
  if (size < MIN_SEGMENT) {
    printmsg(0, "gsendpkt: Bad packet size %d, data length %d", static_cast<int>(size),
             static_cast<int>(length));
    size = MIN_SEGMENT;
  }
  fillSegment(slot.frame + HEADER, data, length, size);
  if (reserve > 0) {
    unsigned char *check = slot.frame + HEADER + size - SEGMENT_CHECK;
    const uint32_t value = segmentCheck(w.sendNext, slot.frame + HEADER, size);
    for (unsigned i = 0; i < SEGMENT_CHECK; ++i) check[i] = static_cast<unsigned char>(value >> (8 * i));
  }
  slot.size = size;
  slot.length = length;
  slot.sendTime = ctx.now();
  ++w.outstanding;
  const unsigned sequence = w.sendNext;
  w.sendNext = nextSeq(w.sendNext);
  if (sendFrame(ctx, slot.frame, G_DATA, w.receiveLast, sequence, length, size) < 0) {
    printmsg(0, "gsendpkt: Write of packet %d failed", static_cast<int>(sequence));
    return -1;
  }
  return 0;
}

}  // namespace

int gsendpkt(ProtocolContext &ctx, const char *data, unsigned length) {
  GState &g = ctx.g;
  GWindowState &w = g.w;
  if (length > g.segmentSize || g.segmentSize > MAX_SEGMENT) {
    printmsg(0, "gsendpkt: Invalid packet length %u for packet size %u", length, g.segmentSize);
    BUGOUT();
  }
  // Usually one packet; two when the line turned bad while this data was
  // being cut to the full segment, which a checked one cannot hold.
  do {
    if (w.outstanding > 0) {
      // Take in the acknowledgements that have already arrived; with the
      // window full, wait for one (the packets held back leave first, and
      // the wait gives way as soon as a packet arrives).
      if ((ctx.line->readAhead.used > 0 || g.bufferedBytes > 0) && gmachine(ctx, 0) != GResult::Continue)
        return -1;
      while (w.outstanding >= w.windowSize)
        if (gmachine(ctx, timeoutSeconds(ctx)) != GResult::Continue) return -1;
    }
    // Between nodes that agreed on checks, only a full segment may go
    // without one, and only while the line has shown no trouble.
    const bool checked = g.checkedSegments && (g.checkingSends || length < g.segmentSize);
    const unsigned piece = checked ? std::min(length, g.segmentSize - CHECKED_RESERVE) : length;
    if (sendOnePacket(ctx, data, piece, checked) != 0) return -1;
    data += piece;
    length -= piece;
  } while (length > 0);
  return 0;
}

int ggetpkt(ProtocolContext &ctx, char *buffer, unsigned *length) {
  GState &g = ctx.g;
  GWindowState &w = g.w;
  const unsigned timeout = timeoutSeconds(ctx);
  unsigned tries = maxErrors(ctx);
  time_t start = ctx.now();
  while (!g.inSlots[w.receiveLast].arrived && tries > 0) {
    if (gmachine(ctx, timeout) != GResult::Continue) return -1;
    if (g.inSlots[w.receiveLast].arrived) break;
    if (ctx.now() - start >= static_cast<time_t>(timeout)) {
      --tries;
      printmsg(4, "ggetpkt: Timeout %ld waiting for inbound packet %ld",
               static_cast<long>(maxErrors(ctx) - tries), static_cast<long>(ctx.counts().packets) + 1);
      ++g.stats.timeouts;
      start = ctx.now();
    }
  }
  GState::InSlot &slot = g.inSlots[w.receiveLast];
  if (!slot.arrived) {
    printmsg(0, "ggetpkt: Remote host failed to respond after %ld seconds",
             static_cast<long>(timeout) * static_cast<long>(maxErrors(ctx)));
    gclosepk(ctx);
    return -1;
  }
  if (slot.length > 0) memcpy(buffer, slot.data, slot.length);
  *length = slot.length;
  slot.arrived = false;
  w.receiveUpper = nextSeq(w.receiveUpper);
  return 0;
}

GResult gmachine(ProtocolContext &ctx, unsigned timeout) {
  GState &g = ctx.g;
  GWindowState &w = g.w;
  const unsigned packetTimeout = timeoutSeconds(ctx);
  bool closeNeeded = false;
  bool done = false;
  bool firstOutOfOrder = true;
  while (!done) {
    bool resend = false;
    bool nak = false;
    const uint32_t packetsBefore = ctx.counts().packets;
    if (debugLevel >= 10)
      printmsg(10, "* send %d < W < %d, receive %d < W < %d, error %d, packet %ld",
               static_cast<int>(w.sendLower), static_cast<int>(w.sendNext), static_cast<int>(w.receiveLast),
               static_cast<int>(w.receiveUpper), static_cast<int>(w.consecutiveErrors),
               static_cast<long>(ctx.counts().packets));

    const unsigned expected = nextSeq(w.receiveLast);
    unsigned yyy = 0, xxx = 0, length = 0;
    const int type = grpack(ctx, &yyy, &xxx, &length, g.inSlots[expected].data, timeout);
    const time_t now = ctx.now();
    bool acknowledge = false;

    switch (type) {
      case G_CLOSE:
        ++ctx.counts().packets;
        printmsg(4, "**got CLOSE");
        closeNeeded = true;
        done = true;
        break;

      case G_EMPTY:
        printmsg(timeout == 0 ? 8 : 4, "**got EMPTY");
        if (!ctx.line->checkCarrier()) {
          if (ctx.line->alive()) printmsg(0, "gmachine: Modem carrier lost");  // else said by the line
          ++w.consecutiveErrors;
          closeNeeded = true;
        }
        if (terminateProcessing) {
          printmsg(0, "gmachine: User aborted processing");
          closeNeeded = true;
        }
        if (g.outSlots[w.sendLower].sendTime != 0 &&
            now - g.outSlots[w.sendLower].sendTime >= static_cast<time_t>(packetTimeout)) {
          printmsg(4, "*** timeout %d (%ld)", static_cast<int>(w.sendLower),
                   static_cast<long>(ctx.counts().packets));
          ++w.consecutiveErrors;
          ++g.stats.timeouts;
          resend = true;
        } else if (w.outstanding == 0 && now - w.lastActivity >= static_cast<time_t>(packetTimeout)) {
          nak = true;
        }
        done = true;
        break;

      case G_DATA:
        printmsg(5, "**got DATA %d %d", static_cast<int>(yyy), static_cast<int>(xxx));
        if (xxx == expected && g.inSlots[w.receiveLast].arrived) {
          // The packet before it has not been taken yet: a second one would
          // overwrite the order. Leave it unacknowledged; it comes again.
          printmsg(4, "gmachine: Packet %d held back, packet %d not yet taken", static_cast<int>(xxx),
                   static_cast<int>(w.receiveLast));
        } else if (xxx == expected) {
          --w.nakHoldoff;
          ++ctx.counts().packets;
          w.lastActivity = now;
          w.receiveLast = xxx;
          g.inSlots[xxx].arrived = true;
          g.inSlots[xxx].length = length;
          firstOutOfOrder = true;
          // Acknowledgements are cumulative: one goes out for the last packet
          // taken before the line has to be read again (grpack), or as soon
          // as half the window is in.
          if (++w.ackPending >= (w.windowSize + 1) / 2) gSendPendingAck(ctx);
          done = true;
        } else {
          if (firstOutOfOrder || now - w.lastActivity >= static_cast<time_t>(packetTimeout)) {
            nak = true;
            ++g.stats.outOfSequence;
            firstOutOfOrder = false;
          }
          printmsg(4, "*** unexpect %d ne %d (%d - %d)", static_cast<int>(xxx), static_cast<int>(expected),
                   static_cast<int>(w.receiveLast), static_cast<int>(w.receiveUpper));
        }
        acknowledge = w.outstanding > 0;
        break;

      case G_NAK:
        ++w.consecutiveErrors;
        ++g.stats.naksReceived;
        printmsg(5, "**got NAK %d", static_cast<int>(yyy));
        resend = true;
        acknowledge = true;
        break;

      case G_ACK:
        printmsg(5, "**got ACK %d", static_cast<int>(yyy));
        acknowledge = true;
        break;

      case G_ERROR:
        printmsg(4, "*** got BAD CHK");
        ++g.stats.naksSent;
        w.nakHoldoff = 0;
        nak = true;
        break;

      default:
        ++g.stats.invalidTypes;
        ++w.consecutiveErrors;
        printmsg(4, "*** got SCREW UP");
        break;
    }

    if (acknowledge) {
      bool acknowledged = false;
      while (between(w.sendLower, yyy, w.sendNext)) {
        ++ctx.counts().packets;
        printmsg(5, "*** ACK %d", static_cast<int>(w.sendLower));
        g.outSlots[w.sendLower].sendTime = 0;
        w.lastActivity = now;
        --w.outstanding;
        w.sendLower = nextSeq(w.sendLower);
        acknowledged = true;
      }
      if (acknowledged)
        done = true;
      else if (type == G_ACK && !done)
        printmsg(4, "*** ACK for bad packet %d (%d - %d)", static_cast<int>(yyy),
                 static_cast<int>(w.sendLower), static_cast<int>(w.sendNext));
    }

    if (resend) {
      for (unsigned q = w.sendLower; q != w.sendNext; q = nextSeq(q)) {
        GState::OutSlot &slot = g.outSlots[q];
        ++g.stats.resent;
        if (slot.size == 0) {
          printmsg(0, "gmachine: Transmit of 0 length packet (%d %d)", static_cast<int>(w.receiveLast),
                   static_cast<int>(q));
          BUGOUT();
        }
        sendFrame(ctx, slot.frame, G_DATA, w.receiveLast, q, slot.length, slot.size);
        printmsg(5, "*** resent %d", static_cast<int>(q));
        slot.sendTime = now;
        w.lastActivity = now;
      }
    }

    if (nak) {
      ++w.consecutiveErrors;
      if (w.nakHoldoff < 1 || now - w.lastActivity >= static_cast<time_t>(packetTimeout)) {
        printmsg(5, "*** NAK d %d", static_cast<int>(w.receiveLast));
        sendControl(ctx, G_NAK, w.receiveLast);
        ++g.stats.naksSent;
        w.lastActivity = now;
        w.nakHoldoff = static_cast<int16_t>(w.windowSize + 1);
      }
    }

    if (w.consecutiveErrors != 0) checkSendsFromNowOn(ctx);
    if ((closeNeeded || ctx.counts().packets != packetsBefore) && w.consecutiveErrors != 0) {
      printmsg(4, "gmachine: Packet %ld had %ld errors during transfer",
               static_cast<long>(ctx.counts().packets), static_cast<long>(w.consecutiveErrors));
      addErrors(ctx);
    }

    if (w.consecutiveErrors >= maxErrors(ctx)) {
      printmsg(0, "gmachine: Consecutive error limit of %d exceeded, %d total errors",
               static_cast<int>(maxErrors(ctx)), static_cast<int>(w.consecutiveErrors + ctx.counts().errors));
      closeNeeded = true;
      done = true;
      gstats(ctx);
    }
  }

  if (closeNeeded) {
    sendControl(ctx, G_CLOSE, 0);
    return GResult::Closed;
  }
  return GResult::Continue;
}

int gclosepk(ProtocolContext &ctx) {
  GState &g = ctx.g;
  GWindowState &w = g.w;
  // Packets not yet acknowledged go through first, so that a last message
  // damaged on the line is sent again rather than cut off by our CLOSE. A
  // peer that stays silent for a whole timeout ends the wait; one that
  // closes meanwhile has had our CLOSE in answer.
  const unsigned timeout = timeoutSeconds(ctx);
  while (w.outstanding > 0) {
    const unsigned outstanding = w.outstanding;
    const time_t start = ctx.now();
    if (gmachine(ctx, timeout) != GResult::Continue) {
      gstats(ctx);
      return 0;
    }
    if (w.outstanding == outstanding && ctx.now() - start >= static_cast<time_t>(timeout)) break;
  }
  for (int attempt = 0; attempt < 4; ++attempt) {
    // An acknowledgement still owed goes before the CLOSE: after it, the
    // far end reads messages, not packets.
    gSendPendingAck(ctx);
    sendControl(ctx, G_CLOSE, 0);
    if (gmachine(ctx, timeout) == GResult::Closed) break;
  }
  gstats(ctx);
  return 0;
}

void gstats(ProtocolContext &ctx) {
  const GState &g = ctx.g;
  addErrors(ctx);
  if (ctx.counts().errors != 0 || g.stats.badHeaders != 0) {
    printmsg(0, "%ld time outs, %ld port reinits, %ld out of seq pkts, %ld NAKs rec, %ld NAKs sent",
             static_cast<long>(g.stats.timeouts), static_cast<long>(g.stats.portReinits),
             static_cast<long>(g.stats.outOfSequence), static_cast<long>(g.stats.naksReceived),
             static_cast<long>(g.stats.naksSent));
    printmsg(0, "%ld invalid pkt types, %ld re-syncs, %ld bad pkt hdrs, %ld pkts resent",
             static_cast<long>(g.stats.invalidTypes), static_cast<long>(g.stats.resyncs),
             static_cast<long>(g.stats.badHeaders), static_cast<long>(g.stats.resent));
  }
}

// ---------------------------------------------------------------------------
// Messages and files over the current protocol's packets (g, G, v and t)
// ---------------------------------------------------------------------------

int gwrmsg(ProtocolContext &ctx, const char *message) {
  size_t left = strlen(message);
  while (left >= ctx.sendPacketSize) {
    const int rc = ctx.sendpkt(message, ctx.sendPacketSize);
    if (rc != 0) return rc;
    message += ctx.sendPacketSize;
    left -= ctx.sendPacketSize;
  }
  // The rest goes with its NUL (at most ctx.sendPacketSize bytes in all).
  return ctx.sendpkt(message, static_cast<unsigned>(left + 1));
}

int grdmsg(ProtocolContext &ctx, char *buffer, size_t size) {
  char *packet = ctx.g.messagePacket;
  if (ctx.receivePacketSize > sizeof ctx.g.messagePacket) {
    printmsg(0, "grdmsg: Packet size %u too large", ctx.receivePacketSize);
    return -1;
  }
  size_t used = 0;
  for (;;) {
    unsigned length = 0;
    const int rc = ctx.getpkt(packet, &length);
    if (rc != 0) return rc;
    if (length == 0) continue;
    if (used + length > size) {
      // Only a NUL within the room left still completes the message.
      const void *nul = memchr(packet, '\0', length);
      const size_t needed =
          nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - packet) + 1 : length;
      if (used + needed > size) {
        if (size > 0) buffer[size - 1] = '\0';
        printmsg(0, "grdmsg: Message longer than %lu bytes rejected", static_cast<unsigned long>(size));
        return -1;
      }
      length = static_cast<unsigned>(needed);
    }
    memcpy(buffer + used, packet, length);
    used += length;
    if (buffer[used - 1] == '\0') return 0;
  }
}

int geofpkt(ProtocolContext &ctx) { return ctx.sendpkt("", 0) == 0 ? 0 : -1; }

int gfilepkt(ProtocolContext &, bool, uint64_t) { return 0; }
