// The state of the conversation in progress that the session and transfer
// layers share: the remote system, its permissions, its SYSTEMS line, and
// the small helpers that read them.
#pragma once

#include <string>
#include <vector>

#include "modem/dialing.h"
#include "protocols/protocol.h"
#include "tables/hosts.h"

struct SecurityEntry;

extern HostEntry *currentHost;                 // system being called or served
extern SecurityEntry *currentSecurity;         // its permissions entry
extern std::string remoteName;                 // remote system's name in messages
extern std::vector<std::string> systemFields;  // the current SYSTEMS line, split

// Seconds per character of the startup messages (the modem file's
// "startuptimeout").
unsigned startupTimeout();
// Our name for the remote: the permissions entry's "myname", else the node
// name ("" when none).
const char *ourName();
// The name the remote is known by in logs: the host table's routing name,
// else remoteName.
const char *viaName();
// Sets the current host's status, when there is a current host.
void setHostStatus(HostStatusCode status);

// The run's port and the conversation's protocol, owned by the session
// layer until the machines own a Session of their own.
Modem &sessionModem();
ProtocolContext &sessionProtocol();
