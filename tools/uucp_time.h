// Debian uucp time strings ("Wk2305-0855,Sa,Su2305-1655", "Any", "Never",
// a timetable's name) as call windows of SYSTEMS ("Wk2305-0855,Sa,...").
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

// The timetables a config file defines, by name (Evening, Night and
// NonPeak are known without one).
using Timetables = std::map<std::string, std::string>;

struct WindowParts {
  std::vector<std::string> parts;     // our window parts, each "Day[hhmm-hhmm][/g]"
  std::vector<std::string> problems;  // what had no equivalent, one line each
};

// One time string; grade is the lowest grade that may move then ('z', or
// 0: every grade, writes no "/grade").
WindowParts convertTimeString(std::string_view text, char grade, const Timetables &timetables);

// The parts as one window field: "Never" when there is none.
std::string joinWindow(const std::vector<std::string> &parts);
