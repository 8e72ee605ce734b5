/*
 * Turns configuration text into commands, each a list of words tagged with its file and the line
 * it began on. readUucpFile loads a whole file and hands it to parseUucpText, which joins
 * continued lines, strips the comment and splits on white space. A line left without words yields
 * no command, so a parsed command has a keyword.
 */
#include "uucp_source.h"

#include <fstream>
#include <sstream>

std::string UucpCommand::rest(size_t from) const {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) out += (i == from ? "" : " ") + words[i];
  return out;
}

namespace {

// The line without its comment; "\#" stands for "#".
std::string withoutComment(const std::string &line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '#') {
      out += '#';
      ++i;
    } else if (line[i] == '#') {
      break;
    } else {
      out += line[i];
    }
  }
  return out;
}

std::vector<std::string> wordsOf(const std::string &text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

}  // namespace

std::vector<UucpCommand> parseUucpText(std::string_view text, const std::string &file) {
  std::vector<UucpCommand> commands;
  std::istringstream in{std::string(text)};
  std::string line, joined;
  int number = 0, first = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (joined.empty()) first = number;
    // A backslash at the very end joins the next line (a "\\" at the end
    // is a backslash followed by a joining one too: the file means it).
    if (!line.empty() && line.back() == '\\') {
      line.pop_back();
      joined += line;
      continue;
    }
    // The comment is cut only once the line is complete, so a comment that ends in a backslash
    // runs on through the next line.
    joined += line;
    std::vector<std::string> words = wordsOf(withoutComment(joined));
    joined.clear();
    if (!words.empty()) commands.push_back({std::move(words), {file, first}});
  }
  // A text that ends on a joining backslash still has its last command pending here.
  if (!joined.empty()) {
    std::vector<std::string> words = wordsOf(withoutComment(joined));
    if (!words.empty()) commands.push_back({std::move(words), {file, first}});
  }
  return commands;
}

bool readUucpFile(const std::string &path, std::vector<UucpCommand> &out) {
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  // Replaces what out held; when the file cannot be opened, out stays as it was.
  out = parseUucpText(text.str(), path);
  return true;
}

bool uucpBoolean(std::string_view word, bool fallback) {
  // The first letter decides: "yes" gives true, "1" gives the fallback.
  if (word.empty()) return fallback;
  switch (word[0]) {
    case 'y':
    case 'Y':
    case 't':
    case 'T':
      return true;
    case 'n':
    case 'N':
    case 'f':
    case 'F':
      return false;
    default:
      return fallback;
  }
}
