// The e protocol for error-free network links: each file's length in a
// 20-byte field, then its bytes unframed.
#pragma once

#include "protocols/protocol.h"

#include <cstddef>
#include <cstdint>

int eopenpk(ProtocolContext &ctx, bool master);
int eclosepk(ProtocolContext &ctx);
int efilepkt(ProtocolContext &ctx, bool sending, uint64_t size);
int esendpkt(ProtocolContext &ctx, const char *data, unsigned length);
int egetpkt(ProtocolContext &ctx, char *buffer, unsigned *length);
int eeofpkt(ProtocolContext &ctx);
int ewrmsg(ProtocolContext &ctx, const char *message);
int erdmsg(ProtocolContext &ctx, char *buffer, size_t size);
