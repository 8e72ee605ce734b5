// Call priority: the daemon runs at a raised priority while a call is
// connected. OS/2 priority classes and deltas map onto nice values:
//   class 1 (idle) 19, 2 (regular) 0, 3 (time-critical) -15,
//   4 (foreground server) -5, 0 (no change) the current value;
// a delta of +31 to -31 moves that by up to 10 towards -20 (raise) or 19.
#pragma once

// The modem file's "priority" and "prioritydelta": 999 means not set
// (class 4, delta 0); a level value of 0 to 62 gives the delta value - 31.
void setPrty(int priorityClass, int levelValue);
// Back to the priority setPrty found.
void resetPrty();

// The nice value a class and delta give, starting from current (class 0).
// False for an invalid class or a delta outside -31 to 31.
bool prtyNiceValue(int priorityClass, int delta, int current, int &nice);
