// The calling and answering machines: which systems to call, the call
// itself, the answering side's wait for a caller, and the end of each call.
#include "log/fatal.h"
#include "session/conversation.h"
#include "session/system_selection.h"
#include "session/session.h"
#include "run/machines.h"

#include <string>

#include "session/call_windows.h"
#include "lines/line.h"
#include "config/config_file.h"
#include "run/command_line.h"
#include "session/login.h"
#include "session/session_stats.h"
#include "session/handshake.h"
#include "transfer/transfer.h"
#include "ipc/run_program.h"
#include "tables/hosts.h"
#include "tables/host_status_file.h"
#include "tables/system_locks.h"
#include "log/log.h"
#include "support/console.h"
#include "modem/dialing.h"
#include "modem/modem_file.h"
#include "modem/port_suspension.h"

namespace {

const char *port() {
  return sessionModem().settings.device != nullptr ? sessionModem().settings.device : "(none)";
}

// Starts the remote-execution program for the system just served, in the
// background and never waited for. The name is the host table's, never a
// name the caller merely claimed.
void startExecution() {
  if (currentHost == nullptr) return;
  char parameters[128];
  snprintf(parameters, sizeof parameters, "-s %s -x %d", currentHost->hostname, debugLevel);
  execute("vornexec", parameters, nullptr, nullptr, false, false);
}

void logState(const char *machine, char state, char previous) {
  printmsg(state == previous ? 10 : 4, "%s state = %c", machine, state);
}

[[noreturn]] void unknownState(const char *machine, char state) {
  printmsg(0, "dcpmain: Unknown %s state = %c", machine, state);
  BUGOUT();
}

}  // namespace

bool masterMachine(char callGrade, bool overrideGrade, bool execAfterCall) {
  const std::string target = systemToCall;
  if (target != "any" && target != "all" && CHECK_REAL(systemToCall) == nullptr) {
    printmsg(0, "%s is not \"any\", \"all\", or a valid system to call", systemToCall);
    printmsg(0, "Run VORNLIST for a list of callable systems");
    BUGOUT();
  }
  if (!openSystemsFile()) BUGOUT();

  char state = 'A';
  char previous = '\0';
  char grade = 'z';  // the conversation grade, computed in C
  bool success = false;
  bool finished = false;  // a conversation ended: vornexec may run

  while (state != 'T') {
    logState("M", state, previous);
    previous = state;
    switch (state) {
      case 'A':
        HostStatus();
        state = 'B';
        break;
      case 'B':
        setWindowTitle("Determining system to call");
        currentHost = nullptr;
        if (systemLocked) UnlockSystem();
        state = getsystem(callGrade, systemToCall);
        break;
      case 'C':
        grade = checktime(systemFields[1].c_str());
        if ((overrideGrade && grade != 0) || callNow) grade = callGrade;
        if (!callPermitted(grade) || !LockSystem(currentHost->hostname, B_VORNLINK)) {
          state = 'B';
          break;
        }
        callAttempted = true;
        currentHost->stats.lastAttempt = static_cast<int32_t>(time(nullptr));
        currentHost->stats.status = HostStatusCode::callInProgress;
        state = 'E';
        break;
      case 'D':
        callPermitted(0);
        state = 'B';
        break;
      case 'E':
        if (sessionModem().load(systemFields[2].c_str())) {
          state = 'F';
        } else {
          currentHost->stats.status = HostStatusCode::invalidDevice;
          state = 'B';
        }
        break;
      case 'F':
        if (!sessionModem().line.network()) {
          setWindowTitle("Allocating modem on %s", port());
          if (suspend_other(sessionModem().borrower, true, sessionModem().settings.device) < 0) {
            currentHost->stats.status = HostStatusCode::deviceUnavailable;
            suspend_other(sessionModem().borrower, false, sessionModem().settings.device);
            state = 'B';
            break;
          }
        }
        setWindowTitle("Calling %s on %s", remoteName.c_str(), port());
        state = callup(sessionModem(), systemFields, CallRecord{sessionStats, &currentHost->stats});
        break;
      case 'K':
        state = Startup(node.options[F_SYMMETRICGRADES] ? grade : callGrade);
        break;
      case 'L':
        if (node.options[F_MULTITASK]) writeHostStatus();
        setWindowTitle("%s connected to %s", ourName(), viaName());
        process(true, grade);
        success = true;
        finished = true;
        state = 'N';
        break;
      case 'N':
        finalExchange();
        if (currentHost != nullptr) {
          if (currentHost->stats.status == HostStatusCode::inConversation)
            currentHost->stats.status = HostStatusCode::conversationFailed;
          dcstats();
        }
        state = 'P';
        break;
      case 'O':
        success = true;
        state = 'P';
        break;
      case 'P':
        setWindowTitle("Closing connection on port %s", port());
        modemshutdown(sessionModem());
        if (systemLocked) UnlockSystem();
        setWindowTitle("Not connected");
        state = 'Q';
        break;
      case 'Q':
        state = execAfterCall && finished ? 'R' : 'B';
        break;
      case 'R':
        startExecution();
        finished = false;
        state = 'B';
        break;
      default:
        unknownState("master", state);
    }
    if (terminateProcessing) state = 'T';
  }

  setWindowTitle("Exiting");
  closeSystemsFile();
  return success;
}

bool slaveMachine(time_t exitTime, const char *bypassUser, long answerSpeed, int inheritedHandle,
                  bool execAfterCall) {
  if (node.inmodem == nullptr) {
    printmsg(0, "No modem specified in configuration file or command line");
    BUGOUT();
  }
  if (!sessionModem().load(node.inmodem)) BUGOUT();
  if (!sessionModem().line.network() && bypassUser == nullptr && inheritedHandle == -1 &&
      !suspend_init(sessionModem().suspension, sessionModem().settings.device)) {
    printmsg(0, "Unable to set up pipe for suspending; is another VORNLINK running?");
    BUGOUT();
  }

  char state = 'B';
  char previous = '\0';
  char grade = 'z';
  bool success = false;
  bool finished = false;

  while (state != 'T') {
    logState("S", state, previous);
    previous = state;
    switch (state) {
      case 'B':
        state = (bypassUser != nullptr || inheritedHandle != -1) ? 'G' : 'H';
        break;
      case 'G':
        state = callconnected(sessionModem(), static_cast<BPS>(answerSpeed), inheritedHandle, sessionStats);
        break;
      case 'H':
        setWindowTitle("Monitoring port %s", port());
        state = callin(sessionModem(), exitTime, sessionStats);
        break;
      case 'I':
        setWindowTitle("Processing login on %s", port());
        state = login() ? 'A' : 'P';
        break;
      case 'J':
        if (bypassUser != nullptr)
          state = loginbypass(bypassUser) ? 'A' : 'P';
        else
          state = 'I';
        break;
      case 'A':
        HostStatus();
        state = 'K';
        break;
      case 'K':
        setWindowTitle("Establishing connection on %s", port());
        state = startup(grade);
        break;
      case 'M':
        success = true;
        if (node.options[F_MULTITASK]) writeHostStatus();
        setWindowTitle("%s connected to %s", ourName(), viaName());
        process(false, grade);
        finished = true;
        state = 'N';
        break;
      case 'N':
        finalExchange();
        if (currentHost != nullptr) dcstats();
        state = 'P';
        break;
      case 'P':
        modemshutdown(sessionModem());
        if (systemLocked) UnlockSystem();
        state = 'Q';
        break;
      case 'Q':
        state = execAfterCall && finished ? 'R' : 'T';
        break;
      case 'R':
        startExecution();
        finished = false;
        state = 'T';
        break;
      case 'S':
        setWindowTitle("Port %s suspended", port());
        state = suspend_wait(sessionModem().suspension);
        break;
      default:
        unknownState("slave", state);
    }
    if (terminateProcessing) state = 'T';
  }
  return success;
}
