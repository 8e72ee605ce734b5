// System selection, work scanning and the startup handshake, with the
// session state that the session and transfer layers share.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "files/files.h"
#include "tables/hosts.h"

struct SecurityEntry;

extern HostEntry *currentHost;                 // system being called or served
extern SecurityEntry *currentSecurity;         // its permissions entry
extern std::string remoteName;                 // remote system's name in messages
extern std::vector<std::string> systemFields;  // the current SYSTEMS line, split
extern char gradeLimit;                        // lowest-priority grade this conversation sends
extern char bestGrade;                         // lowest grade skipped by the scan; 0x7F none

// ---- small session helpers ----

// Seconds per character of the startup messages (the modem file's
// "startuptimeout").
unsigned startupTimeout();
// Our name for the remote: the permissions entry's "myname", else the node
// name ("" when none).
const char *ourName();
// The name the remote is known by in logs: the host table's routing name,
// else remoteName.
const char *viaName();
// Sets the current host's status, when there is a current host.
void setHostStatus(HostStatusCode status);

// ---- system selection (master) ----

// The SYSTEMS file the master reads forward, one getsystem call per entry.
// openSystemsFile reports a failure (printerr) and returns false.
bool openSystemsFile();
void closeSystemsFile();

// The protocols field of the current SYSTEMS line, in order of preference.
extern std::string protocolList;

// Next state for the master: 'C' call the system now, 'D' it has work but
// may not be called now, 'B' skip this line, 'T' no more lines.
char getsystem(char callGrade);
// True when the master may call the current system; records refusals.
bool callPermitted(char grade);

// ---- work scan ----

// The work file opened by scandir, read and closed by the transfer steps,
// and its name.
extern FilePtr workFile;
extern std::string workFileName;

// 'e' a work file is open, 'j' no further work file meets the grade, 'k' no
// work directory (or the scan was only reset: system nullptr), 'u' a work
// file could not be opened.
char scandir(const char *system, char grade);
// The grade letter of a work file (its local name), or 0x7F when the name
// does not decode.
char workFileGrade(const char *fileName, const char *system);
void resetBestGrade();
// The next grade to scan, or 0 when none is left within the limit.
char nextGrade(char gradeLimit);

// ---- startup handshake ----

// Writes a message through the current suite: framed, NUL DLE text NUL;
// unframed, the text alone.
void putMessage(const char *text, bool framed);

// rmsg modes.
enum : int {
  RMSG_PASSWORD = 0,  // interactive line without echo (never logged)
  RMSG_STARTUP = 1,   // DLE-framed startup message
  RMSG_ECHO = 2,      // interactive line with echo and editing
  RMSG_RAW = 4,       // raw line up to NUL, CR or LF
};
// Reads one message into buffer (length bytes, always NUL-terminated), each
// character waiting at most timeout seconds. Returns its length, or -1 on a
// timeout.
int rmsg(char *buffer, int mode, unsigned timeout, size_t length);

// Calling side: 'L' protocol agreed, 'N' failed, 'O' the clock was set, 'P'
// clock setting failed.
char Startup(char grade);
// Answering side: 'M' protocol agreed, 'N' failed. grade enters as the
// slave's grade and leaves as the conversation's.
char startup(char &grade);
// Installs the protocol of that letter as the current protocol; a letter
// the table lacks is fatal.
void setproto(char letter);
// Closing exchange; returns 'P'.
char finalExchange();

// True when a caller's self-declared name may name a system: 1 to 64
// letters, digits, '.', '_' and '-', not beginning with '.' or '-'.
bool validRemoteName(const std::string &name);

// The clock setter run instead of the handshake for a SYSTEMS entry whose
// protocols field begins with '*'. It works on the open line and returns
// true when the clock was set: nbstime (nbstime.h) unless a test installs
// another; with none installed (nullptr) such an entry fails.
using ClockSetter = bool (*)();
void setClockSetter(ClockSetter setter);
