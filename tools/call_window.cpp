/*
 * Judges the call window field of a SYSTEMS line and returns what is wrong with it as messages
 * with hints. An empty or overlong field ends the check at once; otherwise the field is cut into
 * its parts and each part is judged by itself, so one call can report several problems. Within a
 * part, an overflow or an unknown keyword ends the checks, while a bad grade or time lets the
 * later ones run.
 */
#include "call_window.h"

#include <cctype>
#include <cstdlib>

#include "nearest_word.h"
#include "tables/call_windows.h"

namespace {

// hhmm with hours 0-24 and minutes 0-59, 2400 at most.
bool validTime(const std::string &text) {
  if (text.empty() || text.size() > 4) return false;
  // The last two digits are the minutes: 0860 gives 860 % 100 = 60 and fails, 2359 and 2400 pass,
  // 2401 is over the limit.
  const unsigned value = static_cast<unsigned>(strtoul(text.c_str(), nullptr, 10));
  return value <= 2400 && value % 100 < 60;
}

std::string keywordList() {
  std::string list;
  for (const char *name : windowKeywords()) list += std::string(list.empty() ? "" : " ") + name;
  return list;
}

}  // namespace

std::vector<WindowProblem> windowProblems(std::string_view field) {
  std::vector<WindowProblem> problems;
  if (field.empty()) {
    problems.push_back({"empty call window", "write a window such as Any or Never"});
    return problems;
  }
  // The size counts the terminating null, so a field of windowWorkSize - 1 characters still fits
  // and one more does not.
  if (field.size() >= windowWorkSize) {
    problems.push_back(
        {"call window longer than " + std::to_string(windowWorkSize - 1) + " characters: it never opens",
         "shorten it"});
    return problems;
  }
  const std::string text(field);
  const std::string longest = std::to_string(windowFieldSize - 1);
  for (std::string_view partText : windowParts(field)) {
    const WindowPart part = splitWindowPart(partText);
    if (!part.overflow.empty()) {
      problems.push_back({"call window part \"" + text + "\" has a run of more than " + longest +
                              " letters or digits: the daemon stops on it",
                          "shorten it"});
      // The other members of an overflowing part are not judged.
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
    // Checked after the grade, so a part with both faults gets both messages. Its times are not
    // looked at, as the part does not open anyway.
    if (!knownWindowKeyword(part.keyword)) {
      const std::string nearest = nearestWord(part.keyword, windowKeywords());
      std::string hint = "day keywords are " + keywordList();
      if (!nearest.empty()) hint = "did you mean \"" + nearest + "\"? (" + hint + ")";
      // A part without a keyword has nothing to quote, so the whole field is shown instead.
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
