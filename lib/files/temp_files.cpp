// Temporary file names, created exclusively so that no two processes share one.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/config_file.h"
#include "files/files.h"
#include "log/log.h"

namespace {
unsigned long counter = 0;
bool started = false;
}  // namespace

int createTempFile(const std::string &directory, const char *extension, unsigned mode, std::string &name) {
  if (!started) {
    counter = static_cast<unsigned long>(getpid()) % 32767;
    started = true;
  }
  const char *separator = !directory.empty() && directory.back() == '/' ? "" : "/";
  for (int tries = 0; tries < 100000; ++tries) {
    if (counter < 0x7FFFFFFF) ++counter;
    char number[24];
    snprintf(number, sizeof number, "%.4lx", counter);
    name = directory + separator + "vorn" + number + "." + extension;
    if (name.size() > MAX_PATH_LENGTH) {
      errno = ENAMETOOLONG;
      return -1;
    }
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) {
      printmsg(5, "Generated temporary name: %s", name.c_str());
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

std::string makeTempName(const char *extension) {
  const char *dir = E_tempdir != nullptr ? E_tempdir : "/tmp";
  std::string name;
  int fd = createTempFile(dir, extension, 0600, name);
  if (fd < 0 && errno == ENOENT) {
    // The temporary directory is missing: create it once and retry.
    makeDirectory(dir);
    fd = createTempFile(dir, extension, 0600, name);
  }
  if (fd >= 0) {
    close(fd);
    return name;
  }
  if (name.size() > MAX_PATH_LENGTH) {
    printmsg(0, "makeTempName: name too long: %s", name.c_str());
  } else if (errno == EEXIST) {
    PRINTERR(dir);
  } else {
    PRINTERR(name.c_str());
  }
  return {};
}
