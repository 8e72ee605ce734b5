// The transfer log: one line per completed file in "syslog" in the spool
// directory (option "syslog"), and the rate line in the log.
#pragma once

#include <cstdio>

#include "files/files.h"

// The transfer log when it stays open for the run (without "multitask").
extern FILE *syslogStream;

// Opens the transfer log "syslog" in the spool directory for appending,
// unbuffered; nullptr (reported) on failure.
FilePtr openTransferLog();

// Completion accounting for a file moved in the direction "->" (sent) or
// "<-" (received): the rate line and the "syslog" record.
void completeTransfer(const char *direction);
