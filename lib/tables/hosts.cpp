// The host table: built once from the configuration and the SYSTEMS file,
// then searched by name or walked in name order.
#include "tables/hosts.h"

#include <grp.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log/fatal.h"
#include "config/config_file.h"
#include "config/file_trust.h"
#include "files/files.h"
#include "log/log.h"
#include "config/string_pool.h"
#include "support/string_util.h"

namespace {

// Kept in strcasecmp order once loadhost has finished, which searchHostTable's binary search and
// nexthost's walk depend on. Lookups hand out pointers into this vector, so a reload or
// resetHostTable leaves earlier HostEntry pointers dangling. Statistics are updated through those
// same pointers.
std::vector<HostEntry> hostTable;
bool loaded = false;
// One position for the whole process: a second walk started inside a first one moves the first one
// too.
size_t walkPosition = 0;

std::string cachedName;
HostEntry *cachedEntry = nullptr;
// Separate from cachedEntry because a failed lookup is cached as well, with a null entry.
bool cacheValid = false;
bool systemsWarned = false;  // warnReadableSystems: once per process

// Writes the low byte first whatever the machine's byte order: 0x01020304 becomes 04 03 02 01.
void putLE32(unsigned char *out, uint32_t value) {
  out[0] = static_cast<unsigned char>(value);
  out[1] = static_cast<unsigned char>(value >> 8);
  out[2] = static_cast<unsigned char>(value >> 16);
  out[3] = static_cast<unsigned char>(value >> 24);
}

// Each byte is widened to uint32_t before its shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t getLE32(const unsigned char *in) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
         static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

// Compares numeric codes, so the order of the HostStatusCode values matters: a new code placed
// below neverCalled would hide its hosts from checkReal and nexthost.
bool callable(const HostEntry &entry) {
  return static_cast<uint16_t>(entry.stats.status) >= static_cast<uint16_t>(HostStatusCode::neverCalled);
}

// Drops the walk position and the checkName cache, which point into the
// table.
void forgetLookups() {
  walkPosition = 0;
  cachedName.clear();
  cachedEntry = nullptr;
  cacheValid = false;
}

void ensureLoaded() {
  if (!loaded) loadhost();
}

const char *shown(const char *name) { return name != nullptr ? name : "(self)"; }

}  // namespace

// Decides which outcomes make retryAllowedAt impose a wait. States such as wrongTime,
// callbackRequired and callInProgress are not failures here, so they cause no delay.
bool callFailed(HostStatusCode status) {
  switch (status) {
    case HostStatusCode::invalidDevice:
    case HostStatusCode::deviceUnavailable:
    case HostStatusCode::startupFailed:
    case HostStatusCode::modemInitFailed:
    case HostStatusCode::dialFailed:
    case HostStatusCode::scriptFailed:
    case HostStatusCode::wrongHost:
    case HostStatusCode::conversationFailed:
      return true;
    default:
      return false;
  }
}

// Gives 0, meaning no wait, when no interval is set or the last status is not a failure. Otherwise
// the interval counts from the last attempt: lastAttempt 1000 with 5 minutes gives 1300. The
// minutes are widened before the multiplication so that a large setting does not overflow int.
time_t retryAllowedAt(const HostStats &stats, int minutes) {
  if (minutes <= 0 || !callFailed(stats.status)) return 0;
  return static_cast<time_t>(stats.lastAttempt) + static_cast<time_t>(minutes) * 60;
}

// The switch has no default label, so a compiler can warn when a new code lacks a name; values
// without a case fall through to the return at the end.
const char *hostStatusName(HostStatusCode code) {
  switch (code) {
    case HostStatusCode::notCallable:
      return "notCallable";
    case HostStatusCode::localNode:
      return "localNode";
    case HostStatusCode::gatewayHost:
      return "gatewayHost";
    case HostStatusCode::neverCalled:
      return "neverCalled";
    case HostStatusCode::callInProgress:
      return "callInProgress";
    case HostStatusCode::invalidDevice:
      return "invalidDevice";
    case HostStatusCode::deviceUnavailable:
      return "deviceUnavailable";
    case HostStatusCode::startupFailed:
      return "startupFailed";
    case HostStatusCode::inConversation:
      return "inConversation";
    case HostStatusCode::callbackRequired:
      return "callbackRequired";
    case HostStatusCode::modemInitFailed:
      return "modemInitFailed";
    case HostStatusCode::dialFailed:
      return "dialFailed";
    case HostStatusCode::scriptFailed:
      return "scriptFailed";
    case HostStatusCode::lastCallSucceeded:
      return "lastCallSucceeded";
    case HostStatusCode::wrongHost:
      return "wrongHost";
    case HostStatusCode::conversationFailed:
      return "conversationFailed";
    case HostStatusCode::wrongTime:
      return "wrongTime";
    case HostStatusCode::calledThisRun:
      return "calledThisRun";
  }
  return "unknownStatus";  // 13, 14, 17 and values outside the table
}

// Ten 32-bit fields fill bytes 0 to 39 and the status bytes 40 and 41. The order is part of the
// file format and must match deserializeHostStats. It also decides what a short record carries:
// mergeRecord copies a 40-byte block over the front and so keeps the status already known.
std::array<unsigned char, HOST_STATS_SIZE> serializeHostStats(const HostStats &stats) {
  std::array<unsigned char, HOST_STATS_SIZE> out{};
  const uint32_t fields[10] = {static_cast<uint32_t>(stats.lastAttempt),
                               static_cast<uint32_t>(stats.lastConnect),
                               stats.calls,
                               stats.connectSeconds,
                               stats.filesSent,
                               stats.filesReceived,
                               stats.bytesSent,
                               stats.bytesReceived,
                               stats.errors,
                               stats.packets};
  for (size_t i = 0; i < 10; ++i) putLE32(out.data() + 4 * i, fields[i]);
  const auto status = static_cast<uint16_t>(stats.status);
  out[40] = static_cast<unsigned char>(status);
  out[41] = static_cast<unsigned char>(status >> 8);
  return out;
}

// The status is taken as it stands, even a value without an enumerator; mergeRecord checks its
// range afterwards. Times pass through int32_t so that a negative one keeps its sign.
HostStats deserializeHostStats(std::span<const unsigned char, HOST_STATS_SIZE> bytes) {
  HostStats stats;
  const unsigned char *p = bytes.data();
  stats.lastAttempt = static_cast<int32_t>(getLE32(p));
  stats.lastConnect = static_cast<int32_t>(getLE32(p + 4));
  stats.calls = getLE32(p + 8);
  stats.connectSeconds = getLE32(p + 12);
  stats.filesSent = getLE32(p + 16);
  stats.filesReceived = getLE32(p + 20);
  stats.bytesSent = getLE32(p + 24);
  stats.bytesReceived = getLE32(p + 28);
  stats.errors = getLE32(p + 32);
  stats.packets = getLE32(p + 36);
  stats.status = static_cast<HostStatusCode>(static_cast<uint16_t>(p[40] | p[41] << 8));
  return stats;
}

// Returns the existing entry when the name is present in any letter case, so repeated names share
// one. The scan is linear because the table is still unsorted while loadhost fills it. A new entry
// goes at the end, so the table must be sorted before it is searched, and the push may move the
// others: use the returned pointer before the next addHost.
HostEntry *addHost(const char *name) {
  for (HostEntry &entry : hostTable)
    if (strcasecmp(entry.hostname, name) == 0) return &entry;
  HostEntry entry;
  // The entry keeps NEWSTR's result, not name itself, which for SYSTEMS words belongs to a string
  // that ends with its loop pass.
  entry.hostname = NEWSTR(name);
  entry.anyLogin = true;
  hostTable.push_back(entry);
  return &hostTable.back();
}

size_t loadhost() {
  if (node.nodename == nullptr || *node.nodename == '\0') {
    printmsg(0, "loadhost: Local node name (\"nodename\") is not set");
    BUGOUT();
  }
  // Set before the table is filled, so that ensureLoaded cannot start a second load during this
  // one.
  loaded = true;
  forgetLookups();
  hostTable.clear();
  hostTable.reserve(32);

  HostEntry *self = addHost(node.nodename);
  self->stats.status = HostStatusCode::localNode;
  self->realname = NEWSTR(node.nodename);

  if (node.domain != nullptr) {
    if (strchr(node.domain, '.') == nullptr) {
      printmsg(0, "Domain name \"%s\" is invalid, missing period", node.domain);
      BUGOUT();
    }
    for (const char bad : {'%', '!'}) {
      if (strchr(node.domain, bad) != nullptr) {
        printmsg(0, "Domain name \"%s\" contains invalid character \"%c\"", node.domain, bad);
        BUGOUT();
      }
    }
    // The domain becomes a second name for the local node, with both realname and via leading to
    // nodename.
    HostEntry *domain = addHost(node.domain);
    domain->realname = NEWSTR(node.nodename);
    domain->via = domain->realname;
  }

  if (node.anonymousLogin != nullptr) {
    HostEntry *anonymous = addHost("*anonymous");
    // Makes the entry callable, so nexthost visits it and it gets its own record in the host
    // status file.
    anonymous->stats.status = HostStatusCode::neverCalled;
    anonymous->via = NEWSTR(node.nodename);
  }

  FilePtr systems = openConfigured(node.systems, "r");
  if (!systems) {
    PRINTERR(node.systems != nullptr ? node.systems : "systems");
    BUGOUT();
  }
  if (!trustedConfigFile(systems.get(), node.systems)) BUGOUT();

  // Whole lines are read so that an over-long chat script cannot split into
  // a second "line" whose first word would be taken for a system.
  char *line = nullptr;
  size_t room = 0;
  while (getline(&line, &room, systems.get()) >= 0) {
    constexpr const char *separators = " \t\n\r";
    // The first word of a line is the system's name: for "\tvega Any" start is 1 and length 4.
    // Blank lines give length 0.
    const size_t start = strspn(line, separators);
    const size_t length = strcspn(line + start, separators);
    if (length == 0 || line[start] == '#') continue;
    const std::string word(line + start, length);
    if (strcasecmp(word.c_str(), node.nodename) == 0) {
      free(line);
      printmsg(0, "Error: Local host %s must not be in SYSTEMS file", word.c_str());
      BUGOUT();
    }
    HostEntry *entry = addHost(word.c_str());
    // Only notCallable is raised, so a system listed on several lines stays one entry and a status
    // set earlier is kept.
    if (entry->stats.status == HostStatusCode::notCallable) entry->stats.status = HostStatusCode::neverCalled;
  }
  free(line);
  systems.reset();

  hostTable.shrink_to_fit();
  // Must use the same case-blind order as searchHostTable. Sorting moves entries, so the pointers
  // addHost returned above no longer name the same hosts.
  std::sort(hostTable.begin(), hostTable.end(),
            [](const HostEntry &a, const HostEntry &b) { return strcasecmp(a.hostname, b.hostname) < 0; });

  if (debugLevel >= 8) {
    for (size_t i = 0; i < hostTable.size(); ++i)
      printmsg(8, "loadhost: entry[%02zu] %-20s\tvia %s\talias %s", i, hostTable[i].hostname,
               shown(hostTable[i].via), shown(hostTable[i].realname));
  }
  // Counts the local node and the domain and anonymous entries too, not just the systems listed.
  return hostTable.size();
}

// True only when the warning was logged. The once-per-process flag is set just then, so a call
// that finds nothing leaves later calls free to look again.
bool warnReadableSystems() {
  if (systemsWarned) return false;
  const char *fileName = node.systems != nullptr ? node.systems : "systems";
  FilePtr systems = openConfigured(node.systems, "r");
  struct stat st;
  // Taken from the open stream, so the permissions judged belong to the very file whose lines are
  // read.
  if (!systems || fstat(fileno(systems.get()), &st) != 0) return false;
  const SecretReaders readers = secretReaders(st, getegid());
  if (readers == SecretReaders::none) return false;
  char *line = nullptr;
  size_t room = 0;
  unsigned number = 0;
  unsigned found = 0;
  while (found == 0 && getline(&line, &room, systems.get()) >= 0) {
    // Comment and blank lines count too, so the number matches the file. It starts at 1, which
    // leaves 0 in found to mean no password.
    ++number;
    const size_t start = strspn(line, " \t");
    if (line[start] == '#') continue;
    if (loginScriptSendsPassword(splitArgs(line))) found = number;
  }
  free(line);
  if (found == 0) return false;
  systemsWarned = true;
  const struct group *own = getgrgid(getegid());
  const std::string group =
      own != nullptr ? own->gr_name : std::to_string(static_cast<unsigned long>(getegid()));
  const std::string who = readers == SecretReaders::others
                              ? std::string("others")
                              : "group " + std::to_string(static_cast<unsigned long>(st.st_gid));
  printmsg(
      0,
      "loadhost: WARNING: %s holds passwords (line %u) and can be read by %s (mode %03o); make it 0600, or 0640 with group %s",
      fileName, found, who.c_str(), static_cast<unsigned>(st.st_mode & 0777), group.c_str());
  return true;
}

// Finds local and other uncallable entries as well; checkReal filters them out.
HostEntry *searchHostTable(const char *name) {
  ensureLoaded();
  const auto found = std::lower_bound(
      hostTable.begin(), hostTable.end(), name,
      [](const HostEntry &entry, const char *key) { return strcasecmp(entry.hostname, key) < 0; });
  // lower_bound gives the first name not below the key, which may be a different host, hence the
  // second comparison.
  if (found == hostTable.end() || strcasecmp(found->hostname, name) != 0) return nullptr;
  return &*found;
}

// Null means either an unknown name or a host that is not callable; readRecords drops the file's
// record in both cases. An empty name ends the program, reported at the caller's line and file.
HostEntry *checkReal(const char *name, int line, const char *file) {
  if (name == nullptr || *name == '\0') {
    printmsg(0, "checkReal: Invalid (missing) hostname passed");
    bugout(line, file);
  }
  HostEntry *entry = searchHostTable(name);
  if (entry == nullptr || !callable(*entry)) return nullptr;
  return entry;
}

// Unlike checkReal, it also returns entries that are not callable. The last name asked for is
// remembered, so repeated queries for one host skip the search.
HostEntry *checkName(const char *name, int line, const char *file) {
  if (name == nullptr || *name == '\0') {
    printmsg(0, "checkName: Invalid (missing) hostname passed");
    bugout(line, file);
  }
  ensureLoaded();
  if (cacheValid && strcasecmp(name, cachedName.c_str()) == 0) return cachedEntry;
  cachedName = name;
  cachedEntry = searchHostTable(name);
  cacheValid = true;
  return cachedEntry;
}

// Start with true: a first call with false steps past entry 0. At the end the position stays at
// the table's size, so further calls with false keep returning null.
HostEntry *nexthost(bool first) {
  ensureLoaded();
  if (first)
    walkPosition = 0;
  else if (walkPosition < hostTable.size())
    ++walkPosition;
  while (walkPosition < hostTable.size() && !callable(hostTable[walkPosition])) ++walkPosition;
  return walkPosition < hostTable.size() ? &hostTable[walkPosition] : nullptr;
}

// The next lookup loads the table afresh from the configuration.
void resetHostTable() {
  systemsWarned = false;
  hostTable.clear();
  hostTable.shrink_to_fit();
  loaded = false;
  forgetLookups();
}
