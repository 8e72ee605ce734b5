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

// What a call attempt came to. The letters are the calling machine's states
// that follow (the logs show them).
enum class CallResult : char {
  LoggedIn = 'K',      // dialled and logged in: the handshake follows
  Failed = 'P',        // dialling or the login script failed: hang up
  InvalidSpeed = 'B',  // the SYSTEMS line's speed is not usable: next system
};

// What waiting for (or taking over) a call came to. The letters are the
// answering machine's states that follow.
enum class AnswerResult : char {
  Answered = 'I',   // a call was answered: the login dialogue follows
  Connected = 'J',  // a connected line was taken over: no login dialogue
  NoCall = 'B',     // no call, or answering failed: wait again
  PortLent = 'S',   // the port was lent to another program
  ExitTime = 'T',   // the exit time has passed
};

// Calling: dials the system of a SYSTEMS line (split into its fields) and
// runs its login script. A failure is recorded as the host's status.
CallResult callup(Modem &modem, const std::vector<std::string> &systemFields, const CallRecord &record);
// Opens the port (or the network address) and dials. True when connected.
bool dial(Modem &modem, const char *number, BPS speed, const CallRecord &record);
// Answering: waits for a call until the exit time and answers it. A call
// answered starts the conversation's counts afresh.
AnswerResult callin(Modem &modem, time_t exitTime, HostStats &conversation);
// Takes over a line that is already connected (handle -1: none).
AnswerResult callconnected(Modem &modem, BPS speed, int handle, HostStats &conversation);
// Hangs up and closes the line; gives a borrowed port back.
void modemshutdown(Modem &modem);
// Follows the speed the modem reports after its connect message.
void autobaud(Modem &modem, BPS speed);
