// System selection, work scanning and the startup handshake, with the
// session state that the session and transfer layers share.
#pragma once

#include <string>
#include <vector>

#include "hostable.h"

struct SecurityEntry;

extern HostEntry *currentHost;              // system being called or served
extern SecurityEntry *currentSecurity;      // its permissions entry
extern std::string remoteName;              // remote system's name in messages
extern std::vector<std::string> systemFields;   // the current SYSTEMS line, split
extern char gradeLimit;                     // lowest-priority grade this conversation sends
extern char bestGrade;
