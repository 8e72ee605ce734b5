// The g family's framing, shared by the packet layer (g_packets.cpp) and
// the window machine (g_window.cpp).
#pragma once

#include <cstdint>

#include "protocols/protocol.h"

// Builds the header in front of the segment (frame + 6) and sends the whole
// packet: a DATA packet joins the output the line holds back, a control
// packet leaves at once. Returns the count, -1 when the line failed.
int sendFrame(ProtocolContext &ctx, unsigned char *frame, int type, unsigned yyy, unsigned xxx,
              unsigned length, unsigned size);
// A control packet (no segment).
int sendControl(ProtocolContext &ctx, int type, unsigned yyy, unsigned size = 0);
// Acknowledges the packets taken since the last acknowledgement (if any):
// done before the line has to be read for more, and when half the window
// is in.
void gSendPendingAck(ProtocolContext &ctx);
// Places data in a segment of the given size: a short packet gets its
// shortfall in one or two count bytes in front and zero bytes behind.
void fillSegment(unsigned char *segment, const char *data, unsigned length, unsigned size);
// The check a checked segment carries in its last bytes: of the packet's
// own sequence number and the segment before the check.
uint32_t segmentCheck(unsigned sequence, const unsigned char *segment, unsigned size);
// Forgets what grpack holds of a packet not yet complete.
void gResetReceiver(GState &g);
