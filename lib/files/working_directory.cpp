// Changing and restoring the working directory.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "log/fatal.h"
#include "files/files.h"
#include "log/log.h"

namespace {

bool readCwd(std::string &out) {
  char buffer[4096];
  if (getcwd(buffer, sizeof buffer) == nullptr) return false;
  out = buffer;
  return true;
}

}  // namespace

// Linux has no drives: a path is changed to as it stands (a name such as
// "1:/x" is an ordinary relative name here).
int changedir(const char *path) {
  if (path == nullptr || *path == '\0') return 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (chdir(path) == 0) {
      readCwd(currentDirectory);
      return 0;
    }
    if (attempt == 0) makeDirectory(path);
  }
  PRINTERR("chdir");
  return -1;
}
