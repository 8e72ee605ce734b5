// The conversation dispatcher. Every state is one step that returns the
// letter of the next; the letter is logged at every step, so a log at a
// high debug level shows the path each conversation took.
#include "session/conversation.h"

#include "config/config_file.h"
#include "log/log.h"
#include "session/session.h"
#include "transfer/transfer.h"
#include "transfer/work_scan.h"

char process(Session &session, bool caller, char gradeLimit) {
  bool master = caller;
  char state = caller ? 'a' : 'm';
  char previous = '\0';  // the state of the last pass, for the log level
  char lastRun = ' ';    // the previous system state named by the messages
  char scanGrade = static_cast<char>(0xFF);
  bool terminateSeen = false;

  beginConversation(session);
  while (state != 'w') {
    printmsg(state == previous ? 14 : 4, "process: Machine state is = %c", state);
    previous = state;
    if (terminateProcessing != terminateSeen) {
      terminateSeen = terminateProcessing;
      state = 'u';
    }

    const char current = state;
    switch (state) {
      case 'a':
        state = beginMaster(session);
        break;
      case 'b':
        master = true;
        resetBestGrade(session);
        scanGrade = node.firstGrade;
        state = 'd';
        break;
      case 'c':
        state = master ? 'e' : 'n';
        break;
      case 'd':
        state = scanForWork(session, session.remoteName.c_str(), scanGrade);
        break;
      case 'e':
        state = newrequest(session);
        break;
      case 'f':
        state = ssfile(session);
        break;
      case 'g':
        state = srfile(session);
        break;
      case 'h':
        state = sdata(session);
        break;
      case 'i':
        state = seof(session, master);
        break;
      case 'j':
        scanGrade = nextGrade(session, gradeLimit);
        state = scanGrade != 0 ? 'd' : 'k';
        break;
      case 'k':
        state = sbreak(session);
        break;
      case 'l':
        master = false;
        state = 'n';
        break;
      case 'm':
        state = beginSlave(session);
        break;
      case 'n':
        state = rheader(session);
        break;
      case 'o':
        state = rsfile(session);
        break;
      case 'p':
        state = rrfile(session);
        break;
      case 'q':
        state = rdata(session);
        break;
      case 'r':
        state = reof(session);
        break;
      case 's':
        state = schkdir(session, caller, gradeLimit);
        break;
      case 't':
        printmsg(0, "process: Connection lost to %s, previous system state = %c", session.remoteName.c_str(),
                 lastRun);
        setHostStatus(session, HostStatusCode::conversationFailed);
        lostTransfer(session);
        state = 'w';
        break;
      case 'u':
        printmsg(0, "process: Aborting connection to %s, previous system state = %c",
                 session.remoteName.c_str(), lastRun);
        setHostStatus(session, HostStatusCode::conversationFailed);
        state = 'v';
        break;
      case 'v':
        state = endTransfer(session);
        break;
      default:
        printmsg(0, "process: Unknown state = %c, previous system state = %c", state, lastRun);
        state = 'u';
        break;
    }
    lastRun = current;
  }

  // The scan starts afresh with the next conversation.
  scandir(session, nullptr, 0);
  return 'N';
}
