// Sockets standing in for named pipes, and TCP helpers. See pipesock.h.
#include "ipc/local_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <dirent.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "config/config_file.h"
#include "log/log.h"
#include "support/sleep.h"
#include "support/string_util.h"
#include "support/wake.h"

namespace {

// Maps pipe names to Unix sockets in a private directory under the spool directory, and offers
// listening and connecting over those sockets and TCP. A server claims a pipe through a locked
// file beside the socket and keeps the claim while it stops and resumes listening; a client whose
// connection fails probes that claim to tell a busy server from an absent one. SocketServer goes
// from openPipe or openTcp through accept, which listens again when needed, to close. The same
// directory holds locked records of TCP listeners, and the listing functions judge by the locks
// which entries are live.
constexpr std::string_view LOCK_SUFFIX = "%lock";  // never made by the encoding

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// "\pipe\" at the start, either separator, any case; the length of it or 0.
size_t pipePrefix(std::string_view name) {
  if (name.size() < 6 || !isSeparator(name[0]) || !isSeparator(name[5])) return 0;
  return equalNoCase(name.substr(1, 4), "pipe") ? 6 : 0;
}

// Empty when no spool directory is set; callers treat that as having no pipes.
std::string pipeDirectory() {
  if (node.spooldir == nullptr) return {};
  std::string dir = node.spooldir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/pipes";
}

// Creates the private pipe directory, or checks the one that is there.
bool ensurePipeDirectory(const std::string &dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  // lstat rather than stat, so a symbolic link under this name fails the directory test instead of
  // leading elsewhere.
  if (lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    printmsg(0, "%s is not a directory of this user; named pipes refused", dir.c_str());
    errno = EACCES;
    return false;
  }
  // An existing directory with group or other bits is tightened: for 0755, the mask leaves 055, so
  // it becomes 0700.
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

// Another process holds the claim on a pipe.
bool pipeClaimed(const std::string &path) {
  const std::string lock = path + std::string(LOCK_SUFFIX);
  const int fd = open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // F_OFD_GETLK only asks: l_type becomes F_UNLCK if a read lock could be taken, otherwise it
  // describes the conflicting lock. The owner's write lock conflicts, and the zero l_len covers
  // the whole file.
  struct flock probe = {};
  probe.l_type = F_RDLCK;
  probe.l_whence = SEEK_SET;
  const bool held = fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

// Opens the claim file of a pipe and takes its lock; the descriptor, or -1
// (errno EBUSY when another process holds it). The owner removes the file
// under its lock when it closes, so a claim taken on a file that is no
// longer under that name counts for nothing and is taken again.
int claimPipe(const std::string &lock) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    // There is no O_EXCL because a lock file left by a dead server is reused: the lock counts, not
    // the file's existence.
    const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    // The lock belongs to the open file description, not the process. pipeClaimed opens and closes
    // this same file, and with a classic record lock that close would drop the claim if the owner
    // itself made the probe.
    struct flock claim = {};
    claim.l_type = F_WRLCK;
    claim.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &claim) != 0) {
      const int error = errno;
      ::close(fd);
      errno = (error == EAGAIN || error == EACCES) ? EBUSY : error;
      return -1;
    }
    struct stat held, named;
    if (fstat(fd, &held) == 0 && lstat(lock.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return fd;
    ::close(fd);  // removed (or replaced) by its last owner meanwhile
  }
  errno = EBUSY;
  return -1;
}

bool unixAddress(const std::string &path, sockaddr_un &address) {
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // sun_path holds 108 bytes on Linux and the terminating zero must fit, so a path of 107 bytes
  // passes and one of 108 fails.
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Turns off Nagle's algorithm so that small writes leave at once. A failure is ignored, as the
// connection works without it.
void noDelay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool validPort(std::string_view text, unsigned short &port, bool zeroAllowed) {
  // Five digits at most keep value at or below 99999, so it cannot overflow before the range test.
  // port is written only on success.
  if (text.empty() || text.size() > 5) return false;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value > 65535 || (value == 0 && !zeroAllowed)) return false;
  port = static_cast<unsigned short>(value);
  return true;
}

// Splits "[v6]:port", "host:port" or "host"; a text with more than one ':'
// and no brackets is an IPv6 address without a port.
bool splitAddress(std::string_view text, std::string &host, std::string_view &portText) {
  portText = {};
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    // "[::1]:4000" gives host "::1" and port text "4000"; "[::1]" leaves the port text empty,
    // which tells the caller that none was given.
    host = std::string(text.substr(1, close - 1));
    const std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return true;
    if (rest[0] != ':') return false;
    portText = rest.substr(1);
    return !portText.empty();
  }
  const size_t colon = text.rfind(':');
  // find and rfind agree only for a single colon: "::1" is taken whole as the host, "alpha:4000"
  // is split, and "alpha:" fails below because its port is missing.
  if (colon == std::string_view::npos || text.find(':') != colon) {
    host = std::string(text);
    return true;
  }
  host = std::string(text.substr(0, colon));
  portText = text.substr(colon + 1);
  return !portText.empty();
}

}  // namespace

// Encodes the part after the prefix as one file name. ASCII letters are lower-cased and either
// separator becomes %5C, so "\PIPE\VORNLINK\ZZ" and "/pipe/vornlink/zz" both end in
// "vornlink%5Czz" and meet at the same socket. On failure the result is empty and errno gives the
// reason.
std::string pipeSocketPath(std::string_view pipeName) {
  const size_t prefix = pipePrefix(pipeName);
  if (prefix == 0 || pipeName.size() == prefix) {
    errno = EINVAL;
    return {};
  }
  const std::string dir = pipeDirectory();
  if (dir.empty()) {
    errno = ENOENT;
    return {};
  }
  static const char hex[] = "0123456789ABCDEF";
  std::string file;
  for (size_t i = prefix; i < pipeName.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(pipeName[i]);
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    // A dot in first place is escaped, so the result is never "." or ".." or a hidden file.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                       (c == '.' && !file.empty());
    if (plain) {
      file += static_cast<char>(c);
    } else {
      // A percent sign in the name is escaped too, as %25, so each % in the result starts two hex
      // digits. That keeps "%lock" and "%tcp." apart from encoded names and lets suspendPipePorts
      // decode them.
      file += '%';
      file += hex[c >> 4];
      file += hex[c & 15];
    }
  }
  const std::string path = dir + "/" + file;
  sockaddr_un address;
  // 255 is the Linux limit for one file name, and the longer name of the lock file has to fit.
  // address is filled only to test the length of the whole path.
  if (file.size() + LOCK_SUFFIX.size() > 255 || !unixAddress(path, address)) {
    errno = ENAMETOOLONG;
    return {};
  }
  return path;
}

bool splitRemotePipeName(std::string_view name, std::string &server, std::string &pipe) {
  if (name.size() < 3 || !isSeparator(name[0]) || !isSeparator(name[1])) return false;
  const std::string_view rest = name.substr(2);
  size_t end = 0;
  while (end < rest.size() && !isSeparator(rest[end])) ++end;
  if (end == 0 || end == rest.size()) return false;
  server = std::string(rest.substr(0, end));
  pipe = std::string(rest.substr(end));
  return pipePrefix(pipe) != 0 && pipe.size() > 6;
}

// The kernel supplies the peer's user id, so nothing the client sends matters. Root and the
// effective user of this process pass; unreadable credentials count as a refusal.
bool pipePeerTrusted(int fd) {
  struct ucred credentials;
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == 0 || credentials.uid == geteuid();
}

bool splitHostPort(std::string_view text, unsigned short defaultPort, std::string &host,
                   unsigned short &port) {
  std::string_view portText;
  if (!splitAddress(text, host, portText) || host.empty()) return false;
  // The default stands only when the text has no port; an explicit port 0 is refused.
  port = defaultPort;
  return portText.empty() || validPort(portText, port, false);
}

bool splitListenAddress(std::string_view text, std::string &address, unsigned short &port) {
  std::string_view portText;
  if (text.find(':') == std::string_view::npos) {
    address = "127.0.0.1";
    portText = text;
  } else if (!splitAddress(text, address, portText) || portText.empty()) {
    return false;
  }
  if (address.empty()) address = "127.0.0.1";
  return validPort(portText, port, true);
}

namespace {

// "address:port" of an IPv4 or IPv6 socket address, or "" for another kind.
std::string inetName(const sockaddr_storage &address) {
  char host[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto *in = reinterpret_cast<const sockaddr_in *>(&address);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&address);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    // The brackets keep the port's colon distinct, so splitAddress can take the text apart again.
    std::string text = "[";
    text += host;
    text += "]:";
    text += std::to_string(ntohs(in6->sin6_port));
    return text;
  }
  return {};
}

}  // namespace

// A Unix socket peer has no inet name, so its user id is given instead, as in "local user 1000".
std::string peerName(int fd) {
  sockaddr_storage address;
  socklen_t length = sizeof address;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) return "unknown";
  if (std::string name = inetName(address); !name.empty()) return name;
  struct ucred credentials;
  socklen_t credLength = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &credLength) == 0)
    return "local user " + std::to_string(credentials.uid);
  return "local";
}

// Empty for a negative descriptor, a failed call or a Unix socket.
std::string localName(int fd) {
  sockaddr_storage address;
  socklen_t length = sizeof address;
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) return {};
  return inetName(address);
}

SocketServer::~SocketServer() { close(); }

// The claim is taken before kind_ is set. If another server has the pipe, kind_ is still none and
// that server's files are left alone; once kind_ is set, a failure to listen is undone through
// close().
bool SocketServer::openPipe(std::string_view pipeName, bool oneClient) {
  close();
  const std::string path = pipeSocketPath(pipeName);
  if (path.empty()) return false;
  if (!ensurePipeDirectory(path.substr(0, path.rfind('/')))) return false;

  const int lockFd = claimPipe(path + std::string(LOCK_SUFFIX));
  if (lockFd < 0) return false;
  sockaddr_un address;
  if (!unixAddress(path, address)) {
    ::close(lockFd);
    return false;
  }
  kind_ = Kind::pipe;
  // A forked child inherits a copy of this object; comparing owner_ with getpid() in close() keeps
  // that copy from deleting the parent's files.
  owner_ = getpid();
  oneClient_ = oneClient;
  lockFd_ = lockFd;
  path_ = path;
  memcpy(&address_, &address, sizeof address);
  addressLength_ = sizeof address;
  port_ = 0;
  return listenOrClose();
}

bool SocketServer::openTcp(std::string_view listenAddress, bool oneClient) {
  close();
  std::string host;
  unsigned short port = 0;
  if (!splitListenAddress(listenAddress, host, port)) {
    errno = EINVAL;
    return false;
  }
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo *found = nullptr;
  const std::string portText = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), portText.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    printmsg(1, "SocketServer: %s: %s", host.c_str(), gai_strerror(rc));
    errno = EADDRNOTAVAIL;
    return false;
  }
  // Only the first address the resolver returns is used.
  memcpy(&address_, found->ai_addr, found->ai_addrlen);
  addressLength_ = found->ai_addrlen;
  freeaddrinfo(found);
  kind_ = Kind::tcp;
  oneClient_ = oneClient;
  if (!listenOrClose()) return false;
  // Listen again on the same port, even when the system chose it.
  sockaddr_storage bound;
  socklen_t length = sizeof bound;
  if (getsockname(listenFd_, reinterpret_cast<sockaddr *>(&bound), &length) == 0) {
    memcpy(&address_, &bound, length);
    addressLength_ = length;
    // If port 0 was asked for and the system assigned 40123, port_ becomes 40123, converted from
    // network byte order.
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
  }
  return true;
}

// The system calls in close() may overwrite errno, so the cause of the failure is carried across
// it.
bool SocketServer::listenOrClose() {
  if (listenNow()) return true;
  const int error = errno;
  close();
  errno = error;
  return false;
}

// Builds a listening socket from address_, for the first open and again when accept or listen
// resumes after stopListening. listenFd_ is set only after every step has succeeded, so a failed
// call can be repeated.
bool SocketServer::listenNow() {
  const int family = kind_ == Kind::pipe ? AF_UNIX : address_.ss_family;
  const int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (kind_ == Kind::pipe) {
    // We hold the claim: whatever socket file is there is stale or ours.
    unlink(path_.c_str());
    // On Linux the socket's mode before bind shapes the mode of the file that bind creates, so the
    // file is narrow from the start; the chmod below sets the same mode by name.
    fchmod(fd, 0600);
  } else {
    const int on = 1;
    // Without this, binding the port again could fail while earlier connections linger in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  if (bind(fd, reinterpret_cast<const sockaddr *>(&address_), addressLength_) != 0 ||
      (kind_ == Kind::pipe && chmod(path_.c_str(), 0600) != 0) || ::listen(fd, listenBacklog()) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return false;
  }
  listenFd_ = fd;
  return true;
}

int SocketServer::listenBacklog() const {
  // A one-client pipe refuses the others at once; TCP callers waiting
  // together are chosen among (lines/stream_line.cpp), then the others closed.
  if (oneClient_ && kind_ == Kind::pipe) return 0;
  return 8;
}

// Takes the next usable client without waiting. EAGAIN means the queue is empty, which accept
// answers by polling again.
int SocketServer::acceptQueued() {
  for (;;) {
    const int client = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) {
      // One caller gave up, or a signal came in; the listening socket is still good, so the queue
      // is tried again.
      if (errno == ECONNABORTED || errno == EINTR) continue;
      if (errno == EWOULDBLOCK) errno = EAGAIN;
      return -1;
    }
    if (kind_ == Kind::pipe && !pipePeerTrusted(client)) {
      printmsg(1, "SocketServer: refused %s on %s", peerName(client).c_str(), path_.c_str());
      ::close(client);
      continue;
    }
    if (kind_ == Kind::tcp) noDelay(client);
    return client;
  }
}

// A server that has stopped listening answers EAGAIN like one with an empty queue; unlike accept,
// this does not start it listening again.
int SocketServer::acceptWaiting() {
  if (listenFd_ < 0) {
    errno = EAGAIN;
    return -1;
  }
  return acceptQueued();
}

// Does nothing unless the server takes one client. For a pipe, the claim and the socket file stay,
// so pipeConnect meets a refused connection with a held claim and reports busy.
void SocketServer::stopListening() {
  if (!oneClient_ || listenFd_ < 0) return;
  ::close(listenFd_);
  listenFd_ = -1;
}

// With wakeable set the wait goes through pollWithWake and cancelFd is not looked at; otherwise a
// readable cancelFd ends it with ECANCELED. Running out of time gives ETIMEDOUT.
int SocketServer::accept(int timeoutMs, bool wakeable, int cancelFd, bool keepListening) {
  if (kind_ == Kind::none) {
    errno = EBADF;
    return -1;
  }
  if (listenFd_ < 0 && !listenNow()) return -1;
  const long long deadline = timeoutMs < 0 ? -1 : steadyMs() + timeoutMs;
  for (;;) {
    const int wait = msUntil(deadline);
    int rc;
    if (wakeable) {
      rc = pollWithWake(listenFd_, POLLIN, wait);
      if (rc < 0) {
        if (wakePending()) errno = EINTR;
        return -1;
      }
    } else {
      // poll ignores a negative descriptor, so a cancelFd of -1 means no cancelling. It is tested
      // before the client, so cancelling wins when both are ready.
      struct pollfd p[2] = {{listenFd_, POLLIN, 0}, {cancelFd, POLLIN, 0}};
      rc = poll(p, 2, wait);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return -1;
      if (p[1].revents != 0) {
        errno = ECANCELED;
        return -1;
      }
    }
    if (rc == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    const int client = acceptQueued();
    if (client < 0) {
      // The caller that ended the poll has gone or was refused. Waiting goes on against the same
      // deadline, so such callers do not extend it.
      if (errno == EAGAIN) continue;
      return -1;
    }
    // Busy until the next accept: further clients are refused at once.
    if (!keepListening) stopListening();
    return client;
  }
}

bool SocketServer::listen() {
  if (kind_ == Kind::none) {
    errno = EBADF;
    return false;
  }
  return listenFd_ >= 0 || listenNow();
}

// May be called repeatedly or on an object never opened. lockFd_ is closed last: releasing the
// claim sooner would let a new server bind and then lose its files to these unlinks.
void SocketServer::close() {
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  if (kind_ == Kind::pipe && owner_ == getpid()) {
    // The socket file, then the claim file, go while the claim is held.
    unlink(path_.c_str());
    if (lockFd_ >= 0) unlink((path_ + std::string(LOCK_SUFFIX)).c_str());
  }
  if (lockFd_ >= 0) ::close(lockFd_);
  lockFd_ = -1;
  kind_ = Kind::none;
  path_.clear();
  port_ = 0;
}

// waitMs limits the wait for a busy local pipe; a remote name goes to tcpConnect with 30 seconds
// of its own.
int pipeConnect(std::string_view name, int waitMs) {
  std::string server, pipe;
  if (splitRemotePipeName(name, server, pipe)) {
    if (!equalNoCase(pipe.substr(1), "pipe\\uucp") && !equalNoCase(pipe.substr(1), "pipe/uucp")) {
      errno = ENOENT;  // only the UUCP pipe is served across the network
      return -1;
    }
    return tcpConnect(server, UUCP_TCP_PORT, 30000);
  }
  const std::string path = pipeSocketPath(name);
  sockaddr_un address;
  if (path.empty() || !unixAddress(path, address)) return -1;

  const long long deadline = steadyMs() + (waitMs > 0 ? waitMs : 0);
  for (;;) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A Unix socket does not answer EINPROGRESS: a full queue gives EAGAIN at once, so there is no
    // completion to wait for.
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) return fd;
    int error = errno;
    ::close(fd);
    // A server that holds the claim but is not listening (serving its one
    // client, or between unlinking and binding its socket again) is busy.
    if (error == ECONNREFUSED || error == EAGAIN || error == ENOENT)
      error = pipeClaimed(path) ? EBUSY : ENOENT;
    // The test follows an attempt, so a waitMs of 0 still tries once. Only EBUSY is retried: with
    // waitMs 250 and a server that stays busy, the pauses are about 100, 100 and 50 ms.
    if (error != EBUSY || steadyMs() >= deadline) {
      errno = error;
      return -1;
    }
    // Wait for the server to take clients again.
    if (!sleepMilliseconds(msUntil(deadline) < 100 ? msUntil(deadline) : 100)) {
      errno = EINTR;
      return -1;
    }
  }
}

// Tries the host's addresses in the resolver's order under one deadline, set after the lookup. The
// descriptor returned is still non-blocking.
int tcpConnect(const std::string &host, unsigned short port, int timeoutMs) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo *found = nullptr;
  const std::string portText = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), portText.c_str(), &hints, &found);
  if (rc != 0) {
    printmsg(1, "tcpConnect: %s: %s", host.c_str(), gai_strerror(rc));
    errno = EHOSTUNREACH;
    return -1;
  }
  const long long deadline = steadyMs() + timeoutMs;
  int error = EHOSTUNREACH;
  for (const addrinfo *a = found; a != nullptr; a = a->ai_next) {
    const int fd = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      error = errno;
      continue;
    }
    int result = connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    if (result == EINPROGRESS) {
      const int ready = pollWithWake(fd, POLLOUT, msUntil(deadline));
      if (ready > 0) {
        // Being writable only says that the attempt has ended; SO_ERROR says how, with 0 for
        // connected or an error such as ECONNREFUSED.
        socklen_t length = sizeof result;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &length) != 0) result = errno;
      } else if (ready == 0) {
        result = ETIMEDOUT;
      } else {
        ::close(fd);
        freeaddrinfo(found);
        // A wake gives up the whole call, including addresses not yet tried.
        errno = wakePending() ? EINTR : EIO;
        return -1;
      }
    }
    if (result == 0) {
      freeaddrinfo(found);
      noDelay(fd);
      return fd;
    }
    ::close(fd);
    error = result;
    if (steadyMs() >= deadline) break;
  }
  freeaddrinfo(found);
  errno = error;
  return -1;
}

namespace {

constexpr std::string_view TCP_RECORD_PREFIX = "%tcp.";  // never made by the encoding

// A record's lock is held by a live daemon.
bool recordHeld(int fd) {
  // flock conflicts between separate opens even within one process, so a daemon finds its own
  // record held too. The shared mode lets several readers probe at once without taking each other
  // for the owner.
  if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
    flock(fd, LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

}  // namespace

// The exclusive lock on fd_ marks the record as live, so fd_ stays open until remove(): once the
// lock is gone, tcpListeners deletes the file.
bool TcpListenerRecord::record(const std::string &address, unsigned short port) {
  remove();
  const std::string dir = pipeDirectory();
  if (dir.empty()) {
    errno = ENOENT;
    return false;
  }
  if (!ensurePipeDirectory(dir)) return false;
  // Written and locked under another name, then renamed: a reader never
  // finds it unlocked and takes it for stale.
  const std::string path = dir + "/" + std::string(TCP_RECORD_PREFIX) + std::to_string(getpid());
  // The "-" keeps this name outside TCP_RECORD_PREFIX, so tcpListeners passes over a record still
  // being written.
  const std::string building = dir + "/%tcp-new." + std::to_string(getpid());
  const int fd = open(building.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string text = address + ":" + std::to_string(port) + "\n";
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 ||
      write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      rename(building.c_str(), path.c_str()) != 0) {
    const int error = errno;
    close(fd);
    unlink(building.c_str());
    errno = error;
    return false;
  }
  fd_ = fd;
  path_ = path;
  owner_ = getpid();
  return true;
}

// In a forked child only the descriptor is closed: the file belongs to the process that wrote it,
// and the lock lasts while that process keeps its own copy open.
void TcpListenerRecord::remove() {
  if (fd_ < 0) return;
  if (owner_ == getpid()) unlink(path_.c_str());
  close(fd_);
  fd_ = -1;
  path_.clear();
}

// Lists the live records and deletes, on the way, those whose lock is free.
std::vector<TcpListener> tcpListeners() {
  std::vector<TcpListener> found;
  const std::string dir = pipeDirectory();
  DIR *stream = dir.empty() ? nullptr : opendir(dir.c_str());
  if (stream == nullptr) return found;
  while (const dirent *entry = readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name.substr(0, TCP_RECORD_PREFIX.size()) != TCP_RECORD_PREFIX) continue;
    const std::string path = dir + "/" + std::string(name);
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (!recordHeld(fd)) {
      unlink(path.c_str());  // its daemon has ended
      close(fd);
      continue;
    }
    char text[160];
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) continue;
    std::string address(text, static_cast<size_t>(got));
    while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) address.pop_back();
    TcpListener listener;
    // The pid comes from the file name, not the content: "%tcp.1234" gives 1234.
    listener.pid = strtol(std::string(name.substr(TCP_RECORD_PREFIX.size())).c_str(), nullptr, 10);
    listener.address = address;
    found.push_back(listener);
  }
  closedir(stream);
  return found;
}

// Finds ports by decoding socket file names, skipping a socket file whose claim is not held, such
// as one left by a dead server. Letters come back in lower case, as the encoding folded them.
std::vector<std::string> suspendPipePorts() {
  std::vector<std::string> ports;
  const std::string dir = pipeDirectory();
  DIR *stream = dir.empty() ? nullptr : opendir(dir.c_str());
  if (stream == nullptr) return ports;
  const std::string prefix = "vornlink%5Czz";  // "\\PIPE\\VORNLINK\\ZZ" as pipeSocketPath writes it
  while (const dirent *entry = readdir(stream)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() <= prefix.size()) continue;
    // A lock file shares the prefix of its socket and would otherwise be listed as a second port.
    if (name.find(LOCK_SUFFIX) != std::string::npos) continue;
    if (!pipeClaimed(dir + "/" + name)) continue;
    std::string port;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
      // After the prefix, "a%20b" decodes to "a b", with i moved past both hex digits. An escape
      // cut short at the end is copied as it stands.
      if (name[i] == '%' && i + 2 < name.size()) {
        port += static_cast<char>(strtol(name.substr(i + 1, 2).c_str(), nullptr, 16));
        i += 2;
      } else {
        port += name[i];
      }
    }
    ports.push_back(port);
  }
  closedir(stream);
  return ports;
}
