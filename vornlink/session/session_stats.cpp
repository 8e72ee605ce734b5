// The statistics of one conversation: logged at its end and added into the
// host's record.
#include "session/session_stats.h"

#include <cstring>
#include <ctime>

#include "log/fatal.h"
#include "session/session.h"
#include "log/log.h"

namespace {
// Shared by the whole process and null by default, in which case now() reads the system time.
StatsClock statsClock = nullptr;
time_t now() { return statsClock != nullptr ? statsClock() : time(nullptr); }
}  // namespace

void setStatsClock(StatsClock clock) { statsClock = clock; }

// Requires session.host. The elapsed time goes into the session's counts first, because
// addHostStatistics at the end passes on whatever they then hold.
void dcstats(Session &session) {
  HostEntry *const host = session.host;
  HostStats &stats = session.stats;
  if (host == nullptr) {
    printmsg(0, "dcstats: host structure pointer is NULL");
    BUGOUT();
  }
  // When the names differ, nothing is logged or added, so one system's counts can't land in
  // another's record.
  if (session.remoteName != host->hostname) return;

  if (stats.lastConnect > 0) {
    HostStatus();
    // A clock set back during the call makes this negative; the connection time then grows by 0
    // and the rate stays 0, which also avoids a division by zero. With 50000 bytes in 125 seconds
    // the log shows 2:05 and 400 bytes/second.
    const long elapsed = static_cast<long>(now()) - stats.lastConnect;
    stats.connectSeconds += static_cast<uint32_t>(elapsed > 0 ? elapsed : 0);
    const unsigned long bytes =
        static_cast<unsigned long>(stats.bytesReceived) + static_cast<unsigned long>(stats.bytesSent);
    const unsigned long rate = elapsed > 0 ? bytes / static_cast<unsigned long>(elapsed) : 0;
    printmsg(0, "%ld files sent, %ld files received, %ld bytes sent, %ld bytes received",
             static_cast<long>(stats.filesSent), static_cast<long>(stats.filesReceived),
             static_cast<long>(stats.bytesSent), static_cast<long>(stats.bytesReceived));
    printmsg(0, "%ld packets transferred, %ld errors, connection time %ld:%02ld, %ld bytes/second",
             static_cast<long>(stats.packets), static_cast<long>(stats.errors), elapsed / 60, elapsed % 60,
             static_cast<long>(rate));
  } else {
    printmsg(0, "Unable to print information for host %s (%s)", session.remoteName.c_str(), host->hostname);
  }

  // Runs for a conversation that never connected as well, so its other counts still reach the
  // host.
  addHostStatistics(host, stats);
}
