// Call windows of SYSTEMS ("Wk0800-1700/C,Sa,Su"), read as the daemon
// reads them: what is wrong with one, whether it is open at a time, and
// when it opens next.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

struct WindowProblem {
  std::string message;
  std::string hint;
};

// What the daemon would stumble over or misread in a window field: an
// unknown keyword (with the nearest one as the hint), a grade that is not
// one character, a time that is not hhmm, text the daemon ignores, a part
// too long for its buffers. Empty when the field is good.
std::vector<WindowProblem> windowProblems(std::string_view field);

// The best grade the window lets through at the time (local time), 0 when
// it is closed.
char windowGrade(std::string_view field, time_t when);

// The first minute at or after from when the window is open, or -1 when it
// does not open within the next eight days.
time_t nextWindowOpening(std::string_view field, time_t from);
