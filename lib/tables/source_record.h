// Callers by where they come from, shared by every answering daemon of the
// node: failed logins of each source address, its refusal, and its
// connections still in the login dialogue.
//
// The record is one small private file in the spool ("<spool>/.sources",
// mode 0600), locked with flock() while it is read and rewritten. A line
// per source:
//
//   vorn-sources 1
//   KEY POINTS FIRST LAST REFUSED-UNTIL LOGGED CROWD-LOGGED SEEN PIDS
//
// KEY is the IPv4 address, or an IPv6 address's /64 prefix ("2001:db8:1:2::/64");
// POINTS the failed logins within the window in halves (a failed attempt
// counts 2, a call that ended in the dialogue without any attempt 1);
// times are seconds since the epoch; PIDS the daemons whose connection
// from the source is still in the login dialogue ("-": none), each checked
// with kill(pid, 0) when read. At most maxSources lines: a new source takes
// the place of the one seen longest ago. A file that does not read as this
// is treated as empty; one that is not a regular file of our own (a
// symbolic link, another user's) is never used, and nobody is throttled.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

constexpr size_t maxSources = 1024;
constexpr const char *sourceRecordName = ".sources";  // in the spool directory

// The node's limits (vorn.rc), in seconds; 0 turns each off.
struct SourceLimits {
  int failures = 10;           // failed logins within the window that start a refusal
  long windowSeconds = 3600;   // how long a failed login is counted
  long refusalSeconds = 600;   // how long the source is then refused
  int maxUnauthenticated = 4;  // its connections in the login dialogue at once
  long delayCapMs = 30000;     // the longest pause a source's failures cost
};

// The limits vorn.rc sets (loginfailures, loginfailurewindow, loginrefusal,
// maxunauthenticated).
SourceLimits nodeSourceLimits();

// How a login failed: a rejected attempt, or a call that ended in the
// dialogue (time ran out, the line closed) before any attempt.
enum class LoginFailure { attempt, silence };

enum class SourceVerdict {
  admitted,  // go ahead, after delayMs
  refused,   // too many failed logins: close at once
  crowded,   // too many of its connections in the login dialogue: close at once
};

struct SourceStanding {
  SourceVerdict verdict = SourceVerdict::admitted;
  long delayMs = 0;     // the pause before the next prompt its failures cost
  int failures = 0;     // failed logins counted now (silent calls as halves, rounded down)
  long refusedFor = 0;  // refused: the refusal's length in seconds
  bool report = false;  // refused or crowded, and not yet logged in this interval: log it now
};

// The pause a source's failures cost: none for none, then 2 s, 4 s, 8 s...
// at most capMs.
long loginDelayMs(int failures, long capMs);

// The key of a connected socket's peer; "" when it is no network socket.
std::string sourceKeyOfPeer(int fd);
// The key of a socket address; "" for any other family.
std::string sourceKeyOfAddress(const sockaddr *address, socklen_t length);
// The key of an address in text form (SSH_CONNECTION's first word); "" when
// it is no IP address.
std::string sourceKeyOfText(std::string_view address);

// One daemon's view of the node's record. Each call locks, reads, changes
// and writes the file; now is the wall clock's time (the caller's, so that
// tests can choose it).
class SourceRecord {
 public:
  SourceRecord(std::string path, const SourceLimits &limits) : path_(std::move(path)), limits_(limits) {}
  // The record of the node's spool directory with the node's limits.
  static SourceRecord ofNode();

  // A call from key handled by pid: refused, crowded, or admitted (then
  // counted among the source's connections in the dialogue until
  // succeeded() or leave()).
  SourceStanding admit(const std::string &key, pid_t pid, time_t now);
  // Whether a call from key would be refused now, with its failures; counts
  // nothing. For a listener choosing among waiting connections.
  SourceStanding check(const std::string &key, time_t now);
  // A failed login from key: the pause the next attempt costs, or refused
  // when the failure starts a refusal.
  SourceStanding failed(const std::string &key, pid_t pid, LoginFailure how, time_t now);
  // A login from key succeeded: its failures are forgiven, pid leaves the dialogue.
  void succeeded(const std::string &key, pid_t pid, time_t now);
  // pid's connection from key left the login dialogue.
  void leave(const std::string &key, pid_t pid, time_t now);

  // False when the file cannot be used (not ours, not a regular file, a
  // link): then nobody is throttled.
  bool usable() const { return usable_; }

  struct Entry {
    std::string key;
    int points = 0;
    time_t first = 0, last = 0, refusedUntil = 0, logged = 0, crowdLogged = 0, seen = 0;
    std::vector<pid_t> live;
  };

 private:
  enum class Change { keep, write };
  template <typename Step>
  void update(const std::string &key, time_t now, Step step);

  std::string path_;
  SourceLimits limits_;
  bool usable_ = true;
};

// The log line of a refused source (once per source and refusal).
void reportRefusal(const std::string &key, const SourceStanding &standing);
// The log line of a source with too many connections in the dialogue.
void reportCrowding(const std::string &key, int limit);
