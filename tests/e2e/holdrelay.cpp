// holdrelay -- joins two line ends and stops passing one direction after a
// given number of bytes: a test fixture that freezes a conversation at a
// known point in the middle of a file.
//
// Usage: holdrelay [-f] STATEFILE HOLD END1 END2
//   END is one of
//     pty:LINK          a pty whose slave device LINK (a symbolic link) names
//     tcp-listen:PORT   a TCP port on 127.0.0.1 (0: the system chooses)
//     tcp:PORT          connect to 127.0.0.1:PORT
//     unix-listen:PATH  a Unix-domain stream socket
//     unix:PATH         connect to a Unix-domain stream socket
//   Bytes from END1 to END2 pass until HOLD of them have passed (0: never
//   hold); then END1 is no longer read, so its writer blocks once the
//   buffers are full. END2 to END1 always passes. SIGUSR1 ends the hold:
//   everything passes from then on.
//   With -f (freeze) the hold is a dead line instead: from then on both
//   ends are read and what they write is dropped, so that neither side
//   receives another byte while its writes still go out.
//
// When every end is ready (listening or created), STATEFILE is written with
// "ready" and the two TCP ports (0 for other ends). The connecting ends
// connect after END1 has a peer. When the hold begins, STATEFILE.held is
// created. When either side closes or fails, both are closed and the
// program ends. ptys are kept open on the slave side too, so a program
// that closes its line does not end the relay.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "files/files.h"

namespace {

volatile sig_atomic_t releaseRequested = 0;
void onRelease(int) { releaseRequested = 1; }

struct End {
  std::string kind;  // pty, tcp-listen, tcp, unix-listen, unix
  std::string where;
  int listenFd = -1;
  int fd = -1;       // the data descriptor
  int slaveFd = -1;  // pty: our own hold on the slave side
  unsigned port = 0;
};

[[noreturn]] void die(const std::string &what) {
  fprintf(stderr, "holdrelay: %s: %s\n", what.c_str(), strerror(errno));
  exit(2);
}

bool parse(const char *text, End &end) {
  const char *colon = strchr(text, ':');
  if (colon == nullptr) return false;
  end.kind.assign(text, colon);
  end.where = colon + 1;
  return end.kind == "pty" || end.kind == "tcp-listen" || end.kind == "tcp" || end.kind == "unix-listen" ||
         end.kind == "unix";
}

sockaddr_in loopback(unsigned port) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

sockaddr_un unixPath(const std::string &path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    die(path);
  }
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Makes the end ready: a pty with its link, or a listening socket.
void prepare(End &end) {
  if (end.kind == "pty") {
    end.fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (end.fd < 0 || grantpt(end.fd) != 0 || unlockpt(end.fd) != 0) die("pty");
    const char *name = ptsname(end.fd);
    if (name == nullptr) die("ptsname");
    end.slaveFd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (end.slaveFd < 0) die(name);
    termios mode;
    if (tcgetattr(end.slaveFd, &mode) == 0) {
      cfmakeraw(&mode);
      tcsetattr(end.slaveFd, TCSANOW, &mode);
    }
    unlink(end.where.c_str());
    if (symlink(name, end.where.c_str()) != 0) die(end.where);
  } else if (end.kind == "tcp-listen") {
    end.listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(end.listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // A small, fixed receive buffer: a held writer blocks soon.
    const int size = 65536;
    setsockopt(end.listenFd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in address = loopback(static_cast<unsigned>(atoi(end.where.c_str())));
    if (bind(end.listenFd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(end.listenFd, 1) != 0)
      die("tcp-listen " + end.where);
    socklen_t length = sizeof address;
    getsockname(end.listenFd, reinterpret_cast<sockaddr *>(&address), &length);
    end.port = ntohs(address.sin_port);
  } else if (end.kind == "unix-listen") {
    end.listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = unixPath(end.where);
    unlink(end.where.c_str());
    if (bind(end.listenFd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        listen(end.listenFd, 1) != 0)
      die("unix-listen " + end.where);
  }
}

// Gives the end its peer: accepts, or connects.
void establish(End &end) {
  if (end.listenFd >= 0) {
    end.fd = accept4(end.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (end.fd < 0) die("accept " + end.where);
    close(end.listenFd);
    end.listenFd = -1;
  } else if (end.kind == "tcp") {
    end.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(static_cast<unsigned>(atoi(end.where.c_str())));
    if (connect(end.fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
      die("connect " + end.where);
  } else if (end.kind == "unix") {
    end.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = unixPath(end.where);
    if (connect(end.fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
      die("connect " + end.where);
  }
}

void writeState(const std::string &name, const std::string &text) {
  const std::string temp = name + ".new";
  FILE *file = fopen(temp.c_str(), "w");
  if (file == nullptr) die(temp);
  fputs(text.c_str(), file);
  if (fclose(file) != 0 || rename(temp.c_str(), name.c_str()) != 0) die(name);
}

}  // namespace

int main(int argc, char **argv) {
  const bool freeze = argc > 1 && strcmp(argv[1], "-f") == 0;
  if (freeze) {
    --argc;
    ++argv;
  }
  if (argc != 5) {
    fprintf(stderr, "Usage: holdrelay [-f] STATEFILE HOLD END1 END2\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  struct sigaction release = {};
  release.sa_handler = onRelease;  // no SA_RESTART: poll returns at once
  sigaction(SIGUSR1, &release, nullptr);
  // SIGUSR1 comes through only while the relay waits in ppoll.
  sigset_t blocked, waiting;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigprocmask(SIG_BLOCK, &blocked, &waiting);
  sigdelset(&waiting, SIGUSR1);
  const std::string state = argv[1];
  unsigned long long hold = strtoull(argv[2], nullptr, 10);
  End ends[2];
  if (!parse(argv[3], ends[0]) || !parse(argv[4], ends[1])) {
    fprintf(stderr, "holdrelay: unknown end\n");
    return 2;
  }
  prepare(ends[0]);
  prepare(ends[1]);
  writeState(state, "ready " + std::to_string(ends[0].port) + " " + std::to_string(ends[1].port) + "\n");
  establish(ends[0]);
  establish(ends[1]);

  unsigned long long passed = 0;  // bytes from end 1 to end 2
  bool held = false;
  char buffer[16384];
  for (;;) {
    if (releaseRequested) {
      held = false;
      hold = 0;
    }
    pollfd watch[2];
    for (int i = 0; i < 2; ++i) {
      watch[i].fd = ends[i].fd;
      watch[i].events = POLLRDHUP;
      if (i == 1 || !held || freeze) watch[i].events |= POLLIN;
      watch[i].revents = 0;
    }
    if (ppoll(watch, 2, nullptr, &waiting) < 0) {
      if (errno == EINTR) continue;
      die("poll");
    }
    bool closed = false;
    for (int i = 0; i < 2 && !closed; ++i) {
      const short got = watch[i].revents;
      if (got == 0) continue;
      if ((got & POLLIN) != 0) {
        size_t room = sizeof buffer;
        if (i == 0 && hold > 0 && !held && hold - passed < room) room = static_cast<size_t>(hold - passed);
        const ssize_t n = read(ends[i].fd, buffer, room);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // A pty reports EIO while its slave side is not open: not an end.
        if (n < 0 && errno == EIO && ends[i].kind == "pty") continue;
        if (n > 0 && held && freeze) continue;  // swallowed by the dead line
        if (n <= 0 || !writeAll(ends[1 - i].fd, buffer, static_cast<size_t>(n))) {
          closed = true;
          break;
        }
        if (i == 0) {
          passed += static_cast<unsigned long long>(n);
          if (hold > 0 && passed >= hold && !held) {
            held = true;
            writeState(state + ".held", std::to_string(passed) + "\n");
          }
        }
      } else if ((got & (POLLRDHUP | POLLERR)) != 0 || ((got & POLLHUP) != 0 && ends[i].kind != "pty")) {
        closed = true;
      }
    }
    if (closed) break;
  }
  for (End &end : ends) {
    if (end.fd >= 0) close(end.fd);
    if (end.slaveFd >= 0) close(end.slaveFd);
    if (end.kind == "pty") unlink(end.where.c_str());
  }
  return 0;
}
