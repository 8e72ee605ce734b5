// The system clock: reading it and setting it. Setting goes through here
// only (the clock setter of the time service); tests install a clock of
// their own so that no test ever touches the real one.
#pragma once

#include <ctime>

struct SystemClock {
  // Each returns 0 or an errno value.
  int (*read)(time_t *now);
  int (*write)(time_t to);
};

// The real clock: CLOCK_REALTIME.
extern const SystemClock realSystemClock;

// Installs the clock that readSystemClock and setSystemClock use; nullptr
// restores the real clock. The row is used in place, so it must outlive its
// installation.
void useSystemClock(const SystemClock *clock);

int readSystemClock(time_t *now);  // 0 or an errno value
int setSystemClock(time_t to);     // 0 or an errno value
