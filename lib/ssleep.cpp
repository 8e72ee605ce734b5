/*
 * Sleeps by polling no descriptor with a timeout, so that a wake request ends the wait early;
 * longer sleeps run in five-second slices, with the time left recomputed from the clock.
 */
#include "ssleep.h"

#include <ctime>

#include "logger.h"
#include "wake.h"

bool sleepMilliseconds(long ms) {
  if (ms < 0) ms = 0;
  return pollWithWake(-1, 0, static_cast<int>(ms)) == 0;
}

bool ssleep(long seconds) {
  const time_t start = time(nullptr);
  for (;;) {
    const long left = seconds - static_cast<long>(time(nullptr) - start);
    if (left < 1) return true;
    if (left <= 32) return sleepMilliseconds(left * 1000);
    if (!sleepMilliseconds(5000)) return false;
  }
}
