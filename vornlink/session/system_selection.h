// System selection (calling side): the SYSTEMS file read forward, one
// entry per getsystem call, and whether each system may be called now.
#pragma once

#include <string>

// The SYSTEMS file the master reads forward, one getsystem call per entry.
// openSystemsFile reports a failure (printerr) and returns false.
bool openSystemsFile();
void closeSystemsFile();

// The protocols field of the current SYSTEMS line, in order of preference.
extern std::string protocolList;

// Next state for the master: 'C' call the system now, 'D' it has work but
// may not be called now, 'B' skip this line, 'T' no more lines. The
// systems to call are "any" with work, "all", or one by name.
char getsystem(char callGrade, const char *systemToCall);
// True when the master may call the current system; records refusals.
bool callPermitted(char grade);
