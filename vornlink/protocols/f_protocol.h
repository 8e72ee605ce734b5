// The f protocol: a 7-bit character stream with a checksum per file, for
// links that pass only printable characters and do XON/XOFF themselves.
#pragma once

#include "protocols/protocol.h"

#include <cstddef>
#include <cstdint>

int fopenpk(ProtocolContext &ctx, bool master);
int fclosepk(ProtocolContext &ctx);
int fwrmsg(ProtocolContext &ctx, const char *message);
int frdmsg(ProtocolContext &ctx, char *buffer, size_t size);
int ffilepkt(ProtocolContext &ctx, bool sending, uint64_t size);
int fsendpkt(ProtocolContext &ctx, const char *data, unsigned length);
// 0 when the receiver answered "G"; PROTO_RESEND when it answered "R".
int feofpkt(ProtocolContext &ctx);
// 0 with data, or length 0 at the end of a file after "G" was sent;
// PROTO_RESEND after "R" was sent for a damaged file (see dcpproto.h).
int fgetpkt(ProtocolContext &ctx, char *buffer, unsigned *length);

// The encoding of one byte: writes one or two characters, returns how many.
unsigned fencode(unsigned char byte, char *out);
// The running file checksum after one more byte.
inline uint16_t fchecksumStep(uint16_t sum, unsigned char byte) {
  return static_cast<uint16_t>(((sum << 1) | (sum >> 15)) + byte);
}
