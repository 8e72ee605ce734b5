// The stream-line engine: one connected socket (or an adopted descriptor)
// read through the shared read-ahead buffer and written without blocking,
// for the named-pipe and TCP suites.
#include "lines/stream_line.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "log/fatal.h"
#include "log/log.h"
#include "support/wake.h"
#include "tables/source_record.h"

namespace {

// Runs one byte-stream connection for a suite. A calling side enters through streamCalled, an
// answering side through streamOpened and then streamWaitConnect, which puts the accepted client
// in stream.fd. From there streamRead collects input in line.readAhead until a request can be met,
// and streamWrite passes output to lineWrite with sendSome as the writer. streamHangup drops a
// caller but keeps the server, whereas streamClose ends both. The flags in StreamLine steer these
// steps: once peerClosed is set, reads stop waiting, and connected together with passive decides
// whether a hangup does anything.
void userAborted(StreamLine &stream) {
  if (!stream.userAbortReported) {
    printmsg(2, "%csread: User aborted processing", stream.prefix);
    stream.userAbortReported = true;
  }
}

// send() comes first because it accepts MSG_NOSIGNAL, which turns the SIGPIPE of a vanished peer
// into an EPIPE error. ENOTSOCK means that nothing was sent, so the write() after it cannot repeat
// bytes.
ssize_t sendSome(int fd, const char *data, size_t count) {
  const ssize_t n = send(fd, data, count, MSG_NOSIGNAL);
  if (n < 0 && errno == ENOTSOCK) return write(fd, data, count);  // an adopted pipe
  return n;
}

bool isTcpSocket(int fd) {
  int protocol = 0;
  socklen_t length = sizeof protocol;
  return fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) == 0 &&
         protocol == IPPROTO_TCP;
}

// A far end whose sender waits for our acknowledgement before it sends the
// rest of a short exchange (Nagle) would otherwise wait for the delayed
// acknowledgement, some 40 ms each time. The kernel drops the request after
// it acts on it, so it is made again before every wait for data.
void requestQuickAck(StreamLine &stream) {
  const int one = 1;
  ++stream.stats.quickAcks;
  (void)setsockopt(stream.fd, IPPROTO_TCP, TCP_QUICKACK, &one,
                   sizeof one);  // a hint: failure costs only time
}

// The TCP listener answers one call: of the callers waiting together it
// takes one whose source is not the one crowding the queue, so that many
// slow connections from one address cannot keep another's caller out.
constexpr size_t maxWaiting = 8;           // callers held while choosing
constexpr size_t maxWaitingPerSource = 2;  // of them from one source
constexpr int gatherMs = 300;              // a crowding or failing source waits this long for others

struct WaitingCaller {
  int fd;
  std::string source;
  int failures;
};

void closeUnanswered(int fd) {
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

class CallerChoice {
 public:
  explicit CallerChoice(char prefix) : prefix_(prefix), record_(SourceRecord::ofNode()) {}
  ~CallerChoice() { closeAll(); }
  CallerChoice(const CallerChoice &) = delete;
  CallerChoice &operator=(const CallerChoice &) = delete;

  // Holds the caller, unless its source is refused (closed at once and,
  // once per refusal, logged) or already holds its places.
  void take(int fd) {
    WaitingCaller caller{fd, sourceKeyOfPeer(fd), 0};
    if (!caller.source.empty()) {
      const SourceStanding standing = record_.check(caller.source, time(nullptr));
      if (standing.verdict == SourceVerdict::refused) {
        if (standing.report) reportRefusal(caller.source, standing);
        printmsg(2, "%cwaitconnect: Closed a call from refused %s", prefix_, caller.source.c_str());
        closeUnanswered(fd);
        return;
      }
      caller.failures = standing.failures;
    }
    if (waiting_.size() >= maxWaiting || count(caller.source) >= maxWaitingPerSource) {
      closeUnanswered(fd);
      return;
    }
    waiting_.push_back(std::move(caller));
  }
  // Every caller already waiting on the listener.
  void drain(SocketServer &server) {
    while (waiting_.size() < maxWaiting) {
      const int fd = server.acceptWaiting();
      if (fd < 0) break;
      take(fd);
    }
  }
  bool empty() const { return waiting_.empty(); }
  void closeAll() {
    const int error = errno;
    for (const WaitingCaller &c : waiting_) closeUnanswered(c.fd);
    waiting_.clear();
    errno = error;
  }
  // Only one source waits, and it crowds the queue or has failed logins:
  // worth a moment's wait for another caller.
  bool oneSuspectSource() const {
    if (waiting_.empty()) return false;
    for (const WaitingCaller &c : waiting_)
      if (c.source != waiting_.front().source) return false;
    return waiting_.size() > 1 || waiting_.front().failures > 0;
  }
  // The caller answered: of the source with the fewest callers waiting,
  // then the fewest failures, the first to come. The others are closed.
  int choose() {
    size_t best = 0;
    for (size_t i = 1; i < waiting_.size(); ++i) {
      const WaitingCaller &a = waiting_[i];
      const WaitingCaller &b = waiting_[best];
      const size_t na = count(a.source), nb = count(b.source);
      if (na < nb || (na == nb && a.failures < b.failures)) best = i;
    }
    const int fd = waiting_[best].fd;
    if (waiting_.size() > 1)
      printmsg(2, "%cwaitconnect: %u callers waiting, answering %s", prefix_,
               static_cast<unsigned>(waiting_.size()), waiting_[best].source.c_str());
    waiting_.erase(waiting_.begin() + static_cast<long>(best));
    return fd;
  }

 private:
  size_t count(const std::string &source) const {
    size_t n = 0;
    for (const WaitingCaller &c : waiting_) n += c.source == source ? 1 : 0;
    return n;
  }

  char prefix_;
  SourceRecord record_;
  std::vector<WaitingCaller> waiting_;
};

// The caller a TCP listener answers, within timeoutMs; -1 (errno set) when
// none came.
int acceptCaller(SocketServer &server, int timeoutMs, char prefix) {
  const long long deadline = steadyMs() + timeoutMs;
  CallerChoice choice(prefix);
  for (;;) {
    const int first = server.accept(msUntil(deadline), true, -1, true);
    if (first < 0) {
      choice.closeAll();
      return -1;
    }
    choice.take(first);
    choice.drain(server);
    const long long gatherEnd = steadyMs() + gatherMs;
    while (choice.oneSuspectSource() && msUntil(gatherEnd) > 0) {
      const int next = server.accept(msUntil(gatherEnd), true, -1, true);
      if (next < 0) break;
      choice.take(next);
      choice.drain(server);
    }
    // Every caller came from refused sources: wait for the next.
    if (choice.empty()) continue;
    server.stopListening();
    return choice.choose();
  }
}

}  // namespace

int streamOpened(Line &line, StreamLine &stream, const char *traceName, BPS speed, bool passive) {
  // Reads and writes wait in poll() with their timeouts; a descriptor handed
  // over blocking (inetd, socat, a socket unit) would block them instead.
  for (const int fd : {stream.fd, stream.outFd}) {
    const int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  stream.speed = speed;
  stream.passive = passive;
  stream.peerClosed = false;
  stream.stats = StreamStats{};  // the figures the close reports are this line's
  stream.tcp = isTcpSocket(stream.fd);
  line.readAhead.clear();  // nothing of an earlier line reaches this one
  line.trace.on(traceName, true);
  line.open = true;
  return 0;
}

int streamCalled(Line &line, StreamLine &stream, int fd, const char *name, BPS speed) {
  if (fd < 0) {
    REPORT_API_ERROR(name, errno);
    stream.fd = -1;
    return 1;
  }
  stream.fd = fd;
  // The calling side counts as connected only from its first streamWrite, which sets the flag.
  stream.connected = false;
  return streamOpened(line, stream, name, speed, false);
}

bool streamWaitConnect(Line &line, StreamLine &stream, unsigned timeout) {
  if (stream.fd >= 0 && stream.connected) return true;  // an adopted connection
  if (!stream.server.isOpen() || terminateProcessing) return false;
  const int timeoutMs = timeout > INT_MAX / 1000 ? INT_MAX : static_cast<int>(timeout * 1000);
  const int client = stream.server.isTcp() ? acceptCaller(stream.server, timeoutMs, stream.prefix)
                                           : stream.server.accept(timeoutMs, true);
  if (client < 0) {
    if (errno != ETIMEDOUT && errno != EINTR) REPORT_API_ERROR("accept", errno);
    return false;
  }
  stream.fd = client;
  stream.connected = true;
  stream.peerClosed = false;
  stream.tcp = stream.server.isTcp();
  line.readAhead.clear();
  printmsg(2, "%cwaitconnect: Connection from %s", stream.prefix, peerName(client).c_str());
  return true;
}

unsigned streamRead(Line &line, StreamLine &stream, char *buffer, unsigned wanted, unsigned timeout) {
  StreamStats &stats = stream.stats;
  ++stats.reads;
  if (wanted > line.readAhead.length) {
    printmsg(0, "nsread: Overlength read, wanted %u bytes into %u buffer!", wanted,
             static_cast<unsigned>(line.readAhead.length));
    BUGOUT();
  }
  if (line.readAhead.used >= wanted) {
    line.readAhead.take(buffer, wanted);
    return wanted;
  }

  const long long deadline = timeout > 0 ? steadyMs() + 1000LL * timeout : -1;
  const char readerName[] = {stream.prefix, 's', 'r', 'e', 'a', 'd', '\0'};
  for (bool first = true;; first = false) {
    if (terminateProcessing) {
      userAborted(stream);
      return 0;
    }
    if (!first) {
      // Poll-once reads never get here; timed reads wait for data.
      if (stream.peerClosed || deadline < 0) break;
      const int wait = msUntil(deadline);
      if (wait <= 0) break;
      ++stats.readWaits;
      if (stream.tcp) requestQuickAck(stream);
      const long long start = steadyMs();
      const int rc = pollWithWake(stream.fd, POLLIN, wait);
      stats.readWaitMs += static_cast<unsigned long long>(steadyMs() - start);
      if (rc == 0) break;
      if (rc < 0) {
        if (wakePending()) {
          if (terminateProcessing) userAborted(stream);
          return 0;
        }
        printmsg(0, "%csread: Read from %s for %d bytes failed.", stream.prefix, stream.kind,
                 static_cast<int>(line.readAhead.length - line.readAhead.used));
        REPORT_API_ERROR("read", errno);
        line.readAhead.clear();
        return 0;
      }
    }
    size_t room;
    char *space = line.readAhead.space(room);
    const ssize_t got = stream.fd >= 0 ? read(stream.fd, space, room) : (errno = EBADF, -1);
    ++stats.systemReads;
    if (got > 0) {
      line.trace.data(space, static_cast<unsigned>(got), false);
      line.arrived();
      line.readAhead.used += static_cast<size_t>(got);
      if (line.readAhead.used >= wanted) {
        const unsigned held = static_cast<unsigned>(line.readAhead.used);
        line.readAhead.take(buffer, wanted);
        return held;
      }
    } else if (got == 0) {
      // End of data: nothing more will ever come on this connection.
      stream.peerClosed = true;
      line.end(LineEnd::closedByPeer, readerName);
    } else if (errno == ECONNRESET) {
      stream.peerClosed = true;
      line.end(LineEnd::reset, readerName);
    } else if (errno != EAGAIN && errno != EINTR) {
      printmsg(0, "%csread: Read from %s for %d bytes failed.", stream.prefix, stream.kind,
               static_cast<int>(room));
      REPORT_API_ERROR("read", errno);
      line.readAhead.clear();
      return 0;
    }
    if (deadline < 0) break;
  }
  // A connection that ended was reported once, when it ended.
  if (!line.alive()) return static_cast<unsigned>(line.readAhead.used);
  printmsg(0, "%csread: Wanted %d bytes in %d seconds, only have %d bytes", stream.prefix,
           static_cast<int>(wanted), static_cast<int>(timeout), static_cast<int>(line.readAhead.used));
  return static_cast<unsigned>(line.readAhead.used);
}

int streamWrite(Line &line, StreamLine &stream, const char *data, unsigned count) {
  StreamStats &stats = stream.stats;
  stream.connected = true;
  ++stats.writes;
  const char name[] = {stream.prefix, 's', 'w', 'r', 'i', 't', 'e', '\0'};
  const WriteWaits waits{&stats.writeWaits, &stats.writeWaitMs};
  // With a pipe pair the output has its own descriptor; otherwise both directions share fd.
  const int to = stream.outFd >= 0 ? stream.outFd : stream.fd;
  return static_cast<int>(lineWrite(line, to, data, count, sendSome, name, &waits));
}

void streamDrain(Line &line, StreamLine &stream, unsigned ms) {
  if (stream.fd < 0) return;
  if (stream.outFd >= 0) {
    // A pipe pair: closing the output is the half close.
    close(stream.outFd);
    stream.outFd = -1;
  } else if (shutdown(stream.fd, SHUT_WR) != 0) {
    // A descriptor that is not a socket has no half close: what was
    // written has left once write() returned.
    return;
  }
  if (stream.peerClosed) return;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  char discard[512];
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and still come out right: from 3.9 s to 5.1 s gives 2000
    // - 800 = 1200 ms.
    const long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (spent >= static_cast<long>(ms)) break;
    struct pollfd p = {stream.fd, POLLIN, 0};
    const int rc = poll(&p, 1, static_cast<int>(ms - spent));
    // An interrupted poll() goes round again, and the time left is worked out afresh, so signals
    // do not stretch the limit.
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    const ssize_t n = read(stream.fd, discard, sizeof discard);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      stream.peerClosed = true;
      break;
    }
    line.trace.data(discard, static_cast<unsigned>(n), false);
  }
}

void streamHangup(Line &line, StreamLine &stream) {
  if (!stream.passive || !stream.connected || stream.fd < 0) return;
  shutdown(stream.fd, SHUT_RDWR);
  close(stream.fd);
  stream.fd = -1;
  if (stream.outFd >= 0) close(stream.outFd);
  stream.outFd = -1;
  stream.connected = false;
  stream.adopted = false;
  stream.peerClosed = false;
  stream.tcp = false;
  line.readAhead.clear();  // the next client must not see this one's bytes
  // Ready for the next client at once.
  if (stream.server.isOpen() && !stream.server.listen())
    printmsg(0, "%changup: Unable to take the next caller: %s", stream.prefix, strerror(errno));
}

void streamClose(Line &line, StreamLine &stream) {
  if (!line.open) {
    printmsg(0, "%ccloseline: Internal error, line already closed", stream.prefix);
    BUGOUT();
  }
  line.open = false;
  stream.connected = false;
  const StreamStats &stats = stream.stats;
  printmsg(4, "%ccloseline: Read delay %llu ms, Write delay %llu ms", stream.prefix, stats.readWaitMs,
           stats.writeWaitMs);
  printmsg(4, "%ccloseline: %lu reads (%lu waits), %lu writes (%lu waits)", stream.prefix, stats.reads,
           stats.readWaits, stats.writes, stats.writeWaits);
  if (stream.fd >= 0 && close(stream.fd) != 0) REPORT_API_ERROR("close", errno);
  stream.fd = -1;
  if (stream.outFd >= 0 && close(stream.outFd) != 0) REPORT_API_ERROR("close", errno);
  stream.outFd = -1;
  stream.server.close();
  stream.adopted = false;
  stream.passive = false;
  stream.peerClosed = false;
  stream.tcp = false;
  line.readAhead.clear();
  line.trace.off();
}
