#include "exec/spool_job.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "config/config_file.h"
#include "exec/work_file.h"
#include "files/files.h"
#include "log/log.h"
#include "support/string_util.h"

namespace {

const char *const SEQUENCE_DIGITS = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr unsigned long SEQUENCE_SPAN = 62UL * 62 * 62 * 62;
constexpr int NAME_TRIES = 2000;

std::string spoolDirectory() { return node.spooldir != nullptr ? node.spooldir : "."; }

// Moves a finished temporary file to its name without replacing anything
// there; false with errno EEXIST when the name is taken.
bool placeFile(const std::string &temp, const std::string &name) {
  const auto place = [&temp, &name] {
    if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the no-replace rename: a hard link fails on an
    // existing name just as well.
    if (link(temp.c_str(), name.c_str()) != 0) return false;
    unlink(temp.c_str());
    return true;
  };
  if (place()) return true;
  // A missing directory is made on first use.
  const size_t slash = name.rfind('/');
  if (errno != ENOENT || slash == std::string::npos || slash == 0) return false;
  makeDirectory(name.substr(0, slash).c_str());
  return place();
}

bool copyInto(int out, int in) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!writeAll(out, buffer, static_cast<size_t>(n))) return false;
  }
}

// Takes count numbers of the spool's sequence (<spool>/.sequence, a decimal
// number kept under an flock), so that spool names are not used again soon
// after the files that had them left the queue: the other system may
// still be waiting to run the job that named them. Without the file (a
// spool this user cannot write there) the clock and the process id give
// the start; the no-replace placement keeps names unique here either way.
unsigned long takeSequence(unsigned count) {
  const unsigned long fallback =
      static_cast<unsigned long>(time(nullptr)) * 31 + static_cast<unsigned long>(getpid());
  const std::string path = spoolDirectory() + "/.sequence";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
  if (fd < 0 && errno == ENOENT) {
    makeDirectory(spoolDirectory().c_str());
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
  }
  if (fd < 0) return fallback;
  // Shared with the spool's group whatever the umask (fails, harmlessly,
  // on a file of another owner).
  fchmod(fd, 0660);
  if (flock(fd, LOCK_EX) != 0) {
    close(fd);
    return fallback;
  }
  char text[32] = {};
  const ssize_t got = pread(fd, text, sizeof text - 1, 0);
  char *end = nullptr;
  unsigned long value = got > 0 ? strtoul(text, &end, 10) : 0;
  if (got <= 0 || end == text) value = fallback;
  value %= SEQUENCE_SPAN;
  const int length = snprintf(text, sizeof text, "%lu\n", (value + count) % SEQUENCE_SPAN);
  if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<size_t>(length), 0) != length) value = fallback;
  fsync(fd);
  close(fd);
  return value;
}

}  // namespace

SpoolFailure spoolFailureOf(int error) {
  switch (error) {
    case 0:
      return SpoolFailure::none;
    case ENOSPC:
    case EDQUOT:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EAGAIN:
    case EINTR:
    case EBUSY:
      return SpoolFailure::temporary;
    case EACCES:
    case EPERM:
    case EROFS:
      return SpoolFailure::notPermitted;
    case EEXIST:
      return SpoolFailure::noFreeName;
    default:
      return SpoolFailure::inputOutput;
  }
}

SpoolJob::SpoolJob(std::string system, char grade) : system_(std::move(system)), grade_(grade) {}

unsigned long SpoolJob::nextSequence() {
  if (reserved_ == 0) {
    sequence_ = takeSequence(SEQUENCE_BLOCK);
    reserved_ = SEQUENCE_BLOCK;
  }
  --reserved_;
  return sequence_++;
}

std::string SpoolJob::spoolName(char kind, const std::string &prefix, unsigned long sequence) const {
  const std::string who = (prefix.empty() ? system_ : prefix).substr(0, 8);
  unsigned long value = sequence % SEQUENCE_SPAN;
  char digits[5] = {};
  for (int i = 3; i >= 0; --i) {
    digits[i] = SEQUENCE_DIGITS[value % 62];
    value /= 62;
  }
  char name[32];
  snprintf(name, sizeof name, "%c.%s%c%s", kind, who.c_str(), grade_, digits);
  return name;
}

std::string SpoolJob::reserveName(char kind, const std::string &prefix) {
  return spoolName(kind, prefix, nextSequence());
}

SpoolJob::~SpoolJob() {
  if (committed_) return;
  for (const std::string &path : placedPaths_) unlink(path.c_str());
}

void SpoolJob::fail(int error, const std::string &what) {
  if (failure_ != SpoolFailure::none) return;
  failure_ = spoolFailureOf(error);
  if (failure_ == SpoolFailure::none) failure_ = SpoolFailure::inputOutput;
  message_ = what + ": " + strerror(error);
}

// A private temporary file in the spool directory holding the descriptor's
// data (fd >= 0) or the text; its name, empty on failure.
std::string SpoolJob::writeTemp(int fd, std::string_view text) {
  const std::string pattern = spoolDirectory() + "/vornqXXXXXX";
  std::string temp = pattern;
  int out = mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0 && errno == ENOENT) {
    // A new node: the spool directory is made on first use.
    makeDirectory(spoolDirectory().c_str());
    temp = pattern;
    out = mkostemp(temp.data(), O_CLOEXEC);
  }
  if (out < 0) {
    fail(errno, "cannot create a file in " + spoolDirectory());
    return {};
  }
  int error = 0;
  if (fchmod(out, FILE_MODE) != 0) error = errno;
  if (error == 0) {
    errno = 0;
    const bool written = fd >= 0 ? copyInto(out, fd) : writeAll(out, text.data(), text.size());
    if (!written) error = errno != 0 ? errno : EIO;
  }
  if (error == 0 && fsync(out) != 0) error = errno;
  if (close(out) != 0 && error == 0) error = errno;
  if (error != 0) {
    fail(error, fd >= 0 ? "cannot copy the data into the spool" : "cannot write " + temp);
    unlink(temp.c_str());
    return {};
  }
  return temp;
}

// Places the temporary file under the first free spool name
// "<kind>.<prefix (8)><grade><seq>"; returns the spool name, empty on
// failure. The local path of a data file is remembered for the clean-up.
std::string SpoolJob::place(const std::string &temp, char kind, const std::string &prefix) {
  for (int tries = 0; tries < NAME_TRIES; ++tries) {
    const std::string name = spoolName(kind, prefix, nextSequence());
    // A system's name or prefix that makes no name of the system's queue
    // (one with a '/' would be taken for a path and lead elsewhere, one
    // with a blank does not map): another number does not change that.
    const std::string full = spoolFilePath(system_, name);
    if (full.empty()) {
      unlink(temp.c_str());
      fail(EINVAL, "\"" + visibleText(name) + "\" is no spool name for " + visibleText(system_));
      return {};
    }
    if (placeFile(temp, full)) {
      printmsg(2, "queue: %s is %s", name.c_str(), full.c_str());
      if (kind != 'C') placedPaths_.push_back(full);
      return name;
    }
    if (errno != EEXIST) {
      fail(errno, "cannot place " + full);
      unlink(temp.c_str());
      return {};
    }
  }
  unlink(temp.c_str());
  fail(EEXIST, "no free spool name for " + system_);
  return {};
}

std::string SpoolJob::addData(int fd, const std::string &prefix) {
  if (failure_ != SpoolFailure::none) return {};
  const std::string temp = writeTemp(fd, {});
  if (temp.empty()) return {};
  std::string name = place(temp, 'D', prefix);
  if (!name.empty()) dataNames_.push_back(name);
  return name;
}

std::string SpoolJob::addData(std::string_view text, const std::string &prefix) {
  if (failure_ != SpoolFailure::none) return {};
  const std::string temp = writeTemp(-1, text);
  if (temp.empty()) return {};
  std::string name = place(temp, 'D', prefix);
  if (!name.empty()) dataNames_.push_back(name);
  return name;
}

void SpoolJob::addRequest(std::string line) { requests_.push_back(std::move(line)); }

bool SpoolJob::commit(std::string &id) {
  if (failure_ != SpoolFailure::none) return false;
  std::string text;
  for (const std::string &line : requests_) text += line + "\n";
  const std::string temp = writeTemp(-1, text);
  if (temp.empty()) {
    for (const std::string &path : placedPaths_) unlink(path.c_str());
    placedPaths_.clear();
    return false;
  }
  id = place(temp, 'C', system_);
  if (id.empty()) {
    // No work file: the data files go now, not only with the job.
    for (const std::string &path : placedPaths_) unlink(path.c_str());
    placedPaths_.clear();
    return false;
  }
  committed_ = true;
  return true;
}
