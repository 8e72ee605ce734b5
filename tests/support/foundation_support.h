// Helpers shared by the foundation tests: a scratch directory, file
// contents and a clean configuration environment.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/file_support.h"

namespace foundation_test {

// A fresh directory under the system's temporary directory, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vornXXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

using test_files::readFile;
using test_files::writeFile;

inline bool exists(const std::string &name) {
  struct stat st;
  return lstat(name.c_str(), &st) == 0;
}

// Unsets every variable the configuration loader reads.
inline void clearConfigEnvironment() {
  for (const char *name : {"EDITOR", "HOME", "NAME", "HOSTNAME", "MAILBOX", "LOGNAME", "USER", "USERNAME",
                           "TEMP", "TMP", "TZ", "VORNSYSRC", "VORNUSRRC", "VORNDEBUG"})
    unsetenv(name);
}

}  // namespace foundation_test
