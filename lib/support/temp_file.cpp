// Exclusively created files of unique names ("vornNNNN.<extension>").
#include "support/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/path_limit.h"

namespace {
// Shared by nextName and isTempFileName, which must agree on the form of a name.
constexpr std::string_view prefix = "vorn";
constexpr size_t minimumDigits = 4;
unsigned long counter = 0;
bool started = false;

// The next name of the sequence: "vornNNNN.<extension>".
std::string nextName(const char *extension) {
  // Starting from the process id makes processes tend to begin at different names: id 40000 leaves
  // 7233, and the first name then carries 7234, or 1c42.
  if (!started) {
    counter = static_cast<unsigned long>(getpid()) % 32767;
    started = true;
  }
  if (counter < 0x7FFFFFFF) ++counter;
  char number[24];
  // Four digits is the minimum; a larger counter prints more and is not cut.
  snprintf(number, sizeof number, "%.4lx", counter);
  return std::string(prefix) + number + "." + extension;
}

constexpr int MAX_TRIES = 100000;
// O_EXCL makes the existence check and the creation one step, so a name taken by another process
// shows up as EEXIST.
constexpr int CREATE_FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;

}  // namespace

int createTempFile(const std::string &directory, const char *extension, unsigned mode, std::string &name) {
  const char *separator = !directory.empty() && directory.back() == '/' ? "" : "/";
  for (int tries = 0; tries < MAX_TRIES; ++tries) {
    name = directory + separator + nextName(extension);
    if (name.size() > MAX_PATH_LENGTH) {
      errno = ENAMETOOLONG;
      return -1;
    }
    const int fd = open(name.c_str(), CREATE_FLAGS, mode);
    if (fd >= 0) return fd;
    // Only a taken name is worth another try; any other error would meet the next name as well,
    // and its errno goes to the caller.
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

int createTempFileAt(int directory, const char *extension, unsigned mode, std::string &leaf) {
  for (int tries = 0; tries < MAX_TRIES; ++tries) {
    leaf = nextName(extension);
    const int fd = openat(directory, leaf.c_str(), CREATE_FLAGS, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

bool isTempFileName(std::string_view name, std::string_view extension) {
  const size_t suffix = extension.size() + 1;  // ".<extension>"
  // This check also keeps the substr arithmetic below from wrapping: with extension "tmp" a name
  // needs at least 4 + 4 + 4 = 12 characters.
  if (name.size() < prefix.size() + minimumDigits + suffix) return false;
  if (name.substr(0, prefix.size()) != prefix) return false;
  const std::string_view tail = name.substr(name.size() - suffix);
  if (tail[0] != '.' || tail.substr(1) != extension) return false;
  for (const char c : name.substr(prefix.size(), name.size() - prefix.size() - suffix))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}
