// Connection statistics of the conversation in progress and the host status.
#pragma once

#include <ctime>

#include "tables/hosts.h"
#include "tables/host_status_file.h"  // HostStatus, writeHostStatus

// The conversation's counts, added into the host's statistics at its end.
extern HostStats sessionStats;

// Logs the conversation's statistics and adds them into the current host.
void dcstats();

// Where dcstats reads the time; tests install a fake clock, nullptr
// restores the real one.
using StatsClock = time_t (*)();
void setStatsClock(StatsClock clock);
