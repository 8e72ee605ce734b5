// The daemon's entry and command line: the option parser and the run from
// start-up to the exit code.
#include "run/command_line.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/fatal.h"
#include "files/log_file.h"
#include "transfer/transfer_log.h"
#include "session/call_windows.h"
#include "lines/line.h"
#include "config/config_file.h"
#include "run/machines.h"
#include "files/files.h"
#include "tables/host_status_file.h"
#include "log/interrupt.h"
#include "log/log.h"
#include "session/session.h"
#include "modem/dialing.h"
#include "modem/modem_file.h"
#include "tables/permissions.h"
#include "support/signals.h"

const char *systemToCall = "any";
bool callAttempted = false;
bool callNow = false;

const char *optionArg = nullptr;
int optionChar = 0;
int nextArgIndex = 1;
int optionPos = 1;

namespace {

const char *const optionString = "d:g:h:m:l:r:s:tUw:x:z:n?";

// Printed with puts, which adds the final newline. -g and -w are not shown.
const char *const usageText =
    "\nUsage:\tvornlink\t[-s [all | any | sys]] [-r 1|0] [-d hhmm]\n"
    "\t\t[-l logfile] [-n] [-t] [-U] [-x debug]\n"
    "\t\t[-h handle] [-m modem] [-z bps]";

// The values of the command line that dcpmain hands to the machines.
struct RunOptions {
  int pollMode = 1;  // 1 master, 0 slave
  char callGrade = 'z';
  bool overrideGrade = false;
  bool execAfterCall = false;
  time_t exitTime = 2147483647;  // -d: the slave stops waiting then
  const char *bypassUser = nullptr;
  int inheritedHandle = -1;
  long answerSpeed = 0;
  const char *logName = nullptr;  // nullptr: programName
};

// Registered when dcpmain has moved into the spool directory.
int spoolDepth = 0;
void popDirAtExit() {
  if (spoolDepth > 0 && pushDepth() >= spoolDepth) PopDir();
}

// Applies one option; false for an option that asks for the usage text.
bool applyOption(int option, RunOptions &run) {
  switch (option) {
    case 's':
      systemToCall = optionArg;
      break;
    case 'r':
      run.pollMode = atoi(optionArg);
      break;
    case 'd': {
      const long hhmm = atol(optionArg);
      run.exitTime = time(nullptr) + (hhmm / 100 * 60 + hhmm % 100) * 60;
      run.pollMode = 0;
      break;
    }
    case 'g':
      run.overrideGrade = true;
      if (strlen(optionArg) == 1) {
        run.callGrade = optionArg[0];
      } else {
        // A call window: the grade it allows now, 'z' when
        // no window is open.
        const char grade = checktime(optionArg);
        run.callGrade = grade != 0 ? grade : 'z';
      }
      break;
    case 'h':
      run.inheritedHandle = atoi(optionArg);
      run.pollMode = 0;
      break;
    case 'm':
      node.inmodem = optionArg;
      run.pollMode = 0;
      break;
    case 'l':
      run.logName = optionArg;
      break;
    case 'n':
      callNow = true;
      break;
    case 't':
      sessionModem().line.trace.enable(true);
      break;
    case 'U':
      run.execAfterCall = true;
      break;
    case 'w':
      run.bypassUser = optionArg;
      run.pollMode = 0;
      break;
    case 'x':
      debugLevel = atoi(optionArg);
      break;
    case 'z':
      run.answerSpeed = atol(optionArg);
      run.pollMode = 0;
      break;
    default:  // '?': an error or the question mark; '-': a lone dash
      return false;
  }
  return true;
}

// Opens the transfer log for the whole run.
void openSyslog() {
  FilePtr file = openTransferLog();
  if (!file) BUGOUT();
  syslogStream = file.release();
}

void closeSyslog() {
  if (syslogStream == nullptr) return;
  fclose(syslogStream);
  syslogStream = nullptr;
}

}  // namespace

void resetGetOption() {
  optionArg = nullptr;
  optionChar = 0;
  nextArgIndex = 1;
  optionPos = 1;
}

int getOption(int argc, char **argv, const char *options) {
  if (nextArgIndex < argc && strcmp(argv[nextArgIndex], "-") == 0) {
    ++nextArgIndex;
    return strchr(options, '-') != nullptr ? '-' : '?';
  }
  if (optionPos == 1) {
    if (nextArgIndex >= argc || argv[nextArgIndex][0] != '-' || argv[nextArgIndex][1] == '\0') return -1;
    if (strcmp(argv[nextArgIndex], "--") == 0) {
      ++nextArgIndex;
      return -1;
    }
  }
  const char *argument = argv[nextArgIndex];
  optionChar = static_cast<unsigned char>(argument[optionPos]);
  const char *found = optionChar == ':' ? nullptr : strchr(options, optionChar);
  if (found == nullptr) {
    printmsg(0, "%s%s%c\n", argv[0], ": illegal option -- ", optionChar);
    if (argument[++optionPos] == '\0') {
      ++nextArgIndex;
      optionPos = 1;
    }
    return '?';
  }
  if (found[1] == ':') {
    if (argument[optionPos + 1] != '\0') {
      optionArg = argument + optionPos + 1;
      ++nextArgIndex;
    } else if (++nextArgIndex >= argc) {
      printmsg(0, "%s%s%c\n", argv[0], ": option requires an argument -- ", optionChar);
      optionPos = 1;
      return '?';
    } else {
      optionArg = argv[nextArgIndex++];
    }
    optionPos = 1;
    return optionChar;
  }
  if (argument[++optionPos] == '\0') {
    optionPos = 1;
    ++nextArgIndex;
  }
  optionArg = nullptr;
  return optionChar;
}

int dcpmain(int argc, char **argv) {
  RunOptions run;
  // The work scan's work-file stream starts closed: nothing to clear.

  resetGetOption();
  for (int option; (option = getOption(argc, argv, optionString)) != -1;) {
    if (!applyOption(option, run)) {
      puts(usageText);
      return EXIT_USAGE;
    }
  }
  if (nextArgIndex != argc) {
    puts("Extra parameter(s) at end.");
    return EXIT_USAGE;
  }

  startLog(run.logName, node.spooldir);
  if (node.options[F_SYSLOG] && !node.options[F_MULTITASK]) openSyslog();

  PushDir(node.spooldir);
  if (spoolDepth == 0) atexit(popDirAtExit);
  spoolDepth = pushDepth();
  if (terminateProcessing) return EXIT_INTERRUPTED;

  if (!LoadSecurity()) {
    printmsg(0, "Unable to initialize security, see previous message");
    BUGOUT();
  }
  if (terminateProcessing) return EXIT_INTERRUPTED;

  // A port left open is hung up and released however the program ends.
  atexit([] { modemshutdown(sessionModem()); });

  if (run.pollMode != 0 && run.pollMode != 1) {
    printmsg(0, "Invalid -r flag, must be 0 or 1");
    BUGOUT();
  }

  const bool success = run.pollMode == 1 ? masterMachine(run.callGrade, run.overrideGrade, run.execAfterCall)
                                         : slaveMachine(run.exitTime, run.bypassUser, run.answerSpeed,
                                                        run.inheritedHandle, run.execAfterCall);
  if (run.pollMode == 1 && !success)
    printmsg(0, callAttempted ? "Could not connect to remote system."
                              : "No work for requested system or wrong time to call.");
  writeHostStatus();

  closeSyslog();
  if (terminateProcessing) return EXIT_INTERRUPTED;
  return success ? EXIT_SUCCESS_RUN : EXIT_NO_SUCCESS;
}

void vornlinkMain(int argc, char **argv) {
  logStream = stderr;
  showBanner(argv);
  if (!loadConfiguration(B_VORNLINK)) BUGOUT();
  // A peer that hangs up mid-write must give EPIPE, not end the process.
  signal(SIGPIPE, SIG_IGN);
  if (!startSignalThread(interruptHandler)) {
    PRINTERR("signal");
    printmsg(0, "Couldn't set SIGINT\n");
    BUGOUT();
  }
  exit(dcpmain(argc, argv));
}
