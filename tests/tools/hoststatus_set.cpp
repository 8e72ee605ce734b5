// Sets one system's times and status in the host status file of the node
// that VORNSYSRC names, through the file's own writer: for tests that need
// a neighbour which has failed for days without waiting for them.
//
//   hoststatus_set SYSTEM LAST-CONNECT LAST-ATTEMPT STATUS STATS-SINCE
//
// Times are seconds since the epoch, STATUS the numeric host status code.
// The file must not hold later times for the system: its writer keeps the
// later of the two.
#include <cstdio>
#include <cstdlib>

#include "config/config_file.h"
#include "tables/host_status_file.h"
#include "tables/hosts.h"

int main(int argc, char **argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: hoststatus_set SYSTEM LAST-CONNECT LAST-ATTEMPT STATUS STATS-SINCE\n");
    return 2;
  }
  if (!loadConfiguration(B_VORNLINK)) return 1;
  HostEntry *host = CHECK_REAL(argv[1]);
  if (host == nullptr) {
    fprintf(stderr, "hoststatus_set: unknown system %s\n", argv[1]);
    return 1;
  }
  HostStatus();
  host->stats.lastConnect = static_cast<int32_t>(strtol(argv[2], nullptr, 10));
  host->stats.lastAttempt = static_cast<int32_t>(strtol(argv[3], nullptr, 10));
  host->stats.status = static_cast<HostStatusCode>(strtol(argv[4], nullptr, 10));
  statsSince = static_cast<time_t>(strtoll(argv[5], nullptr, 10));
  writeHostStatus();
  return 0;
}
