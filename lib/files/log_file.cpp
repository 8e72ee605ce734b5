// The log file: opened in the spool directory at start, and under
// "multitask" written as a private temporary log that is appended to the
// shared log at the end, so that the lines of concurrent daemons never mix.
#include "files/log_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "files/dir_fd.h"
#include "files/files.h"
#include "files/lock_probe.h"
#include "log/fatal.h"
#include "log/log.h"

namespace {

std::string logName;
std::string tempLogName;
bool firstOpen = true;
// The log file opened by startLog, kept even after a write error moved
// logStream away from it, so that finishLog still closes (and merges) it.
FILE *logFile = nullptr;
// A descriptor of the private log's open file, holding its flock until the
// log is merged and removed: a private log that can be locked belongs to no
// running process (a daemon killed before its merge left it).
UniqueFd privateHold;
std::atomic<unsigned> generation{0};

// A private log that cannot be read is removed when it has not changed for
// this long and no process holds a lock on it.
constexpr time_t UNREADABLE_LOG_AGE = time_t{24} * 60 * 60;

// The shared log opened for a merge, under an flock held until it is
// closed, so that merges of several processes never mix their lines.
FilePtr openForMerge() {
  FilePtr main = openFile(logName.c_str(), "a", OPEN_NOFOLLOW | OPEN_LOG);
  if (main) {
    while (flock(fileno(main.get()), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  return main;
}

// Appends the whole file (read from its start) to out; a last line cut
// short by the death of its writer is ended, so that the next begins on a
// line of its own. False on a write error.
bool appendWhole(int in, FILE *out) {
  char block[4096];
  char last = '\n';
  for (;;) {
    const ssize_t got = read(in, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (fwrite(block, 1, static_cast<size_t>(got), out) != static_cast<size_t>(got)) return false;
    last = block[got - 1];
  }
  if (last != '\n' && fputc('\n', out) == EOF) return false;
  return fflush(out) == 0;
}

// A private log left behind, locked by this process now.
struct LeftLog {
  std::string name;
  UniqueFd fd;
  struct timespec start {};
};

// The time a file came into being where the file system tells it, else
// its last change.
struct timespec startOf(int directory, const char *name, const struct stat &info) {
  struct statx extended {};
  if (statx(directory, name, AT_SYMLINK_NOFOLLOW, STATX_BTIME, &extended) == 0 &&
      (extended.stx_mask & STATX_BTIME) != 0)
    return {static_cast<time_t>(extended.stx_btime.tv_sec), static_cast<long>(extended.stx_btime.tv_nsec)};
  return info.st_mtim;
}

// Merges into the shared log the private logs that daemons ended without
// merging (killed), oldest first, each once, and removes them; one that
// cannot be read goes when it is old and unlocked. Returns what the new log
// should say about it.
std::vector<std::string> mergeLeftLogs(const char *spooldir) {
  std::vector<std::string> notes;
  DIR *dir = opendir(spooldir);
  if (dir == nullptr) return notes;
  const int directory = dirfd(dir);
  std::vector<LeftLog> left;
  const time_t now = time(nullptr);
  while (const dirent *entry = readdir(dir)) {
    if (!isTempFileName(entry->d_name, "log")) continue;
    struct stat named;
    if (fstatat(directory, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode))
      continue;
    UniqueFd fd(openat(directory, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    const std::string path = std::string(spooldir) + "/" + entry->d_name;
    if (!fd.valid()) {
      if (now - named.st_mtime >= UNREADABLE_LOG_AGE && lockOnFile(named) == LockProbe::free &&
          unlinkat(directory, entry->d_name, 0) == 0)
        notes.push_back("Removed the unreadable log " + path + " of a process that ended");
      continue;
    }
    // Locked by a running daemon: its own to merge.
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat held;
    struct stat again;
    if (fstat(fd.get(), &held) != 0 || fstatat(directory, entry->d_name, &again, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFile(held, again) || !S_ISREG(held.st_mode))
      continue;  // merged and removed by another process meanwhile
    // Empty: a log being started (its writer locks it before the first
    // line), unless it is old.
    if (held.st_size == 0) {
      if (now - held.st_mtime >= UNREADABLE_LOG_AGE) unlinkat(directory, entry->d_name, 0);
      continue;
    }
    LeftLog log;
    log.name = entry->d_name;
    log.fd = std::move(fd);
    log.start = startOf(directory, entry->d_name, held);
    left.push_back(std::move(log));
  }
  if (!left.empty()) {
    std::sort(left.begin(), left.end(), [](const LeftLog &a, const LeftLog &b) {
      return a.start.tv_sec != b.start.tv_sec ? a.start.tv_sec < b.start.tv_sec
                                              : a.start.tv_nsec < b.start.tv_nsec;
    });
    FilePtr main = openForMerge();
    for (LeftLog &log : left) {
      const std::string path = std::string(spooldir) + "/" + log.name;
      if (!main) {
        notes.push_back("Cannot merge the log " + path + " left by a process that ended into " + logName +
                        ": " + strerror(errno));
        break;
      }
      // Removed while still locked, so that no other process takes it too.
      if (appendWhole(log.fd.get(), main.get()) && unlinkat(directory, log.name.c_str(), 0) == 0)
        notes.push_back("Merged the log " + path + " left by a process that ended");
      else
        notes.push_back("Cannot merge the log " + path + " left by a process that ended: " + strerror(errno));
    }
  }
  closedir(dir);
  return notes;
}

}  // namespace

unsigned logGeneration() { return generation.load(); }

bool reopenLog() {
  std::lock_guard<std::recursive_mutex> guard(logMutex());
  flushRepeatedLine();  // the count of a repeated line goes to the old file
  generation.fetch_add(1);
  if (logFile == nullptr || tempLogName != logName) return true;
  FilePtr file = openFile(logName.c_str(), "a", OPEN_NOFOLLOW);
  if (!file) {
    PRINTERR(logName.c_str());
    return false;
  }
  FILE *const old = logFile;
  logFile = file.release();
  if (logStream == old) logStream = logFile;
  fclose(old);
  printmsg(1, "%s: log reopened", programName);
  return true;
}

void startLog(const char *name, const char *spooldir) {
  std::lock_guard<std::recursive_mutex> guard(logMutex());
  if (!firstOpen) finishLog();
  if (name == nullptr) name = programName;
  const bool hasDot = strchr(name, '.') != nullptr;
  if (spooldir == nullptr) BUGOUT();
  std::string full = makeFileName(spooldir, name);
  if (!hasDot) full += ".log";
  logName = full;
  const std::vector<std::string> notes = mergeLeftLogs(spooldir);

  FilePtr file;
  int error = 0;
  if (fileSettings().multitask) {
    for (int attempt = 0; attempt < 15 && !file; ++attempt) {
      tempLogName = makeTempNameIn(spooldir, "log");
      if (tempLogName.empty()) {
        error = errno;
        continue;
      }
      file = openFile(tempLogName.c_str(), "a", OPEN_NOFOLLOW | OPEN_LOG);
      if (!file) {
        error = errno;
        PRINTERR(tempLogName.c_str());
      }
    }
    // Held while this process lives: see mergeLeftLogs.
    if (file) {
      privateHold.reset(fcntl(fileno(file.get()), F_DUPFD_CLOEXEC, 0));
      if (privateHold.valid()) flock(privateHold.get(), LOCK_EX | LOCK_NB);
    }
  } else {
    tempLogName = logName;
    file = openFile(tempLogName.c_str(), "a", OPEN_NOFOLLOW | OPEN_LOG);
    if (!file) error = errno;
  }
  firstOpen = false;
  if (!file) {
    // The call goes on, its messages on standard error; a link put in the
    // log's place is never written through.
    const std::string where =
        fileSettings().multitask ? "a private log in " + std::string(spooldir) : logName;
    fprintf(stderr, "%s: Cannot open any log file! %s: %s; logging to standard error\n", programName,
            where.c_str(), error == ELOOP ? "a symbolic link is in its place" : strerror(error));
    logFile = nullptr;
    logStream = stderr;
    for (const std::string &note : notes) printmsg(0, "%s", note.c_str());
    return;
  }
  setLogErrorName(tempLogName);
  logFile = file.release();
  logStream = logFile;
  fprintf(logStream, "%s: %s %s (%s %s)\n", logHeadingPrefix().c_str(), productName, versionText, buildDate,
          buildTime);
  if (ferror(logStream)) {
    fprintf(stderr, "%s: Cannot write %s (%s): logging to standard error\n", programName, tempLogName.c_str(),
            strerror(errno));
    clearerr(logStream);
    logStream = stderr;
  }
  // The configuration's warnings, shown before the log was open.
  if (logStream == logFile) writeEarlyWarnings();
  for (const std::string &note : notes) printmsg(0, "%s", note.c_str());
}

void finishLog() {
  std::lock_guard<std::recursive_mutex> guard(logMutex());
  if (logFile == nullptr) return;
  flushRepeatedLine();
  FILE *const temporary = logFile;
  logFile = nullptr;
  // After a write error logStream is standard error already; messages of
  // the merge go there too.
  const bool failed = logStream != temporary;
  if (!fileSettings().multitask || tempLogName == logName) {
    fclose(temporary);
    privateHold.reset();
    if (!failed) logStream = stdout;
    return;
  }
  // The private log stays locked (privateHold) until it is removed: no
  // other process takes it for one left behind meanwhile.
  FilePtr main = openForMerge();
  if (!main) {
    printmsg(0, "Cannot merge log %s to %s", tempLogName.c_str(), logName.c_str());
    PRINTERR(logName.c_str());
    fclose(temporary);
    privateHold.reset();
    logStream = stderr;
    return;
  }
  fclose(temporary);
  if (!failed) logStream = main.get();
  setLogErrorName(logName);

  FilePtr temp = openFile(tempLogName.c_str(), "r");
  if (!temp) {
    PRINTERR(tempLogName.c_str());
    if (!failed) logStream = stdout;
    return;
  }
  char block[4096];
  size_t got;
  while ((got = fread(block, 1, sizeof block, temp.get())) > 0) {
    if (fwrite(block, 1, got, main.get()) != got) {
      if (!failed) logStream = stdout;
      PRINTERR(logName.c_str());
      clearerr(main.get());
      return;  // the temporary log stays on disk
    }
  }
  if (!failed) logStream = stdout;
  if (ferror(temp.get())) {
    PRINTERR(tempLogName.c_str());
    clearerr(temp.get());
  }
  if (fclose(main.release()) != 0) {
    // The last block did not reach the disk: keep the temporary log.
    PRINTERR(logName.c_str());
    return;
  }
  temp.reset();
  REMOVE_FILE(tempLogName.c_str());
  privateHold.reset();
}
