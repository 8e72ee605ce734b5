// Work files ("C." files): the queued requests of a job, one per line, as
// the daemon sends them:
//   S LOCAL REMOTE user -options data-file mode     (send)
//   R REMOTE LOCAL user -options                    (fetch)
// A send whose data file is "D.0" is read from LOCAL at the time of the
// call; any other data file is a spool name in the system's queue.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "files/dir_fd.h"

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

// True when the data-file field names a data file of the queue as the
// queue writes it: "D." and a name of the characters a spool name may
// carry ('#' to 'z'), none of them '/' or '\\', the first not '.'. Any
// other field (a path, "..", a name with a '/') names no file of the
// queue, whatever the work file says. "D.0" passes: the caller tells a
// send from where the file lies apart first.
bool plainDataFileName(std::string_view name);

// How the data file of a queued send was found.
enum class DataFileCheck {
  opened,        // a regular file of the work file's owner, open for reading
  notSpoolName,  // the field is no plain data-file name (or does not map)
  missing,       // no such file (sent or cancelled meanwhile)
  notRegular,    // a directory, a pipe, a device or a socket
  symbolicLink,  // a symbolic link, in the name or on the way to it
  otherOwner,    // a file of another user than the work file's owner
  unreadable,    // it cannot be opened (errno is set)
};

// Words for the log: "not a data file name", "missing", ...
const char *dataFileProblem(DataFileCheck check);

// Opens the data file of a queued send of the system beneath the spool
// directory, one component at a time and without following symbolic links,
// for reading; it must be a regular file owned by owner (the work file's
// owner). The open descriptor is left in fd, its status in info, and the
// file's local path (below the spool directory) in local. Nothing logged.
DataFileCheck openDataFile(const std::string &system, const std::string &dataFile, uid_t owner, UniqueFd &fd,
                           struct stat &info, std::string &local);

// Removes the data file of a queued send of the system, beneath the spool
// directory without following symbolic links (a link is removed, not what
// it leads to), when owner (the work file's owner) owns it; a field that is
// no plain data-file name removes nothing (EINVAL), nor does a file of
// another user (EPERM). True when a file was removed (errno set otherwise).
bool removeDataFile(const std::string &system, const std::string &dataFile, uid_t owner);

// Reads the whole of a data file of a queued send, opened as openDataFile
// opens it, when it holds at most limit bytes; false otherwise.
bool readQueuedDataFile(const std::string &system, const std::string &dataFile, uid_t owner, size_t limit,
                        std::string &text);
