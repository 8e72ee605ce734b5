/*
 * Parses and reformats transfer log lines, picks out the daemon log runs that name a system, and
 * prints or follows a log file. In showFile, drain cuts the bytes read into lines and hands them
 * to a Printer, which passes each through the caller's filter and holds the results until release.
 * Following then polls by path and descriptor to notice a replaced or truncated file. The signal
 * handler shares one flag with the loops, which end when they see it set.
 */
#include "log_view.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <ctime>
#include <deque>
#include <regex>

#include "support/process_state.h"

namespace {

volatile sig_atomic_t followStop = 0;  // set by SIGINT and SIGTERM

void stopFollowing(int) { followStop = 1; }

// Both ends are anchored and the file name group is greedy, so a name with spaces or parentheses
// still matches, with the fixed fields after it found from the right.
const std::regex transferLine(
    R"(^([^!]*)!(\S*) (\S) (.*) \((\d+/\d+-\d+:\d+:\d+)\) \(C,\d+,\d+\) \[(.*)\] (->|<-) (\d+) / (\d+)\.(\d\d) secs$)");

bool wordCharacter(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Waits a quarter of a second, or less when a signal arrives.
void shortWait() {
  struct timespec delay = {0, 250000000};
  nanosleep(&delay, nullptr);
}

// Until release, filtered lines are queued rather than printed, and the queue is trimmed to last_
// entries; a negative last_ keeps them all, and 0 keeps none. The filter is held by reference and
// must outlive the printer.
class Printer {
 public:
  Printer(const LineFilter &filter, long last) : filter_(filter), last_(last) {}

  void line(const std::string &text) {
    for (std::string &shown : filter_(text)) {
      if (holding_) {
        held_.push_back(std::move(shown));
        if (last_ >= 0 && held_.size() > static_cast<size_t>(last_)) held_.pop_front();
      } else {
        fputs(shown.c_str(), stdout);
        fputc('\n', stdout);
      }
    }
  }
  // The lines held back for "the last N" go out; from now on each as it comes.
  void release() {
    for (const std::string &shown : held_) {
      fputs(shown.c_str(), stdout);
      fputc('\n', stdout);
    }
    held_.clear();
    holding_ = false;
    fflush(stdout);
  }

 private:
  const LineFilter &filter_;
  long last_;
  bool holding_ = true;
  std::deque<std::string> held_;
};

// Reads what the descriptor has from its position; complete lines go to
// the printer, a partial last line stays in pending.
bool drain(int fd, std::string &pending, Printer &printer) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    // An interrupted read is retried unless a stop was asked for; stopping is reported as success,
    // not as an error.
    if (got < 0 && errno == EINTR) {
      if (followStop) return true;
      continue;
    }
    if (got < 0) return false;
    if (got == 0) return true;
    pending.append(buffer, static_cast<size_t>(got));
    // Cuts out each complete line and then drops them together: "ab\ncd" prints ab and leaves cd
    // waiting for the rest of its line.
    size_t start = 0;
    for (size_t newline; (newline = pending.find('\n', start)) != std::string::npos; start = newline + 1) {
      std::string text = pending.substr(start, newline - start);
      if (!text.empty() && text.back() == '\r') text.pop_back();
      printer.line(text);
    }
    pending.erase(0, start);
  }
}

}  // namespace

bool parseTransferLine(const std::string &line, TransferRecord &record) {
  std::smatch m;
  if (!std::regex_match(line, m, transferLine)) return false;
  record = TransferRecord{};
  record.system = m[1];
  record.user = m[2];
  record.verb = m[3].str()[0];
  record.file = m[4];
  record.when = m[5];
  record.device = m[6];
  record.sent = m[7] == "->";
  record.bytes = std::stoll(m[8]);
  // Seconds and hundredths are joined into one integer: 12.34 secs becomes 1234.
  record.centiseconds = std::stoll(m[9]) * 100 + std::stoll(m[10]);
  return true;
}

std::string transferRate(const TransferRecord &record) {
  if (record.centiseconds <= 0) return {};
  // Integer arithmetic, rounded down: 5000 bytes in 250 centiseconds give 500000 / 250 = 2000
  // bytes/s.
  return std::to_string(record.bytes * 100 / record.centiseconds) + " bytes/s";
}

std::string formatTransfer(const TransferRecord &record) {
  // A very long file name is cut at the buffer's end; it stands last, so the columns before it are
  // kept.
  char text[1024];
  const std::string rate = transferRate(record);
  snprintf(text, sizeof text, "%-14s %-8s %-8s %-8s %10lld bytes %4lld.%02lld s %16s  %s",
           record.when.c_str(), record.system.c_str(), record.sent ? "sent" : "received", record.user.c_str(),
           record.bytes, record.centiseconds / 100, record.centiseconds % 100,
           rate.empty() ? "-" : rate.c_str(), record.file.c_str());
  return text;
}

bool parseLogLine(const std::string &line, LogLine &parsed) {
  static const std::regex fullLine(
      R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) ([^ \[\]]+)\[(\d+)\](?: ([^ :]+))?: )");
  static const std::regex shortLine(R"(^(?:(\d\d/\d\d-\d\d:\d\d)|\((\d+)\)) )");
  std::smatch m;
  parsed = LogLine{};
  // The places of the dates' separators first: most lines fail there, and
  // a log may be long.
  const bool maybeFull = line.size() > 20 && line[4] == '-' && line[10] == ' ' && line[13] == ':';
  const bool maybeShort = (line.size() > 11 && line[2] == '/') || (!line.empty() && line[0] == '(');
  if (!maybeFull && !maybeShort) return false;
  if (maybeFull && std::regex_search(line, m, fullLine)) {
    parsed.full = true;
    parsed.when = m[1];
    parsed.program = m[2];
    parsed.pid = std::stol(m[3]);
    // The system group is optional; when it took no part in the match this assigns an empty
    // string, which isRunHeading relies on.
    parsed.system = m[4];
  } else if (maybeShort && std::regex_search(line, m, shortLine)) {
    parsed.when = m[1];
    if (m[2].matched) parsed.level = std::stoi(m[2]);
  } else {
    return false;
  }
  parsed.text = line.substr(static_cast<size_t>(m.length(0)));
  return true;
}

bool isRunHeading(const std::string &line) {
  // "mm/dd-hh:mm <program>: <product> " or, in the full form,
  // "yyyy-mm-dd hh:mm:ss <program>[pid]: <product> ".
  static const std::regex heading(R"(^\d\d/\d\d-\d\d:\d\d \S+: )");
  std::smatch m;
  // The short pattern takes in the date and program name, so the product name must follow
  // directly. A full-form line fails this pattern and is judged by its parsed fields below.
  if (std::regex_search(line, m, heading))
    return line.compare(static_cast<size_t>(m.length(0)), strlen(productName), productName) == 0;
  LogLine parsed;
  return parseLogLine(line, parsed) && parsed.full && parsed.system.empty() &&
         parsed.text.compare(0, strlen(productName), productName) == 0;
}

namespace {

// Case matters, and a word ends at anything but a letter, digit or underscore: beta is not found
// in beta2, but is found in beta-2. The search resumes one character on, so a rejected hit does
// not hide a later one.
bool textNamesSystem(const std::string &line, const std::string &system) {
  for (size_t at = line.find(system); at != std::string::npos; at = line.find(system, at + 1)) {
    const bool startsWord = at == 0 || !wordCharacter(line[at - 1]);
    const size_t end = at + system.size();
    const bool endsWord = end == line.size() || !wordCharacter(line[end]);
    if (startsWord && endsWord) return true;
  }
  return false;
}

}  // namespace

bool namesSystem(const std::string &line, const std::string &system) {
  if (system.empty()) return true;
  LogLine parsed;
  if (parseLogLine(line, parsed) && parsed.full)
    return parsed.system == system || textNamesSystem(parsed.text, system);
  return textNamesSystem(line, system);
}

std::vector<std::string> RunFilter::feed(const std::string &line) {
  std::vector<std::string> out;
  // A new heading discards the previous run's held lines and turns showing off; the heading itself
  // is then held like any other line.
  if (isRunHeading(line)) {
    held_.clear();
    showing_ = false;
  }
  if (showing_) {
    out.push_back(line);
    return out;
  }
  held_.push_back(line);
  if (namesSystem(line, system_)) {
    showing_ = true;
    // Hands over the held lines in order, the heading first if it is still held and the current
    // line last, and leaves held_ empty.
    out.swap(held_);
  } else if (held_.size() > 100000) {
    held_.erase(held_.begin());  // a run that never names it keeps no more than this
  }
  return out;
}

bool showFile(const std::string &path, const LineFilter &filter, long last, bool follow, std::string &error) {
  Printer printer(filter, last);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // When following, a file that does not exist yet is no error: the loop below waits for it to
  // appear.
  if (fd < 0 && (!follow || errno != ENOENT)) {
    error = path + ": " + strerror(errno);
    return false;
  }
  std::string pending;
  struct stat opened = {};
  if (fd >= 0) {
    // Remembers the device and inode of the open file, to be compared later with what the path
    // names.
    fstat(fd, &opened);
    if (!drain(fd, pending, printer)) {
      error = path + ": " + strerror(errno);
      close(fd);
      return false;
    }
  }
  printer.release();
  while (follow && !followStop) {
    shortWait();
    if (followStop) break;
    struct stat named;
    // Looked up by name, since the open descriptor stays with the old file after a rename.
    const bool exists = stat(path.c_str(), &named) == 0;
    if (fd >= 0) {
      // What was written before a rotation is read first.
      drain(fd, pending, printer);
      fflush(stdout);
      const off_t position = lseek(fd, 0, SEEK_CUR);
      const bool replaced = exists && (named.st_ino != opened.st_ino || named.st_dev != opened.st_dev);
      // A file now shorter than the read position has been cut: at position 5000, a size of 1200
      // means reading again from the start.
      const bool truncated = exists && !replaced && named.st_size < position;
      if (!replaced && !truncated) continue;
      if (truncated) {
        lseek(fd, 0, SEEK_SET);
        pending.clear();
        continue;
      }
      close(fd);
      fd = -1;
    }
    if (!exists) continue;
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    fstat(fd, &opened);
    // An unfinished line of the old file must not be joined to the first line of the new one.
    pending.clear();
    drain(fd, pending, printer);
    fflush(stdout);
  }
  if (fd >= 0) close(fd);
  return true;
}

void stopFollowingOnSignals() {
  struct sigaction action = {};
  action.sa_handler = stopFollowing;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: a wait ends at once
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}
