// The session state, the message reader and writer of the startup
// handshake and login dialogue, and the handshake itself.
#include "dcpsys.h"

#include <cstring>
#include <ctime>

#include "commlib.h"
#include "configur.h"
#include "logger.h"
#include "strutil.h"

HostEntry *currentHost = nullptr;
std::string remoteName;
std::vector<std::string> systemFields;
char gradeLimit = 'z';
// systemToCall and callNow are defined with the command line (dcp.cpp).

namespace {

constexpr char DLE = 0x10;
constexpr char BELL = 0x07;
constexpr char BACKSPACE = 0x08;
constexpr char DEL = 0x7F;

// An empty message therefore causes no call to swrite at all.
void writeLine(const char *data, unsigned count) {
  if (count > 0) swrite(data, count);
}

}  // namespace

// Sends the text bare, or framed as NUL, DLE, text, NUL. The DLE is what rmsg in startup mode
// waits for, and the closing NUL ends its read.
void putMessage(const char *text, bool framed) {
  const size_t length = strlen(text);
  printmsg(4, "==> %s%s", framed ? "^p" : "", text);
  if (!framed) {
    writeLine(text, static_cast<unsigned>(length));
    return;
  }
  // Built whole so that the frame leaves in one write: a text of 5 characters gives 8 bytes. The
  // size must come from the string, since strlen would stop at the leading NUL.
  std::string frame;
  frame.reserve(length + 3);
  frame += '\0';
  frame += DLE;
  frame.append(text, length);
  frame += '\0';
  writeLine(frame.data(), static_cast<unsigned>(frame.size()));
}

// Returns the length of the message, or -1 on a timeout. The timeout applies to each character,
// not to the message as a whole.
int rmsg(char *buffer, int mode, unsigned timeout, size_t length) {
  if (buffer == nullptr || length == 0) BUGOUT();
  memset(buffer, 0, length);
  char c = 0;

  if (mode == RMSG_STARTUP) {
    do {
      if (sread(&c, 1, timeout) < 1) {
        printmsg(2, "rmsg: Timeout waiting for sync");
        return -1;
      }
    } while ((c & 0x7F) != DLE);
  }

  const bool interactive = mode != RMSG_STARTUP && mode != RMSG_RAW;
  size_t count = 0;
  c = 1;
  while (count < length && c != '\0') {
    if (sread(&c, 1, timeout) < 1) {
      printmsg(1, "rmsg: Timeout reading message");
      return -1;
    }
    const char low = static_cast<char>(c & 0x7F);
    if (interactive && (static_cast<unsigned char>(low) < 0x20 || low == DEL) && low != '\r' && low != '\n' &&
        low != '\0') {
      if ((low == BACKSPACE || low == DEL) && count > 0) {
        --count;
        buffer[count] = '\0';
        if (mode == RMSG_ECHO) writeLine("\b \b", 3);
      } else {
        writeLine(&BELL, 1);
      }
      c = 1;   // not the end of the message
      continue;
    }
    if (mode == RMSG_ECHO) writeLine(&c, 1);
    // A carriage return or line feed is stored as NUL, which also ends the loop: "ab\r" leaves
    // "ab" and returns 2.
    c = (low == '\r' || low == '\n') ? '\0' : low;
    buffer[count++] = c;
  }
  // A message that fills the buffer has brought no terminator, so its last stored character gives
  // way to one.
  buffer[length - 1] = '\0';

  // The answer at the password prompt is never logged.
  printmsg(4, "<== %s%s", mode == RMSG_STARTUP ? "^p" : "",
           mode == RMSG_PASSWORD ? "********" : visibleText(buffer).c_str());
  return static_cast<int>(strlen(buffer));
}

bool validRemoteName(const std::string &name) {
  if (name.empty() || name.size() > 64 || name[0] == '.' || name[0] == '-') return false;
  // The unsigned type matters: isalnum is undefined for negative values other than EOF.
  for (const unsigned char c : name)
    if (!isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}
