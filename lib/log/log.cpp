#include "log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "support/dates.h"
#include "support/wake.h"

FILE *logStream = nullptr;

namespace {

std::recursive_mutex logLock;
std::string logErrorName = "VORN log file";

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

}  // namespace

void printmsg(int level, const char *format, ...) {
  if (level > debugLevel) return;
  std::lock_guard<std::recursive_mutex> guard(logLock);
  FILE *stream = target();
  va_list args;
  if (stream != stdout && stream != stderr) {
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    if (debugLevel > 1)
      fprintf(stream, "(%d) ", level);
    else
      fprintf(stream, "%s ", shortDate(time(nullptr)).c_str());
  }
  if (!ferror(stream)) {
    va_start(args, format);
    vfprintf(stream, format, args);
    va_end(args);
    if (!ferror(stream)) fputc('\n', stream);
  }
  if (ferror(stream)) {
    logFailed(stream);
    return;
  }
  if (debugLevel > 10 && level + 2 < debugLevel) fflush(stream);
}

std::recursive_mutex &logMutex() { return logLock; }

void setLogErrorName(const std::string &name) {
  std::lock_guard<std::recursive_mutex> guard(logLock);
  logErrorName = name;
}
