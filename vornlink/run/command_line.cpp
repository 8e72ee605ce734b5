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
#include "modem/dialing.h"
#include "modem/modem_file.h"
#include "modem/port_suspension.h"
#include "support/console.h"
#include "tables/permissions.h"
#include "support/signals.h"

namespace {

const char *const optionString = "d:g:h:m:l:r:s:tUw:x:z:n?";

// Printed with puts, which adds the final newline. -g and -w are not shown.
const char *const usageText =
    "\nUsage:\tvornlink\t[-s [all | any | sys]] [-r 1|0] [-d hhmm]\n"
    "\t\t[-l logfile] [-n] [-t] [-U] [-x debug]\n"
    "\t\t[-h handle] [-m modem] [-z bps]";

// What the run undoes at exit, noted as it gets that far: the directory
// stack's depth once in the spool directory, and whether a port left open
// is to be hung up and released.
int spoolDepth = 0;
bool hangUpAtExit = false;

// The run's port. It lives until the process ends: the finalisation at
// exit still hangs it up.
Modem &runModem() {
  static Modem *modem = new Modem;
  return *modem;
}

void leaveSpoolDirectory() {
  if (spoolDepth > 0 && pushDepth() >= spoolDepth) PopDir();
}

// exit runs finalise however the run ends: the exit code of dcpmain, a
// fatal stop (bugout) or a stop request.
void finaliseAtExit() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  atexit(finalise);
}

// Applies one option; false for an option that asks for the usage text.
bool applyOption(int option, const char *optionArg, RunOptions &run) {
  switch (option) {
    case 's':
      run.systemToCall = optionArg;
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
      run.callNow = true;
      break;
    case 't':
      run.trace = true;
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

}  // namespace

int OptionParser::getOption() {
  if (index_ < argc_ && strcmp(argv_[index_], "-") == 0) {
    ++index_;
    return strchr(options_, '-') != nullptr ? '-' : '?';
  }
  if (position_ == 1) {
    if (index_ >= argc_ || argv_[index_][0] != '-' || argv_[index_][1] == '\0') return -1;
    if (strcmp(argv_[index_], "--") == 0) {
      ++index_;
      return -1;
    }
  }
  const char *word = argv_[index_];
  letter_ = static_cast<unsigned char>(word[position_]);
  const char *found = letter_ == ':' ? nullptr : strchr(options_, letter_);
  if (found == nullptr) {
    printmsg(0, "%s%s%c\n", argv_[0], ": illegal option -- ", letter_);
    if (word[++position_] == '\0') {
      ++index_;
      position_ = 1;
    }
    return '?';
  }
  if (found[1] == ':') {
    if (word[position_ + 1] != '\0') {
      argument_ = word + position_ + 1;
      ++index_;
    } else if (++index_ >= argc_) {
      printmsg(0, "%s%s%c\n", argv_[0], ": option requires an argument -- ", letter_);
      position_ = 1;
      return '?';
    } else {
      argument_ = argv_[index_++];
    }
    position_ = 1;
    return letter_;
  }
  if (word[++position_] == '\0') {
    position_ = 1;
    ++index_;
  }
  argument_ = nullptr;
  return letter_;
}

void finalise() {
  suspend_end(runModem().suspension);
  if (hangUpAtExit) modemshutdown(runModem());
  leaveSpoolDirectory();
  finishLog();
  restoreWindowTitle();
}

int dcpmain(int argc, char **argv) {
  finaliseAtExit();
  RunOptions run;

  OptionParser parser(argc, argv, optionString);
  for (int option; (option = parser.getOption()) != -1;) {
    if (!applyOption(option, parser.argument(), run)) {
      puts(usageText);
      return EXIT_USAGE;
    }
  }
  if (parser.index() != argc) {
    puts("Extra parameter(s) at end.");
    return EXIT_USAGE;
  }
  if (run.trace) runModem().line.trace.enable(true);

  startLog(run.logName, node.spooldir);
  if (node.options[F_SYSLOG] && !node.options[F_MULTITASK] && !run.transferLog.open()) BUGOUT();

  PushDir(node.spooldir);
  spoolDepth = pushDepth();
  if (terminateProcessing) return EXIT_INTERRUPTED;

  if (!LoadSecurity()) {
    printmsg(0, "Unable to initialize security, see previous message");
    BUGOUT();
  }
  if (terminateProcessing) return EXIT_INTERRUPTED;

  // A port left open is hung up and released however the program ends.
  hangUpAtExit = true;

  if (run.pollMode != 0 && run.pollMode != 1) {
    printmsg(0, "Invalid -r flag, must be 0 or 1");
    BUGOUT();
  }

  const bool success = run.pollMode == 1 ? masterMachine(run, runModem()) : slaveMachine(run, runModem());
  if (run.pollMode == 1 && !success)
    printmsg(0, run.callAttempted ? "Could not connect to remote system."
                                  : "No work for requested system or wrong time to call.");
  writeHostStatus();

  run.transferLog.close();
  if (terminateProcessing) return EXIT_INTERRUPTED;
  return success ? EXIT_SUCCESS_RUN : EXIT_NO_SUCCESS;
}

void vornlinkMain(int argc, char **argv) {
  finaliseAtExit();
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
