// System selection (calling side): the SYSTEMS file read forward, one
// entry per getsystem call, and whether each system may be called now.
#pragma once

#include "session/states.h"

struct Session;

// The SYSTEMS file the master reads forward, one getsystem call per entry.
// openSystemsFile reports a failure (printerr) and returns false.
bool openSystemsFile();
void closeSystemsFile();

// Reads the next SYSTEMS line into the session (its fields, protocols,
// remote name and host; for a system to call, its permissions entry and
// fresh counts). Next state for the master: C (CallNow) call the system
// now, D (NotNow) it has work but may not be called now, B (NextSystem)
// skip this line, T (Exit) no more lines. The systems to call are "any"
// with work, "all", or one by name.
MachineState getsystem(Session &session, char callGrade, const char *systemToCall);
// True when the master may call the session's system; records refusals.
bool callPermitted(Session &session, char grade);
