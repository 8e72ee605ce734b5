// The conversation dispatcher. Every state is one step that returns the
// letter of the next; the letter is logged at every step, so a log at a
// high debug level shows the path each conversation took.
#include "session/conversation.h"

#include "config/config_file.h"
#include "log/log.h"
#include "session/session.h"
#include "transfer/transfer.h"
#include "transfer/work_scan.h"

MachineState process(Session &session, bool caller, char gradeLimit) {
  bool master = caller;
  ConversationState state = caller ? ConversationState::OpenAsMaster : ConversationState::OpenAsSlave;
  char previous = '\0';  // the state of the last pass, for the log level
  char lastRun = ' ';    // the previous system state named by the messages
  char scanGrade = static_cast<char>(0xFF);
  bool terminateSeen = false;

  beginConversation(session);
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
  // The scan starts afresh with the next conversation.
  resetScan(session);
  return MachineState::FinalExchange;
}
