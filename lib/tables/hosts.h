// The host table: the local node, the domain, "*anonymous" and every system
// of the SYSTEMS file, with their permissions, statistics and call status.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <span>

struct SecurityEntry;

// Host status codes; the host status file holds 3 to 20.
enum class HostStatusCode : uint16_t {
  notCallable = 0,
  localNode = 1,
  gatewayHost = 2,
  neverCalled = 3,
  callInProgress = 4,
  invalidDevice = 5,
  deviceUnavailable = 6,
  startupFailed = 7,
  inConversation = 8,
  callbackRequired = 9,
  modemInitFailed = 10,
  dialFailed = 11,
  scriptFailed = 12,
  lastCallSucceeded = 15,
  wrongHost = 16,
  conversationFailed = 18,
  wrongTime = 19,
  calledThisRun = 20,
};

const char *hostStatusName(HostStatusCode code);

// Statistics and call status of one system. On disk it is exactly 42 bytes,
// little-endian, no padding: see serializeHostStats.
struct HostStats {
  int32_t lastAttempt = 0;
  int32_t lastConnect = 0;
  uint32_t calls = 0;
  uint32_t connectSeconds = 0;
  uint32_t filesSent = 0;
  uint32_t filesReceived = 0;
  uint32_t bytesSent = 0;
  uint32_t bytesReceived = 0;
  uint32_t errors = 0;
  uint32_t packets = 0;
  HostStatusCode status = HostStatusCode::notCallable;
};

// Whether a call that left this status failed: the retry interval holds
// the next call by -s any or -s all back.
bool callFailed(HostStatusCode status);
// The earliest time -s any or -s all may call the system again: its last
// attempt plus minutes after a failed call; 0 (any time) after any other
// status or with minutes 0 or less.
time_t retryAllowedAt(const HostStats &stats, int minutes);

constexpr size_t HOST_STATS_SIZE = 42;
std::array<unsigned char, HOST_STATS_SIZE> serializeHostStats(const HostStats &stats);
HostStats deserializeHostStats(std::span<const unsigned char, HOST_STATS_SIZE> bytes);

struct HostEntry {
  const char *hostname = nullptr;  // pooled
  const char *via = nullptr;
  const char *realname = nullptr;
  SecurityEntry *security = nullptr;
  bool anyLogin = true;
  HostStats stats;
};

// A callable system (status neverCalled or above) by name, without regard
// to case; none when unknown. An empty name is fatal at the caller's place.
HostEntry *checkReal(const char *name, int line, const char *file);
// Any entry by name, whatever its status (one-name cache).
HostEntry *checkName(const char *name, int line, const char *file);
// Walks the callable systems in table order: first true starts over.
HostEntry *nexthost(bool first);
// Builds the table from "nodename", "domain", "anonymouslogin" and the
// SYSTEMS file; returns the entry count. Runs by itself on first lookup.
size_t loadhost();
// The daemon's warning, at level 0 and once per process, when the SYSTEMS
// file holds a login password (a send string after a password prompt) and
// others, or a group not the process's own, may read it; false when none
// was given (nothing to warn of, or said before).
bool warnReadableSystems();
// The existing entry (without regard to case) or a new one; loading only.
HostEntry *addHost(const char *name);
// The entry named name without regard to case, or null.
HostEntry *searchHostTable(const char *name);

// Empties the table and the lookup cache so that the next lookup loads it
// again (tests; the daemon loads it once per run).
void resetHostTable();

#define CHECK_REAL(name) checkReal((name), __LINE__, __FILE__)
#define CHECK_NAME(name) checkName((name), __LINE__, __FILE__)
