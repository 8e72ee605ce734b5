// Directories held open and walked without following symbolic links.
#include "files/dir_fd.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// O_PATH gives a descriptor that serves as a base for openat and fstat without needing read
// permission on the directory.
constexpr int PATH_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
constexpr size_t MAX_ANCESTORS = 4096;

// openat2 where the kernel has it; -1 with ENOSYS where it does not.
int openat2Beneath(int anchor, const std::string &relative) {
#ifdef SYS_openat2
  struct open_how how {};
  how.flags = PATH_FLAGS;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, anchor, relative.c_str(), &how, sizeof how));
#else
  (void)anchor;
  (void)relative;
  errno = ENOSYS;
  return -1;
#endif
}

// A component that may be used in a walk: not empty, ".", "..".
bool plainComponent(std::string_view part) { return !part.empty() && part != "." && part != ".."; }

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

// Links in path are followed here, unlike in the walks below an anchor. On failure the result
// holds -1 and errno tells why.
UniqueFd openDirectory(const char *path) { return UniqueFd(open(path, PATH_FLAGS)); }

// Opens one component at a time, each relative to the directory before it. On failure, directory
// stays at the deepest one reached and missing holds the rest: for "a/b/c" without b, that is a,
// "b/c" and ENOENT. Callers must therefore check error, not just whether directory is valid. An
// empty relative yields a duplicate of the anchor.
BeneathResult openBeneathByComponents(int anchor, std::string_view relative, MissingDirectories missing) {
  BeneathResult result;
  // A duplicate, so that the result owns its descriptor and the caller's anchor stays open.
  result.directory = UniqueFd(fcntl(anchor, F_DUPFD_CLOEXEC, 0));
  if (!result.directory.valid()) {
    result.error = errno;
    result.missing = std::string(relative);
    return result;
  }
  size_t pos = 0;
  while (pos < relative.size()) {
    size_t end = relative.find('/', pos);
    if (end == std::string_view::npos) end = relative.size();
    const std::string part(relative.substr(pos, end - pos));
    if (part.empty()) {  // a doubled separator
      pos = end + 1;
      continue;
    }
    if (!plainComponent(part)) {
      result.error = EINVAL;
      result.missing = std::string(relative.substr(pos));
      return result;
    }
    int fd = openat(result.directory.get(), part.c_str(), PATH_FLAGS | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT && missing == MissingDirectories::Create) {
      // EEXIST counts as success because another process may have made the directory since the
      // failed open. The second open still refuses a link put there. If mkdirat fails otherwise,
      // its errno is the one reported.
      if (mkdirat(result.directory.get(), part.c_str(), 0777) == 0 || errno == EEXIST)
        fd = openat(result.directory.get(), part.c_str(), PATH_FLAGS | O_NOFOLLOW);
    }
    if (fd < 0) {
      // O_PATH | O_NOFOLLOW opens a link itself; O_DIRECTORY then says
      // ENOTDIR. Tell a link apart so that the caller can say why.
      int error = errno;
      struct stat info;
      // Only a link becomes ELOOP; a regular file in the way keeps ENOTDIR. The error was saved
      // beforehand because fstatat can overwrite errno.
      if (error == ENOTDIR &&
          fstatat(result.directory.get(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(info.st_mode))
        error = ELOOP;
      result.error = error;
      result.missing = std::string(relative.substr(pos));
      return result;
    }
    result.directory.reset(fd);
    pos = end + 1;
  }
  return result;
}

// Tries the whole path in one system call and falls back to the walk on any failure, so error and
// missing come from the walk. A leading slash takes that route: RESOLVE_BENEATH refuses "/a",
// while the walk skips the empty first part and opens a below the anchor.
BeneathResult openBeneath(int anchor, std::string_view relative, MissingDirectories missing) {
  const std::string text(relative);
  // "." and ".." are refused by the walk; openat2 would take them.
  bool plain = !text.empty();
  for (size_t pos = 0; plain && pos <= text.size();) {
    size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view part = std::string_view(text).substr(pos, end - pos);
    plain = part.empty() || plainComponent(part);
    pos = end + 1;
  }
  if (!plain) return openBeneathByComponents(anchor, relative, missing);
  const int fd = openat2Beneath(anchor, text);
  if (fd >= 0) {
    BeneathResult result;
    result.directory = UniqueFd(fd);
    return result;
  }
  // Not offered (old kernel, or a filter that refuses it), or something to
  // create or explain: the walk does it one component at a time.
  return openBeneathByComponents(anchor, relative, missing);
}

// Returns the directory itself first, then each parent up to the root. Any failure, or a chain
// that reaches MAX_ANCESTORS, gives an empty vector, never a partial chain.
std::vector<struct stat> ancestry(int directory) {
  std::vector<struct stat> chain;
  UniqueFd current(fcntl(directory, F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) return {};
  while (chain.size() < MAX_ANCESTORS) {
    struct stat info;
    if (fstat(current.get(), &info) != 0) return {};
    if (!chain.empty() && sameFile(chain.back(), info)) return chain;  // ".." of the root is the root
    chain.push_back(info);
    UniqueFd parent(openat(current.get(), "..", PATH_FLAGS));
    if (!parent.valid()) return {};
    current = std::move(parent);
  }
  return {};
}

// Judges by the mode bits alone, for a user who need not be the one running the program. Just one
// class counts: an owner facing mode 0077 is refused even though group and others have all rights.
bool userMayAccess(uid_t user, const struct stat &info, int wanted) {
  const mode_t mode = info.st_mode;
  if (user == 0) {
    if ((wanted & X_OK) == 0) return true;
    return S_ISDIR(mode) || (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  }
  mode_t bits = 0;
  if (info.st_uid == user) {
    bits = (mode >> 6) & 7;
  } else {
    bool member = false;
    const struct passwd *account = getpwuid(user);
    if (account != nullptr) {
      if (account->pw_gid == info.st_gid) {
        member = true;
      } else {
        int count = 64;
        std::vector<gid_t> groups(static_cast<size_t>(count));
        // A negative result means the array was too small; count then holds the number needed, and
        // the second call fetches them all.
        if (getgrouplist(account->pw_name, account->pw_gid, groups.data(), &count) < 0) {
          groups.resize(static_cast<size_t>(count));
          getgrouplist(account->pw_name, account->pw_gid, groups.data(), &count);
        }
        groups.resize(static_cast<size_t>(count));
        for (const gid_t group : groups)
          if (group == info.st_gid) member = true;
      }
    }
    bits = member ? (mode >> 3) & 7 : mode & 7;
  }
  const mode_t need =
      static_cast<mode_t>(((wanted & R_OK) ? 4 : 0) | ((wanted & W_OK) ? 2 : 0) | ((wanted & X_OK) ? 1 : 0));
  // All wanted rights must be present: a group member under mode 0750 has 5, so asking for read
  // and write (6) leaves 4 and fails.
  return (bits & need) == need;
}
