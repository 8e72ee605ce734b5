// The stream-line engine: one connected socket (or an adopted descriptor)
// read through the shared read-ahead buffer and written without blocking,
// for the named-pipe and TCP suites.
#include "lines/stream_line.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "log/fatal.h"
#include "log/log.h"
#include "support/wake.h"

namespace {

void userAborted(StreamLine &line) {
  if (!line.userAbortReported) {
    printmsg(2, "%csread: User aborted processing", line.prefix);
    line.userAbortReported = true;
  }
}

ssize_t sendSome(int fd, const char *data, size_t count) {
  const ssize_t n = send(fd, data, count, MSG_NOSIGNAL);
  if (n < 0 && errno == ENOTSOCK) return write(fd, data, count);  // an adopted pipe
  return n;
}

}  // namespace

int streamOpened(StreamLine &line, const char *traceName, BPS speed, bool passive) {
  line.speed = speed;
  line.passive = passive;
  line.peerClosed = false;
  commBufferClear();  // nothing of an earlier line reaches this one
  traceOn(traceName);
  lineOpen = true;
  return 0;
}

int streamCalled(StreamLine &line, int fd, const char *name, BPS speed) {
  if (fd < 0) {
    REPORT_API_ERROR(name, errno);
    line.fd = -1;
    return 1;
  }
  line.fd = fd;
  line.connected = false;
  return streamOpened(line, name, speed, false);
}

bool streamWaitConnect(StreamLine &line, unsigned timeout) {
  if (line.fd >= 0 && line.connected) return true;  // an adopted connection
  if (!line.server.isOpen() || terminateProcessing) return false;
  const int timeoutMs = timeout > INT_MAX / 1000 ? INT_MAX : static_cast<int>(timeout * 1000);
  const int client = line.server.accept(timeoutMs, true);
  if (client < 0) {
    if (errno != ETIMEDOUT && errno != EINTR) REPORT_API_ERROR("DosConnectNPipe", errno);
    return false;
  }
  line.fd = client;
  line.connected = true;
  line.peerClosed = false;
  commBufferClear();
  printmsg(2, "%cwaitconnect: Connection from %s", line.prefix, peerName(client).c_str());
  return true;
}

unsigned streamRead(StreamLine &line, char *buffer, unsigned wanted, unsigned timeout) {
  StreamStats &stats = line.stats;
  ++stats.reads;
  if (wanted > commBufferLength) {
    printmsg(0, "nsread: Overlength read, wanted %u bytes into %u buffer!", wanted,
             static_cast<unsigned>(commBufferLength));
    BUGOUT();
  }
  if (commBufferUsed >= wanted) {
    commBufferTake(buffer, wanted);
    return wanted;
  }

  const long long deadline = timeout > 0 ? steadyMs() + 1000LL * timeout : -1;
  for (bool first = true;; first = false) {
    if (terminateProcessing) {
      userAborted(line);
      return 0;
    }
    if (!first) {
      // Poll-once reads never get here; timed reads wait for data.
      if (line.peerClosed || deadline < 0) break;
      const int wait = msUntil(deadline);
      if (wait <= 0) break;
      ++stats.readWaits;
      const long long start = steadyMs();
      const int rc = pollWithWake(line.fd, POLLIN, wait);
      stats.readWaitMs += static_cast<unsigned long long>(steadyMs() - start);
      if (rc == 0) break;
      if (rc < 0) {
        if (wakePending()) {
          if (terminateProcessing) userAborted(line);
          return 0;
        }
        printmsg(0, "%csread: Read from %s for %d bytes failed.", line.prefix, line.kind,
                 static_cast<int>(commBufferLength - commBufferUsed));
        REPORT_API_ERROR("DosRead", errno);
        commBufferClear();
        return 0;
      }
    }
    size_t room;
    char *space = commBufferSpace(room);
    const ssize_t got = line.fd >= 0 ? read(line.fd, space, room) : (errno = EBADF, -1);
    ++stats.systemReads;
    if (got > 0) {
      traceData(space, static_cast<unsigned>(got), false);
      commBufferUsed += static_cast<size_t>(got);
      if (commBufferUsed >= wanted) {
        const unsigned held = static_cast<unsigned>(commBufferUsed);
        commBufferTake(buffer, wanted);
        return held;
      }
    } else if (got == 0) {
      if (!line.peerClosed) printmsg(2, "%csread: Connection closed by remote", line.prefix);
      line.peerClosed = true;
    } else if (errno != EAGAIN && errno != EINTR) {
      printmsg(0, "%csread: Read from %s for %d bytes failed.", line.prefix, line.kind,
               static_cast<int>(room));
      REPORT_API_ERROR("DosRead", errno);
      commBufferClear();
      return 0;
    }
    if (deadline < 0) break;
  }
  printmsg(0, "%csread: Wanted %d bytes in %d seconds, only have %d bytes", line.prefix,
           static_cast<int>(wanted), static_cast<int>(timeout), static_cast<int>(commBufferUsed));
  return static_cast<unsigned>(commBufferUsed);
}

int streamWrite(StreamLine &line, const char *data, unsigned count) {
  StreamStats &stats = line.stats;
  line.connected = true;
  ++stats.writes;
  const char name[] = {line.prefix, 's', 'w', 'r', 'i', 't', 'e', '\0'};
  const WriteWaits waits{&stats.writeWaits, &stats.writeWaitMs};
  return static_cast<int>(lineWrite(line.fd, data, count, sendSome, name, &waits));
}

void streamHangup(StreamLine &line) {
  if (!line.passive || !line.connected || line.fd < 0) return;
  shutdown(line.fd, SHUT_RDWR);
  close(line.fd);
  line.fd = -1;
  line.connected = false;
  line.adopted = false;
  line.peerClosed = false;
  commBufferClear();  // the next client must not see this one's bytes
  // Ready for the next client at once.
  if (line.server.isOpen() && !line.server.listen())
    printmsg(0, "%changup: Unable to take the next caller: %s", line.prefix, strerror(errno));
}

void streamClose(StreamLine &line) {
  if (!lineOpen) {
    printmsg(0, "%ccloseline: Internal error, line already closed", line.prefix);
    BUGOUT();
  }
  lineOpen = false;
  line.connected = false;
  const StreamStats &stats = line.stats;
  printmsg(4, "%ccloseline: Read delay %llu ms, Write delay %llu ms", line.prefix, stats.readWaitMs,
           stats.writeWaitMs);
  printmsg(4, "%ccloseline: %lu reads (%lu waits), %lu writes (%lu waits)", line.prefix, stats.reads,
           stats.readWaits, stats.writes, stats.writeWaits);
  if (line.fd >= 0 && close(line.fd) != 0) REPORT_API_ERROR("DosClose", errno);
  line.fd = -1;
  line.server.close();
  line.adopted = false;
  line.passive = false;
  line.peerClosed = false;
  commBufferClear();
  traceOff();
}
