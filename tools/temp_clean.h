// Clean-up of the daemon's stale temporary files: "vorn<hex>.tmp" as
// createTempFile names them (support/temp_file.h), regular files only, in the given
// directory trees. A daemon holds an flock on each temporary file it
// writes: a file that cannot be locked (LOCK_EX | LOCK_NB) is in use and
// stays, and so does one changed within the minimum age, which a daemon
// may have created a moment ago and not locked yet. Symbolic links are
// never followed; nothing else is ever removed.
#pragma once

#include <ctime>
#include <string>
#include <vector>

struct CleanReport {
  std::vector<std::string> removed;  // (or that would be, in a dry run)
  std::vector<std::string> held;     // locked by a running process
  std::vector<std::string> recent;   // changed within the minimum age
  std::vector<std::string> errors;   // what could not be examined or removed
};

void cleanTemporaryFiles(const std::vector<std::string> &roots, time_t minimumAge, bool dryRun,
                         CleanReport &report);
