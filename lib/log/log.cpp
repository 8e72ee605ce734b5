#include "log/log.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "config/config_file.h"
#include "support/console.h"
#include "support/dates.h"
#include "files/files.h"
#include "support/string_pool.h"
#include "support/wake.h"

int debugLevel = 1;
const char *programName = "VORN/relay";
std::atomic<bool> terminateProcessing{false};
std::atomic<int> panicExitCode{69};
std::atomic<bool> promptOnInterrupt{true};
std::atomic<bool> portReleased{true};
std::atomic<bool> logWriteFailed{false};
FILE *logStream = nullptr;

const char *const productName = "VORN/relay";
#ifdef VORN_VERSION
const char *const versionText = VORN_VERSION;
#else
const char *const versionText = "1.0.0";
#endif
const char *const buildDate = __DATE__;
const char *const buildTime = __TIME__;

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

void printerr(int line, const char *file, const char *name) {
  const int error = errno;
  std::string text = strerror(error);
  const bool echo = logStream != stdout && !isatty(STDOUT_FILENO);
  if (!text.empty() && text.back() == '\n' && text.size() < 50) text.pop_back();
  printmsg(2, "Run time library error %d in %s at line %u ...", error, file, line);
  printmsg(0, "%s: %s", name, text.c_str());
  if (echo) fprintf(stdout, "%s: %s\n", name, text.c_str());
  errno = error;
}

void bugout(int line, const char *file) {
  printmsg(0, "%s aborting at line %d in file %s", programName, line, file);
  if (!bflag[F_SUPPRESSBEEP]) fputc('\a', stderr);
  exit(panicExitCode);
}

namespace {

// True when a termination signal waits while the operator has not yet
// answered the prompt: the stop request must not hang on the keyboard.
bool terminationPending() {
  sigset_t pending;
  return sigpending(&pending) == 0 && sigismember(&pending, SIGTERM) == 1;
}

}  // namespace

void interruptHandler(int signal) {
  const std::string name = programName;
  if (!promptOnInterrupt || signal == SIGTERM) {
    consoleWrite(("\r\n" + name + ": *** Termination in progress ***\r\n").c_str());
    panicExitCode = 100;
    promptOnInterrupt = true;
    terminateProcessing = true;
    wakeUp();
    return;
  }
  if (terminateProcessing) consoleWrite("Termination already in progress ... answer Y to SCRAM program");
  for (;;) {
    // Type-ahead is discarded before the question shows, so that an answer
    // typed the moment it appears is never thrown away.
    consoleFlushKeys();
    consoleWrite(("\r\n" + name + ": Abort processing? (Y/N) ").c_str());
    int key;
    do {
      key = consoleReadKey(250);
      // A termination signal meanwhile is handled as soon as we return.
      if (key == CONSOLE_TIMEOUT && terminationPending()) return;
    } while (key == CONSOLE_TIMEOUT);
    if (key < 0) key = 'N';  // nobody at a terminal: as if no operator were there
    if (key == 'Y' || key == 'y') {
      if (terminateProcessing || portReleased) {
        consoleWrite("\n\rProgram aborted.\r\n");
        _exit(100);
      }
      terminateProcessing = true;
      panicExitCode = 100;
      wakeUp();
      consoleWrite("\n\r*** Termination in progress ***\r\n");
      return;
    }
    if (key == 'N' || key == 'n') {
      consoleWrite("\r\nResuming execution\r\n");
      return;
    }
    consoleWrite(" -- Invalid response");
    if (!bflag[F_SUPPRESSBEEP]) consoleWrite("\a");
  }
}

namespace {
bool titleSaved = false;
bool titleTerminal() { return isatty(STDERR_FILENO) && consoleAvailable(); }
}  // namespace

void restoreWindowTitle() {
  if (!titleSaved) return;
  titleSaved = false;
  consoleWrite("\033[23;0t");  // pop the title saved at the first change
}

void setWindowTitle(const char *format, ...) {
  if (format == nullptr) {
    restoreWindowTitle();
    return;
  }
  if (!titleTerminal()) return;
  if (!titleSaved) {
    static bool registered = false;
    titleSaved = true;
    consoleWrite("\033[22;0t");  // push the current title
    if (!registered) {
      registered = true;
      atexit(restoreWindowTitle);
    }
  }
  char text[256];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The title is always 60 characters: padded with blanks, or cut.
  std::string title = std::string(programName) + ": " + text;
  title.resize(60, ' ');
  for (char &c : title)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  consoleWrite(("\033]0;" + title + "\007").c_str());
}

int removeFile(const char *name, const char *file, int line) {
  if (name == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (bflag[F_UNDELETE]) return unlink(name);
  if (unlink(name) == 0) return 0;
  const int error = errno;
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      errno = ENOENT;
      return error;
    case EACCES:
    case EPERM:
      errno = EACCES;
      return error;
    default:
      reportApiError(line, file, name, error);
      errno = EIO;
      return error;
  }
}
