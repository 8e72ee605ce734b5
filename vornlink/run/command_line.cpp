// The daemon's entry and command line: the option parser and the run from
// start-up to the exit code.
#include "run/command_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/fatal.h"
#include "files/log_file.h"
#include "transfer/transfer_log.h"
#include "tables/call_windows.h"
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
#include "support/process_state.h"
#include "support/signals.h"

namespace {

const char *const optionString = "d:g:h:m:l:r:s:tUw:x:z:n?";

// Printed with puts, which adds the final newline. -g and -w are not shown.
const char *const usageText =
    "\nUsage:\tvornlink\t[-s [all | any | sys]] [-r 1|0] [-d hhmm]\n"
    "\t\t[-l logfile] [-n] [-t] [-U] [-x debug]\n"
    "\t\t[-h handle] [-m modem] [-z bps]";

// --help: every option, including -g and -w that the usage text leaves out.
const char *const helpText =
    "Usage: vornlink [-r 1|0] [-s all|any|system] [-n] [-g grade|window]\n"
    "                [-d hhmm] [-m modem] [-h handle] [-w user] [-z bps]\n"
    "                [-l logfile] [-t] [-U] [-x debug]\n"
    "       vornlink --help | --version\n"
    "Moves queued UUCP work between this node and its neighbours: calls them\n"
    "(-r 1) or waits for and answers one call (-r 0).\n"
    "\n"
    "  -r 1|0            1: call systems (the default); 0: answer a call\n"
    "  -s all|any|system which systems to call: any (the default) those with\n"
    "                    work whose call window is open, all every system, or\n"
    "                    the one named; any and all skip a system whose last\n"
    "                    call failed until retrytime minutes have passed\n"
    "  -n                call even outside the call window\n"
    "  -g grade|window   move only work of this grade or better (a call window\n"
    "                    gives the grade it allows now)\n"
    "  -d hhmm           wait for calls this long from now (implies -r 0)\n"
    "  -m modem          answer with this modem file, not inmodem (-r 0)\n"
    "  -h handle         the open descriptor of an accepted call as the line,\n"
    "                    e.g. 0 under a socket unit; 0 with standard output\n"
    "                    another pipe (sshd): read 0, write 1 (implies -r 0)\n"
    "  -w user           take the caller as logged in as user, without a login\n"
    "                    dialogue (an sshd forced command; implies -r 0)\n"
    "  -z bps            the speed of an incoming call (implies -r 0)\n"
    "  -l logfile        the log's name in the spool directory (vornlink.log)\n"
    "  -t                trace the line's bytes to LineData.Log\n"
    "  -U                start the remote-execution program after each call\n"
    "  -x debug          the log's detail: 0 errors only, 1 normal, up to 15\n"
    "      --help        show this text\n"
    "      --version     show the version\n"
    "\n"
    "The configuration is read from the files VORNSYSRC and VORNUSRRC name.\n"
    "SIGTERM stops in order; SIGHUP reopens the log files (log rotation).\n"
    "Exit codes: 0 success, 4 usage, 5 nothing done, 69 fatal, 100 stopped.\n";

// --help and --version need no configuration; true when one was answered.
bool answeredInformation(int argc, char **argv) {
  if (argc != 2) return false;
  if (strcmp(argv[1], "--help") == 0) {
    fputs(helpText, stdout);
    return true;
  }
  if (strcmp(argv[1], "--version") == 0) {
    printf("vornlink (%s) %s\n", productName, versionText);
    return true;
  }
  return false;
}

// The daemon's own messages (standard output and error) never go onto the
// line: a standard descriptor that is the line's open file (as under a
// socket unit whose output is inherited) is pointed at /dev/null. A line on
// descriptor 1 or 2 moves up first; returns the line's descriptor. With
// socketsOnly a line that is no socket (a terminal) is left alone.
int keepMessagesOffLine(int lineFd, bool socketsOnly) {
  struct stat line;
  if (lineFd < 0 || fstat(lineFd, &line) != 0 || (socketsOnly && !S_ISSOCK(line.st_mode))) return lineFd;
  if (lineFd == STDOUT_FILENO || lineFd == STDERR_FILENO) {
    const int moved = fcntl(lineFd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return lineFd;
    lineFd = moved;
  }
  fflush(stdout);
  fflush(stderr);
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat standard;
    if (fstat(fd, &standard) != 0 || standard.st_dev != line.st_dev || standard.st_ino != line.st_ino)
      continue;
    const int nothing = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nothing < 0) continue;
    dup2(nothing, fd);
    close(nothing);
  }
  return lineFd;
}

// The handle the command line names with -h (-1: none), read before
// anything is written and without messages; the run reads the options
// again.
int handleOption(int argc, char **argv) {
  OptionParser parser(argc, argv, optionString);
  parser.quiet();
  int handle = -1;
  for (int option; (option = parser.getOption()) != -1;)
    if (option == 'h' && parser.argument() != nullptr) handle = atoi(parser.argument());
  return handle;
}

// An answering run started with its line on a pipe pair (under sshd, or as
// a calling daemon's program): standard input is read, standard output
// written. The output moves above the standard descriptors, and standard
// output and error point at /dev/null: under sshd standard error goes back
// to the caller too, and the daemon's messages belong in its log only.
// Both ends are made non-blocking, as the line's reads and writes wait
// with poll(). Returns the line's output (-1: no pipe pair, nothing done).
int takePipePairOutput(int handle) {
  struct stat input, output;
  if (handle != STDIN_FILENO || fstat(STDIN_FILENO, &input) != 0 || !S_ISFIFO(input.st_mode) ||
      fstat(STDOUT_FILENO, &output) != 0 || !(S_ISFIFO(output.st_mode) || S_ISSOCK(output.st_mode)) ||
      (input.st_dev == output.st_dev && input.st_ino == output.st_ino))
    return -1;
  const int moved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return -1;
  fflush(stdout);
  fflush(stderr);
  const int nothing = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (nothing >= 0) {
    dup2(nothing, STDOUT_FILENO);
    dup2(nothing, STDERR_FILENO);
    close(nothing);
  }
  for (const int fd : {STDIN_FILENO, moved}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return moved;
}

// The signal thread's handler: SIGHUP reopens the logs, the others stop.
void daemonSignal(int signal) {
  if (signal == SIGHUP)
    reopenLog();
  else
    interruptHandler(signal);
}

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
    if (!quiet_) printmsg(0, "%s%s%c\n", argv_[0], ": illegal option -- ", letter_);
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
      if (!quiet_) printmsg(0, "%s%s%c\n", argv_[0], ": option requires an argument -- ", letter_);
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

int dcpmain(int argc, char **argv, int lineOutput) {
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
  if (run.inheritedHandle >= 0) run.inheritedHandle = keepMessagesOffLine(run.inheritedHandle, false);
  if (lineOutput >= 0 && run.inheritedHandle == STDIN_FILENO) run.inheritedOutput = lineOutput;
  if (run.trace) runModem().line.trace.enable(true);

  startLog(run.logName, node.spooldir);
  // A transfer log that cannot be opened (reported) loses its records, not
  // the call.
  if (node.options[F_SYSLOG] && !node.options[F_MULTITASK] && !run.transferLog.open())
    printmsg(0, "Cannot open the transfer log: transfers of this run are not recorded there");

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
  // A poll with nothing to do (the poll timer's, every few minutes) leaves
  // its line in the log and says nothing on standard error.
  if (run.pollMode == 1 && !success && run.callAttempted) printmsg(0, "Could not connect to remote system.");
  if (run.pollMode == 1 && !success && !run.callAttempted)
    logOnly(0, "No work for requested system or wrong time to call.");
  if (run.callerAdmitted) writeHostStatus();

  run.transferLog.close();
  if (terminateProcessing) return EXIT_INTERRUPTED;
  return runExitCode(success, run.failedCalls);
}

ExitCode runExitCode(bool success, unsigned failedCalls) {
  if (failedCalls > 0) return EXIT_CALL_FAILED;
  return success ? EXIT_SUCCESS_RUN : EXIT_NO_SUCCESS;
}

void vornlinkMain(int argc, char **argv) {
  if (answeredInformation(argc, argv)) exit(EXIT_SUCCESS_RUN);
  // Standard input may be the line (a connection passed by a service
  // manager, or with standard output a pipe pair): nothing is written to
  // it before the options are read.
  const int lineOutput = takePipePairOutput(handleOption(argc, argv));
  keepMessagesOffLine(STDIN_FILENO, true);
  finaliseAtExit();
  logStream = stderr;
  showBanner(argv);
  if (!loadConfiguration(B_VORNLINK)) BUGOUT();
  // A peer that hangs up mid-write must give EPIPE, not end the process.
  signal(SIGPIPE, SIG_IGN);
  if (!startSignalThread(daemonSignal, true)) {
    PRINTERR("signal");
    printmsg(0, "Couldn't set SIGINT\n");
    BUGOUT();
  }
  exit(dcpmain(argc, argv, lineOutput));
}
