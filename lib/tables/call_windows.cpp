/*
 * Decides whether a system may be called at a given minute, and up to which grade. A field is cut
 * at its commas, a part is split into keyword, times and grade, and the part is tested against a
 * table of day and time rows; the highest grade character among the open parts wins. checktime
 * takes the time from a replaceable clock and goes through checkone, which logs and ends the
 * program on a malformed part. windowGradeAt and nextWindowOpening use the same splitting and
 * testing but pass over such parts silently.
 */
#include "tables/call_windows.h"

#include <algorithm>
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

// A keyword may have several rows and is open when one of them is. Its rows must stay next to each
// other, because keywordNames drops only adjacent repeats. The days are those of the current
// moment: Monday 03:00 is tested against Monday's rows, not against a night that began on Sunday.
const WindowKeyword keywordTable[] = {
    {"Any", EVERY_DAY, 0, 2400},      {"Wk", WEEKDAYS, 0, 2400},     {"Su", SUNDAY, 0, 2400},
    {"Mo", MONDAY, 0, 2400},          {"Tu", TUESDAY, 0, 2400},      {"We", WEDNESDAY, 0, 2400},
    {"Th", THURSDAY, 0, 2400},        {"Fr", FRIDAY, 0, 2400},       {"Sa", SATURDAY, 0, 2400},
    {"Evening", WEEKDAYS, 1705, 755}, {"Evening", WEEKEND, 0, 2400}, {"Night", WEEKDAYS, 2305, 755},
    {"Night", SATURDAY, 0, 2400},     {"Night", SUNDAY, 2305, 1655}, {"NonPeak", WEEKDAYS, 1805, 655},
    {"NonPeak", WEEKEND, 0, 2400},    {"ROA", WEEKDAYS, 2205, 755},  {"ROA", SATURDAY, 0, 2400},
    {"ROA", SUNDAY, 2205, 1655},      {"Never", NO_DAY, 0, 2400},
};

// The keywords of the table, each once.
const std::vector<const char *> keywordNames = [] {
  std::vector<const char *> names;
  for (const WindowKeyword &row : keywordTable)
    if (names.empty() || strcmp(names.back(), row.keyword) != 0) names.push_back(row.keyword);
  return names;
}();

time_t realClock() { return time(nullptr); }
CheckTimeClock currentClock = realClock;

bool isLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Both ends are included. With 2305 to 755, 2330 and 700 are inside and 1200 is outside.
bool inRange(unsigned now, unsigned start, unsigned end) {
  if (start > end) return now >= start || now <= end;
  return start <= now && now <= end;
}

// tm_wday counts from Sunday as 0, so Sunday gives 0x80 and Saturday, 6, gives 0x02, matching the
// bit set above.
unsigned char dayBitOf(const struct tm &local) { return static_cast<unsigned char>(0x80u >> local.tm_wday); }
unsigned minuteOf(const struct tm &local) {
  return static_cast<unsigned>(local.tm_hour * 100 + local.tm_min);
}

// The best grade open at that time over the parts; bad parts never open.
char bestGrade(const std::vector<WindowPart> &parts, const struct tm &local) {
  unsigned char best = 0;
  for (const WindowPart &part : parts) {
    // No grade letter ranks above 'z', so the remaining parts need not be tested.
    if (best >= 'z') break;
    if (part.badGrade || !part.overflow.empty()) continue;
    if (!windowPartOpen(part, minuteOf(local), dayBitOf(local))) continue;
    best = std::max(best, static_cast<unsigned char>(part.grade));
  }
  return static_cast<char>(best);
}

std::vector<WindowPart> splitParts(std::string_view field) {
  std::vector<WindowPart> parts;
  for (std::string_view text : windowParts(field)) parts.push_back(splitWindowPart(text));
  return parts;
}

}  // namespace

void setCheckTimeClock(CheckTimeClock clock) { currentClock = clock != nullptr ? clock : realClock; }

std::span<const char *const> windowKeywords() { return keywordNames; }

// The comparison is exact, including case: "any" is not a keyword.
bool knownWindowKeyword(std::string_view keyword) {
  for (const char *name : keywordNames)
    if (keyword == name) return true;
  return false;
}

// "Wk0800-1700/C" gives keyword "Wk", times "0800" and "1700" and grade 'C'. Pieces that are
// missing keep the defaults of WindowPart, so "Wk0800" lasts until 2400 and "Wk" covers the whole
// day.
WindowPart splitWindowPart(std::string_view text) {
  WindowPart part;
  std::string window(text);
  const size_t slash = window.find('/');
  if (slash != std::string::npos) {
    part.gradeText = window.substr(slash + 1);
    if (part.gradeText.size() != 1)
      part.badGrade = true;
    else
      part.grade = part.gradeText[0];
    // The grade is cut off before the scan, so it can end up neither in a run nor in rest.
    window.erase(slash);
  }
  // keyword letters, then digits '-' digits, each part only if the previous
  // one matched.
  size_t p = 0;
  // Takes the longest run of accepted characters at p and moves p past it. A run of 19 characters
  // still fits; at 20 there is no room for the NUL, and the first such run is noted in overflow.
  const auto run = [&window, &p, &part](bool (*accept)(unsigned char)) {
    const size_t start = p;
    while (p < window.size() && accept(static_cast<unsigned char>(window[p]))) ++p;
    std::string field = window.substr(start, p - start);
    if (field.size() >= windowFieldSize && part.overflow.empty()) part.overflow = field;
    return field;
  };
  part.keyword = run(isLetter);
  if (!part.keyword.empty()) {
    std::string digits = run(isDigit);
    if (!digits.empty()) {
      part.startText = digits;
      if (p < window.size() && window[p] == '-') {
        ++p;
        digits = run(isDigit);
        if (!digits.empty()) part.endText = digits;
      }
    }
  }
  part.rest = window.substr(p);
  return part;
}

// Empty pieces are dropped: "Any,,Wk," yields "Any" and "Wk". The views point into field, which
// must outlive them.
std::vector<std::string_view> windowParts(std::string_view field) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos < field.size()) {
    const size_t comma = field.find(',', pos);
    const size_t end = comma == std::string_view::npos ? field.size() : comma;
    if (end > pos) parts.push_back(field.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

// A part is open only if a row of its keyword covers both the day and the minute and the part's
// own times cover the minute too. "Evening1800-2000" is open on Monday at 1830, while
// "Evening1200-1600" can open only at the weekend.
bool windowPartOpen(const WindowPart &part, unsigned now, unsigned char dayBit) {
  unsigned start = static_cast<unsigned>(strtoul(part.startText.c_str(), nullptr, 10));
  const unsigned end = static_cast<unsigned>(strtoul(part.endText.c_str(), nullptr, 10));
  if (start > end && start == 2400) start = 0;
  for (const WindowKeyword &row : keywordTable) {
    if (part.keyword != row.keyword || (row.days & dayBit) == 0) continue;
    bool open = inRange(now, row.start, row.end);
    // Equal times mean that single minute: "Any0800-0800" is open from 08:00 until 08:01.
    if (start == end)
      open = open && now == start;
    else
      open = open && inRange(now, start, end);
    if (open) return true;
  }
  return false;
}

char checkone(const char *input, unsigned now, unsigned char dayBit) {
  const WindowPart part = splitWindowPart(input);
  if (part.badGrade) {
    printmsg(0, "Invalid call grade in field: %s", input);
    BUGOUT();
  }
  if (!part.overflow.empty()) {
    printf("%d character buffer overflow \"%s\"\n", static_cast<int>(windowFieldSize), part.overflow.c_str());
    fflush(stdout);
    BUGOUT();
  }
  std::string window = input;
  if (const size_t slash = window.find('/'); slash != std::string::npos) window.erase(slash);

  printmsg(8, "checkone: %s broken into \"%s\" from \"%s\" to \"%s\" with grade %c", window.c_str(),
           part.keyword.c_str(), part.startText.c_str(), part.endText.c_str(), part.grade);

  const bool open = windowPartOpen(part, now, dayBit);
  // An unknown keyword matches no row, so the part is already closed here; this only reports it.
  if (!knownWindowKeyword(part.keyword)) printmsg(0, "checkone: keyword \"%s\" not found", window.c_str());
  printmsg(3, "checkone: call window \"%s\" %s", window.c_str(), open ? "open" : "closed");
  return open ? part.grade : '\0';
}

char checktime(const char *window) {
  const std::string_view work = window;
  if (work.size() >= windowWorkSize) {
    printmsg(0, "checktime: call window too long (%zu characters), no window open", work.size());
    return 0;
  }
  // The clock is read once, so that all parts are judged at the same minute.
  const time_t clock = currentClock();
  struct tm local;
  localtime_r(&clock, &local);

  unsigned char best = 0;
  for (std::string_view text : windowParts(work)) {
    // Parts after an open 'z' are not looked at, so a malformed one there goes unreported and does
    // not end the program.
    if (best >= 'z') break;
    // checkone needs a NUL-terminated string, which a view into the middle of the field is not.
    const std::string part(text);
    const auto grade = static_cast<unsigned char>(checkone(part.c_str(), minuteOf(local), dayBitOf(local)));
    if (grade > best) best = grade;
  }

  printmsg(5, "checktime: %s time resolves to best grade %c", window,
           best != 0 ? static_cast<char>(best) : '?');
  return static_cast<char>(best);
}

char windowGradeAt(std::string_view field, time_t when) {
  if (field.size() >= windowWorkSize) return 0;
  struct tm local;
  localtime_r(&when, &local);
  return bestGrade(splitParts(field), local);
}

// Tries the minutes one after another. The field is split once, before the loop, since up to 11521
// times are tested.
time_t nextWindowOpening(std::string_view field, time_t from) {
  if (field.size() >= windowWorkSize) return -1;
  const std::vector<WindowPart> parts = splitParts(field);
  // Rounded down so that later steps fall on whole minutes: from 125 the times tried are 125, 180,
  // 240 and so on.
  time_t minute = from - from % 60;
  for (int i = 0; i <= 8 * 24 * 60; ++i, minute += 60) {
    const time_t at = i == 0 ? from : minute;
    struct tm local;
    // Converted anew at each step, so a change to or from daylight saving time within the eight
    // days is taken into account.
    localtime_r(&at, &local);
    if (bestGrade(parts, local) != 0) return at;
  }
  return -1;
}
