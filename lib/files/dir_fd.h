// Directories held open by descriptor and walked one component at a time
// without following symbolic links, so that a directory checked is the
// directory used: files are then opened, created, renamed and removed
// relative to the descriptor, never again by name.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

// Owns one descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
  UniqueFd &operator=(UniqueFd &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// What to do with directories below the anchor that do not exist.
enum class MissingDirectories { Fail, Create };

// How a walk below an anchor went.
struct BeneathResult {
  UniqueFd directory;   // the deepest directory reached
  std::string missing;  // the part of the relative path not reached
  int error = 0;        // why the walk stopped early (0: it did not)
};

// Opens the relative path (components separated by '/', none of them "."
// or "..") below the directory anchor, one component at a time: a
// component that is a symbolic link or not a directory stops the walk
// (ELOOP, ENOTDIR), and nothing outside the anchor is ever reached. With
// Create, missing components are made (mode 0777 less the umask).
// Where the kernel offers openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS the whole path is opened in one call; otherwise each
// component is opened with O_NOFOLLOW | O_DIRECTORY. The descriptors are
// O_PATH descriptors: good for *at calls and fstat.
BeneathResult openBeneath(int anchor, std::string_view relative, MissingDirectories missing);
// The same, always component by component (the fallback, for tests).
BeneathResult openBeneathByComponents(int anchor, std::string_view relative, MissingDirectories missing);

// Opens an absolute directory, following symbolic links (for directories
// the configuration names); an invalid descriptor with errno set.
UniqueFd openDirectory(const char *path);

// The status of the directory and of each of its ancestors up to the root,
// the directory first, as they are now (found through ".."). Empty when
// any of them cannot be examined.
std::vector<struct stat> ancestry(int directory);

// True when the two describe the same file.
inline bool sameFile(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the user (with the primary group and the supplementary groups of
// the account) may access the file as asked: R_OK, W_OK, X_OK bits, judged
// from the status as the kernel does for an ordinary user (root may read
// and write anything, and execute or search what has any x bit).
bool userMayAccess(uid_t user, const struct stat &info, int wanted);
