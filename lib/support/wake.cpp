/*
 * Lets one thread end another's wait through an eventfd polled beside the awaited descriptor.
 * wakeUp makes it readable, and pollWithWake returns -1 without reading it, so later waits end at
 * once too until wakeClear empties it.
 */
#include "support/wake.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>

namespace {

// Created before main, so that no thread races its creation.
int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
// Raised before the descriptor is written and lowered before it is read, so
// that it is never down while a wake-up is pending.
std::atomic<bool> wakeRaised{false};

}  // namespace

long long steadyMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

long long steadyUs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int msUntil(long long deadline) {
  if (deadline < 0) return -1;
  const long long left = deadline - steadyMs();
  return left > 0 ? static_cast<int>(left > INT_MAX ? INT_MAX : left) : 0;
}

int wakeDescriptor() { return wakeFd; }

// The child inherits the parent's eventfd; without one of its own, its wakeClear would consume the
// parent's wake-ups.
void wakeAfterFork() {
  close(wakeFd);
  wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

void wakeUp() {
  wakeRaised.store(true);
  const uint64_t one = 1;
  ssize_t rc = write(wakeFd, &one, sizeof one);
  (void)rc;
}

void wakeClear() {
  wakeRaised.store(false);
  uint64_t value;
  // One read resets the counter to zero, so several wakeUp calls are consumed together.
  ssize_t rc = read(wakeFd, &value, sizeof value);
  (void)rc;
}

bool wakeMayBePending() { return wakeRaised.load(); }

bool wakePending() {
  struct pollfd p = {wakeFd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

int pollWithWake(int fd, short events, int timeoutMs) {
  // The end is fixed once, so that an interrupted poll resumes with the time left and not the full
  // timeout.
  const long long deadline = timeoutMs < 0 ? -1 : steadyMs() + timeoutMs;
  for (;;) {
    struct pollfd p[2] = {{wakeFd, POLLIN, 0}, {fd, events, 0}};
    const int count = fd >= 0 ? 2 : 1;
    const int rc = poll(p, count, msUntil(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (p[0].revents & POLLIN) return -1;
    // Errors and hang-ups count as ready as well; the caller's own read or write then reports
    // them.
    if (count == 2 && p[1].revents != 0) return 1;
    if (rc == 0 && (deadline < 0 || steadyMs() >= deadline)) return 0;
  }
}
