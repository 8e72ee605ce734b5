// The e protocol: no checks and no acknowledgements. Each file is announced
// by its length in a 20-byte field of decimal digits and NULs, then streamed
// raw; a command is its text and NUL.

#include "protocols/e_protocol.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "lines/line.h"
#include "protocols/protocol.h"
#include "log/log.h"
#include "modem/modem_file.h"
#include "support/string_util.h"

namespace {

constexpr unsigned PACKET_SIZE = 1024;
constexpr unsigned FIELD = 20;

unsigned timeoutSeconds(const ProtocolContext &ctx) {
  return ctx.modem->ePacketTimeout > 0 ? static_cast<unsigned>(ctx.modem->ePacketTimeout) : 1;
}

// The decimal number at the start of the field, read within its 20 bytes;
// false for a field without digits, with anything but NULs after them, or
// with a value past 64 bits.
bool parseLength(const char *field, uint64_t *value) {
  unsigned i = 0;
  while (i < FIELD && field[i] == ' ') ++i;
  if (i == FIELD || field[i] < '0' || field[i] > '9') return false;
  uint64_t result = 0;
  for (; i < FIELD && field[i] >= '0' && field[i] <= '9'; ++i) {
    const unsigned digit = static_cast<unsigned>(field[i] - '0');
    if (result > (UINT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  // Only NULs (or blanks) may follow the digits.
  for (; i < FIELD; ++i)
    if (field[i] != '\0' && field[i] != ' ') return false;
  *value = result;
  return true;
}

}  // namespace

int eopenpk(ProtocolContext &ctx, bool master) {
  ctx.sendPacketSize = PACKET_SIZE;
  ctx.receivePacketSize = PACKET_SIZE;
  printmsg(5, "eopenpk:  called, master = %d", master ? 1 : 0);
  return 0;
}

int eclosepk(ProtocolContext &) {
  printmsg(5, "eclosepk: called");
  return 0;
}

int efilepkt(ProtocolContext &ctx, bool sending, uint64_t size) {
  EState &e = ctx.e;
  e.bytesDone = 0;
  e.fileLength = 0;
  printmsg(5, "efilepkt: called");
  char field[FIELD + 1];
  if (sending) {
    e.fileLength = size;
    memset(field, 0, sizeof field);
    snprintf(field, sizeof field, "%" PRIu64, size);
    printmsg(4, "efilepkt: File length is %s", field);
    if (!ctx.line->writeAll(field, FIELD)) {
      printmsg(0, "efilepkt: Length write failed");
      return -1;
    }
  } else {
    if (ctx.line->read(field, FIELD, timeoutSeconds(ctx)) < FIELD) {
      printmsg(0, "efilepkt: Length read failed");
      return -1;
    }
    if (!parseLength(field, &e.fileLength)) {
      // The remote's bytes, escaped; the NULs that pad the field dropped.
      size_t shown = FIELD;
      while (shown > 0 && field[shown - 1] == '\0') --shown;
      printmsg(0, "efilepkt: Invalid file length \"%s\"",
               visibleText(std::string_view(field, shown)).c_str());
      return -1;
    }
    printmsg(4, "efilepkt: received file length %lu", static_cast<unsigned long>(e.fileLength));
  }
  ++ctx.counts().packets;
  return 0;
}

int esendpkt(ProtocolContext &ctx, const char *data, unsigned length) {
  EState &e = ctx.e;
  if (length == 0)
    printmsg(4, "esendpkt: EOF reached");
  else if (!ctx.line->queue(data, length))  // leaves in large blocks
    return -1;
  ++ctx.counts().packets;
  e.bytesDone += length;
  return 0;
}

int egetpkt(ProtocolContext &ctx, char *buffer, unsigned *length) {
  EState &e = ctx.e;
  printmsg(5, "egetpkt: called");
  if (e.bytesDone == e.fileLength) {
    *length = 0;
    printmsg(4, "egetpkt: File complete");
    return 0;
  }
  if (e.bytesDone > e.fileLength) {
    printmsg(0, "egetpkt:  received more bytes than file length!");
    printmsg(0, "egetpkt:  done = %lu, length = %lu", static_cast<unsigned long>(e.bytesDone),
             static_cast<unsigned long>(e.fileLength));
    return -1;
  }
  const uint64_t left = e.fileLength - e.bytesDone;
  const unsigned wanted = left < ctx.receivePacketSize ? static_cast<unsigned>(left) : ctx.receivePacketSize;
  if (ctx.line->read(buffer, wanted, timeoutSeconds(ctx)) < wanted) {
    printmsg(0, "egetpkt: Data read failed for %d bytes", static_cast<int>(wanted));
    return -1;
  }
  ++ctx.counts().packets;
  *length = wanted;
  e.bytesDone += wanted;
  return 0;
}

int eeofpkt(ProtocolContext &ctx) {
  const EState &e = ctx.e;
  printmsg(5, "eeofpkt: called");
  if (e.bytesDone == e.fileLength) return 0;
  printmsg(0, "eeofpkt:  I don't think we're done!  done = %lu, length = %lu",
           static_cast<unsigned long>(e.bytesDone), static_cast<unsigned long>(e.fileLength));
  return -1;
}

int ewrmsg(ProtocolContext &ctx, const char *message) {
  if (!ctx.line->writeAll(message, static_cast<unsigned>(strlen(message) + 1))) {
    printmsg(0, "ewrmsg: message write failed");
    return -1;
  }
  ++ctx.counts().packets;
  return 0;
}

int erdmsg(ProtocolContext &ctx, char *buffer, size_t size) {
  // A raw line: parity bits cleared, ended by NUL, carriage return or line
  // feed, at most ctx.receivePacketSize characters with its end.
  size_t room = ctx.receivePacketSize < size ? ctx.receivePacketSize : size;
  const unsigned timeout = timeoutSeconds(ctx);
  size_t used = 0;
  bool ended = false;
  bool overflow = false;
  while (room > 0) {
    char ch;
    if (ctx.line->read(&ch, 1, timeout) < 1) break;
    const char c = static_cast<char>(ch & 0x7F);
    if (c == '\0' || c == '\r' || c == '\n') {
      ended = true;
      break;
    }
    if (used + 1 >= room) {
      overflow = true;
      break;
    }
    buffer[used++] = c;
  }
  if (room > 0) buffer[used] = '\0';
  if (overflow)
    printmsg(0, "erdmsg: Message longer than %lu bytes rejected", static_cast<unsigned long>(room - 1));
  if (!ended || used == 0) {
    printmsg(0, "erdmsg: Command read failed");
    return -1;
  }
  ++ctx.counts().packets;
  return 0;
}
