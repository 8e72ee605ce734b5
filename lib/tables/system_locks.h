// System locks: one file per locked name in the spool directory's
// "locks.lck", held open (and flock'ed) for as long as the lock is in force.
// Locks are taken whether or not "multitask" is set: daemons started by a
// service manager, one per call, overlap without it.
#pragma once

#include <cstdint>
#include <string>

// The lock file for a name and program bit ("LCK" for the daemon, "LCS" for
// 0x2000, ...), after the file-name import mapping. Empty when the name
// cannot name a lock file.
std::string makeLockName(const char *name, uint32_t programBit);

// One holder of at most one lock at a time; a process may hold several
// locks through several holders (a conversation's system and the status
// file). Taking a second lock through the same holder is fatal, and so is
// unlocking a holder that holds none.
class SystemLock {
 public:
  SystemLock() = default;
  SystemLock(const SystemLock &) = delete;
  SystemLock &operator=(const SystemLock &) = delete;
  // A lock still held when its holder goes away is released as a holder
  // that ended without unlocking: the flock goes with the descriptor and
  // the file stays, for the next holder to take over silently.
  ~SystemLock();

  // LockSystem: takes the lock of name for the program; false when another
  // process holds it (or the file cannot be created).
  bool lock(const char *name, uint32_t programBit);
  // UnlockSystem: releases the lock and deletes its file.
  void unlock();

  // True while a lock is held.
  bool held() const { return fd_ >= 0; }
  // The name of the held lock file, empty when none.
  const std::string &fileName() const { return fileName_; }

 private:
  int fd_ = -1;  // the open, locked file, or -1
  std::string fileName_;
};
