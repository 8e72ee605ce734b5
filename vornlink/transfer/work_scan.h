// The work scan: the work files queued for a system, one at a time, of the
// grades a conversation may send. The scan's state is the session's
// (transfer/scan_state.h).
#pragma once

#include <string>

#include "session/states.h"

struct Session;

// Grades compare as unsigned characters: '0' < 'A' < 'a'.
inline bool gradeAbove(char a, char b) {
  return static_cast<unsigned char>(a) > static_cast<unsigned char>(b);
}

// The dispatcher's next state: e (NextRequest) a work file is open, j
// (NextGrade) no further work file meets the grade, k (OfferHangUp) no work
// directory (or the scan was only reset: system nullptr). A work file that
// cannot be opened, or is no regular file, is passed over with one log line
// and not looked at again in the conversation (WorkScan::skipped).
ConversationState scandir(Session &session, const char *system, char grade);
// Ends the open search: the next scan starts afresh.
void resetScan(Session &session);
// The grade letter of a work file (its local name), or 0x7F when the name
// does not decode.
char workFileGrade(const char *fileName, const char *system);
void resetBestGrade(Session &session);
// The next grade to scan, or 0 when none is left within the limit.
char nextGrade(Session &session, char gradeLimit);

// True when the work file was kept back in this conversation after a
// failed copy ("CN"): the scan skips it until the next conversation.
bool workFileKept(const Session &session, const std::string &name);
// The work scan (scandir) without the work files kept back in this
// conversation, so that a request the remote cannot store is not offered
// again and again.
ConversationState scanForWork(Session &session, const char *system, char grade);
