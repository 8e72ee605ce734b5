// The f protocol: every data byte travels as one or two printable
// characters, each file ends with a line carrying its 16-bit checksum, and
// the receiver answers "G" (good) or "R" (send the whole file again).

#include "protocols/f_protocol.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "lines/line.h"
#include "protocols/protocol.h"
#include "log/log.h"
#include "support/string_util.h"
#include "modem/modem_file.h"

namespace {

constexpr unsigned MAX_PACKET = FState::MAX_PACKET;
constexpr size_t MAX_MESSAGE = 1023;   // characters of one command message
constexpr unsigned STREAM_BATCH = 64;  // bytes of file data worth one wake-up

// Either end of a pseudo-terminal: the slave's device numbers (136 to 143
// for /dev/pts), or the master's pty number.
bool isPseudoTerminal(int fd) {
  struct stat st = {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned deviceMajor = major(st.st_rdev);
  if (deviceMajor >= 136 && deviceMajor <= 143) return true;
  unsigned number = 0;
  return ioctl(fd, TIOCGPTN, &number) == 0;
}

// The caller's wait after the protocol is chosen, in seconds: the modem
// file's fstartdelay when it sets one. Otherwise a second on a serial
// port, where the far end's modem or port switches its flow control on;
// nothing on a network link or a pty, which have none to switch.
unsigned startDelay(const ProtocolContext &ctx) {
  if (ctx.modem->fStartDelay >= 0) return static_cast<unsigned>(ctx.modem->fStartDelay);
  if (ctx.line->network() || isPseudoTerminal(ctx.line->handle())) return 0;
  return 1;
}

// The two-character encodings, built once: the first character, and the
// second or 0 for a byte that goes as itself.
struct Encoding {
  char first;
  char second;
};

constexpr std::array<Encoding, 256> makeEncodings() {
  std::array<Encoding, 256> table{};
  for (unsigned b = 0; b < 256; ++b) {
    Encoding &e = table[b];
    if (b < 0x20) {
      e = {0x7A, static_cast<char>(b + 0x40)};
    } else if (b <= 0x79) {
      e = {static_cast<char>(b), 0};
    } else if (b <= 0x7F) {
      e = {0x7B, static_cast<char>(b - 0x40)};
    } else if (b <= 0x9F) {
      e = {0x7C, static_cast<char>((b & 0x7F) + 0x40)};
    } else if (b <= 0xF9) {
      e = {0x7D, static_cast<char>(b & 0x7F)};
    } else {
      e = {0x7E, static_cast<char>((b & 0x7F) - 0x40)};
    }
  }
  return table;
}

constexpr std::array<Encoding, 256> encodings = makeEncodings();

unsigned timeoutSeconds(const ProtocolContext &ctx) {
  return ctx.modem->fPacketTimeout > 0 ? static_cast<unsigned>(ctx.modem->fPacketTimeout) : 1;
}

// The next character of the data stream: from what the line already holds
// when it can (the common case, without a call into the line's suite),
// else read with the timeout, letting a batch of the stream gather. False
// on a timeout.
inline bool nextCharacter(ProtocolContext &ctx, char &ch, unsigned timeout) {
  if (ctx.line->readAhead.takeOne(ch)) return true;
  ctx.line->streamBatch = STREAM_BATCH;
  const bool got = ctx.line->read(&ch, 1, timeout) >= 1;
  ctx.line->streamBatch = 0;
  return got;
}

void resetReceiver(FState &f) {
  f.pendingEscape = 0;
  f.endOfFileSeen = false;
  f.fileChecksum = 0xFFFF;
}

inline bool isHexDigit(unsigned c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

inline unsigned hexValue(unsigned c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Reads one line ended by a carriage return, one character at a time, each
// waiting up to the timeout. Control characters and DEL are dropped, parity
// bits cleared. Returns 0, or -1 on a timeout or when the line does not fit.
int readLine(ProtocolContext &ctx, char *buffer, size_t size, unsigned timeout) {
  const size_t limit = size == 0 ? 0 : (size - 1 < MAX_MESSAGE ? size - 1 : MAX_MESSAGE);
  size_t used = 0;
  for (;;) {
    char ch;
    if (ctx.line->read(&ch, 1, timeout) < 1) {
      printmsg(0, "frdmsg: timeout reading message");
      break;
    }
    const unsigned c = static_cast<unsigned char>(ch) & 0x7F;
    if (c == '\r') {
      buffer[used] = '\0';
      return 0;
    }
    if (c < 0x20 || c == 0x7F) continue;
    if (used >= limit) {
      printmsg(0, "frdmsg: buffer overflow");
      break;
    }
    buffer[used++] = static_cast<char>(c);
  }
  if (size > 0) {
    buffer[used < size ? used : size - 1] = '\0';
    printmsg(0, "frdmsg: Message received \"%s\"", visibleText(buffer).c_str());
  }
  return -1;
}

std::string oneCharacter(unsigned c) { return std::string(1, static_cast<char>(c)); }

// A packet's data at debug level 6, escaped: it is the remote's.
void logData(const char *data, unsigned length) {
  if (debugLevel >= 6) printmsg(6, "fgetpkt: data=|%s|", visibleText(std::string_view(data, length)).c_str());
}

int sendAnswer(ProtocolContext &ctx, const char *answer) {
  printmsg(2, "--> %s", answer);
  return fwrmsg(ctx, answer);
}

// Damaged data costs the whole file: skip what is still coming, answer "R".
// The skipping ends when the line falls silent for the timeout, or as soon
// as a complete end-of-file line ("~~", four hex digits, carriage return)
// has gone by: the sender waits for the answer from that moment. When the
// line was already found silent, the answer goes at once.
int damaged(ProtocolContext &ctx, bool silenceSeen) {
  printmsg(0, "Data corrupted, skipping to EOF");
  if (!silenceSeen) {
    const unsigned timeout = timeoutSeconds(ctx);
    unsigned matched = 0;  // characters of an end line seen in a row
    char ch;
    while (ctx.line->read(&ch, 1, timeout) >= 1) {
      const unsigned c = static_cast<unsigned char>(ch) & 0x7F;
      if (c == '~')
        matched = (matched == 1 || matched == 2) ? 2 : 1;
      else if (matched >= 2 && matched < 6 && isHexDigit(c))
        ++matched;
      else if (matched == 6 && c == '\r')
        break;
      else
        matched = 0;
    }
  }
  resetReceiver(ctx.f);
  return sendAnswer(ctx, "R") == 0 ? PROTO_RESEND : PROTO_FAILED;
}

}  // namespace

unsigned fencode(unsigned char byte, char *out) {
  const Encoding &e = encodings[byte];
  out[0] = e.first;
  if (e.second == 0) return 1;
  out[1] = e.second;
  return 2;
}

int fopenpk(ProtocolContext &ctx, bool master) {
  ctx.line->setFlowControl(true);
  // The modem file's packet size, within what a packet may be.
  const int size = ctx.modem->fPacketSize;
  ctx.sendPacketSize =
      size > static_cast<int>(MAX_PACKET) || size < 1 ? MAX_PACKET : static_cast<unsigned>(size);
  ctx.receivePacketSize = ctx.sendPacketSize;
  resetReceiver(ctx.f);
  // Give the far end time to switch its flow control on too before the
  // first message. That message is the caller's: the far end switches as
  // soon as it has read the protocol letter, within milliseconds, so a
  // second is ample; the answerer only ever answers, after the caller's
  // wait. A network link or a pty has no flow control to switch.
  if (master) {
    const unsigned delay = startDelay(ctx);
    if (delay > 0) ctx.sleep(delay);
  }
  return 0;
}

int fclosepk(ProtocolContext &ctx) {
  ctx.line->setFlowControl(false);
  return 0;
}

int fwrmsg(ProtocolContext &ctx, const char *message) {
  std::string line(message);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  line += '\r';
  return ctx.line->writeAll(line.data(), static_cast<unsigned>(line.size())) ? 0 : -1;
}

int frdmsg(ProtocolContext &ctx, char *buffer, size_t size) {
  return readLine(ctx, buffer, size, timeoutSeconds(ctx));
}

int ffilepkt(ProtocolContext &ctx, bool, uint64_t) {
  resetReceiver(ctx.f);
  printmsg(3, "ffilepkt: Checksum reset");
  return 0;
}

int fsendpkt(ProtocolContext &ctx, const char *data, unsigned length) {
  FState &f = ctx.f;
  if (length == 0) {
    printmsg(0, "fsendpkt: Internal error: zero length for packet");
    return -1;
  }
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(data);
  while (length > 0) {
    const unsigned chunk = length < MAX_PACKET ? length : MAX_PACKET;
    unsigned used = 0;
    uint16_t sum = f.fileChecksum;
    for (unsigned i = 0; i < chunk; ++i) {
      const unsigned char b = bytes[i];
      sum = fchecksumStep(sum, b);
      const Encoding &e = encodings[b];
      f.encoded[used++] = e.first;
      if (e.second != 0) f.encoded[used++] = e.second;
    }
    f.fileChecksum = sum;
    if (!ctx.line->queue(f.encoded, used)) return -1;
    bytes += chunk;
    length -= chunk;
  }
  return 0;
}

int feofpkt(ProtocolContext &ctx) {
  FState &f = ctx.f;
  printmsg(2, "feofpkt: sending EOF");
  char line[16];
  snprintf(line, sizeof line, "~~%04x", static_cast<unsigned>(f.fileChecksum));
  printmsg(2, "--> %s", line);
  if (fwrmsg(ctx, line) != 0) return -1;
  // A receiver that found the data damaged waits for the line to fall
  // silent before it answers: give it that time on top of our own.
  char answer[MAX_MESSAGE + 1];
  if (readLine(ctx, answer, sizeof answer, 2 * timeoutSeconds(ctx)) != 0) return -1;
  printmsg(2, "<-- %s", visibleText(answer).c_str());
  if (answer[0] == 'R') return PROTO_RESEND;
  if (answer[0] == 'G') return 0;
  return -1;
}

int fgetpkt(ProtocolContext &ctx, char *buffer, unsigned *length) {
  FState &f = ctx.f;
  const unsigned timeout = timeoutSeconds(ctx);
  if (f.endOfFileSeen) {
    f.endOfFileSeen = false;
    printmsg(2, "fgetpkt: EOF from other host");
    *length = 0;
    return sendAnswer(ctx, "G") == 0 ? 0 : -1;
  }

  const unsigned size = ctx.receivePacketSize < MAX_PACKET ? ctx.receivePacketSize : MAX_PACKET;
  unsigned used = 0;
  uint16_t sum = f.fileChecksum;
  while (used < size) {
    // The bulk of a file is plain characters, each standing for itself:
    // taken in a run from what the line holds.
    if (f.pendingEscape == 0 && ctx.line->readAhead.used > 0) {
      ReadAhead &ahead = ctx.line->readAhead;
      const unsigned char *from = reinterpret_cast<const unsigned char *>(ahead.held());
      const size_t most = std::min<size_t>(ahead.used, size - used);
      size_t run = 0;
      for (; run < most; ++run) {
        const unsigned c = from[run] & 0x7Fu;
        if (c < 0x20 || c > 0x79) break;
        buffer[used + run] = static_cast<char>(c);
        sum = fchecksumStep(sum, static_cast<unsigned char>(c));
      }
      if (run > 0) {
        ahead.drop(run);
        used += static_cast<unsigned>(run);
        f.fileChecksum = sum;
        continue;
      }
    }
    char ch;
    if (!nextCharacter(ctx, ch, timeout)) {
      printmsg(0, "fgetpkt: Timeout after %d seconds", static_cast<int>(timeout));
      return -1;
    }
    const unsigned c = static_cast<unsigned char>(ch) & 0x7F;
    if (c < 0x20) {
      printmsg(0, "fgetpkt: error: got control character %s (x%02x)", visibleText(oneCharacter(c)).c_str(),
               c);
      return damaged(ctx, false);
    }
    if (c <= 0x79) {
      unsigned b;
      switch (f.pendingEscape) {
        case 0:
          b = c;
          break;
        case 0x7A:
          b = c - 0x40;
          break;
        case 0x7B:
        case 0x7C:
          b = c + 0x40;
          break;
        case 0x7D:
          b = c + 0x80;
          break;
        case 0x7E:
          b = c - 0x40;
          break;
        default:
          printmsg(0, "fgetpkt: Invalid special chracter 0x%2x", f.pendingEscape);
          return damaged(ctx, false);
      }
      b &= 0xFF;
      buffer[used++] = static_cast<char>(b);
      sum = fchecksumStep(sum, static_cast<unsigned char>(b));
      f.fileChecksum = sum;
      f.pendingEscape = 0;
      continue;
    }
    if (f.pendingEscape == 0) {
      f.pendingEscape = c;
      continue;
    }
    f.pendingEscape = 0;
    if (c != '~') {
      printmsg(0, "fgetpkt: Did not expect character %s (x%02x)", visibleText(oneCharacter(c)).c_str(), c);
      return damaged(ctx, false);
    }

    // The end-of-file line: four hex digits and a carriage return follow,
    // read into a buffer of their own.
    char line[6];
    for (unsigned i = 0; i < 5; ++i) {
      if (ctx.line->read(&line[i], 1, timeout) < 1) {
        printmsg(0, "fgetpkt: Timeout reading %d chars after %d seconds", static_cast<int>(5 - i),
                 static_cast<int>(timeout));
        return damaged(ctx, true);
      }
      line[i] = static_cast<char>(static_cast<unsigned char>(line[i]) & 0x7F);
    }
    line[5] = '\0';
    if (debugLevel >= 6) printmsg(6, "fgetpkt: buf=|%s|", visibleText(std::string_view(line, 5)).c_str());
    const unsigned last = static_cast<unsigned char>(line[4]);
    if (last != '\r') {
      printmsg(0, "fgetpkt: error: Expected carriage return, not %s (x%02x)",
               visibleText(oneCharacter(last)).c_str(), last);
      return damaged(ctx, false);
    }
    bool valid = true;
    unsigned told = 0;
    for (unsigned i = 0; i < 4; ++i) {
      const unsigned d = static_cast<unsigned char>(line[i]);
      if (!isHexDigit(d)) valid = false;
      told = told * 16 + (valid ? hexValue(d) : 0);
    }
    if (valid && told == sum) {
      if (used == 0) {
        // Nothing of the file came in this call (an empty file, or one
        // that filled its last packet exactly): this is the end of the
        // file, and a zero length must not reach the caller before "G"
        // has gone out.
        printmsg(2, "fgetpkt: EOF from other host");
        *length = 0;
        return sendAnswer(ctx, "G") == 0 ? 0 : -1;
      }
      f.endOfFileSeen = true;
      *length = used;
      logData(buffer, used);
      return 0;
    }
    if (valid)
      printmsg(0, "fgetpkt: Checksum mismatch, told %04x, calc %04x", told, static_cast<unsigned>(sum));
    else
      printmsg(0, "fgetpkt: Checksum mismatch, told \"%s\", calc %04x",
               visibleText(std::string_view(line, 4)).c_str(), static_cast<unsigned>(sum));
    resetReceiver(f);
    return sendAnswer(ctx, "R") == 0 ? PROTO_RESEND : PROTO_FAILED;
  }
  logData(buffer, used);
  *length = used;
  return 0;
}
