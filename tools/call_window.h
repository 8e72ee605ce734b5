// The configuration check's view of SYSTEMS call windows ("Wk0800-1700/C,
// Sa,Su"): what the daemon would stumble over or misread in one, read
// with the daemon's own splitter (tables/call_windows.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct WindowProblem {
  std::string message;
  std::string hint;
};

// An unknown keyword (with the nearest one as the hint), a grade that is
// not one character, a time that is not hhmm, text the daemon ignores, a
// part too long for its buffers. Empty when the field is good.
std::vector<WindowProblem> windowProblems(std::string_view field);
