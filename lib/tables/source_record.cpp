/*
 * Counts failed logins and calls still in the login dialogue per source address, in one text file
 * shared by the processes that answer calls. An address is first turned into a key; an invalid or
 * empty key leaves the record untouched. Each SourceRecord operation hands a step to update, which
 * locks the file, parses it, ages the entries, runs the step on the key's entry and writes the
 * result back if the step asks for it. The lock spans the whole cycle, so processes do not
 * overwrite each other's counts. The standing returned says what to do with the call and whether
 * to log it.
 */
#include "tables/source_record.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "config/config_file.h"
#include "log/log.h"

namespace {

constexpr const char *header = "vorn-sources 1";
constexpr size_t maxFileSize = 1 << 20;  // far above maxSources lines
constexpr size_t maxLivePerSource = 64;
constexpr size_t maxKeyLength = 64;
constexpr time_t crowdReportInterval = 60;

// Signal 0 delivers nothing and just tests for the process; EPERM means that it exists under
// another user. Zero and negative numbers would address process groups, so they are ruled out
// first.
bool alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// These characters cover IPv4 and IPv6 text and the "/64" ending. Blanks are excluded because the
// key is the first blank-separated word of its line.
bool validKey(const std::string &key) {
  if (key.empty() || key.size() > maxKeyLength) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':' || c == '/';
  });
}

// A line is exactly nine words: the key, the points, six times and the process list, where "-"
// stands for an empty list. This order must match format.
bool parseLine(const std::string &text, SourceRecord::Entry &entry) {
  std::istringstream words(text);
  std::string pids;
  long long first = 0, last = 0, until = 0, logged = 0, crowd = 0, seen = 0;
  if (!(words >> entry.key >> entry.points >> first >> last >> until >> logged >> crowd >> seen >> pids))
    return false;
  std::string rest;
  if (words >> rest || !validKey(entry.key) || entry.points < 0 || entry.points > 1000000) return false;
  entry.first = static_cast<time_t>(first);
  entry.last = static_cast<time_t>(last);
  entry.refusedUntil = static_cast<time_t>(until);
  entry.logged = static_cast<time_t>(logged);
  entry.crowdLogged = static_cast<time_t>(crowd);
  entry.seen = static_cast<time_t>(seen);
  entry.live.clear();
  if (pids == "-") return true;
  std::istringstream list(pids);
  std::string one;
  while (std::getline(list, one, ',')) {
    char *end = nullptr;
    errno = 0;
    const long pid = strtol(one.c_str(), &end, 10);
    if (one.empty() || *end != '\0' || errno != 0 || pid <= 0 || pid > 0x3fffffff) return false;
    // Numbers past the limit are still checked for validity but not kept.
    if (entry.live.size() < maxLivePerSource) entry.live.push_back(static_cast<pid_t>(pid));
  }
  return true;
}

// The entries of the file's text; none when it is damaged.
std::vector<SourceRecord::Entry> parse(const std::string &text) {
  std::vector<SourceRecord::Entry> entries;
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line != header) return {};
  while (std::getline(lines, line)) {
    SourceRecord::Entry entry;
    // One bad line discards the whole file, so the record starts empty and the next write replaces
    // the damaged text.
    if (!parseLine(line, entry)) return {};
    if (entries.size() < maxSources) entries.push_back(std::move(entry));
  }
  return entries;
}

std::string format(const std::vector<SourceRecord::Entry> &entries) {
  std::string text = std::string(header) + "\n";
  for (const SourceRecord::Entry &e : entries) {
    text += e.key + " " + std::to_string(e.points) + " " + std::to_string(e.first) + " " +
            std::to_string(e.last) + " " + std::to_string(e.refusedUntil) + " " + std::to_string(e.logged) +
            " " + std::to_string(e.crowdLogged) + " " + std::to_string(e.seen) + " ";
    if (e.live.empty()) text += "-";
    for (size_t i = 0; i < e.live.size(); ++i) text += (i > 0 ? "," : "") + std::to_string(e.live[i]);
    text += "\n";
  }
  return text;
}

// An entry that holds nothing worth keeping.
bool idle(const SourceRecord::Entry &e, time_t now) {
  return e.points == 0 && e.live.empty() && e.refusedUntil <= now &&
         e.crowdLogged + crowdReportInterval <= now;
}

// The open, locked record; closed (and unlocked) with it.
class LockedFile {
 public:
  explicit LockedFile(const std::string &path) {
    // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps the open from
    // waiting on a special file that the checks below reject.
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd_ < 0) return;
    struct stat st;
    // Only a regular file of our own, with no other name, is ever used.
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
      // The fstat may have succeeded and left errno unrelated, and update prints errno as the
      // reason.
      errno = EPERM;
      ::close(fd_);
      fd_ = -1;
      return;
    }
    // The mode given to open applies only to a new file and is reduced by the umask, so it is set
    // here for an existing file too.
    if ((st.st_mode & 07777) != 0600) fchmod(fd_, 0600);
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~LockedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  LockedFile(const LockedFile &) = delete;
  LockedFile &operator=(const LockedFile &) = delete;
  bool isOpen() const { return fd_ >= 0; }

  std::string read() const {
    std::string text;
    char buffer[8192];
    off_t at = 0;
    for (;;) {
      const ssize_t n = pread(fd_, buffer, sizeof buffer, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
      at += n;
      // Empty text lacks the header, so parse returns no entries.
      if (text.size() > maxFileSize) return {};  // not ours to read: treated as damaged
    }
    return text;
  }
  // Overwrites in place instead of renaming a new file over the old one: the lock belongs to this
  // open file, and a process waiting for it would otherwise go on with the replaced one.
  void write(const std::string &text) const {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
    // A shorter text would leave the tail of the former one behind it, which parse would read as
    // damage.
    if (ftruncate(fd_, static_cast<off_t>(text.size())) != 0) return;
  }

 private:
  int fd_ = -1;
};

SourceStanding standingOf(const SourceRecord::Entry &e, const SourceLimits &limits, time_t now) {
  SourceStanding s;
  // Points are half failures: a LoginFailure::attempt adds two and other kinds one, so 5 points
  // count as 2 failures.
  s.failures = e.points / 2;
  s.delayMs = loginDelayMs(s.failures, limits.delayCapMs);
  if (e.refusedUntil > now) {
    s.verdict = SourceVerdict::refused;
    // This is the full length of a refusal, not the time left of it.
    s.refusedFor = limits.refusalSeconds;
  }
  return s;
}

}  // namespace

// Doubles from two seconds up to the cap: 1 failure gives 2000, 2 give 4000, 3 give 8000. Above 20
// failures the cap is returned without shifting, so the shift cannot overflow.
long loginDelayMs(int failures, long capMs) {
  if (failures <= 0 || capMs <= 0) return 0;
  if (failures > 20) return capMs;
  const long delay = 2000L << (failures - 1);
  return delay < capMs ? delay : capMs;
}

std::string sourceKeyOfAddress(const sockaddr *address, socklen_t length) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto *in = reinterpret_cast<const sockaddr_in *>(address);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return text;
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(address);
    in6_addr prefix = in6->sin6_addr;
    // An IPv4 caller on an IPv6 socket appears as a mapped address; taking its last four bytes
    // gives the same key as a plain IPv4 socket would.
    if (IN6_IS_ADDR_V4MAPPED(&prefix)) {
      in_addr v4;
      memcpy(&v4, &prefix.s6_addr[12], sizeof v4);
      inet_ntop(AF_INET, &v4, text, sizeof text);
      return text;
    }
    // One site's addresses share their /64: the prefix is the source.
    memset(&prefix.s6_addr[8], 0, 8);
    inet_ntop(AF_INET6, &prefix, text, sizeof text);
    return std::string(text) + "/64";
  }
  return {};
}

// Returns an empty key when the descriptor is no connected socket, such as a terminal line; the
// SourceRecord methods then do nothing.
std::string sourceKeyOfPeer(int fd) {
  sockaddr_storage address;
  socklen_t length = sizeof address;
  if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) return {};
  return sourceKeyOfAddress(reinterpret_cast<const sockaddr *>(&address), length);
}

// Goes through sourceKeyOfAddress so that an address given as text and the same address taken from
// a socket share one key.
std::string sourceKeyOfText(std::string_view address) {
  const std::string text(address);
  sockaddr_in in{};
  sockaddr_in6 in6{};
  if (inet_pton(AF_INET, text.c_str(), &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    return sourceKeyOfAddress(reinterpret_cast<const sockaddr *>(&in), sizeof in);
  }
  if (inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    return sourceKeyOfAddress(reinterpret_cast<const sockaddr *>(&in6), sizeof in6);
  }
  return {};
}

// The window and the refusal are configured in minutes and used in seconds here. The delay cap is
// not set from the configuration and keeps its default.
SourceLimits nodeSourceLimits() {
  SourceLimits limits;
  limits.failures = node.loginFailures;
  limits.windowSeconds = 60L * node.loginFailureWindow;
  limits.refusalSeconds = 60L * node.loginRefusal;
  limits.maxUnauthenticated = node.maxUnauthenticated;
  return limits;
}

SourceRecord SourceRecord::ofNode() {
  // Without a spool (a program that set none up) there is no record: no
  // file is made in the current directory.
  if (node.spooldir == nullptr) return SourceRecord(std::string(), nodeSourceLimits());
  return SourceRecord(std::string(node.spooldir) + "/" + sourceRecordName, nodeSourceLimits());
}

// The step runs under the file lock and returns Change::keep to leave the file as it was. It does
// not run at all when there is no path or the file cannot be opened, so callers must set up their
// result beforehand.
template <typename Step>
void SourceRecord::update(const std::string &key, time_t now, Step step) {
  if (path_.empty()) return;
  LockedFile file(path_);
  if (!file.isOpen()) {
    // usable_ turns false after the first report, so later failures of the same object are not
    // logged again.
    if (usable_) printmsg(1, "SourceRecord: %s cannot be used: %s", path_.c_str(), strerror(errno));
    usable_ = false;
    return;
  }
  std::vector<Entry> entries = parse(file.read());
  for (Entry &e : entries) {
    // A process that ended without calling leave would otherwise hold its place among the live
    // calls.
    std::erase_if(e.live, [](pid_t pid) { return !alive(pid); });
    // The window runs from the first failure, not the latest: with first at 1000 and a window of
    // 600, the points are gone from 1600 on.
    if (e.points > 0 && limits_.windowSeconds > 0 && e.first + limits_.windowSeconds <= now) e.points = 0;
  }
  auto found = std::find_if(entries.begin(), entries.end(), [&key](const Entry &e) { return e.key == key; });
  if (found == entries.end()) {
    Entry fresh;
    fresh.key = key;
    fresh.seen = now;
    if (step(fresh) == Change::keep) return;
    if (!idle(fresh, now)) {
      // Idle entries go before the table is measured, so that a source still in use is not pushed
      // out while an idle one takes up room.
      std::erase_if(entries, [now](const Entry &e) { return idle(e, now); });
      if (entries.size() >= maxSources) {
        // The source seen longest ago makes room.
        auto oldest = std::min_element(entries.begin(), entries.end(),
                                       [](const Entry &a, const Entry &b) { return a.seen < b.seen; });
        entries.erase(oldest);
      }
      entries.push_back(std::move(fresh));
    }
  } else {
    found->seen = now;
    if (step(*found) == Change::keep) return;
  }
  // The step may have emptied an entry, as succeeded does, so idle ones are swept once more before
  // writing.
  std::erase_if(entries, [now](const Entry &e) { return idle(e, now); });
  file.write(format(entries));
}

SourceStanding SourceRecord::admit(const std::string &key, pid_t pid, time_t now) {
  SourceStanding s;
  if (!validKey(key)) return s;
  update(key, now, [&](Entry &e) {
    s = standingOf(e, limits_, now);
    if (s.verdict == SourceVerdict::refused) {
      // Makes one report per refusal. A refusal from 1000 to 4600 with 3600 seconds began at 1000:
      // a report logged at 1000 is not earlier than that, so no second one follows, while one from
      // before 1000 belongs to an older refusal.
      s.report = e.logged < e.refusedUntil - limits_.refusalSeconds || e.logged == 0;
      if (s.report) e.logged = now;
      return Change::write;
    }
    // Taken out before counting, so a process admitted twice is neither listed twice nor crowded
    // out by itself.
    std::erase(e.live, pid);
    // The list holds the other calls: with a limit of 5 and 5 of them live, this one would be the
    // sixth and is turned away. A limit of 0 switches the test off, and then no process is listed
    // either.
    if (limits_.maxUnauthenticated > 0 && e.live.size() >= static_cast<size_t>(limits_.maxUnauthenticated)) {
      s.verdict = SourceVerdict::crowded;
      s.report = e.crowdLogged + crowdReportInterval <= now;
      if (s.report) e.crowdLogged = now;
      return Change::write;
    }
    if (limits_.maxUnauthenticated > 0 && e.live.size() < maxLivePerSource) e.live.push_back(pid);
    return Change::write;
  });
  return s;
}

SourceStanding SourceRecord::check(const std::string &key, time_t now) {
  SourceStanding s;
  if (!validKey(key)) return s;
  update(key, now, [&](Entry &e) {
    s = standingOf(e, limits_, now);
    // Outside a refusal nothing is written, so the new seen time and any expired points are not
    // saved by a mere check.
    if (s.verdict != SourceVerdict::refused) return Change::keep;
    s.report = e.logged < e.refusedUntil - limits_.refusalSeconds || e.logged == 0;
    if (!s.report) return Change::keep;
    e.logged = now;
    return Change::write;
  });
  return s;
}

SourceStanding SourceRecord::failed(const std::string &key, pid_t pid, LoginFailure how, time_t now) {
  SourceStanding s;
  if (!validKey(key)) return s;
  update(key, now, [&](Entry &e) {
    // The first failure after a clean state opens the window that update measures.
    if (e.points == 0) e.first = now;
    e.points += how == LoginFailure::attempt ? 2 : 1;
    e.last = now;
    // With a limit of 5 the refusal starts at 10 points, for example four attempts and two lesser
    // failures. Failures during a running refusal do not extend it. The points stay, so once it
    // ends, another failure inside the same window starts a new one.
    if (limits_.failures > 0 && limits_.refusalSeconds > 0 && e.refusedUntil <= now &&
        e.points >= 2 * limits_.failures) {
      e.refusedUntil = now + limits_.refusalSeconds;
      // Marks the new refusal as not yet reported, so the test below reports it at once and admit
      // and check stay silent afterwards.
      e.logged = 0;
      std::erase(e.live, pid);
    }
    s = standingOf(e, limits_, now);
    if (s.verdict == SourceVerdict::refused) {
      s.report = e.logged == 0;
      if (s.report) e.logged = now;
    }
    return Change::write;
  });
  return s;
}

// Clears the count and takes the process off the live list, since it is past the login dialogue.
// refusedUntil is not touched, so a refusal already running goes on.
void SourceRecord::succeeded(const std::string &key, pid_t pid, time_t now) {
  if (!validKey(key)) return;
  update(key, now, [&](Entry &e) {
    e.points = 0;
    e.first = e.last = 0;
    std::erase(e.live, pid);
    return Change::write;
  });
}

void SourceRecord::leave(const std::string &key, pid_t pid, time_t now) {
  if (!validKey(key)) return;
  update(key, now, [&](Entry &e) {
    // A process no longer listed, for instance after succeeded, costs no write.
    if (std::find(e.live.begin(), e.live.end(), pid) == e.live.end()) return Change::keep;
    std::erase(e.live, pid);
    return Change::write;
  });
}

// The caller prints this when standing.report is set; the seconds are cut to whole minutes, so 90
// shows as 1.
void reportRefusal(const std::string &key, const SourceStanding &standing) {
  printmsg(0, "login: calls from %s refused for %ld minutes after %d failed logins", key.c_str(),
           standing.refusedFor / 60, standing.failures);
}

void reportCrowding(const std::string &key, int limit) {
  printmsg(0, "login: more than %d calls from %s in the login dialogue at once, closing the line", limit,
           key.c_str());
}
