// Error reporters and the fatal stop.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/fatal.h"

#include "log/log.h"

namespace {
// Atomic because interruptHandler reads it from the signal thread while the configuration may be
// setting it.
std::atomic<bool> noBeep{false};
}  // namespace

void setBeepSuppressed(bool suppressed) { noBeep = suppressed; }
bool beepSuppressed() { return noBeep; }

void reportApiError(int line, const char *file, const char *name, int rc) {
  // On standard output too, unless that is the journal (which has it).
  const bool echo = logStream != stdout && !isatty(STDOUT_FILENO) && !streamIsJournal(stdout);
  std::string text;
  switch (rc) {
    case 322:
      text = "Interrupted System Call";
      break;
    case 31:
      text = "Invalid parameter, Port IRQ conflict, or device failure";
      break;
    case 640:
      text = "Error timeout";
      break;
    default: {
      char buffer[4096];
      // The GNU strerror_r returns the text; it never fails to find one.
      text = strerror_r(rc, buffer, sizeof buffer);
      for (char &c : text)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  printmsg(2, "System call error %d in %s at line %d ...", rc, file, line);
  printmsgAs(LogPriority::err, 0, "%s: %s", name, text.c_str());
  if (echo) fprintf(stdout, "%s: %s\n", name, text.c_str());
}

void printerr(int line, const char *file, const char *name) {
  const int error = errno;
  std::string text = strerror(error);
  // On standard output too, unless that is the journal (which has it).
  const bool echo = logStream != stdout && !isatty(STDOUT_FILENO) && !streamIsJournal(stdout);
  if (!text.empty() && text.back() == '\n' && text.size() < 50) text.pop_back();
  printmsg(2, "Run time library error %d in %s at line %u ...", error, file, line);
  printmsgAs(LogPriority::err, 0, "%s: %s", name, text.c_str());
  if (echo) fprintf(stdout, "%s: %s\n", name, text.c_str());
  errno = error;
}

void bugout(int line, const char *file) {
  printmsgAs(LogPriority::err, 0, "%s aborting at line %d in file %s", programName, line, file);
  if (!beepSuppressed()) fputc('\a', stderr);
  exit(panicExitCode);
}
