/*
 * Splits command lines and ':' lists, compares and converts text without regard to
 * locale-independent rules of its own (the C library's character functions decide), and makes
 * control characters visible. splitField does the list scanning and leaves the position with its
 * caller; nextField builds on it with one list and position kept for the whole process, so
 * starting a new list abandons the previous one.
 */
#include "support/string_util.h"

#include <cctype>
#include <cstdio>

std::vector<std::string> splitArgs(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0;
  const size_t n = line.size();
  auto white = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  for (;;) {
    while (i < n && white(line[i]) && line[i] != '\n') ++i;
    if (i >= n || line[i] == '\n') break;
    std::string arg;
    // The open quote character, or 0 outside quotes. Quotes may start in mid-word and are not
    // kept: a"b c"d is the one word ab cd, and '' gives an empty word.
    char quote = 0;
    while (i < n) {
      const char c = line[i];
      if (quote == 0 && white(c)) break;
      if (c == '"' || c == '\'') {
        if (quote == 0) {
          quote = c;
        } else if (quote == c) {
          quote = 0;
        } else {
          arg += c;
        }
        ++i;
      } else if (c == '\\') {
        if (i + 1 >= n) {
          ++i;  // a trailing backslash is dropped
        } else if (line[i + 1] == '"' || line[i + 1] == '\'' || white(line[i + 1])) {
          arg += line[i + 1];
          i += 2;
        } else {
          // Before any other character the backslash stays, so C:\dir comes through unchanged. Of
          // two backslashes both are kept, and a quote after them still counts as a quote.
          arg += c;
          arg += line[i + 1];
          i += 2;
        }
      } else {
        arg += c;
        ++i;
      }
    }
    args.push_back(std::move(arg));
    if (i < n) ++i;  // the white space that ended the argument
  }
  return args;
}

std::string_view splitField(std::string_view text, size_t &position) {
  // "C:/a:b" at position 0 is searched from index 2, which finds the colon at 4: the field is
  // "C:/a" and position becomes 5. After a final ':' position equals the size, and the next call
  // returns an empty field.
  const size_t start = position;
  size_t search = start;
  if (text.size() - start >= 3 && isalpha(static_cast<unsigned char>(text[start])) &&
      text[start + 1] == ':' && (text[start + 2] == '/' || text[start + 2] == '\\'))
    search = start + 2;
  const size_t colon = text.find(':', search);
  position = colon == std::string_view::npos ? std::string_view::npos : colon + 1;
  return text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
}

namespace {
std::string fieldList;
size_t fieldPos = std::string::npos;
}  // namespace

std::optional<std::string> nextField(const char *list) {
  if (list != nullptr) {
    fieldList = list;
    fieldPos = 0;
  }
  if (fieldPos == std::string::npos) return std::nullopt;
  const std::string_view field = splitField(fieldList, fieldPos);
  if (field.empty()) {
    // Later nextField(nullptr) calls then return nothing too: "a::b" yields "a" and never reaches
    // "b".
    fieldPos = std::string::npos;
    return std::nullopt;
  }
  return std::string(field);
}

bool isAbsolutePath(std::string_view path) {
  if (path.empty()) return false;
  if (path[0] == '/' || path[0] == '\\') return true;
  return path.size() >= 3 && isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
         (path[2] == '/' || path[2] == '\\');
}

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: tolower is undefined for a negative char other than EOF.
  for (size_t i = 0; i < a.size(); ++i)
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char &c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char &c : out) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string visibleText(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20) {
      out += '^';
      // Adding '@' (0x40) maps 0x09 to 'I', so a tab shows as ^I.
      out += static_cast<char>(c + '@');
    } else if (c >= 0x7f) {
      char octal[8];
      snprintf(octal, sizeof octal, "\\%03o", c);
      out += octal;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}
