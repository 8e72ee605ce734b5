// A dial-up time service for tests, on the master side of a pty (or any
// descriptor). It sends a header naming the columns ("MJD ..."), then one
// 52-character time line a second of its own clock:
//
//   "\r\n61000 25-11-24 12:00:00 00 0 +.1 045.0 UTC(NIST) *"
//
// It reads back what the client echoes. The on-time marker '*' becomes '#'
// once the client has echoed the markers of a number of lines in a row
// (three by default), and goes back to '*' when an echo is missing. Its
// clock starts at a given time and moves one second per line whatever the
// real time, so runs are repeatable; the real pace is either one line per
// interval, or paced by the client: the next line goes out as soon as the
// marker's echo came back.
//
// Damage is scripted per line: a digit where the template has '-', a line
// that is not sent, a line cut short, a line of zeros, a date that
// disagrees with its modified Julian day, an echo that is lost, any
// character replaced.
#pragma once

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace timesvc {

constexpr int LINE_LENGTH = 52;
constexpr long MJD_OF_1970 = 40587;

enum class Damage {
  digitForDash,  // a digit in place of the first '-' (column 10)
  drop,          // the line is not sent (the service's clock still moves)
  cut,           // only the first `column` characters are sent
  zeros,         // every digit is '0'
  wrongYear,     // the two-digit year is one more than the MJD gives
  noEcho,        // the client's echo of this line's marker is lost
  replace,       // `character` in place of the one at `column`
};

struct LineDamage {
  unsigned line;  // counted from 0
  Damage kind;
  unsigned column = 0;  // for cut and replace
  char character = 0;   // for replace
};

// The header the service sends before the first line: a few lines of
// text, the last naming the columns (" MJD  YR MO DA ...").
const std::string &realHeader();

struct Options {
  time_t start = 1764000000;          // UTC time of line 0 (2025-11-24 16:00:00)
  unsigned lines = 20;                // time lines in all; then the service stays silent
  std::string header = realHeader();  // sent first ("" for none)
  unsigned headerGapMs = 0;           // pause between the header and line 0
  unsigned firstColumn = 0;           // line 0 begins at this column (joined in mid-line)
  int dstCode = 0;                    // two digits
  int leapSecond = 0;                 // one digit
  const char *ut1 = "+.1";            // sign, point, digit
  const char *advance = "045.0";      // delay advance in milliseconds
  unsigned calibrateAfter = 3;        // markers echoed in a row before '#'; 0: never
  bool paced = true;                  // next line when the marker's echo is back
  unsigned intervalMs = 1000;         // real time between lines (paced: longest wait for the echo)
  std::vector<LineDamage> damage;
};

// The undamaged line for time t ("\r\n" and 50 characters).
std::string formatLine(time_t t, int dstCode, int leapSecond, const char *ut1, const char *advance,
                       char marker);
// Modified Julian day of the day that holds t.
long mjdOf(time_t t);

class Service {
 public:
  // Serves on fd (not owned) in a thread of its own, starting at once.
  Service(int fd, Options options);
  ~Service();  // stops and joins
  Service(const Service &) = delete;
  Service &operator=(const Service &) = delete;

  void stop();
  // Waits until every line went out, the client hung up, or timeoutMs
  // passed. True when the service finished by itself.
  bool waitDone(int timeoutMs);

  time_t timeOfLine(unsigned line) const { return options_.start + line; }

  // What happened, for the test to check.
  std::vector<std::string> linesSent() const;  // each as it went out ("" for a dropped line)
  std::string echoes() const;                  // everything the client sent back
  unsigned markersEchoed() const;              // markers whose echo counted
  bool clientHungUp() const { return hungUp_; }

 private:
  void run();
  bool sendAll(const std::string &bytes);
  // Reads what is there until the deadline (ms on the monotonic clock) or,
  // when untilMarker, until the marker echo expected next has arrived.
  // False when stopped or the client hung up.
  bool collect(long long deadline, bool untilMarker);

  int fd_;
  Options options_;
  int stopPipe_[2] = {-1, -1};
  std::atomic<bool> hungUp_{false};
  std::atomic<bool> done_{false};
  mutable std::mutex lock_;
  std::vector<std::string> sent_;
  std::string echoes_;
  // Markers sent that the client may echo, in order: true when the echo of
  // that one counts (not lost).
  std::vector<bool> markersOut_;
  size_t markersBack_ = 0;  // markers seen in the echoes
  unsigned markersCounted_ = 0;
  std::thread thread_;
};

}  // namespace timesvc
