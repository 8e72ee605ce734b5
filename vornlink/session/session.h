// One conversation with a remote system: who it is, what it may do, its
// SYSTEMS line, its counts, the work scan and the transfer in progress.
// The machines own the session and hand it to every step; the small
// helpers that read it are here too.
#pragma once

#include <string>
#include <vector>

#include "modem/dialing.h"
#include "protocols/protocol.h"
#include "tables/hosts.h"
#include "tables/system_locks.h"
#include "transfer/call_limits.h"
#include "transfer/scan_state.h"
#include "transfer/transfer.h"

struct SecurityEntry;
class TransferLog;

// A machine keeps one session for its run and takes it from call to call:
// the transfer log's numbering and the transfer buffer carry over, the
// rest is set afresh by system selection, the handshake or the login.
struct Session {
  Modem *modem = nullptr;                   // the run's port: the line and the modem file in force
  HostEntry *host = nullptr;                // system being called or served
  const SecurityEntry *security = nullptr;  // its permissions entry
  std::string remoteName;                   // remote system's name in messages
  std::vector<std::string> systemFields;    // the SYSTEMS line, split
  std::string protocols;                    // its protocols field, in order of preference
  HostStats stats;                          // the conversation's counts, added into the host's at its end
  SystemLock lock;                          // the remote system's lock while the call lasts
  WorkScan scan;
  TransferState xfer;
  CallLimits limits;                   // refusals in a row, the call's length, idle time
  TransferLog *transferLog = nullptr;  // the run's transfer log, when it stays open
  ProtocolContext protocol;            // the protocol agreed in the handshake, on the modem's line
  // Both sides agreed in the handshake that every file's end is followed by
  // the digest of its data (transfer.h); set by each handshake.
  bool fileDigests = false;
  // ...and that every g segment carries its own check (gwire::SEGMENT_CHECK),
  // agreed with the file digests.
  bool checkedSegments = false;
  // The conversation features both sides support (session/features.h),
  // agreed in the handshake's "-N" and "ROKN".
  unsigned features = 0;

  // The protocol context runs on the port's line, with its modem file and
  // this conversation's counts.
  explicit Session(Modem &port) : modem(&port) {
    protocol.line = &port.line;
    protocol.modem = &port.settings;
    protocol.stats = &stats;
  }
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  Line &line() { return modem->line; }
  const ModemSettings &settings() const { return modem->settings; }
};

// Seconds per character of the startup messages (the modem file's
// "startuptimeout").
unsigned startupTimeout(const Session &session);
// The steadyMs deadline of a whole handshake that starts now (the modem
// file's "startupdeadline").
long long startupDeadline(const Session &session);
// The steadyMs deadline of a whole login dialogue that starts now (the
// modem file's "logindeadline").
long long loginDeadline(const Session &session);
// The caller's source for the node's record of callers (tables/source_record.h):
// the network peer's address, under sshd its client's; "" for other lines.
std::string callerSource(Session &session);
// Where the caller on the session's line came from, for the log: the TCP
// peer's address and port, the local socket's peer user, or the port.
std::string callerOrigin(Session &session);
// Our name for the remote: the permissions entry's "myname", else the node
// name ("" when none).
const char *ourName(const Session &session);
// The name the remote is known by in logs: the host table's routing name,
// else the remote's name.
const char *viaName(const Session &session);
// Sets the host's status, when there is a host.
void setHostStatus(Session &session, HostStatusCode status);
