// System locks: one file per locked name in the spool directory's
// "locks.lck", held open (and flock'ed) for as long as the lock is in force.
// Without "multitask" no lock files are used and every request succeeds.
#pragma once

#include <cstdint>
#include <string>

// A held lock parked by saveLock so that a second one can be taken.
struct LockRecord {
  std::string name;  // lock file name, empty when none was held
  int fd = -1;       // the open, locked file, or -1
};

// True while a lock taken by LockSystem is held.
extern bool systemLocked;

// The lock file for a name and program bit ("LCK" for the daemon, "LCS" for
// 0x2000, ...), after the file-name import mapping. Empty when the name
// cannot name a lock file.
std::string makeLockName(const char *name, uint32_t programBit);

// Takes the lock of name for the program; false when another process holds
// it (or the file cannot be created).
bool LockSystem(const char *name, uint32_t programBit);
// Releases the held lock and deletes its file.
void UnlockSystem();
// Moves the held lock (if any) into the record; the file stays open and the
// lock in force.
void saveLock(LockRecord &record);
// Makes the record's lock the held one again.
void restoreLock(LockRecord &record);

// The name of the held lock file, empty when none (tests and diagnostics).
const std::string &heldLockName();
