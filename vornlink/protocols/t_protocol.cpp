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

constexpr unsigned PACKET_SIZE = 1024;
constexpr unsigned BLOCK = 512;
constexpr unsigned LENGTH_BYTES = 4;

unsigned char frame[LENGTH_BYTES + PACKET_SIZE];
char messageFrame[8 * BLOCK];
char block[BLOCK];

unsigned timeoutSeconds() { return M_tPacketTimeout > 0 ? static_cast<unsigned>(M_tPacketTimeout) : 1; }

void putLength(unsigned char *out, uint32_t value) {
  out[0] = static_cast<unsigned char>(value >> 24);
  out[1] = static_cast<unsigned char>(value >> 16);
  out[2] = static_cast<unsigned char>(value >> 8);
  out[3] = static_cast<unsigned char>(value);
  printmsg(15, "htonl: %lx = %x %x %x %x", static_cast<unsigned long>(value), out[0], out[1], out[2], out[3]);
}

uint32_t getLength(const unsigned char *in) {
  const uint32_t value = (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
                         (static_cast<uint32_t>(in[2]) << 8) | in[3];
  printmsg(15, "ntonh: %x %x %x %x = %lx", in[0], in[1], in[2], in[3], static_cast<unsigned long>(value));
  return value;
}

}  // namespace

int topenpk(bool) {
  sendPacketSize = PACKET_SIZE;
  receivePacketSize = PACKET_SIZE;
  printmsg(4, "topenpk: Timeout = %d sec, buffer size = %d bytes, packet size = %d bytes",
           static_cast<int>(timeoutSeconds()), static_cast<int>(PACKET_SIZE), static_cast<int>(BLOCK));
  return 0;
}

int tclosepk() { return 0; }

int tsendpkt(const char *data, unsigned length) {
  putLength(frame, length);
  if (length == 0) {
    printmsg(4, "tsendpkt: Sending empty packet");
    if (!swriteAll(frame, LENGTH_BYTES)) return -1;
  } else if (length <= PACKET_SIZE) {
    memcpy(frame + LENGTH_BYTES, data, length);  // one write for length and data
    if (!swriteAll(frame, LENGTH_BYTES + length)) return -1;
  } else {
    if (!swriteAll(frame, LENGTH_BYTES) || !swriteAll(data, length)) return -1;
  }
  ++protocolStats().packets;
  return 0;
}

int tgetpkt(char *buffer, unsigned *length) {
  const unsigned timeout = timeoutSeconds();
  unsigned char head[LENGTH_BYTES];
  if (sread(reinterpret_cast<char *>(head), LENGTH_BYTES, timeout) < LENGTH_BYTES) {
    printmsg(0, "tgetpkt: Length read failed");
    return -1;
  }
  // The whole 32-bit length counts: its low half alone could pass a huge
  // length as a small one (65536 as an empty packet).
  const uint32_t wanted = getLength(head);
  if (wanted > receivePacketSize) {
    printmsg(0, "tgetpkt: Buffer overrun!  Wanted %d bytes, %lu queued", static_cast<int>(receivePacketSize),
             static_cast<unsigned long>(wanted));
    return -1;
  }
  if (wanted == 0) {
    printmsg(4, "tgetpkt: Received empty packet");
  } else if (sread(buffer, wanted, timeout) < wanted) {
    printmsg(0, "tgetpkt: Data read failed for %d bytes", static_cast<int>(wanted));
    return -1;
  }
  ++protocolStats().packets;
  *length = wanted;
  return 0;
}

int twrmsg(const char *message) {
  const size_t text = strlen(message) + 1;  // with its NUL
  const size_t padding = (BLOCK - text % BLOCK) % BLOCK;
  if (text + padding <= sizeof messageFrame) {
    memcpy(messageFrame, message, text);
    memset(messageFrame + text, 0, padding);
    const unsigned total = static_cast<unsigned>(text + padding);
    const int written = swrite(messageFrame, total);
    if (written < static_cast<int>(text)) {
      printmsg(0, "twrmsg: message write of %d bytes failed", static_cast<int>(text));
      return -1;
    }
    if (written < static_cast<int>(total)) {
      printmsg(0, "twrmsg: write of %d padding bytes failed", static_cast<int>(padding));
      return -1;
    }
  } else {
    if (!swriteAll(message, static_cast<unsigned>(text))) {
      printmsg(0, "twrmsg: message write of %d bytes failed", static_cast<int>(text));
      return -1;
    }
    memset(block, 0, sizeof block);
    if (padding > 0 && !swriteAll(block, static_cast<unsigned>(padding))) {
      printmsg(0, "twrmsg: write of %d padding bytes failed", static_cast<int>(padding));
      return -1;
    }
  }
  ++protocolStats().packets;
  return 0;
}

int trdmsg(char *buffer, size_t size) {
  const unsigned timeout = timeoutSeconds();
  size_t used = 0;
  for (;;) {
    if (sread(block, BLOCK, timeout) < BLOCK) {
      printmsg(0, "trdmsg: Command read failed with %d bytes read", static_cast<int>(used));
      return -1;
    }
    ++protocolStats().packets;
    const void *nul = memchr(block, '\0', BLOCK);
    const size_t take =
        nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - block) + 1 : BLOCK;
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
