// Loading and writing the host status file.
//
// Layout (little-endian, no padding): a header of two 16-bit lengths, the
// product name, the version text and the 32-bit statsSince; then per
// callable system its 16-bit name length, the 16-bit block length (42), the
// name and the 42-byte HostStats block.
#include "tables/host_status_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "log/fatal.h"
#include "config/config_file.h"
#include "support/dates.h"
#include "files/files.h"
#include "tables/system_locks.h"
#include "log/log.h"
#include "support/sleep.h"

time_t statsSince = 0;

namespace {

constexpr const char *statusFile = "hostatus";
constexpr size_t headerLimit = 4096;      // product name, blank and version
constexpr size_t nameLimit = 4096;        // a longer name means a corrupt file
constexpr time_t sanityTime = 630720000;  // 27 December 1989
constexpr int lockAttempts = 31;
constexpr uint32_t statusLockProgram = 0x2000;  // names the lock file "*status.LCS"

// What identifies one version of the file: a rewrite by anyone changes the
// inode (rename) and the nanosecond time.
struct Fingerprint {
  bool valid = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  time_t seconds = 0;
  long nanoseconds = 0;

  static Fingerprint of(const struct stat &st) {
    Fingerprint f;
    f.valid = true;
    f.device = st.st_dev;
    f.inode = st.st_ino;
    f.size = st.st_size;
    f.seconds = st.st_mtim.tv_sec;
    f.nanoseconds = st.st_mtim.tv_nsec;
    return f;
  }
  bool operator==(const Fingerprint &o) const {
    return valid && o.valid && device == o.device && inode == o.inode && size == o.size &&
           seconds == o.seconds && nanoseconds == o.nanoseconds;
  }
};

Fingerprint lastLoaded;

// Counters this process added that the file does not hold yet, by host.
std::map<std::string, HostStats> pending;

void addCounters(HostStats &to, const HostStats &from) {
  to.calls += from.calls;
  to.connectSeconds += from.connectSeconds;
  to.filesSent += from.filesSent;
  to.filesReceived += from.filesReceived;
  to.bytesSent += from.bytesSent;
  to.bytesReceived += from.bytesReceived;
  to.errors += from.errors;
  to.packets += from.packets;
}

void subtractCounters(HostStats &to, const HostStats &from) {
  to.calls -= from.calls;
  to.connectSeconds -= from.connectSeconds;
  to.filesSent -= from.filesSent;
  to.filesReceived -= from.filesReceived;
  to.bytesSent -= from.bytesSent;
  to.bytesReceived -= from.bytesReceived;
  to.errors -= from.errors;
  to.packets -= from.packets;
}

const HostStats *pendingFor(const HostEntry *host) {
  const auto found = pending.find(host->hostname);
  return found == pending.end() ? nullptr : &found->second;
}

bool readU16(FILE *f, unsigned &value) {
  unsigned char b[2];
  if (fread(b, 1, 2, f) != 2) return false;
  value = b[0] | static_cast<unsigned>(b[1]) << 8;
  return true;
}

bool readI32(FILE *f, int32_t &value) {
  unsigned char b[4];
  if (fread(b, 1, 4, f) != 4) return false;
  value = static_cast<int32_t>(b[0] | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
                               static_cast<uint32_t>(b[3]) << 24);
  return true;
}

void putU16(std::string &out, unsigned value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}

void putI32(std::string &out, int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// Merges one record read from the file into the host's statistics.
void mergeRecord(HostEntry *host, const unsigned char *block, unsigned length) {
  const HostStats *added = pendingFor(host);
  HostStats memory = host->stats;

  // Fields a short block does not carry keep what this process last knew
  // of the file.
  HostStats known = memory;
  if (added != nullptr) subtractCounters(known, *added);
  std::array<unsigned char, HOST_STATS_SIZE> bytes = serializeHostStats(known);
  memcpy(bytes.data(), block, length);
  HostStats record = deserializeHostStats(bytes);

  HostStatusCode status;
  if (memory.lastConnect > record.lastConnect) record.lastConnect = memory.lastConnect;
  if (memory.lastAttempt > record.lastAttempt) {
    record.lastAttempt = memory.lastAttempt;
    status = memory.status;
  } else if (memory.lastConnect > record.lastAttempt) {
    status = memory.status;
  } else {
    const auto code = static_cast<unsigned>(record.status);
    if (code >= 3 && code <= 20) {
      status = record.status;
    } else {
      printmsg(0, "HostStatus: Invalid status (%u) ignored for \"%s\"", code, host->hostname);
      status = memory.status;
    }
  }
  record.status = status;
  if (added != nullptr) addCounters(record, *added);
  host->stats = record;
}

void readRecords(FILE *stream) {
  for (;;) {
    unsigned nameLength = 0;
    unsigned blockLength = 0;
    if (!readU16(stream, nameLength) || !readU16(stream, blockLength)) break;
    if (nameLength == 0 || nameLength > nameLimit) {
      printmsg(0, "HostStatus: Bad name length %u, rest of host status file ignored", nameLength);
      break;
    }
    std::string name(nameLength, '\0');
    if (fread(name.data(), 1, nameLength, stream) != nameLength) break;
    name.resize(strlen(name.c_str()));
    printmsg(5, "HostStatus: Name length %u, status length %u, host name \"%s\"", nameLength, blockLength,
             name.c_str());

    HostEntry *host = name.empty() ? nullptr : CHECK_REAL(name.c_str());
    if (host == nullptr) {
      printmsg(1, "HostStatus: Host \"%s\" not found, purging entry", name.c_str());
      if (fseek(stream, blockLength, SEEK_CUR) != 0) break;
      continue;
    }
    if (blockLength > HOST_STATS_SIZE) {
      printmsg(0, "HostStatus: Bad record length %u (wanted %zu), purging status for host %s", blockLength,
               HOST_STATS_SIZE, name.c_str());
      if (fseek(stream, blockLength, SEEK_CUR) != 0) break;
      continue;
    }
    unsigned char block[HOST_STATS_SIZE];
    if (fread(block, 1, blockLength, stream) != blockLength) break;
    mergeRecord(host, block, blockLength);
  }
}

// The file in the state directory, with its status in st; empty when
// there is none. Before the first write there, an older file is taken
// where earlier versions kept it: one in the spool directory is moved into
// place; one in the configuration directory (statedir moved elsewhere) is
// read where it lies, as the daemon may not change that directory, and
// the next write carries its figures over.
std::string locateFile(struct stat &st) {
  const std::string name = hostStatusFileName();
  if (stat(name.c_str(), &st) == 0) return name;
  if (node.confdir != nullptr && node.statedir != nullptr && strcmp(node.confdir, node.statedir) != 0) {
    const std::string previous = makeFileName(node.confdir, statusFile);
    if (stat(previous.c_str(), &st) == 0) {
      printmsg(1, "HostStatus: Reading %s, the next write goes to %s", previous.c_str(), name.c_str());
      return previous;
    }
  }
  if (node.spooldir == nullptr) return {};
  const std::string old = makeFileName(node.spooldir, statusFile);
  if (stat(old.c_str(), &st) != 0) return {};
  if (renameFile(old.c_str(), name.c_str()) != 0) {
    PRINTERR(old.c_str());
    return old;
  }
  printmsg(1, "HostStatus: Moved %s to %s", old.c_str(), name.c_str());
  if (stat(name.c_str(), &st) != 0) return {};
  return name;
}

const char *stateDirectory() {
  if (node.statedir != nullptr) return node.statedir;
  return node.confdir != nullptr ? node.confdir : ".";
}

// Waits between attempts to take the status lock. A pending stop request
// must not cost the run its statistics, so it only shortens nothing.
void pauseBeforeRetry() {
  if (!ssleep(2)) std::this_thread::sleep_for(std::chrono::seconds(2));
}

bool writeStatusFile(const std::string &name) {
  std::string dataText;
  const size_t productLength = strlen(productName);
  const size_t versionLength = strlen(versionText);
  putU16(dataText, static_cast<unsigned>(productLength));
  putU16(dataText, static_cast<unsigned>(versionLength));
  dataText.append(productName, productLength);
  dataText.append(versionText, versionLength);
  putI32(dataText, static_cast<int32_t>(statsSince));
  for (HostEntry *host = nexthost(true); host != nullptr; host = nexthost(false)) {
    const size_t nameLength = strlen(host->hostname);
    putU16(dataText, static_cast<unsigned>(nameLength));
    putU16(dataText, static_cast<unsigned>(HOST_STATS_SIZE));
    dataText.append(host->hostname, nameLength);
    HostStats stats = host->stats;
    if (stats.status == HostStatusCode::calledThisRun) stats.status = HostStatusCode::lastCallSucceeded;
    const auto block = serializeHostStats(stats);
    dataText.append(reinterpret_cast<const char *>(block.data()), block.size());
  }

  // Written beside the file and renamed over it, so that a reader (or a
  // crash) never sees a partial file.
  std::string temporary = name + ".XXXXXX";
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    makeDirectory(stateDirectory());
    temporary = name + ".XXXXXX";  // the failed attempt may have filled in the X's
    fd = mkostemp(temporary.data(), O_CLOEXEC);
  }
  if (fd < 0) {
    PRINTERR(name.c_str());
    return false;
  }
  struct stat old;
  fchmod(fd, stat(name.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0640);
  bool good = writeAll(fd, dataText.data(), dataText.size()) && fsync(fd) == 0;
  if (close(fd) != 0) good = false;
  if (!good) {
    PRINTERR(name.c_str());
    unlink(temporary.c_str());
    return false;
  }
  if (rename(temporary.c_str(), name.c_str()) != 0) {
    PRINTERR(name.c_str());
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::string hostStatusFileName() { return makeFileName(stateDirectory(), statusFile); }

void HostStatus() {
  struct stat st;
  const std::string name = locateFile(st);
  if (name.empty()) return;
  if (Fingerprint::of(st) == lastLoaded) return;

  FilePtr stream = openFile(name.c_str(), "rb");
  if (!stream) {
    perror(name.c_str());
    printmsg(1, "HostStatus: Unable to open host status file");
    statsSince = time(nullptr);
    return;
  }
  struct stat opened;
  const bool haveOpened = fstat(fileno(stream.get()), &opened) == 0;

  unsigned productLength = 0;
  unsigned versionLength = 0;
  int32_t since = 0;
  if (!readU16(stream.get(), productLength) || !readU16(stream.get(), versionLength) ||
      productLength + versionLength + 1 >= headerLimit) {
    printmsg(0, "HostStatus: Invalid header in %s, file ignored", name.c_str());
    if (statsSince < sanityTime) statsSince = time(nullptr);
    if (haveOpened) lastLoaded = Fingerprint::of(opened);
    return;
  }
  std::string product(productLength, '\0');
  std::string version(versionLength, '\0');
  if (fread(product.data(), 1, productLength, stream.get()) != productLength ||
      fread(version.data(), 1, versionLength, stream.get()) != versionLength ||
      !readI32(stream.get(), since)) {
    printmsg(0, "HostStatus: Invalid header in %s, file ignored", name.c_str());
    if (statsSince < sanityTime) statsSince = time(nullptr);
    if (haveOpened) lastLoaded = Fingerprint::of(opened);
    return;
  }
  statsSince = since;
  const std::string generator = std::string(product.c_str()) + " " + version.c_str();
  printmsg(5, "HostStatus: %s generated by %s beginning %.24s", name.c_str(), generator.c_str(),
           asctimeLocal(statsSince).c_str());
  if (statsSince < sanityTime) statsSince = time(nullptr);

  readRecords(stream.get());

  if (ferror(stream.get())) {
    PRINTERR(name.c_str());
    clearerr(stream.get());
  }
  stream.reset();
  if (haveOpened) lastLoaded = Fingerprint::of(opened);
}

void addHostStatistics(HostEntry *host, const HostStats &session) {
  HostStats &stats = host->stats;
  if (session.lastConnect > stats.lastConnect) stats.lastConnect = session.lastConnect;
  if (session.lastAttempt > stats.lastAttempt) stats.lastAttempt = session.lastAttempt;
  addCounters(stats, session);
  addCounters(pending[host->hostname], session);
}

void writeHostStatus() {
  const std::string name = hostStatusFileName();
  // A lock of its own: a conversation's lock that this process holds stays
  // in force meanwhile.
  SystemLock status;

  bool locked = false;
  for (int attempt = 0; attempt < lockAttempts; ++attempt) {
    if (status.lock("*status", statusLockProgram)) {
      locked = true;
      break;
    }
    if (attempt + 1 < lockAttempts) pauseBeforeRetry();
  }
  if (!locked) {
    printmsg(0, "Cannot obtain lock for %s", name.c_str());
    return;
  }

  // Others' updates first; ours are kept apart and re-applied by the load.
  HostStatus();

  if (writeStatusFile(name)) {
    pending.clear();
    struct stat st;
    if (stat(name.c_str(), &st) == 0) lastLoaded = Fingerprint::of(st);
  }
  status.unlock();
}

void resetHostStatus() {
  statsSince = 0;
  lastLoaded = Fingerprint{};
  pending.clear();
}
