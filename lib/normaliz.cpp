// Canonical absolute paths: '/' separators, no "." or ".." parts, no doubled
// or trailing separators. Purely textual; symbolic links are not resolved.
#include <unistd.h>

#include <string>
#include <vector>

#include "files.h"
#include "logger.h"

// When set, relative paths are resolved against this instead of the process's working directory.
std::string currentDirectory;

// A null or empty path stops the program, while a result that is too long comes back as an empty
// string, which callers must check for. With "/home/u" as the base, "../x//./y/" becomes
// "/home/x/y".
std::string Normalize(const char *path) {
  if (path == nullptr) BUGOUT();
  if (*path == '\0') {
    printmsg(0, "Empty path passed to normalize");
    BUGOUT();
  }
  std::string text = path;
  // Done before the test for a leading '/', so that a path starting with a backslash counts as
  // absolute.
  for (char &c : text)
    if (c == '\\') c = '/';
  if (text[0] != '/') {
    std::string base = currentDirectory;
    if (base.empty()) {
      char cwd[4096];
      if (getcwd(cwd, sizeof cwd) == nullptr) {
        PRINTERR(path);
        BUGOUT();
      }
      base = cwd;
    }
    text = base + "/" + text;
  }

  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(pos, end - pos);
    if (part == "..") {
      // At the root there is nothing left to remove, so "/../a" becomes "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = end + 1;
  }
  std::string result;
  for (const std::string &p : parts) result += "/" + p;
  if (result.empty()) result = "/";

  printmsg(5, "Normalize: cwd = %s, input = %s, output = %s",
           currentDirectory.empty() ? "?" : currentDirectory.c_str(), path, result.c_str());
  if (result.size() > MAX_PATH_LENGTH) {
    printmsg(0, "Normalize: path too long: %s", path);
    return {};
  }
  return result;
}
