// vornctl: asks a vornlink waiting for calls on a port, through the
// daemon's suspend pipe, for its state, to release or take back the port,
// or to stop.
//
//   vornctl [-s|-r|-e] portname
//   vornctl -l
//
// A daemon waiting on TCP has no suspend pipe and no port to lend: it
// registers its address in the spool (TcpListenerRecord); -l lists both
// kinds, and a port given as a TCP address names such a daemon.
//
// Exit codes: 0 done, 1 usage or configuration, 2 no daemon on the port
// (or it is busy with another client, or the port is on another machine),
// 3 the exchange broke off, 4 the daemon refused or failed.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/banner.h"
#include "support/process_state.h"
#include "config/config_file.h"
#include "ipc/local_sockets.h"
#include "ipc/suspend_pipe.h"

namespace {

constexpr size_t PORT_LIMIT = 63;
constexpr size_t PIPE_NAME_LIMIT = 263;

// How long a daemon busy with another client is waited for, and how long
// a reply may take (the daemon's own hand-over waits at most 20 seconds).
constexpr int BUSY_WAIT_MS = 3000;
constexpr int REPLY_WAIT_MS = 30000;

int usage(const char *program) {
  printf(
      "Usage:\t%s\t[-s|-r|-e] portname\n"
      "\t-s release the port, -r take it back, -e stop the daemon;\n"
      "\twithout an option: is the daemon active or suspended?\n",
      program);
  return 1;
}

const char *const helpText =
    "Usage: vornctl [-s | -r | -e] port\n"
    "       vornctl -l\n"
    "       vornctl -h | --help | -V | --version\n"
    "Asks the vornlink that waits for calls on a port (the modem file's\n"
    "\"device\", e.g. /dev/ttyS0 or COM1) to lend the port out or take it back.\n"
    "\n"
    "  (none)         report whether the daemon is active or suspended\n"
    "  -s             suspend: the daemon releases the port\n"
    "  -r             resume: the daemon takes the port back\n"
    "  -e             ask the daemon to end\n"
    "  -l             list the daemons waiting for calls: on a port (active or\n"
    "                 suspended) and on TCP (which cannot be lent)\n"
    "  -h, --help     show this text\n"
    "  -V, --version  show the version\n"
    "\n"
    "The configuration is read as the daemon reads it (VORNSYSRC, VORNUSRRC).\n"
    "Exit codes: 0 done, 1 usage or configuration, 2 no daemon waits on the\n"
    "port, 3 the exchange broke off, 4 refused.\n";

// --help and --version need no configuration; true when one was answered.
bool answeredInformation(int argc, char **argv) {
  if (argc != 2) return false;
  const std::string arg = argv[1];
  if (arg == "-h" || arg == "--help" || arg == "-?") {
    fputs(helpText, stdout);
    return true;
  }
  if (arg == "-V" || arg == "--version") {
    printf("vornctl (%s) %s\n", productName, versionText);
    return true;
  }
  return false;
}

int invalidPort(const char *port) {
  printf("invalid port '%s' specified.\n", port);
  return 1;
}

// The daemon waiting on TCP at the address ("127.0.0.1:540"; a bare port
// or ":port" matches any address), if there is one.
bool findTcpListener(const std::string &given, TcpListener &found) {
  std::string port = given;
  if (!port.empty() && port[0] == ':') port.erase(0, 1);
  const bool bare = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
  for (const TcpListener &listener : tcpListeners()) {
    const std::string own = listener.address.substr(listener.address.rfind(':') + 1);
    if (listener.address == given || (bare && own == port)) {
      found = listener;
      return true;
    }
  }
  return false;
}

void reportTcp(const TcpListener &listener) {
  printf("vornlink (pid %ld) is waiting on TCP %s, cannot be lent.\n", listener.pid,
         listener.address.c_str());
}

// A state query on a port's suspend pipe: 'A', 'W', another reply, or 0
// when no daemon answered.
char queryPort(const std::string &port);

// -l: every daemon of this spool waiting for calls.
int listDaemons() {
  int count = 0;
  for (const std::string &port : suspendPipePorts()) {
    const char state = queryPort(port);
    printf("vornlink on port '%s' is %s.\n", port.c_str(),
           state == 'A'   ? "active"
           : state == 'W' ? "suspended"
           : state == 0   ? "not answering (busy with another client?)"
                          : "in an unknown state");
    ++count;
  }
  for (const TcpListener &listener : tcpListeners()) {
    reportTcp(listener);
    ++count;
  }
  if (count == 0) {
    printf("No vornlink is waiting for calls.\n");
    return 2;
  }
  return 0;
}

// One byte each way; false when the exchange broke off.
bool sendByte(int fd, char byte) { return write(fd, &byte, 1) == 1; }
// Waits at most REPLY_WAIT_MS for the byte.
bool readByte(int fd, char &byte) {
  struct pollfd p = {fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, REPLY_WAIT_MS);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  ssize_t got;
  do {
    got = read(fd, &byte, 1);
  } while (got < 0 && errno == EINTR);
  return got == 1;
}

char queryPort(const std::string &port) {
  const int fd = pipeConnect(suspendPipeName(port.c_str()), BUSY_WAIT_MS);
  if (fd < 0) return 0;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  char reply = 0;
  if (!sendByte(fd, 'Q') || !readByte(fd, reply)) reply = 0;
  close(fd);
  return reply;
}

}  // namespace

int main(int argc, char **argv) {
  // A daemon that goes away mid-exchange must give an error, not a signal.
  signal(SIGPIPE, SIG_IGN);
  if (answeredInformation(argc, argv)) return 0;
  showBanner(argv);
  if (!loadConfiguration(B_VORNCTL)) return 1;
  if (argc < 2) return usage(argv[0]);
  if (strcmp(argv[1], "-l") == 0) return argc == 2 ? listDaemons() : usage(argv[0]);

  char command = 'Q';
  const char *verb = "query";
  const char *port;
  if (argv[1][0] == '-') {
    if (strlen(argv[1]) != 2 || argc < 3) return usage(argv[0]);
    switch (tolower(static_cast<unsigned char>(argv[1][1]))) {
      case 's':
        command = 'S';
        verb = "suspend";
        break;
      case 'r':
        command = 'R';
        verb = "resume";
        break;
      case 'e':
        command = 'E';
        verb = "exit";
        break;
      default:
        return usage(argv[0]);
    }
    port = argv[2];
  } else {
    port = argv[1];
  }
  if (strlen(port) > PORT_LIMIT) return invalidPort(port);

  // A daemon on another machine ("\\server\port") cannot be reached: its
  // suspend pipe is a local socket.
  if (strncmp(port, "\\\\", 2) == 0) {
    if (strchr(port + 2, '\\') == nullptr) return invalidPort(port);
    printf("Remote port control ('%s') is not supported on this platform.\n", port);
    return 2;
  }
  const std::string pipeName = suspendPipeName(port);
  if (pipeName.size() > PIPE_NAME_LIMIT) return invalidPort(port);

  // The daemon serves one client at a time: another one may hold it for a
  // moment.
  const int fd = pipeConnect(pipeName, BUSY_WAIT_MS);
  if (fd < 0) {
    const int error = errno;
    TcpListener listener;
    if (error != EBUSY && findTcpListener(port, listener)) {
      reportTcp(listener);
      if (command == 'Q') return 0;
      if (command == 'E')
        printf("It takes no requests: stop it with SIGTERM (kill %ld).\n", listener.pid);
      else
        printf("It has no port to %s.\n", verb);
      return 4;
    }
    errno = error;
    if (errno == EBUSY)
      printf("vornlink on port '%s' is busy with another client; try again later.\n", port);
    else
      printf("No port '%s' currently used by any vornlink.\n", port);
    return 2;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  if (command != 'Q') {
    printf("Waiting for vornlink on port '%s' to %s ... ", port, verb);
    fflush(stdout);
  }
  if (!sendByte(fd, command)) {
    printf("\nError sending message to vornlink.\n");
    close(fd);
    return 3;
  }
  char reply;
  if (!readByte(fd, reply)) {
    printf("\nError reading message from vornlink.\n");
    close(fd);
    return 3;
  }
  // A suspension the daemon could not complete: take it back, so that the
  // daemon does not wait for a resume nobody will send.
  if (command == 'S' && reply == 'E' && sendByte(fd, 'R')) {
    char ignored;
    readByte(fd, ignored);
  }
  close(fd);

  switch (reply) {
    case 'O':
      printf("OK\n");
      return 0;
    case 'W':
      printf("vornlink on port '%s' is suspended.\n", port);
      return 0;
    case 'A':
      printf("vornlink on port '%s' is active.\n", port);
      return 0;
    case 'B':
      printf("\nvornlink on port '%s' is busy and rejected request.\n", port);
      return 4;
    case 'E':
      printf("\nvornlink on port '%s' had a system error processing request.\n", port);
      return 4;
    default:
      printf("\nVORNLINK returned error code '%c'\n", reply);
      return 4;
  }
}
