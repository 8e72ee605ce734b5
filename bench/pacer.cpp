// A slow serial line for the benchmarks: two ptys joined by a relay that
// passes at most a fixed number of bytes per second in each direction, the
// way a serial line of that speed would (11,520 bytes/s: 115,200 bit/s
// with a start and a stop bit).
//
//   pacer [-r BYTES_PER_SECOND] [-s SLICE_MS]
//
// It prints the two slave devices ("A /dev/pts/N" and "B /dev/pts/M") on
// standard output, one program opens each, and it relays until SIGTERM or
// SIGINT; then it prints the bytes moved each way on standard error.
//
// Each direction has a budget that refills at the line's rate. Bytes are
// read from the sending side only once the budget holds a slice (default
// 10 ms, 115 bytes at the default rate) and only as many as it allows, so a
// busy direction moves one slice's worth every slice, and a short packet on
// an idle line (an acknowledgement) passes at once. The budget holds two
// slices at most: over any time T a direction moves at most rate * T bytes
// and two slices more.
// What the relay has not read stays in the sender's pty, so a fast sender
// is held back as by a real line. The relay keeps each slave open itself:
// the other end never sees a hangup, and a slave may be opened and closed
// again by the programs without ending the relay. Both slaves are raw and
// world-readable and -writable, so a program running as another user can
// open them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t stopRequested = 0;
void onStop(int) { stopRequested = 1; }

double now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One pty: the master the relay reads and writes, and the slave it holds
// open.
struct Pty {
  int master = -1;
  int slave = -1;
  std::string name;
};

bool openPty(Pty &pty) {
  pty.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (pty.master < 0 || grantpt(pty.master) != 0 || unlockpt(pty.master) != 0) return false;
  const char *name = ptsname(pty.master);
  if (name == nullptr) return false;
  pty.name = name;
  pty.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty.slave < 0) return false;
  struct termios tio;
  if (tcgetattr(pty.slave, &tio) != 0) return false;
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  cfsetispeed(&tio, B115200);
  cfsetospeed(&tio, B115200);
  if (tcsetattr(pty.slave, TCSANOW, &tio) != 0) return false;
  return chmod(name, 0666) == 0;
}

// One direction of the line: bytes read from one master and not yet
// written to the other, and the budget.
struct Direction {
  int from = -1;
  int to = -1;
  char pending[4096];
  size_t pendingStart = 0;
  size_t pendingEnd = 0;
  double budget = 0;
  double refilled = 0;
  unsigned long long moved = 0;
  bool pendingEmpty() const { return pendingStart == pendingEnd; }
};

// The budget may grow to two slices, so that a wake-up a little late does
// not cost the line any of its rate; a read waits for one slice.
void refill(Direction &d, double t, double rate, double slice) {
  d.budget = std::min(2 * slice, d.budget + (t - d.refilled) * rate);
  d.refilled = t;
}

// Reads what the budget allows; false when the sending side is gone for
// good (which, with the slave held open, does not happen).
bool take(Direction &d) {
  const size_t allowed = std::min(sizeof d.pending, static_cast<size_t>(std::floor(d.budget)));
  if (allowed == 0) return true;
  const ssize_t n = read(d.from, d.pending, allowed);
  if (n > 0) {
    d.pendingStart = 0;
    d.pendingEnd = static_cast<size_t>(n);
    d.budget -= static_cast<double>(n);
    return true;
  }
  return n < 0 && (errno == EAGAIN || errno == EINTR || errno == EIO);
}

bool give(Direction &d) {
  while (!d.pendingEmpty()) {
    const ssize_t n = write(d.to, d.pending + d.pendingStart, d.pendingEnd - d.pendingStart);
    if (n > 0) {
      d.pendingStart += static_cast<size_t>(n);
      d.moved += static_cast<unsigned long long>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && (errno == EAGAIN || errno == EIO);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  double rate = 11520;
  double sliceMs = 10;
  int option;
  while ((option = getopt(argc, argv, "r:s:")) != -1) {
    switch (option) {
      case 'r':
        rate = atof(optarg);
        break;
      case 's':
        sliceMs = atof(optarg);
        break;
      default:
        fprintf(stderr, "usage: pacer [-r BYTES_PER_SECOND] [-s SLICE_MS]\n");
        return 4;
    }
  }
  if (rate < 1 || sliceMs <= 0) {
    fprintf(stderr, "pacer: the rate must be at least 1 byte/s and the slice positive\n");
    return 4;
  }
  // A slice is at least one byte.
  const double slice = std::max(1.0, rate * sliceMs / 1000.0);

  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = onStop;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  sigset_t blocked, waitMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGHUP);
  sigprocmask(SIG_BLOCK, &blocked, &waitMask);

  Pty a, b;
  if (!openPty(a) || !openPty(b)) {
    perror("pacer: pty");
    return 1;
  }
  printf("A %s\nB %s\n", a.name.c_str(), b.name.c_str());
  fflush(stdout);

  const double start = now();
  Direction dirs[2];
  dirs[0].from = a.master;
  dirs[0].to = b.master;
  dirs[1].from = b.master;
  dirs[1].to = a.master;
  for (Direction &d : dirs) {
    d.budget = slice;
    d.refilled = start;
  }

  while (!stopRequested) {
    struct pollfd fds[4];
    int count = 0;
    int readSlot[2] = {-1, -1};
    int writeSlot[2] = {-1, -1};
    double wait = -1;  // seconds; negative: until something happens
    const double t = now();
    for (int i = 0; i < 2; ++i) {
      Direction &d = dirs[i];
      refill(d, t, rate, slice);
      if (!d.pendingEmpty()) {
        writeSlot[i] = count;
        fds[count++] = {d.to, POLLOUT, 0};
      } else if (d.budget >= slice) {
        readSlot[i] = count;
        fds[count++] = {d.from, POLLIN, 0};
      } else {
        const double due = (slice - d.budget) / rate;
        if (wait < 0 || due < wait) wait = due;
      }
    }
    struct timespec timeout;
    if (wait >= 0) {
      timeout.tv_sec = static_cast<time_t>(wait);
      timeout.tv_nsec = static_cast<long>((wait - static_cast<double>(timeout.tv_sec)) * 1e9) + 1000;
      if (timeout.tv_nsec >= 1000000000L) {
        timeout.tv_sec += 1;
        timeout.tv_nsec -= 1000000000L;
      }
    }
    const int ready = ppoll(fds, static_cast<nfds_t>(count), wait >= 0 ? &timeout : nullptr, &waitMask);
    if (ready < 0) {
      if (errno == EINTR) continue;
      perror("pacer: ppoll");
      return 1;
    }
    const double after = now();
    for (int i = 0; i < 2; ++i) {
      Direction &d = dirs[i];
      refill(d, after, rate, slice);
      bool ok = true;
      if (readSlot[i] >= 0 && (fds[readSlot[i]].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        ok = take(d) && give(d);
      } else if (writeSlot[i] >= 0 && (fds[writeSlot[i]].revents & (POLLOUT | POLLHUP | POLLERR)) != 0) {
        ok = give(d);
      }
      if (!ok) {
        perror("pacer: relay");
        return 1;
      }
    }
  }

  const double elapsed = now() - start;
  fprintf(stderr, "pacer: %.1f s, A->B %llu bytes, B->A %llu bytes, limit %.0f bytes/s\n", elapsed,
          dirs[0].moved, dirs[1].moved, rate);
  return 0;
}
