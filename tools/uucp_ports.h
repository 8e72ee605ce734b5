// Debian uucp ports and dialers as modem files: a modem port with its
// dialer's chat script (initialize, dial prefix and suffix, connect,
// failure strings, hang-up), a direct line, TCP, a pipe (our program
// suite) and standard input; protocol parameters of the g family, f, t
// and e as the modem file's sizes and timeouts.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "uucp_node.h"
#include "uucp_notes.h"

enum class PortKind { modem, direct, tcp, pipe, stdio, unusable };

// Keyword=value lines of a modem file, by keyword, in the order written.
using ModemSettingsText = std::vector<std::pair<std::string, std::string>>;

struct ModemFileText {
  std::string name;  // <name>.MDM
  std::string text;
};

// The modem files of an import, each written once: a port used with
// different parameters gets one file per set.
class ModemFileSet {
 public:
  std::string add(const std::string &wanted, const std::string &text);
  const std::vector<ModemFileText> &files() const { return files_; }

 private:
  std::vector<ModemFileText> files_;
};

struct PortResult {
  PortKind kind = PortKind::unusable;
  std::string modem;  // the modem file's name, empty when none
  long speed = 0;     // the port's speed (0: none given)
  int service = 540;  // tcp
  std::string dialtone = ",", pause = ",";
  const UucpCommand *protocols = nullptr;  // the port's or the dialer's protocol list
  bool sevenBit = false, reliable = true;
};

// Protocol parameters as modem-file settings; what has none is noted.
void protocolSettings(const std::vector<const UucpCommand *> &parameters,
                      std::map<std::string, std::string> &out, ImportNotes &notes);

// The modem file of a port; system settings (protocol parameters,
// scripttimeout) are added to those of the port and its dialer, which
// take precedence.
PortResult convertPort(const UucpNamed &port, const UucpNode &node,
                       const std::map<std::string, std::string> &systemSettings, ModemFileSet &modems,
                       ImportNotes &notes);

// A file name for a port name: letters, digits, '-', '_' and '.' kept.
std::string modemFileName(const std::string &port);
