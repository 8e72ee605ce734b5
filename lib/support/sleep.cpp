#include "support/sleep.h"

#include <sched.h>

#include "support/wake.h"

bool sleepMilliseconds(long ms) {
  if (ms <= 0) {
    sched_yield();
    return pollWithWake(-1, 0, 0) == 0;
  }
  return pollWithWake(-1, 0, static_cast<int>(ms)) == 0;
}

// Long sleeps go in steps of five seconds with the time left taken from the
// clock each time, so that a change of the clock cannot stretch them.
bool ssleepWith(long seconds, time_t (*now)(), bool (*sleepMs)(long)) {
  const time_t start = now();
  for (;;) {
    const long left = seconds - static_cast<long>(now() - start);
    if (left < 1) return true;
    if (left <= 32) return sleepMs(left * 1000);
    if (!sleepMs(5000)) return false;
  }
}

namespace {
time_t wallClock() { return time(nullptr); }
}  // namespace

bool ssleep(long seconds) { return ssleepWith(seconds, wallClock, sleepMilliseconds); }
