/*
 * Decides whether a call window string is open at this moment and which grade it then allows.
 * checktime reads the clock once, turns it into an hhmm number and a weekday bit, and gives both
 * to checkone for one comma-separated part after another, keeping the highest grade returned.
 * checkone opens a part only when the keyword's hours for that day and the part's own hours both
 * include the time. The one piece of shared state is the clock pointer, which checktime reads and
 * checkone does not use.
 */
#include "session/call_windows.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "log/fatal.h"
#include "log/log.h"

namespace {

// Days as a bit set: Sunday 0x80 down to Saturday 0x02.
enum : unsigned char {
  SUNDAY = 0x80,
  MONDAY = 0x40,
  TUESDAY = 0x20,
  WEDNESDAY = 0x10,
  THURSDAY = 0x08,
  FRIDAY = 0x04,
  SATURDAY = 0x02,
  WEEKDAYS = 0x7C,
  WEEKEND = 0x82,
  EVERY_DAY = 0xFE,
  NO_DAY = 0,
};

struct WindowKeyword {
  const char *keyword;
  unsigned char days;
  unsigned start;  // hhmm; a start above the end runs past midnight
  unsigned end;
};

// A keyword may have several rows, so its hours can differ by day. Days are those of the current
// moment, not of the evening a window began: Sunday's Night row, 2305 to 1655, covers Sunday until
// 16:55 and again from 23:05, and Monday's early hours come from the weekday row.
const WindowKeyword keywordTable[] = {
    {"Any", EVERY_DAY, 0, 2400},      {"Wk", WEEKDAYS, 0, 2400},     {"Su", SUNDAY, 0, 2400},
    {"Mo", MONDAY, 0, 2400},          {"Tu", TUESDAY, 0, 2400},      {"We", WEDNESDAY, 0, 2400},
    {"Th", THURSDAY, 0, 2400},        {"Fr", FRIDAY, 0, 2400},       {"Sa", SATURDAY, 0, 2400},
    {"Evening", WEEKDAYS, 1705, 755}, {"Evening", WEEKEND, 0, 2400}, {"Night", WEEKDAYS, 2305, 755},
    {"Night", SATURDAY, 0, 2400},     {"Night", SUNDAY, 2305, 1655}, {"NonPeak", WEEKDAYS, 1805, 655},
    {"NonPeak", WEEKEND, 0, 2400},    {"ROA", WEEKDAYS, 2205, 755},  {"ROA", SATURDAY, 0, 2400},
    {"ROA", SUNDAY, 2205, 1655},      {"Never", NO_DAY, 0, 2400},
};

// The scanned parts of a window are held to this size, NUL included.
constexpr size_t fieldSize = 20;
// Call windows are split in a work buffer of this size.
constexpr size_t workSize = 4096;

time_t realClock() { return time(nullptr); }
CheckTimeClock currentClock = realClock;

// Scans the longest run of characters accepted by test. A run that would
// not fit in a field ends the program after the overflow message.
template <typename Test>
std::string scanField(const char *&p, Test test) {
  // p is the caller's cursor and ends on the first character not accepted, so successive scans
  // continue through the same text. No match gives an empty field and leaves p in place.
  const char *start = p;
  while (*p != '\0' && test(static_cast<unsigned char>(*p))) ++p;
  std::string field(start, static_cast<size_t>(p - start));
  if (field.size() >= fieldSize) {
    printf("%d character buffer overflow \"%s\"\n", static_cast<int>(fieldSize), field.c_str());
    fflush(stdout);
    BUGOUT();
  }
  return field;
}

bool isLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Both ends are included. With 1705 to 755, 2330 passes the first test and 600 the second, while
// 1200 fails both.
bool inRange(unsigned now, unsigned start, unsigned end) {
  if (start > end) return now >= start || now <= end;
  return start <= now && now <= end;
}

}  // namespace

void setCheckTimeClock(CheckTimeClock clock) { currentClock = clock != nullptr ? clock : realClock; }

char checkone(const char *input, unsigned now, unsigned char dayBit) {
  std::string window = input;
  char grade = 'z';
  std::string startText = "0000";
  std::string endText = "2400";

  const size_t slash = window.find('/');
  if (slash != std::string::npos) {
    // Exactly one character must follow the slash: in "Wk0800-1700/C" the size is 13 and the slash
    // is at 11, leaving 2.
    if (window.size() - slash != 2) {
      printmsg(0, "Invalid call grade in field: %s", input);
      BUGOUT();
    }
    grade = window[slash + 1];
    window.erase(slash);
  }

  // keyword letters, then digits '-' digits, each part only if the previous
  // one matched.
  const char *p = window.c_str();
  const std::string keyword = scanField(p, isLetter);
  if (!keyword.empty()) {
    std::string digits = scanField(p, isDigit);
    if (!digits.empty()) {
      startText = digits;
      if (*p == '-') {
        ++p;
        digits = scanField(p, isDigit);
        if (!digits.empty()) endText = digits;
      }
    }
  }

  printmsg(8, "checkone: %s broken into \"%s\" from \"%s\" to \"%s\" with grade %c", window.c_str(),
           keyword.c_str(), startText.c_str(), endText.c_str(), grade);

  unsigned start = static_cast<unsigned>(strtoul(startText.c_str(), nullptr, 10));
  const unsigned end = static_cast<unsigned>(strtoul(endText.c_str(), nullptr, 10));
  if (start > end && start == 2400) start = 0;

  bool open = false;
  bool found = false;
  // A matching row that is closed does not end the search, as a later row may cover today.
  // "Wk2200-0600" at 0300 is open on Monday but closed on Saturday, whose bit is not in WEEKDAYS.
  for (const WindowKeyword &row : keywordTable) {
    if (open) break;
    if (keyword != row.keyword) continue;
    found = true;
    if ((row.days & dayBit) == 0) continue;
    open = inRange(now, row.start, row.end);
    // Equal times mean that single minute; inRange would give the same answer here.
    if (start == end)
      open = open && now == start;
    else
      open = open && inRange(now, start, end);
  }

  if (!found) printmsg(0, "checkone: keyword \"%s\" not found", window.c_str());
  printmsg(3, "checkone: call window \"%s\" %s", window.c_str(), open ? "open" : "closed");
  return open ? grade : '\0';
}

char checktime(const char *window) {
  const std::string_view work = window;
  if (work.size() >= workSize) {
    printmsg(0, "checktime: call window too long (%zu characters), no window open", work.size());
    return 0;
  }
  const time_t clock = currentClock();
  struct tm local;
  localtime_r(&clock, &local);
  const unsigned now = static_cast<unsigned>(local.tm_hour * 100 + local.tm_min);
  // tm_wday counts from Sunday as 0, so Wednesday, 3, gives 0x10.
  const auto dayBit = static_cast<unsigned char>(0x80u >> local.tm_wday);

  unsigned char best = 0;
  size_t pos = 0;
  // Grades compare by character code, so 'z' outranks 'C' and nothing further is looked at once it
  // is reached. "Any/C,Wk0800-1700" gives 'z' on Monday at 0900 and 'C' at 1800.
  while (best < 'z' && pos < work.size()) {
    const size_t comma = work.find(',', pos);
    const size_t end = comma == std::string::npos ? work.size() : comma;
    // Empty parts, as from a doubled comma, are skipped and never reach checkone.
    if (end > pos) {
      const std::string window(work.substr(pos, end - pos));
      const auto grade = static_cast<unsigned char>(checkone(window.c_str(), now, dayBit));
      if (grade > best) best = grade;
    }
    pos = end + 1;
  }

  printmsg(5, "checktime: %s time resolves to best grade %c", window,
           best != 0 ? static_cast<char>(best) : '?');
  return static_cast<char>(best);
}
