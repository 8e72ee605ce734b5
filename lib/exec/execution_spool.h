// Where received jobs live, from arrival to their end. The daemon stores
// what a neighbour sends under the neighbour's queue directory:
//   <spool>/<system>/X/<name>   execute files (spool names X.*, encoded)
//   <spool>/<system>/D/<name>   data files (D.*)
// vornexec takes over from there, in <spool>/.vornexec/<system>/:
//   run/<name>/      a job taken for running (claimed by renaming its
//                    execute file in): "job" (the execute file), "id" (its
//                    spool name and arrival time), "files/" (its data
//                    files), "work/" (the command's directory), "lock"
//                    (held while the command runs), "state", "errors",
//                    "output"
//   done/<name>      one record per job run: the execute file's digest,
//                    when, and how it ended (a job that arrives again is
//                    not run again)
//   failed/<name>.<time>/  a job that failed or was refused, kept for the
//                    administrator with its files and its reason
//   waiting/<name>   a job still waiting for its files, already reported
// <name> is always the encoded local name of the execute file, never a
// name a neighbour chose. Needs the configuration (node).
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "exec/execute_file.h"

std::string executionRoot();                                             // <spool>/.vornexec
std::string executionDirectory(const std::string &system);               // .../<system (8)>
std::string executionPart(const std::string &system, const char *part);  // .../<system>/<part>

// A received execute file still in the system's queue.
struct QueuedExecution {
  std::string id;    // its spool name (X.dpeerN0002)
  std::string leaf;  // its encoded local name
  std::string path;  // its file
  time_t arrived = 0;
};

// The execute files in the system's queue, oldest first; files there that
// do not decode as spool names of the system are named in strays.
std::vector<QueuedExecution> queuedExecutions(const std::string &system, std::vector<std::string> &strays);

// The local file of a received data file named in a job ("D.*" spool
// names only); empty for any other name.
std::string receivedDataPath(const std::string &system, const std::string &spoolName);

// What vornstat shows of the jobs received from a system.
enum class ExecutionStage {
  waiting,  // in the queue, some of its files have not arrived
  ready,    // in the queue, ready to run
  running,  // taken by vornexec (running, or interrupted and to run again)
  failed,   // set aside for the administrator
};
const char *stageName(ExecutionStage stage);

struct ReceivedJob {
  std::string id;  // the execute file's spool name
  std::string system;
  ExecutionStage stage = ExecutionStage::waiting;
  std::string path;  // the execute file, or the job's directory
  time_t since = 0;  // arrival (failed: when it was set aside)
  bool readable = false;
  ExecuteFile request;               // when readable
  std::string problem;               // why not readable, or why it failed
  std::vector<std::string> missing;  // files not arrived (waiting)
};

// The jobs of the system (every callable system when empty).
std::vector<ReceivedJob> receivedJobs(const std::string &system);

// The record of a job run.
struct RunRecord {
  std::string id;
  std::string system;
  time_t when = 0;
  std::string result;  // "ok", "failed ...", "started"
  std::string command;
};
std::vector<RunRecord> runRecords(const std::string &system);

// Removes a waiting, ready or failed job received from a system with its
// files (a running one is refused). False with the reason in message.
bool cancelReceivedJob(const std::string &id, std::string &message);

// The digest that tells a job that arrived again from a new one.
std::string executeDigest(const std::string &text);

// Reads a whole small file (at most limit bytes); false when it cannot be
// read or is larger.
bool readSmallFile(const std::string &path, size_t limit, std::string &text);
// Writes a file under a temporary name beside it, then renamed over it
// (synced first with sync); false on failure (errno set). The records of a
// job's run are not synced: they guard against processes that die, which
// leave the page cache as it was. A rename is whole or not done even when
// the machine stops, so no job is ever lost; only whether a job whose
// command was running when the power went runs again depends on the disk.
bool writeFileAtomically(const std::string &path, const std::string &text, unsigned mode = 0640,
                         bool sync = false);
// Removes a directory tree (no link followed); false when something stays.
bool removeTree(const std::string &path);
