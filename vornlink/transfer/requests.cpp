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

bool parseRequest(std::string_view line, Request &request, std::string &reason) {
  request = Request{};
  reason.clear();
  if (line.empty()) return true;
  request.verb = line[0];
  std::string *fields[] = {&request.source, &request.destination, &request.user, &request.options,
                           &request.dataFile};
  size_t count = 0;
  size_t pos = 1;
  // Scanning starts right after the verb, so the blank there is optional: "Sa b" splits like "S a
  // b".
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
  // The mode, the user to notify and the size, when the sender gives them.
  constexpr size_t SIZE_FIELD = 3;
  // In "S /a /b joe - D.0 0644 joe 1200" the first two extra words are skipped and the third gives
  // size 1200.
  for (size_t extra = 1; extra <= SIZE_FIELD && count == std::size(fields); ++extra) {
    while (pos < line.size() && isspace(static_cast<unsigned char>(line[pos]))) ++pos;
    if (pos >= line.size()) break;
    size_t end = pos;
    while (end < line.size() && !isspace(static_cast<unsigned char>(line[end]))) ++end;
    const std::string_view word = line.substr(pos, end - pos);
    pos = end;
    if (extra != SIZE_FIELD) continue;
    uint64_t value = 0;
    const auto [last, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    // The whole word must be a number that fits: "12k" or an overflow leaves the size unset,
    // without refusing the request.
    if (error == std::errc() && last == word.data() + word.size()) request.size = value;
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
