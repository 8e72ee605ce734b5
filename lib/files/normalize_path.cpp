// Canonical absolute paths: '/' separators, no "." or ".." parts, no doubled
// or trailing separators. Purely textual; symbolic links are not resolved.
#include <unistd.h>

#include <string>
#include <vector>

#include "log/fatal.h"
#include "files/files.h"
#include "log/log.h"
#include "support/string_util.h"

std::string currentDirectory;

std::string Normalize(const char *path) {
  if (path == nullptr) BUGOUT();
  if (*path == '\0') {
    printmsg(0, "Empty path passed to normalize");
    BUGOUT();
  }
  std::string text = path;
  if (text.size() > MAX_PATH_LENGTH) {
    printmsg(0, "Normalize: path too long: %s", visibleText(path).c_str());
    return {};
  }
  for (char &c : text)
    if (c == '\\') c = '/';
  if (text[0] != '/') {
    // Relative names lie in the working directory as last recorded by
    // changedir, PushDir or PopDir; before any of them, the process's own.
    std::string base = currentDirectory;
    if (base.empty()) {
      char cwd[4096];
      if (getcwd(cwd, sizeof cwd) == nullptr) {
        PRINTERR(text.c_str());
        BUGOUT();
      }
      base = cwd;
    }
    text = base + "/" + text;
  }

  std::vector<std::string_view> parts;
  const std::string_view view(text);
  size_t pos = 0;
  while (pos <= view.size()) {
    size_t end = view.find('/', pos);
    if (end == std::string_view::npos) end = view.size();
    const std::string_view part = view.substr(pos, end - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = end + 1;
  }
  std::string result;
  for (const std::string_view p : parts) {
    result += '/';
    result += p;
  }
  if (result.empty()) result.push_back('/');  // the root

  if (result.size() > MAX_PATH_LENGTH) {
    printmsg(0, "Normalize: path too long: %s", visibleText(path).c_str());
    return {};
  }
  printmsg(5, "Normalize: cwd = %s, input = %s, output = %s",
           currentDirectory.empty() ? "?" : currentDirectory.c_str(), visibleText(path).c_str(),
           visibleText(result).c_str());
  return result;
}
