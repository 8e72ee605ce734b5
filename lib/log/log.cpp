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

struct LastLine {
  std::vector<char> text;  // the message of the last line written, NUL-terminated
  size_t length = 0;
  int level = 0;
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
// standard error) or, before the log file, as it is. False when the write
// failed (the log has moved to standard error then).
bool writeLine(FILE *stream, int level, const char *text) {
  const bool file = stream != stdout && stream != stderr;
  if (file) {
    fputs(text, stderr);
    fputc('\n', stderr);
    if (debugLevel > 1)
      fprintf(stream, "(%d) ", level);
    else
      fprintf(stream, "%s ", shortDate(time(nullptr)).c_str());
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
  const bool written = writeLine(lastLine.stream, lastLine.level, text);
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

void printmsg(int level, const char *format, ...) {
  if (level > debugLevel) return;
  std::lock_guard<std::recursive_mutex> guard(logLock);
  FILE *stream = target();
  va_list args;
  va_start(args, format);
  const size_t length = ::format(format, args);
  va_end(args);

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
  if (file && lastLine.stream == stream && lastLine.level == level && lastLine.length == length &&
      memcmp(lastLine.text.data(), formatted.data(), length) == 0) {
    const long long now = repeatClock();
    if (lastLine.repeats++ == 0) lastLine.since = now;
    if (now - lastLine.since >= REPEAT_REPORT_MS) reportRepeats();
    if (debugLevel > 10 && level + 2 < debugLevel) fflush(stream);
    return;
  }
  if (!reportRepeats()) return;
  if (!writeLine(stream, level, formatted.data())) {
    lastLine.stream = nullptr;
    return;
  }
  if (file) {
    // The buffers trade places: the line just written is the one to
    // compare with, and its old buffer takes the next message.
    lastLine.text.swap(formatted);
    if (formatted.size() < lastLine.text.size()) formatted.resize(lastLine.text.size());
    lastLine.length = length;
    lastLine.level = level;
    lastLine.stream = stream;
    lastLine.device = info.st_dev;
    lastLine.inode = info.st_ino;
    lastLine.end = ftell(stream);
  }
  if (debugLevel > 10 && level + 2 < debugLevel) fflush(stream);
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
