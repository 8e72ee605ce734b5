// The g protocol family's sliding window machine (gopenpk, gsendpkt,
// ggetpkt, gmachine, gclosepk) and the messages over its packets.
//
// Nothing here does I/O of its own: bytes go through the current suite's
// sread and swrite, time comes from protocolNow. Framing, checksums and the
// window bookkeeping work in fixed buffers and allocate nothing per packet.

#include "log/fatal.h"
#include "protocols/g_protocol.h"
#include "protocols/g_packets.h"

#include <cstring>

#include "lines/line.h"
#include "protocols/protocol.h"
#include "log/log.h"
#include "modem/modem_file.h"

namespace {

// One sequence number's outgoing packet: the header is built in front of the
// segment so that a packet goes out with one write.
struct OutSlot {
  unsigned char frame[HEADER + MAX_SEGMENT];
  unsigned size;    // segment size, 0 while unused
  unsigned length;  // data length
  time_t sendTime;  // 0 while not outstanding
};

struct InSlot {
  char data[MAX_SEGMENT];
  unsigned length;
  bool arrived;
};

OutSlot outSlots[8];
InSlot inSlots[8];
GWindowState w;

inline unsigned nextSeq(unsigned q) { return (q + 1) % 8; }

// q lies in the circular range [lower, upper).
inline bool between(unsigned lower, unsigned q, unsigned upper) {
  return ((q - lower) & 7) < ((upper - lower) & 7);
}

unsigned timeoutSeconds() { return M_gPacketTimeout > 0 ? static_cast<unsigned>(M_gPacketTimeout) : 1; }
unsigned maxErrors() { return M_maxErr > 0 ? static_cast<unsigned>(M_maxErr) : 1; }

void addErrors() {
  protocolStats().errors += w.consecutiveErrors;
  w.consecutiveErrors = 0;
}

}  // namespace

const GWindowState &gWindowState() { return w; }

int gopenpk(bool master, char letter) {
  unsigned packet = GetGPacket(MAX_SEGMENT, letter);
  // The wire only knows powers of two from 32 up.
  unsigned rounded = MIN_SEGMENT;
  while (rounded * 2 <= packet && rounded < MAX_SEGMENT) rounded *= 2;
  packet = rounded;
  receivePacketSize = packet;
  sendPacketSize = packet;
  unsigned defaultWindow = 8192 / (packet + HEADER);
  if (defaultWindow > 7) defaultWindow = 7;
  if (defaultWindow < 1) defaultWindow = 1;
  w = GWindowState{};
  w.windowSize = GetGWindow(defaultWindow, letter);
  if (w.windowSize < 1) w.windowSize = 1;
  if (w.windowSize > 7) w.windowSize = 7;
  w.variablePackets = letter == 'v' || modemFlags[MODEM_VARIABLEPACKET];
  w.sendLower = 1;
  w.sendNext = 1;
  w.receiveLast = 0;
  w.receiveUpper = w.windowSize - 1;
  w.outstanding = 0;
  w.consecutiveErrors = 0;
  w.nakHoldoff = 0;
  gStats = GStats{};
  for (OutSlot &slot : outSlots) {
    slot.size = 0;
    slot.length = 0;
    slot.sendTime = 0;
  }
  for (InSlot &slot : inSlots) {
    slot.length = 0;
    slot.arrived = false;
  }
  gResetReceiver();

  const unsigned timeout = timeoutSeconds();
  int state = master ? 4 : 3;
  unsigned flags = 0;
  unsigned yyy = 0, xxx = 0, length = 0;
  for (;;) {
    printmsg(4, "gopenpk: I State = %2d, flag = 0x%02x", state, flags);
    switch (state) {
      case 0:
        ++gStats.timeouts;
        state = 2;
        break;
      case 1:
        ++gStats.invalidTypes;
        state = 2;
        break;
      case 2:
        printmsg(2, "gopenpk: Restarting initialize sequence");
        ++w.consecutiveErrors;
        flags = 0;
        state = 7;
        break;
      case 3:
        state = 5;
        break;
      case 4:
        state = 7;
        break;
      case 5: {
        const int type = grpack(&yyy, &xxx, &length, nullptr, timeout);
        switch (type) {
          case G_INITA:
            printmsg(5, "**got INITA");
            state = 6;
            break;
          case G_INITB:
            printmsg(5, "**got INITB");
            state = 8;
            break;
          case G_INITC:
            printmsg(5, "**got INITC");
            state = 10;
            break;
          case G_EMPTY:
            printmsg(4, "**got EMPTY");
            state = 0;
            break;
          case G_CLOSE:
            printmsg(4, "**got CLOSE");
            sendControl(G_CLOSE, 0);
            return -1;
          default:
            printmsg(4, "**got SCREW UP");
            state = 1;
            break;
        }
        if (!checkCarrier()) {
          printmsg(0, "gopenpk: Modem carrier lost");
          return -1;
        }
        break;
      }
      case 6: {
        const unsigned window = yyy == 0 ? 1 : yyy;  // a window of 0 counts as 1
        if (window < w.windowSize) {
          w.windowSize = window;
          w.receiveUpper = window - 1;
        }
        flags = (flags & 0x01) | 0x10;
        state = (flags & 0x01) ? 9 : 7;
        break;
      }
      case 7:
        sendControl(G_INITA, 0, w.windowSize);
        flags = (flags & 0x10) | 0x01;
        state = 5;
        break;
      case 8:
        if ((flags & 0x11) == 0x11) {
          const unsigned announced = MIN_SEGMENT << yyy;
          if (announced < sendPacketSize) sendPacketSize = announced;
          flags = (flags & 0x02) | 0x20;
          state = (flags & 0x02) ? 11 : 9;
        } else {
          state = 2;
        }
        break;
      case 9:
        sendControl(G_INITB, 0, receivePacketSize);
        flags = (flags & 0x31) | 0x02;
        state = 5;
        break;
      case 10:
        if ((flags & 0x22) == 0x22) {
          const unsigned window = yyy == 0 ? 1 : yyy;
          if (window < w.windowSize) {
            printmsg(0, "Unexpected INITC window size of %d", static_cast<int>(w.windowSize));
            w.windowSize = window;
            w.receiveUpper = window - 1;
          }
          flags = (flags & 0x04) | 0x40;
          state = (flags & 0x04) ? 12 : 11;
        } else {
          state = 2;
        }
        break;
      case 11:
        sendControl(G_INITC, 0, w.windowSize);
        flags = (flags & 0x62) | 0x04;
        state = (flags & 0x40) ? 12 : 5;
        break;
      case 12:
        w.consecutiveErrors = 0;
        w.nakHoldoff = 0;
        printmsg(2, "%s packets, Window size %d, Receive packet %d, Send packet %d",
                 w.variablePackets ? "Variable" : "Fixed", static_cast<int>(w.windowSize),
                 static_cast<int>(receivePacketSize), static_cast<int>(sendPacketSize));
        w.lastActivity = protocolNow();
        return 0;
      default:
        printmsg(0, "gopenpk: Invalid state %d", state);
        BUGOUT();
    }
    if (terminateProcessing) {
      printmsg(0, "gopenpk: Terminated by user");
      return -1;
    }
    if (w.consecutiveErrors >= maxErrors()) {
      addErrors();
      printmsg(0, "gopenpk: Consecutive error limit of %ld exceeded, %ld total errors",
               static_cast<long>(maxErrors()), static_cast<long>(protocolStats().errors));
      return -1;
    }
  }
}

int gsendpkt(const char *data, unsigned length) {
  if (length > sendPacketSize || sendPacketSize > MAX_SEGMENT) {
    printmsg(0, "gsendpkt: Invalid packet length %u for packet size %u", length, sendPacketSize);
    BUGOUT();
  }
  if (w.outstanding > 0) {
    // Take in what acknowledgements are there; with the window full, wait
    // for one (the wait gives way as soon as a packet arrives).
    if (gmachine(0) != -1) return -1;
    while (w.outstanding >= w.windowSize)
      if (gmachine(timeoutSeconds()) != -1) return -1;
  }

  OutSlot &slot = outSlots[w.sendNext];
  unsigned size = sendPacketSize;
  if (w.variablePackets)
    while (size > 2 * length && size > MIN_SEGMENT) size /= 2;
  if (size < MIN_SEGMENT) {
    printmsg(0, "gsendpkt: Bad packet size %d, data length %d", static_cast<int>(size),
             static_cast<int>(length));
    size = MIN_SEGMENT;
  }
  fillSegment(slot.frame + HEADER, data, length, size);
  slot.size = size;
  slot.length = length;
  slot.sendTime = protocolNow();
  ++w.outstanding;
  const unsigned sequence = w.sendNext;
  w.sendNext = nextSeq(w.sendNext);
  if (sendFrame(slot.frame, G_DATA, w.receiveLast, sequence, length, size) < 0) {
    printmsg(0, "gsendpkt: Write of packet %d failed", static_cast<int>(sequence));
    return -1;
  }
  return 0;
}

int ggetpkt(char *buffer, unsigned *length) {
  const unsigned timeout = timeoutSeconds();
  unsigned tries = maxErrors();
  time_t start = protocolNow();
  while (!inSlots[w.receiveLast].arrived && tries > 0) {
    if (gmachine(timeout) != -1) return -1;
    if (inSlots[w.receiveLast].arrived) break;
    if (protocolNow() - start >= static_cast<time_t>(timeout)) {
      --tries;
      printmsg(4, "ggetpkt: Timeout %ld waiting for inbound packet %ld",
               static_cast<long>(maxErrors() - tries), static_cast<long>(protocolStats().packets) + 1);
      ++gStats.timeouts;
      start = protocolNow();
    }
  }
  InSlot &slot = inSlots[w.receiveLast];
  if (!slot.arrived) {
    printmsg(0, "ggetpkt: Remote host failed to respond after %ld seconds",
             static_cast<long>(timeout) * static_cast<long>(maxErrors()));
    gclosepk();
    return -1;
  }
  if (slot.length > 0) memcpy(buffer, slot.data, slot.length);
  *length = slot.length;
  slot.arrived = false;
  w.receiveUpper = nextSeq(w.receiveUpper);
  return 0;
}

int gmachine(unsigned timeout) {
  const unsigned packetTimeout = timeoutSeconds();
  bool closeNeeded = false;
  bool done = false;
  bool firstOutOfOrder = true;
  while (!done) {
    bool resend = false;
    bool nak = false;
    const uint32_t packetsBefore = protocolStats().packets;
    if (debugLevel >= 10)
      printmsg(10, "* send %d < W < %d, receive %d < W < %d, error %d, packet %ld",
               static_cast<int>(w.sendLower), static_cast<int>(w.sendNext), static_cast<int>(w.receiveLast),
               static_cast<int>(w.receiveUpper), static_cast<int>(w.consecutiveErrors),
               static_cast<long>(protocolStats().packets));

    const unsigned expected = nextSeq(w.receiveLast);
    unsigned yyy = 0, xxx = 0, length = 0;
    const int type = grpack(&yyy, &xxx, &length, inSlots[expected].data, timeout);
    const time_t now = protocolNow();
    bool acknowledge = false;

    switch (type) {
      case G_CLOSE:
        ++protocolStats().packets;
        printmsg(4, "**got CLOSE");
        closeNeeded = true;
        done = true;
        break;

      case G_EMPTY:
        printmsg(timeout == 0 ? 8 : 4, "**got EMPTY");
        if (!checkCarrier()) {
          printmsg(0, "gmachine: Modem carrier lost");
          ++w.consecutiveErrors;
          closeNeeded = true;
        }
        if (terminateProcessing) {
          printmsg(0, "gmachine: User aborted processing");
          closeNeeded = true;
        }
        if (outSlots[w.sendLower].sendTime != 0 &&
            now - outSlots[w.sendLower].sendTime >= static_cast<time_t>(packetTimeout)) {
          printmsg(4, "*** timeout %d (%ld)", static_cast<int>(w.sendLower),
                   static_cast<long>(protocolStats().packets));
          ++w.consecutiveErrors;
          ++gStats.timeouts;
          resend = true;
        } else if (w.outstanding == 0 && now - w.lastActivity >= static_cast<time_t>(packetTimeout)) {
          nak = true;
        }
        done = true;
        break;

      case G_DATA:
        printmsg(5, "**got DATA %d %d", static_cast<int>(yyy), static_cast<int>(xxx));
        if (xxx == expected && inSlots[w.receiveLast].arrived) {
          // The packet before it has not been taken yet: a second one would
          // overwrite the order. Leave it unacknowledged; it comes again.
          printmsg(4, "gmachine: Packet %d held back, packet %d not yet taken", static_cast<int>(xxx),
                   static_cast<int>(w.receiveLast));
        } else if (xxx == expected) {
          --w.nakHoldoff;
          ++protocolStats().packets;
          w.lastActivity = now;
          w.receiveLast = xxx;
          inSlots[xxx].arrived = true;
          inSlots[xxx].length = length;
          firstOutOfOrder = true;
          printmsg(5, "*** ACK d %d", static_cast<int>(w.receiveLast));
          sendControl(G_ACK, w.receiveLast);
          done = true;
        } else {
          if (firstOutOfOrder || now - w.lastActivity >= static_cast<time_t>(packetTimeout)) {
            nak = true;
            ++gStats.outOfSequence;
            firstOutOfOrder = false;
          }
          printmsg(4, "*** unexpect %d ne %d (%d - %d)", static_cast<int>(xxx), static_cast<int>(expected),
                   static_cast<int>(w.receiveLast), static_cast<int>(w.receiveUpper));
        }
        acknowledge = w.outstanding > 0;
        break;

      case G_NAK:
        ++w.consecutiveErrors;
        ++gStats.naksReceived;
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
        ++gStats.naksSent;
        w.nakHoldoff = 0;
        nak = true;
        break;

      default:
        ++gStats.invalidTypes;
        ++w.consecutiveErrors;
        printmsg(4, "*** got SCREW UP");
        break;
    }

    if (acknowledge) {
      bool acknowledged = false;
      while (between(w.sendLower, yyy, w.sendNext)) {
        ++protocolStats().packets;
        printmsg(5, "*** ACK %d", static_cast<int>(w.sendLower));
        outSlots[w.sendLower].sendTime = 0;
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
        OutSlot &slot = outSlots[q];
        ++gStats.resent;
        if (slot.size == 0) {
          printmsg(0, "gmachine: Transmit of 0 length packet (%d %d)", static_cast<int>(w.receiveLast),
                   static_cast<int>(q));
          BUGOUT();
        }
        sendFrame(slot.frame, G_DATA, w.receiveLast, q, slot.length, slot.size);
        printmsg(5, "*** resent %d", static_cast<int>(q));
        slot.sendTime = now;
        w.lastActivity = now;
      }
    }

    if (nak) {
      ++w.consecutiveErrors;
      if (w.nakHoldoff < 1 || now - w.lastActivity >= static_cast<time_t>(packetTimeout)) {
        printmsg(5, "*** NAK d %d", static_cast<int>(w.receiveLast));
        sendControl(G_NAK, w.receiveLast);
        ++gStats.naksSent;
        w.lastActivity = now;
        w.nakHoldoff = static_cast<int16_t>(w.windowSize + 1);
      }
    }

    if ((closeNeeded || protocolStats().packets != packetsBefore) && w.consecutiveErrors != 0) {
      printmsg(4, "gmachine: Packet %ld had %ld errors during transfer",
               static_cast<long>(protocolStats().packets), static_cast<long>(w.consecutiveErrors));
      addErrors();
    }

    if (w.consecutiveErrors >= maxErrors()) {
      printmsg(0, "gmachine: Consecutive error limit of %d exceeded, %d total errors",
               static_cast<int>(maxErrors()), static_cast<int>(w.consecutiveErrors + protocolStats().errors));
      closeNeeded = true;
      done = true;
      gstats();
    }
  }

  if (closeNeeded) {
    sendControl(G_CLOSE, 0);
    return 1;
  }
  return -1;
}

int gclosepk() {
  // Packets not yet acknowledged go through first, so that a last message
  // damaged on the line is sent again rather than cut off by our CLOSE. A
  // peer that stays silent for a whole timeout ends the wait; one that
  // closes meanwhile has had our CLOSE in answer.
  const unsigned timeout = timeoutSeconds();
  while (w.outstanding > 0) {
    const unsigned outstanding = w.outstanding;
    const time_t start = protocolNow();
    if (gmachine(timeout) != -1) {
      gstats();
      return 0;
    }
    if (w.outstanding == outstanding && protocolNow() - start >= static_cast<time_t>(timeout)) break;
  }
  for (int attempt = 0; attempt < 4; ++attempt) {
    sendControl(G_CLOSE, 0);
    if (gmachine(timeout) == 1) break;
  }
  gstats();
  return 0;
}

void gstats() {
  addErrors();
  if (protocolStats().errors != 0 || gStats.badHeaders != 0) {
    printmsg(0, "%ld time outs, %ld port reinits, %ld out of seq pkts, %ld NAKs rec, %ld NAKs sent",
             static_cast<long>(gStats.timeouts), static_cast<long>(gStats.portReinits),
             static_cast<long>(gStats.outOfSequence), static_cast<long>(gStats.naksReceived),
             static_cast<long>(gStats.naksSent));
    printmsg(0, "%ld invalid pkt types, %ld re-syncs, %ld bad pkt hdrs, %ld pkts resent",
             static_cast<long>(gStats.invalidTypes), static_cast<long>(gStats.resyncs),
             static_cast<long>(gStats.badHeaders), static_cast<long>(gStats.resent));
  }
}

// ---------------------------------------------------------------------------
// Messages and files over the current protocol's packets (g, G, v and t)
// ---------------------------------------------------------------------------

int gwrmsg(const char *message) {
  size_t left = strlen(message);
  while (left >= sendPacketSize) {
    const int rc = sendpkt(message, sendPacketSize);
    if (rc != 0) return rc;
    message += sendPacketSize;
    left -= sendPacketSize;
  }
  // The rest goes with its NUL (at most sendPacketSize bytes in all).
  return sendpkt(message, static_cast<unsigned>(left + 1));
}

int grdmsg(char *buffer, size_t size) {
  static char packet[MAX_WIRE_SEGMENT];
  if (receivePacketSize > sizeof packet) {
    printmsg(0, "grdmsg: Packet size %u too large", receivePacketSize);
    return -1;
  }
  size_t used = 0;
  for (;;) {
    unsigned length = 0;
    const int rc = getpkt(packet, &length);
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

int geofpkt() { return sendpkt("", 0) == 0 ? 0 : -1; }

int gfilepkt(bool, uint64_t) { return 0; }
