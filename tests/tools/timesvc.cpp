/*
 * Simulates a dial-up time service on a descriptor: a background thread sends an optional header
 * and a set number of time lines, then matches the markers echoed back to those it sent. For each
 * line run() formats the text, applies the scripted damage, records and sends it, then stays in
 * collect() until the echo or the deadline; the echoes seen decide the marker of later lines.
 * Callers follow the progress through state guarded by lock_ and two atomic flags, and a pipe
 * carries their stop request into the poll in collect().
 */
#include "timesvc.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "fdutil.h"

namespace timesvc {

namespace {

using fdutil::nowMs;

const LineDamage *damageOf(const Options &options, unsigned line, Damage kind) {
  for (const LineDamage &d : options.damage)
    if (d.line == line && d.kind == kind) return &d;
  return nullptr;
}

}  // namespace

long mjdOf(time_t t) {
  time_t days = t / 86400;
  // Division rounds toward zero, so a time before 1970 that is not at midnight belongs one day
  // earlier: t = -1 gives 0, then -1, hence 40586.
  if (t < 0 && t % 86400 != 0) --days;
  return static_cast<long>(days) + MJD_OF_1970;
}

std::string formatLine(time_t t, int dstCode, int leapSecond, const char *ut1, const char *advance,
                       char marker) {
  struct tm utc;
  gmtime_r(&t, &utc);
  char text[128];
  snprintf(text, sizeof text, "\r\n%05ld %02d-%02d-%02d %02d:%02d:%02d %02d %d %.3s %.5s UTC(NIST) %c",
           mjdOf(t) % 100000, utc.tm_year % 100, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
           utc.tm_sec, dstCode % 100, leapSecond % 10, ut1, advance, marker);
  return text;
}

// A local static is built on first call, so initialisers of globals in other files can use the
// header.
const std::string &realHeader() {
  static const std::string header =
      "\r\nNational Institute of Standards and Technology"
      "\r\nTelephone Time Service, Generator 3B"
      "\r\nEnter question mark \"?\" for HELP"
      "\r\n                         D  L D"
      "\r\n MJD  YR MO DA H  M  S  ST S UT1 msADV         OTM";
  return header;
}

Service::Service(int fd, Options options) : fd_(fd), options_(std::move(options)) {
  if (pipe2(stopPipe_, O_CLOEXEC) != 0) stopPipe_[0] = stopPipe_[1] = -1;
  // thread_ is declared last and started after the pipe is made, so run() finds the other members
  // ready.
  thread_ = std::thread([this] { run(); });
}

Service::~Service() {
  stop();
  if (thread_.joinable()) thread_.join();
  if (stopPipe_[0] >= 0) close(stopPipe_[0]);
  if (stopPipe_[1] >= 0) close(stopPipe_[1]);
}

void Service::stop() {
  if (stopPipe_[1] >= 0) {
    // The byte is never read back, so the pipe stays readable and later polls in collect() see the
    // stop too.
    const char c = 1;
    (void)!write(stopPipe_[1], &c, 1);
  }
}

bool Service::waitDone(int timeoutMs) {
  const long long deadline = nowMs() + timeoutMs;
  while (!done_ && !hungUp_) {
    if (nowMs() >= deadline) return false;
    usleep(5000);
  }
  return true;
}

std::vector<std::string> Service::linesSent() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sent_;
}

std::string Service::echoes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return echoes_;
}

unsigned Service::markersEchoed() const {
  std::lock_guard<std::mutex> guard(lock_);
  return markersCounted_;
}

bool Service::sendAll(const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        struct pollfd p = {fd_, POLLOUT, 0};
        poll(&p, 1, 100);
        continue;
      }
      hungUp_ = true;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool Service::collect(long long deadline, bool untilMarker) {
  for (;;) {
    size_t expected;
    {
      std::lock_guard<std::mutex> guard(lock_);
      expected = markersOut_.size();
      if (untilMarker && markersBack_ >= expected) return true;
    }
    const long long left = deadline - nowMs();
    if (left <= 0) return true;
    struct pollfd p[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    const int ready = poll(p, 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p[1].revents != 0) return false;
    // Input is handled before a hang-up, so when poll reports both, the client's last echoes are
    // still recorded.
    if ((p[0].revents & POLLIN) != 0) {
      char chunk[512];
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        hungUp_ = true;
        return false;
      }
      std::lock_guard<std::mutex> guard(lock_);
      echoes_.append(chunk, static_cast<size_t>(n));
      for (ssize_t i = 0; i < n; ++i) {
        if (chunk[i] != '*' && chunk[i] != '#') continue;
        // Echoes are matched to sent markers by order alone: the third '*' or '#' back answers
        // markersOut_[2]. An echo scripted as lost still advances markersBack_, or later echoes
        // would be credited to the wrong line.
        if (markersBack_ < markersOut_.size() && markersOut_[markersBack_]) ++markersCounted_;
        ++markersBack_;
      }
    } else if ((p[0].revents & (POLLHUP | POLLERR)) != 0) {
      hungUp_ = true;
      return false;
    }
  }
}

void Service::run() {
  if (!options_.header.empty() && !sendAll(options_.header)) return;
  if (options_.headerGapMs > 0 && !collect(nowMs() + options_.headerGapMs, false)) return;

  const long long begin = nowMs();
  unsigned streak = 0;
  for (unsigned line = 0; line < options_.lines; ++line) {
    const bool calibrated = options_.calibrateAfter != 0 && streak >= options_.calibrateAfter;
    std::string text = formatLine(timeOfLine(line), options_.dstCode, options_.leapSecond, options_.ut1,
                                  options_.advance, calibrated ? '#' : '*');
    if (damageOf(options_, line, Damage::digitForDash) != nullptr) text[10] = '7';
    if (damageOf(options_, line, Damage::zeros) != nullptr)
      for (char &c : text)
        if (c >= '0' && c <= '9') c = '0';
    if (damageOf(options_, line, Damage::wrongYear) != nullptr) {
      // The sum wraps within two digits: 99 becomes 00.
      const int year = ((text[8] - '0') * 10 + (text[9] - '0') + 1) % 100;
      text[8] = static_cast<char>('0' + year / 10);
      text[9] = static_cast<char>('0' + year % 10);
    }
    for (const LineDamage &d : options_.damage)
      if (d.line == line && d.kind == Damage::replace && d.column < text.size()) text[d.column] = d.character;
    if (line == 0) text.erase(0, std::min<size_t>(options_.firstColumn, text.size()));
    if (damageOf(options_, line, Damage::drop) != nullptr) text.clear();
    if (const LineDamage *cut = damageOf(options_, line, Damage::cut); cut != nullptr)
      text.resize(std::min<size_t>(cut->column, text.size()));

    const bool hasMarker = !text.empty() && (text.back() == '*' || text.back() == '#') &&
                           damageOf(options_, line, Damage::cut) == nullptr;
    size_t markerIndex = 0;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // A dropped line is recorded as an empty string, which keeps the index in sent_ equal to the
      // line number.
      sent_.push_back(text);
      if (hasMarker) {
        markerIndex = markersOut_.size();
        markersOut_.push_back(damageOf(options_, line, Damage::noEcho) == nullptr);
      }
    }
    if (!text.empty() && !sendAll(text)) return;

    // Wait for the marker's echo (paced) or for the next line's second.
    const long long deadline = options_.paced
                                   ? nowMs() + options_.intervalMs
                                   : begin + static_cast<long long>(line + 1) * options_.intervalMs;
    // A line without a marker waits out its interval even when paced; with no echo outstanding,
    // collect() would otherwise return at once.
    if (!collect(deadline, options_.paced && hasMarker)) return;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // An echo that arrives after the deadline is still counted by collect(), but the streak has
      // already been reset here.
      const bool echoed = hasMarker && markersBack_ > markerIndex && markersOut_[markerIndex];
      streak = echoed ? streak + 1 : 0;
    }
  }
  done_ = true;
  // Silent from here on; keep taking in echoes until stopped.
  collect(nowMs() + 3600 * 1000LL, false);
}

}  // namespace timesvc
