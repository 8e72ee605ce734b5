// The transfer log: one line per completed file in "syslog" in the spool
// directory (option "syslog"), and the rate line in the log.
#pragma once

#include <cstdio>

#include "files/files.h"

struct Session;

// The transfer log a run keeps open (without "multitask"; with it every
// record opens the file anew).
class TransferLog {
 public:
  // Opens "syslog" in the spool directory for appending, unbuffered; false
  // (reported) on failure.
  bool open();
  void close() { stream_.reset(); }
  // The open stream; after the logs were reopened (rotation) the file is
  // opened anew under its name first.
  FILE *stream();

 private:
  FilePtr stream_;
  unsigned generation_ = 0;  // logGeneration() when opened
};

// Opens the transfer log "syslog" in the spool directory for appending,
// unbuffered; nullptr (reported) on failure.
FilePtr openTransferLog();

// Completion accounting for a file moved in the direction "->" (sent) or
// "<-" (received): the rate line and the "syslog" record, in the session's
// transfer log.
void completeTransfer(Session &session, const char *direction);
