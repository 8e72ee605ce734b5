// Requests: work-file lines and the remote's commands, and the path
// helpers the steps use on their names.
#include "transfer/requests.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace {
// Splits a line by position: the first character is the verb and the words after it fill a fixed
// row of fields. newrequest runs parseRequest on a queued line, then picks the send or receive
// step by the verb. The path helpers work on text alone, except namesDirectory, which asks the
// file system. Nothing is kept between calls.
const char *const DIRECT = DIRECT_DATA_FILE;
}  // namespace

// "D.0" passes too, so this test does not tell the direct marker from a spooled file.
bool isSpoolName(std::string_view name) {
  return name.size() >= 2 && isupper(static_cast<unsigned char>(name[0])) && name[1] == '.' &&
         name.find_first_of("/\\") == std::string_view::npos;
}

std::optional<uint64_t> parseSize(std::string_view text) {
  uint64_t value = 0;
  const char *first = text.data();
  const char *last = text.data() + text.size();
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    first += 2;
    base = 16;
  }
  const auto [end, error] = std::from_chars(first, last, value, base);
  if (error != std::errc() || end != last || first == last) return std::nullopt;
  return value;
}

bool parseRequest(std::string_view line, Request &request, std::string &reason) {
  request = Request{};
  reason.clear();
  if (line.empty()) return true;
  request.verb = line[0];
  std::string *fields[] = {&request.source, &request.destination, &request.user, &request.options,
                           &request.dataFile};
  size_t count = 0;
  size_t pos = 1;
  while (count < std::size(fields)) {
    while (pos < line.size() && isspace(static_cast<unsigned char>(line[pos]))) ++pos;
    if (pos >= line.size()) break;
    const size_t end = std::find_if(line.begin() + static_cast<long>(pos), line.end(),
                                    [](char c) { return isspace(static_cast<unsigned char>(c)) != 0; }) -
                       line.begin();
    const std::string_view word = line.substr(pos, end - pos);
    const size_t limit = fields[count] == &request.options ? MAX_OPTIONS_LENGTH : MAX_NAME_LENGTH;
    if (word.size() > limit) {
      reason = fields[count] == &request.options ? "options longer than 15 characters"
                                                 : "name longer than 259 characters";
      return false;
    }
    fields[count++]->assign(word);
    pos = end;
  }
  // The mode, the user to notify and the size, when the sender gives them;
  // for E the command, the rest of the line.
  std::string *extras[] = {&request.mode, &request.notify};
  for (size_t extra = 0; extra < 3 && count == std::size(fields); ++extra) {
    while (pos < line.size() && isspace(static_cast<unsigned char>(line[pos]))) ++pos;
    if (pos >= line.size()) break;
    size_t end = pos;
    while (end < line.size() && !isspace(static_cast<unsigned char>(line[end]))) ++end;
    const std::string_view word = line.substr(pos, end - pos);
    pos = end;
    if (extra < std::size(extras)) {
      extras[extra]->assign(word.substr(0, MAX_NAME_LENGTH));
      continue;
    }
    request.size = parseSize(word);
    if (request.verb == 'E') {
      while (pos < line.size() && isspace(static_cast<unsigned char>(line[pos]))) ++pos;
      request.command.assign(line.substr(pos));
    }
  }
  // An R's fifth field is the largest file the master takes.
  if (request.verb == 'R' && count == std::size(fields)) {
    request.size = parseSize(request.dataFile);
    request.dataFile.clear();
  }
  if (request.dataFile.empty()) request.dataFile = DIRECT;
  if (count < 2) {
    reason = "source or destination missing";
    return false;
  }
  return true;
}

std::string directoryOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/a" the slash is at 0, and substr would give an empty name instead of the root.
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string lastComponent(const std::string &path) {
  const size_t slash = path.rfind('/');
  // A trailing '/' gives an empty name, which plainFileName rejects.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string appendComponent(const std::string &directory, const std::string &source) {
  std::string result = directory;
  if (result.empty() || result.back() != '/') result += '/';
  return result + lastComponent(source);
}

bool plainFileName(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

bool namesDirectory(const std::string &name) {
  // A trailing '/' is enough even when nothing exists there yet.
  if (!name.empty() && name.back() == '/') return true;
  struct stat info;
  return stat(name.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}
