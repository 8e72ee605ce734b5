// The host status file "hostatus": every callable system's statistics and
// call status, kept between runs and shared by the daemons of one machine.
//
// The counters of a host in memory are always the totals last read from the
// file plus this process's additions that are not in the file yet. The
// additions are kept apart and applied to the file's current totals inside
// the "*status" lock, so two processes that finish conversations with the
// same system both end with the sum.
#pragma once

#include <ctime>
#include <string>

#include "tables/hosts.h"

// Since when the file's statistics were collected; 0 until a file is read.
extern time_t statsSince;

// "<statedir>/hostatus" (statedir defaults to the configuration directory).
std::string hostStatusFileName();

// Loads the file into the host table when it changed since this process last
// read or wrote it (size, inode or modification time to the nanosecond).
void HostStatus();

// Adds a finished conversation's figures into the host: the times become the
// later of the two, the counters grow (and are remembered as this process's
// additions until the next write).
void addHostStatistics(HostEntry *host, const HostStats &session);

// Writes the file from the host table under the "*status" lock, through a
// temporary file renamed into place.
void writeHostStatus();

// Forgets what was loaded and the pending additions (tests).
void resetHostStatus();
