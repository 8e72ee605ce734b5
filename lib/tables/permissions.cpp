// The PERMISSIONS file and the access decisions made from it.
#include "tables/permissions.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "log/fatal.h"
#include "tables/expand_path.h"
#include "files/files.h"
#include "tables/hosts.h"
#include "log/log.h"
#include "config/string_pool.h"
#include "support/string_util.h"
#include "tables/users.h"

namespace {

SecurityEntry *otherEntry = nullptr;  // MACHINE=OTHER, or none
SecurityEntry localEntry;             // the local node's own entry

// One entry with its continuations must fit in this many bytes, NUL included.
constexpr size_t entryBufferSize = 16384;
constexpr size_t maxNameLength = 259;

// Entries live for the run; they are held here so that none is lost.
std::vector<std::unique_ptr<SecurityEntry>> entries;

const char *S_callback, *S_logname, *S_machine, *S_myname, *S_noread, *S_nowrite, *S_pubdir, *S_read,
    *S_request, *S_sendfiles, *S_write;
StringList S_commands, S_validate;

ConfigEntry securityTable[] = {
    {"callback", &S_callback, 0, B_TOKEN},   {"commands", &S_commands, 0, B_CLIST},
    {"logname", &S_logname, 0, B_TOKEN},     {"machine", &S_machine, 0, B_TOKEN},
    {"myname", &S_myname, 0, B_TOKEN},       {"noread", &S_noread, 0, B_TOKEN},
    {"nowrite", &S_nowrite, 0, B_TOKEN},     {"pubdir", &S_pubdir, 0, B_TOKEN},
    {"read", &S_read, 0, B_TOKEN},           {"request", &S_request, 0, B_TOKEN},
    {"sendfiles", &S_sendfiles, 0, B_TOKEN}, {"validate", &S_validate, 0, B_CLIST},
    {"write", &S_write, 0, B_TOKEN},
};

bool ruleBefore(const DirectoryRule &a, const DirectoryRule &b) {
  const int order = strcmp(a.path, b.path);
  return order != 0 ? order < 0 : a.access < b.access;
}

// Splits at ':' as MACHINE lists are written; empty names are skipped.
std::vector<std::string> colonList(const char *text) {
  std::vector<std::string> names;
  std::string current;
  for (const char *p = text;; ++p) {
    if (*p == ':' || *p == '\0') {
      if (!current.empty()) names.push_back(current);
      current.clear();
      if (*p == '\0') break;
    } else {
      current += *p;
    }
  }
  return names;
}

// A yes/no style value: 0 or 1 from the two accepted words, -1 otherwise.
int flagValue(const char *value, const char *zero, const char *one) {
  const std::string lowered = toLower(value);
  if (lowered == zero) return 0;
  if (lowered == one) return 1;
  return -1;
}

// The rule for exactly this directory and access kind, or none.
const DirectoryRule *findRule(const std::vector<DirectoryRule> &rules, const std::string &path,
                              unsigned char access, bool trace) {
  size_t lower = 0;
  size_t upper = rules.size();
  while (lower < upper) {
    const size_t probe = lower + (upper - lower) / 2;
    const DirectoryRule &rule = rules[probe];
    if (trace) printmsg(10, "ValidateFile: Comparing %s and %s", path.c_str(), rule.path);
    int order = strcmp(path.c_str(), rule.path);
    if (order == 0) order = static_cast<int>(access) - static_cast<int>(rule.access);
    if (order == 0) return &rule;
    if (order < 0)
      upper = probe;
    else
      lower = probe + 1;
  }
  return nullptr;
}

// The deepest directory of the name that has a rule for the access decides;
// none at all refuses. With trace, every step is logged as documented.
bool decide(const std::vector<DirectoryRule> &rules, const std::string &name, unsigned char access,
            bool trace) {
  std::string candidate = name;
  for (;;) {
    const size_t slash = candidate.rfind('/');
    if (slash == std::string::npos) break;
    candidate.erase(slash);
    const std::string directory = candidate.empty() ? "/" : candidate;
    if (trace) printmsg(10, "ValidateFile: Searching for %s", directory.c_str());
    if (const DirectoryRule *rule = findRule(rules, directory, access, trace)) {
      if (trace)
        printmsg(rule->grant ? 5 : 0, "ValidateFile: Found path \"%s\", access %s to \"%s\"", rule->path,
                 rule->grant ? "granted" : "denied", name.c_str());
      return rule->grant != 0;
    }
  }
  if (trace)
    printmsg(0, "ValidateFile: No %s access definition found for \"%s\", access denied",
             access == ACCESS_WRITE ? "write" : "read", name.c_str());
  return false;
}

// The real path of the longest existing prefix of path, followed by the
// part that does not exist yet. Empty when the path cannot be resolved.
std::string resolveExisting(const std::string &path) {
  std::string prefix = path.empty() ? "/" : path;
  std::string missing;
  for (;;) {
    if (char *real = realpath(prefix.c_str(), nullptr)) {
      std::string resolved = real;
      free(real);
      if (missing.empty()) return resolved;
      return (resolved == "/" ? std::string() : resolved) + missing;
    }
    if (errno != ENOENT && errno != ENOTDIR) return {};
    // A name that is there but does not resolve is a dangling link: where
    // it leads cannot be checked.
    struct stat info;
    if (lstat(prefix.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return {};
    const size_t slash = prefix.rfind('/');
    if (slash == std::string::npos || prefix == "/") return {};
    missing = prefix.substr(slash) + missing;
    prefix.erase(slash == 0 ? 1 : slash);
  }
}

// The same decision made on real paths: the file's directory and the
// directories of the rules as they resolve now.
bool decideReal(const SecurityEntry &entry, const std::string &name, unsigned char access) {
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string directory = resolveExisting(slash == 0 ? "/" : name.substr(0, slash));
  if (directory.empty()) {
    printmsg(0, "ValidateFile: Access rejected, cannot resolve the directory of \"%s\"", name.c_str());
    return false;
  }
  const std::string realName = (directory == "/" ? std::string() : directory) + name.substr(slash);

  std::vector<std::string> paths;  // keeps the resolved texts alive
  paths.reserve(entry.dirlist.size());
  std::vector<DirectoryRule> rules;
  rules.reserve(entry.dirlist.size());
  for (const DirectoryRule &rule : entry.dirlist) {
    std::string resolved = resolveExisting(rule.path);
    paths.push_back(resolved.empty() ? std::string(rule.path) : std::move(resolved));
  }
  for (size_t i = 0; i < entry.dirlist.size(); ++i) {
    DirectoryRule rule = entry.dirlist[i];
    rule.path = paths[i].c_str();
    rules.push_back(rule);
  }
  std::sort(rules.begin(), rules.end(), ruleBefore);
  // Two rules that resolve to one directory: a denial among them wins.
  std::vector<DirectoryRule> merged;
  for (const DirectoryRule &rule : rules) {
    if (!merged.empty() && strcmp(merged.back().path, rule.path) == 0 &&
        merged.back().access == rule.access) {
      merged.back().grant = merged.back().grant && rule.grant;
    } else {
      merged.push_back(rule);
    }
  }

  if (decide(merged, realName, access, false)) return true;
  printmsg(0, "ValidateFile: Access rejected, real path \"%s\" of \"%s\" is not permitted", realName.c_str(),
           name.c_str());
  return false;
}

}  // namespace

bool InitDir(const char *list, unsigned char access, unsigned char grant, SecurityEntry &entry) {
  if (list == nullptr) return true;

  const std::string_view text = list;
  size_t position = 0;
  while (position != std::string_view::npos) {
    const std::string element(splitField(text, position));
    if (element.empty()) break;  // an empty field ends the list
    std::string expanded = element;
    if (!expand_path(expanded, entry.pubdir, entry.pubdir, nullptr)) {
      printmsg(0, "Unable to expand path \"%s\"", element.c_str());
      return false;
    }
    const std::string normalized = Normalize(expanded.c_str());
    if (normalized.empty()) {
      printmsg(0, "Unable to expand path \"%s\"", element.c_str());
      return false;
    }
    const char *path = NEWSTR(normalized.c_str());

    struct stat info;
    if (stat(path, &info) != 0) {
      printmsg(2, "Warning ... invalid PERMISSIONS file entry %s:", element.c_str());
      if (debugLevel > 1) PRINTERR(path);
    } else if (!S_ISDIR(info.st_mode)) {
      printmsg(0, "InitDir: \"%s\" is a file, not a directory", path);
      return false;
    }

    for (const DirectoryRule &rule : entry.dirlist) {
      if (rule.access == access && strcmp(rule.path, path) == 0) {
        printmsg(0, "InitDir: Duplicate directory %s/", path);
        return false;
      }
    }
    printmsg(10, "InitDir: Adding \"%s\" as \"%s\"", element.c_str(), path);
    entry.dirlist.push_back(DirectoryRule{path, access, grant});
  }
  return true;
}

std::vector<const char *> permissionKeywords() {
  std::vector<const char *> names;
  for (const ConfigEntry &row : securityTable) names.push_back(row.keyword);
  return names;
}

bool InitEntry(const char *text, const char *file) {
  entries.push_back(std::make_unique<SecurityEntry>());
  SecurityEntry &entry = *entries.back();
  bool valid = true;

  resetConfigStrings(securityTable);
  const std::string words = text;
  constexpr const char *separators = " \t\n\r";
  for (size_t pos = words.find_first_not_of(separators); pos != std::string::npos;
       pos = words.find_first_not_of(separators, pos)) {
    size_t end = words.find_first_of(separators, pos);
    if (end == std::string::npos) end = words.size();
    std::string word = words.substr(pos, end - pos);
    pos = end;
    if (!applyConfigLine(word, CONFIG_SYSTEM, 0, securityTable, {})) {
      printmsg(0, "Unknown keyword \"%s\" in %s ignored", word.c_str(), file);
      valid = false;
    }
  }

  entry.commands = S_commands;
  entry.validate = S_validate;

  if (S_logname == nullptr && S_machine == nullptr) {
    printmsg(0, "InitEntry: No machine or logname given in %s", file);
    valid = false;
  }

  if (S_logname != nullptr) {
    printmsg(10, "InitEntry: Processing logname=%s", S_logname);
    UserEntry *user = checkuser(S_logname);
    if (user == nullptr) {
      printmsg(0, "InitEntry: Invalid user id in %s, LOGNAME=%s", file, S_logname);
      valid = false;
    } else if (user->security != nullptr) {
      printmsg(0, "InitEntry: Duplicate user id in %s, LOGNAME=%s", file, S_logname);
      valid = false;
    } else {
      user->security = &entry;
    }
  }

  if (S_machine != nullptr) {
    for (const std::string &name : colonList(S_machine)) {
      printmsg(10, "InitEntry: Processing machine=%s", name.c_str());
      if (name == "OTHER") {
        if (otherEntry == nullptr) {
          otherEntry = &entry;
        } else {
          printmsg(0, "InitEntry: Multiple MACHINE entries in %s which specify OTHER", file);
          valid = false;
        }
        continue;
      }
      HostEntry *host = CHECK_REAL(name.c_str());
      if (host == nullptr) {
        printmsg(0, "InitEntry: Invalid host id in %s, MACHINE=%s", file, name.c_str());
        valid = false;
      } else if (host->security != nullptr) {
        printmsg(0, "InitEntry: Duplicate host id in %s, MACHINE=%s", file, host->hostname);
        valid = false;
      } else {
        host->security = &entry;
      }
    }
  }

  for (const char *name : entry.validate) {
    HostEntry *host = *name != '\0' ? CHECK_REAL(name) : nullptr;
    if (host == nullptr) {
      printmsg(0, "InitEntry: Invalid host id in %s, VALIDATE=%s", file, name);
      valid = false;
    } else {
      host->anyLogin = false;
    }
  }

  struct FlagKeyword {
    const char *value;
    unsigned char *target;
    const char *zero;
    const char *one;
    const char *keyword;
  };
  const FlagKeyword flags[] = {
      {S_callback, &entry.callback, "no", "yes", "CALLBACK"},
      {S_request, &entry.request, "no", "yes", "REQUEST"},
      {S_sendfiles, &entry.sendfiles, "call", "yes", "SENDFILES"},
  };
  for (const FlagKeyword &flag : flags) {
    if (flag.value == nullptr) continue;
    const int value = flagValue(flag.value, flag.zero, flag.one);
    if (value < 0) {
      printmsg(0, "InitEntry: Invalid value in %s, %s=%s", file, flag.keyword, flag.value);
      valid = false;
    } else {
      *flag.target = static_cast<unsigned char>(value);
    }
  }

  if (entry.commands.empty()) entry.commands = {NEWSTR("rmail"), NEWSTR("rnews")};
  entry.myname = S_myname != nullptr ? S_myname : node.nodename;

  entry.pubdir = node.pubdir;
  if (S_pubdir != nullptr) {
    std::string expanded = S_pubdir;
    if (expand_path(expanded, node.pubdir, node.pubdir, nullptr)) {
      entry.pubdir = NEWSTR(expanded.c_str());
    } else {
      printmsg(0, "Unable to expand path \"%s\"", S_pubdir);
      valid = false;
    }
  }

  // The first list in error ends the work on the directories.
  if (!(InitDir(S_read, ACCESS_READ, 1, entry) && InitDir(S_noread, ACCESS_READ, 0, entry) &&
        InitDir(S_write, ACCESS_WRITE, 1, entry) && InitDir(S_nowrite, ACCESS_WRITE, 0, entry))) {
    valid = false;
  } else if (entry.dirlist.empty() && entry.pubdir != nullptr) {
    const std::string normalized = Normalize(entry.pubdir);
    if (normalized.empty()) {
      valid = false;
    } else {
      const char *path = NEWSTR(normalized.c_str());
      entry.dirlist.push_back(DirectoryRule{path, ACCESS_READ, 1});
      entry.dirlist.push_back(DirectoryRule{path, ACCESS_WRITE, 1});
    }
  }

  entry.dirlist.shrink_to_fit();
  std::sort(entry.dirlist.begin(), entry.dirlist.end(), ruleBefore);

  if (debugLevel > 4) {
    for (size_t i = 0; i < entry.dirlist.size(); ++i) {
      const DirectoryRule &rule = entry.dirlist[i];
      printmsg(4, "InitEntry: dirlist[%zu] %s\t%s\t%s", i, rule.grant ? "grant" : "deny",
               rule.access == ACCESS_WRITE ? "WRITE" : "READ", rule.path);
    }
  }
  return valid;
}

bool LoadSecurity() {
  HostEntry *self = node.nodename != nullptr && *node.nodename != '\0' ? CHECK_NAME(node.nodename) : nullptr;
  if (self == nullptr) {
    printmsg(0, "LoadSecurity: Local node is not in the host table");
    BUGOUT();
  }
  localEntry.local = 1;
  self->security = &localEntry;

  const char *fileName = node.permissions != nullptr ? node.permissions : "permissn";
  FilePtr stream = openConfigured(node.permissions, "r");
  if (!stream) {
    PRINTERR(fileName);
    return false;
  }

  std::string entry;  // an entry cut short by the end of the file is dropped
  char *buffer = nullptr;
  size_t room = 0;
  ssize_t got;
  bool success = true;
  while ((got = getline(&buffer, &room, stream.get())) >= 0) {
    // The line is read into what is left of the entry buffer.
    if (entry.size() + static_cast<size_t>(got) > entryBufferSize - 1) {
      printmsg(0, "LoadSecurity: buffer overflow while reading %s", fileName);
      success = false;
      break;
    }
    std::string line(buffer, static_cast<size_t>(got));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    while (!line.empty() && isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    if (line.empty() || line[0] == '#') continue;

    if (line.back() == '\\') {
      line.pop_back();
      entry += line;
      continue;
    }
    entry += line;
    if (entry.find_first_not_of(" \t\n\r") != std::string::npos && !InitEntry(entry.c_str(), fileName)) {
      success = false;
      break;
    }
    entry.clear();
  }
  free(buffer);

  if (success && ferror(stream.get())) {
    PRINTERR(fileName);
    clearerr(stream.get());
    success = false;
  }
  return success;
}

SecurityEntry *GetSecurity(HostEntry *host) {
  if (host->security == nullptr && otherEntry != nullptr) {
    printmsg(2, "GetSecurity: Using security for MACHINE=OTHER for system \"%s\"", host->hostname);
    host->security = otherEntry;
  }
  return host->security;
}

const SecurityEntry *otherSecurity() { return otherEntry; }

const SecurityEntry &localSecurity() { return localEntry; }

bool ValidateFile(const SecurityEntry *entry, const char *name, bool write) {
  printmsg(5, "ValidateFile: Checking %s access for file \"%s\"", write ? "WRITE" : "READ", name);
  if (strlen(name) > maxNameLength) {
    printmsg(0, "ValidateFile: Access rejected, name too long: %s", name);
    return false;
  }
  if (strstr(name, "..") != nullptr) {
    printmsg(0, "ValidateFile: Access rejected, name not normalized: %s", name);
    return false;
  }
  if (entry == nullptr) {
    printmsg(0, "Security not initialized for host");
    BUGOUT();
  }
  if (entry->local) return true;
  if (!write && !entry->request) {
    printmsg(0, "ValidateFile: access rejected, REQUEST not enabled in permissions file");
    return false;
  }
  const unsigned char access = write ? ACCESS_WRITE : ACCESS_READ;
  if (!decide(entry->dirlist, name, access, true)) return false;
  return decideReal(*entry, name, access);
}

bool loginAllowsSystem(const SecurityEntry *entry, const char *name) {
  if (entry == nullptr) return false;
  if (entry->validate.empty()) {
    HostEntry *host = CHECK_REAL(name);
    if (host == nullptr) {
      printmsg(0, "loginAllowsSystem: System \"%s\" is not in the host table", name);
      BUGOUT();
    }
    return host->anyLogin;
  }
  for (const char *allowed : entry->validate)
    if (strcmp(allowed, name) == 0) return true;
  return false;
}

void resetSecurity() {
  otherEntry = nullptr;
  localEntry = SecurityEntry{};
  entries.clear();
}
