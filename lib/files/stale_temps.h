// The daemon's temporary files ("vorn<hex>.tmp", as createTempFile names
// them, support/temp_file.h): how a writer marks one as its own, and the one
// rule by which a stale one is removed.
//
// A process writing a temporary file holds an flock (LOCK_EX) on it from the
// moment the name exists until the file is renamed into place or removed:
// createHeldTempFile and createHeldTempFileAt create the file, lock it and
// check that the name still leads to the file locked (a clean-up that took
// the name in between makes them start again under another name), so that a
// temporary file is never seen unlocked while its writer lives. The lock
// goes with the last descriptor: a writer that dies, however it dies,
// leaves a file that can be locked.
//
// The rule: a regular file (no symbolic link followed) of the daemon's
// naming that can be locked (LOCK_EX | LOCK_NB) is held by no running
// process and is removed, under the lock, if the name still leads to it and
// it has not changed within the minimum age. Nothing else is ever removed.
#pragma once

#include <ctime>
#include <set>
#include <string>
#include <vector>

// The extension of the daemon's temporary files.
inline constexpr const char *TEMP_EXTENSION = "tmp";

// createTempFile and createTempFileAt (support/temp_file.h), the file held
// under an flock on the descriptor returned.
int createHeldTempFile(const std::string &directory, unsigned mode, std::string &name);
int createHeldTempFileAt(int directory, unsigned mode, std::string &leaf);

struct CleanReport {
  std::vector<std::string> removed;  // (or that would be, in a dry run)
  std::vector<std::string> held;     // locked by a running process
  std::vector<std::string> recent;   // changed within the minimum age
  std::vector<std::string> errors;   // what could not be examined or removed
  std::vector<std::string> kept;     // named by keep: a partial file kept for a restart
};

// How far below each root the walk goes.
enum class CleanDepth { topOnly, wholeTree };

// Applies the rule to the temporary files in the directory trees (or the
// directories alone) of the roots; a root that does not exist is skipped,
// and so is a file keep names (its full path as the walk reaches it).
void cleanTemporaryFiles(const std::vector<std::string> &roots, time_t minimumAge, bool dryRun,
                         CleanReport &report, CleanDepth depth = CleanDepth::wholeTree,
                         const std::set<std::string> *keep = nullptr);
