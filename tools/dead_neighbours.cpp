/*
 * Walks the host table, lets neighbourChange weigh each host's call statistics against the stored
 * record of what was told, and sends the notice that the change calls for. Failing hosts go
 * through tellFailing, which mails and then writes the record; reached ones go through
 * tellRecovery, which hands that record on. A dry run stops before either.
 */
#include "dead_neighbours.h"

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "exec/neighbour_notice.h"
#include "log/log.h"
#include "spool_queue.h"
#include "tables/host_status_file.h"
#include "tables/hosts.h"

namespace {

QueuedLoad loadOf(const std::string &system) {
  std::vector<std::string> strays;
  QueuedLoad load;
  for (const QueuedJob &job : queuedJobs(system, strays)) {
    ++load.jobs;
    load.bytes += jobBytes(job);
  }
  return load;
}

// The mail goes out before the record is written, so a notice that could not be sent leaves no new
// record claiming it was. If the record fails after the mail, the result is still false although
// the postmaster was told.
bool tellFailing(const HostEntry &host, time_t now) {
  const time_t since = failingSince(host.stats, statsSince);
  std::string problem;
  if (!sendNotice(failingNotice(host.hostname, host.stats, since, loadOf(host.hostname)), problem)) {
    printmsg(0, "expire: cannot tell the postmaster that %s has failed: %s", host.hostname, problem.c_str());
    return false;
  }
  if (!writeNeighbourRecord(host.hostname, NeighbourRecord{since, now})) {
    printmsg(0, "expire: the postmaster was told that %s has failed, but %s cannot be written: %s",
             host.hostname, neighbourRecordPath(host.hostname).c_str(), strerror(errno));
    return false;
  }
  printmsg(0, "expire: %s has failed for %ld hours: the postmaster was told", host.hostname,
           static_cast<long>((now - since) / 3600));
  return true;
}

// Any result other than failed counts as success, but a log line is written just for told.
bool tellRecovery(const HostEntry &host, const NeighbourRecord &record) {
  std::string problem;
  const RecoveryTold told = tellRecovered(host, record, problem);
  if (told == RecoveryTold::failed) {
    printmsg(0, "expire: cannot tell the postmaster that %s is reached again: %s", host.hostname,
             problem.c_str());
    return false;
  }
  if (told == RecoveryTold::told)
    printmsg(0, "expire: %s is reached again: the postmaster was told", host.hostname);
  return true;
}

}  // namespace

bool tellDeadNeighbours(const std::string &system, time_t now, long hours, bool dryRun, FILE *out) {
  HostStatus();
  bool good = true;
  for (HostEntry *host = nexthost(true); host != nullptr; host = nexthost(false)) {
    // Entries whose name begins with '*' are passed over, even when one is named in system.
    if (host->hostname[0] == '*') continue;
    if (!system.empty() && strcasecmp(system.c_str(), host->hostname) != 0) continue;
    NeighbourRecord record;
    const bool told = readNeighbourRecord(host->hostname, record);
    const NeighbourChange change = neighbourChange(host->stats, statsSince, told, record, now, hours);
    if (change == NeighbourChange::none) continue;
    if (dryRun) {
      fprintf(out, "would tell the postmaster that %s %s\n", host->hostname,
              change == NeighbourChange::failing ? "has failed" : "is reached again");
      continue;
    }
    // A failure is remembered but does not end the walk, so the remaining hosts still get their
    // notices.
    if (!(change == NeighbourChange::failing ? tellFailing(*host, now) : tellRecovery(*host, record)))
      good = false;
  }
  return good;
}
