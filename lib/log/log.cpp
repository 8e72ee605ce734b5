#include "log/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "support/dates.h"
#include "support/wake.h"

FILE *logStream = nullptr;

namespace {

std::recursive_mutex logLock;
std::string logErrorName = "VORN log file";

// A line repeated in a log file is written once; the lines identical to it
// that follow are counted, and one "last message repeated N times" line
// stands for them when a different line comes, when the repeats go on for
// longer than REPEAT_REPORT_MS (and again after each such period), or when
// flushRepeatedLine is called. A peer that makes the same line logged
// without end leaves a line every half minute, not one per request.
constexpr long long REPEAT_REPORT_MS = 30000;

// How a line goes out besides its stream.
struct LineKind {
  int level = 0;
  LogPriority priority = LogPriority::automatic;
  bool echo = true;  // a log file's line is echoed on standard error
};

struct LastLine {
  std::vector<char> text;  // the message of the last line written, NUL-terminated
  size_t length = 0;
  LineKind kind;
  FILE *stream = nullptr;  // where it went; nullptr: no line to compare with
  // The file it went to and where it ended there: a stream closed and
  // another opened may have the same address, the new file the inode
  // number of the old; what another writer added comes between.
  dev_t device = 0;
  ino_t inode = 0;
  long end = -1;
  unsigned repeats = 0;  // identical lines since, not written
  long long since = 0;   // steadyMs when the count began
};

LastLine lastLine;
std::vector<char> formatted(1024);  // the message being logged (reused)

long long (*repeatClock)() = steadyMs;

FILE *target() { return logStream != nullptr ? logStream : stderr; }

LogForm form = LogForm::classic;
std::string currentSystem;  // the remote system of the call, "" when none

// JOURNAL_STREAM, read once: the device and inode of the journal's stream.
struct JournalStream {
  bool read = false;
  bool named = false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
};
JournalStream journal;

void readJournalStream() {
  journal = JournalStream{};
  journal.read = true;
  const char *value = getenv("JOURNAL_STREAM");
  if (value == nullptr) return;
  char rest = 0;
  journal.named = sscanf(value, "%llu:%llu%c", &journal.device, &journal.inode, &rest) == 2;
}

// The descriptor is the journal's stream now (a descriptor may be
// replaced, so each line looks again; only when JOURNAL_STREAM is set).
bool descriptorIsJournal(int fd) {
  if (!journal.read) readJournalStream();
  if (!journal.named) return false;
  struct stat info {};
  return fstat(fd, &info) == 0 && static_cast<unsigned long long>(info.st_dev) == journal.device &&
         static_cast<unsigned long long>(info.st_ino) == journal.inode;
}

// sd-daemon's prefixes: SD_ERR "<3>" to SD_DEBUG "<7>".
int syslogNumber(LogPriority priority, int level, const char *text) {
  if (priority == LogPriority::automatic) priority = logPriority(level, text);
  switch (priority) {
    case LogPriority::err:
      return 3;
    case LogPriority::warning:
      return 4;
    case LogPriority::notice:
      return 5;
    case LogPriority::info:
      return 6;
    default:
      return 7;
  }
}

// A line for the journal: its priority, the system of the call, the text;
// no date (the journal keeps its own).
void writeJournalLine(FILE *stream, int level, LogPriority priority, const char *text) {
  fprintf(stream, "<%d>", syslogNumber(priority, level, text));
  if (!currentSystem.empty()) {
    fputs(currentSystem.c_str(), stream);
    fputs(": ", stream);
  }
}

// "yyyy-mm-dd hh:mm:ss", formatted at most once a second.
const char *fullDate(time_t now) {
  static time_t formattedAt = -1;
  static char text[32];
  if (now != formattedAt) {
    struct tm local {};
    localtime_r(&now, &local);
    if (strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) text[0] = '\0';
    formattedAt = now;
  }
  return text;
}

const char *programShown() { return programName != nullptr ? programName : "-"; }

// What stands before a line's text in the log file.
void writeFilePrefix(FILE *stream, int level) {
  if (form == LogForm::full) {
    fprintf(stream, "%s %s[%ld]", fullDate(time(nullptr)), programShown(), static_cast<long>(getpid()));
    if (!currentSystem.empty()) {
      fputc(' ', stream);
      fputs(currentSystem.c_str(), stream);
    }
    fputs(": ", stream);
  } else if (debugLevel > 1) {
    fprintf(stream, "(%d) ", level);
  } else {
    fprintf(stream, "%s ", shortDate(time(nullptr)).c_str());
  }
}

// A log file's line on standard error: as it is, or for the journal with
// its priority, and there only levels 0 and 1 (the rest stays in the file).
void echoLine(const LineKind &kind, const char *text) {
  if (!kind.echo) return;
  if (descriptorIsJournal(STDERR_FILENO)) {
    if (kind.level > 1) return;
    writeJournalLine(stderr, kind.level, kind.priority, text);
  }
  fputs(text, stderr);
  fputc('\n', stderr);
}

// A failed log write must not kill the daemon in the middle of a call: the
// log moves to standard error and an orderly stop is requested, so the
// machines still hang up, write statistics and clean up; the exit code is 100.
void logFailed(FILE *stream) {
  perror(logErrorName.c_str());
  clearerr(stream);
  if (stream == stderr) return;  // nowhere left to move to
  logStream = stderr;
  logWriteFailed = true;
  panicExitCode = 100;
  terminateProcessing = true;
  wakeUp();
}

// Writes one line with its prefix to the stream (a log file: echoed on
// standard error) or, before the log file, as it is (for the journal with
// its priority). False when the write failed (the log has moved to
// standard error then).
bool writeLine(FILE *stream, const LineKind &kind, const char *text) {
  const bool file = stream != stdout && stream != stderr;
  if (file) {
    echoLine(kind, text);
    writeFilePrefix(stream, kind.level);
  } else if (descriptorIsJournal(fileno(stream))) {
    writeJournalLine(stream, kind.level, kind.priority, text);
  }
  if (!ferror(stream)) {
    fputs(text, stream);
    if (!ferror(stream)) fputc('\n', stream);
  }
  if (ferror(stream)) {
    logFailed(stream);
    return false;
  }
  return true;
}

// The line standing for the repeats counted, on the stream of the line
// repeated; the count starts again.
bool reportRepeats() {
  if (lastLine.repeats == 0) return true;
  char text[64];
  snprintf(text, sizeof text, "last message repeated %u times", lastLine.repeats);
  lastLine.repeats = 0;
  const bool written = writeLine(lastLine.stream, lastLine.kind, text);
  if (written) lastLine.end = ftell(lastLine.stream);
  return written;
}

// Formats the message into `formatted`; its length.
size_t format(const char *format, va_list args) {
  va_list again;
  va_copy(again, args);
  const int needed = vsnprintf(formatted.data(), formatted.size(), format, args);
  if (needed < 0) {
    va_end(again);
    formatted[0] = '\0';
    return 0;
  }
  if (static_cast<size_t>(needed) >= formatted.size()) {
    formatted.resize(static_cast<size_t>(needed) + 1);
    vsnprintf(formatted.data(), formatted.size(), format, again);
  }
  va_end(again);
  return static_cast<size_t>(needed);
}

}  // namespace

namespace {

void logMessage(const LineKind &kind, const char *format, va_list args) {
  std::lock_guard<std::recursive_mutex> guard(logLock);
  FILE *stream = target();
  const size_t length = ::format(format, args);

  // Only a log file collapses repeats: what goes to a terminal or a pipe
  // (a program's report, a test's capture) stays line for line.
  struct stat info {};
  const bool file = stream != stdout && stream != stderr && fstat(fileno(stream), &info) == 0;
  if (lastLine.stream != stream || !file || info.st_dev != lastLine.device || info.st_ino != lastLine.inode ||
      ftell(stream) != lastLine.end) {
    // The stream of the count is gone (closed, or the log moved): the
    // count goes with it.
    lastLine.stream = nullptr;
    lastLine.repeats = 0;
  }
  if (file && lastLine.stream == stream && lastLine.kind.level == kind.level && lastLine.length == length &&
      memcmp(lastLine.text.data(), formatted.data(), length) == 0) {
    const long long now = repeatClock();
    if (lastLine.repeats++ == 0) lastLine.since = now;
    if (now - lastLine.since >= REPEAT_REPORT_MS) reportRepeats();
    if (debugLevel > 10 && kind.level + 2 < debugLevel) fflush(stream);
    return;
  }
  if (!reportRepeats()) return;
  if (!writeLine(stream, kind, formatted.data())) {
    lastLine.stream = nullptr;
    return;
  }
  if (file) {
    // The buffers trade places: the line just written is the one to
    // compare with, and its old buffer takes the next message.
    lastLine.text.swap(formatted);
    if (formatted.size() < lastLine.text.size()) formatted.resize(lastLine.text.size());
    lastLine.length = length;
    lastLine.kind = kind;
    lastLine.stream = stream;
    lastLine.device = info.st_dev;
    lastLine.inode = info.st_ino;
    lastLine.end = ftell(stream);
  }
  if (debugLevel > 10 && kind.level + 2 < debugLevel) fflush(stream);
}

}  // namespace

void printmsg(int level, const char *format, ...) {
  if (level > debugLevel) return;
  va_list args;
  va_start(args, format);
  logMessage(LineKind{level, LogPriority::automatic, true}, format, args);
  va_end(args);
}

void printmsgAs(LogPriority priority, int level, const char *format, ...) {
  if (level > debugLevel) return;
  va_list args;
  va_start(args, format);
  logMessage(LineKind{level, priority, true}, format, args);
  va_end(args);
}

void logOnly(int level, const char *format, ...) {
  if (level > debugLevel) return;
  va_list args;
  va_start(args, format);
  logMessage(LineKind{level, LogPriority::automatic, false}, format, args);
  va_end(args);
}

LogPriority logPriority(int level, const char *text) {
  if (level >= 2) return LogPriority::debug;
  if (level == 1) return LogPriority::info;
  // The first entry found in the text decides.
  struct Marker {
    const char *words;
    LogPriority priority;
  };
  static const Marker markers[] = {
      {"aborting at line", LogPriority::err},
      {"Cannot ", LogPriority::err},
      {"cannot ", LogPriority::err},
      {"Unable ", LogPriority::err},
      {"Internal error", LogPriority::err},
      {" failed", LogPriority::warning},
      {"refused", LogPriority::warning},
      {"rejected", LogPriority::warning},
      {"Could not ", LogPriority::warning},
      {"Timeout", LogPriority::warning},
      {"timed out", LogPriority::warning},
      {"Invalid ", LogPriority::warning},
      {"Unknown ", LogPriority::warning},
      {"Wrong ", LogPriority::warning},
      {"Connection lost", LogPriority::warning},
      {"Aborting", LogPriority::warning},
      {"ending the call", LogPriority::warning},
      {"login: login user ", LogPriority::notice},
      {"loginbypass: login user ", LogPriority::notice},
  };
  for (const Marker &marker : markers)
    if (strstr(text, marker.words) != nullptr) return marker.priority;
  return LogPriority::info;
}

void setLogForm(LogForm value) {
  std::lock_guard<std::recursive_mutex> guard(logLock);
  form = value;
}

LogForm logForm() { return form; }

std::string logHeadingPrefix() {
  std::lock_guard<std::recursive_mutex> guard(logLock);
  const time_t now = time(nullptr);
  if (form == LogForm::full)
    return std::string(fullDate(now)) + " " + programShown() + "[" + std::to_string(getpid()) + "]";
  return shortDate(now) + " " + programShown();
}

void setLogSystem(const char *system) {
  std::lock_guard<std::recursive_mutex> guard(logLock);
  currentSystem = system != nullptr ? system : "";
}

const std::string &logSystem() { return currentSystem; }

namespace {
constexpr size_t EARLY_WARNINGS_KEPT = 100;
std::vector<std::string> earlyWarnings;
}  // namespace

void vconfigWarning(const char *file, unsigned line, const char *format, va_list args) {
  if (debugLevel < 0) return;
  char text[1024];
  int used = 0;
  if (file != nullptr) used = snprintf(text, sizeof text, "%s:%u: ", file, line);
  if (used < 0 || static_cast<size_t>(used) >= sizeof text) used = 0;
  vsnprintf(text + used, sizeof text - static_cast<size_t>(used), format, args);
  std::lock_guard<std::recursive_mutex> guard(logLock);
  const FILE *stream = target();
  if ((stream == stdout || stream == stderr) && earlyWarnings.size() < EARLY_WARNINGS_KEPT)
    earlyWarnings.emplace_back(text);
  printmsg(0, "%s", text);
}

void configWarning(const char *file, unsigned line, const char *format, ...) {
  va_list args;
  va_start(args, format);
  vconfigWarning(file, line, format, args);
  va_end(args);
}

void writeEarlyWarnings() {
  std::lock_guard<std::recursive_mutex> guard(logLock);
  std::vector<std::string> kept;
  kept.swap(earlyWarnings);
  for (const std::string &text : kept) logOnly(0, "%s", text.c_str());
}

void forgetEarlyWarnings() {
  std::lock_guard<std::recursive_mutex> guard(logLock);
  earlyWarnings.clear();
}

bool streamIsJournal(FILE *stream) {
  std::lock_guard<std::recursive_mutex> guard(logLock);
  return stream != nullptr && descriptorIsJournal(fileno(stream));
}

void detectJournal() {
  std::lock_guard<std::recursive_mutex> guard(logLock);
  readJournalStream();
}

void flushRepeatedLine() {
  std::lock_guard<std::recursive_mutex> guard(logLock);
  struct stat info {};
  if (lastLine.stream != nullptr && lastLine.stream == target() &&
      fstat(fileno(lastLine.stream), &info) == 0 && info.st_dev == lastLine.device &&
      info.st_ino == lastLine.inode && ftell(lastLine.stream) == lastLine.end)
    reportRepeats();
  lastLine.stream = nullptr;
  lastLine.repeats = 0;
}

void setRepeatClock(long long (*clock)()) {
  std::lock_guard<std::recursive_mutex> guard(logLock);
  repeatClock = clock != nullptr ? clock : steadyMs;
}

std::recursive_mutex &logMutex() { return logLock; }

void setLogErrorName(const std::string &name) {
  std::lock_guard<std::recursive_mutex> guard(logLock);
  logErrorName = name;
}
