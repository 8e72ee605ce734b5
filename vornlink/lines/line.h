// A communications line: the suite of drivers that runs it (a row of the
// suite table: serial port, named pipe or TCP), the read-ahead buffer the
// drivers fill, whether the line is open, carrier detection and the line
// trace. One Line serves a whole run; the modem layer owns it and lends it
// to the chat script, the protocols and the handshake.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

using BPS = uint32_t;

struct Line;

// One row of the suite table: a driver's operations, each on the line it
// runs.
struct CommSuite {
  const char *name;
  int (*activeopenline)(Line &line, const char *port, BPS speed, bool direct);
  int (*passiveopenline)(Line &line, const char *port, BPS speed, bool direct);
  unsigned (*sread)(Line &line, char *buffer, unsigned wanted, unsigned timeout);
  int (*swrite)(Line &line, const char *data, unsigned count);
  void (*ssendbrk)(Line &line, unsigned duration);
  void (*closeline)(Line &line);
  void (*SIOSPeed)(Line &line, BPS speed);
  void (*setflowcontrol)(Line &line, bool on);
  void (*hangup)(Line &line);
  BPS (*queryspeed)(Line &line);
  bool (*carrierstatus)(Line &line);
  bool (*waitconnect)(Line &line, unsigned timeout);
  int (*gethandle)(Line &line);
  void (*sethandle)(Line &line, int handle);
  bool network;
  bool buffered;
  const char *devicename;
  // The end of a call: lets what was written leave and, where the line can
  // tell, waits for the far end to finish too (at most ms milliseconds).
  // nullptr: nothing to wait for.
  void (*drain)(Line &line, unsigned ms) = nullptr;
  // Writes go to this descriptor instead of the handle (an inherited pipe
  // pair: read from the handle, write here). nullptr: one descriptor only.
  void (*setoutputhandle)(Line &line, int handle) = nullptr;
};

// The rows of the suite table, defined by the drivers.
extern const CommSuite internalSuite;   // serial ports
extern const CommSuite namedPipeSuite;  // local sockets standing in for named pipes
extern const CommSuite tcpSuite;        // TCP
extern const CommSuite programSuite;    // a program's standard input and output (ssh)

// The suites in table order (the first is the default), and the one of a
// name without regard to case (nullptr: the first); nullptr when unknown.
std::span<const CommSuite *const> commSuites();
const CommSuite *findSuite(const char *name);

// The read-ahead buffer of the buffered suites: what a read() brought in
// beyond what the caller wanted waits here for the next read. The bytes held
// start at data + start, so that handing out a few bytes never moves the
// rest; space() compacts them to the front first.
struct ReadAhead {
  static constexpr size_t SIZE = 65536;
  std::array<char, SIZE> data{};
  size_t length = 0;  // SIZE while the suite is buffered, 0 otherwise
  size_t used = 0;    // bytes received but not yet handed out
  size_t start = 0;

  // Copies the first count held bytes (count <= used) and drops them.
  void take(char *to, size_t count);
  // Hands out the next held byte, for readers that go byte by byte; false
  // when none is held.
  bool takeOne(char &to) {
    if (used == 0) return false;
    to = data[start];
    start = --used == 0 ? 0 : start + 1;
    return true;
  }
  // The bytes held, for a reader that scans them in place; drop() then
  // hands out the first count of them (count <= used).
  const char *held() const { return data.data() + start; }
  void drop(size_t count) {
    used -= count;
    start = used == 0 ? 0 : start + count;
  }
  // Where the next read from the line goes, and how much room is there.
  char *space(size_t &room);
  void clear() { used = start = 0; }
};
constexpr size_t COMM_BUFFER_SIZE = ReadAhead::SIZE;

// Output held back so that what follows goes out with it in one write: the
// packets of a window, the blocks of a stream. It leaves when it would
// overflow, before the line is read beyond what has already arrived, before
// a direct write, and when the line is drained; closing or hanging up the
// line drops it.
struct WriteGather {
  static constexpr size_t SIZE = 65536;
  std::array<char, SIZE> data{};
  size_t used = 0;
  bool failed = false;  // a flush came out short: the line is broken
};

// The line trace (option -t): the raw bytes read and written, in
// "LineData.Log" in the working directory.
class LineTrace {
 public:
  void enable(bool on) { enabled_ = on; }
  bool enabled() const { return enabled_; }
  // Starts the trace of a port when tracing is enabled; false when it is
  // not or the trace file cannot be opened (tracing is then disabled).
  bool on(const char *port, bool network);
  void data(const char *bytes, unsigned count, bool written);
  void off();

 private:
  enum class Direction { none, read, write };
  bool enabled_ = false;
  bool network_ = false;
  FILE *stream_ = nullptr;
  Direction last_ = Direction::none;
};

// How a line came to its end in the middle of a call: the far end closed
// the connection, reset it or hung up, a write found the connection broken,
// or nothing at all arrived for longer than the conversation allows (a dead
// line). Each is final for the call: from then on every read and write
// fails at once and checkCarrier() is false, until the line is opened,
// connected, hung up or closed again.
enum class LineEnd { open, closedByPeer, reset, brokenPipe, hungUp, silent };

struct Line {
  const CommSuite *suite = nullptr;
  std::string calledName;  // the device or address the last activeOpen opened
  ReadAhead readAhead;
  WriteGather gather;
  bool open = false;           // a driver opened the line and has not closed it
  bool carrierDetect = false;  // the modem option "carrierdetect"
  LineTrace trace;
  // The program suite's command and arguments (the modem file's
  // "command"), "%a" standing for the address called.
  std::vector<std::string> command;
  LineEnd ended = LineEnd::open;
  // The dead-line watch of a conversation: the seconds without a single
  // byte received after which the line counts as dead (0: no watch), and
  // when the last byte arrived (steadyMs).
  unsigned silenceLimit = 0;
  long long lastArrival = 0;
  // Set by a reader of a stream whose length it cannot know (f's file
  // data) around its read of the next byte: a driver that would wait may
  // first let up to this many bytes gather, for a few milliseconds, so that
  // a slow line wakes the reader once for many bytes. 0: a wait ends at
  // the first byte.
  unsigned streamBatch = 0;

  Line() = default;
  Line(const Line &) = delete;
  Line &operator=(const Line &) = delete;

  // Makes the suite of that name (without regard to case; nullptr: the
  // first) the line's suite; false, reported, for an unknown name.
  bool choose(const char *name);
  // Installs a suite row directly; tests run the protocols over a line of
  // their own this way. The read-ahead is emptied.
  void use(const CommSuite &row);

  bool network() const { return suite != nullptr && suite->network; }
  bool alive() const { return ended == LineEnd::open; }
  // Records the end of the line (the first reason only) and logs it once,
  // as "<who>: <what ended it>".
  void end(LineEnd why, const char *who);
  // What ended the line, for messages ("open" while it has not ended).
  const char *endText() const;
  // Starts (seconds > 0) or stops (0) the dead-line watch.
  void watchSilence(unsigned seconds);
  // A driver received bytes.
  void arrived();
  // Ends the line as silent when the watch is on and nothing arrived for
  // longer than its limit; false then.
  bool checkSilence();
  // The device the suite always uses ("pipe"), or nullptr.
  const char *deviceName() const { return suite != nullptr ? suite->devicename : nullptr; }
  // Without "carrierdetect" a line counts as connected.
  bool checkCarrier() {
    if (!alive() || (silenceLimit > 0 && !checkSilence())) return false;
    return !carrierDetect ||
           (suite != nullptr && suite->carrierstatus != nullptr && suite->carrierstatus(*this));
  }

  // The suite's operations on this line.
  // activeOpen remembers what it opened (the device, or the network
  // address called) in calledName; passiveOpen clears it.
  int activeOpen(const char *port, BPS speed, bool direct) {
    restart();
    const int result = suite->activeopenline(*this, port, speed, direct);
    calledName = result == 0 && port != nullptr ? port : "";
    return result;
  }
  int passiveOpen(const char *port, BPS speed, bool direct) {
    calledName.clear();
    restart();
    return suite->passiveopenline(*this, port, speed, direct);
  }
  unsigned read(char *buffer, unsigned wanted, unsigned timeout) {
    if (!alive() && readAhead.used < wanted) return 0;
    // Whatever waits for an answer must have left before the line is read.
    if (gather.used > 0 && readAhead.used < wanted && !flush()) return 0;
    const unsigned got = suite->sread(*this, buffer, wanted, timeout);
    if (got < wanted && silenceLimit > 0) checkSilence();
    return got;
  }
  int write(const char *data, unsigned count) {
    if (!alive()) return -1;
    if (gather.used > 0) return writeAfterGathered(data, count);
    return suite->swrite(*this, data, count);
  }
  // Adds count bytes to the output held back (see WriteGather); false when
  // the line is broken (a flush came out short).
  bool queue(const void *data, unsigned count);
  // Writes what is held back; false when it did not all go out.
  bool flush();
  // Writes all count bytes; false when short.
  bool writeAll(const void *data, unsigned count) {
    return write(static_cast<const char *>(data), count) == static_cast<int>(count);
  }
  void sendBreak(unsigned duration) { suite->ssendbrk(*this, duration); }
  void close() {
    gather.used = 0;
    suite->closeline(*this);
    restart();
  }
  void setSpeed(BPS speed) { suite->SIOSPeed(*this, speed); }
  void setFlowControl(bool on) {
    if (suite->setflowcontrol != nullptr) suite->setflowcontrol(*this, on);
  }
  void hangup() {
    gather.used = 0;
    suite->hangup(*this);
    restart();
  }
  void drain(unsigned ms) {
    flush();
    if (suite != nullptr && suite->drain != nullptr && open) suite->drain(*this, ms);
  }
  BPS speed() { return suite != nullptr && suite->queryspeed != nullptr ? suite->queryspeed(*this) : 0; }
  bool carrierStatus() { return suite->carrierstatus(*this); }
  bool waitConnect(unsigned timeout) {
    const bool connected = suite->waitconnect(*this, timeout);
    if (connected) restart();
    return connected;
  }
  // write() behind output held back: both go out together where they fit.
  int writeAfterGathered(const char *data, unsigned count);
  int handle() { return suite != nullptr && suite->gethandle != nullptr ? suite->gethandle(*this) : -1; }
  void setHandle(int handle) {
    restart();
    suite->sethandle(*this, handle);
  }
  // False when the suite writes only to its one handle.
  bool setOutputHandle(int handle) {
    if (suite == nullptr || suite->setoutputhandle == nullptr) return false;
    suite->setoutputhandle(*this, handle);
    return true;
  }

 private:
  // A new connection: not ended, no watch.
  void restart() {
    ended = LineEnd::open;
    silenceLimit = 0;
    gather.failed = false;
  }
};

// Writes count bytes to a non-blocking line descriptor with put (write or
// send), waiting for room as long as the line takes some bytes within 30
// seconds; a stop request or a suspension ends the wait. Failures are
// reported as "<name>: ..."; waits, when given, counts the waits and their
// milliseconds. The bytes written are traced; returns their count.
struct WriteWaits {
  unsigned long *count;
  unsigned long long *ms;
};
unsigned lineWrite(Line &line, int fd, const char *data, unsigned count,
                   ssize_t (*put)(int, const char *, size_t), const char *name,
                   const WriteWaits *waits = nullptr);
