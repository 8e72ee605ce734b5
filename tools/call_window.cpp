#include "call_window.h"

#include <cctype>
#include <cstdlib>

#include "keywords.h"

namespace {

// Days as the daemon's bits: Sunday 0x80 down to Saturday 0x02.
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
};

struct DayRange {
  const char *keyword;
  unsigned char days;
  unsigned start;  // hhmm; a start above the end runs past midnight
  unsigned end;
};

const DayRange dayRanges[] = {
    {"Any", EVERY_DAY, 0, 2400},      {"Wk", WEEKDAYS, 0, 2400},     {"Su", SUNDAY, 0, 2400},
    {"Mo", MONDAY, 0, 2400},          {"Tu", TUESDAY, 0, 2400},      {"We", WEDNESDAY, 0, 2400},
    {"Th", THURSDAY, 0, 2400},        {"Fr", FRIDAY, 0, 2400},       {"Sa", SATURDAY, 0, 2400},
    {"Evening", WEEKDAYS, 1705, 755}, {"Evening", WEEKEND, 0, 2400}, {"Night", WEEKDAYS, 2305, 755},
    {"Night", SATURDAY, 0, 2400},     {"Night", SUNDAY, 2305, 1655}, {"NonPeak", WEEKDAYS, 1805, 655},
    {"NonPeak", WEEKEND, 0, 2400},    {"ROA", WEEKDAYS, 2205, 755},  {"ROA", SATURDAY, 0, 2400},
    {"ROA", SUNDAY, 2205, 1655},      {"Never", 0, 0, 2400},
};

// The daemon keeps each scanned run in 20 bytes and stops on a longer one.
constexpr size_t fieldLimit = 19;
constexpr size_t windowLimit = 4095;

// One comma-separated part of a window, split as the daemon splits it.
struct Part {
  std::string keyword;
  std::string startText = "0000";
  std::string endText = "2400";
  std::string rest;  // what the daemon does not read
  char grade = 'z';
  bool badGrade = false;
  std::string gradeText;
  size_t longestRun = 0;
};

Part split(std::string_view text) {
  Part part;
  std::string window(text);
  const size_t slash = window.find('/');
  if (slash != std::string::npos) {
    part.gradeText = window.substr(slash + 1);
    if (part.gradeText.size() != 1)
      part.badGrade = true;
    else
      part.grade = part.gradeText[0];
    window.erase(slash);
  }
  size_t p = 0;
  const auto run = [&window, &p, &part](auto accept) {
    const size_t start = p;
    while (p < window.size() && accept(static_cast<unsigned char>(window[p]))) ++p;
    part.longestRun = std::max(part.longestRun, p - start);
    return window.substr(start, p - start);
  };
  const auto letter = [](unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  const auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
  part.keyword = run(letter);
  if (!part.keyword.empty()) {
    std::string digits = run(digit);
    if (!digits.empty()) {
      part.startText = digits;
      if (p < window.size() && window[p] == '-') {
        ++p;
        digits = run(digit);
        if (!digits.empty()) part.endText = digits;
      }
    }
  }
  part.rest = window.substr(p);
  return part;
}

bool knownKeyword(const std::string &keyword) {
  for (const DayRange &row : dayRanges)
    if (keyword == row.keyword) return true;
  return false;
}

bool inRange(unsigned now, unsigned start, unsigned end) {
  if (start > end) return now >= start || now <= end;
  return start <= now && now <= end;
}

// The daemon's decision for one part.
char partGrade(const Part &part, unsigned now, unsigned char dayBit) {
  if (part.badGrade || part.longestRun > fieldLimit) return 0;
  unsigned start = static_cast<unsigned>(strtoul(part.startText.c_str(), nullptr, 10));
  const unsigned end = static_cast<unsigned>(strtoul(part.endText.c_str(), nullptr, 10));
  if (start > end && start == 2400) start = 0;
  for (const DayRange &row : dayRanges) {
    if (part.keyword != row.keyword || (row.days & dayBit) == 0) continue;
    bool open = inRange(now, row.start, row.end);
    if (start == end)
      open = open && now == start;
    else
      open = open && inRange(now, start, end);
    if (open) return part.grade;
  }
  return 0;
}

std::vector<Part> parts(std::string_view field) {
  std::vector<Part> out;
  size_t pos = 0;
  while (pos < field.size()) {
    const size_t comma = field.find(',', pos);
    const size_t end = comma == std::string_view::npos ? field.size() : comma;
    if (end > pos) out.push_back(split(field.substr(pos, end - pos)));
    pos = end + 1;
  }
  return out;
}

char gradeAt(const std::vector<Part> &list, const struct tm &local) {
  const unsigned now = static_cast<unsigned>(local.tm_hour * 100 + local.tm_min);
  const auto dayBit = static_cast<unsigned char>(0x80u >> local.tm_wday);
  unsigned char best = 0;
  for (const Part &part : list) {
    if (best >= 'z') break;
    const auto grade = static_cast<unsigned char>(partGrade(part, now, dayBit));
    if (grade > best) best = grade;
  }
  return static_cast<char>(best);
}

// hhmm with hours 0-24 and minutes 0-59, 2400 at most.
bool validTime(const std::string &text) {
  if (text.empty() || text.size() > 4) return false;
  const unsigned value = static_cast<unsigned>(strtoul(text.c_str(), nullptr, 10));
  return value <= 2400 && value % 100 < 60;
}

}  // namespace

std::vector<WindowProblem> windowProblems(std::string_view field) {
  std::vector<WindowProblem> problems;
  if (field.empty()) {
    problems.push_back({"empty call window", "write a window such as Any or Never"});
    return problems;
  }
  if (field.size() > windowLimit) {
    problems.push_back({"call window longer than 4095 characters: it never opens", "shorten it"});
    return problems;
  }
  const std::string text(field);
  for (const Part &part : parts(field)) {
    if (part.longestRun > fieldLimit) {
      problems.push_back({"call window part \"" + text +
                              "\" has a run of more than 19 letters or digits: the daemon stops on it",
                          "shorten it"});
      continue;
    }
    if (part.badGrade) {
      problems.push_back({"grade \"/" + part.gradeText + "\" in call window \"" + text +
                              "\" is not one character: the daemon stops on it",
                          "write one grade character after '/', e.g. /C"});
    } else if (!part.gradeText.empty() && !isalnum(static_cast<unsigned char>(part.grade))) {
      problems.push_back({"grade \"/" + part.gradeText + "\" in call window \"" + text + "\" is not a grade",
                          "grades are 0-9, A-Z, a-z"});
    }
    if (!knownKeyword(part.keyword)) {
      const std::string nearest = nearestWord(part.keyword, windowKeywords());
      std::string hint = "day keywords are Any Wk Su Mo Tu We Th Fr Sa Evening Night NonPeak ROA Never";
      if (!nearest.empty()) hint = "did you mean \"" + nearest + "\"? (" + hint + ")";
      problems.push_back({"unknown call window keyword \"" + (part.keyword.empty() ? text : part.keyword) +
                              "\" in \"" + text + "\": that part never opens",
                          hint});
      continue;
    }
    if (!validTime(part.startText) || !validTime(part.endText)) {
      problems.push_back(
          {"bad time range " + part.startText + "-" + part.endText + " in call window \"" + text + "\"",
           "times are hhmm from 0000 to 2400, e.g. Wk0800-1700"});
    }
    if (!part.rest.empty()) {
      problems.push_back({"text \"" + part.rest + "\" after \"" + part.keyword + "\" in call window \"" +
                              text + "\" is ignored",
                          "the form is keyword[hhmm-hhmm][/grade]"});
    }
  }
  return problems;
}

char windowGrade(std::string_view field, time_t when) {
  if (field.size() > windowLimit) return 0;
  struct tm local;
  localtime_r(&when, &local);
  return gradeAt(parts(field), local);
}

time_t nextWindowOpening(std::string_view field, time_t from) {
  if (field.size() > windowLimit) return -1;
  const std::vector<Part> list = parts(field);
  time_t minute = from - from % 60;
  for (int i = 0; i <= 8 * 24 * 60; ++i, minute += 60) {
    const time_t at = i == 0 ? from : minute;
    struct tm local;
    localtime_r(&at, &local);
    if (gradeAt(list, local) != 0) return at;
  }
  return -1;
}
