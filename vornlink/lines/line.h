// Communications suites: the table of line drivers, the current suite's
// operations, the shared read-ahead buffer and the line trace.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

using BPS = uint32_t;

struct CommSuite {
  const char *name;
  int (*activeopenline)(const char *port, BPS speed, bool direct);
  int (*passiveopenline)(const char *port, BPS speed, bool direct);
  unsigned (*sread)(char *buffer, unsigned wanted, unsigned timeout);
  int (*swrite)(const char *data, unsigned count);
  void (*ssendbrk)(unsigned duration);
  void (*closeline)();
  void (*SIOSPeed)(BPS speed);
  void (*setflowcontrol)(bool on);
  void (*hangup)();
  BPS (*queryspeed)();
  bool (*carrierstatus)();
  bool (*waitconnect)(unsigned timeout);
  int (*gethandle)();
  void (*sethandle)(int handle);
  bool network;
  bool buffered;
  const char *devicename;
};

// The current suite's operations, copied from the chosen row.
extern int (*activeopenline)(const char *port, BPS speed, bool direct);
extern int (*passiveopenline)(const char *port, BPS speed, bool direct);
extern unsigned (*sread)(char *buffer, unsigned wanted, unsigned timeout);
extern int (*swrite)(const char *data, unsigned count);
// Writes all count bytes through the current suite; false when short.
inline bool swriteAll(const void *data, unsigned count) {
  return swrite(static_cast<const char *>(data), count) == static_cast<int>(count);
}
extern void (*ssendbrk)(unsigned duration);
extern void (*closeline)();
extern void (*SIOSPeed)(BPS speed);
extern void (*setflowcontrol)(bool on);
extern void (*hangup)();
extern BPS (*queryspeed)();
extern bool (*carrierstatus)();
extern bool (*waitconnect)(unsigned timeout);
extern int (*gethandle)();
extern void (*sethandle)(int handle);

// The shared read-ahead buffer of the buffered suites.
constexpr size_t COMM_BUFFER_SIZE = 4096;
extern char *commBuffer;
extern size_t commBufferLength;  // 4096 while allocated, 0 otherwise
extern size_t commBufferUsed;    // bytes received but not yet handed out

// The drivers' side of the read-ahead buffer. The bytes held start at
// commBuffer + commBufferStart, so that handing out a few bytes never moves
// the rest; a read compacts them to the front first.
extern size_t commBufferStart;
// Copies the first count held bytes (count <= commBufferUsed) and drops them.
void commBufferTake(char *to, size_t count);
// Where the next read from the line goes, and how much room is there.
char *commBufferSpace(size_t &room);
// Empties the buffer.
void commBufferClear();

extern bool lineOpen;
extern bool traceEnabled;  // option -t

// Makes the suite of that name (without regard to case; nullptr: the
// first) the current one; false, reported, for an unknown name.
bool chooseCommunications(const char *name);
bool suiteIsNetwork();
// The device the current suite always uses ("pipe"), or nullptr.
const char *suiteDeviceName();
// Carrier is checked only with the modem option "carrierdetect" (the
// modem file sets it); without it a line counts as connected.
void setCarrierDetect(bool on);
bool checkCarrier();

bool traceOn(const char *port);
void traceData(const char *data, unsigned count, bool written);
void traceOff();

// Writes count bytes to a non-blocking line descriptor with put (write or
// send), waiting for room as long as the line takes some bytes within 30
// seconds; a stop request or a suspension ends the wait. Failures are
// reported as "<name>: ..."; waits, when given, counts the waits and their
// milliseconds. The bytes written are traced; returns their count.
struct WriteWaits {
  unsigned long *count;
  unsigned long long *ms;
};
unsigned lineWrite(int fd, const char *data, unsigned count, ssize_t (*put)(int, const char *, size_t),
                   const char *name, const WriteWaits *waits = nullptr);

// Installs a suite row directly; tests use it to run the protocols over a
// line of their own.
void useSuite(const CommSuite &suite);

// The rows of the suite table, defined by the drivers.
extern const CommSuite internalSuite;   // serial ports
extern const CommSuite namedPipeSuite;  // local sockets standing in for named pipes
extern const CommSuite tcpSuite;        // TCP
