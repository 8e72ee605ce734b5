// vornstat expire: the housekeeping of the queue. Work queued for a
// neighbour (a job: its work file, spooled data files and, for a command,
// the execute file sent with them) goes when it is older than "expirework"
// days, and each requester is told by mail what was not delivered; jobs
// vornexec set aside as failed go after "expirefailed" days. The same run
// tells the postmaster of a neighbour every call to which has failed for
// "deadneighbour" hours, once, and of its recovery (exec/neighbour_notice.h).
// Needs the configuration loaded (node).
#pragma once

#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "exec/execution_spool.h"
#include "exec/job_notice.h"
#include "spool_queue.h"

inline constexpr size_t EXCERPT_LINES = 50;         // lines of a message quoted in a notice
inline constexpr size_t EXCERPT_BYTES = 16384;      // bytes of it read at most
inline constexpr size_t EXCERPT_LINE_LENGTH = 200;  // characters of one line shown

// Whether something dated when has reached age by now (at exactly age it
// has); never for an unknown date (0).
bool expiredAt(time_t when, time_t now, time_t age);

// The queued jobs (of the system; every system when empty) that reached
// age, and the failed jobs among received ones that did.
std::vector<QueuedJob> expiredWork(const std::vector<QueuedJob> &jobs, const std::string &system, time_t now,
                                   time_t age);
std::vector<ReceivedJob> expiredFailed(const std::vector<ReceivedJob> &jobs, const std::string &system,
                                       time_t now, time_t age);

// The first lines of a message, made printable (control characters and
// bytes outside ASCII shown as ^X and \ooo), each cut to its length; "..."
// ends an excerpt that stops before the message does.
std::string messageExcerpt(const std::string &text, size_t lines = EXCERPT_LINES);

// What a requester is told of an expired job, read from the spool while
// the job is still there.
struct ExpiredJob {
  std::string command;                  // a command job's command line; empty for transfers
  std::vector<std::string> addressees;  // a mail job's (rmail) addressees
  std::string excerpt;                  // a mail job's message, its first lines
  bool messageMissing = false;          // a mail job whose message is gone
};
ExpiredJob describeExpired(const QueuedJob &job);

// A user name mail can go to: no address of another system, no option.
bool noticeUser(const std::string &user);

// The notice to the requester: "Job expired" (a mail job: "Mail not
// delivered"), naming the job, its system, when it was queued and what it
// held.
JobNotice expiryNotice(const QueuedJob &job, const ExpiredJob &what, long days);

struct ExpiryOptions {
  bool dryRun = false;
  std::string system;  // empty: every system
  long workDays = 7;
  long failedDays = 14;
  long deadHours = 48;
  time_t now = 0;
};

// The command: removes (or with dryRun names) what expired and tells the
// requesters and the postmaster; a line on out for each job. The exit
// code as vornstat's page gives it.
int runExpiry(const ExpiryOptions &options, FILE *out);

// vornstat expire [-n] [-a days] [-f days] [-s system], its options by
// letter: the settings from the configuration, overridden by the options.
int expireCommand(const std::map<char, std::string> &options, const std::vector<std::string> &operands);
