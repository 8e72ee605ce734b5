// Writing a whole buffer to a descriptor.
#include "support/write_all.h"

#include <unistd.h>

#include <cerrno>

// Continues after a short write where it stopped. When it returns false, part of the data may
// already be written.
bool writeAll(int fd, const void *data, size_t size) {
  const char *next = static_cast<const char *>(data);
  while (size > 0) {
    const ssize_t n = write(fd, next, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    next += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}
