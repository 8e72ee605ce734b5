// Preloaded into the daemon by end-to-end tests (LD_PRELOAD) so that
// setting the clock never reaches the real one: clock_settime of the real-
// time clock appends the seconds to the file named by VORN_FAKE_CLOCK and
// succeeds; without that variable it fails as an unprivileged caller would.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

extern "C" int clock_settime(clockid_t clock, const struct timespec *to) {
  const char *name = getenv("VORN_FAKE_CLOCK");
  if (clock != CLOCK_REALTIME) {
    errno = EINVAL;
    return -1;
  }
  if (name == nullptr) {
    errno = EPERM;
    return -1;
  }
  const int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    errno = EPERM;
    return -1;
  }
  char line[32];
  const int length = snprintf(line, sizeof line, "%lld\n", static_cast<long long>(to->tv_sec));
  const bool written = write(fd, line, static_cast<size_t>(length)) == length;
  close(fd);
  if (!written) {
    errno = EPERM;
    return -1;
  }
  return 0;
}
