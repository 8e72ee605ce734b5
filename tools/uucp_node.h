// A Debian uucp node as its files describe it: the main configuration
// ("config": the node's name, the public directory, timetables and the
// names of the other files), the systems with their alternates, the
// ports, the dialers, the call-out logins and the accounts.
#pragma once

#include <string>
#include <vector>

#include "uucp_source.h"
#include "uucp_time.h"

using UucpCommands = std::vector<UucpCommand>;

// Commands of one choice of a system: the file's defaults, the system's
// first alternate, then this alternate's own commands.
struct UucpSystem {
  std::string name;
  UucpOrigin where;
  std::vector<UucpCommands> alternates;
};

// A port of a port file, or one described inline ("port type tcp" in a
// sys entry), and a dialer.
struct UucpNamed {
  std::string name;
  UucpOrigin where;
  UucpCommands commands;  // the file's defaults first
};

struct UucpCallEntry {
  std::string system, login, password;  // Debian's escapes kept
  UucpOrigin where;
};

struct UucpAccount {
  std::string login, password;  // the password as Debian's escapes give it
  bool hasPassword = false;
  UucpOrigin where;
};

struct UucpNode {
  std::string directory;  // where "config" is, and the files it does not name
  std::string nodename;
  std::string pubdir = "/var/spool/uucppublic";
  Timetables timetables;
  int maxUuxqts = 0;
  std::vector<UucpSystem> systems;
  std::vector<UucpNamed> ports, dialers;
  std::vector<UucpCallEntry> calls;
  std::vector<UucpAccount> accounts;
  UucpCommands leftOut;                 // commands read and not carried, with the reason in reasons
  std::vector<std::string> reasons;     // parallel to leftOut
  std::vector<std::string> unreadable;  // "file: reason" of files named and not read
};

// Reads the node whose main configuration is directory/config (a missing
// config means every default). False when the directory cannot be read.
bool readUucpNode(const std::string &directory, UucpNode &node, std::string &problem);

// Case-insensitive lookups in a command list.
const UucpCommand *lastCommand(const UucpCommands &commands, const char *keyword);
std::vector<const UucpCommand *> allCommands(const UucpCommands &commands, const char *keyword);
bool sameKeyword(const std::string &word, const char *keyword);
