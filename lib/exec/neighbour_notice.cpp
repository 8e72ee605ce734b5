/*
 * Decides when a neighbour's call statistics warrant a mail to the postmaster, words the two
 * mails, and keeps a small file per system to remember that a failure was told. That file is the
 * state processes share: its presence means told, and removing it gives the right to announce the
 * recovery. After a call, tellNeighbourRecovery reads the record, asks neighbourChange, and leaves
 * claim, mail and restore to tellRecovered. The failure side just decides and words here; it
 * neither sends nor writes the record.
 */
#include "exec/neighbour_notice.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/config_file.h"
#include "exec/execution_spool.h"
#include "log/log.h"
#include "support/dates.h"
#include "support/string_util.h"

namespace {

std::string recordDirectory() {
  return std::string(node.spooldir != nullptr ? node.spooldir : ".") + "/.neighbours";
}

std::string minuteText(time_t when) { return minuteDate(when, "never"); }

}  // namespace

std::string neighbourRecordPath(const std::string &system) {
  // The name is cut to eight characters and lowered, so BETA and beta lead to one record.
  return recordDirectory() + "/" + toLower(system.substr(0, 8));
}

bool readNeighbourRecord(const std::string &system, NeighbourRecord &record) {
  std::string text;
  if (!readSmallFile(neighbourRecordPath(system), 256, text)) return false;
  long long since = 0, told = 0;
  // Both numbers must be there: a cut-off "failing 1000" converts one and counts as no record,
  // with the caller's record left as it was.
  if (sscanf(text.c_str(), "failing %lld %lld", &since, &told) != 2) return false;
  record.since = static_cast<time_t>(since);
  record.told = static_cast<time_t>(told);
  return true;
}

bool writeNeighbourRecord(const std::string &system, const NeighbourRecord &record) {
  // An existing directory is the usual case. mkdir makes a single level, so without the spool
  // directory this fails with ENOENT.
  if (mkdir(recordDirectory().c_str(), 0750) != 0 && errno != EEXIST) return false;
  const std::string text = "failing " + std::to_string(static_cast<long long>(record.since)) + " " +
                           std::to_string(static_cast<long long>(record.told)) + "\n";
  return writeFileAtomically(neighbourRecordPath(system), text, 0640);
}

bool claimNeighbourRecord(const std::string &system) {
  return unlink(neighbourRecordPath(system).c_str()) == 0;
}

time_t failingSince(const HostStats &stats, time_t statisticsSince) {
  // A call that connected and then failed still reached the neighbour: lastAttempt equal to
  // lastConnect is no failure here.
  if (!callFailed(stats.status) || stats.lastAttempt <= stats.lastConnect) return 0;
  return stats.lastConnect > 0 ? static_cast<time_t>(stats.lastConnect) : statisticsSince;
}

NeighbourChange neighbourChange(const HostStats &stats, time_t statisticsSince, bool told,
                                const NeighbourRecord &record, time_t now, long hours) {
  // Once told, status and hours no longer matter. The comparison is strict because since is
  // normally the last connection itself: with since 1000, a lastConnect of 1000 gives none and
  // 5000 gives recovered.
  if (told) return stats.lastConnect > record.since ? NeighbourChange::recovered : NeighbourChange::none;
  const time_t since = failingSince(stats, statisticsSince);
  if (hours <= 0 || since <= 0) return NeighbourChange::none;
  // The limit itself counts: with hours 24 and since 100000, the failure is due from now 186400
  // on.
  return now - since >= static_cast<time_t>(hours) * 3600 ? NeighbourChange::failing : NeighbourChange::none;
}

std::string postmasterAddress() {
  return node.postmaster != nullptr && *node.postmaster != '\0' ? node.postmaster : "postmaster";
}

JobNotice failingNotice(const std::string &system, const HostStats &stats, time_t since,
                        const QueuedLoad &load) {
  JobNotice notice;
  notice.to = postmasterAddress();
  notice.subject = "vornlink: neighbour " + system + " has failed since " + minuteText(since);
  notice.body = "Every call to " + system + " has failed since " + minuteText(since) + ".\n\n";
  notice.body += "    last connection  " + minuteText(stats.lastConnect) + "\n";
  notice.body += "    last attempt     " + minuteText(stats.lastAttempt) + "\n";
  notice.body += "    last result      " + std::string(hostStatusName(stats.status)) + "\n";
  notice.body += "    queued for it    " + std::to_string(load.jobs) +
                 (load.jobs == 1 ? " job, " : " jobs, ") + std::to_string(load.bytes) + " bytes\n\n";
  notice.body += "Another notice follows when a call reaches it again.\n";
  return notice;
}

JobNotice recoveredNotice(const std::string &system, const HostStats &stats, const NeighbourRecord &record) {
  JobNotice notice;
  notice.to = postmasterAddress();
  notice.subject = "vornlink: neighbour " + system + " is reached again";
  notice.body = "A call reached " + system + " at " + minuteText(stats.lastConnect) +
                ", after failing since " + minuteText(record.since) + " (told " + minuteText(record.told) +
                ").\n";
  return notice;
}

RecoveryTold tellRecovered(const HostEntry &host, const NeighbourRecord &record, std::string &problem) {
  // Claim first, mail second: two processes that both read the record would otherwise both send.
  if (!claimNeighbourRecord(host.hostname)) return RecoveryTold::byAnother;
  if (sendNotice(recoveredNotice(host.hostname, host.stats, record), problem)) return RecoveryTold::told;
  // Restored with its old since, so a later check still finds lastConnect beyond it and tries
  // again.
  if (!writeNeighbourRecord(host.hostname, record))
    problem += "; and " + neighbourRecordPath(host.hostname) + " cannot be put back: " + strerror(errno);
  return RecoveryTold::failed;
}

void tellNeighbourRecovery(const HostEntry &host) {
  NeighbourRecord record;
  if (!readNeighbourRecord(host.hostname, record)) return;
  // With told true, neighbourChange looks at neither the statistics' start, the time nor the
  // hours, hence the zeros.
  if (neighbourChange(host.stats, 0, true, record, time(nullptr), 0) != NeighbourChange::recovered) return;
  std::string problem;
  const RecoveryTold told = tellRecovered(host, record, problem);
  if (told == RecoveryTold::told)
    printmsg(1, "%s is reached again: the postmaster was told", host.hostname);
  else if (told == RecoveryTold::failed)
    printmsg(0, "cannot tell the postmaster that %s is reached again: %s", host.hostname, problem.c_str());
}
