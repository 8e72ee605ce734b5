// Listing the regular files of a directory.
#include "files/dir_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "log/fatal.h"
#include "log/log.h"

struct DirSearch {
  char signature[4];
  DIR *dir;
  std::string full;     // directory, '/', pattern: named in messages
  std::string pattern;  // empty: every file
  bool first;           // the entry found by opendir is not handed out yet
  DirEntry entry;
};

namespace {

// Finds the next regular file that matches the pattern. 0 when one was
// found, -1 at the end of the directory, else the error number.
int findNext(DirSearch *search) {
  for (;;) {
    errno = 0;
    struct dirent *d = ::readdir(search->dir);
    if (d == nullptr) return errno == 0 ? -1 : errno;
    if (!search->pattern.empty() && fnmatch(search->pattern.c_str(), d->d_name, FNM_PERIOD) != 0) continue;
    if (d->d_type != DT_REG && d->d_type != DT_UNKNOWN) continue;
    struct stat st;
    if (fstatat(dirfd(search->dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    DirEntry &e = search->entry;
    e.d_name = d->d_name;
    e.d_modified = st.st_mtime;
    e.d_size = static_cast<long>(st.st_size);
    return 0;
  }
}

void checkSignature(const DirSearch *search, const char *message) {
  if (search == nullptr || memcmp(search->signature, "DIR", 4) != 0) {
    printmsg(0, "%s", message);
    BUGOUT();
  }
}

}  // namespace

namespace ndir {

DirSearch *opendir(const char *directory, const char *pattern) {
  std::string full = directory;
  if (pattern[0] != '/' && (full.empty() || full.back() != '/')) full += "/";
  full += pattern;
  printmsg(5, "opendir: Opening directory %s", full.c_str());

  DIR *dir = ::opendir(directory);
  if (dir == nullptr) {
    // A missing directory is an empty list.
    if (errno != ENOENT && errno != ENOTDIR)
      printmsg(4, "opendir: Error %d on directory %s", errno, full.c_str());
    return nullptr;
  }
  auto *search = new DirSearch;
  search->dir = dir;
  search->full = std::move(full);
  const std::string_view p = pattern;
  // "*.*" means every file, names without a dot included.
  search->pattern = (p == "*.*" || p == "*") ? std::string() : std::string(p);
  const int rc = findNext(search);
  if (rc != 0) {
    // An empty directory gives none, as a missing one does.
    if (rc > 0) printmsg(4, "opendir: Error %d on directory %s", rc, search->full.c_str());
    ::closedir(dir);
    delete search;
    return nullptr;
  }
  memcpy(search->signature, "DIR", 4);
  search->first = true;
  return search;
}

const DirEntry *readdir(DirSearch *search) {
  checkSignature(search, "readdir: No directory open to read");
  if (search->first) {
    printmsg(5, "readdir: Opening directory %s", search->full.c_str());
    search->first = false;
    return &search->entry;
  }
  const int rc = findNext(search);
  if (rc == 0) return &search->entry;
  if (rc > 0) printmsg(0, "readdir: Error %d on directory %s", rc, search->full.c_str());
  return nullptr;
}

void closedir(DirSearch *search) {
  checkSignature(search, "closedir: No directory open");
  printmsg(5, "closedir: Closing directory %s", search->full.c_str());
  if (::closedir(search->dir) != 0)
    printmsg(0, "closedir: Error %d on directory %s", errno, search->full.c_str());
  memset(search->signature, 0, 4);
  delete search;
}

}  // namespace ndir
