/*
 * Lists, finds, measures and cancels the jobs waiting in the spool directory. Work files are
 * reached from two sides: queuedJobs walks the C directories and turns local names back into job
 * ids with exportpath, while findJob starts from an id and asks importPath for the local name.
 * Both load the job through readJob and look at errno when it fails, to tell a refused read from
 * other trouble. Data files are located from a loaded QueuedJob through dataFilePath. cancelJob
 * builds on findJob and dataFilePath, and moves the work file away before it touches the data.
 */
#include "spool_queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/config_file.h"
#include "log/log.h"
#include "exec/execute_file.h"
#include "exec/execution_spool.h"
#include "tables/hosts.h"
#include "tables/spool_names.h"

namespace {

std::string spoolPath(const std::string &local) { return std::string(node.spooldir) + "/" + local; }

// The system's part of a spool name: at most eight characters.
std::string spoolPrefix(const std::string &system) { return system.substr(0, 8); }

// Clears job first, so nothing of an earlier candidate survives in it. Callers read errno straight
// after a false return, so no call that may change it belongs between the failed readWorkFile and
// the return.
bool readJob(const std::string &path, const std::string &id, const std::string &system, QueuedJob &job) {
  struct stat info;
  job = QueuedJob{};
  job.id = id;
  job.system = system;
  job.workPath = path;
  if (!readWorkFile(path, job.requests)) return false;
  // 0 when the file went between the read and the stat; expiredAt takes 0 for an unknown date,
  // which never expires.
  job.queued = stat(path.c_str(), &info) == 0 ? info.st_mtime : 0;
  // The grade follows "C." and the prefix: for system alpha it is at 5 + 2 = 7, the N of
  // C.alphaN0001. An id too short to have one gets '?'.
  const size_t gradeAt = spoolPrefix(system).size() + 2;
  job.grade = gradeAt < id.size() ? id[gradeAt] : '?';
  return true;
}

// Finishes the nexthost walk before a caller uses any host, so work inside the callers' loops
// cannot disturb its position. The entries still belong to the host table.
std::vector<const HostEntry *> callableSystems() {
  std::vector<const HostEntry *> hosts;
  for (HostEntry *host = nexthost(true); host != nullptr; host = nexthost(false)) hosts.push_back(host);
  return hosts;
}

bool lessJob(const QueuedJob &a, const QueuedJob &b) {
  if (a.system != b.system) return strcasecmp(a.system.c_str(), b.system.c_str()) < 0;
  // Compared as unsigned bytes, so the order does not depend on the signedness of char: 5 before
  // A, A before a.
  if (a.grade != b.grade) return static_cast<unsigned char>(a.grade) < static_cast<unsigned char>(b.grade);
  return a.id < b.id;
}

}  // namespace

// Only the name is examined, never the file: a path returned here may lead to nothing, so callers
// handle a missing file themselves.
std::string dataFilePath(const QueuedJob &job, const WorkRequest &request) {
  // Only a data file of the queue: a field naming a path names none.
  if (!request.spooled() || !plainDataFileName(request.dataFile)) return {};
  QuietLog quiet;
  std::string local;
  if (!importPath(local, request.dataFile.c_str(), job.system.c_str())) return {};
  return spoolPath(local);
}

std::string remoteCommand(const QueuedJob &job) {
  for (const WorkRequest &request : job.requests) {
    if (!request.sendsExecuteFile()) continue;
    const std::string path = dataFilePath(job, request);
    std::string text;
    ExecuteFile execute;
    std::string problem;
    // The order matters: an empty path is never opened, and text is parsed only once it was read
    // within EXECUTE_FILE_LIMIT.
    if (path.empty() || !readSmallFile(path, EXECUTE_FILE_LIMIT, text) ||
        !parseExecuteFile(text, execute, problem))
      return "(unreadable)";
    // The first request that sends an execute file decides; later ones are not looked at.
    return commandText(execute);
  }
  return {};
}

long long requestBytes(const QueuedJob &job, const WorkRequest &request) {
  if (!request.sending()) return -1;
  // A spooled request is measured by its copy in the queue, since that is what moves, even if the
  // source has changed since.
  const std::string path = request.spooled() ? dataFilePath(job, request) : request.source;
  struct stat info;
  if (path.empty() || stat(path.c_str(), &info) != 0) return -1;
  return static_cast<long long>(info.st_size);
}

long long jobBytes(const QueuedJob &job) {
  long long total = 0;
  // Unknown sizes count as 0 instead of lowering the sum: 100, -1 and 50 give 150.
  for (const WorkRequest &request : job.requests) total += std::max(0LL, requestBytes(job, request));
  return total;
}

std::vector<QueuedJob> queuedJobs(const std::string &system, std::vector<std::string> &strays,
                                  std::vector<std::string> *denied) {
  std::vector<QueuedJob> jobs;
  std::vector<std::string> seenDirectories;
  for (const HostEntry *host : callableSystems()) {
    if (!system.empty() && strcasecmp(system.c_str(), host->hostname) != 0) continue;
    const std::string directory = spoolPath(spoolPrefix(host->hostname) + "/C");
    // Systems that share their first eight characters share a directory.
    if (std::find(seenDirectories.begin(), seenDirectories.end(), directory) != seenDirectories.end())
      continue;
    // Hosts the filter turned away never get here, so they cannot claim a shared directory; of the
    // others, the first gives its name to all jobs found in it.
    seenDirectories.push_back(directory);
    DIR *dir = opendir(directory.c_str());
    if (dir == nullptr) {
      // Other failures, such as a directory that does not exist, pass silently as "nothing
      // queued".
      if (errno == EACCES && denied != nullptr) denied->push_back(directory);
      continue;
    }
    while (const dirent *entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = directory + "/" + name;
      struct stat info;
      // lstat, so that a symbolic link is seen as a link and dropped by the regular file test
      // below.
      if (lstat(path.c_str(), &info) != 0) {
        if (errno == EACCES && denied != nullptr) denied->push_back(path);
        continue;
      }
      if (!S_ISREG(info.st_mode)) continue;
      std::string id;
      bool decoded;
      {
        // The inner block ends the QuietLog before the job is read: only the name conversion runs
        // under it.
        QuietLog quiet;
        decoded = exportpath(id, path.c_str(), host->hostname);
      }
      if (!decoded || id.size() < 3 || id.compare(0, 2, "C.") != 0) {
        strays.push_back(path);
        continue;
      }
      QueuedJob job;
      if (readJob(path, id, host->hostname, job))
        jobs.push_back(std::move(job));
      else if (errno == EACCES && denied != nullptr)
        denied->push_back(path);
    }
    closedir(dir);
  }
  std::sort(jobs.begin(), jobs.end(), lessJob);
  return jobs;
}

bool findJob(const std::string &id, QueuedJob &job, std::string &problem, bool *denied) {
  // C.<up to 8 characters of the system><grade><sequence>
  if (id.size() < 5 || id.compare(0, 2, "C.") != 0 || id.find('/') != std::string::npos) return false;
  for (const HostEntry *host : callableSystems()) {
    const std::string prefix = spoolPrefix(host->hostname);
    // An id can fit several systems: C.alphaN1 starts with the prefixes of both "al" and "alpha",
    // so the search goes on until a file is found. The 4 stands for "C.", a grade and at least one
    // character of sequence.
    if (id.compare(2, prefix.size(), prefix) != 0 || id.size() < prefix.size() + 4) continue;
    std::string local;
    {
      QuietLog quiet;
      if (!importPath(local, id.c_str(), host->hostname)) continue;
    }
    const std::string path = spoolPath(local);
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
      // Any other error, usually ENOENT, just means that this candidate system has no such job.
      if (errno != EACCES) continue;
      problem = "cannot read " + path + ": " + strerror(errno);
      if (denied != nullptr) *denied = true;
      continue;
    }
    if (!S_ISREG(info.st_mode)) continue;
    if (readJob(path, id, host->hostname, job)) return true;
    if (errno == EACCES && denied != nullptr) *denied = true;
    problem = "cannot read " + path + ": " + strerror(errno);
  }
  return false;
}

CancelResult cancelJob(const std::string &id, const std::string &user, bool root, std::string &message) {
  QueuedJob job;
  std::string problem;
  bool denied = false;
  if (!findJob(id, job, problem, &denied)) {
    if (!problem.empty()) {
      message = "job " + id + ": " + problem;
      return denied ? CancelResult::denied : CancelResult::failed;
    }
    message = "no job " + id + " in the queue";
    return CancelResult::notFound;
  }
  if (!root && job.user() != user) {
    message = "job " + id + " belongs to " + (job.user().empty() ? "nobody" : job.user()) +
              ": only that user or root may cancel it";
    return CancelResult::notOwner;
  }

  // Held under a lock while it exists, so that a clean-up never takes it
  // for a stale temporary file.
  const int fd = open(job.workPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      message = "job " + id + " left the queue meanwhile (sent or cancelled)";
      return CancelResult::notFound;
    }
    message = "cannot open " + job.workPath + ": " + strerror(errno);
    return CancelResult::failed;
  }
  // The lock belongs to the open file, not to its name, so it survives the rename below.
  flock(fd, LOCK_EX);
  std::string parked;
  bool renamed = false;
  for (unsigned attempt = 0; attempt < 1000 && !renamed; ++attempt) {
    char name[64];
    // Process id 0x1234 at attempt 2 gives /vorn12340002.tmp. The id is cut to 16 bits, so two
    // processes can arrive at the same name; the attempt number then tells them apart.
    snprintf(name, sizeof name, "/vorn%04x%04x.tmp", static_cast<unsigned>(getpid()) & 0xFFFFu, attempt);
    parked = std::string(node.spooldir) + name;
    // RENAME_NOREPLACE makes a taken name fail with EEXIST instead of overwriting that file; only
    // this error is worth another attempt.
    if (renameat2(AT_FDCWD, job.workPath.c_str(), AT_FDCWD, parked.c_str(), RENAME_NOREPLACE) == 0) {
      renamed = true;
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (!renamed) {
    // Saved before close, which may change errno.
    const int error = errno;
    close(fd);
    if (error == ENOENT) {
      message = "job " + id + " left the queue meanwhile (sent or cancelled)";
      return CancelResult::notFound;
    }
    message = "cannot take " + job.workPath + " out of the queue: " + strerror(error);
    return CancelResult::failed;
  }

  bool complete = true;
  std::string trouble;
  struct stat work;
  // Asked of the descriptor because the old name is gone by now.
  const uid_t owner = fstat(fd, &work) == 0 ? work.st_uid : geteuid();
  for (const WorkRequest &request : job.requests) {
    const std::string data = dataFilePath(job, request);
    if (data.empty()) continue;
    // Beneath the spool directory, and only the work file owner's own.
    if (!removeDataFile(job.system, request.dataFile, owner) && errno != ENOENT) {
      complete = false;
      trouble += "; cannot remove " + data + ": " + strerror(errno);
    }
  }
  // Goes last: a run that dies earlier leaves a file named the way the clean-up of temporary files
  // expects.
  if (unlink(parked.c_str()) != 0) {
    complete = false;
    trouble += "; cannot remove " + parked + ": " + strerror(errno);
  }
  close(fd);
  if (!complete) {
    // Each trouble begins with "; ", so dropping one character leaves " cannot remove ..." after
    // "but".
    message = "job " + id + " is out of the queue, but" + trouble.substr(1);
    return CancelResult::failed;
  }
  message = "cancelled " + id;
  for (const WorkRequest &request : job.requests) {
    if (request.verb == 'S')
      message += "\n  send " + request.source + " to " + job.system + "!" + request.destination;
    else if (request.verb == 'R')
      message += "\n  fetch " + job.system + "!" + request.source + " to " + request.destination;
  }
  return CancelResult::cancelled;
}
