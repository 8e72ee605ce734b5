// The conversation dispatcher: drives the file-transfer steps of one
// conversation, in the master and slave roles, until it ends.
#pragma once

#include "session/states.h"

struct Session;

// Runs the session's conversation over the open line with the protocol installed.
// caller: this node placed the call (it starts as master); gradeLimit: the
// lowest-priority grade this conversation may send. Always returns the
// machines' next state, N (FinalExchange).
//
// The states are ConversationState (session/states.h), a to w. A stop
// request (terminateProcessing) turns the next state into u once.
MachineState process(Session &session, bool caller, char gradeLimit);
