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

// Returns the name of an empty file that already exists, readable and writable by its owner only,
// or an empty string on failure. The file itself reserves the name, so it stays until the caller
// reuses or removes it.
std::string makeTempName(const char *extension) {
  if (!started) {
    // Starting from the process id makes concurrent processes begin at different numbers: process
    // 40000 starts at 7233, and its first name holds 7234 in hexadecimal, "vorn1c42".
    counter = static_cast<unsigned long>(getpid()) % 32767;
    started = true;
  }
  const char *dir = E_tempdir != nullptr ? E_tempdir : "/tmp";
  const size_t len = strlen(dir);
  const char *separator = (len > 0 && dir[len - 1] == '/') ? "" : "/";
  bool created = false;
  for (int tries = 0; tries < 100000; ++tries) {
    if (counter < 0x7FFFFFFF) ++counter;
    char number[24];
    snprintf(number, sizeof number, "%.4lx", counter);
    const std::string name = std::string(dir) + separator + "vorn" + number + "." + extension;
    if (name.size() > MAX_PATH_LENGTH) {
      printmsg(0, "makeTempName: name too long: %s", name.c_str());
      return {};
    }
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      close(fd);
      printmsg(5, "Generated temporary name: %s", name.c_str());
      return name;
    }
    if (errno == ENOENT && !created) {
      // The temporary directory is missing: create it once and retry.
      created = true;
      makeDirectory(dir);
      continue;
    }
    // Only a name already taken is worth another number; other errors would repeat for each name,
    // so they end the search.
    if (errno != EEXIST) {
      PRINTERR(name.c_str());
      return {};
    }
  }
  PRINTERR(dir);
  return {};
}
