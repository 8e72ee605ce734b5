// The g family's framing, shared by the packet layer (g_packets.cpp) and
// the window machine (g_window.cpp).
#pragma once

constexpr unsigned char DLE = 0x10;
constexpr unsigned HEADER = 6;
constexpr unsigned MAX_SEGMENT = 1024;       // largest segment the window machine uses
constexpr unsigned MAX_WIRE_SEGMENT = 4096;  // largest segment the wire format can carry (K = 8)
constexpr unsigned MIN_SEGMENT = 32;

// Builds the header in front of the segment (frame + 6) and writes the whole
// packet with one swrite. Returns the count written, -1 when short.
int sendFrame(unsigned char *frame, int type, unsigned yyy, unsigned xxx, unsigned length, unsigned size);
// A control packet (no segment).
int sendControl(int type, unsigned yyy, unsigned size = 0);
// Places data in a segment of the given size: a short packet gets its
// shortfall in one or two count bytes in front and zero bytes behind.
void fillSegment(unsigned char *segment, const char *data, unsigned length, unsigned size);
// Forgets what grpack holds of a packet not yet complete.
void gResetReceiver();
