/*
 * Sends clock reads and writes through a replaceable pair of functions, the real clock until
 * another is installed.
 */
#include "support/system_clock.h"

#include <cerrno>

namespace {

int readRealClock(time_t *now) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return errno;
  *now = ts.tv_sec;
  return 0;
}

int writeRealClock(time_t to) {
  const struct timespec ts = {to, 0};
  return clock_settime(CLOCK_REALTIME, &ts) == 0 ? 0 : errno;
}

// Only the address is needed here, so the row itself can be defined further down.
const SystemClock *current = &realSystemClock;

}  // namespace

const SystemClock realSystemClock = {readRealClock, writeRealClock};

void useSystemClock(const SystemClock *clock) { current = clock != nullptr ? clock : &realSystemClock; }

int readSystemClock(time_t *now) { return current->read(now); }

int setSystemClock(time_t to) { return current->write(to); }
