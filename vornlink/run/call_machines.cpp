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

const char *port() { return M_device != nullptr ? M_device : "(none)"; }

// Starts the remote-execution program for the system just served, in the
// background and never waited for. The name is the host table's, never a
// name the caller merely claimed.
void startExecution(const Session &session) {
  if (session.host == nullptr) return;
  char parameters[128];
  snprintf(parameters, sizeof parameters, "-s %s -x %d", session.host->hostname, debugLevel);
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

bool masterMachine(RunOptions &run) {
  const char *const systemToCall = run.systemToCall;
  const char callGrade = run.callGrade;
  const std::string target = systemToCall;
  if (target != "any" && target != "all" && CHECK_REAL(systemToCall) == nullptr) {
    printmsg(0, "%s is not \"any\", \"all\", or a valid system to call", systemToCall);
    printmsg(0, "Run VORNLIST for a list of callable systems");
    BUGOUT();
  }
  if (!openSystemsFile()) BUGOUT();

  Session session;
  session.transferLog = &run.transferLog;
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
        session.host = nullptr;
        if (session.lock.held()) session.lock.unlock();
        state = getsystem(session, callGrade, systemToCall);
        break;
      case 'C':
        grade = checktime(session.systemFields[1].c_str());
        if ((run.overrideGrade && grade != 0) || run.callNow) grade = callGrade;
        if (!callPermitted(session, grade) || !session.lock.lock(session.host->hostname, B_VORNLINK)) {
          state = 'B';
          break;
        }
        run.callAttempted = true;
        session.host->stats.lastAttempt = static_cast<int32_t>(time(nullptr));
        session.host->stats.status = HostStatusCode::callInProgress;
        state = 'E';
        break;
      case 'D':
        callPermitted(session, 0);
        state = 'B';
        break;
      case 'E':
        if (getmodem(session.systemFields[2].c_str())) {
          state = 'F';
        } else {
          session.host->stats.status = HostStatusCode::invalidDevice;
          state = 'B';
        }
        break;
      case 'F':
        if (!suiteIsNetwork()) {
          setWindowTitle("Allocating modem on %s", port());
          if (suspend_other(true, M_device) < 0) {
            session.host->stats.status = HostStatusCode::deviceUnavailable;
            suspend_other(false, M_device);
            state = 'B';
            break;
          }
        }
        setWindowTitle("Calling %s on %s", session.remoteName.c_str(), port());
        state = callup(session.systemFields, CallRecord{session.stats, &session.host->stats});
        break;
      case 'K':
        state = Startup(session, node.options[F_SYMMETRICGRADES] ? grade : callGrade);
        break;
      case 'L':
        if (node.options[F_MULTITASK]) writeHostStatus();
        setWindowTitle("%s connected to %s", ourName(session), viaName(session));
        process(session, true, grade);
        success = true;
        finished = true;
        state = 'N';
        break;
      case 'N':
        finalExchange();
        if (session.host != nullptr) {
          if (session.host->stats.status == HostStatusCode::inConversation)
            session.host->stats.status = HostStatusCode::conversationFailed;
          dcstats(session);
        }
        state = 'P';
        break;
      case 'O':
        success = true;
        state = 'P';
        break;
      case 'P':
        setWindowTitle("Closing connection on port %s", port());
        modemshutdown();
        if (session.lock.held()) session.lock.unlock();
        setWindowTitle("Not connected");
        state = 'Q';
        break;
      case 'Q':
        state = run.execAfterCall && finished ? 'R' : 'B';
        break;
      case 'R':
        startExecution(session);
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

bool slaveMachine(RunOptions &run) {
  const char *const bypassUser = run.bypassUser;
  const int inheritedHandle = run.inheritedHandle;
  if (node.inmodem == nullptr) {
    printmsg(0, "No modem specified in configuration file or command line");
    BUGOUT();
  }
  if (!getmodem(node.inmodem)) BUGOUT();
  if (!suiteIsNetwork() && bypassUser == nullptr && inheritedHandle == -1 && !suspend_init(M_device)) {
    printmsg(0, "Unable to set up pipe for suspending; is another VORNLINK running?");
    BUGOUT();
  }

  Session session;
  session.transferLog = &run.transferLog;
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
        state = callconnected(static_cast<BPS>(run.answerSpeed), inheritedHandle, session.stats);
        break;
      case 'H':
        setWindowTitle("Monitoring port %s", port());
        state = callin(run.exitTime, session.stats);
        break;
      case 'I':
        setWindowTitle("Processing login on %s", port());
        state = login(session) ? 'A' : 'P';
        break;
      case 'J':
        if (bypassUser != nullptr)
          state = loginbypass(session, bypassUser) ? 'A' : 'P';
        else
          state = 'I';
        break;
      case 'A':
        HostStatus();
        state = 'K';
        break;
      case 'K':
        setWindowTitle("Establishing connection on %s", port());
        state = startup(session, grade);
        break;
      case 'M':
        success = true;
        if (node.options[F_MULTITASK]) writeHostStatus();
        setWindowTitle("%s connected to %s", ourName(session), viaName(session));
        process(session, false, grade);
        finished = true;
        state = 'N';
        break;
      case 'N':
        finalExchange();
        if (session.host != nullptr) dcstats(session);
        state = 'P';
        break;
      case 'P':
        modemshutdown();
        if (session.lock.held()) session.lock.unlock();
        state = 'Q';
        break;
      case 'Q':
        state = run.execAfterCall && finished ? 'R' : 'T';
        break;
      case 'R':
        startExecution(session);
        finished = false;
        state = 'T';
        break;
      case 'S':
        setWindowTitle("Port %s suspended", port());
        state = suspend_wait();
        break;
      default:
        unknownState("slave", state);
    }
    if (terminateProcessing) state = 'T';
  }
  return success;
}
