// Call windows: when a system may be called and the lowest-priority grade
// of work that may move then.
#pragma once

#include <ctime>

// The grade of the best window of the call window open now ("Any",
// "Wk0800-1700/C", ... separated by ','), or 0 when none is open.
char checktime(const char *window);
// The window's grade when it is open at now (hours * 100 + minutes) on the
// day whose bit is dayBit (Sunday 0x80 ... Saturday 0x02), else 0.
char checkone(const char *window, unsigned now, unsigned char dayBit);

// Where checktime reads the current time; tests install a fake clock.
// nullptr restores the real clock.
using CheckTimeClock = time_t (*)();
void setCheckTimeClock(CheckTimeClock clock);
