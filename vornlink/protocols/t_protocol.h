// The t protocol for error-free network links: packets framed by a 4-byte
// length, command messages padded to 512-byte blocks.
#pragma once

#include "protocols/protocol.h"

#include <cstddef>

int topenpk(ProtocolContext &ctx, bool master);
int tclosepk(ProtocolContext &ctx);
int tsendpkt(ProtocolContext &ctx, const char *data, unsigned length);
int tgetpkt(ProtocolContext &ctx, char *buffer, unsigned *length);
int twrmsg(ProtocolContext &ctx, const char *message);
int trdmsg(ProtocolContext &ctx, char *buffer, size_t size);
