// The packet protocols: the table of one row of operations per protocol
// letter, and the context a protocol runs in (the line, the modem file's
// sizes and timeouts, the conversation's counts, the clock, and the state
// of each protocol).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "lines/line.h"
#include "modem/modem_file.h"
#include "protocols/protocol_state.h"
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

struct ProtocolContext;

struct ProtocolEntry {
  char letter;  // '\0' ends the table
  // 0 with a packet in the buffer (at least receivePacketSize bytes) and its
  // length stored; length 0 marks the end of a file.
  int (*getpkt)(ProtocolContext &ctx, char *buffer, unsigned *length);
  // Sends at most sendPacketSize bytes; length 0 is the end-of-file packet.
  int (*sendpkt)(ProtocolContext &ctx, const char *data, unsigned length);
  int (*openpk)(ProtocolContext &ctx, bool master);
  int (*closepk)(ProtocolContext &ctx);
  // 0 with one NUL-terminated command in the buffer; fails when the message
  // does not fit in size bytes (with its NUL).
  int (*rdmsg)(ProtocolContext &ctx, char *buffer, size_t size);
  int (*wrmsg)(ProtocolContext &ctx, const char *message);
  int (*eofpkt)(ProtocolContext &ctx);
  int (*filepkt)(ProtocolContext &ctx, bool sending, uint64_t size);
  bool networkOnly;  // offered only on a network suite
};

// The table in the order the answering side offers the letters: g G f v e t,
// ended by a row whose letter is '\0'.
extern const ProtocolEntry protocolTable[];

// The row of a letter (compared exactly), or nullptr.
const ProtocolEntry *findProtocol(char letter);
// The letters offered in the handshake, in table order; networkOnly rows
// only on a network link.
std::string protocolOffer(bool network);

// The protocols measure elapsed time in whole seconds through a clock and
// wait through a sleep, so that tests can run them on a fake clock.
using ProtocolClock = time_t (*)();
using ProtocolSleep = void (*)(unsigned seconds);

// Everything a protocol works with, for one conversation. The owner sets
// the line, the modem file and the counts; use() installs a row.
struct ProtocolContext {
  Line *line = nullptr;                  // the line the packets travel on
  const ModemSettings *modem = nullptr;  // packet sizes, windows and timeouts
  HostStats *stats = nullptr;            // the conversation's counts (packets, errors)
  ProtocolClock clock = nullptr;         // nullptr: time()
  ProtocolSleep sleeper = nullptr;       // nullptr: ssleep()

  const ProtocolEntry *row = nullptr;  // the protocol in use, or none
  // Packet sizes set by the running protocol's openpk: the most data one
  // sendpkt call may carry, and the size of the buffers given to getpkt.
  unsigned sendPacketSize = 0;
  unsigned receivePacketSize = 0;

  GState g;  // g, G and v
  FState f;
  TState t;
  EState e;

  ProtocolContext() = default;
  ProtocolContext(const ProtocolContext &) = delete;
  ProtocolContext &operator=(const ProtocolContext &) = delete;

  void use(const ProtocolEntry &entry) { row = &entry; }
  char letter() const { return row != nullptr ? row->letter : '\0'; }
  time_t now() const;
  void sleep(unsigned seconds) const;
  HostStats &counts() { return *stats; }
  // The installed protocol's packet timeout from the modem file, in seconds.
  unsigned packetTimeout() const;
  // How long a conversation on this protocol may hear nothing at all
  // before the line counts as dead: DEAD_LINE_TIMEOUTS packet timeouts, at
  // most DEAD_LINE_CAP seconds, but never less than one packet timeout (no
  // single wait of the protocol is cut short).
  static constexpr unsigned DEAD_LINE_TIMEOUTS = 4;
  static constexpr unsigned DEAD_LINE_CAP = 60;
  unsigned deadLineSeconds() const;

  // The operations of the installed row.
  int getpkt(char *buffer, unsigned *length) { return row->getpkt(*this, buffer, length); }
  int sendpkt(const char *data, unsigned length) { return row->sendpkt(*this, data, length); }
  int openpk(bool master) { return row->openpk(*this, master); }
  int closepk() { return row->closepk(*this); }
  int rdmsg(char *buffer, size_t size) { return row->rdmsg(*this, buffer, size); }
  int wrmsg(const char *message) { return row->wrmsg(*this, message); }
  int eofpkt() { return row->eofpkt(*this); }
  int filepkt(bool sending, uint64_t size) { return row->filepkt(*this, sending, size); }
};
