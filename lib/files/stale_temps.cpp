// The daemon's temporary files: created under a lock, removed by one rule.
#include "files/stale_temps.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "support/temp_file.h"

namespace {

// Writers get a temporary file that is already locked, and a clean-up walks directories removing
// the ones that nobody has locked. The lock is the protocol between the two sides: creation locks
// and then rechecks the name, while the clean-up try-locks, rechecks the name and unlinks, so each
// side notices when the name no longer leads to the file it locked. One Walk goes down from
// cleanTemporaryFiles through walkDirectory to examineFile, carrying the settings, the report and
// the directories already seen.
constexpr int depthLimit = 64;
constexpr int HOLD_TRIES = 100;

// Locks a file just created and checks that its name (statName fills the
// name's status) still leads to it. False, the descriptor closed, when a
// clean-up took the name away between the creation and the lock.
template <typename StatName>
bool holdCreated(int fd, StatName statName) {
  int rc;
  while ((rc = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  struct stat info;
  struct stat named;
  // Device and inode together identify a file, and the open descriptor keeps the inode number from
  // being reused, so a name that was unlinked and created anew fails here.
  if (rc == 0 && fstat(fd, &info) == 0 && statName(named) == 0 && info.st_dev == named.st_dev &&
      info.st_ino == named.st_ino)
    return true;
  close(fd);
  return false;
}

using Identity = std::pair<dev_t, ino_t>;

// One Walk serves all roots of a call: now is a single reference time, and a directory reached
// twice, through overlapping roots or a bind mount, is examined once.
struct Walk {
  time_t now;
  time_t minimumAge;
  bool dryRun;
  bool wholeTree;
  CleanReport &report;
  std::set<Identity> visited;
  // Borrowed from the caller; null exempts no file.
  const std::set<std::string> *keep;
};

void examineFile(Walk &walk, int dirFd, const std::string &name, const std::string &path) {
  if (walk.keep != nullptr && walk.keep->count(path) != 0) {
    walk.report.kept.push_back(path);
    return;
  }
  // O_NONBLOCK keeps the open from hanging if the name has become a FIFO since the directory was
  // read.
  const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno != ENOENT) walk.report.errors.push_back(path + ": " + strerror(errno));
    return;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      walk.report.held.push_back(path);
    else
      walk.report.errors.push_back(path + ": " + strerror(errno));
    close(fd);
    return;
  }
  // With a minimum age of 3600, a file changed 3000 seconds before now stays and is listed as
  // recent.
  if (walk.now - info.st_mtime < walk.minimumAge) {
    walk.report.recent.push_back(path);
    close(fd);
    return;
  }
  // The name must still be this file: removed under the lock.
  struct stat named;
  if (fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != info.st_dev ||
      named.st_ino != info.st_ino) {
    close(fd);
    return;
  }
  // A dry run passes the same lock and checks, then lists the path without unlinking it.
  if (walk.dryRun || unlinkat(dirFd, name.c_str(), 0) == 0)
    walk.report.removed.push_back(path);
  else if (errno != ENOENT)
    walk.report.errors.push_back(path + ": " + strerror(errno));
  close(fd);
}

// dirFd is owned here and closed.
void walkDirectory(Walk &walk, int dirFd, const std::string &path, int depth) {
  struct stat info;
  if (fstat(dirFd, &info) != 0 || !walk.visited.insert({info.st_dev, info.st_ino}).second) {
    close(dirFd);
    return;
  }
  DIR *dir = fdopendir(dirFd);
  if (dir == nullptr) {
    close(dirFd);
    return;
  }
  // Names are collected first, so unlinking and recursion start only after the directory has been
  // read.
  std::vector<std::pair<std::string, bool>> entries;  // name, directory
  while (const dirent *entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode) && walk.wholeTree)
      entries.emplace_back(name, true);
    else if (S_ISREG(st.st_mode) && isTempFileName(name, TEMP_EXTENSION))
      entries.emplace_back(name, false);
  }
  for (const auto &[name, directory] : entries) {
    const std::string child = path + "/" + name;
    if (!directory) {
      examineFile(walk, dirfd(dir), name, child);
    } else if (depth < depthLimit) {
      // The call takes over fd, while dir stays open at this level. Roots have depth 0, so the
      // deepest directory read is at 64, which also bounds the descriptors held.
      const int fd = openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0)
        walkDirectory(walk, fd, child, depth + 1);
      else if (errno != ENOENT)
        walk.report.errors.push_back(child + ": " + strerror(errno));
    }
  }
  closedir(dir);
}

}  // namespace

// When holdCreated fails it has closed the descriptor, so the loop just asks for another file; a
// failure of createTempFile itself ends it at once.
int createHeldTempFile(const std::string &directory, unsigned mode, std::string &name) {
  for (int tries = 0; tries < HOLD_TRIES; ++tries) {
    const int fd = createTempFile(directory, TEMP_EXTENSION, mode, name);
    if (fd < 0) return -1;
    if (holdCreated(fd, [&name](struct stat &named) { return lstat(name.c_str(), &named); })) return fd;
  }
  errno = EEXIST;
  return -1;
}

int createHeldTempFileAt(int directory, unsigned mode, std::string &leaf) {
  for (int tries = 0; tries < HOLD_TRIES; ++tries) {
    const int fd = createTempFileAt(directory, TEMP_EXTENSION, mode, leaf);
    if (fd < 0) return -1;
    if (holdCreated(fd, [directory, &leaf](struct stat &named) {
          return fstatat(directory, leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW);
        }))
      return fd;
  }
  errno = EEXIST;
  return -1;
}

void cleanTemporaryFiles(const std::vector<std::string> &roots, time_t minimumAge, bool dryRun,
                         CleanReport &report, CleanDepth depth, const std::set<std::string> *keep) {
  Walk walk{time(nullptr), minimumAge, dryRun, depth == CleanDepth::wholeTree, report, {}, keep};
  for (const std::string &root : roots) {
    // A root may itself be a symbolic link; O_NOFOLLOW applies only below it.
    const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT) report.errors.push_back(root + ": " + strerror(errno));
      continue;
    }
    walkDirectory(walk, fd, root, 0);
  }
}
