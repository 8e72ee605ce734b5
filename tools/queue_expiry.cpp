/*
 * Removes queued work and failed received jobs that have passed their age, notifies requesters of
 * expired work, and then has the dead neighbours checked. expireCommand settles options, system
 * and permission and opens the log before runExpiry does the work. For each expired job, runExpiry
 * describes it, cancels it and mails its user, in that order. A dry run prints what would happen
 * and skips the removals, mails and log.
 */
#include "queue_expiry.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "config/config_file.h"
#include "dead_neighbours.h"
#include "exec/execute_file.h"
#include "exec/work_file.h"
#include "files/log_file.h"
#include "log/log.h"
#include "support/dates.h"
#include "support/string_util.h"
#include "tables/hosts.h"

namespace {

// The order matters: runExpiry keeps the highest code it meets, so a partial cancellation outranks
// a plain failure.
enum : int { EXPIRE_OK = 0, EXPIRE_FAILED = 1, EXPIRE_NOT_ALLOWED = 2, EXPIRE_PARTIAL = 3, EXPIRE_USAGE = 4 };

bool sameSystem(const std::string &wanted, const std::string &system) {
  return wanted.empty() || strcasecmp(wanted.c_str(), system.c_str()) == 0;
}

std::string dateText(time_t when) { return minuteDate(when, "-"); }

// The execute file a job sends, parsed; false for a job of transfers.
bool jobExecuteFile(const QueuedJob &job, uid_t owner, ExecuteFile &execute) {
  // The first request that sends an execute file decides the result: if that file cannot be read
  // or parsed, later requests are not tried.
  for (const WorkRequest &request : job.requests) {
    if (!request.sendsExecuteFile()) continue;
    std::string text, problem;
    return readQueuedDataFile(job.system, request.dataFile, owner, EXECUTE_FILE_LIMIT, text) &&
           parseExecuteFile(text, execute, problem);
  }
  return false;
}

// The beginning of the spooled file that the job sends under the remote
// name; false when it is not there.
bool readStart(const QueuedJob &job, uid_t owner, const std::string &remote, std::string &text) {
  for (const WorkRequest &request : job.requests) {
    if (!request.spooled() || request.destination != remote) continue;
    UniqueFd fd;
    struct stat info;
    std::string local;
    if (openDataFile(job.system, request.dataFile, owner, fd, info, local) != DataFileCheck::opened)
      return false;
    text.assign(EXCERPT_BYTES, '\0');
    size_t got = 0;
    // Reads until the excerpt buffer is full or the file ends, as one read may return less than
    // asked. After a read error, what was got so far is kept and still counts as success.
    while (got < text.size()) {
      const ssize_t n = read(fd.get(), text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
    return true;
  }
  return false;
}

// Tests the real user id, not the effective one, against root and the owner of the spool
// directory.
bool mayRemove() {
  struct stat spool;
  return getuid() == 0 ||
         (node.spooldir != nullptr && stat(node.spooldir, &spool) == 0 && spool.st_uid == getuid());
}

// An empty text succeeds and leaves value alone, so the configured default stands. Otherwise the
// number must reach the end of the text and lie within 0 to 100000: "30" is accepted, "30d" and
// "-1" are not.
bool days(const std::string &text, long &value) {
  if (text.empty()) return true;
  char *end = nullptr;
  errno = 0;
  const long parsed = strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || parsed < 0 || errno != 0 || parsed > 100000) return false;
  value = parsed;
  return true;
}

}  // namespace

// A time of 0 or less never expires. The limit itself counts as expired: with an age of 7 days,
// 604800 seconds, a job exactly that old qualifies. An age of 0 takes every job with a positive
// time not later than now.
bool expiredAt(time_t when, time_t now, time_t age) { return when > 0 && now - when >= age; }

std::vector<QueuedJob> expiredWork(const std::vector<QueuedJob> &jobs, const std::string &system, time_t now,
                                   time_t age) {
  std::vector<QueuedJob> out;
  for (const QueuedJob &job : jobs)
    if (sameSystem(system, job.system) && expiredAt(job.queued, now, age)) out.push_back(job);
  return out;
}

std::vector<ReceivedJob> expiredFailed(const std::vector<ReceivedJob> &jobs, const std::string &system,
                                       time_t now, time_t age) {
  std::vector<ReceivedJob> out;
  for (const ReceivedJob &job : jobs)
    if (job.stage == ExecutionStage::failed && sameSystem(system, job.system) &&
        expiredAt(job.since, now, age))
      out.push_back(job);
  return out;
}

std::string messageExcerpt(const std::string &text, size_t lines) {
  return noticeExcerpt(text, lines, EXCERPT_LINE_LENGTH);
}

ExpiredJob describeExpired(const QueuedJob &job) {
  ExpiredJob what;
  struct stat work;
  // The owner of the work file is the one passed on for opening the job's data files; if the work
  // file cannot be examined, the effective user stands in.
  const uid_t owner = stat(job.workPath.c_str(), &work) == 0 ? work.st_uid : geteuid();
  ExecuteFile execute;
  // Without a readable execute file the description falls back on remoteCommand, and the mail
  // fields stay unset.
  if (!jobExecuteFile(job, owner, execute)) {
    what.command = remoteCommand(job);
    return what;
  }
  what.command = commandText(execute);
  // Anything but rmail is described by its command line alone; for rmail the arguments after the
  // name are the addressees and the input is the message.
  if (execute.command.empty() || execute.command.front() != "rmail") return what;
  for (size_t i = 1; i < execute.command.size(); ++i)
    what.addressees.push_back(visibleText(execute.command[i]));
  std::string message;
  if (execute.input.empty() || !readStart(job, owner, execute.input, message))
    what.messageMissing = true;
  else
    what.excerpt = messageExcerpt(message);
  return what;
}

// Accepts 1 to 64 ASCII letters, digits, '_', '-' and '.', with no '-' in front. The ranges are
// spelt out, so the locale has no influence. runExpiry asks this before it sends a notice, and
// otherwise logs that the requester cannot be told.
bool noticeUser(const std::string &user) {
  if (user.empty() || user[0] == '-' || user.size() > 64) return false;
  return std::all_of(user.begin(), user.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

JobNotice expiryNotice(const QueuedJob &job, const ExpiredJob &what, long days) {
  JobNotice notice;
  notice.to = job.user();
  // Whether the job was mail is worked out from the fields describeExpired fills for rmail; any
  // one of them is enough.
  const bool mail = !what.addressees.empty() || what.messageMissing || !what.excerpt.empty();
  notice.subject = mail ? "Mail not delivered" : "Job expired";
  std::string &body = notice.body;
  body = "Your job " + job.id + " for " + job.system + ", queued " + dateText(job.queued) +
         ", was not sent within " + std::to_string(days) + (days == 1 ? " day" : " days") +
         ": the system was not reached. It has been removed from the queue.\n\n";
  if (mail) {
    body += "The mail to\n\n";
    for (const std::string &to : what.addressees) body += "    " + to + "\n";
    if (what.messageMissing) {
      body += "\nwas not delivered (its message was no longer in the queue).\n";
    } else if (what.excerpt.empty()) {
      body += "\nwas not delivered (an empty message).\n";
    } else {
      body += "\nwas not delivered. Its first lines:\n\n" + what.excerpt;
    }
    return notice;
  }
  if (!what.command.empty()) {
    body += "It was to run\n\n    " + what.command + "\n";
    return notice;
  }
  body += "It held\n\n";
  // Reached when the job is neither mail nor has a command text. Requests with a verb other than S
  // or R are not listed.
  for (const WorkRequest &request : job.requests) {
    if (request.verb == 'S')
      body += "    send " + visibleText(request.source) + " to " + job.system + "!" +
              visibleText(request.destination) + "\n";
    else if (request.verb == 'R')
      body += "    fetch " + job.system + "!" + visibleText(request.source) + " to " +
              visibleText(request.destination) + "\n";
  }
  return notice;
}

int runExpiry(const ExpiryOptions &options, FILE *out) {
  int code = EXPIRE_OK;
  // Keeps the worst code so far, so a later success cannot hide an earlier failure and the run can
  // go on after one.
  const auto worse = [&code](int other) { code = std::max(code, other); };
  std::vector<std::string> strays;
  const std::vector<QueuedJob> expired =
      expiredWork(queuedJobs(options.system, strays), options.system, options.now, options.workDays * 86400);
  size_t removed = 0;
  for (const QueuedJob &job : expired) {
    const std::string user = job.user().empty() ? "-" : visibleText(job.user());
    if (options.dryRun) {
      fprintf(out, "would expire %s for %s by %s, queued %s\n", job.id.c_str(), job.system.c_str(),
              user.c_str(), dateText(job.queued).c_str());
      continue;
    }
    // Must come before cancelJob: the description reads the job's spooled files, which the notice
    // needs after the job has left the queue.
    const ExpiredJob what = describeExpired(job);
    std::string message;
    const CancelResult result = cancelJob(job.id, job.user(), true, message);
    if (result == CancelResult::notFound) continue;  // sent or cancelled meanwhile
    if (result != CancelResult::cancelled) {
      printmsg(0, "expire: %s", message.c_str());
      worse(result == CancelResult::failed ? EXPIRE_PARTIAL : EXPIRE_FAILED);
      // Depends on the wording of cancelJob's message: when it says the job is out of the queue
      // despite the error, the job is counted as removed and its requester told; otherwise nothing
      // more is done for it. Changing that text changes what happens here.
      if (message.find("is out of the queue") == std::string::npos) continue;
    }
    ++removed;
    std::string told = "told " + user;
    std::string problem;
    // A notice that cannot be sent is recorded in the log line below but does not change the exit
    // code, as the job is already gone.
    if (!noticeUser(job.user()))
      told = "its requester \"" + user + "\" cannot be told";
    else if (!sendNotice(expiryNotice(job, what, options.workDays), problem))
      told = "cannot tell " + user + ": " + problem;
    printmsg(0, "expire: %s for %s by %s, queued %s, not sent within %ld days: removed, %s", job.id.c_str(),
             job.system.c_str(), user.c_str(), dateText(job.queued).c_str(), options.workDays, told.c_str());
  }
  for (const ReceivedJob &job :
       expiredFailed(receivedJobs(options.system), options.system, options.now, options.failedDays * 86400)) {
    if (options.dryRun) {
      fprintf(out, "would remove the failed job %s from %s, set aside %s\n", job.id.c_str(),
              job.system.c_str(), dateText(job.since).c_str());
      continue;
    }
    // A job that cannot be removed is logged and left out of the count, and the remaining ones are
    // still tried.
    if (!removeTree(job.path)) {
      printmsg(0, "expire: cannot remove the failed job %s from %s (%s): %s", job.id.c_str(),
               job.system.c_str(), job.path.c_str(), strerror(errno));
      worse(EXPIRE_FAILED);
      continue;
    }
    ++removed;
    printmsg(0, "expire: failed job %s from %s, set aside %s: removed after %ld days", job.id.c_str(),
             job.system.c_str(), dateText(job.since).c_str(), options.failedDays);
  }
  // Runs whatever happened to the jobs above, and honours the same system choice and dry run.
  if (!tellDeadNeighbours(options.system, options.now, options.deadHours, options.dryRun, out))
    worse(EXPIRE_FAILED);
  if (!options.dryRun) fprintf(out, "%zu removed\n", removed);
  return code;
}

int expireCommand(const std::map<char, std::string> &given, const std::vector<std::string> &operands) {
  if (!operands.empty()) {
    fprintf(stderr, "vornstat: expire takes no operands (-s system selects one)\n");
    return EXPIRE_USAGE;
  }
  const auto option = [&given](char letter) {
    // An option that was not given and one with an empty value both come back as an empty string.
    const auto found = given.find(letter);
    return found == given.end() ? std::string() : found->second;
  };
  const bool dryRun = given.count('n') != 0;
  const std::string system = option('s');
  ExpiryOptions options;
  options.dryRun = dryRun;
  // The configured ages go in first, so that -a and -f replace them only when given.
  options.workDays = node.expireWork;
  options.failedDays = node.expireFailed;
  options.deadHours = node.deadNeighbour;
  options.now = time(nullptr);
  if (!days(option('a'), options.workDays) || !days(option('f'), options.failedDays)) {
    fprintf(stderr, "vornstat: -a and -f take days\n");
    return EXPIRE_USAGE;
  }
  if (!system.empty()) {
    const HostEntry *host = CHECK_REAL(system.c_str());
    if (host == nullptr) {
      fprintf(stderr, "vornstat: unknown system \"%s\"\n", system.c_str());
      return EXPIRE_FAILED;
    }
    // Takes the name as the host entry holds it, not as it was typed, for the queue searches that
    // follow.
    options.system = host->hostname;
  }
  // A dry run needs neither the permission nor the log, so other users can see what would expire.
  // For a real run the log is opened before runExpiry, which reports through printmsg, and closed
  // after it.
  if (!dryRun) {
    if (!mayRemove()) {
      fprintf(stderr, "vornstat: only root or the spool's owner may expire the queue (-n shows it)\n");
      return EXPIRE_NOT_ALLOWED;
    }
    startLog("vornstat", node.spooldir);
  }
  const int code = runExpiry(options, stdout);
  if (!dryRun) finishLog();
  return code;
}
