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
#include "files/dir_fd.h"
#include "config/config_file.h"
#include "config/string_pool.h"
#include "support/string_util.h"
#include "tables/users.h"

namespace {

// Turns the PERMISSIONS file into linked entries and answers access questions from them.
// LoadSecurity joins the lines of an entry and hands the text to InitEntry, which links the result
// to users, hosts or otherEntry and fills its directory rules through InitDir. At run time
// openPermitted decides twice: first by name over the sorted rules, then by the identity of the
// directory it actually opened. The host and user tables hold plain pointers into entries, so
// loading must come before GetSecurity, ValidateFile or loginAllowsSystem is asked.
SecurityEntry *otherEntry = nullptr;  // MACHINE=OTHER, or none
SecurityEntry localEntry;             // the local node's own entry

// One entry with its continuations must fit in this many bytes, NUL included.
constexpr size_t entryBufferSize = 16384;
constexpr size_t maxNameLength = 259;

// Entries live for the run; they are held here so that none is lost.
std::vector<std::unique_ptr<SecurityEntry>> entries;

// Scratch values of the entry being parsed, shared by all entries. InitEntry reads null as
// "keyword not given", so they are reset before each entry; otherwise a LOGNAME or READ would
// carry over into the next one.
const char *S_callback, *S_logname, *S_machine, *S_myname, *S_noread, *S_nowrite, *S_pubdir, *S_read,
    *S_request, *S_sendfiles, *S_write;
StringList S_commands, S_validate;

// COMMANDS and VALIDATE collect into lists, the other keywords into one string each. The row order
// is also the order permissionKeywords returns.
ConfigEntry securityTable[] = {
    {"callback", &S_callback, 0, B_TOKEN},   {"commands", &S_commands, 0, B_CLIST},
    {"logname", &S_logname, 0, B_TOKEN},     {"machine", &S_machine, 0, B_TOKEN},
    {"myname", &S_myname, 0, B_TOKEN},       {"noread", &S_noread, 0, B_TOKEN},
    {"nowrite", &S_nowrite, 0, B_TOKEN},     {"pubdir", &S_pubdir, 0, B_TOKEN},
    {"read", &S_read, 0, B_TOKEN},           {"request", &S_request, 0, B_TOKEN},
    {"sendfiles", &S_sendfiles, 0, B_TOKEN}, {"validate", &S_validate, 0, B_CLIST},
    {"write", &S_write, 0, B_TOKEN},
};

// This must stay the same order that findRule searches by: path bytes first, then read (0) before
// write (1). Grant needs no place in it, because InitDir refuses a second rule with the same path
// and access.
bool ruleBefore(const DirectoryRule &a, const DirectoryRule &b) {
  const int order = strcmp(a.path, b.path);
  return order != 0 ? order < 0 : a.access < b.access;
}

// Splits at ':' as MACHINE lists are written; empty names are skipped.
std::vector<std::string> colonList(const char *text) {
  std::vector<std::string> names;
  std::string current;
  for (const char *p = text;; ++p) {
    // The terminating NUL is handled like a separator so that the last name is stored too: "a::b"
    // gives "a" and "b".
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
  // Only the value is lowered, so the two accepted words must be passed in lower case.
  const std::string lowered = toLower(value);
  if (lowered == zero) return 0;
  if (lowered == one) return 1;
  return -1;
}

// The rule for exactly this directory and access kind, or none.
const DirectoryRule *findRule(const std::vector<DirectoryRule> &rules, const std::string &path,
                              unsigned char access, bool trace) {
  // Binary search over the half-open range [lower, upper). It relies on the sort at the end of
  // InitEntry; on an unsorted list it could miss a rule, even a denial.
  size_t lower = 0;
  size_t upper = rules.size();
  while (lower < upper) {
    const size_t probe = lower + (upper - lower) / 2;
    const DirectoryRule &rule = rules[probe];
    if (trace) printmsg(10, "ValidateFile: Comparing %s and %s", path.c_str(), rule.path);
    int order = strcmp(path.c_str(), rule.path);
    // Two rules may share a path, one for reading and one for writing; the access kind breaks the
    // tie.
    if (order == 0) order = static_cast<int>(access) - static_cast<int>(rule.access);
    if (order == 0) return &rule;
    if (order < 0)
      upper = probe;
    else
      lower = probe + 1;
  }
  return nullptr;
}

// The rule that decides: the deepest directory of the name that has a rule
// for the access; none at all refuses (nullptr). With trace, every step is
// logged as documented.
const DirectoryRule *decide(const std::vector<DirectoryRule> &rules, const std::string &name,
                            unsigned char access, bool trace) {
  std::string candidate = name;
  for (;;) {
    // Each pass cuts the last component, beginning with the file's own name, so a rule is matched
    // against directories only. "/a/b/f" tries "/a/b", "/a" and then "/"; after that the candidate
    // is empty, no slash is found and the loop ends.
    const size_t slash = candidate.rfind('/');
    if (slash == std::string::npos) break;
    candidate.erase(slash);
    const std::string directory = candidate.empty() ? "/" : candidate;
    if (trace) printmsg(10, "ValidateFile: Searching for %s", directory.c_str());
    // The first hit ends the search whether it grants or denies, so a grant on "/a/b" overrides a
    // denial on "/a", and the other way round.
    if (const DirectoryRule *rule = findRule(rules, directory, access, trace)) {
      if (trace)
        printmsg(rule->grant ? 5 : 0, "ValidateFile: Found path \"%s\", access %s to \"%s\"", rule->path,
                 rule->grant ? "granted" : "denied", visibleText(name).c_str());
      return rule;
    }
  }
  if (trace)
    printmsg(0, "ValidateFile: No %s access definition found for \"%s\", access denied",
             access == ACCESS_WRITE ? "write" : "read", visibleText(name).c_str());
  return nullptr;
}

// The same decision made on what was opened: the directory and its
// ancestors as they are, against the directories of the rules as they
// resolve now. The deepest one that is the directory of a rule decides;
// when several rules name it, a denial among them wins.
bool decideByIdentity(const SecurityEntry &entry, const std::vector<struct stat> &chain,
                      unsigned char access) {
  struct Identified {
    struct stat info;
    unsigned char grant;
  };
  std::vector<Identified> rules;
  // The rules are looked up afresh on each check, so a directory created or replaced since loading
  // counts as it is now. A rule whose path does not lead to a directory at this moment takes no
  // part.
  for (const DirectoryRule &rule : entry.dirlist) {
    struct stat info;
    if (rule.access == access && stat(rule.path, &info) == 0 && S_ISDIR(info.st_mode))
      rules.push_back(Identified{info, rule.grant});
  }
  for (const struct stat &directory : chain) {
    bool matched = false;
    // Starting from true lets a single denial turn the result false for good; matched keeps a
    // directory that no rule names from passing as granted.
    bool granted = true;
    for (const Identified &rule : rules) {
      if (!sameFile(rule.info, directory)) continue;
      matched = true;
      granted = granted && rule.grant != 0;
    }
    if (matched) return granted;
  }
  return false;
}

// The local node: every access granted, links followed.
FileAccess openLocal(const std::string &directory, MissingDirectories missing, PermittedDirectory &out) {
  out.fd = openDirectory(directory.c_str());
  // Only a missing directory is worth making. Whether that worked is judged by the second open,
  // whose errno is then what the caller sees.
  if (!out.fd.valid() && errno == ENOENT && missing == MissingDirectories::Create) {
    makeDirectory(directory.c_str());
    out.fd = openDirectory(directory.c_str());
  }
  if (!out.fd.valid()) return FileAccess::Unavailable;
  out.chain = ancestry(out.fd.get());
  return FileAccess::Granted;
}

}  // namespace

// entry.pubdir must be set before the call, since paths are expanded against it. Rules added
// before an element in error stay in the entry; the false result is what tells the caller to
// reject it.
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
    // The rule keeps just the pointer, while normalized lasts for one pass of the loop, so the
    // text has to be stored elsewhere.
    const char *path = NEWSTR(normalized.c_str());

    struct stat info;
    // A path that cannot be examined is only warned about and still becomes a rule: the directory
    // may appear later, and decideByIdentity looks at it again on each check.
    if (stat(path, &info) != 0) {
      printmsg(2, "Warning ... invalid PERMISSIONS file entry %s:", element.c_str());
      if (debugLevel > 1) PRINTERR(path);
    } else if (!S_ISDIR(info.st_mode)) {
      printmsg(0, "InitDir: \"%s\" is a file, not a directory", path);
      return false;
    }

    // The list is not sorted yet, hence the plain scan. The grant is left out of the comparison,
    // so READ=/a together with NOREAD=/a is a duplicate, while READ=/a with WRITE=/a is not.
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
  // The entry is stored before it is checked, because the steps below link users and hosts to its
  // address. Each entry is allocated on its own, so that address stays the same when the vector
  // grows.
  entries.push_back(std::make_unique<SecurityEntry>());
  SecurityEntry &entry = *entries.back();
  bool valid = true;

  resetConfigStrings(securityTable);
  const std::string words = text;
  constexpr const char *separators = " \t\n\r";
  // Words are split at blanks before the keyword table sees them, so a value cannot contain a
  // blank. A bad word does not stop the loop: the rest are still examined and logged, but the
  // entry counts as invalid.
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
    // The whole value is one login name, unlike MACHINE, which is a list. A user belongs to at
    // most one entry, and the first one keeps it.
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
      // OTHER is matched exactly, in capitals; "other" would be looked up as a system name.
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
    // An empty name is fatal in checkReal, so it is turned into an ordinary configuration error
    // here.
    HostEntry *host = *name != '\0' ? CHECK_REAL(name) : nullptr;
    if (host == nullptr) {
      printmsg(0, "InitEntry: Invalid host id in %s, VALIDATE=%s", file, name);
      valid = false;
    } else {
      // The mark is set on the host, not on this entry: from now on a login whose entry has no
      // VALIDATE list is refused for this system by loginAllowsSystem.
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
  // A keyword that was not given leaves its field at 0. SENDFILES=Call gives 0 and SENDFILES=YES
  // gives 1, but SENDFILES=no is an error, since its word for 0 is "call".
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

  // This has to come before the InitDir calls, which expand their paths against entry.pubdir.
  // PUBDIR itself is expanded against the node's directory.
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
    // Without any directory list the public directory may be read and written. A single NOREAD is
    // enough to switch this default off: the list is then not empty, and with no granting rule
    // every access is refused.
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
  // findRule depends on this order, so no rule may be added to the entry afterwards without
  // sorting again.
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

namespace {

// A system that gets its work when it calls, but that any login may claim
// to be: whoever knows one password can collect its mail.
// A system without an entry of its own gets MACHINE=OTHER's.
void warnUnvalidatedSenders(const char *fileName) {
  // With this option loginAllowsSystem admits a system only through a VALIDATE list that names it,
  // so the case warned about cannot arise.
  if (node.options[F_REQUIREVALIDATE]) return;
  for (const HostEntry *host = nexthost(true); host != nullptr; host = nexthost(false)) {
    if (!host->anyLogin) continue;
    // A null link still means "will use MACHINE=OTHER" at this point, because GetSecurity has not
    // yet filled it in.
    const bool own = host->security != nullptr && host->security->sendfiles;
    const bool other = host->security == nullptr && otherEntry != nullptr && otherEntry->sendfiles &&
                       host->hostname[0] != '*';  // "*anonymous" has no work of its own
    if (own || other)
      printmsg(0,
               "LoadSecurity: WARNING: %s gives system %s its work when it calls (SENDFILES=yes%s), but no "
               "VALIDATE names it: any login may claim to be it",
               fileName, host->hostname, other ? " of MACHINE=OTHER" : "");
  }
}

}  // namespace

bool LoadSecurity() {
  // CHECK_NAME is needed here: CHECK_REAL finds callable systems only, and the local node's
  // status, localNode, lies below neverCalled.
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
  if (!trustedConfigFile(stream.get(), fileName)) return false;

  std::string entry;  // an entry cut short by the end of the file is dropped, reported
  char *buffer = nullptr;
  size_t room = 0;
  ssize_t got;
  bool success = true;
  // The size test counts the text joined so far plus the new line with its newline, so an entry
  // may reach 16383 characters. getline returns -1 at the end of the file and on a read error
  // alike; ferror after the loop tells them apart.
  while ((got = getline(&buffer, &room, stream.get())) >= 0) {
    // The line is read into what is left of the entry buffer.
    if (entry.size() + static_cast<size_t>(got) > entryBufferSize - 1) {
      printmsg(0, "LoadSecurity: buffer overflow while reading %s", fileName);
      success = false;
      break;
    }
    std::string line(buffer, static_cast<size_t>(got));
    // InitEntry takes a C string, so anything after an embedded NUL would be dropped without
    // notice.
    if (line.find('\0') != std::string::npos) {
      printmsg(0, "LoadSecurity: %s holds a NUL character", fileName);
      success = false;
      break;
    }
    if (!line.empty() && line.back() == '\n') line.pop_back();
    while (!line.empty() && isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    // A blank or '#' line inside a continued entry is skipped without ending it. Blanks at the end
    // are already gone, so a backslash followed by spaces still continues the line.
    if (line.empty() || line[0] == '#') continue;

    if (line.back() == '\\') {
      // Lines are joined with nothing in between: "READ=/a:\" followed by "/b" becomes
      // "READ=/a:/b". A new keyword on the next line therefore needs a blank before it or before
      // the backslash.
      line.pop_back();
      entry += line;
      continue;
    }
    entry += line;
    // The first invalid entry ends the load, so errors in later entries are not reported in the
    // same run.
    if (entry.find_first_not_of(" \t\n\r") != std::string::npos && !InitEntry(entry.c_str(), fileName)) {
      success = false;
      break;
    }
    entry.clear();
  }
  // getline allocated the buffer. Failures inside the loop leave it by break rather than return,
  // so that they pass here.
  free(buffer);

  if (success && entry.find_first_not_of(" \t\n\r") != std::string::npos) {
    printmsg(0, "LoadSecurity: %s ends inside an entry (its last line ends in '\\'); the entry is ignored",
             fileName);
  }
  if (success && ferror(stream.get())) {
    PRINTERR(fileName);
    clearerr(stream.get());
    success = false;
  }
  if (success) warnUnvalidatedSenders(fileName);
  return success;
}

SecurityEntry *GetSecurity(HostEntry *host) {
  if (host->security == nullptr && otherEntry != nullptr) {
    printmsg(2, "GetSecurity: Using security for MACHINE=OTHER for system \"%s\"", host->hostname);
    // Storing the fallback in the host is what limits the message to one per system. It also makes
    // the link look like an entry of the host's own, so this must not run before loading is
    // finished: InitEntry would report a duplicate host.
    host->security = otherEntry;
  }
  return host->security;
}

const SecurityEntry *otherSecurity() { return otherEntry; }

const SecurityEntry &localSecurity() { return localEntry; }

FileAccess openPermitted(const SecurityEntry *entry, const char *name, bool write, MissingDirectories missing,
                         PermittedDirectory &out) {
  // Clearing out first closes any directory it still held. On a refusal or failure path and leaf
  // may be filled in, but fd stays invalid.
  out = PermittedDirectory{};
  const std::string shown = visibleText(name);
  printmsg(5, "ValidateFile: Checking %s access for file \"%s\"", write ? "WRITE" : "READ", shown.c_str());
  if (strlen(name) > maxNameLength) {
    printmsg(0, "ValidateFile: Access rejected, name too long: %.50s...", shown.c_str());
    return FileAccess::Refused;
  }
  // Any two adjacent dots refuse the name, even within a component such as "a..b".
  if (strstr(name, "..") != nullptr) {
    printmsg(0, "ValidateFile: Access rejected, name not normalized: %s", shown.c_str());
    return FileAccess::Refused;
  }
  if (entry == nullptr) {
    printmsg(0, "Security not initialized for host");
    BUGOUT();
  }
  const std::string text = name;
  const size_t slash = text.rfind('/');
  if (slash == std::string::npos) {
    printmsg(0, "ValidateFile: Access rejected, not an absolute name: %s", shown.c_str());
    return FileAccess::Refused;
  }
  // "/a/b/f" splits into "/a/b" and "f". For "/f" the part before the slash is empty, so the root
  // is named explicitly.
  const std::string directory = slash == 0 ? "/" : text.substr(0, slash);
  out.path = directory;
  out.leaf = text.substr(slash + 1);
  // The local node skips REQUEST and all directory rules, but not the checks on the name above.
  if (entry->local) return openLocal(directory, missing, out);

  // REQUEST governs reading only; writing depends on the directory rules alone.
  if (!write && !entry->request) {
    printmsg(0, "ValidateFile: access rejected, REQUEST not enabled in permissions file");
    return FileAccess::Refused;
  }
  const unsigned char access = write ? ACCESS_WRITE : ACCESS_READ;
  const DirectoryRule *rule = decide(entry->dirlist, text, access, true);
  if (rule == nullptr || rule->grant == 0) return FileAccess::Refused;

  // The directory of the rule is configuration and may be reached through
  // links; below it nothing is followed.
  const UniqueFd anchor = openDirectory(rule->path);
  if (!anchor.valid()) {
    // Logging may change errno, which the caller needs to see why the directory is unavailable.
    const int error = errno;
    printmsg(0, "ValidateFile: Cannot open permitted directory \"%s\" for \"%s\"", rule->path, shown.c_str());
    errno = error;
    return FileAccess::Unavailable;
  }
  // The part below the rule's directory, without its leading slash. Rule "/a" and directory
  // "/a/b/c" give prefix 2 and start 3, so "b/c"; rule "/" and directory "/a" give start 1, so
  // "a". When both are the same the result is empty and the walk stays at the anchor.
  const size_t prefix = strcmp(rule->path, "/") == 0 ? 0 : strlen(rule->path);
  const std::string_view relative = std::string_view(directory).substr(
      std::min(directory.size(), prefix + (directory.size() > prefix ? 1 : 0)));
  BeneathResult walk = openBeneath(anchor.get(), relative, missing);
  if (walk.error == EINVAL) {
    printmsg(0, "ValidateFile: Access rejected, name not normalized: %s", shown.c_str());
    return FileAccess::Refused;
  }
  if (walk.error == ELOOP) {
    printmsg(0, "ValidateFile: Access rejected, \"%s\" of \"%s\" is a symbolic link", walk.missing.c_str(),
             shown.c_str());
    return FileAccess::Refused;
  }
  // The directory reached is judged before a walk error is reported, so a path with missing parts
  // is refused if its existing part is not permitted, instead of being called merely unavailable.
  const std::vector<struct stat> chain = ancestry(walk.directory.get());
  // The rule's own path may be a link, so a granting name can lead into a denied place. If "/pub"
  // is granted and links to "/data" while "/data/x" is denied, "/pub/x/f" passes by name but is
  // refused here. An empty ancestry is refused as well.
  if (chain.empty() || !decideByIdentity(*entry, chain, access)) {
    printmsg(0, "ValidateFile: Access rejected, the directory of \"%s\" is not permitted where it lies",
             shown.c_str());
    return FileAccess::Refused;
  }
  if (walk.error != 0) {
    errno = walk.error;
    return FileAccess::Unavailable;
  }
  out.fd = std::move(walk.directory);
  out.chain = chain;
  return FileAccess::Granted;
}

bool ValidateFile(const SecurityEntry *entry, const char *name, bool write) {
  PermittedDirectory directory;
  // Nothing is created, and the opened directory is closed again on return. The answer says
  // nothing about whether the directory exists, as Unavailable also counts as true.
  return openPermitted(entry, name, write, MissingDirectories::Fail, directory) != FileAccess::Refused;
}

bool loginAllowsSystem(const SecurityEntry *entry, const char *name) {
  if (entry == nullptr) return false;
  // A login without a VALIDATE list admits only systems that no VALIDATE has claimed. Here an
  // unknown system is fatal, so callers must have checked the name against the host table.
  if (entry->validate.empty()) {
    HostEntry *host = CHECK_REAL(name);
    if (host == nullptr) {
      printmsg(0, "loginAllowsSystem: System \"%s\" is not in the host table", name);
      BUGOUT();
    }
    // "requirevalidate": only a login whose VALIDATE names a system
    // admits it.
    return host->anyLogin && !node.options[F_REQUIREVALIDATE];
  }
  // A login with a list admits just the systems in it. The comparison is exact, although the host
  // table ignores case.
  for (const char *allowed : entry->validate)
    if (strcmp(allowed, name) == 0) return true;
  return false;
}

void resetSecurity() {
  otherEntry = nullptr;
  // The local entry is overwritten in place, so links to it stay valid but no longer grant
  // everything until LoadSecurity sets local again. Links to the other entries dangle once the
  // vector is cleared.
  localEntry = SecurityEntry{};
  entries.clear();
}
