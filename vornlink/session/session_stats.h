// Connection statistics of a conversation and the host status.
#pragma once

#include <ctime>

#include "tables/hosts.h"
#include "tables/host_status_file.h"  // HostStatus, writeHostStatus

struct Session;

// Logs the conversation's statistics (the session's counts) and adds them
// into its host's.
void dcstats(Session &session);

// Where dcstats reads the time; tests install a fake clock, nullptr
// restores the real one.
using StatsClock = time_t (*)();
void setStatsClock(StatsClock clock);
