// Temporary file names in "tempdir", created exclusively so that no two
// processes share one.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log/fatal.h"
#include "files/files.h"
#include "log/log.h"

std::string makeTempName(const char *extension) {
  return makeTempNameIn(fileSettings().tempdir != nullptr ? fileSettings().tempdir : "/tmp", extension);
}

std::string makeTempNameIn(const char *dir, const char *extension) {
  std::string name;
  int fd = createTempFile(dir, extension, 0600, name);
  if (fd < 0 && errno == ENOENT) {
    // The temporary directory is missing: create it once and retry.
    makeDirectory(dir);
    fd = createTempFile(dir, extension, 0600, name);
  }
  if (fd >= 0) {
    printmsg(5, "Generated temporary name: %s", name.c_str());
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
