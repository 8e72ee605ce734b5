// noiserelay -- a null-modem line between two ptys that damages what it
// passes: every byte may have a bit flipped, and may be lost, at set rates,
// drawn from a seed (one stream per direction), so a run can be repeated.
//
// Usage: noiserelay STATEFILE LINK1 LINK2 FLIPRATE DROPRATE SEED
//   LINK1 and LINK2 become symbolic links to the slave devices of two new
//   ptys; what one side writes comes out at the other, damaged. When both
//   are ready, STATEFILE is written with "ready". On SIGTERM or SIGINT the
//   relay ends, writing to standard output one line per direction:
//   "1>2 bytes B flipped F dropped D" and "2>1 ...". The slave sides are
//   held open by the relay, so a program that closes its line does not end
//   it.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "noiseproxy.h"

namespace {

volatile sig_atomic_t stopRequested = 0;
void onStop(int) { stopRequested = 1; }

[[noreturn]] void die(const std::string &what) {
  fprintf(stderr, "noiserelay: %s: %s\n", what.c_str(), strerror(errno));
  exit(2);
}

struct Pty {
  int master = -1;
  int slave = -1;
};

Pty openPty(const char *link) {
  Pty pty;
  pty.master = posix_openpt(O_RDWR | O_NOCTTY);
  if (pty.master < 0 || grantpt(pty.master) != 0 || unlockpt(pty.master) != 0) die("posix_openpt");
  const char *name = ptsname(pty.master);
  if (name == nullptr) die("ptsname");
  pty.slave = open(name, O_RDWR | O_NOCTTY);
  if (pty.slave < 0) die(name);
  struct termios mode;
  if (tcgetattr(pty.slave, &mode) == 0) {
    cfmakeraw(&mode);
    tcsetattr(pty.slave, TCSANOW, &mode);
  }
  unlink(link);
  if (symlink(name, link) != 0) die(link);
  fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK);
  return pty;
}

struct Direction {
  int from, to;
  noise::Filter filter;
  std::vector<unsigned char> queue;
  size_t sent = 0;
};

void readSome(Direction &d) {
  unsigned char buffer[4096];
  const ssize_t n = read(d.from, buffer, sizeof buffer);
  if (n > 0) d.filter.apply(buffer, static_cast<size_t>(n), d.queue);
}

void writeSome(Direction &d) {
  const ssize_t m = write(d.to, d.queue.data() + d.sent, d.queue.size() - d.sent);
  if (m <= 0) return;
  d.sent += static_cast<size_t>(m);
  if (d.sent == d.queue.size()) {
    d.queue.clear();
    d.sent = 0;
  }
}

void report(const char *name, const noise::Counts &c) {
  printf("%s bytes %llu flipped %llu dropped %llu\n", name, static_cast<unsigned long long>(c.bytes),
         static_cast<unsigned long long>(c.flipped), static_cast<unsigned long long>(c.dropped));
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: noiserelay STATEFILE LINK1 LINK2 FLIPRATE DROPRATE SEED\n");
    return 2;
  }
  noise::Settings settings;
  settings.rate = strtod(argv[4], nullptr);
  settings.dropRate = strtod(argv[5], nullptr);
  settings.seed = strtoull(argv[6], nullptr, 10);
  settings.flip = true;
  settings.drop = false;
  settings.duplicate = false;
  settings.insert = false;
  noise::Settings back = settings;
  back.seed = settings.seed + 1000;

  struct sigaction action {};
  action.sa_handler = onStop;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const Pty one = openPty(argv[2]);
  const Pty two = openPty(argv[3]);
  FILE *state = fopen(argv[1], "w");
  if (state == nullptr) die(argv[1]);
  fputs("ready\n", state);
  fclose(state);

  Direction ab{one.master, two.master, noise::Filter(settings), {}, 0};
  Direction ba{two.master, one.master, noise::Filter(back), {}, 0};
  // A queue that the other side does not read stops reading from its
  // source, as a line would.
  constexpr size_t QUEUE_LIMIT = 64 * 1024;
  while (stopRequested == 0) {
    struct pollfd p[2] = {{one.master, 0, 0}, {two.master, 0, 0}};
    if (ab.queue.size() - ab.sent < QUEUE_LIMIT) p[0].events |= POLLIN;
    if (ba.sent < ba.queue.size()) p[0].events |= POLLOUT;
    if (ba.queue.size() - ba.sent < QUEUE_LIMIT) p[1].events |= POLLIN;
    if (ab.sent < ab.queue.size()) p[1].events |= POLLOUT;
    if (poll(p, 2, 200) < 0) {
      if (errno == EINTR) continue;
      die("poll");
    }
    if (p[0].revents & POLLIN) readSome(ab);
    if (p[1].revents & POLLIN) readSome(ba);
    if (p[1].revents & POLLOUT) writeSome(ab);
    if (p[0].revents & POLLOUT) writeSome(ba);
    // A side with no program on it reports a hang-up: wait a little
    // rather than spin.
    if (((p[0].revents | p[1].revents) & (POLLHUP | POLLERR)) != 0 &&
        ((p[0].revents | p[1].revents) & (POLLIN | POLLOUT)) == 0)
      usleep(20000);
  }
  report("1>2", ab.filter.counts());
  report("2>1", ba.filter.counts());
  unlink(argv[2]);
  unlink(argv[3]);
  return 0;
}
