// Sleeping. Both give up at once when the wake descriptor is signalled (a
// stop or a suspension request) and return false then.
#pragma once

bool ssleep(long seconds);
bool sleepMilliseconds(long ms);
