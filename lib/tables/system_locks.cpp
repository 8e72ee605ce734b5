// System locks. A lock is an flock on a file whose name is the locked name:
// the holder keeps the file open, a second process cannot take the flock,
// and a holder that died without cleaning up releases it with its last
// descriptor, so its file is taken over silently.
#include "tables/system_locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "log/fatal.h"
#include "config/config_file.h"
#include "support/dates.h"
#include "files/files.h"
#include "files/lock_probe.h"
#include "tables/spool_names.h"
#include "log/log.h"

namespace {

const char *suffixFor(uint32_t programBit) {
  switch (programBit) {
    case 0x0385:
      return "LCN";
    case 0x2000:
      return "LCS";
    case 0x0400:
      return "LCK";
    case 0x4000:
      return "LCX";
    default:
      return "LCZ";
  }
}

// The content line: the name, our process and the time.
std::string contentLine(const char *name) {
  char line[512];
  snprintf(line, sizeof line, "%s locked by process %ld at %.24s\n", name, static_cast<long>(getpid()),
           asctimeLocal(time(nullptr)).c_str());
  return line;
}

// Reports a lock held by another process, with the time its holder took
// it (fd: the file as opened here, or -1).
bool lockedElsewhere(const char *name, const std::string &file, int fd) {
  struct stat st;
  const bool known = (fd >= 0 ? fstat(fd, &st) : stat(file.c_str(), &st)) == 0 && st.st_size > 0;
  printmsg(1, "System %s already locked since %s", name, known ? shortDate(st.st_mtime).c_str() : "UNKNOWN");
  return false;
}

// What was found at a lock file's name that could not be opened as a
// lock.
enum class Squatter {
  gone,      // nothing there now, or it was removed: try again
  held,      // a lock file some running process holds
  unjudged,  // it cannot be judged (logged): the name stays locked
};

// A lock file that cannot be opened for writing, or is no regular file: a
// link, a pipe, a directory, or a file of another user. What no program of
// the node makes, or a file no process holds a lock on, is removed (the
// spool's directories are not sticky), so that a file made there by
// anyone who may write the spool cannot lock the name for ever.
Squatter clearSquatter(const std::string &file, int openError) {
  struct stat st;
  if (lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return Squatter::gone;
    printmsg(0, "LockSystem: Cannot judge lock file %s (%s): it stays locked", file.c_str(), strerror(errno));
    return Squatter::unjudged;
  }
  const char *what = nullptr;
  if (S_ISLNK(st.st_mode))
    what = "a symbolic link";
  else if (S_ISDIR(st.st_mode))
    what = "a directory";
  else if (!S_ISREG(st.st_mode))
    what = "not a regular file";
  if (what == nullptr) {
    switch (lockOnFile(st)) {
      case LockProbe::held:
        return Squatter::held;
      case LockProbe::unknown:
        printmsg(0, "LockSystem: Cannot judge lock file %s of user %lu (%s): it stays locked", file.c_str(),
                 static_cast<unsigned long>(st.st_uid), strerror(openError));
        return Squatter::unjudged;
      case LockProbe::free:
        break;
    }
  }
  const bool removed = S_ISDIR(st.st_mode) ? rmdir(file.c_str()) == 0 : unlink(file.c_str()) == 0;
  if (!removed && errno != ENOENT) {
    printmsg(0, "LockSystem: Cannot judge lock file %s (%s, cannot remove it: %s): it stays locked",
             file.c_str(), what != nullptr ? what : strerror(openError), strerror(errno));
    return Squatter::unjudged;
  }
  if (what != nullptr)
    printmsg(0, "LockSystem: %s was no lock file (%s): removed", file.c_str(), what);
  else
    printmsg(0, "LockSystem: %s of user %lu, held by no process, could not be opened (%s): removed",
             file.c_str(), static_cast<unsigned long>(st.st_uid), strerror(openError));
  return Squatter::gone;
}

}  // namespace

std::string makeLockName(const char *name, uint32_t programBit) {
  if (name == nullptr || *name == '\0' || strchr(name, '/') != nullptr) {
    printmsg(0, "LockSystem: Invalid name \"%s\" for a lock file", name != nullptr ? name : "");
    return {};
  }
  char formatted[MAX_PATH_LENGTH + 64];
  snprintf(formatted, sizeof formatted, "%s/locks.lck/%.8s.%s",
           node.spooldir != nullptr ? node.spooldir : ".", name, suffixFor(programBit));
  std::string mapped;
  if (!importPath(mapped, formatted, name)) return {};
  return mapped;
}

SystemLock::~SystemLock() {
  if (fd_ >= 0) close(fd_);
}

bool SystemLock::lock(const char *name, uint32_t programBit) {
  if (fd_ >= 0) {
    printmsg(0, "LockSystem: Attempt to lock %s with lock file %s already open", name, fileName_.c_str());
    BUGOUT();
  }

  const std::string file = makeLockName(name, programBit);
  if (file.empty()) return false;

  // A holder that unlocks deletes the file while it still holds the flock;
  // whoever was waiting on that inode then finds another file (or none) at
  // the name, and starts over.
  // Not blocking: a pipe put at the name must not hold the caller.
  constexpr int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  bool fresh = false;  // the name was cleared: created anew, exclusively
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int openFlags = fresh ? flags | O_EXCL : flags;
    fresh = false;
    int fd = open(file.c_str(), openFlags, 0644);
    if (fd < 0 && errno == ENOENT) {
      if (const size_t slash = file.rfind('/'); slash != std::string::npos && slash > 0)
        makeDirectory(file.substr(0, slash).c_str());
      fd = open(file.c_str(), openFlags, 0644);
    }
    struct stat opened;
    if (fd >= 0 && (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode))) {
      close(fd);
      fd = -1;
      errno = EINVAL;
    }
    if (fd < 0) {
      const int error = errno;
      if (error == EEXIST) continue;  // another process took the name first
      printmsg(2, "LockSystem: Cannot open %s: %s", file.c_str(), strerror(error));
      switch (clearSquatter(file, error)) {
        case Squatter::gone:
          fresh = true;
          continue;
        case Squatter::held:
          return lockedElsewhere(name, file, -1);
        case Squatter::unjudged:
          return false;
      }
    }
    int rc;
    while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      const int error = errno;
      if (error != EWOULDBLOCK) printmsg(2, "LockSystem: Cannot lock %s: %s", file.c_str(), strerror(error));
      lockedElsewhere(name, file, fd);
      close(fd);
      return false;
    }
    struct stat held, named;
    if (fstat(fd, &held) != 0 || stat(file.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev) {
      close(fd);
      continue;
    }
    const std::string line = contentLine(name);
    if (ftruncate(fd, 0) != 0 || !writeAll(fd, line.data(), line.size())) {
      PRINTERR(file.c_str());
      unlink(file.c_str());
      close(fd);
      return false;
    }
    fd_ = fd;
    fileName_ = file;
    printmsg(5, "LockSystem: Locked %s with %s", name, file.c_str());
    return true;
  }
  return lockedElsewhere(name, file, -1);
}

void SystemLock::unlock() {
  if (fd_ < 0) {
    printmsg(0, "UnlockSystem: No lock held");
    BUGOUT();
  }
  // Deleted while still held, so that no other process can take the lock
  // on a file that is about to vanish.
  REMOVE_FILE(fileName_.c_str());
  close(fd_);
  fd_ = -1;
  printmsg(5, "UnlockSystem: Unlocked %s", fileName_.c_str());
  fileName_.clear();
}
