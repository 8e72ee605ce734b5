// The conversation dispatcher. Every state is one step that returns the
// letter of the next; the letter is logged at every step, so a log at a
// high debug level shows the path each conversation took.
#include "session/conversation.h"

#include "config/config_file.h"
#include "log/log.h"
#include "session/session.h"
#include "transfer/transfer.h"
#include "transfer/work_scan.h"

namespace {

// The limits of vorn.rc: "maxrefusals" in a row, "maxcalltime" in
// minutes, "idletime" in seconds.
CallLimitSettings callLimitSettings() {
  CallLimitSettings settings;
  settings.maxRefusals = node.maxRefusals > 0 ? static_cast<unsigned>(node.maxRefusals) : 0;
  settings.callTimeMs = node.maxCallTime > 0 ? 60000LL * node.maxCallTime : 0;
  settings.idleMs = node.idleTime > 0 ? 1000LL * node.idleTime : 0;
  return settings;
}

// The states between which a call may be ended by its limits: every one
// but the protocol's opening and the ways out.
bool limitsApply(ConversationState state) {
  switch (state) {
    case ConversationState::OpenAsMaster:
    case ConversationState::OpenAsSlave:
    case ConversationState::ConnectionLost:
    case ConversationState::Abort:
    case ConversationState::ShutDown:
    case ConversationState::Done:
      return false;
    default:
      return true;
  }
}

// Checks the call's limits before the next step; when one is reached,
// says so in one line and ends the call as a fatal protocol condition
// does: a file in progress is given up (kept for a restart where one is
// agreed), the remote keeps its work, ours stays queued.
bool limitReached(Session &session, ConversationState state) {
  CallLimits &limits = session.limits;
  limits.observe(static_cast<uint64_t>(session.stats.filesSent) + session.stats.filesReceived,
                 session.xfer.byteCount);
  if (!limitsApply(state)) return false;
  const bool fileInProgress = session.xfer.file != nullptr || session.xfer.tempInUse;
  switch (limits.due(fileInProgress)) {
    case CallEnd::none:
      return false;
    case CallEnd::refusals:
      printmsg(0, "rheader: %u refused or invalid requests in a row from %s, ending the call",
               limits.refusalsInRow(), session.remoteName.c_str());
      break;
    case CallEnd::callTime:
      printmsg(0, "process: The call with %s has lasted %lld minutes (maxcalltime %lld), ending the call%s",
               session.remoteName.c_str(), limits.elapsedMs() / 60000, limits.settings().callTimeMs / 60000,
               fileInProgress ? ", a file in progress given up" : "");
      break;
    case CallEnd::idle:
      printmsg(0, "process: Nothing moved with %s for %lld seconds (idletime %lld), ending the call",
               session.remoteName.c_str(), limits.idleMs() / 1000, limits.settings().idleMs / 1000);
      break;
  }
  setHostStatus(session, HostStatusCode::conversationFailed);
  lostTransfer(session);
  return true;
}

}  // namespace

MachineState process(Session &session, bool caller, char gradeLimit) {
  bool master = caller;
  ConversationState state = caller ? ConversationState::OpenAsMaster : ConversationState::OpenAsSlave;
  char previous = '\0';  // the state of the last pass, for the log level
  char lastRun = ' ';    // the previous system state named by the messages
  char scanGrade = static_cast<char>(0xFF);
  bool terminateSeen = false;

  beginConversation(session);
  session.limits.start(callLimitSettings());
  // A line on which nothing at all arrives for a while is dead: the
  // protocol's next wait ends the call (Line::checkSilence).
  Line &line = *session.protocol.line;
  line.watchSilence(session.protocol.deadLineSeconds());
  while (state != ConversationState::Done) {
    printmsg(letterOf(state) == previous ? 14 : 4, "process: Machine state is = %c", letterOf(state));
    previous = letterOf(state);
    if (terminateProcessing != terminateSeen) {
      terminateSeen = terminateProcessing;
      state = ConversationState::Abort;
    } else if (limitReached(session, state)) {
      state = ConversationState::ShutDown;
    }

    const char current = letterOf(state);
    switch (state) {
      case ConversationState::OpenAsMaster:
        state = beginMaster(session);
        break;
      case ConversationState::EnterMaster:
        master = true;
        resetBestGrade(session);
        scanGrade = node.firstGrade;
        state = ConversationState::ScanForWork;
        break;
      case ConversationState::NextCommand:
        state = master ? ConversationState::NextRequest : ConversationState::WaitForCommand;
        break;
      case ConversationState::ScanForWork:
        state = scanForWork(session, session.remoteName.c_str(), scanGrade);
        break;
      case ConversationState::NextRequest:
        state = newrequest(session);
        break;
      case ConversationState::OfferFile:
        state = ssfile(session);
        break;
      case ConversationState::FetchFile:
        state = srfile(session);
        break;
      case ConversationState::SendData:
        state = sdata(session);
        break;
      case ConversationState::EndSentFile:
        state = seof(session, master);
        break;
      case ConversationState::NextGrade:
        scanGrade = nextGrade(session, gradeLimit);
        state = scanGrade != 0 ? ConversationState::ScanForWork : ConversationState::OfferHangUp;
        break;
      case ConversationState::OfferHangUp:
        state = sbreak(session);
        break;
      case ConversationState::EnterSlave:
        master = false;
        state = ConversationState::WaitForCommand;
        break;
      case ConversationState::OpenAsSlave:
        state = beginSlave(session);
        break;
      case ConversationState::WaitForCommand:
        state = rheader(session);
        break;
      case ConversationState::ServeFetch:
        state = rsfile(session);
        break;
      case ConversationState::AcceptFile:
        state = rrfile(session);
        break;
      case ConversationState::ReceiveData:
        state = rdata(session);
        break;
      case ConversationState::EndReceivedFile:
        state = reof(session);
        break;
      case ConversationState::MasterOffersHangUp:
        state = schkdir(session, caller, gradeLimit);
        break;
      case ConversationState::ConnectionLost:
        printmsg(0, "process: Connection lost to %s, previous system state = %c", session.remoteName.c_str(),
                 lastRun);
        setHostStatus(session, HostStatusCode::conversationFailed);
        lostTransfer(session);
        state = ConversationState::Done;
        break;
      case ConversationState::Abort:
        printmsg(0, "process: Aborting connection to %s, previous system state = %c",
                 session.remoteName.c_str(), lastRun);
        setHostStatus(session, HostStatusCode::conversationFailed);
        state = ConversationState::ShutDown;
        break;
      case ConversationState::ShutDown:
        state = endTransfer(session);
        break;
      default:
        printmsg(0, "process: Unknown state = %c, previous system state = %c", letterOf(state), lastRun);
        state = ConversationState::Abort;
        break;
    }
    lastRun = current;
  }

  line.watchSilence(0);
  // Repeats of the call's last line are told before the call's summary.
  flushRepeatedLine();
  // The scan starts afresh with the next conversation.
  resetScan(session);
  return MachineState::FinalExchange;
}
