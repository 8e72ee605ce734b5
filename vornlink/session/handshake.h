// The startup handshake and its messages: the calling side's Startup, the
// answering side's startup, the closing exchange, and the message reader
// and writer that the login dialogue shares.
#pragma once

struct Line;
struct Modem;

#include <cstddef>
#include <string>

#include "session/states.h"

struct Session;

// ---- startup handshake ----

// Writes a message through the current suite: framed, NUL DLE text NUL;
// unframed, the text alone.
void putMessage(Line &line, const char *text, bool framed);

// rmsg modes.
enum : int {
  RMSG_PASSWORD = 0,  // interactive line without echo (never logged)
  RMSG_STARTUP = 1,   // DLE-framed startup message
  RMSG_ECHO = 2,      // interactive line with echo and editing
  RMSG_RAW = 4,       // raw line up to NUL, CR or LF
};
// What rmsg returns when, waiting for a startup message, it saw the other
// side ask for a login instead ("login:" and then silence): the login just
// sent was refused.
constexpr int RMSG_LOGIN_PROMPT = -2;
// Reads one message into buffer (length bytes, always NUL-terminated), each
// character waiting at most timeout seconds, the whole message no later than
// deadline (a steadyMs time; -1 none). Returns its length, -1 on a timeout,
// or RMSG_LOGIN_PROMPT. The interactive modes drop NULs, and LFs before the
// first character, so that a caller ending its lines in CR LF or CR NUL
// answers each prompt once; they never log what was typed.
int rmsg(Line &line, char *buffer, int mode, unsigned timeout, size_t length, long long deadline = -1);

// Calling side, for the session's system, host and protocols; the master's
// next state: L (ConverseAsCaller) protocol agreed, N (FinalExchange)
// failed, O (ClockSet) the clock was set, P (HangUp) clock setting failed.
MachineState Startup(Session &session, char grade);
// Answering side: names the caller's system in the session (and locks it),
// with the login's permissions entry in force. The slave's next state: M
// (ConverseAsCallee) protocol agreed, N (FinalExchange) failed. grade
// enters as the slave's grade and leaves as the conversation's.
MachineState startup(Session &session, char &grade);
// Installs the protocol of that letter as the current protocol, counting
// into the session's statistics; a letter the table lacks is fatal.
void setproto(Session &session, char letter);
// Closing exchange; both machines go on to P (HangUp), which it returns.
MachineState finalExchange(Line &line);

// True when a caller's self-declared name may name a system: 1 to 64
// letters, digits, '.', '_' and '-', not beginning with '.' or '-'.
bool validRemoteName(const std::string &name);

// The clock setter run instead of the handshake for a SYSTEMS entry whose
// protocols field begins with '*'. It works on the open line and returns
// true when the clock was set: nbstime (nbstime.h) unless a test installs
// another; with none installed (nullptr) such an entry fails.
using ClockSetter = bool (*)(Modem &modem);
void setClockSetter(ClockSetter setter);
