// Reading the daemon's logs: the transfer log "syslog" (one line per file,
// with the rate computed from its bytes and seconds) and the daemon log
// (the runs that concern one system), printed whole or followed as they
// grow.
#pragma once

#include <functional>
#include <string>
#include <vector>

// One line of the transfer log:
//   system!user V file (M/D-hh:mm:ss) (C,pid,seq) [device] -> bytes / s.cc secs
struct TransferRecord {
  std::string system, user, file, when, device;
  char verb = 0;
  bool sent = false;  // "->": sent; "<-": received
  long long bytes = 0;
  long long centiseconds = 0;
};

bool parseTransferLine(const std::string &line, TransferRecord &record);
// Bytes per second, empty when the time was too short to measure.
std::string transferRate(const TransferRecord &record);
// The line as vornstat shows it.
std::string formatTransfer(const TransferRecord &record);

// A line of the daemon log, in either form:
//   "12/16-20:06 text" or "(4) text" (the short form, at debug level 2 and
//   up the level in front), or
//   "2026-12-16 20:06:11 vornlink[1234] beta: text" (the full form, the
//   option "fulltimestamps"; no system field before the remote is known).
struct LogLine {
  bool full = false;    // the full form
  std::string when;     // the date as written; empty for "(N)"
  int level = -1;       // the short form's "(N)", else -1
  std::string program;  // the full form's program, pid and system
  long pid = 0;
  std::string system;
  std::string text;  // what follows the prefix
};
// False for a line of neither form (a continuation, say).
bool parseLogLine(const std::string &line, LogLine &parsed);

// The daemon log's runs: a run starts with the heading each daemon writes
// ("12/16-20:06 vornlink: VORN/relay 1.0.0 (...)", in the full form
// "2026-12-16 20:06:11 vornlink[1234]: VORN/relay 1.0.0 (...)"); a run is
// shown once one of its lines names the system, from its heading on: a
// full-form line by its system field (exactly) or its text, any other line
// by its text (the system as a whole word).
class RunFilter {
 public:
  explicit RunFilter(std::string system) : system_(std::move(system)) {}
  // The lines to show now, after this one.
  std::vector<std::string> feed(const std::string &line);

 private:
  std::string system_;
  std::vector<std::string> held_;  // the current run until it names the system
  bool showing_ = false;
};

bool isRunHeading(const std::string &line);
bool namesSystem(const std::string &line, const std::string &system);

// From now on SIGINT and SIGTERM end the following of a log (at once: a
// wait is not restarted) instead of the program.
void stopFollowingOnSignals();

// Shows the lines of a file: every line passes through filter (which
// returns the lines to print); only the last `last` printed lines of what
// is there now when last >= 0; with follow, then waits for more (a file
// that is replaced or truncated, as by log rotation, is read again from its
// start) until SIGINT or SIGTERM. False when the file cannot be read.
using LineFilter = std::function<std::vector<std::string>(const std::string &)>;
bool showFile(const std::string &path, const LineFilter &filter, long last, bool follow, std::string &error);
