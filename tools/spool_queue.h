// The queue in the spool directory as vornq leaves it: per system the work
// files "C.<system><grade><seq>" in <spooldir>/<system>/C under their
// encoded local names, each naming its spooled data files; and cancelling a
// job. Needs the configuration loaded (node) for the spool names.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "exec/work_file.h"

struct QueuedJob {
  std::string id;  // the work file's UUCP name, as vornq printed it
  std::string system;
  char grade = 0;
  std::string workPath;  // the local file
  time_t queued = 0;     // its modification time
  std::vector<WorkRequest> requests;

  // The user recorded in the work file (the first request's).
  std::string user() const { return requests.empty() ? std::string() : requests.front().user; }
};

// A job that runs a command on the other system (its work file sends an
// execute file): the command line of that execute file, or "(unreadable)";
// empty for a job of plain transfers.
std::string remoteCommand(const QueuedJob &job);

// The local path of a request's spooled data file; empty when none.
std::string dataFilePath(const QueuedJob &job, const WorkRequest &request);
// Bytes a request moves: the spooled data file, or for a send from LOCAL
// the file there; -1 when not known (a fetch, a missing file).
long long requestBytes(const QueuedJob &job, const WorkRequest &request);
long long jobBytes(const QueuedJob &job);  // known bytes of all requests

// The queued jobs of a system (every callable system when system is
// empty), by system, then grade, then name. Files of the work directory
// that are not work files are named in strays; work directories and work
// files this user may not read (EACCES) in denied, when given.
std::vector<QueuedJob> queuedJobs(const std::string &system, std::vector<std::string> &strays,
                                  std::vector<std::string> *denied = nullptr);

// The job with that id, searched in the directories of the systems its
// name can belong to; false when there is none, or (problem set) when its
// work file cannot be read (denied set when this user may not: EACCES).
bool findJob(const std::string &id, QueuedJob &job, std::string &problem, bool *denied = nullptr);

// denied: this user may not read the job's directory or work file.
enum class CancelResult { cancelled, notFound, notOwner, denied, failed };

// Cancels the job: only when user (the real user) recorded it, or for
// root. The work file is renamed out of the queue first (to a temporary
// name in the spool directory, locked while it exists), so that a daemon
// scanning the queue sees the whole job or none of it; then the data files
// go, then the renamed work file. message tells what happened.
CancelResult cancelJob(const std::string &id, const std::string &user, bool root, std::string &message);
