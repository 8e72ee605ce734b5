// Temporary file names, created exclusively so that no two processes share one.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "configur.h"
#include "files.h"
#include "logger.h"

namespace {
unsigned long counter = 0;
bool started = false;
}  // namespace

std::string makeTempName(const char *extension) {
  if (!started) {
    counter = static_cast<unsigned long>(getpid()) % 32767;
    started = true;
  }
  const char *dir = E_tempdir != nullptr ? E_tempdir : "/tmp";
  const size_t len = strlen(dir);
  const char *separator = (len > 0 && dir[len - 1] == '/') ? "" : "/";
  for (int tries = 0; tries < 100000; ++tries) {
    if (counter < 0x7FFFFFFF) ++counter;
    char name[512];
    snprintf(name, sizeof name, "%s%svorn%.4lx.%s", dir, separator, counter, extension);
    if (strlen(name) > MAX_PATH_LENGTH) {
      printmsg(0, "makeTempName: name too long: %s", name);
      return {};
    }
    const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      close(fd);
      printmsg(5, "Generated temporary name: %s", name);
      return name;
    }
    if (errno == ENOENT) {
      // The temporary directory is missing: create it once and retry.
      if (makeDirectory(dir) != 0 && errno != EEXIST) {
        PRINTERR(dir);
        return {};
      }
      continue;
    }
    if (errno != EEXIST) {
      PRINTERR(name);
      return {};
    }
  }
  return {};
}
