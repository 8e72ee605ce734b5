// Work files ("C." files): the queued requests of a job, one per line, as
// the daemon sends them:
//   S LOCAL REMOTE user -options data-file mode     (send)
//   R REMOTE LOCAL user -options                    (fetch)
// A send whose data file is "D.0" is read from LOCAL at the time of the
// call; any other data file is a spool name in the system's queue.
#pragma once

#include <set>
#include <string>
#include <vector>

struct WorkRequest {
  char verb = 0;  // 'S', 'R', or another letter shown as written
  std::string source, destination, user, options, dataFile, mode;
  std::string text;  // the line as written

  bool sending() const { return verb == 'S'; }
  const std::string &localFile() const { return sending() ? source : destination; }
  const std::string &remoteFile() const { return sending() ? destination : source; }
  // A send spooled into the data file (not "D.0": the daemon reads LOCAL).
  bool spooled() const { return sending() && !dataFile.empty() && dataFile != "D.0"; }
  // A send of an execute file: the job runs a command on the other system.
  bool sendsExecuteFile() const { return sending() && destination.rfind("X.", 0) == 0; }
};

// False for an empty line.
bool parseWorkLine(const std::string &line, WorkRequest &request);

// The requests of the work file at path; false when it cannot be read.
bool readWorkFile(const std::string &path, std::vector<WorkRequest> &requests);

// The local path of a spool name in the system's queue; empty when the
// name cannot be mapped. Needs the configuration (node).
std::string spoolFilePath(const std::string &system, const std::string &spoolName);

// The local paths of the data files that the queued work for the system
// sends (its spooled sends): files of the queue that are not received.
std::set<std::string> queuedDataFiles(const std::string &system);
