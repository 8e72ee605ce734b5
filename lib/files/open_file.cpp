// Opening, creating and renaming files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files/files.h"
#include "log/fatal.h"
#include "log/log.h"
#include "support/sleep.h"

namespace {

// Opens files through open(2) and fdopen, and makes missing parent directories for writes and
// renames. openFile parses the mode and tries once; only a failure leads it to create directories
// or enter its retry loop, and renameFile likewise tries first. Both reach makeDirectory, which
// creates a normalized path level by level. The settings kept here steer retries, spool directory
// modes and how removal reports.
FileSettings settings;

// Turns a C mode into open(2) flags and the fdopen mode.
bool parseMode(const char *mode, int &flags, std::string &fdMode) {
  bool plus = strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'r':
      flags = plus ? O_RDWR : O_RDONLY;
      break;
    case 'w':
      flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
      break;
    case 'a':
      flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      break;
    default:
      return false;
  }
  if (strchr(mode, 'x') != nullptr) flags |= O_EXCL;
  flags |= O_CLOEXEC;
  // Only the letter and "+" go to fdopen, since truncation and exclusive creation are left to
  // open: "wbx" becomes "w".
  fdMode = std::string(1, mode[0]) + (plus ? "+" : "");
  return true;
}

FILE *tryOpen(const char *name, int flags, const std::string &fdMode, mode_t perms) {
  const int fd = open(name, flags, perms);
  if (fd < 0) return nullptr;
  FILE *f = fdopen(fd, fdMode.c_str());
  if (f == nullptr) {
    // close may overwrite errno, and the caller needs fdopen's reason.
    const int error = errno;
    close(fd);
    errno = error;
  }
  return f;
}

}  // namespace

// Copies the pointers, not the strings behind them, so those must stay valid while the settings
// are in use.
void setFileSettings(const FileSettings &value) { settings = value; }
const FileSettings &fileSettings() { return settings; }

FilePtr openFile(const char *name, const char *mode, unsigned extra) {
  if (strlen(name) > MAX_PATH_LENGTH) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  int flags = 0;
  std::string fdMode;
  if (!parseMode(mode, flags, fdMode)) {
    errno = EINVAL;
    return nullptr;
  }
  if (extra & OPEN_NOFOLLOW) flags |= O_NOFOLLOW;
  if (extra & OPEN_EXCLUSIVE) flags |= O_EXCL | O_CREAT;

  const mode_t perms = (extra & OPEN_PRIVATE) ? 0600 : (extra & OPEN_LOG) ? 0640 : 0666;
  const bool multitask = fileSettings().multitask;
  const int limit = multitask ? 10 : 0;
  if (FILE *f = tryOpen(name, flags, fdMode, perms)) return FilePtr(f);

  if (mode[0] == 'r') {
    struct stat st;
    // Under multitask a failed read goes on to the loop only if stat finds the file; a missing one
    // fails without a wait.
    if (!multitask || stat(name, &st) != 0) return nullptr;
  } else if (const char *slash = strrchr(name, '/'); slash != nullptr && slash != name) {
    makeDirectory(std::string(name, slash - name).c_str());
  }

  for (int attempt = 0;;) {
    if (FILE *f = tryOpen(name, flags, fdMode, perms)) return FilePtr(f);
    const int error = errno;
    fprintf(stderr, "%s: %s\n", name, strerror(error));
    // With limit 0 the loop gives up at its second failure, with limit 10 at its twelfth, after
    // ssleep arguments of 2, 4 and so on up to 22.
    if (attempt++ > limit) return nullptr;
    // Only a file held by another process is worth waiting for.
    if (error != EBUSY && error != ETXTBSY && error != EAGAIN) {
      errno = error;
      return nullptr;
    }
    if (!ssleep(2L * attempt)) {
      errno = error;
      return nullptr;
    }
  }
}

FilePtr openConfigured(const char *name, const char *mode) {
  if (name != nullptr) return openFile(name, mode);
  errno = ENOENT;
  return nullptr;
}

namespace {

// True when path lies strictly below the directory (both normalized).
bool below(const std::string &path, const char *directory) {
  if (directory == nullptr || *directory == '\0') return false;
  const std::string root = directory;
  if (root == "/") return path.size() > 1;
  // The separator test keeps siblings apart: "/a/bc" starts with "/a/b" but has 'c' where '/' is
  // needed.
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

bool sameOrBelow(const std::string &path, const char *directory) {
  return directory != nullptr && (path == directory || below(path, directory));
}

// mkdir, and for a queue directory of the spool its shared mode.
int makeOne(const std::string &path) {
  if (mkdir(path.c_str(), 0777) != 0) return -1;
  // The umask cuts mkdir's mode, so chmod sets it afterwards; a directory that already existed has
  // returned above and keeps its mode.
  if (below(path, settings.spooldir) && !sameOrBelow(path, settings.pubdir))
    chmod(path.c_str(), SPOOL_DIRECTORY_MODE);
  return 0;
}

}  // namespace

int makeDirectory(const char *path) {
  if (path == nullptr || *path == '\0') return 0;
  std::string text = Normalize(path);
  if (text.empty()) return -1;
  // For "/a/b/c" this makes "/a" and "/a/b", ignoring failures because parents often exist. Only
  // the last level's result is returned, so an existing directory gives -1 with EEXIST.
  for (size_t pos = text.find('/', 1); pos != std::string::npos; pos = text.find('/', pos + 1))
    makeOne(text.substr(0, pos));
  return makeOne(text);
}

int renameFile(const char *oldName, const char *newName) {
  if (rename(oldName, newName) == 0) return 0;
  if (const char *slash = strrchr(newName, '/'); slash != nullptr && slash != newName)
    makeDirectory(std::string(newName, slash - newName).c_str());
  return rename(oldName, newName);
}

std::string makeFileName(const char *directory, const char *name) {
  std::string result = std::string(directory) + "/" + name;
  for (char &c : result)
    if (c == '\\') c = '/';
  return result;
}

int removeFile(const char *name, const char *file, int line) {
  if (name == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (fileSettings().undelete) return unlink(name);
  if (unlink(name) == 0) return 0;
  const int error = errno;
  // The return value keeps the original error while errno gets the broader class: ENOTDIR is
  // returned with errno ENOENT.
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      errno = ENOENT;
      return error;
    case EACCES:
    case EPERM:
      errno = EACCES;
      return error;
    default:
      reportApiError(line, file, name, error);
      errno = EIO;
      return error;
  }
}
