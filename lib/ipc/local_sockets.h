// Sockets standing in for named pipes, and the TCP helpers of the
// network suites.
//
// A local pipe name ("\pipe\uucp", "\PIPE\VORNLINK\ZZCOM1") is a Unix-domain
// stream socket in the directory "pipes" under the spool directory. The
// name after "\pipe\" is case-folded ('/' counts as '\') and every byte
// outside [a-z0-9._-] (and a leading '.') is written "%XX", so each pipe
// name is one file name. The directory is private (0700), sockets are 0600,
// and each server holds an open-file lock on a companion file
// ("<name>%lock") for as long as it serves the pipe: a socket file without
// that lock is stale and is replaced, a locked one is busy.
//
// "\\server\pipe\uucp" is the UUCP pipe of another machine, reached by TCP
// on port 540.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

constexpr unsigned short UUCP_TCP_PORT = 540;

// The socket file of a local pipe name; empty (errno set) when the name is
// not a local pipe name (EINVAL), no spool directory is configured (ENOENT)
// or the path does not fit a socket address (ENAMETOOLONG).
std::string pipeSocketPath(std::string_view pipeName);

// "\\server\pipe\name": true, with the server and the local form "\pipe\name".
bool splitRemotePipeName(std::string_view name, std::string &server, std::string &pipe);

// The peer of a connected local socket runs as this process's user or root.
bool pipePeerTrusted(int fd);

// "host", "host:port", "[v6]:port" (calling side; the port defaults).
bool splitHostPort(std::string_view text, unsigned short defaultPort, std::string &host,
                   unsigned short &port);
// "[address:]port" (answering side; the address defaults to 127.0.0.1).
// Port 0 asks for any free port.
bool splitListenAddress(std::string_view text, std::string &address, unsigned short &port);

// Text form of a connected socket's peer ("192.0.2.1:1234", "local user 1000").
std::string peerName(int fd);
// The local address of a TCP connection ("address:port": the one a call
// came in on), or "" when fd is no IPv4 or IPv6 socket.
std::string localName(int fd);

// A listening pipe or TCP port. Accepted descriptors are non-blocking and
// close-on-exec; TCP ones have Nagle's delay off.
class SocketServer {
 public:
  SocketServer() = default;
  ~SocketServer();
  SocketServer(const SocketServer &) = delete;
  SocketServer &operator=(const SocketServer &) = delete;

  // Claims a local pipe and listens. oneClient: while a client is served the
  // pipe is busy (other clients are refused at once) until the next accept.
  // Otherwise further clients queue until the server gets to them. False
  // with errno set: EBUSY when another process serves the pipe.
  bool openPipe(std::string_view pipeName, bool oneClient);
  // Listens on "[address:]port". False with errno set.
  bool openTcp(std::string_view listenAddress, bool oneClient);

  // Waits up to timeoutMs (-1: no limit) for a client and returns its
  // descriptor; -1 with errno ETIMEDOUT (no client in time), EINTR (the
  // wake descriptor fired; only when wakeable), ECANCELED (cancelFd became
  // readable; only when not wakeable: a thread other than the main one is
  // stopped this way) or the error. Clients of a pipe that run as another
  // user (not root) are closed unanswered.
  // keepListening: a oneClient server goes on listening (so that more
  // waiting clients can be taken with acceptWaiting) until stopListening.
  int accept(int timeoutMs, bool wakeable, int cancelFd = -1, bool keepListening = false);
  // The next client already waiting, without waiting; -1 (errno EAGAIN)
  // when none is.
  int acceptWaiting();
  // A oneClient server is busy from now until the next accept.
  void stopListening();

  // Takes clients again after a oneClient accept (no-op while listening).
  bool listen();

  // Stops serving: closes the listener, removes the socket file and drops
  // the claim. In a forked child the parent's socket file is left alone.
  void close();

  bool isOpen() const { return kind_ != Kind::none; }
  bool isTcp() const { return kind_ == Kind::tcp; }
  unsigned short port() const { return port_; }      // TCP: the port listened on
  const std::string &path() const { return path_; }  // pipe: the socket file

 private:
  // The next client of the listen queue, set up (a pipe client this side
  // does not trust is closed and the next taken); -1 with errno, EAGAIN
  // when none waits.
  int acceptQueued();
  bool listenNow();
  bool listenOrClose();  // the first listen of an open: a failure closes the server
  int listenBacklog() const;
  enum class Kind { none, pipe, tcp } kind_ = Kind::none;
  bool oneClient_ = false;
  int listenFd_ = -1;
  int lockFd_ = -1;
  std::string path_;
  sockaddr_storage address_{};
  socklen_t addressLength_ = 0;
  unsigned short port_ = 0;
  pid_t owner_ = -1;
};

// A daemon waiting for calls on TCP has no suspend pipe: it registers its
// listening address in the pipe directory ("%tcp.<pid>", holding
// "address:port"), under an open-file lock held while it listens, so that
// vornctl can tell it is there. A file without that lock is stale.
class TcpListenerRecord {
 public:
  TcpListenerRecord() = default;
  ~TcpListenerRecord() { remove(); }
  TcpListenerRecord(const TcpListenerRecord &) = delete;
  TcpListenerRecord &operator=(const TcpListenerRecord &) = delete;
  // Records "address:port" for this process; false (errno set) when the
  // pipe directory cannot be used.
  bool record(const std::string &address, unsigned short port);
  // Removes the record (in the process that made it; a forked child leaves
  // it alone).
  void remove();

 private:
  int fd_ = -1;
  std::string path_;
  pid_t owner_ = -1;
};

struct TcpListener {
  long pid = 0;
  std::string address;  // "address:port"
};
// The daemons of this spool waiting on TCP now; stale records are removed.
std::vector<TcpListener> tcpListeners();

// The ports of this spool's daemons that serve a suspend pipe now (the
// names after "\PIPE\VORNLINK\ZZ", case-folded, '\' for '/').
std::vector<std::string> suspendPipePorts();

// Connects to a pipe (local name or "\\server\pipe\uucp"). Returns a
// non-blocking descriptor, or -1 with errno: ENOENT no such pipe, EBUSY all
// instances busy (after waiting up to waitMs for one), EINTR woken.
int pipeConnect(std::string_view name, int waitMs);

// Connects by TCP within timeoutMs, giving up when the wake descriptor
// fires (errno EINTR). Returns a non-blocking descriptor with Nagle's delay
// off, or -1 with errno set.
int tcpConnect(const std::string &host, unsigned short port, int timeoutMs);
