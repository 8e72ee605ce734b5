// The modem emulator as a program, for tests that run daemons as processes.
//
//   modememu [--speed N] [--noecho] [--connect-delay MS] [--ring-interval MS]
//            [--number NUMBER=TARGET]... [--incoming PATH] [--device-file PATH]
//
// TARGET is unix:PATH, tcp:HOST:PORT or a scripted result (BUSY, NO CARRIER,
// NO DIALTONE, NO ANSWER). --incoming listens on a Unix socket: each
// connection is an incoming call that rings the port. The pty's slave name
// is printed on standard output (and written to --device-file). The program
// runs until SIGTERM or SIGINT and then lists the commands it received on
// standard error.
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "modememu.h"

namespace {

int usage() {
  fprintf(stderr,
          "usage: modememu [--speed N] [--noecho] [--connect-delay MS] [--ring-interval MS]\n"
          "                [--number NUMBER=TARGET]... [--incoming PATH] [--device-file PATH]\n");
  return 2;
}

bool parseTarget(const std::string &text, modememu::Target &target) {
  if (text.rfind("unix:", 0) == 0) {
    target = modememu::Target::unixSocket(text.substr(5));
    return true;
  }
  if (text.rfind("tcp:", 0) == 0) {
    const std::string rest = text.substr(4);
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos) return false;
    target = modememu::Target::tcp(rest.substr(0, colon),
                                   static_cast<unsigned short>(atoi(rest.c_str() + colon + 1)));
    return true;
  }
  if (text.empty()) return false;
  target = modememu::Target::scripted(text);
  return true;
}

int listenOn(const std::string &path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof address.sun_path) return -1;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char **argv) {
  modememu::Options options;
  std::string incoming, deviceFile;
  std::vector<std::pair<std::string, modememu::Target>> numbers;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--noecho") {
      options.echo = false;
    } else if (arg == "--speed" && hasValue) {
      options.connectSpeed = static_cast<unsigned>(atoi(argv[++i]));
    } else if (arg == "--connect-delay" && hasValue) {
      options.connectDelayMs = atoi(argv[++i]);
    } else if (arg == "--ring-interval" && hasValue) {
      options.ringIntervalMs = atoi(argv[++i]);
    } else if (arg == "--incoming" && hasValue) {
      incoming = argv[++i];
    } else if (arg == "--device-file" && hasValue) {
      deviceFile = argv[++i];
    } else if (arg == "--number" && hasValue) {
      const std::string spec = argv[++i];
      const size_t equals = spec.find('=');
      modememu::Target target;
      if (equals == std::string::npos || !parseTarget(spec.substr(equals + 1), target)) return usage();
      numbers.emplace_back(spec.substr(0, equals), target);
    } else {
      return usage();
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);

  modememu::Emulator modem(options);
  for (auto &[number, target] : numbers) modem.addNumber(number, target);
  if (signalFd < 0 || !modem.start()) {
    perror("modememu");
    return 1;
  }
  const int listener = incoming.empty() ? -1 : listenOn(incoming);
  if (!incoming.empty() && listener < 0) {
    perror(incoming.c_str());
    return 1;
  }
  printf("%s\n", modem.device().c_str());
  fflush(stdout);
  if (!deviceFile.empty()) {
    const std::string temporary = deviceFile + ".tmp";
    std::ofstream(temporary) << modem.device() << "\n";
    rename(temporary.c_str(), deviceFile.c_str());
  }

  for (;;) {
    struct pollfd p[2] = {{signalFd, POLLIN, 0}, {listener, POLLIN, 0}};
    if (poll(p, listener >= 0 ? 2 : 1, -1) < 0) continue;
    if (p[0].revents & POLLIN) break;
    if (listener >= 0 && (p[1].revents & POLLIN)) {
      const int caller = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (caller >= 0) modem.ring(caller);
    }
  }
  modem.stop();
  if (!incoming.empty()) unlink(incoming.c_str());
  for (const std::string &command : modem.commands()) fprintf(stderr, "modememu: %s\n", command.c_str());
  return 0;
}
