// The postmaster's notices about a neighbour that stopped answering: one
// mail when every call has failed for "deadneighbour" hours, another when
// the neighbour is reached again. What was told lives in a small record
// per system, <spool>/.neighbours/<system>: "failing <since> <told>", the
// start of the failure as the notice named it and when it was sent. The
// record exists only while a failure has been told and its recovery not.
// Needs the configuration (node).
#pragma once

#include <ctime>
#include <string>

#include "exec/job_notice.h"
#include "tables/hosts.h"

struct NeighbourRecord {
  time_t since = 0;  // failing since (its last connection, as told)
  time_t told = 0;   // when the postmaster was told
};

std::string neighbourRecordPath(const std::string &system);
// False when there is no record (or it cannot be read as one).
bool readNeighbourRecord(const std::string &system, NeighbourRecord &record);
// Written under a temporary name and renamed; false on failure (errno).
bool writeNeighbourRecord(const std::string &system, const NeighbourRecord &record);
// Removes the record; true only for the process that removed it, so that
// of two that see a recovery one tells it.
bool claimNeighbourRecord(const std::string &system);

// Since when the neighbour has failed: its last connection, or when it was
// never reached the start of the statistics; 0 when its last call did not
// fail (or nothing is known).
time_t failingSince(const HostStats &stats, time_t statisticsSince);

enum class NeighbourChange {
  none,       // nothing to tell
  failing,    // failed for longer than the setting, not told yet
  recovered,  // told failing, and connected since
};

// What to tell about a neighbour: hours is "deadneighbour" (0: nothing is
// ever told of a failure; a recovery still is, for a failure told before).
NeighbourChange neighbourChange(const HostStats &stats, time_t statisticsSince, bool told,
                                const NeighbourRecord &record, time_t now, long hours);

// The work queued for the neighbour, for the failure notice.
struct QueuedLoad {
  long jobs = 0;
  long long bytes = 0;
};

// The postmaster's address: "postmaster" of the configuration, else
// "postmaster".
std::string postmasterAddress();

// The notices: "vornlink: neighbour beta has failed since 2027-01-02 10:00"
// with its last connection, last attempt, last result and the queued work;
// and "vornlink: neighbour beta is reached again".
JobNotice failingNotice(const std::string &system, const HostStats &stats, time_t since,
                        const QueuedLoad &load);
JobNotice recoveredNotice(const std::string &system, const HostStats &stats, const NeighbourRecord &record);

// Tells the postmaster that the system told failing in the record is
// reached again, when this process is the one that removes the record; a
// notice that cannot be sent puts the record back, for a later try.
enum class RecoveryTold { told, byAnother, failed };
RecoveryTold tellRecovered(const HostEntry &host, const NeighbourRecord &record, std::string &problem);

// After a call (the daemon): when a failure of the system was told
// and it connected since, tells the recovery. Never fails the caller: a
// mail that cannot be sent is logged.
void tellNeighbourRecovery(const HostEntry &host);
