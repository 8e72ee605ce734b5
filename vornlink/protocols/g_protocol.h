// The g protocol family (g, G and v): packets on the wire and the sliding
// window machine that drives them.
#pragma once

#include <cstdint>
#include <ctime>

// Packet types, as carried in the control byte and returned by grpack.
enum GPacketType : int {
  G_DATA = 0,
  G_CLOSE = 1,
  G_NAK = 2,
  G_SRJ = 3,  // selective reject: never sent, received as an invalid type
  G_ACK = 4,
  G_INITC = 5,
  G_INITB = 6,
  G_INITA = 7,
  G_ERROR = 10,
  G_EMPTY = 11,
};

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
};
extern GStats gStats;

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
};
const GWindowState &gWindowState();

// Packets.
uint16_t gchecksum(const unsigned char *bytes, unsigned count);
// Writes one packet; for DATA the segment of `size` bytes (count bytes and
// padding already in place) is taken from data. The packet goes out with one
// swrite; returns the count written, or -1 when the write came up short.
int gspack(int type, unsigned yyy, unsigned xxx, unsigned length, unsigned size, const char *data);
// Reads one packet; DATA is copied (without count bytes and padding) to the
// buffer, which callers expecting only control packets leave out.
int grpack(unsigned *yyy, unsigned *xxx, unsigned *length, char *buffer, unsigned timeout);

// The window machine.
int gopenpk(bool master, char letter);
int gsendpkt(const char *data, unsigned length);
int ggetpkt(char *buffer, unsigned *length);
int gmachine(unsigned timeout);
int gclosepk();
void gstats();
int gwrmsg(const char *message);
int grdmsg(char *buffer, size_t size);
int geofpkt();
int gfilepkt(bool sending, uint64_t size);
