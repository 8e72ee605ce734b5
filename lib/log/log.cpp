#include "log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "config/config_file.h"
#include "support/dates.h"
#include "files/files.h"
#include "log/fatal.h"
#include "support/string_pool.h"
#include "support/wake.h"

FILE *logStream = nullptr;

namespace {

std::recursive_mutex logLock;
std::string logName;
std::string tempLogName;
std::string logErrorName = "VORN log file";
bool firstOpen = true;
// The log file opened by startLog, kept even after a write error moved
// logStream away from it, so that finishLog still closes (and merges) it.
FILE *logFile = nullptr;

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

void startLog(const char *name) {
  std::lock_guard<std::recursive_mutex> guard(logLock);
  if (!firstOpen) finishLog();
  if (name == nullptr) name = programName;
  const bool hasDot = strchr(name, '.') != nullptr;
  if (E_spooldir == nullptr) BUGOUT();
  std::string full = makeFileName(E_spooldir, name);
  if (!hasDot) full += ".log";
  logName = full;

  FilePtr file;
  if (bflag[F_MULTITASK]) {
    const char *savedTemp = E_tempdir;
    E_tempdir = E_spooldir;
    for (int attempt = 0; attempt < 15 && !file; ++attempt) {
      tempLogName = makeTempName("log");
      if (tempLogName.empty()) continue;
      file = openFile(tempLogName.c_str(), "a", OPEN_NOFOLLOW);
      if (!file) PRINTERR(tempLogName.c_str());
    }
    E_tempdir = savedTemp;
  } else {
    tempLogName = logName;
    file = openFile(tempLogName.c_str(), "a", OPEN_NOFOLLOW);
  }
  if (!file) {
    printmsg(0, "Cannot open any log file!");
    BUGOUT();
  }
  logErrorName = tempLogName;
  logFile = file.release();
  logStream = logFile;
  if (firstOpen) {
    atexit(finishLog);
    firstOpen = false;
  }
  fprintf(logStream, "%s %s: %s %s (%s %s)\n", shortDate(time(nullptr)).c_str(), programName, productName,
          versionText, buildDate, buildTime);
  if (ferror(logStream)) {
    PRINTERR(tempLogName.c_str());
    BUGOUT();
  }
}

void finishLog() {
  std::lock_guard<std::recursive_mutex> guard(logLock);
  if (logFile == nullptr) return;
  FILE *const temporary = logFile;
  logFile = nullptr;
  // After a write error logStream is standard error already; messages of
  // the merge go there too.
  const bool failed = logStream != temporary;
  if (!bflag[F_MULTITASK] || tempLogName == logName) {
    fclose(temporary);
    if (!failed) logStream = stdout;
    return;
  }
  FilePtr main = openFile(logName.c_str(), "a", OPEN_NOFOLLOW);
  if (!main) {
    printmsg(0, "Cannot merge log %s to %s", tempLogName.c_str(), logName.c_str());
    PRINTERR(logName.c_str());
    fclose(temporary);
    logStream = stderr;
    return;
  }
  fclose(temporary);
  if (!failed) logStream = main.get();
  logErrorName = logName;

  FilePtr temp = openFile(tempLogName.c_str(), "r");
  if (!temp) {
    PRINTERR(tempLogName.c_str());
    if (!failed) logStream = stdout;
    return;
  }
  char block[4096];
  size_t got;
  while ((got = fread(block, 1, sizeof block, temp.get())) > 0) {
    if (fwrite(block, 1, got, main.get()) != got) {
      if (!failed) logStream = stdout;
      PRINTERR(logName.c_str());
      clearerr(main.get());
      return;  // the temporary log stays on disk
    }
  }
  if (!failed) logStream = stdout;
  if (ferror(temp.get())) {
    PRINTERR(tempLogName.c_str());
    clearerr(temp.get());
  }
  if (fclose(main.release()) != 0) {
    // The last block did not reach the disk: keep the temporary log.
    PRINTERR(logName.c_str());
    return;
  }
  temp.reset();
  REMOVE_FILE(tempLogName.c_str());
}
