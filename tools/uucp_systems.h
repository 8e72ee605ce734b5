// Debian uucp systems as SYSTEMS lines (one per alternate that differs:
// call window, modem file, speed, address, protocols, login script) and
// the permissions each system gets (PERMISSIONS entries: MACHINE, LOGNAME
// and VALIDATE from called-login, READ and WRITE from remote-send and
// remote-receive, REQUEST, SENDFILES, CALLBACK, MYNAME, PUBDIR, COMMANDS).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "uucp_node.h"
#include "uucp_notes.h"
#include "uucp_ports.h"

struct SystemPermissions {
  std::string system;
  std::string login;                 // called-login, empty for ANY
  std::vector<std::string> sharers;  // more systems its called-login admits
  std::vector<std::string> words;    // READ=... REQUEST=... (no MACHINE, LOGNAME, VALIDATE)
  UucpOrigin loginAt;
};

struct ConvertedSystems {
  std::vector<std::string> lines;  // SYSTEMS lines
  std::vector<SystemPermissions> permissions;
  std::set<std::string> commandPaths;  // "dir:dir" of each command-path
  std::string answerModem;             // the modem file answering calls, empty: none
};

// The systems of node; modem files go to modems. fallbackModem is written
// for a system that has no port to call over.
ConvertedSystems convertSystems(const UucpNode &node, ModemFileSet &modems, ImportNotes &notes);

// The PERMISSIONS file's text for the systems and the accounts.
std::string permissionsText(const std::vector<SystemPermissions> &systems,
                            const std::vector<std::string> &otherLogins, const std::set<std::string> &known,
                            ImportNotes &notes);

// Our protocol letters of a Debian protocol list, in its order; the
// dropped letters in dropped.
std::string ourProtocols(const std::string &letters, bool network, std::string &dropped);

// The time and timegrade commands of a choice as one call window.
std::string callWindow(const UucpCommands &commands, const Timetables &timetables, ImportNotes &notes);
