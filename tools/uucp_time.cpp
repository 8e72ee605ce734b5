/*
 * Turns a Debian time string into call window parts by splitting it at "|" and "," and converting
 * each piece on its own. A piece that names a timetable is replaced by that table's text,
 * converted recursively into the same WindowParts. A piece that cannot be converted adds a line to
 * problems and the rest goes on. Nothing is kept between calls, and joinWindow makes the window
 * field from the parts.
 */
#include "uucp_time.h"

#include <cctype>
#include <strings.h>

namespace {

// Debian's day names and ours: the same two letters, "Wk" and "Any".
constexpr const char *dayNames[] = {"Any", "Wk", "Su", "Mo", "Tu", "We", "Th", "Fr", "Sa"};

// Timetables known without a "timetable" command; ours has keywords of the
// same names and the same hours (Evening Wk1705-0755,Sa,Su; Night
// Wk2305-0755,Sa,Su2305-1655; NonPeak Wk1805-0655,Sa,Su).
constexpr const char *builtinTables[] = {"Evening", "Night", "NonPeak"};

bool digitsOnly(std::string_view text) {
  if (text.empty() || text.size() > 4) return false;
  for (const char c : text)
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool validTime(std::string_view text) {
  if (!digitsOnly(text)) return false;
  const int value = std::stoi(std::string(text));
  // 2400 passes; 2401 fails, and so does 1260 with its 60 minutes. digitsOnly has already limited
  // the text to four digits, so stoi can neither throw nor overflow.
  return value / 100 <= 24 && value % 100 < 60 && value <= 2400;
}

// Reads the day names at the start of text; returns how many characters.
size_t readDays(std::string_view text, std::vector<std::string> &days) {
  size_t p = 0;
  // Goes round until no name matches: "SaSu2305-1655" yields Sa and Su and returns 4, where the
  // hours begin.
  for (bool found = true; found && p < text.size();) {
    found = false;
    for (const char *day : dayNames) {
      const size_t n = std::char_traits<char>::length(day);
      if (text.size() - p >= n && strncasecmp(text.data() + p, day, n) == 0) {
        days.emplace_back(day);
        p += n;
        found = true;
        break;
      }
    }
  }
  return p;
}

void convertInto(std::string_view text, char grade, const Timetables &tables, int depth, WindowParts &out) {
  const std::string suffix = grade != 0 && grade != 'z' ? std::string("/") + grade : std::string();
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find_first_of("|,", start);
    const std::string_view simple =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (simple.empty()) continue;
    const std::string word(simple);
    // Adds no part; when no other piece adds one either, joinWindow writes "Never".
    if (strcasecmp(word.c_str(), "Never") == 0) continue;
    // Looked up before the built-in names, so a config file's own "Evening" replaces the known
    // one.
    if (const auto table = tables.find(word); table != tables.end()) {
      // The caller's text is depth 0 and text at depth 9 may name no further table, which ends a
      // ring of tables that name each other.
      if (depth > 8)
        out.problems.push_back("timetable " + word + " refers to itself: left out");
      else
        convertInto(table->second, grade, tables, depth + 1, out);
      continue;
    }
    bool builtin = false;
    for (const char *name : builtinTables)
      if (word == name) {
        out.parts.push_back(word + suffix);
        builtin = true;
      }
    if (builtin) continue;
    std::vector<std::string> days;
    const size_t used = readDays(simple, days);
    const std::string_view range = simple.substr(used);
    if (days.empty()) {
      out.problems.push_back("time \"" + word + "\" names no day (Su Mo Tu We Th Fr Sa Wk Any): left out");
      continue;
    }
    std::string hours;
    if (!range.empty()) {
      const size_t dash = range.find('-');
      const std::string_view from = range.substr(0, dash);
      const std::string_view to =
          dash == std::string_view::npos ? std::string_view() : range.substr(dash + 1);
      if (dash == std::string_view::npos || !validTime(from) || !validTime(to)) {
        out.problems.push_back("time \"" + word + "\" has no hhmm-hhmm range after its days: left out");
        continue;
      }
      hours = std::string(from) + "-" + std::string(to);
    }
    // The hours and the grade go to each day: "SaSu2305-1655" with grade C gives "Sa2305-1655/C"
    // and "Su2305-1655/C".
    for (const std::string &day : days) out.parts.push_back(day + hours + suffix);
  }
}

}  // namespace

WindowParts convertTimeString(std::string_view text, char grade, const Timetables &timetables) {
  WindowParts out;
  convertInto(text, grade, timetables, 0, out);
  return out;
}

std::string joinWindow(const std::vector<std::string> &parts) {
  if (parts.empty()) return "Never";
  std::string out;
  for (const std::string &part : parts) out += (out.empty() ? "" : ",") + part;
  return out;
}
