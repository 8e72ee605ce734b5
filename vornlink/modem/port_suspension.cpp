// Port suspension: the server thread of a waiting daemon and the client of
// a daemon that borrows a port. See suspend.h.
//
// Hand-over inside the waiting daemon (one mutex, its condition, and an
// eventfd for the resume so that the main thread's wait also sees the wake
// descriptor):
//   "S": listener marks the port suspended, sets suspendRequested and wakes
//        the main thread; the main thread shuts the modem down and calls
//        suspend_wait, which posts "released"; listener replies "O" (or "E"
//        after 20 seconds, clearing its mark again).
//   "R": listener clears the mark and "in use", posts the resume; the main
//        thread reopens the port and calls suspend_ready; listener replies
//        "O" (at the latest after 20 seconds).
#include "modem/port_suspension.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "log/fatal.h"
#include "log/log.h"
#include "ipc/local_sockets.h"
#include "support/sleep.h"
#include "support/wake.h"

namespace {

using namespace std::chrono_literals;
constexpr auto HAND_OVER_LIMIT = 20s;  // each wait of the listener
constexpr int REPLY_WAIT_MS = 65000;   // a client's wait for its reply
// The listener's longest wait: its stop ends a wait at once (stopEvent);
// this bounds a wait for a client's reply to be sendable and the idle check.
constexpr int CLIENT_POLL_MS = 1000;
// A client that sends nothing for this long is dropped: while one client is
// served every other one is turned away.
constexpr int CLIENT_IDLE_LIMIT_MS = 10000;

}  // namespace

bool PortSuspension::isStopping() {
  std::lock_guard<std::mutex> guard(handOver);
  return stopping;
}

char PortSuspension::suspendRequest() {
  std::unique_lock<std::mutex> guard(handOver);
  if (portSuspended || !accepting || promptOnInterrupt || terminateProcessing) return 'B';
  portSuspended = true;
  released = false;
  suspendRequested = 1;
  wakeUp();
  handOverChanged.wait_for(guard, HAND_OVER_LIMIT, [this] { return released || stopping; });
  if (released) {
    released = false;
    return 'O';
  }
  // Not released in time: give up the suspension rather than leave the
  // daemon marked suspended with nobody to resume it.
  portSuspended = false;
  return 'E';
}

char PortSuspension::resumeRequest() {
  std::unique_lock<std::mutex> guard(handOver);
  if (!portSuspended) return 'B';
  portSuspended = false;
  inUse = false;  // before the resume, so that only the new "in use" counts
  const uint64_t one = 1;
  if (write(resumeEvent, &one, sizeof one) != sizeof one) REPORT_API_ERROR("eventfd write", errno);
  if (!handOverChanged.wait_for(guard, HAND_OVER_LIMIT, [this] { return inUse || stopping; }))
    printmsg(1, "suspend: Port %s was not taken back within %d seconds", serverPort.c_str(),
             static_cast<int>(HAND_OVER_LIMIT.count()));
  return 'O';
}

// "E": the daemon stops as on a termination signal, unless it is busy with
// a call.
char PortSuspension::exitRequest() {
  std::lock_guard<std::mutex> guard(handOver);
  if (!accepting && !portSuspended) return 'B';
  printmsg(0, "suspend: Exit requested through the port control of %s", serverPort.c_str());
  // The stop follows the reply (stopAfterReply), so that the client hears
  // the answer before the daemon goes away.
  return 'O';
}

void PortSuspension::stopAfterReply() {
  terminateProcessing = true;
  wakeUp();
}

char PortSuspension::answer(char request) {
  switch (request) {
    case 'Q':
      return portSuspended ? 'W' : 'A';
    case 'S':
      return suspendRequest();
    case 'R':
      return resumeRequest();
    case 'E':
      return exitRequest();
    default:
      return 'E';
  }
}

// Answers every byte of one client until it disconnects or stays silent
// for CLIENT_IDLE_LIMIT_MS.
void PortSuspension::serveClient(int fd) {
  long long idleSince = steadyMs();
  for (;;) {
    struct pollfd p[2] = {{fd, POLLIN, 0}, {stopEvent, POLLIN, 0}};
    const int rc = poll(p, 2, CLIENT_POLL_MS);
    if (isStopping()) return;
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return;
    if (rc == 0) {
      if (steadyMs() - idleSince < CLIENT_IDLE_LIMIT_MS) continue;
      printmsg(1, "suspend: Client of port %s sent nothing for %d seconds, dropped", serverPort.c_str(),
               CLIENT_IDLE_LIMIT_MS / 1000);
      return;
    }
    char request;
    const ssize_t got = read(fd, &request, 1);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got != 1) return;
    const char reply = answer(request);
    printmsg(4, "suspend: Request '%c' for port %s answered '%c'", request, serverPort.c_str(), reply);
    struct pollfd out = {fd, POLLOUT, 0};
    const bool sent = poll(&out, 1, CLIENT_POLL_MS) > 0 && send(fd, &reply, 1, MSG_NOSIGNAL) == 1;
    if (request == 'E' && reply == 'O') stopAfterReply();
    if (!sent) return;
    idleSince = steadyMs();
  }
}

void PortSuspension::listener() {
  while (!isStopping()) {
    const int client = server.accept(CLIENT_POLL_MS, false, stopEvent);
    if (client < 0) {
      if (errno == ETIMEDOUT || errno == ECANCELED) continue;
      printmsg(4, "suspend: No longer serving port %s", serverPort.c_str());
      return;  // the daemon goes on without a server
    }
    serveClient(client);
    close(client);
  }
}

namespace {

// A complete one-byte exchange on a client connection. The reply byte, or
// -1 (write or read failed), -2 (no reply).
int exchange(int fd, char request, const char *verb, const char *port, bool logWait) {
  const ssize_t written = send(fd, &request, 1, MSG_NOSIGNAL);
  if (written < 0) {
    REPORT_API_ERROR("send", errno);
    return -1;
  }
  if (written != 1) return -1;
  if (logWait) printmsg(2, "Waiting for background vornlink to %s use of %s ...", verb, port);

  const int rc = pollWithWake(fd, POLLIN, REPLY_WAIT_MS);
  char reply = 0;
  ssize_t got = 0;
  if (rc > 0) {
    got = read(fd, &reply, 1);
  } else if (rc < 0) {
    got = -1;
    errno = EINTR;
  }
  if (got < 0) {
    REPORT_API_ERROR("recv", errno);
    return -1;
  }
  if (got == 0) {
    printmsg(0, "suspend_other: Error: No data from remote VORNLINK");
    return -2;
  }
  return static_cast<unsigned char>(reply);
}

}  // namespace

bool suspend_init(PortSuspension &s, const char *port) { return s.start(port); }

bool PortSuspension::start(const char *port) {
  const std::string pipeName = suspendPipeName(port);
  serverPort = port;
  printmsg(4, "Creating locking pipe %s", pipeName.c_str());

  // One client at a time: while one is served the others are turned away
  // at once (they see the pipe busy) instead of queueing.
  if (!server.openPipe(pipeName, true)) {
    REPORT_API_ERROR("listen", errno);
    return false;
  }
  if (resumeEvent < 0) resumeEvent = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stopEvent < 0) stopEvent = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (resumeEvent < 0 || stopEvent < 0) {
    REPORT_API_ERROR("eventfd", errno);
    server.close();
    return false;
  }
  uint64_t stale;
  (void)!read(stopEvent, &stale, sizeof stale);  // the stop of an earlier server
  {
    std::lock_guard<std::mutex> guard(handOver);
    stopping = false;
    accepting = false;
    released = false;
    inUse = false;
  }
  portSuspended = false;
  suspendRequested = 0;

  // The listener takes no signals: the daemon's signal thread does.
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  bool started = true;
  try {
    listenerThread = std::thread([this] { listener(); });
  } catch (const std::system_error &e) {
    started = false;
    REPORT_API_ERROR("pthread_create", e.code().value());
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!started) {
    server.close();
    return false;
  }
  listenerOwner = getpid();
  return true;
}

void suspend_end(PortSuspension &s) { s.stop(); }

PortSuspension::~PortSuspension() {
  stop();
  // A forked child holds a copy of a thread that runs only in its parent.
  if (listenerThread.joinable()) listenerThread.detach();
  if (resumeEvent >= 0) close(resumeEvent);
  if (stopEvent >= 0) close(stopEvent);
}

void PortSuspension::stop() {
  if (listenerOwner != getpid()) return;  // a forked child has no listener
  {
    std::lock_guard<std::mutex> guard(handOver);
    stopping = true;
  }
  handOverChanged.notify_all();
  const uint64_t one = 1;
  if (stopEvent >= 0 && write(stopEvent, &one, sizeof one) != sizeof one)
    REPORT_API_ERROR("eventfd write", errno);
  if (listenerThread.joinable()) listenerThread.join();
  server.close();
  listenerOwner = -1;
}

SuspendResult suspend_wait(PortSuspension &s) { return s.wait(); }

SuspendResult PortSuspension::wait() {
  printmsg(0, "suspend_wait: Port %s released, program sleeping", serverPort.c_str());
  {
    std::lock_guard<std::mutex> guard(handOver);
    // The listener gave the suspension up (it answered "E"): keep the port.
    if (!portSuspended) return SuspendResult::Resumed;
    released = true;
  }
  handOverChanged.notify_all();

  for (;;) {
    if (terminateProcessing) return SuspendResult::Stopping;
    const int rc = pollWithWake(resumeEvent, POLLIN, -1);
    if (rc > 0) break;
    if (rc < 0 && !terminateProcessing && wakePending()) {
      // A wake-up nobody asked for any more: forget it and sleep on.
      wakeClear();
      if (terminateProcessing) wakeUp();
    }
  }
  uint64_t count;
  if (read(resumeEvent, &count, sizeof count) != sizeof count) {
    REPORT_API_ERROR("eventfd read", errno);
    return SuspendResult::Stopping;
  }
  return SuspendResult::Resumed;
}

void suspend_ready(PortSuspension &s) { s.ready(); }

void PortSuspension::ready() {
  if (serverPort.empty()) return;
  printmsg(2, "suspend_ready: Port %s in use", serverPort.c_str());
  {
    std::lock_guard<std::mutex> guard(handOver);
    inUse = true;
  }
  handOverChanged.notify_all();
}

void suspend_accepting(PortSuspension &s, bool on) { s.setAccepting(on); }

void PortSuspension::setAccepting(bool on) {
  std::lock_guard<std::mutex> guard(handOver);
  accepting = on;
}

bool suspend_callArrived(PortSuspension &s) { return s.callArrived(); }

bool PortSuspension::callArrived() {
  std::lock_guard<std::mutex> guard(handOver);
  accepting = false;
  if (portSuspended) return false;
  promptOnInterrupt = true;
  return true;
}

void suspend_clearRequest() {
  suspendRequested = 0;
  wakeClear();
  if (terminateProcessing) wakeUp();
}

int suspend_other(PortBorrower &b, bool suspend, const char *port) {
  if (!suspend && !b.otherSuspended) {
    printmsg(4, "suspend_other: No port to resume.");
    return 0;
  }
  const std::string pipeName = suspendPipeName(port);

  int fd = pipeConnect(pipeName, 0);
  if (fd < 0) {
    if (debugLevel >= 4) PRINTERR(pipeName.c_str());
    if (errno != EBUSY) return 0;  // nobody serves that port
    fd = pipeConnect(pipeName, 20000);
    if (fd < 0) {
      REPORT_API_ERROR("connect", errno);
      return 0;
    }
  }

  if (suspend) {
    b.lastSuspendedPort = port;
    b.suspendedAt = std::chrono::steady_clock::now();
  } else if (b.lastSuspendedPort == port) {
    // Give the other daemon at least 5 seconds with the port released.
    const auto since = std::chrono::steady_clock::now() - b.suspendedAt;
    if (since < 5s)
      sleepMilliseconds(
          static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(5s - since).count()));
  }

  const char *verb = suspend ? "suspend" : "resume";
  const int reply = exchange(fd, suspend ? 'S' : 'R', verb, port, true);
  int result;
  if (reply < 0) {
    result = reply;
  } else if (reply != 'O') {
    printmsg(0, "Cannot %s background vornlink on port %s.  Result code was %c", verb, port, reply);
    result = -3;
    // A suspension that failed half-way must not leave the other daemon
    // waiting for a resume. ("B" means someone else holds the port or it
    // is busy with a call: that is left alone.)
    if (suspend && reply == 'E') exchange(fd, 'R', "resume", port, false);
  } else {
    result = 1;
    b.otherSuspended = suspend;
  }
  close(fd);
  if (!suspend) sleepMilliseconds(3000);  // time for the other daemon to reopen the port
  return result;
}
