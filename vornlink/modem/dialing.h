// Dialing and answering: the calling side dials the system of the current
// SYSTEMS line and runs its login script; the answering side waits for a
// caller; both hang up through modemshutdown.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "lines/line.h"
#include "modem/chat_script.h"
#include "modem/modem_file.h"
#include "modem/port_suspension.h"
#include "tables/hosts.h"

// The port a run calls or answers on: its line, the modem file in force and
// the chat script, and what the hang-up must undo.
struct Modem {
  Line line;
  ModemSettings settings;
  ChatMatcher chat{line, settings};
  PortSuspension suspension;        // lends the port out while waiting for calls
  PortBorrower borrower;            // borrows the port of a daemon waiting on it
  bool portBorrowed = false;        // dial opened the port (borrowed from a waiting daemon)
  bool shutdownInProgress = false;  // modemshutdown is running

  Modem() = default;
  Modem(const Modem &) = delete;
  Modem &operator=(const Modem &) = delete;
  // Loads the modem file name (see getmodem).
  bool load(const char *name) { return getmodem(name, settings, line); }
};

// What a call records: the conversation's counts, and the status of the
// system called when a step fails (host nullptr: none is recorded).
struct CallRecord {
  HostStats &conversation;
  HostStats *host;
  void fail(HostStatusCode status) const {
    if (host != nullptr) host->status = status;
  }
};

// Calling: dials the system of a SYSTEMS line (split into its fields) and
// runs its login script. 'K' logged in, 'P' failed, 'B' invalid speed. A
// failure is recorded as the host's status.
char callup(Modem &modem, const std::vector<std::string> &systemFields, const CallRecord &record);
// Opens the port (or the network address) and dials. True when connected.
bool dial(Modem &modem, const char *number, BPS speed, const CallRecord &record);
// Answering: waits for a call until the exit time and answers it. 'I'
// answered, 'T' the exit time has passed, 'S' the port was lent out,
// 'B' no call or answering failed. A call answered starts the
// conversation's counts afresh.
char callin(Modem &modem, time_t exitTime, HostStats &conversation);
// Takes over a line that is already connected (handle -1: none). 'J'.
char callconnected(Modem &modem, BPS speed, int handle, HostStats &conversation);
// Hangs up and closes the line; gives a borrowed port back.
void modemshutdown(Modem &modem);
// Follows the speed the modem reports after its connect message.
void autobaud(Modem &modem, BPS speed);
