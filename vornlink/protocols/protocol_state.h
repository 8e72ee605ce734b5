// The state each protocol keeps for one conversation, in fixed buffers:
// nothing is allocated per packet. ProtocolContext holds one of each.
#pragma once

#include <cstdint>
#include <ctime>

// ---- g, G and v ----

// The sizes of the g family's wire format.
namespace gwire {
constexpr unsigned char DLE = 0x10;
constexpr unsigned HEADER = 6;
constexpr unsigned MAX_SEGMENT = 1024;       // largest segment the window machine uses
constexpr unsigned MAX_WIRE_SEGMENT = 4096;  // largest segment the wire format can carry (K = 8)
constexpr unsigned MIN_SEGMENT = 32;
// With checked segments (agreed between two nodes of ours), every short
// DATA segment ends in SEGMENT_CHECK bytes that hold a check of the
// packet's sequence number and the rest of the segment: its data leaves
// room for one count byte and the check. A full (long) DATA segment
// carries no check; a sender sends full segments only until it has seen
// the first sign of damage or loss on the line, and from then on every
// segment short and checked.
constexpr unsigned SEGMENT_CHECK = 4;
constexpr unsigned CHECKED_RESERVE = 1 + SEGMENT_CHECK;
}  // namespace gwire

// Error counters of one conversation, zeroed by gopenpk.
struct GStats {
  uint32_t timeouts;
  uint32_t portReinits;  // never counted, reported as 0
  uint32_t outOfSequence;
  uint32_t naksReceived;
  uint32_t naksSent;
  uint32_t invalidTypes;
  uint32_t resyncs;
  uint32_t badHeaders;
  uint32_t resent;
  uint32_t segmentChecks;  // packets that passed the checksum and failed the segment check
};

// The window machine's state, for diagnostics and tests.
struct GWindowState {
  unsigned windowSize;
  bool variablePackets;
  unsigned sendLower;     // oldest sequence number sent and not acknowledged
  unsigned sendNext;      // sequence number of the next packet to send
  unsigned receiveLast;   // last packet received in order
  unsigned receiveUpper;  // upper edge of the receive window (debug lines)
  unsigned outstanding;
  uint16_t consecutiveErrors;
  time_t lastActivity;
  int16_t nakHoldoff;
  unsigned ackPending;  // packets taken in order and not yet acknowledged
};

struct GState {
  static constexpr unsigned HEADER = gwire::HEADER;
  static constexpr unsigned MAX_SEGMENT = gwire::MAX_SEGMENT;
  static constexpr unsigned MAX_WIRE_SEGMENT = gwire::MAX_WIRE_SEGMENT;
  // One sequence number's outgoing packet: the header is built in front of
  // the segment so that a packet goes out with one write.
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
  GWindowState w{};
  GStats stats{};
  // Set before gopenpk when both sides agreed on checked segments (see
  // gwire::SEGMENT_CHECK); kept for the conversation.
  bool checkedSegments = false;
  // With checked segments agreed: every segment we send is checked, since
  // the line has shown damage or loss. Off at gopenpk.
  bool checkingSends = false;
  unsigned segmentSize = 0;  // the agreed size of the segments we send
  // The other side has sent a segment smaller than the agreed size: it
  // shrinks its segments to their data, so it takes such segments too, and
  // ours shrink as well (as with variablePackets). Off at gopenpk.
  bool otherShrinks = false;

  // grpack's receive state, kept between calls.
  unsigned char receiveBuffer[HEADER + MAX_SEGMENT];
  unsigned bufferedBytes = 0;
  bool headerFound = false;

  // Frame for gspack callers that pass a bare segment.
  unsigned char scratchFrame[HEADER + MAX_WIRE_SEGMENT];
  // A packet's data for grdmsg.
  char messagePacket[MAX_WIRE_SEGMENT];
};

// ---- f ----

struct FState {
  static constexpr unsigned MAX_PACKET = 1024;
  uint16_t fileChecksum = 0xFFFF;
  unsigned pendingEscape = 0;  // 0, or the escape character 0x7A to 0x7F
  bool endOfFileSeen = false;
  char encoded[2 * MAX_PACKET];
};

// ---- t ----

struct TState {
  static constexpr unsigned PACKET_SIZE = 1024;
  static constexpr unsigned BLOCK = 512;
  static constexpr unsigned LENGTH_BYTES = 4;
  unsigned char frame[LENGTH_BYTES + PACKET_SIZE];
  char messageFrame[8 * BLOCK];
  char block[BLOCK];
};

// ---- e ----

struct EState {
  uint64_t fileLength = 0;
  uint64_t bytesDone = 0;
};
