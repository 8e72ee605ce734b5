// Small descriptor helpers shared by the test tools and test lines.
#pragma once

#include <errno.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace fdutil {

// Milliseconds on the monotonic clock.
inline long long nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One write that raises no SIGPIPE when the far end has gone: send() on a
// socket, write() on anything else.
inline ssize_t writeNoSignal(int fd, const void *data, size_t count) {
  const ssize_t n = send(fd, data, count, MSG_NOSIGNAL);
  if (n < 0 && errno == ENOTSOCK) return write(fd, data, count);
  return n;
}

// A pty pair with the slave in raw mode (and ignoring modem control lines
// when local); both descriptors blocking. False, with nothing left open,
// when it cannot be had.
inline bool openRawPty(int &master, int &slave, bool local = false) {
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
  struct termios t;
  if (tcgetattr(slave, &t) != 0) {
    close(master);
    close(slave);
    return false;
  }
  cfmakeraw(&t);
  if (local) t.c_cflag |= CLOCAL;
  tcsetattr(slave, TCSANOW, &t);
  return true;
}

// Whether anyone holds the slave of a pty open: the master reports a
// hang-up while no slave descriptor exists.
inline bool ptySlaveOpen(int master) {
  struct pollfd p = {master, POLLIN, 0};
  poll(&p, 1, 0);
  return (p.revents & POLLHUP) == 0;
}

}  // namespace fdutil
