// vornstat import-uucp: a Debian uucp configuration (config, sys, port,
// dial, call, passwd) as a complete configuration of this node (vorn.rc,
// uucp.rc, systems, passwd, permissn, modem files), with a note for
// everything that could not be carried over.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "uucp_node.h"
#include "uucp_notes.h"
#include "uucp_ports.h"

// crypt(3) form of a clear-text password.
using PasswordHasher = std::function<std::string(const std::string &)>;

struct ImportedNode {
  std::string nodename;
  std::string vornRc, userRc, systems, passwd, permissions;
  std::vector<ModemFileText> modems;
  ImportNotes notes;
};

// Converts a node read by readUucpNode.
ImportedNode convertUucpNode(const UucpNode &node, const PasswordHasher &hash);

// SHA-512 crypt(3) with a random salt; empty when it fails.
std::string hashPassword(const std::string &clear);

// Writes the node into directory, which must not exist or be empty; false
// with problem set otherwise (nothing written then).
bool writeImportedNode(const ImportedNode &node, const std::string &directory, std::string &problem);

// The command: "import-uucp UUCPDIR NEWDIR". Notes and the check's report
// go to standard output, errors to standard error. Exit codes as
// vornstat's: 0 written and the check found no error, 1 failure (or an
// error in the check), 4 usage.
int importUucpCommand(const std::vector<std::string> &operands);
