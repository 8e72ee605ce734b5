// The log file: opened in the spool directory at start, and under
// "multitask" written as a private temporary log that is appended to the
// shared log at the end, so that the lines of concurrent daemons never mix.
#include "files/log_file.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "log/fatal.h"
#include "files/files.h"
#include "log/log.h"
#include "support/dates.h"

namespace {

std::string logName;
std::string tempLogName;
bool firstOpen = true;
// The log file opened by startLog, kept even after a write error moved
// logStream away from it, so that finishLog still closes (and merges) it.
FILE *logFile = nullptr;
std::atomic<unsigned> generation{0};

}  // namespace

unsigned logGeneration() { return generation.load(); }

bool reopenLog() {
  std::lock_guard<std::recursive_mutex> guard(logMutex());
  generation.fetch_add(1);
  if (logFile == nullptr || tempLogName != logName) return true;
  FilePtr file = openFile(logName.c_str(), "a", OPEN_NOFOLLOW);
  if (!file) {
    PRINTERR(logName.c_str());
    return false;
  }
  FILE *const old = logFile;
  logFile = file.release();
  if (logStream == old) logStream = logFile;
  fclose(old);
  printmsg(1, "%s: log reopened", programName);
  return true;
}

void startLog(const char *name, const char *spooldir) {
  std::lock_guard<std::recursive_mutex> guard(logMutex());
  if (!firstOpen) finishLog();
  if (name == nullptr) name = programName;
  const bool hasDot = strchr(name, '.') != nullptr;
  if (spooldir == nullptr) BUGOUT();
  std::string full = makeFileName(spooldir, name);
  if (!hasDot) full += ".log";
  logName = full;

  FilePtr file;
  if (fileSettings().multitask) {
    for (int attempt = 0; attempt < 15 && !file; ++attempt) {
      tempLogName = makeTempNameIn(spooldir, "log");
      if (tempLogName.empty()) continue;
      file = openFile(tempLogName.c_str(), "a", OPEN_NOFOLLOW | OPEN_LOG);
      if (!file) PRINTERR(tempLogName.c_str());
    }
  } else {
    tempLogName = logName;
    file = openFile(tempLogName.c_str(), "a", OPEN_NOFOLLOW | OPEN_LOG);
  }
  if (!file) {
    printmsg(0, "Cannot open any log file!");
    BUGOUT();
  }
  setLogErrorName(tempLogName);
  logFile = file.release();
  logStream = logFile;
  firstOpen = false;
  fprintf(logStream, "%s %s: %s %s (%s %s)\n", shortDate(time(nullptr)).c_str(), programName, productName,
          versionText, buildDate, buildTime);
  if (ferror(logStream)) {
    PRINTERR(tempLogName.c_str());
    BUGOUT();
  }
}

void finishLog() {
  std::lock_guard<std::recursive_mutex> guard(logMutex());
  if (logFile == nullptr) return;
  FILE *const temporary = logFile;
  logFile = nullptr;
  // After a write error logStream is standard error already; messages of
  // the merge go there too.
  const bool failed = logStream != temporary;
  if (!fileSettings().multitask || tempLogName == logName) {
    fclose(temporary);
    if (!failed) logStream = stdout;
    return;
  }
  FilePtr main = openFile(logName.c_str(), "a", OPEN_NOFOLLOW | OPEN_LOG);
  if (!main) {
    printmsg(0, "Cannot merge log %s to %s", tempLogName.c_str(), logName.c_str());
    PRINTERR(logName.c_str());
    fclose(temporary);
    logStream = stderr;
    return;
  }
  fclose(temporary);
  if (!failed) logStream = main.get();
  setLogErrorName(logName);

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
