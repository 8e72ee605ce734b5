/*
 * Helpers for splitting, comparing and converting text and for recognising absolute paths and
 * drive letters. They work on their arguments, except that nextField keeps its list and position
 * between calls and getDrive falls back on currentDirectory. Bytes are cast to unsigned char
 * before the C library classifies or converts them, because a negative char is outside the range
 * it accepts.
 */
#include "strutil.h"

#include <unistd.h>

#include <cctype>

#include "files.h"

// Quotes group white space and are removed, and may start in the middle of an argument: a "b c"
// d"e" gives a, b c and de. An empty pair of quotes gives an empty argument, and an unclosed quote
// runs to the end of the text.
std::vector<std::string> splitArgs(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0;
  const size_t n = line.size();
  auto white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  for (;;) {
    while (i < n && white(line[i]) && line[i] != '\n') ++i;
    if (i >= n || line[i] == '\n') break;
    std::string arg;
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
          ++i;   // a trailing backslash is dropped
        } else if (line[i + 1] == '"' || line[i + 1] == '\'' || white(line[i + 1])) {
          arg += line[i + 1];
          i += 2;
        } else {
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
    if (i < n) ++i;   // the white space that ended the argument
  }
  return args;
}

namespace {
std::string fieldList;
// npos means there is no list or it is used up.
size_t fieldPos = std::string::npos;
}  // namespace

// Pass the list on the first call and nullptr for each further field. Because the position is
// shared, two lists cannot be walked at the same time. An empty field ends the walk: "a::b" yields
// only "a".
std::optional<std::string> nextField(const char *list) {
  if (list != nullptr) {
    fieldList = list;
    fieldPos = 0;
  }
  if (fieldPos == std::string::npos) return std::nullopt;
  size_t start = fieldPos;
  size_t search = start;
  // The colon of a drive letter must not split the field, so the search starts behind it:
  // "C:/x:D:/y" gives "C:/x" and then "D:/y".
  if (fieldList.size() - start >= 3 && isalpha(static_cast<unsigned char>(fieldList[start])) &&
      fieldList[start + 1] == ':' && (fieldList[start + 2] == '/' || fieldList[start + 2] == '\\'))
    search = start + 2;
  const size_t colon = fieldList.find(':', search);
  std::string field;
  if (colon == std::string::npos) {
    field = fieldList.substr(start);
    fieldPos = std::string::npos;
  } else {
    field = fieldList.substr(start, colon - start);
    fieldPos = colon + 1;
  }
  if (field.empty()) {
    fieldPos = std::string::npos;
    return std::nullopt;
  }
  return field;
}

bool isAbsolutePath(std::string_view path) {
  if (path.empty()) return false;
  if (path[0] == '/' || path[0] == '\\') return true;
  // A drive letter counts only with a separator after its colon, so "C:x" is relative.
  return path.size() >= 3 && isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
         (path[2] == '/' || path[2] == '\\');
}

char getDrive(const char *path) {
  if (path != nullptr && isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':')
    return static_cast<char>(toupper(static_cast<unsigned char>(path[0])));
  if (currentDirectory.size() >= 2 && isalpha(static_cast<unsigned char>(currentDirectory[0])) &&
      currentDirectory[1] == ':')
    return static_cast<char>(toupper(static_cast<unsigned char>(currentDirectory[0])));
  return '\0';   // Linux has no drives
}

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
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

// Control characters become a caret and a letter, bytes from 0x7f up a backslash and three octal
// digits: 0x01 gives ^A and 0xe9 gives \351. Carets and backslashes in the input are not marked,
// so the result cannot be converted back reliably.
std::string visibleText(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20) {
      out += '^';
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

// Never truncates: text longer than limit is refused and out keeps its old value, while text of
// exactly limit bytes fits.
bool boundedCopy(std::string &out, std::string_view in, size_t limit) {
  if (in.size() > limit) return false;
  out.assign(in);
  return true;
}
