// The t protocol: no checks and no acknowledgements. A packet is a 4-byte
// length (most significant byte first) and that many bytes; an empty packet
// ends a file. A command is its text and NUL, padded with NULs to a multiple
// of 512 bytes.

#include "protocols/t_protocol.h"

#include <cstdint>
#include <cstring>

#include "lines/line.h"
#include "protocols/protocol.h"
#include "log/log.h"
#include "modem/modem_file.h"

namespace {

constexpr unsigned PACKET_SIZE = TState::PACKET_SIZE;
constexpr unsigned BLOCK = TState::BLOCK;
constexpr unsigned LENGTH_BYTES = TState::LENGTH_BYTES;

// Needs ctx.modem to be set. A setting of zero or less becomes one second.
unsigned timeoutSeconds(const ProtocolContext &ctx) {
  return ctx.modem->tPacketTimeout > 0 ? static_cast<unsigned>(ctx.modem->tPacketTimeout) : 1;
}

// Shifts instead of copying memory, so the byte order on the wire does not depend on the machine:
// 1024 goes out as 00 00 04 00.
void putLength(unsigned char *out, uint32_t value) {
  out[0] = static_cast<unsigned char>(value >> 24);
  out[1] = static_cast<unsigned char>(value >> 16);
  out[2] = static_cast<unsigned char>(value >> 8);
  out[3] = static_cast<unsigned char>(value);
  printmsg(15, "htonl: %lx = %x %x %x %x", static_cast<unsigned long>(value), out[0], out[1], out[2], out[3]);
}

uint32_t getLength(const unsigned char *in) {
  // The bytes are widened before shifting because a plain unsigned char would become a signed int,
  // and a first byte of 0x80 or more would not fit in it after a shift by 24.
  const uint32_t value = (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
                         (static_cast<uint32_t>(in[2]) << 8) | in[3];
  printmsg(15, "ntonh: %x %x %x %x = %lx", in[0], in[1], in[2], in[3], static_cast<unsigned long>(value));
  return value;
}

}  // namespace

// Both ends open alike, so the master flag is ignored, and nothing is sent. It must run before
// tgetpkt: receivePacketSize starts at 0, and with that value every packet that carries data would
// be refused.
int topenpk(ProtocolContext &ctx, bool) {
  ctx.sendPacketSize = PACKET_SIZE;
  ctx.receivePacketSize = PACKET_SIZE;
  printmsg(4, "topenpk: Timeout = %d sec, buffer size = %d bytes, packet size = %d bytes",
           static_cast<int>(timeoutSeconds(ctx)), static_cast<int>(PACKET_SIZE), static_cast<int>(BLOCK));
  return 0;
}

int tclosepk(ProtocolContext &) { return 0; }

int tsendpkt(ProtocolContext &ctx, const char *data, unsigned length) {
  unsigned char *frame = ctx.t.frame;
  // Only the first LENGTH_BYTES of the frame are used here; the data is queued straight from the
  // caller's buffer. The caller keeps length within sendPacketSize, since tgetpkt on the other
  // side refuses anything larger than its own buffer size.
  putLength(frame, length);
  // Packets gather in the line's output and leave in large blocks (at the
  // latest when the line is read for the answer).
  if (length == 0) {
    printmsg(4, "tsendpkt: Sending empty packet");
    if (!ctx.line->queue(frame, LENGTH_BYTES)) return -1;
  } else {
    if (!ctx.line->queue(frame, LENGTH_BYTES) || !ctx.line->queue(data, length)) return -1;
  }
  ++ctx.counts().packets;
  return 0;
}

int tgetpkt(ProtocolContext &ctx, char *buffer, unsigned *length) {
  const unsigned timeout = timeoutSeconds(ctx);
  unsigned char head[LENGTH_BYTES];
  // A short read is final: the stream has no marks by which to find the start of the next packet.
  if (ctx.line->read(reinterpret_cast<char *>(head), LENGTH_BYTES, timeout) < LENGTH_BYTES) {
    printmsg(0, "tgetpkt: Length read failed");
    return -1;
  }
  // The whole 32-bit length counts: its low half alone could pass a huge
  // length as a small one (65536 as an empty packet).
  const uint32_t wanted = getLength(head);
  // Checked before any data is read, so the buffer cannot be overrun: 1024 is accepted, 1025 is
  // not. The refused data is left unread, so the next bytes on the line are not a length.
  if (wanted > ctx.receivePacketSize) {
    printmsg(0, "tgetpkt: Buffer overrun!  Wanted %d bytes, %lu queued",
             static_cast<int>(ctx.receivePacketSize), static_cast<unsigned long>(wanted));
    return -1;
  }
  if (wanted == 0) {
    printmsg(4, "tgetpkt: Received empty packet");
  } else if (ctx.line->read(buffer, wanted, timeout) < wanted) {
    printmsg(0, "tgetpkt: Data read failed for %d bytes", static_cast<int>(wanted));
    return -1;
  }
  // End-of-file packets count too, as in tsendpkt. The caller's length is stored only on success.
  ++ctx.counts().packets;
  *length = wanted;
  return 0;
}

int twrmsg(ProtocolContext &ctx, const char *message) {
  char *messageFrame = ctx.t.messageFrame;
  char *block = ctx.t.block;
  const size_t text = strlen(message) + 1;  // with its NUL
  // "abc" takes 4 bytes with its NUL and gets 508 of padding. The outer modulo matters when the
  // text fills its blocks exactly: 512 bytes would otherwise get a further 512 of padding, a whole
  // block that trdmsg would read as an empty command.
  const size_t padding = (BLOCK - text % BLOCK) % BLOCK;
  // Up to 4096 bytes, padding included, go out in one write; a longer message is sent from the
  // caller's memory, with its padding as a second write.
  if (text + padding <= sizeof ctx.t.messageFrame) {
    memcpy(messageFrame, message, text);
    memset(messageFrame + text, 0, padding);
    const unsigned total = static_cast<unsigned>(text + padding);
    const int written = ctx.line->write(messageFrame, total);
    // Compared as signed numbers, so a negative result also counts as a failure. The text is
    // tested first so that the log tells a lost message from lost padding.
    if (written < static_cast<int>(text)) {
      printmsg(0, "twrmsg: message write of %d bytes failed", static_cast<int>(text));
      return -1;
    }
    if (written < static_cast<int>(total)) {
      printmsg(0, "twrmsg: write of %d padding bytes failed", static_cast<int>(padding));
      return -1;
    }
  } else {
    if (!ctx.line->writeAll(message, static_cast<unsigned>(text))) {
      printmsg(0, "twrmsg: message write of %d bytes failed", static_cast<int>(text));
      return -1;
    }
    // trdmsg reads into this same block, so it may still hold an earlier command and has to be
    // cleared before it serves as padding.
    memset(block, 0, sizeof ctx.t.block);
    if (padding > 0 && !ctx.line->writeAll(block, static_cast<unsigned>(padding))) {
      printmsg(0, "twrmsg: write of %d padding bytes failed", static_cast<int>(padding));
      return -1;
    }
  }
  ++ctx.counts().packets;
  return 0;
}

int trdmsg(ProtocolContext &ctx, char *buffer, size_t size) {
  char *block = ctx.t.block;
  const unsigned timeout = timeoutSeconds(ctx);
  size_t used = 0;
  for (;;) {
    // Whole blocks only, which works because twrmsg pads each message to a multiple of BLOCK.
    if (ctx.line->read(block, BLOCK, timeout) < BLOCK) {
      printmsg(0, "trdmsg: Command read failed with %d bytes read", static_cast<int>(used));
      return -1;
    }
    // Counts every block, while twrmsg counts one packet per message whatever its length.
    ++ctx.counts().packets;
    const void *nul = memchr(block, '\0', BLOCK);
    // With the NUL at index 3, take is 4 and the padding after it is dropped; a block with no NUL
    // is taken whole and the loop reads another.
    const size_t take =
        nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - block) + 1 : BLOCK;
    // Tested before the copy, so used never passes size. With size 600, a command that fills two
    // blocks fails on the second, as 1024 exceeds 600. The buffer is still left terminated, except
    // when size is 0 and there is no last byte to write.
    if (used + take > size) {
      if (size > 0) buffer[size - 1] = '\0';
      printmsg(0, "trdmsg: Command longer than %lu bytes rejected", static_cast<unsigned long>(size));
      return -1;
    }
    memcpy(buffer + used, block, take);
    used += take;
    if (nul != nullptr) return 0;
  }
}
