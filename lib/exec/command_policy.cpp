#include "exec/command_policy.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

bool executableFile(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string_view baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool plainCommandName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name[0] == '-') return false;
  for (const unsigned char c : name)
    if (c <= ' ' || c == 0x7f || c == '/') return false;
  return true;
}

// The first executable file of that name in the search path.
std::string searchFor(std::string_view name, std::string_view searchPath) {
  size_t start = 0;
  while (start <= searchPath.size()) {
    size_t end = searchPath.find(':', start);
    if (end == std::string_view::npos) end = searchPath.size();
    std::string directory(searchPath.substr(start, end - start));
    start = end + 1;
    if (directory.empty() || directory[0] != '/') continue;
    if (directory.back() != '/') directory += '/';
    const std::string candidate = directory + std::string(name);
    if (executableFile(candidate)) return candidate;
  }
  return {};
}

}  // namespace

std::string commandSearchPath() {
  return node.commandPath != nullptr && *node.commandPath != '\0' ? node.commandPath : DEFAULT_COMMAND_PATH;
}

std::string programOfEntry(std::string_view entry, std::string_view searchPath) {
  if (!entry.empty() && entry[0] == '/') {
    const std::string path(entry);
    return executableFile(path) ? path : std::string();
  }
  if (!plainCommandName(entry)) return {};
  return searchFor(entry, searchPath);
}

CommandResolution resolveCommand(std::string_view command, const StringList &allowed,
                                 std::string_view searchPath) {
  CommandResolution result;
  if (!command.empty() && command[0] == '/') {
    result.verdict = CommandVerdict::absolutePath;
    return result;
  }
  if (!plainCommandName(command)) {
    result.verdict = CommandVerdict::badName;
    return result;
  }
  for (const char *entry : allowed) {
    if (entry == nullptr) continue;
    const std::string_view listed = entry;
    // A pinned program answers to its base name; a bare name to itself.
    const bool pinned = !listed.empty() && listed[0] == '/';
    if ((pinned ? baseName(listed) : listed) != command) continue;
    result.program = programOfEntry(listed, searchPath);
    result.verdict = result.program.empty() ? CommandVerdict::notFound : CommandVerdict::allowed;
    return result;
  }
  result.verdict = CommandVerdict::notPermitted;
  return result;
}

const char *verdictText(CommandVerdict verdict) {
  switch (verdict) {
    case CommandVerdict::allowed:
      return "permitted";
    case CommandVerdict::absolutePath:
      return "a command given by its path is never run";
    case CommandVerdict::badName:
      return "not a command name";
    case CommandVerdict::notPermitted:
      return "not permitted for this system";
    case CommandVerdict::notFound:
      return "permitted, but no such program is installed";
  }
  return "refused";
}
