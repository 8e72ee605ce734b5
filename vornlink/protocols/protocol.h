// The packet protocol table: one row of operations per protocol letter, the
// current protocol's slots, the shared packet sizes and the protocols' clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "tables/hosts.h"

// Results of the protocol operations.
constexpr int PROTO_OK = 0;
constexpr int PROTO_FAILED = -1;
// The whole file must go again from its start. eofpkt answers it on the
// sending side (call filepkt(true, size) and send the file again); getpkt
// answers it on the receiving side (only the f protocol does): everything
// received since the last filepkt(false, 0) is void, the receiver rewinds its
// output, calls filepkt(false, 0) again and goes on calling getpkt, which then
// delivers the file from its first byte. It is not a lost connection.
constexpr int PROTO_RESEND = -2;

struct ProtocolEntry {
  char letter;  // '\0' ends the table
  // 0 with a packet in the buffer (at least receivePacketSize bytes) and its
  // length stored; length 0 marks the end of a file.
  int (*getpkt)(char *buffer, unsigned *length);
  // Sends at most sendPacketSize bytes; length 0 is the end-of-file packet.
  int (*sendpkt)(const char *data, unsigned length);
  int (*openpk)(bool master);
  int (*closepk)();
  // 0 with one NUL-terminated command in the buffer; fails when the message
  // does not fit in size bytes (with its NUL).
  int (*rdmsg)(char *buffer, size_t size);
  int (*wrmsg)(const char *message);
  int (*eofpkt)();
  int (*filepkt)(bool sending, uint64_t size);
  bool networkOnly;  // offered only on a network suite
};

// The table in the order the answering side offers the letters: g G f v e t,
// ended by a row whose letter is '\0'.
extern const ProtocolEntry protocolTable[];

// The current protocol's operations, installed by useProtocol.
extern int (*getpkt)(char *buffer, unsigned *length);
extern int (*sendpkt)(const char *data, unsigned length);
extern int (*openpk)(bool master);
extern int (*closepk)();
extern int (*rdmsg)(char *buffer, size_t size);
extern int (*wrmsg)(const char *message);
extern int (*eofpkt)();
extern int (*filepkt)(bool sending, uint64_t size);
extern char currentProtocol;  // letter of the installed row, '\0' before

// Packet sizes set by the running protocol's openpk: the most data one
// sendpkt call may carry, and the size of the buffers given to getpkt.
extern unsigned sendPacketSize;
extern unsigned receivePacketSize;

// The counts of the conversation the protocols add to (packets, errors):
// the session registers its own; until then a private record.
void setProtocolStats(HostStats &stats);
HostStats &protocolStats();

// The row of a letter (compared exactly), or nullptr.
const ProtocolEntry *findProtocol(char letter);
// Copies a row's operations into the current slots.
void useProtocol(const ProtocolEntry &entry);
// The letters offered in the handshake, in table order; networkOnly rows
// only on a network link.
std::string protocolOffer(bool network);

// The protocols measure elapsed time in whole seconds through this clock and
// wait through this sleep, so that tests can run them on a fake clock.
using ProtocolClock = time_t (*)();
using ProtocolSleep = void (*)(unsigned seconds);
time_t protocolNow();
void protocolSleep(unsigned seconds);
void setProtocolClock(ProtocolClock clock);  // nullptr restores time()
void setProtocolSleep(ProtocolSleep sleep);  // nullptr restores ssleep()
