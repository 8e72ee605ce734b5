// The calling and answering machines: which systems to call, the call
// itself, the answering side's wait for a caller, and the end of each call.
#include "log/fatal.h"
#include "session/conversation.h"
#include "session/system_selection.h"
#include "session/session.h"
#include "run/machines.h"

#include <string>

#include "tables/call_windows.h"
#include "lines/line.h"
#include "config/config_file.h"
#include "exec/neighbour_notice.h"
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

// The device may be null, and the result goes to a %s in the window titles, so a placeholder
// stands in.
const char *port(const Modem &modem) {
  return modem.settings.device != nullptr ? modem.settings.device : "(none)";
}

// Starts the remote-execution program for the system just served, in the
// background and never waited for. The name is the host table's, never a
// name the caller merely claimed.
void startExecution(const Session &session) {
  // Without a host entry there is no name to pass on, so nothing is started.
  if (session.host == nullptr) return;
  const std::string program = vornexecPath();
  if (program.empty()) {
    printmsg(0, "startExecution: vornexec not found (set \"vornexec\" in the system configuration)");
    return;
  }
  char parameters[128];
  snprintf(parameters, sizeof parameters, "-s %s -x %d", session.host->hostname, debugLevel);
  execute(program.c_str(), parameters, nullptr, nullptr, false, false);
}

void logState(const char *machine, MachineState state, char previous) {
  // A state entered twice in a row is logged at level 10 instead of 4, which keeps repeats out of
  // the less detailed logs.
  printmsg(letterOf(state) == previous ? 10 : 4, "%s state = %c", machine, letterOf(state));
}

[[noreturn]] void unknownState(const char *machine, MachineState state) {
  printmsg(0, "dcpmain: Unknown %s state = %c", machine, letterOf(state));
  BUGOUT();
}

// The machines' states that follow what the modem layer reports.
MachineState nextState(CallResult result) {
  // InvalidSpeed goes straight to NextSystem without passing HangUp; the system's lock is then
  // released in NextSystem. There is no default, so the return after the switch covers a value
  // outside the listed results.
  switch (result) {
    case CallResult::LoggedIn:
      return MachineState::Handshake;
    case CallResult::Failed:
      return MachineState::HangUp;
    case CallResult::InvalidSpeed:
      return MachineState::NextSystem;
  }
  return MachineState::HangUp;
}

// NoCall leads back to Begin, which makes the answering side wait again. Only ExitTime, or a value
// not listed, ends the machine from here.
MachineState nextState(AnswerResult result) {
  switch (result) {
    case AnswerResult::Answered:
      return MachineState::Login;
    case AnswerResult::Connected:
      return MachineState::LoginBypass;
    case AnswerResult::NoCall:
      return MachineState::Begin;
    case AnswerResult::PortLent:
      return MachineState::Suspended;
    case AnswerResult::ExitTime:
      return MachineState::Exit;
  }
  return MachineState::Exit;
}

MachineState nextState(SuspendResult result) {
  return result == SuspendResult::Resumed ? MachineState::Begin : MachineState::Exit;
}

// A stop request ends the run at once, but a call whose conversation has
// ended is still closed in order: its statistics and result are recorded
// (dcstats) and the line is hung up before the run exits.
MachineState onStopRequest(MachineState state) {
  switch (state) {
    case MachineState::FinalExchange:
    case MachineState::HangUp:
      return state;
    default:
      return MachineState::Exit;
  }
}

}  // namespace

bool masterMachine(RunOptions &run, Modem &modem) {
  const char *const systemToCall = run.systemToCall;
  const char callGrade = run.callGrade;
  const std::string target = systemToCall;
  if (target != "any" && target != "all" && CHECK_REAL(systemToCall) == nullptr) {
    printmsg(0, "%s is not \"any\", \"all\", or a valid system to call", systemToCall);
    printmsg(0, "Run vornstat systems for a list of callable systems");
    BUGOUT();
  }
  if (!openSystemsFile()) BUGOUT();
  warnReadableSystems();

  Session session(modem);
  session.transferLog = &run.transferLog;
  MachineState state = MachineState::LoadHostStatus;
  char previous = '\0';
  char grade = 'z';  // the conversation grade, computed in C
  bool success = false;
  bool finished = false;  // a conversation ended: vornexec may run
  bool calling = false;   // a call began ...
  bool reached = false;   // ... and reached its conversation (or set the clock)

  while (state != MachineState::Exit) {
    logState("M", state, previous);
    previous = letterOf(state);
    switch (state) {
      case MachineState::LoadHostStatus:
        HostStatus();
        state = MachineState::NextSystem;
        break;
      case MachineState::NextSystem:
        if (calling && !reached) ++run.failedCalls;
        calling = false;
        setWindowTitle("Determining system to call");
        setLogSystem(nullptr);
        session.host = nullptr;
        if (session.lock.held()) session.lock.unlock();
        state = getsystem(session, callGrade, systemToCall);
        break;
      case MachineState::CallNow:
        grade = checktime(session.systemFields[1].c_str());
        if ((run.overrideGrade && grade != 0) || run.callNow) grade = callGrade;
        if (!callPermitted(session, grade) || !session.lock.lock(session.host->hostname, B_VORNLINK)) {
          state = MachineState::NextSystem;
          break;
        }
        run.callAttempted = true;
        calling = true;
        reached = false;
        session.host->stats.lastAttempt = static_cast<int32_t>(time(nullptr));
        session.host->stats.status = HostStatusCode::callInProgress;
        state = MachineState::GetModem;
        break;
      case MachineState::NotNow:
        callPermitted(session, 0);
        state = MachineState::NextSystem;
        break;
      case MachineState::GetModem:
        if (modem.load(session.systemFields[2].c_str())) {
          state = MachineState::Dial;
        } else {
          session.host->stats.status = HostStatusCode::invalidDevice;
          state = MachineState::NextSystem;
        }
        break;
      case MachineState::Dial:
        if (!modem.line.network()) {
          setWindowTitle("Allocating modem on %s", port(modem));
          if (suspend_other(modem.borrower, true, modem.settings.device) < 0) {
            session.host->stats.status = HostStatusCode::deviceUnavailable;
            suspend_other(modem.borrower, false, modem.settings.device);
            state = MachineState::NextSystem;
            break;
          }
        }
        setWindowTitle("Calling %s on %s", session.remoteName.c_str(), port(modem));
        state =
            nextState(callup(modem, session.systemFields, CallRecord{session.stats, &session.host->stats}));
        break;
      case MachineState::Handshake:
        state = Startup(session, node.options[F_SYMMETRICGRADES] ? grade : callGrade);
        break;
      case MachineState::ConverseAsCaller:
        if (node.options[F_MULTITASK]) writeHostStatus();
        setWindowTitle("%s connected to %s", ourName(session), viaName(session));
        reached = true;
        process(session, true, grade);
        success = true;
        finished = true;
        state = MachineState::FinalExchange;
        break;
      case MachineState::FinalExchange:
        // Stopped: no closing messages, the far end is not waited for.
        if (!terminateProcessing) finalExchange(modem.line);
        if (session.host != nullptr) {
          if (session.host->stats.status == HostStatusCode::inConversation)
            session.host->stats.status = HostStatusCode::conversationFailed;
          dcstats(session);
        }
        state = MachineState::HangUp;
        break;
      case MachineState::ClockSet:
        reached = true;
        success = true;
        state = MachineState::HangUp;
        break;
      case MachineState::HangUp:
        setWindowTitle("Closing connection on port %s", port(modem));
        modemshutdown(modem);
        if (session.lock.held()) session.lock.unlock();
        setWindowTitle("Not connected");
        state = MachineState::AfterCall;
        break;
      case MachineState::AfterCall:
        // A neighbour told failing and reached now: the postmaster hears.
        if (finished && session.host != nullptr) tellNeighbourRecovery(*session.host);
        setLogSystem(nullptr);  // the call is over
        state = run.execAfterCall && finished ? MachineState::StartExecution : MachineState::NextSystem;
        break;
      case MachineState::StartExecution:
        startExecution(session);
        finished = false;
        state = MachineState::NextSystem;
        break;
      default:
        unknownState("master", state);
    }
    if (terminateProcessing) state = onStopRequest(state);
  }

  setWindowTitle("Exiting");
  setLogSystem(nullptr);
  closeSystemsFile();
  return success;
}

bool slaveMachine(RunOptions &run, Modem &modem) {
  const char *const bypassUser = run.bypassUser;
  const int inheritedHandle = run.inheritedHandle;
  if (node.inmodem == nullptr) {
    printmsg(0, "No modem specified in configuration file or command line");
    BUGOUT();
  }
  if (!modem.load(node.inmodem)) BUGOUT();
  if (run.inheritedOutput >= 0 && !modem.line.setOutputHandle(run.inheritedOutput)) {
    printmsg(0, "The %s suite cannot answer on a pipe pair (standard input and output)",
             modem.line.suite->name);
    BUGOUT();
  }
  if (!modem.line.network() && bypassUser == nullptr && inheritedHandle == -1 &&
      !suspend_init(modem.suspension, modem.settings.device)) {
    printmsg(0, "Unable to set up pipe for suspending; is another VORNLINK running?");
    BUGOUT();
  }

  Session session(modem);
  session.transferLog = &run.transferLog;
  // Until a caller logs in there is nothing to count in the host status: a
  // call closed before its login does not write it (nor wait for its lock).
  run.callerAdmitted = false;
  MachineState state = MachineState::Begin;
  char previous = '\0';
  char grade = 'z';
  bool success = false;
  bool finished = false;

  while (state != MachineState::Exit) {
    logState("S", state, previous);
    previous = letterOf(state);
    switch (state) {
      case MachineState::Begin:
        state = (bypassUser != nullptr || inheritedHandle != -1) ? MachineState::Connected
                                                                 : MachineState::WaitForCall;
        break;
      case MachineState::Connected:
        state = nextState(
            callconnected(modem, static_cast<BPS>(run.answerSpeed), inheritedHandle, session.stats));
        break;
      case MachineState::WaitForCall:
        setWindowTitle("Monitoring port %s", port(modem));
        state = nextState(callin(modem, run.exitTime, session.stats));
        break;
      case MachineState::Login:
        setWindowTitle("Processing login on %s", port(modem));
        state = login(session) ? MachineState::LoadHostStatus : MachineState::HangUp;
        break;
      case MachineState::LoginBypass:
        if (bypassUser != nullptr)
          state = loginbypass(session, bypassUser) ? MachineState::LoadHostStatus : MachineState::HangUp;
        else
          state = MachineState::Login;
        break;
      case MachineState::LoadHostStatus:
        run.callerAdmitted = true;
        // Once a caller is in, not for every connection a flood opens.
        warnReadableSystems();
        HostStatus();
        state = MachineState::Handshake;
        break;
      case MachineState::Handshake:
        setWindowTitle("Establishing connection on %s", port(modem));
        state = startup(session, grade);
        break;
      case MachineState::ConverseAsCallee:
        success = true;
        if (node.options[F_MULTITASK]) writeHostStatus();
        setWindowTitle("%s connected to %s", ourName(session), viaName(session));
        process(session, false, grade);
        finished = true;
        state = MachineState::FinalExchange;
        break;
      case MachineState::FinalExchange:
        // Stopped: no closing messages, the far end is not waited for.
        if (!terminateProcessing) finalExchange(modem.line);
        if (session.host != nullptr) dcstats(session);
        state = MachineState::HangUp;
        break;
      case MachineState::HangUp:
        modemshutdown(modem);
        if (session.lock.held()) session.lock.unlock();
        state = MachineState::AfterCall;
        break;
      case MachineState::AfterCall:
        if (finished && session.host != nullptr) tellNeighbourRecovery(*session.host);
        setLogSystem(nullptr);  // the call is over
        state = run.execAfterCall && finished ? MachineState::StartExecution : MachineState::Exit;
        break;
      case MachineState::StartExecution:
        startExecution(session);
        finished = false;
        state = MachineState::Exit;
        break;
      case MachineState::Suspended:
        setWindowTitle("Port %s suspended", port(modem));
        state = nextState(suspend_wait(modem.suspension));
        break;
      default:
        unknownState("slave", state);
    }
    if (terminateProcessing) state = onStopRequest(state);
  }
  // A caller that logged in but reached no conversation is a failed call;
  // one that never logged in (a stranger, a port scan) is not.
  if (run.callerAdmitted && !success) ++run.failedCalls;
  setLogSystem(nullptr);
  return success;
}
