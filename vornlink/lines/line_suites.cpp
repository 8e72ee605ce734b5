// The suite table, the choice of a suite for a line, the read-ahead buffer
// and the non-blocking writer the drivers share.
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "lines/line.h"
#include "lines/serial_line.h"
#include "log/fatal.h"
#include "log/log.h"
#include "support/string_util.h"
#include "support/wake.h"

namespace {

// The order counts: findSuite returns the first row for a null name, so moving a row to the front
// changes the default.
const CommSuite *const suiteTable[] = {&internalSuite, &namedPipeSuite, &tcpSuite, &programSuite};

}  // namespace

std::span<const CommSuite *const> commSuites() { return suiteTable; }

const CommSuite *findSuite(const char *name) {
  for (const CommSuite *row : suiteTable)
    if (name == nullptr || equalNoCase(name, row->name)) return row;
  return nullptr;
}

// The copy must come first, because drop() moves start.
void ReadAhead::take(char *to, size_t count) {
  memcpy(to, data.data() + start, count);
  drop(count);
}

// With start 100, used 50 and length 65536, the 50 bytes move to the front and room becomes 65486.
// The old and new places may overlap, hence memmove. An unbuffered suite has length 0 and so gets
// no room.
char *ReadAhead::space(size_t &room) {
  if (start != 0) {
    memmove(data.data(), data.data() + start, used);
    start = 0;
  }
  room = length - used;
  return data.data() + used;
}

// Output still held back for the previous suite is dropped, not flushed.
void Line::use(const CommSuite &row) {
  suite = &row;
  readAhead.length = row.buffered ? ReadAhead::SIZE : 0;
  readAhead.clear();
  gather.used = 0;
  gather.failed = false;
}

// Later reasons are ignored, so a broken pipe noticed after a reset does not replace it.
void Line::end(LineEnd why, const char *who) {
  if (ended != LineEnd::open || why == LineEnd::open) return;
  ended = why;
  // In a conversation the end is news; elsewhere (the closing exchange,
  // a chat script) the callers say what failed.
  printmsg(silenceLimit > 0 ? 0 : 2, "%s: %s", who, endText());
}

const char *Line::endText() const {
  switch (ended) {
    case LineEnd::open:
      return "open";
    case LineEnd::closedByPeer:
      return "Connection closed by remote";
    case LineEnd::reset:
      return "Connection reset by remote";
    case LineEnd::brokenPipe:
      return "Connection broken, the remote is gone";
    case LineEnd::hungUp:
      return "Line hung up";
    case LineEnd::silent:
      return "Line dead, nothing received within the time allowed";
  }
  return "?";
}

// The clock starts now, so quiet time before the watch began does not count against the limit.
void Line::watchSilence(unsigned seconds) {
  silenceLimit = seconds;
  lastArrival = steadyMs();
}

void Line::arrived() {
  if (silenceLimit > 0) lastArrival = steadyMs();
}

// With a limit of 30, 29999 ms of quiet still passes and 30000 ms ends the line. Without a watch
// the answer is simply whether the line is still open.
bool Line::checkSilence() {
  if (silenceLimit == 0 || ended != LineEnd::open) return ended == LineEnd::open;
  const long long quiet = steadyMs() - lastArrival;
  if (quiet < 1000LL * silenceLimit) return true;
  ended = LineEnd::silent;
  printmsg(0, "Line dead: nothing received for %lld seconds (the limit is %u), call failed", quiet / 1000,
           silenceLimit);
  return false;
}

// A failure sticks: later calls return false even with nothing held, until a new connection or
// use() resets the flag.
bool Line::flush() {
  if (gather.used == 0) return !gather.failed;
  if (!alive()) {
    gather.used = 0;
    gather.failed = true;
    return false;
  }
  const unsigned count = static_cast<unsigned>(gather.used);
  // Emptied before the write, so that a short write is never followed by a second sending of the
  // same bytes.
  gather.used = 0;
  if (suite->swrite(*this, gather.data.data(), count) != static_cast<int>(count)) gather.failed = true;
  return !gather.failed;
}

// With 65000 bytes held, 1000 more would exceed 65536, so the held ones are flushed first and the
// new ones start an empty buffer.
bool Line::queue(const void *data, unsigned count) {
  if (gather.failed) return false;
  if (gather.used + count > WriteGather::SIZE && !flush()) return false;
  // Too big to hold at any time. Nothing is held at this point, so the order of the output is
  // kept.
  if (count > WriteGather::SIZE) return writeAll(data, count);
  memcpy(gather.data.data() + gather.used, data, count);
  gather.used += count;
  return true;
}

// When the joined flush comes out short the result is -1, even if some of the bytes left.
int Line::writeAfterGathered(const char *data, unsigned count) {
  // Small writes join what is held back; larger ones follow it.
  if (gather.used + count <= WriteGather::SIZE) {
    memcpy(gather.data.data() + gather.used, data, count);
    gather.used += count;
    return flush() ? static_cast<int>(count) : -1;
  }
  if (!flush()) return -1;
  return suite->swrite(*this, data, count);
}

// An unknown name leaves the present suite and its buffers as they were.
bool Line::choose(const char *name) {
  const CommSuite *chosen = findSuite(name);
  if (chosen == nullptr) {
    printmsg(0, "chooseCommunications: Invalid suite name %s", name);
    return false;
  }
  use(*chosen);
  printmsg(chosen == &internalSuite ? 5 : 4, "chooseCommunications: Chose suite %s", chosen->name);
  clearCarrierLatch();
  return true;
}

unsigned lineWrite(Line &line, int fd, const char *data, unsigned count,
                   ssize_t (*put)(int, const char *, size_t), const char *name, const WriteWaits *waits) {
  constexpr int WRITE_STALL_MS = 30000;
  size_t done = 0;
  // The deadline moves on with each write that takes some bytes, so a slow line may need far
  // longer than 30 seconds in total.
  long long stallDeadline = steadyMs() + WRITE_STALL_MS;
  while (done < count) {
    const ssize_t n = put(fd, data + done, count - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      stallDeadline = steadyMs() + WRITE_STALL_MS;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET || errno == EIO)) {
      // The far end is gone: final for the call, said once.
      line.end(errno == EPIPE        ? LineEnd::brokenPipe
               : errno == ECONNRESET ? LineEnd::reset
                                     : LineEnd::hungUp,
               name);
      break;
    }
    if (n < 0 && errno == EAGAIN) {
      const long long start = steadyMs();
      const int rc = pollWithWake(fd, POLLOUT, msUntil(stallDeadline));
      if (waits != nullptr) {
        ++*waits->count;
        *waits->ms += static_cast<unsigned long long>(steadyMs() - start);
      }
      // Room again, or an error condition that the next put reports through errno.
      if (rc > 0) continue;
      if (rc < 0 && wakePending()) {
        printmsg(2, "%s: Write interrupted after %zu of %u bytes", name, done, count);
        break;
      }
      // A result of 0 means the stall deadline passed, and errno says nothing about that, so the
      // timeout is named explicitly.
      REPORT_API_ERROR("write", rc == 0 ? ETIMEDOUT : errno);
      break;
    }
    // A put that returns 0 sets no errno, so EIO stands in for it.
    REPORT_API_ERROR("write", n < 0 ? errno : EIO);
    break;
  }
  // Reached after failures too: the trace and the result cover just the bytes that were taken.
  line.trace.data(data, static_cast<unsigned>(done), true);
  return static_cast<unsigned>(done);
}
