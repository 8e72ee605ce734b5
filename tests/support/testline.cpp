/*
 * Gives tests a Line backed either by a real descriptor or by an in-memory script, each plugged in
 * as a CommSuite. useDescriptor selects fdRead and fdWrite, which share the read-ahead buffer and
 * hang-up flag below; useScript selects functions that work on one Script and replaces the
 * protocol's clock and sleep with a counter. Both act on the single line inside modem(), so the
 * later call wins. Either reader consumes bytes only when the whole request can be met, and a
 * short count says how many are still held.
 */
#include "support/testline.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lines/line.h"
#include "protocols/protocol.h"
#include "session/session.h"
#include "tools/fdutil.h"
#include "support/wake.h"

namespace testline {

namespace {

// ---- descriptor line ----

constexpr unsigned READ_AHEAD = 4096;

// State of the one descriptor line, reset by useDescriptor; two descriptor lines cannot be in use
// at once in a process.
int lineFd = -1;
bool lineIsSocket = false;
bool hungUp = false;
bool flowControl = false;
char readAhead[READ_AHEAD];
// The unread bytes are readAhead[head] up to, not including, readAhead[tail].
unsigned head = 0, tail = 0;

unsigned fdRead(Line &, char *buffer, unsigned wanted, unsigned timeout) {
  // A request larger than the buffer could never be met.
  if (wanted > READ_AHEAD) abort();
  const long long deadline = fdutil::nowMs() + static_cast<long long>(timeout) * 1000;
  for (;;) {
    const unsigned held = tail - head;
    if (held >= wanted) {
      memcpy(buffer, readAhead + head, wanted);
      head += wanted;
      if (head == tail) head = tail = 0;
      return wanted;
    }
    // A short return copies nothing: with 4 bytes held and 6 wanted it gives 4, and a following
    // read of 4 gets them.
    if (hungUp) return held;
    // With head 4090, tail 4096 and 64 wanted, the 6 held bytes move to the front. This also
    // guarantees that read() below has room, since a zero-length read would look like end of file.
    if (READ_AHEAD - tail < wanted - held) {  // make room at the end
      memmove(readAhead, readAhead + head, held);
      head = 0;
      tail = held;
    }
    const long long left = deadline - fdutil::nowMs();
    // The timeout is in seconds, the poll in milliseconds. At zero it still picks up what has
    // already arrived.
    const int ready = pollWithWake(lineFd, POLLIN, left > 0 ? static_cast<int>(left) : 0);
    if (ready <= 0) return held;  // timeout, or woken
    const ssize_t n = read(lineFd, readAhead + tail, READ_AHEAD - tail);
    if (n > 0) {
      tail += static_cast<unsigned>(n);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      // No return yet: the loop goes round once more and hands back the held count.
      hungUp = true;
    }
  }
}

int fdWrite(Line &, const char *data, unsigned count) {
  unsigned done = 0;
  while (done < count) {
    // Writing to a closed socket would raise SIGPIPE and end the process; MSG_NOSIGNAL turns that
    // into an error. It exists only for send, so a pty goes through write.
    const ssize_t n = lineIsSocket ? send(lineFd, data + done, count - done, MSG_NOSIGNAL)
                                   : write(lineFd, data + done, count - done);
    if (n > 0) {
      done += static_cast<unsigned>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // Waits up to a second for room and tries again whatever poll says; there is no overall
      // limit.
      struct pollfd p = {lineFd, POLLOUT, 0};
      poll(&p, 1, 1000);
      continue;
    }
    hungUp = true;
    break;
  }
  return static_cast<int>(done);
}

void fdFlowControl(Line &, bool on) { flowControl = on; }
bool fdCarrier(Line &) { return !hungUp; }

// ---- scripted line ----

Script *current = nullptr;

unsigned scriptRead(Line &, char *buffer, unsigned wanted, unsigned timeout) {
  Script &s = *current;
  ++s.reads;
  // onIdle may queue the peer's next bytes just when they are missing, and the check after it sees
  // them.
  if (s.pending() < wanted && s.onIdle) s.onIdle();
  if (s.pending() >= wanted) {
    memcpy(buffer, s.input.data() + s.inputRead, wanted);
    s.inputRead += wanted;
    return wanted;
  }
  // The timeout passes at once on the scripted clock. The pending bytes stay queued, and only
  // their number is returned.
  ++s.timeouts;
  s.now += timeout;
  return static_cast<unsigned>(s.pending());
}

int scriptWrite(Line &, const char *data, unsigned count) {
  Script &s = *current;
  unsigned accepted = count;
  // A negative limit means none. Otherwise it bounds the whole of output, not one write: with a
  // limit of 10 and 8 bytes there, a write of 6 has 2 accepted.
  if (s.writeLimit >= 0) {
    const size_t room = s.output.size() < static_cast<size_t>(s.writeLimit)
                            ? static_cast<size_t>(s.writeLimit) - s.output.size()
                            : 0;
    if (accepted > room) accepted = static_cast<unsigned>(room);
  }
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(data);
  s.output.insert(s.output.end(), bytes, bytes + accepted);
  // Called after the bytes are in output, and only with those accepted.
  if (s.onWrite && accepted > 0) s.onWrite(bytes, accepted);
  return static_cast<int>(accepted);
}

bool scriptCarrier(Line &) { return current->carrier; }
time_t scriptClock() { return current->now; }
void scriptSleep(unsigned seconds) { current->now += seconds; }

int noOpen(Line &, const char *, BPS, bool) { return 0; }
void noBreak(Line &, unsigned) {}
void noClose(Line &) {}
void noSpeed(Line &, BPS) {}
void noHangup(Line &) {}
BPS querySpeed(Line &) { return 38400; }
bool noConnect(Line &, unsigned) { return false; }
int noHandle(Line &) { return -1; }
int fdHandle(Line &) { return lineFd; }
void noSetHandle(Line &, int) {}

// Indexed by the network flag, the only value in which the two entries differ.
const CommSuite descriptorSuites[2] = {
    {"testline", noOpen, noOpen, fdRead, fdWrite, noBreak, noClose, noSpeed, fdFlowControl, noHangup,
     querySpeed, fdCarrier, noConnect, fdHandle, noSetHandle, false, false, nullptr},
    {"testline", noOpen, noOpen, fdRead, fdWrite, noBreak, noClose, noSpeed, fdFlowControl, noHangup,
     querySpeed, fdCarrier, noConnect, fdHandle, noSetHandle, true, false, nullptr},
};

}  // namespace

void useDescriptor(int fd, bool network) {
  // The descriptor is neither closed here nor when another replaces it; that remains the caller's
  // job.
  lineFd = fd;
  struct stat st;
  lineIsSocket = fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
  hungUp = false;
  flowControl = false;
  head = tail = 0;
  line().use(descriptorSuites[network ? 1 : 0]);
}

bool descriptorHungUp() { return hungUp; }
bool flowControlOn() { return flowControl; }

const char *transportName(Transport transport) {
  return transport == Transport::socketpair ? "socketpair" : "pty";
}

bool makeLine(Transport transport, int *first, int *second) {
  if (transport == Transport::socketpair) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    *first = fds[0];
    *second = fds[1];
    return true;
  }
  return fdutil::openRawPty(*first, *second, true);
}

void Script::queue(const std::vector<unsigned char> &bytes) {
  input.insert(input.end(), bytes.begin(), bytes.end());
}

void Script::queue(const std::string &text) { input.insert(input.end(), text.begin(), text.end()); }

std::vector<unsigned char> Script::takeOutput() {
  // Everything handed to the line, including what it still holds back to
  // go out with the next write.
  line().flush();
  std::vector<unsigned char> out;
  // Leaves output empty, which also gives a writeLimit its full room again.
  out.swap(output);
  return out;
}

Script &useScript(bool network) {
  static Script instance;
  // The same object is reused, so a reference from an earlier call now sees the fresh script.
  instance = Script{};
  current = &instance;
  static const CommSuite suites[2] = {
      {"script", noOpen, noOpen, scriptRead, scriptWrite, noBreak, noClose, noSpeed, fdFlowControl, noHangup,
       querySpeed, scriptCarrier, noConnect, noHandle, noSetHandle, false, false, nullptr},
      {"script", noOpen, noOpen, scriptRead, scriptWrite, noBreak, noClose, noSpeed, fdFlowControl, noHangup,
       querySpeed, scriptCarrier, noConnect, noHandle, noSetHandle, true, false, nullptr}};
  line().use(suites[network ? 1 : 0]);
  flowControl = false;
  // These stay in the shared protocol context when useDescriptor follows; whoever needs real time
  // has to clear them.
  protocol().clock = scriptClock;
  protocol().sleeper = scriptSleep;
  return instance;
}

// Needs an earlier useScript, as current is null until then.
Script &script() { return *current; }

Modem &modem() {
  static Modem *instance = new Modem;  // lives as long as the test program
  return *instance;
}

Session &session() {
  // Calls modem() while being built, so the modem it refers to exists first. Like the modem it is
  // never deleted, which keeps destruction order at exit out of play.
  static Session *instance = new Session(modem());
  return *instance;
}

Line &line() { return modem().line; }

ModemSettings &settings() { return modem().settings; }

void setCarrierDetect(bool on) { line().carrierDetect = on; }

ProtocolContext &protocol() { return session().protocol; }

}  // namespace testline
