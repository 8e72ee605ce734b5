// Call windows: when a system may be called and the lowest-priority grade
// of work that may move then. A window field is parts separated by ','; a
// part is a day keyword, an optional time range hhmm-hhmm and an optional
// "/grade" ("Any", "Wk0800-1700/C", "Sa"). The daemon decides with
// checktime; the tools read the same parts without stopping on bad ones.
#pragma once

#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// One part of a window field, split as checkone splits it.
struct WindowPart {
  std::string keyword;             // the leading letters
  std::string startText = "0000";  // digits after the keyword
  std::string endText = "2400";    // digits after the '-'
  std::string rest;                // what follows and is not read
  std::string gradeText;           // after the '/', as written
  char grade = 'z';                // the grade: 'z' without a '/'
  bool badGrade = false;           // a '/' not followed by exactly one character
  std::string overflow;            // the first run of letters or digits too long to hold
};

// Runs of letters or digits are held in buffers of this size, NUL included.
constexpr size_t windowFieldSize = 20;
// A window field is split in a work buffer of this size.
constexpr size_t windowWorkSize = 4096;

WindowPart splitWindowPart(std::string_view part);
// The non-empty comma-separated parts of a field.
std::vector<std::string_view> windowParts(std::string_view field);
// The day keywords, each once, in table order ("Any", "Wk", "Su", ...).
std::span<const char *const> windowKeywords();
bool knownWindowKeyword(std::string_view keyword);
// Whether a part without a bad grade or overflow is open at now (hours *
// 100 + minutes) on the day whose bit is dayBit (Sunday 0x80 ... Saturday
// 0x02).
bool windowPartOpen(const WindowPart &part, unsigned now, unsigned char dayBit);

// The grade of the best window of the call window open now ("Any",
// "Wk0800-1700/C", ... separated by ','), or 0 when none is open.
char checktime(const char *window);
// The window's grade when it is open at now (hours * 100 + minutes) on the
// day whose bit is dayBit (Sunday 0x80 ... Saturday 0x02), else 0. A bad
// grade or a run too long to hold ends the program.
char checkone(const char *window, unsigned now, unsigned char dayBit);

// checktime's decision at the local time when, without its messages; parts
// checkone would stop on never open.
char windowGradeAt(std::string_view field, time_t when);
// The first minute at or after from when the window is open (from itself
// when it is open then), or -1 when it does not open within eight days.
time_t nextWindowOpening(std::string_view field, time_t from);

// Where checktime reads the current time; tests install a fake clock.
// nullptr restores the real clock.
using CheckTimeClock = time_t (*)();
void setCheckTimeClock(CheckTimeClock clock);
