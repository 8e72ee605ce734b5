// Listing the regular files of a directory.
#include "ndir.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <cstring>

#include "logger.h"

// State of one listing, allocated by opendir and freed by closedir. The signature marks an open
// search, and readdir and closedir stop the program when it does not match. The entry is the
// storage readdir hands out.
struct DirSearch {
  char signature[4];
  DIR *dir;
  std::string directory;
  std::string pattern;   // empty: every file
  DirEntry entry;
};

namespace ndir {

DirSearch *opendir(const char *directory, const char *pattern) {
  // This joined path serves the messages only; the directory is opened without the pattern.
  std::string full = directory;
  if (pattern[0] != '/' && (full.empty() || full.back() != '/')) full += "/";
  full += pattern;
  printmsg(5, "opendir: Opening directory %s", full.c_str());

  DIR *dir = ::opendir(directory);
  if (dir == nullptr) {
    if (errno != ENOENT && errno != ENOTDIR) printmsg(4, "opendir: Error %d on directory %s", errno, full.c_str());
    return nullptr;
  }
  auto *search = new DirSearch;
  memcpy(search->signature, "DIR", 4);
  search->dir = dir;
  search->directory = directory;
  const std::string p = pattern;
  // "*.*" has to mean every file, but fnmatch would demand a dot in the name. The empty pattern
  // skips fnmatch altogether, so names with a leading dot are listed as well.
  search->pattern = (p == "*.*" || p == "*") ? std::string() : p;
  return search;
}

const DirEntry *readdir(DirSearch *search) {
  if (search == nullptr || memcmp(search->signature, "DIR", 4) != 0) {
    printmsg(0, "readdir: No directory open to read");
    BUGOUT();
  }
  while (struct dirent *d = ::readdir(search->dir)) {
    if (!search->pattern.empty() && fnmatch(search->pattern.c_str(), d->d_name, FNM_PERIOD) != 0) continue;
    const std::string path = search->directory + "/" + d->d_name;
    struct stat st;
    // lstat does not follow links, so a symbolic link is skipped even when it points to a regular
    // file, as is a file that vanished since it was read.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    DirEntry &e = search->entry;
    e.d_ino = -1;
    e.d_name = d->d_name;
    e.d_namlen = static_cast<unsigned short>(e.d_name.size());
    // Name length plus terminator, rounded up to a multiple of 4, plus 15: a 5-character name
    // gives 8 + 15 = 23.
    e.d_reclen = static_cast<unsigned short>(((e.d_namlen + 1 + 3) & ~3) + 15);
    e.d_modified = st.st_mtime;
    e.d_size = static_cast<long>(st.st_size);
    // Points into the search itself, so the next readdir overwrites it and closedir frees it.
    return &e;
  }
  return nullptr;
}

void closedir(DirSearch *search) {
  if (search == nullptr || memcmp(search->signature, "DIR", 4) != 0) {
    printmsg(0, "closedir: No directory open");
    BUGOUT();
  }
  printmsg(5, "closedir: Closing directory %s", search->directory.c_str());
  if (::closedir(search->dir) != 0)
    printmsg(0, "closedir: Error %d on directory %s", errno, search->directory.c_str());
  memset(search->signature, 0, 4);
  delete search;
}

}  // namespace ndir
