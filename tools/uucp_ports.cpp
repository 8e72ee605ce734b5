/*
 * Turns a uucp port, with the dialer it uses, into the key=value text of a modem file. convertPort
 * settles the kind of port, notes the commands that have no counterpart and collects lines for
 * that kind; for a modem, dialerSettings cuts the dial chat into the separate scripts a modem file
 * has. Protocol parameters from system, port and dialer are laid over each other in a map before
 * they are written. The finished text goes to ModemFileSet, which decides the file name, and
 * values such as protocols, speed and dial tone return to the caller in PortResult.
 */
#include "uucp_ports.h"

#include <netdb.h>

#include <cstdlib>

#include "uucp_chat.h"

namespace {

// Protocol parameters with an equivalent in modem files.
struct ParameterRow {
  char protocol;
  const char *command;
  const char *setting;
};

// Letters are compared with case, so g and G are separate rows. Several rows share a setting: a
// timeout for g, G or v ends in gpackettimeout, and errors in maximumerrors. Since the settings
// are kept in a map, "g timeout 10" followed by "v timeout 20" leaves gpackettimeout at 20.
const ParameterRow parameterRows[] = {
    {'g', "window", "gwindowsize"},     {'g', "packet-size", "gpacketsize"},
    {'g', "timeout", "gpackettimeout"}, {'g', "errors", "maximumerrors"},
    {'G', "window", "biggwindowsize"},  {'G', "packet-size", "biggpacketsize"},
    {'G', "timeout", "gpackettimeout"}, {'G', "errors", "maximumerrors"},
    {'v', "window", "vwindowsize"},     {'v', "packet-size", "vpacketsize"},
    {'v', "timeout", "gpackettimeout"}, {'v', "errors", "maximumerrors"},
    {'f', "timeout", "fpackettimeout"}, {'t', "timeout", "tpackettimeout"},
    {'e', "timeout", "epackettimeout"},
};

// What a port command does here.
enum class PortUse { carried, notCarried };

struct PortKeyword {
  const char *keyword;
  PortUse use;
  const char *reason;
};

// carried only means that no note is written; the value is fetched by keyword in convertPort, so a
// new carried row without such a lookup would vanish unnoticed. A notCarried row must have a
// reason, because it is appended to the note as a C string and cannot be null.
const PortKeyword portKeywords[] = {
    {"type", PortUse::carried, nullptr},
    {"protocol", PortUse::carried, nullptr},
    {"protocol-parameter", PortUse::carried, nullptr},
    {"seven-bit", PortUse::carried, nullptr},
    {"reliable", PortUse::carried, nullptr},
    {"device", PortUse::carried, nullptr},
    {"speed", PortUse::carried, nullptr},
    {"baud", PortUse::carried, nullptr},
    {"carrier", PortUse::carried, nullptr},
    {"hardflow", PortUse::carried, nullptr},
    {"dialer", PortUse::carried, nullptr},
    {"service", PortUse::carried, nullptr},
    {"command", PortUse::carried, nullptr},
    {"half-duplex", PortUse::notCarried, "no equivalent"},
    {"speed-range", PortUse::notCarried, "a port has one speed here: the system's (or the port's) is used"},
    {"baud-range", PortUse::notCarried, "a port has one speed here: the system's (or the port's) is used"},
    {"dial-device", PortUse::notCarried, "dialing goes to the port itself here"},
    {"dialer-sequence", PortUse::notCarried, "a modem file has one dialer"},
    {"lockname", PortUse::notCarried, "ports are locked under their own names"},
    {"version", PortUse::notCarried, "the address family follows the address"},
    {"push", PortUse::notCarried, "TLI is not supported"},
    {"stream", PortUse::notCarried, "TLI is not supported"},
    {"server-address", PortUse::notCarried, "TLI is not supported"},
};

struct DialKeyword {
  const char *keyword;
  const char *reason;  // nullptr: carried
};

// abort and abort-chat have no reason here because dialerSettings writes its own note for them; a
// reason in the table would give two notes for one line.
const DialKeyword dialKeywords[] = {
    {"chat", nullptr},
    {"chat-timeout", nullptr},
    {"chat-fail", nullptr},
    {"complete", nullptr},
    {"complete-chat", nullptr},
    {"abort", nullptr},
    {"abort-chat", nullptr},
    {"dialtone", nullptr},
    {"pause", nullptr},
    {"carrier", nullptr},
    {"protocol-parameter", nullptr},
    {"seven-bit", nullptr},
    {"reliable", nullptr},
    {"protocol", nullptr},
    {"chat-seven-bit", "no equivalent (what arrives is always compared without its parity bit)"},
    {"chat-program", "no equivalent: a dial program is not run"},
    {"carrier-wait", "no equivalent"},
    {"dtr-toggle", "no equivalent"},
    {"complete-chat-timeout", "the hang-up uses the modem timeout"},
    {"complete-chat-fail", "the hang-up has no failure strings"},
    {"complete-chat-seven-bit", "no equivalent"},
    {"complete-chat-program", "no equivalent: a program is not run"},
    {"abort-chat-timeout", "no equivalent"},
    {"abort-chat-fail", "no equivalent"},
    {"abort-chat-seven-bit", "no equivalent"},
    {"abort-chat-program", "no equivalent: a program is not run"},
    {"half-duplex", "no equivalent"},
};

// Index 0 is the keyword, so the default index gives the first argument. A missing command and a
// missing argument both come back as an empty string, which lets callers pass the result of
// lastCommand on without a null check.
std::string word(const UucpCommand *command, size_t index = 1) {
  return command != nullptr && command->words.size() > index ? command->words[index] : std::string();
}

// Drops the keyword, so that expect strings fall on even indexes and send strings on odd ones in a
// chat.
std::vector<std::string> tail(const UucpCommand *command) {
  if (command == nullptr) return {};
  return {command->words.begin() + 1, command->words.end()};
}

std::string joinFields(const std::vector<std::string> &fields) {
  std::string out;
  for (const std::string &field : fields) out += (out.empty() ? "" : " ") + quoteField(field);
  return out;
}

void noteProblems(ImportNotes &notes, const UucpOrigin &where, const std::vector<std::string> &problems) {
  for (const std::string &problem : problems) notes.add(where, problem);
}

// A script run before or after a call: initialize, connect, hangup.
std::string chatList(const std::vector<std::string> &words, const UucpOrigin &where, ImportNotes &notes) {
  const ChatResult result = convertChat(words, {});
  noteProblems(notes, where, result.problems);
  return joinFields(result.fields);
}

// The dialer's settings: its chat split at the send string holding the
// number (\D or \T): before it "initialize", its text around the number
// "dialprefix" and "dialsuffix", after it "connect".
void dialerSettings(const UucpNamed &dialer, ModemSettingsText &out, PortResult &result, ImportNotes &notes) {
  // This pass only writes notes. The values are looked up by keyword further down, so the order of
  // commands in the dialer does not shape the order of the output.
  for (const UucpCommand &command : dialer.commands) {
    const DialKeyword *row = nullptr;
    for (const DialKeyword &known : dialKeywords)
      if (sameKeyword(command.keyword(), known.keyword)) row = &known;
    if (row == nullptr)
      notes.add(command.where, "dialer command " + command.keyword() + " is unknown: left out");
    else if (row->reason != nullptr)
      notes.add(command.where, "dialer command " + command.keyword() + ": " + row->reason);
  }
  const UucpCommand *chat = lastCommand(dialer.commands, "chat");
  const std::vector<std::string> words = tail(chat);
  size_t dialAt = words.size();
  // Starts at 1 and steps by 2 to look at send strings only. For the chat "" ATZ OK ATDT\D
  // CONNECT, the words 1 and 3 are examined and dialAt becomes 3: words 0 to 2 go to initialize,
  // ATDT to dialprefix, and word 4 to connect. dialAt equal to words.size() means that no number
  // was found.
  for (size_t i = 1; i < words.size(); i += 2)
    if (words[i].find("\\D") != std::string::npos || words[i].find("\\T") != std::string::npos) {
      dialAt = i;
      break;
    }
  if (chat == nullptr || dialAt == words.size()) {
    notes.add(
        chat != nullptr ? chat->where : dialer.where,
        "dialer " + dialer.name + " has no send string with the number (\\D): the modem file dials nothing");
    // A lone \c sends nothing, not even a carriage return. The chat has no place for a number, so
    // it goes into initialize as a whole.
    out.emplace_back("dialprefix", "\\c");
    if (chat != nullptr) out.emplace_back("initialize", chatList(words, chat->where, notes));
  } else {
    const std::string &dial = words[dialAt];
    // \D is preferred: a string with both escapes is split at \D even if \T stands first.
    const size_t at = dial.find("\\D") != std::string::npos ? dial.find("\\D") : dial.find("\\T");
    if (dial.compare(at, 2, "\\T") == 0)
      notes.add(chat->where, "\\T dials the number without dialcode translation here");
    std::vector<std::string> problems;
    // The number follows this text directly, so no carriage return may end it; the added \c tells
    // convertSend so. The two characters are cut off again below, which counts on the converted
    // text still ending in them.
    const std::string prefix = convertSend(dial.substr(0, at) + "\\c", {}, problems);
    // Skips the two characters of the escape itself: "ATDT\D;" leaves ";" here.
    std::string suffix = convertSend(dial.substr(at + 2), {}, problems);
    noteProblems(notes, chat->where, problems);
    // The search began at 1, so at least the first expect string lies before the number.
    if (dialAt > 0)
      out.emplace_back("initialize",
                       chatList({words.begin(), words.begin() + long(dialAt)}, chat->where, notes));
    // "\D" alone leaves an empty prefix, and \c is written in its place; "ATDT\D" leaves "ATDT".
    out.emplace_back("dialprefix", prefix.substr(0, prefix.size() - 2).empty()
                                       ? "\\c"
                                       : prefix.substr(0, prefix.size() - 2));
    // Only an empty suffix is left out; a suffix that is just \c is still written.
    if (!suffix.empty() && suffix != "\\c")
      out.emplace_back("dialsuffix", suffix);
    else if (suffix == "\\c")
      out.emplace_back("dialsuffix", "\\c");
    // The text after the dial string begins with an expect string again, so it is a complete chat
    // of its own. A chat that ends with the number gets no connect line.
    if (dialAt + 1 < words.size())
      out.emplace_back("connect",
                       chatList({words.begin() + long(dialAt) + 1, words.end()}, chat->where, notes));
  }
  // The dialer's own value is passed on as written; 60 is used only when it gives none.
  out.emplace_back("dialtimeout", word(lastCommand(dialer.commands, "chat-timeout")).empty()
                                      ? "60"
                                      : word(lastCommand(dialer.commands, "chat-timeout")));
  // Failure strings add up, so each chat-fail line is used and not just the last. They are
  // converted as expect text, one per line, and joined into a single setting.
  std::string failures;
  for (const UucpCommand *failure : allCommands(dialer.commands, "chat-fail")) {
    std::vector<std::string> problems;
    const std::string text = convertExpectField(word(failure), {}, problems);
    noteProblems(notes, failure->where, problems);
    if (!text.empty()) failures += (failures.empty() ? "" : " ") + quoteField(text);
  }
  if (!failures.empty()) out.emplace_back("noconnect", failures);
  // complete-chat wins over complete, wherever they stand. The single string of complete is made
  // into a chat by putting an empty expect before it, so it is sent without waiting.
  const UucpCommand *complete = lastCommand(dialer.commands, "complete-chat");
  const UucpCommand *simple = lastCommand(dialer.commands, "complete");
  if (complete != nullptr)
    out.emplace_back("hangup", chatList(tail(complete), complete->where, notes));
  else if (simple != nullptr)
    out.emplace_back("hangup", chatList({"\"\"", word(simple)}, simple->where, notes));
  for (const char *abort : {"abort", "abort-chat"})
    for (const UucpCommand *command : allCommands(dialer.commands, abort))
      notes.add(command->where,
                "the abort script has no equivalent: the hang-up script (complete) runs after every call");
  if (const UucpCommand *tone = lastCommand(dialer.commands, "dialtone")) result.dialtone = word(tone);
  if (const UucpCommand *pause = lastCommand(dialer.commands, "pause")) result.pause = word(pause);
  // convertPort has already stored the port's protocol, seven-bit and reliable when it calls this.
  // Each is replaced only if the dialer gives one, so the dialer wins and the port's value stands
  // otherwise.
  if (const UucpCommand *protocols = lastCommand(dialer.commands, "protocol")) result.protocols = protocols;
  if (const UucpCommand *seven = lastCommand(dialer.commands, "seven-bit"))
    result.sevenBit = uucpBoolean(word(seven), false);
  if (const UucpCommand *reliable = lastCommand(dialer.commands, "reliable"))
    result.reliable = uucpBoolean(word(reliable), true);
}

// Tries the number first, then the name in the services database, and falls back to 540. An empty
// service means the uucp entry, and in that case the fallback needs no note, since nothing the
// user wrote was lost.
int serviceNumber(const std::string &service, const UucpOrigin &where, ImportNotes &notes) {
  if (service.empty()) {
    const struct servent *entry = getservbyname("uucp", "tcp");
    // s_port is in network byte order, so 540 would read wrongly on a little-endian machine
    // without ntohs.
    return entry != nullptr ? ntohs(static_cast<uint16_t>(entry->s_port)) : 540;
  }
  char *end = nullptr;
  const long number = strtol(service.c_str(), &end, 10);
  // The whole text must be a number from 1 to 65535. "540x", "0" and "65536" all go on to the
  // lookup by name.
  if (*end == '\0' && number > 0 && number < 65536) return static_cast<int>(number);
  if (const struct servent *entry = getservbyname(service.c_str(), "tcp"))
    return ntohs(static_cast<uint16_t>(entry->s_port));
  notes.add(where, "service " + service + " is no TCP port known here: 540 written");
  return 540;
}

// Doubles each percent sign, so "date +%s" becomes "date +%%s".
std::string percentEscaped(const std::string &text) {
  std::string out;
  for (const char c : text) out += c == '%' ? std::string("%%") : std::string(1, c);
  return out;
}

}  // namespace

// Replacing the slash keeps the name a single path component, and the "port" prefix avoids an
// empty name, a hidden file, "." and "..": ".x" becomes "port.x". Different ports can end with the
// same name, as "a b" and "a/b" both give "a_b"; ModemFileSet::add tells them apart.
std::string modemFileName(const std::string &port) {
  std::string out;
  for (const char c : port)
    out += (isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') ? c : '_';
  if (out.empty() || out[0] == '.') out.insert(0, "port");
  return out;
}

// Returns the name the text is really stored under, which callers must use instead of the wanted
// one. Equal text shares a file, so a port used by several systems with the same settings is
// written once, while differing settings give it a second file.
std::string ModemFileSet::add(const std::string &wanted, const std::string &text) {
  for (const ModemFileText &file : files_)
    if (file.text == text) return file.name;
  std::string name = wanted;
  // With "tcp" and "tcp-2" taken, the first pass moves on to "tcp-2", the second to "tcp-3", and
  // the third finds that free. Each pass tries a new number against a fixed list, so the search
  // ends.
  for (int n = 2;; ++n) {
    bool taken = false;
    for (const ModemFileText &file : files_) taken = taken || file.name == name;
    if (!taken) break;
    name = wanted + "-" + std::to_string(n);
  }
  files_.push_back({name, text});
  return name;
}

// Later parameters overwrite earlier ones for the same setting: "protocol-parameter g window 7"
// sets gwindowsize to 7 whatever an earlier line gave.
void protocolSettings(const std::vector<const UucpCommand *> &parameters,
                      std::map<std::string, std::string> &out, ImportNotes &notes) {
  for (const UucpCommand *parameter : parameters) {
    const std::string protocol = word(parameter);
    const std::string command = word(parameter, 2);
    const ParameterRow *row = nullptr;
    for (const ParameterRow &known : parameterRows)
      if (protocol.size() == 1 && protocol[0] == known.protocol && command == known.command) row = &known;
    // Four words are the keyword, the protocol letter, the parameter and exactly one value. A
    // parameter with two values has no place in a single setting and is noted like an unknown one.
    if (row == nullptr || parameter->words.size() != 4) {
      notes.add(parameter->where, "protocol-parameter " + parameter->rest() + " has no equivalent: left out");
      continue;
    }
    out[row->setting] = parameter->words[3];
  }
}

PortResult convertPort(const UucpNamed &port, const UucpNode &node,
                       const std::map<std::string, std::string> &systemSettings, ModemFileSet &modems,
                       ImportNotes &notes) {
  PortResult result;
  // A port without a type counts as a modem.
  const std::string type =
      word(lastCommand(port.commands, "type")).empty() ? "modem" : word(lastCommand(port.commands, "type"));
  if (sameKeyword(type, "modem"))
    result.kind = PortKind::modem;
  else if (sameKeyword(type, "direct"))
    result.kind = PortKind::direct;
  else if (sameKeyword(type, "tcp"))
    result.kind = PortKind::tcp;
  else if (sameKeyword(type, "pipe"))
    result.kind = PortKind::pipe;
  else if (sameKeyword(type, "stdin"))
    result.kind = PortKind::stdio;
  // Reached with kind unchanged when no type matched, which relies on PortResult starting out as
  // unusable. The result then names no modem file, so callers have to check kind first. Returning
  // before the pass over the commands leaves one note for the port instead of one for each
  // command.
  if (result.kind == PortKind::unusable) {
    notes.add(port.where, "port " + port.name + " of type " + type + " has no equivalent: no modem file");
    return result;
  }
  for (const UucpCommand &command : port.commands) {
    const PortKeyword *row = nullptr;
    for (const PortKeyword &known : portKeywords)
      if (sameKeyword(command.keyword(), known.keyword)) row = &known;
    if (row == nullptr)
      notes.add(command.where, "port command " + command.keyword() + " is unknown: left out");
    else if (row->use == PortUse::notCarried)
      notes.add(command.where, "port command " + command.keyword() + ": " + row->reason);
  }
  result.protocols = lastCommand(port.commands, "protocol");
  if (const UucpCommand *seven = lastCommand(port.commands, "seven-bit"))
    result.sevenBit = uucpBoolean(word(seven), false);
  if (const UucpCommand *reliable = lastCommand(port.commands, "reliable"))
    result.reliable = uucpBoolean(word(reliable), true);
  // speed is preferred to baud even when baud comes later. Without either, atol turns the empty
  // string into 0, and no inspeed line is written.
  const UucpCommand *speed = lastCommand(port.commands, "speed");
  if (speed == nullptr) speed = lastCommand(port.commands, "baud");
  result.speed = atol(word(speed).c_str());

  ModemSettingsText lines;
  // Parameters of the dialer win over the port's, the port's over the system's.
  std::map<std::string, std::string> settings = systemSettings;
  std::map<std::string, std::string> portParameters;
  protocolSettings(allCommands(port.commands, "protocol-parameter"), portParameters, notes);
  // If the system gives gwindowsize 3, the port 5 and the dialer 7, this step makes it 5 and the
  // dialer's step below makes it 7. A setting the port does not name keeps the system's value.
  for (const auto &[key, value] : portParameters) settings[key] = value;
  std::string device = word(lastCommand(port.commands, "device"));
  if (device.empty()) device = port.name;
  switch (result.kind) {
    case PortKind::tcp:
      result.service = serviceNumber(word(lastCommand(port.commands, "service")), port.where, notes);
      lines.emplace_back("suite", "tcp");
      // Debian's server listens on every address.
      lines.emplace_back("device", "0.0.0.0:" + std::to_string(result.service));
      lines.emplace_back("dialprefix", "\\c");
      break;
    case PortKind::pipe: {
      const UucpCommand *command = lastCommand(port.commands, "command");
      lines.emplace_back("suite", "program");
      std::string program = word(command);
      // Takes the last path component: in "/usr/bin/ssh" the last slash is at 8, so the text from
      // 9 on, "ssh", is used. Without a slash rfind gives npos, which plus 1 wraps to 0 and keeps
      // the whole word.
      lines.emplace_back("device", program.empty() ? port.name : program.substr(program.rfind('/') + 1));
      if (command == nullptr)
        notes.add(port.where, "pipe port " + port.name + " has no command: the modem file cannot call");
      else
        lines.emplace_back("command", percentEscaped(command->rest()));
      lines.emplace_back("dialprefix", "\\c");
      break;
    }
    case PortKind::stdio:
      lines.emplace_back("suite", "program");
      lines.emplace_back("device", "stdio");
      lines.emplace_back("dialprefix", "\\c");
      break;
    case PortKind::modem:
    case PortKind::direct: {
      // The two kinds share this branch; a direct port ignores any dialer line, gets a ring
      // setting and assumes no carrier.
      const bool modem = result.kind == PortKind::modem;
      lines.emplace_back("suite", "internal");
      // Names without a leading slash are taken from /dev, so port "ttyS0" with no device command
      // becomes "/dev/ttyS0".
      lines.emplace_back("device", device[0] == '/' ? device : "/dev/" + device);
      if (result.speed > 0) lines.emplace_back("inspeed", std::to_string(result.speed));
      const UucpCommand *dialer = lastCommand(port.commands, "dialer");
      ModemSettingsText dialLines;
      std::map<std::string, std::string> dialParameters;
      // The last dialer line decides the form: two words name an entry of a dial file, other
      // lengths are read as inline dialer commands.
      if (modem && dialer != nullptr && dialer->words.size() == 2) {
        const UucpNamed *found = nullptr;
        // The first dialer of that name is kept, unlike commands inside an entry, where the last
        // one counts. Names are compared with case.
        for (const UucpNamed &known : node.dialers)
          if (known.name == dialer->words[1] && found == nullptr) found = &known;
        if (found == nullptr)
          notes.add(dialer->where,
                    "dialer " + dialer->words[1] + " is in no dial file: the modem file dials nothing");
        else
          dialerSettings(*found, dialLines, result, notes);
        if (found != nullptr)
          protocolSettings(allCommands(found->commands, "protocol-parameter"), dialParameters, notes);
      } else if (modem && dialer != nullptr) {
        // "dialer chat ..." inline: the port's own dialer.
        UucpNamed inline_{port.name, dialer->where, {}};
        // Dropping the leading "dialer" turns "dialer chat-timeout 30" into "chat-timeout 30", the
        // form a dial file has, so dialerSettings handles both kinds alike.
        for (const UucpCommand *command : allCommands(port.commands, "dialer")) {
          UucpCommand own = *command;
          own.words.erase(own.words.begin());
          inline_.commands.push_back(own);
        }
        dialerSettings(inline_, dialLines, result, notes);
        protocolSettings(allCommands(inline_.commands, "protocol-parameter"), dialParameters, notes);
      } else if (modem) {
        notes.add(port.where, "modem port " + port.name + " names no dialer: the modem file dials nothing");
      }
      // dialerSettings writes a dialprefix in either of its branches, so dialLines is empty only
      // when no dialer was used; this supplies the missing line without ever doubling it.
      if (!modem || dialLines.empty()) dialLines.emplace_back("dialprefix", "\\c");
      if (!modem) dialLines.emplace_back("ring", "\"\" \\c");
      lines.insert(lines.end(), dialLines.begin(), dialLines.end());
      // Carrier defaults to on for a modem and off for a direct line, hardware flow control to on
      // for both. With neither command, a modem gets "nodirect carrierdetect" and a direct port
      // "nodirect nocarrierdetect".
      const bool carrier = uucpBoolean(word(lastCommand(port.commands, "carrier")), modem);
      const bool hardflow = uucpBoolean(word(lastCommand(port.commands, "hardflow")), true);
      lines.emplace_back("options", std::string(hardflow ? "nodirect" : "direct") +
                                        (carrier ? " carrierdetect" : " nocarrierdetect"));
      for (const auto &[key, value] : dialParameters) settings[key] = value;
      break;
    }
    case PortKind::unusable:
      break;
  }
  // The port's name and origin are part of the text that ModemFileSet compares, so two ports with
  // equal settings but different origins still get files of their own.
  std::string text = "# Debian uucp port " + port.name + " (" + port.where.file +
                     (port.where.line > 0 ? ":" + std::to_string(port.where.line) : std::string()) + ")\n";
  for (const auto &[key, value] : lines) text += key + "=" + value + "\n";
  // The map yields its keys in sorted order, so equal settings give identical text however they
  // were collected, which the sharing of files depends on.
  for (const auto &[key, value] : settings) text += key + "=" + value + "\n";
  result.modem = modems.add(modemFileName(port.name), text);
  return result;
}
