// The postmaster's notices of vornstat expire: per system, from the host
// status file and the record of what was told (exec/neighbour_notice.h), a
// mail when every call has failed for the hours given (0: never), and one
// when a neighbour told failing was reached since. Needs the configuration.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

// Every callable system (or the one named); with dryRun only says on out
// what it would tell. False when a notice could not be sent or its record
// not written (logged).
bool tellDeadNeighbours(const std::string &system, time_t now, long hours, bool dryRun, FILE *out);
