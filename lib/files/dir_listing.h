// Directory listing of the regular files in one directory.
#pragma once

#include <ctime>
#include <string>

struct DirEntry {
  time_t d_modified;
  long d_size;
  std::string d_name;  // names keep their case
};

struct DirSearch;

// Named as the rest of the system knows them, kept apart from <dirent.h>.
namespace ndir {

// pattern "*.*" (or "*") lists every file; any other pattern is matched with
// fnmatch. Only regular files are listed (symbolic links are not). A missing
// or empty directory gives none. Searches are independent of each other.
DirSearch *opendir(const char *directory, const char *pattern);
const DirEntry *readdir(DirSearch *search);
void closedir(DirSearch *search);

}  // namespace ndir
