// The g protocol family (g, G and v): packets on the wire and the sliding
// window machine that drives them.
#pragma once

#include <cstdint>
#include <ctime>

#include "protocols/protocol.h"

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

// What a turn of the window machine leaves: go on, or the peer closed (or
// the machine gave up and closed).
enum class GResult { Continue, Closed };

// Packets.
uint16_t gchecksum(const unsigned char *bytes, unsigned count);
// Writes one packet; for DATA the segment of `size` bytes (count bytes and
// padding already in place) is taken from data. The packet goes out with one
// write; returns the count written, or -1 when the write came up short.
int gspack(ProtocolContext &ctx, int type, unsigned yyy, unsigned xxx, unsigned length, unsigned size,
           const char *data);
// Reads one packet; DATA is copied (without count bytes and padding) to the
// buffer, which callers expecting only control packets leave out.
int grpack(ProtocolContext &ctx, unsigned *yyy, unsigned *xxx, unsigned *length, char *buffer,
           unsigned timeout);

// The window machine.
int gopenpk(ProtocolContext &ctx, bool master, char letter);
int gsendpkt(ProtocolContext &ctx, const char *data, unsigned length);
int ggetpkt(ProtocolContext &ctx, char *buffer, unsigned *length);
GResult gmachine(ProtocolContext &ctx, unsigned timeout);
int gclosepk(ProtocolContext &ctx);
void gstats(ProtocolContext &ctx);
int gwrmsg(ProtocolContext &ctx, const char *message);
int grdmsg(ProtocolContext &ctx, char *buffer, size_t size);
int geofpkt(ProtocolContext &ctx);
int gfilepkt(ProtocolContext &ctx, bool sending, uint64_t size);
