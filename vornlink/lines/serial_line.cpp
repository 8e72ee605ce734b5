// Serial port driver: the "internal" suite on a termios device.
//
// The line is opened non-blocking and every wait is a poll() on the line and
// on the wake descriptor, so that a stop request or a port suspension ends it
// at once. Speeds go through termios2, which takes standard and other rates
// alike. A device that answers no modem-control request (a pty) is driven
// without DTR, modem status or error counts; that is never an error.

// <asm/termbits.h> gives struct termios2 and must not meet <termios.h>.
#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "log/fatal.h"
#include "lines/line.h"
#include "log/log.h"
#include "support/sleep.h"
#include "lines/serial_line.h"
#include "support/wake.h"

namespace {

int portFd = -1;
bool handleAdopted = false;  // given by nsethandle, not opened here
int savedFileFlags = -1;     // status flags of an adopted handle
std::string portName;
struct termios2 savedTermios;  // as the port was before the open
BPS savedSpeed = 0;
BPS currentSpeed = 0;
bool hangupNeeded = false;
bool carrierSeen = false;
unsigned char lastModemStatus = 0xAD;  // never read from a port
bool userAbortReported = false;
bool modemControl = true;  // the device answers modem-control requests
bool errorCounts = true;   // the device keeps line error counts
struct serial_icounter_struct lastCounts;
unsigned long systemReads = 0;
// The termios VMIN in force. While a read waits for more than one byte that
// arrives a few at a time (a slow line), it is raised to the bytes still
// wanted, at most 64: poll() then reports the line readable only once that
// many have come, one wake-up for what would be dozens. Not more than 64:
// the tty layer copies a read out in 64-byte pieces and, above that
// minimum, ends every read() after the first piece.
unsigned char readMinimum = 1;
constexpr unsigned char MOST_READ_MINIMUM = 64;
// How long a stream's reader lets its batch gather (see Line::streamBatch).
// It follows the line: twice the time the last batch took to fill, at
// least 2 ms; doubled, up to 20 ms, after a wait that ran out. So a fast
// line pays a couple of milliseconds at most when its stream ends short of
// a batch (the end of every file), and a slow one waits about as long as a
// batch takes (64 bytes at 11520 bytes/s: 6 ms), or on a slower line gets
// what comes in 20 ms, still a fraction of the wake-ups.
constexpr int FIRST_BATCH_WAIT_MS = 2;
constexpr int MOST_BATCH_WAIT_MS = 20;
int batchWaitMs = FIRST_BATCH_WAIT_MS;

// How fast bytes come in on a slow line, measured from the waits that ended
// because bytes arrived in the middle of a read. The tty wakes a waiting
// reader at every piece that comes in, whatever VMIN says; so once a few
// measurements in a row agree on a slow line, a read that still wants many
// bytes sleeps through most of the time they take and then takes them at
// once: a few wake-ups for a packet instead of one for every piece.
// A line that turns out faster than measured (a sleep ended with more than
// was wanted) gets a higher estimate; one measured fast is never slept on.
class ArrivalPace {
 public:
  void reset() { *this = ArrivalPace{}; }
  // bytes came in us microseconds after the previous ones of the same read.
  void measured(size_t bytes, long long us) {
    const double rate = static_cast<double>(bytes) * 1000.0 / static_cast<double>(us > 0 ? us : 1);
    if (rate > SLOW_LINE_BYTES_PER_MS) {
      reset();
    } else if (bytesPerMs_ > 0 && rate < 2 * bytesPerMs_ && 2 * rate > bytesPerMs_) {
      bytesPerMs_ = (bytesPerMs_ + rate) / 2;
      ++agreeing_;
    } else {
      bytesPerMs_ = rate;
      agreeing_ = 1;
    }
  }
  // A sleep ended with more bytes than were wanted.
  void outran() { bytesPerMs_ *= 1.5; }
  // Enough measurements agree on a slow line. Its reads then wait before
  // they try: bytes are seldom there the moment a read begins.
  bool slow() const { return agreeing_ >= AGREEING_TO_SLEEP; }
  // How long a read that still wants needed bytes sleeps before it takes
  // what came (0: it waits for the line as usual). Four fifths of the time
  // they take, so that the last of them still end a wait as they come.
  int sleepMsFor(unsigned needed) const { return sleepMsForBytes(0.8 * needed); }
  // How long a stream's reader (see Line::streamBatch) sleeps before it
  // takes what came: the time a kilobyte takes on the line, at most
  // MAX_SLEEP_MS. A stream has no length to sleep through, and a kilobyte
  // (or twice that, should the estimate be low by as much as measurements
  // may disagree) is well inside what the tty holds. The stream's end is
  // seen up to one sleep late, once for each file.
  int streamSleepMs() const { return sleepMsForBytes(STREAM_SLEEP_BYTES); }

 private:
  // The time the line takes for that many bytes, as a sleep: 0 (no sleep)
  // while the pace is not known or when it is too short to be worth one,
  // at most MAX_SLEEP_MS.
  int sleepMsForBytes(double bytes) const {
    if (!slow()) return 0;
    const double ms = bytes / bytesPerMs_;
    if (ms < MIN_SLEEP_MS) return 0;
    return ms > MAX_SLEEP_MS ? MAX_SLEEP_MS : static_cast<int>(ms);
  }
  // 50 bytes/ms is 500,000 bit/s: faster lines are not slept on.
  static constexpr double SLOW_LINE_BYTES_PER_MS = 50;
  static constexpr int AGREEING_TO_SLEEP = 3;
  static constexpr int MIN_SLEEP_MS = 4;
  // A long packet on a slow line is taken in a few sleeps: the line's
  // bytes never wait long in the tty (which holds 4 KiB).
  static constexpr int MAX_SLEEP_MS = 100;
  static constexpr double STREAM_SLEEP_BYTES = 1024;
  double bytesPerMs_ = 0;
  int agreeing_ = 0;
};
ArrivalPace arrivalPace;
// When the last read() of the line left the tty empty (steadyUs; -1: it
// may not have). What the next read of a stream brings came in since then,
// which measures the pace of a stream read a byte at a time.
long long lastEmptyingReadUs = -1;

// A stream on a fast line (a pty: faster than any serial port) is read
// lazily. Read the moment bytes are there, it is taken in whatever pieces
// the far end and the relays between happen to move, and each piece costs
// a wake-up not only of the reader but of the tty's workers, the relays
// and the sender upstream, who all share the processors with it. So once a
// read has emptied the tty of such a stream, the next one first naps for
// the time the tty's bytes (4095, the most a read brings) take at the
// stream's pace (at most 250 us), then takes them in one read. A pty queues
// about 16 KiB behind what it hands its reader, four times that, so the
// nap holds nobody upstream up; the end of each file is seen one nap late.
class FastStream {
 public:
  void reset() { *this = FastStream{}; }
  // A read of a stream brought bytes us microseconds after the tty was
  // last found empty.
  void measured(size_t bytes, long long us) {
    napDue_ = false;
    if (bytes >= TTY_READ_MOST) return;  // the tty was full: we are behind
    const double pace = static_cast<double>(bytes) / static_cast<double>(us > 0 ? us : 1);
    bytesPerUs_ = bytesPerUs_ > 0 ? 0.75 * bytesPerUs_ + 0.25 * pace : pace;
    napDue_ = bytesPerUs_ >= FAST_BYTES_PER_US;
  }
  // Whether the next read of the stream naps first; asking uses it up.
  bool takeNap() { return std::exchange(napDue_, false); }
  // A read that tells nothing of the stream's pace: the next goes at once.
  void noNap() { napDue_ = false; }
  // The nap: the time the tty's bytes take at the stream's pace.
  long napUs() const {
    const double us = static_cast<double>(TTY_READ_MOST) / bytesPerUs_;
    return us > MOST_NAP_US ? MOST_NAP_US : static_cast<long>(us);
  }

 private:
  static constexpr size_t TTY_READ_MOST = 4095;  // the most one read() of a tty brings
  // 1 byte/us is 8,000,000 bit/s: slower lines are never napped on.
  static constexpr double FAST_BYTES_PER_US = 1.0;
  static constexpr long MOST_NAP_US = 250;
  bool napDue_ = false;    // the last read emptied the tty of a fast stream
  double bytesPerUs_ = 0;  // the stream's pace, smoothed
};
FastStream fastStream;

// No progress on a write for this long is a failure (the device control
// block's write timeout).

bool notSupported(int error) {
  return error == ENOTTY || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// A pause that a stop request does not cut short: the DTR drop of a hang-up
// must last long enough for the modem to see it even while stopping.
void holdMilliseconds(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Waits until the output queue is empty, at most ms milliseconds; false
// when something is still queued.
bool waitForOutput(unsigned ms) {
  for (unsigned waited = 0;; waited += 20) {
    int queued = 0;
    if (ioctl(portFd, TIOCOUTQ, &queued) != 0 || queued <= 0) return true;
    if (waited >= ms) return false;
    holdMilliseconds(20);
  }
}

const struct {
  BPS speed;
  unsigned code;
} speedCodes[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

void putSpeed(struct termios2 &t, BPS speed) {
  unsigned code = BOTHER;
  for (const auto &entry : speedCodes)
    if (entry.speed == speed) code = entry.code;
  t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= code;  // input speed follows the output speed
  t.c_ispeed = speed;
  t.c_ospeed = speed;
}

BPS speedOf(const struct termios2 &t) {
  const unsigned code = t.c_cflag & CBAUD;
  if (code == BOTHER) return t.c_ospeed;
  for (const auto &entry : speedCodes)
    if (entry.code == code) return entry.speed;
  return t.c_ospeed;
}

// Raises or drops modem lines. 0 done, 1 the device has none, -1 failed.
int modemLines(bool raise, int bits) {
  if (!modemControl) return 1;
  if (ioctl(portFd, raise ? TIOCMBIS : TIOCMBIC, &bits) == 0) return 0;
  if (notSupported(errno)) {
    modemControl = false;
    printmsg(4, "%s has no modem control lines", portName.c_str());
    return 1;
  }
  return -1;
}

// The line errors since the last call, as the bits showPortError knows.
// 0 done, 1 the device keeps no counts, -1 failed.
int commError(unsigned short &word) {
  word = 0;
  if (!errorCounts) return 1;
  struct serial_icounter_struct counts;
  if (ioctl(portFd, TIOCGICOUNT, &counts) != 0) {
    if (!notSupported(errno)) return -1;
    errorCounts = false;
    return 1;
  }
  if (counts.buf_overrun != lastCounts.buf_overrun) word |= 0x0001;
  if (counts.overrun != lastCounts.overrun) word |= 0x0002;
  if (counts.parity != lastCounts.parity) word |= 0x0004;
  if (counts.frame != lastCounts.frame) word |= 0x0008;
  lastCounts = counts;
  return 0;
}

void checkCommError() {
  unsigned short word;
  const int rc = commError(word);
  if (rc < 0)
    REPORT_API_ERROR("ASYNC_GETCOMMERROR", errno);
  else if (word != 0)
    showPortError(word);
}

void setTermios(const struct termios2 &t, const char *name) {
  if (ioctl(portFd, TCSETS2, &t) != 0) {
    REPORT_API_ERROR(name, errno);
    BUGOUT();
  }
}

struct termios2 getTermios(const char *name) {
  struct termios2 t;
  if (ioctl(portFd, TCGETS2, &t) != 0) {
    REPORT_API_ERROR(name, errno);
    BUGOUT();
  }
  return t;
}

// Sets VMIN; false (and left as it was) when the device refuses.
bool setReadMinimum(unsigned char count) {
  struct termios2 t;
  if (ioctl(portFd, TCGETS2, &t) != 0) return false;
  t.c_cc[VMIN] = count;
  if (ioctl(portFd, TCSETS2, &t) != 0) return false;
  readMinimum = count;
  return true;
}

// The VMIN for the next wait: never more than is still wanted, so a wait
// ends as soon as the read can; raised only once bytes have been seen to
// trickle in, so a fast line never pays for the change.
unsigned char readMinimumFor(unsigned needed, bool trickling) {
  const unsigned most = needed < MOST_READ_MINIMUM ? needed : MOST_READ_MINIMUM;
  return readMinimum > most || trickling ? static_cast<unsigned char>(most) : readMinimum;
}

// The nap before a read of a fast stream (see FastStream). True when a
// wake-up (a stop request, a port suspension) ended it.
bool streamNap() {
  struct pollfd p = {wakeDescriptor(), POLLIN, 0};
  const struct timespec nap = {0, fastStream.napUs() * 1000};
  return ppoll(&p, 1, &nap, nullptr) > 0;
}

void abortMessage() {
  if (!userAbortReported) {
    printmsg(2, "nsread: User aborted processing");
    userAbortReported = true;
  }
}

}  // namespace

std::string serialDeviceName(const char *port) {
  if (strncmp(port, "/dev/", 5) == 0) return port;
  if (strncmp(port, "COM", 3) != 0) return {};
  const char *digits = port + 3;
  if (*digits < '1' || *digits > '9' || strlen(digits) > 3) return {};
  for (const char *p = digits; *p != '\0'; ++p)
    if (*p < '0' || *p > '9') return {};
  return "/dev/ttyS" + std::to_string(atoi(digits) - 1);
}

unsigned long serialSystemReads() { return systemReads; }

void clearCarrierLatch() { carrierSeen = false; }

int nopenline(Line &line, const char *port, BPS speed, bool direct) {
  if (line.open) line.close();

  if (strncmp(port, "COM", 3) != 0 && strncmp(port, "/dev/", 5) != 0) {
    printmsg(0, "nopenline: Communications port begin with COM, was %s", port);
    BUGOUT();
  }
  portName = port;
  modemControl = true;
  errorCounts = true;

  if (portFd < 0) {
    const std::string device = serialDeviceName(port);
    int fd = -1;
    if (device.empty()) {
      errno = ENOENT;
    } else {
      fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0 && !isatty(fd)) {
        close(fd);
        fd = -1;
        errno = ENOTTY;
      }
    }
    if (fd < 0) {
      REPORT_API_ERROR(port, errno);
      return 1;
    }
    // Nobody else may open the port while we hold it.
    ioctl(fd, TIOCEXCL);
    // What the port took in before we opened it (the end of an earlier
    // call, noise) belongs to no one: read as this call's first answer it
    // cost the log-in a failed attempt.
    ioctl(fd, TCFLSH, TCIFLUSH);
    portFd = fd;
    handleAdopted = false;
    savedFileFlags = -1;
  } else {
    // An adopted handle: our waits need it non-blocking; the program that
    // shares it gets its flags back at close.
    savedFileFlags = fcntl(portFd, F_GETFL);
    if (savedFileFlags != -1) fcntl(portFd, F_SETFL, savedFileFlags | O_NONBLOCK);
  }
  line.readAhead.clear();
  arrivalPace.reset();
  lastEmptyingReadUs = -1;
  fastStream.reset();
  userAbortReported = false;
  batchWaitMs = FIRST_BATCH_WAIT_MS;

  memset(&lastCounts, 0, sizeof lastCounts);
  unsigned short word;
  if (commError(word) < 0) REPORT_API_ERROR("ASYNC_GETCOMMERROR", errno);

  savedTermios = getTermios("ASYNC_GETLINECTRL");
  savedSpeed = speedOf(savedTermios);
  currentSpeed = savedSpeed;
  if (speed != 0) nSIOSPeed(line, speed);

  // 8N1, raw; hardware handshake unless the line is direct, where modem
  // status lines are ignored as well.
  struct termios2 t = getTermios("ASYNC_GETDCBINFO");
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | IUCLC |
                 IMAXBEL | INPCK);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN | NOFLSH | TOSTOP);
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | HUPCL | CRTSCTS | CLOCAL);
  t.c_cflag |= CS8 | CREAD | (direct ? CLOCAL : CRTSCTS);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  setTermios(t, "ASYNC_SETDCBINFO");
  readMinimum = 1;

  const int raised = modemLines(true, TIOCM_DTR | TIOCM_RTS);
  if (raised < 0) {
    REPORT_API_ERROR("ASYNC_SETMODEMCTRL", errno);
    BUGOUT();
  }

  line.trace.on(port, false);
  line.open = true;
  carrierSeen = false;
  // Time for a modem to see DTR; a device without modem-control lines (a
  // pty) has nothing to wait for.
  if (raised == 0) sleepMilliseconds(500);
  return 0;
}

unsigned nsread(Line &line, char *buffer, unsigned wanted, unsigned timeout) {
  if (wanted > line.readAhead.length) {
    printmsg(0, "nsread: Overlength read, wanted %u bytes into %u buffer!", wanted,
             static_cast<unsigned>(line.readAhead.length));
    BUGOUT();
  }
  if (line.readAhead.used >= wanted) {
    const unsigned held = static_cast<unsigned>(line.readAhead.used);
    line.readAhead.take(buffer, wanted);
    return held;
  }

  checkCommError();
  const long long deadline = timeout > 0 ? steadyMs() + 1000LL * timeout : -1;
  if (line.streamBatch > wanted - line.readAhead.used && timeout > 0 && fastStream.takeNap()) {
    if (streamNap()) {
      if (terminateProcessing) abortMessage();
      return 0;
    }
  }

  bool trickling = false;      // a wait has ended with fewer bytes than wanted
  bool batchTried = false;     // the wait for a stream's batch is over
  long long lastArrival = -1;  // when a read() of this call last brought bytes (steadyUs)
  for (bool first = true;; first = false) {
    const unsigned needed = wanted - static_cast<unsigned>(line.readAhead.used);
    if (terminateProcessing) {
      abortMessage();
      return 0;
    }
    // The first time round, read what is there without waiting (the port is
    // non-blocking), unless the line is known to be slow; later, wait for
    // more or for a wake-up. No deadline: poll once.
    int waitMs = deadline >= 0 ? msUntil(deadline) : 0;
    struct pollfd p[2] = {{wakeDescriptor(), POLLIN, 0}, {portFd, POLLIN, 0}};
    const bool readAtOnce = first && !wakeMayBePending() && !arrivalPace.slow();
    bool sleeping = false;     // this wait is a sleep, not for the line
    bool batching = false;     // this wait lets a stream's batch gather
    bool streamSleep = false;  // this wait is a stream's sleep
    if (!readAtOnce) {
      // A stream's reader takes a moment's worth of bytes at once, once per
      // read; then the wait is for what it needs. On a slow line it sleeps
      // through many moments' worth instead.
      batching = !batchTried && line.streamBatch > needed && waitMs > 0;
      int sleepMs = 0;
      if (first && batching) {
        sleepMs = arrivalPace.streamSleepMs();
        streamSleep = sleepMs > 0;
      } else if (trickling && !batching) {
        sleepMs = arrivalPace.sleepMsFor(needed);
      }
      if (sleepMs > 0 && waitMs > 0) {
        // Only a wake-up ends it early.
        sleeping = true;
        batching = false;
        p[1].fd = -1;
        if (waitMs > sleepMs) waitMs = sleepMs;
      } else {
        const unsigned char minimum = batching ? readMinimumFor(line.streamBatch, true)
                                               : readMinimumFor(needed, trickling && waitMs > 0);
        if (minimum != readMinimum) (void)setReadMinimum(minimum);
        if (batching) {
          batchTried = true;
          if (waitMs > batchWaitMs) waitMs = batchWaitMs;
        }
      }
    }
    const long long waitStart = batching ? steadyUs() : 0;
    int rc = readAtOnce ? (p[1].revents = POLLIN, 1) : poll(p, 2, waitMs);
    if (batching && rc == 0) {
      batchWaitMs = std::min(2 * batchWaitMs, MOST_BATCH_WAIT_MS);
    } else if (batching && rc > 0 && p[1].revents != 0) {
      const long long filledMs = (steadyUs() - waitStart) / 1000;
      batchWaitMs =
          static_cast<int>(std::clamp<long long>(2 * filledMs, FIRST_BATCH_WAIT_MS, MOST_BATCH_WAIT_MS));
    }
    // Bytes arriving ended this wait: how long they took tells the line's pace.
    const bool arrivalEnded = !readAtOnce && !sleeping && rc > 0 && p[1].revents != 0;
    if (rc < 0 && errno != EINTR) {
      printmsg(0, "nsread: Read from comm port for %d bytes failed.", static_cast<int>(needed));
      REPORT_API_ERROR("read", errno);
      line.readAhead.clear();
      return 0;
    }
    if (rc > 0 && (p[0].revents & POLLIN)) {
      // A stop request or a port suspension.
      if (terminateProcessing) abortMessage();
      return 0;
    }
    // Time is up while waiting for several bytes, or the sleep is over:
    // what came is taken, as if each byte had woken us.
    if (rc == 0 && (readMinimum > 1 || sleeping)) rc = (p[1].revents = POLLIN, 1);
    if (rc > 0 && p[1].revents != 0) {
      size_t room;
      char *space = line.readAhead.space(room);
      const ssize_t got = read(portFd, space, room);
      ++systemReads;
      if (got < 0 && errno == EAGAIN) lastEmptyingReadUs = steadyUs();
      if (got < 0 && errno == EINTR) {
        printmsg(2, "Read Interrupted");
        return 0;
      }
      if (got <= 0 && !(got < 0 && errno == EAGAIN)) {
        // No data from a ready line: it was hung up. Final for the call,
        // and said once.
        const int error = got == 0 ? EIO : errno;
        if (error == EIO || (p[1].revents & POLLHUP) != 0) {
          line.end(LineEnd::hungUp, "nsread");
        } else {
          printmsg(0, "nsread: Read from comm port for %d bytes failed.", static_cast<int>(needed));
          REPORT_API_ERROR("read", error);
        }
        line.readAhead.clear();
        return 0;
      }
      if (got > 0) {
        line.trace.data(space, static_cast<unsigned>(got), false);
        line.arrived();
        line.readAhead.used += static_cast<size_t>(got);
        const long long now = steadyUs();
        if (arrivalEnded && lastArrival >= 0)
          arrivalPace.measured(static_cast<size_t>(got), now - lastArrival);
        else if ((batching || streamSleep) && lastEmptyingReadUs >= 0)
          arrivalPace.measured(static_cast<size_t>(got), now - lastEmptyingReadUs);
        lastArrival = now;
        if (line.streamBatch > 0 && lastEmptyingReadUs >= 0)
          fastStream.measured(static_cast<size_t>(got), now - lastEmptyingReadUs);
        else
          fastStream.noNap();
        lastEmptyingReadUs = static_cast<size_t>(got) < room ? now : -1;
        if (line.readAhead.used >= wanted) {
          if (sleeping && !streamSleep && line.readAhead.used > wanted) arrivalPace.outran();
          line.readAhead.take(buffer, wanted);
          return wanted;
        }
        if (!readAtOnce) trickling = true;
      }
    }
    if (deadline < 0 || steadyMs() >= deadline) return static_cast<unsigned>(line.readAhead.used);
  }
}

namespace {
ssize_t writeSome(int fd, const char *data, size_t count) { return write(fd, data, count); }
}  // namespace

int nswrite(Line &line, const char *data, unsigned count) {
  hangupNeeded = true;
  return static_cast<int>(lineWrite(line, portFd, data, count, writeSome, "nswrite"));
}

void nssendbrk(Line &, unsigned duration) {
  long ms = duration == 0 ? 200 : duration;
  // A break shorter than two characters would pass for line noise.
  if (currentSpeed > 0) {
    const long twoCharacters = static_cast<long>((20000 + currentSpeed - 1) / currentSpeed);
    if (ms < twoCharacters) ms = twoCharacters;
  }
  unsigned short word;
  ioctl(portFd, TIOCSBRK);
  if (commError(word) == 0 && word != 0) showPortError(word);
  sleepMilliseconds(ms);
  ioctl(portFd, TIOCCBRK);
  if (commError(word) == 0 && word != 0) showPortError(word);
}

void ncloseline(Line &line) {
  if (!line.open) {
    printmsg(0, "ncloseline: Internal error, port already closed");
    return;
  }
  line.open = false;
  hangupNeeded = false;

  printmsg(2, "Restoring port attributes and speed %lu", static_cast<unsigned long>(savedSpeed));

  // Let what was written leave before the modem is told to hang up, but
  // never wait on a flow-controlled line for long.
  const bool drained = waitForOutput(2000);

  if (modemLines(false, TIOCM_DTR) < 0) REPORT_API_ERROR("ASYNC_SETMODEMCTRL", errno);
  checkCommError();

  // The saved attributes include the saved speed.
  if (ioctl(portFd, TCSETS2, &savedTermios) != 0)
    REPORT_API_ERROR("ASYNC_SETLINECTRL", errno);
  else
    currentSpeed = savedSpeed;
  // Output still queued after the wait would hold up close() on a blocked
  // line, so it goes; output that has left is never flushed: on a pty that
  // would throw away what the far end has not read yet (the closing
  // message of the call, written a moment ago).
  ioctl(portFd, TCFLSH, drained ? TCIFLUSH : TCIOFLUSH);
  if (!handleAdopted) ioctl(portFd, TIOCNXCL);
  if (handleAdopted && savedFileFlags != -1) fcntl(portFd, F_SETFL, savedFileFlags);

  if (close(portFd) != 0) REPORT_API_ERROR("close", errno);
  portFd = -1;
  handleAdopted = false;
  line.readAhead.clear();
  line.trace.off();
}

void ndrain(Line &, unsigned ms) { (void)waitForOutput(ms); }

void nhangup(Line &) {
  if (!hangupNeeded) return;
  hangupNeeded = false;
  carrierSeen = false;

  const int dropped = modemLines(false, TIOCM_DTR);
  if (dropped < 0) {
    printmsg(0, "hangup: Unable to lower DTR for comm port");
    REPORT_API_ERROR("ASYNC_SETMODEMCTRL", errno);
  } else {
    checkCommError();
  }
  if (dropped == 1) return;  // nothing to drop, nothing to wait for
  printmsg(3, "hangup: Dropped DTR");
  holdMilliseconds(500);

  if (modemLines(true, TIOCM_DTR) < 0) {
    printmsg(0, "hangup: Unable to raise DTR for comm port");
    REPORT_API_ERROR("ASYNC_SETMODEMCTRL", errno);
  } else {
    checkCommError();
  }
  sleepMilliseconds(2000);
}

void nSIOSPeed(Line &, BPS speed) {
  struct termios2 t;
  if (ioctl(portFd, TCGETS2, &t) == 0) {
    putSpeed(t, speed);
    if (ioctl(portFd, TCSETS2, &t) == 0) {
      currentSpeed = speed;
      return;
    }
  }
  const int error = errno;
  printmsg(0, "SIOSPeed: Unable to set port speed for port to %lu", static_cast<unsigned long>(speed));
  REPORT_API_ERROR("ASYNC_SETBAUDRATE", error);
  BUGOUT();
}

void nsetflowcontrol(Line &, bool on) {
  struct termios2 t = getTermios("ASYNC_GETDCBINFO");
  if (on)
    t.c_iflag |= IXON | IXOFF;
  else
    t.c_iflag &= ~(IXON | IXOFF);
  setTermios(t, "ASYNC_SETDCBINFO");
}

BPS nqueryspeed(Line &) {
  struct termios2 t;
  if (ioctl(portFd, TCGETS2, &t) != 0) {
    REPORT_API_ERROR("ASYNC_GETBAUDRATE", errno);
    BUGOUT();
  }
  return speedOf(t);
}

bool ncarrierstatus(Line &) {
  unsigned char status = 0;
  int lines = 0;
  if (!modemControl) return true;
  if (ioctl(portFd, TIOCMGET, &lines) != 0) {
    if (notSupported(errno)) {
      modemControl = false;
      return true;  // no modem lines: the line counts as connected
    }
    REPORT_API_ERROR("ASYNC_GETMODEMINPUT", errno);
  } else {
    if (lines & TIOCM_CD) status |= 0x80;
    if (lines & TIOCM_RI) status |= 0x40;
    if (lines & TIOCM_DSR) status |= 0x20;
    if (lines & TIOCM_CTS) status |= 0x10;
  }
  if (status != lastModemStatus) {
    ShowModem(status);
    lastModemStatus = status;
  }
  if (status & 0x80) carrierSeen = true;
  // Before carrier has been up once, a powered modem (DSR) counts as ready.
  return carrierSeen ? (status & 0x80) != 0 : (status & 0x20) != 0;
}

int ngethandle(Line &) { return portFd; }

void nsethandle(Line &, int handle) {
  portFd = handle;
  handleAdopted = true;
}

void ShowModem(unsigned char status) {
  if (debugLevel < 4) return;
  printmsg(0, "ShowModem: %#02x%s%s%s%s", status, (status & 0x80) ? "  Carrier Detect" : "",
           (status & 0x40) ? "  Ring Indicator" : "", (status & 0x20) ? "  Data Set Ready" : "",
           (status & 0x10) ? "  Clear to Send" : "");
}

void showPortError(unsigned short error) {
  printmsg(2, "Port Error: %#04x%s%s%s%s", error, (error & 0x0001) ? "  Queue Overrrun" : "",
           (error & 0x0002) ? "  Hardware Overrun" : "", (error & 0x0004) ? "  Parity Error" : "",
           (error & 0x0008) ? "  Framing Error" : "");
}

namespace {
bool nwaitconnect(Line &, unsigned) { return false; }
}  // namespace

const CommSuite internalSuite = {"internal",  nopenline,      nopenline,    nsread,          nswrite,
                                 nssendbrk,   ncloseline,     nSIOSPeed,    nsetflowcontrol, nhangup,
                                 nqueryspeed, ncarrierstatus, nwaitconnect, ngethandle,      nsethandle,
                                 false,       true,           nullptr,      ndrain};
