// Sleeping. Both give up at once when the wake descriptor is signalled (a
// stop or a suspension request) and return false then.
#pragma once

#include <ctime>

bool ssleep(long seconds);
bool sleepMilliseconds(long ms);  // 0 gives up the rest of the time slice

// ssleep's loop with its clock and its sleep supplied (tests).
bool ssleepWith(long seconds, time_t (*now)(), bool (*sleepMs)(long));
