/*
 * Converts the systems of a uucp node into call lines and permission entries. convertSystems picks
 * a port for each alternate of a system, has its modem file made, and builds one line from the
 * window, speed, address, protocols and login script; the first alternate also supplies the
 * permissions. permissionsText then turns those permissions into text, grouping systems that share
 * a login. The set of modem files and the notes are shared through the whole run: whatever cannot
 * be carried over becomes a note at the command it came from, and the conversion goes on.
 */
#include "uucp_systems.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "uucp_chat.h"

namespace {

// What a sys command does here; the carried ones are read where they are
// used.
struct SysKeyword {
  const char *keyword;
  const char *reason;  // nullptr: carried
};

// convertSystems looks up each command here: a row with a reason puts that reason in a note, a row
// with nullptr stays silent, and a keyword without a row is noted as unknown. A command newly read
// below needs its reason changed to nullptr, or the notes would still call it not carried.
const SysKeyword sysKeywords[] = {
    {"system", nullptr},
    {"time", nullptr},
    {"timegrade", nullptr},
    {"speed", nullptr},
    {"baud", nullptr},
    {"port", nullptr},
    {"phone", nullptr},
    {"address", nullptr},
    {"chat", nullptr},
    {"chat-timeout", nullptr},
    {"call-login", nullptr},
    {"call-password", nullptr},
    {"called-login", nullptr},
    {"callback", nullptr},
    {"protocol", nullptr},
    {"protocol-parameter", nullptr},
    {"request", nullptr},
    {"send-request", nullptr},
    {"called-transfer", nullptr},
    {"transfer", nullptr},
    {"remote-send", nullptr},
    {"remote-receive", nullptr},
    {"command-path", nullptr},
    {"commands", nullptr},
    {"pubdir", nullptr},
    {"myname", nullptr},
    {"receive-request", "the remote may always send files into its WRITE directories here"},
    {"call-transfer", "our queued work always moves when we call"},
    {"local-send", "local requests are not limited per system here"},
    {"local-receive", "local requests are not limited per system here"},
    {"default-alternates", "alternates among the file's defaults are not carried"},
    {"alias", "a system has one name here"},
    {"max-retries", "the retry wait is retrytime of vorn.rc for every system"},
    {"success-wait", "no equivalent"},
    {"call-timegrade", "no equivalent: the other side's grades are not limited when we call"},
    {"called-timegrade", "no equivalent: our grades are not limited when it calls"},
    {"chat-fail", "a login script has no failure strings here"},
    {"chat-seven-bit", "no equivalent (what arrives is always compared without its parity bit)"},
    {"chat-program", "no equivalent: a login program is not run"},
    {"called-chat", "no equivalent: no script runs when the system calls"},
    {"called-chat-timeout", "no equivalent"},
    {"called-chat-fail", "no equivalent"},
    {"called-chat-seven-bit", "no equivalent"},
    {"called-chat-program", "no equivalent"},
    {"call-local-size", "sizes are limited by maxfilesize of vorn.rc for every system"},
    {"call-remote-size", "sizes are limited by maxfilesize of vorn.rc for every system"},
    {"called-local-size", "sizes are limited by maxfilesize of vorn.rc for every system"},
    {"called-remote-size", "sizes are limited by maxfilesize of vorn.rc for every system"},
    {"forward-to", "files are not forwarded through this node"},
    {"forward-from", "files are not forwarded through this node"},
    {"forward", "files are not forwarded through this node"},
    {"max-file-time", "no equivalent"},
    {"sequence", "conversation sequence numbers are not kept"},
    {"free-space", "freespace of vorn.rc (MiB) holds for every system"},
    {"debug", "the debug level is vornlink -x or VORNDEBUG"},
    {"max-remote-debug", "a remote's debug request is capped at 5 (option honordebug)"},
};

// Used when a system has no chat command. The words alternate between what to expect and what to
// send, starting with an expect string, here the empty one, so a carriage return goes out before
// the login prompt is awaited.
constexpr const char *defaultChat[] = {
    "\"\"", "\\r\\c", "ogin:-BREAK-ogin:-BREAK-ogin:", "\\L", "word:", "\\P"};

// Accepts a null command and an index past the end, both giving an empty string, so the result of
// lastCommand can be passed in unchecked. A caller that must tell a missing command from one
// without arguments has to test the pointer itself.
std::string word(const UucpCommand *command, size_t index = 1) {
  return command != nullptr && command->words.size() > index ? command->words[index] : std::string();
}

// A missing command and one without an argument both give the fallback.
bool yes(const UucpCommand *command, bool fallback) {
  return command == nullptr ? fallback : uucpBoolean(word(command), fallback);
}

// A remote-send or remote-receive list as READ/NOREAD or WRITE/NOWRITE.
void directories(const UucpCommand *command, const char *allow, const char *deny,
                 std::vector<std::string> &words) {
  // A missing command counts as the list "~", the public directory; a command with no entries
  // writes nothing. For example, a remote-send of "/ !/etc ~" becomes READ=/:~/ and NOREAD=/etc.
  std::string allowed, denied;
  const std::vector<std::string> list =
      command != nullptr ? std::vector<std::string>(command->words.begin() + 1, command->words.end())
                         : std::vector<std::string>{"~"};
  for (std::string entry : list) {
    const bool no = !entry.empty() && entry[0] == '!';
    if (no) entry.erase(0, 1);
    if (entry == "~") entry = "~/";
    std::string &target = no ? denied : allowed;
    target += (target.empty() ? "" : ":") + entry;
  }
  if (!allowed.empty()) words.push_back(std::string(allow) + "=" + allowed);
  if (!denied.empty()) words.push_back(std::string(deny) + "=" + denied);
}

struct ChosenPort {
  const UucpNamed *port = nullptr;
  UucpNamed inlinePort;
  bool found = false;
};

ChosenPort choosePort(const UucpNode &node, const UucpCommands &commands, const std::string &system,
                      ImportNotes &notes) {
  // Three ways to a port, tried in this order: a port line with just a name, port lines that carry
  // a definition in the system itself, then the speed. With none of them found stays false, and
  // the system is later written as one that cannot be called.
  ChosenPort chosen;
  const UucpCommand *named = nullptr;
  std::vector<const UucpCommand *> inlineCommands;
  // Two words, as in "port tcp1", name a port; more, as in "port type tcp", are one command of an
  // inline definition. A later name replaces an earlier one, while inline commands add up.
  for (const UucpCommand *command : allCommands(commands, "port")) {
    if (command->words.size() == 2)
      named = command;
    else if (command->words.size() > 2)
      inlineCommands.push_back(command);
  }
  // A name settles the matter even when no such port exists: neither the inline commands nor the
  // speed is tried after it.
  if (named != nullptr) {
    // The count goes on past the first match, which is the one kept, so that the note can tell how
    // often the name is defined.
    int count = 0;
    for (const UucpNamed &port : node.ports)
      if (port.name == named->words[1] && count++ == 0) chosen.port = &port;
    if (chosen.port == nullptr)
      notes.add(named->where,
                "port " + named->words[1] + " is in no port file: " + system + " cannot be called");
    else if (count > 1)
      notes.add(named->where, "port " + named->words[1] + " is defined " + std::to_string(count) +
                                  " times: only the first is used");
    chosen.found = chosen.port != nullptr;
    return chosen;
  }
  if (!inlineCommands.empty()) {
    chosen.inlinePort.where = {inlineCommands.front()->where.file, 0};
    for (const UucpCommand *command : inlineCommands) {
      UucpCommand own = *command;
      // Without its leading "port" the line reads like a command of a port file: "port type tcp"
      // becomes "type tcp", and convertPort can treat both alike.
      own.words.erase(own.words.begin());
      chosen.inlinePort.commands.push_back(own);
    }
    // An inline port has no name of its own, so its type in lower case serves as one, or "modem"
    // when no type is given.
    const std::string type = word(lastCommand(chosen.inlinePort.commands, "type"));
    chosen.inlinePort.name = type.empty() ? "modem" : type;
    for (char &c : chosen.inlinePort.name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    chosen.port = &chosen.inlinePort;
    chosen.found = true;
    return chosen;
  }
  const UucpCommand *speed = lastCommand(commands, "speed");
  if (speed == nullptr) speed = lastCommand(commands, "baud");
  if (speed != nullptr) {
    for (const UucpNamed &port : node.ports) {
      const UucpCommand *own = lastCommand(port.commands, "speed");
      if (own == nullptr) own = lastCommand(port.commands, "baud");
      // The speeds are compared as text, and the first port that agrees is taken.
      if (word(own) == word(speed)) {
        chosen.port = &port;
        chosen.found = true;
        notes.add(speed->where,
                  "port chosen by speed: " + port.name + " only, other ports of that speed are not tried");
        return chosen;
      }
    }
  }
  return chosen;
}

// login and password of a choice: "*" looks the system up in the call files.
void callValues(const UucpNode &node, const UucpCommands &commands, const std::string &system,
                ChatValues &values, ImportNotes &notes) {
  const UucpCommand *login = lastCommand(commands, "call-login");
  const UucpCommand *password = lastCommand(commands, "call-password");
  const UucpCallEntry *entry = nullptr;
  // The first line for the system counts; later ones for the same name are ignored.
  for (const UucpCallEntry &call : node.calls)
    if (call.system == system && entry == nullptr) entry = &call;
  // A value other than "*" is taken literally. Without a command, or with "*" and no entry,
  // neither the value nor its given flag is touched, so convertChat receives them as ChatValues
  // set them up.
  const auto value = [&](const UucpCommand *command, bool isLogin, std::string &out, bool &given) {
    if (command == nullptr) return;
    if (word(command) != "*") {
      out = word(command);
      given = true;
    } else if (entry != nullptr) {
      out = isLogin ? entry->login : entry->password;
      given = true;
    } else {
      notes.add(command->where, std::string(isLogin ? "call-login" : "call-password") +
                                    " * but no line for " + system +
                                    " in the call files: nothing is sent for it");
    }
  };
  value(login, true, values.login, values.loginGiven);
  value(password, false, values.password, values.passwordGiven);
}

std::string phoneNumber(const std::string &phone, const PortResult &port, const UucpOrigin &where,
                        ImportNotes &notes) {
  std::string out;
  size_t i = 0;
  // Leading letters are a dialcode. They are skipped and noted, and the rest is still converted:
  // with the default "," for both dialtone and pause, "outside=555-1234" becomes ",555,1234".
  if (!phone.empty() && isalpha(static_cast<unsigned char>(phone[0]))) {
    while (i < phone.size() && isalpha(static_cast<unsigned char>(phone[i]))) ++i;
    notes.add(where, "dialcode " + phone.substr(0, i) + " is not translated here: left out of the number");
  }
  for (; i < phone.size(); ++i)
    out += phone[i] == '=' ? port.dialtone : phone[i] == '-' ? port.pause : std::string(1, phone[i]);
  return out;
}

// The fields of one call line, filled in by convertSystems and put in order by lineText. callable
// means there is a modem file and the port is not standard input; it decides whether the window
// may stay open and whether a script is written.
struct LineParts {
  std::string window, modem, speed, address, protocols;
  std::vector<std::string> script;
  bool callable = false;
};

std::string lineText(const std::string &name, const LineParts &parts) {
  // Blanks separate the fields, and only the address and the script fields pass through
  // quoteField. The others must therefore contain no blank, or every field after them would shift.
  std::string line = name + " " + parts.window + " " + parts.modem + " " + parts.speed + " " +
                     quoteField(parts.address) + " " + parts.protocols;
  for (const std::string &field : parts.script) line += " " + quoteField(field);
  return line;
}

}  // namespace

std::string ourProtocols(const std::string &letters, bool network, std::string &dropped) {
  std::string kept;
  for (const char letter : letters) {
    // t and e are kept only on a network link. Letters keep their order, a repeated one is skipped
    // without being reported, and foreign ones are appended to dropped, which is not cleared
    // first. Without a network, "tGgGi" gives "Gg" and adds "ti" to dropped.
    const bool ours = std::string("gGvf").find(letter) != std::string::npos ||
                      (network && (letter == 't' || letter == 'e'));
    if (ours && kept.find(letter) == std::string::npos)
      kept += letter;
    else if (!ours)
      dropped += letter;
  }
  return kept;
}

std::string callWindow(const UucpCommands &commands, const Timetables &timetables, ImportNotes &notes) {
  std::vector<std::string> parts;
  for (const UucpCommand &command : commands) {
    const bool time = sameKeyword(command.keyword(), "time");
    if (!time && !sameKeyword(command.keyword(), "timegrade")) continue;
    // The time string is the first argument of time but the second of timegrade, after the grade.
    // In "timegrade N Any 10" the grade is N, the time string is Any, and the 10 after it is the
    // retry time, which is only noted.
    const size_t textAt = time ? 1 : 2;
    char grade = 0;
    if (!time) {
      const std::string g = word(&command, 1);
      if (g.size() != 1 || !isalnum(static_cast<unsigned char>(g[0]))) {
        notes.add(command.where, "timegrade " + g + " is no grade (0-9, A-Z, a-z): left out");
        continue;
      }
      grade = g[0];
    }
    if (command.words.size() <= textAt) {
      notes.add(command.where, command.keyword() + " without a time string: left out");
      continue;
    }
    if (command.words.size() > textAt + 1)
      notes.add(command.where, "the retry time " + command.words[textAt + 1] +
                                   " has no equivalent per system: retrytime of vorn.rc applies");
    // Parts from all time and timegrade commands collect in one list, so the commands add to each
    // other and a later one does not replace an earlier one. For a plain time command the grade
    // passed is 0.
    const WindowParts converted = convertTimeString(command.words[textAt], grade, timetables);
    for (const std::string &problem : converted.problems) notes.add(command.where, problem);
    parts.insert(parts.end(), converted.parts.begin(), converted.parts.end());
  }
  return joinWindow(parts);
}

ConvertedSystems convertSystems(const UucpNode &node, ModemFileSet &modems, ImportNotes &notes) {
  ConvertedSystems out;
  // The port that answers calls: the first TCP port, else standard input.
  for (const PortKind wanted : {PortKind::tcp, PortKind::stdio}) {
    for (const UucpNamed &port : node.ports) {
      if (!out.answerModem.empty()) break;
      // A trial conversion shows what kind a port is. It writes to a throwaway file set and
      // throwaway notes, so ports that are passed over leave no trace from this search; only the
      // chosen one is converted into modems.
      ImportNotes scratch;
      ModemFileSet probe;
      if (convertPort(port, node, {}, probe, scratch).kind == wanted)
        out.answerModem = convertPort(port, node, {}, modems, notes).modem;
    }
  }
  // Every port has its modem file, used by a system or not.
  for (const UucpNamed &port : node.ports) convertPort(port, node, {}, modems, notes);
  // Lives outside the loop over systems: once a network modem file has been found or made for one
  // system without a port, the later ones reuse it.
  std::string fallback = out.answerModem;
  for (const UucpSystem &system : node.systems) {
    // Holds the lines of this system alone. Alternates that differ only in things not carried over
    // come out as the same line, which is then written once.
    std::vector<std::string> written;
    for (size_t k = 0; k < system.alternates.size(); ++k) {
      const UucpCommands &commands = system.alternates[k];
      for (const UucpCommand &command : commands) {
        const SysKeyword *row = nullptr;
        for (const SysKeyword &known : sysKeywords)
          if (sameKeyword(command.keyword(), known.keyword)) row = &known;
        if (row == nullptr)
          notes.add(command.where, "sys command " + command.keyword() + " is unknown: left out");
        else if (row->reason != nullptr)
          notes.add(command.where, command.keyword() + ": " + row->reason);
      }
      LineParts parts;
      // Settings of this alternate only. A port used with other parameters elsewhere therefore
      // gets a modem file of its own, and parts.modem must be the name convertPort returns, not
      // the port's name.
      std::map<std::string, std::string> settings;
      protocolSettings(allCommands(commands, "protocol-parameter"), settings, notes);
      if (const UucpCommand *timeout = lastCommand(commands, "chat-timeout"))
        settings["scripttimeout"] = word(timeout);
      ChosenPort chosen = choosePort(node, commands, system.name, notes);
      PortResult port;
      if (chosen.found) port = convertPort(*chosen.port, node, settings, modems, notes);
      parts.callable = !port.modem.empty() && port.kind != PortKind::stdio;
      // A system with no port is written with a network modem file.
      const bool network = port.kind == PortKind::tcp || port.kind == PortKind::pipe ||
                           port.kind == PortKind::stdio || port.modem.empty();
      parts.window = callWindow(commands, node.timetables, notes);
      // This check has to follow callWindow: a system without a usable port keeps its line, so
      // that it stays known, but its window is closed whatever times it listed.
      if (!parts.callable && parts.window != "Never") {
        notes.add(system.where, system.name + " has a call time but no port to call over: Never written");
        parts.window = "Never";
      }
      if (port.modem.empty()) {
        // The search string includes both newlines, so it matches the setting only as a whole line
        // and never on the first line of a file. The guard keeps the first match, and the file
        // added below is made only if none is found.
        for (const ModemFileText &file : modems.files())
          if (fallback.empty() && file.text.find("\nsuite=tcp\n") != std::string::npos) fallback = file.name;
        if (fallback.empty())
          fallback = modems.add(
              "tcp", "# For systems that only call in.\nsuite=tcp\ndevice=0.0.0.0:540\ndialprefix=\\c\n");
        parts.modem = fallback;
      } else {
        parts.modem = port.modem;
      }
      // Speed: the system's, else the port's; a network link has none.
      const UucpCommand *speed = lastCommand(commands, "speed");
      if (speed == nullptr) speed = lastCommand(commands, "baud");
      // atol gives 0 for a word that is no number, so such a speed ends up in the same branch as a
      // missing one or one below 300: 38400 is written and noted.
      long bps = speed != nullptr ? atol(word(speed).c_str()) : port.speed;
      if (network) {
        parts.speed = "-";
      } else {
        if (bps < 300) {
          notes.add(speed != nullptr ? speed->where : system.where,
                    system.name + ": no line speed of 300 or more given: 38400 written");
          bps = 38400;
        }
        parts.speed = std::to_string(bps);
      }
      // An address command is preferred to a phone command whatever the kind of port; the phone
      // number stands in only when there is no address.
      const UucpCommand *address = lastCommand(commands, "address");
      if (address == nullptr) address = lastCommand(commands, "phone");
      switch (port.kind) {
        case PortKind::tcp:
          // Without an address the system's name serves as the host name. The service is appended
          // only when it is not 540: host "alpha" with service 541 gives "alpha:541", with 540
          // just "alpha".
          parts.address = (address != nullptr ? word(address) : system.name) +
                          (port.service != 540 ? ":" + std::to_string(port.service) : std::string());
          break;
        case PortKind::modem:
          if (address == nullptr && parts.callable)
            notes.add(system.where, system.name + " has no phone number: the modem dials none");
          parts.address =
              address != nullptr ? phoneNumber(word(address), port, address->where, notes) : "\\c";
          break;
        case PortKind::direct:
          parts.address = "\\c";
          break;
        default:
          parts.address = "-";
          break;
      }
      // Protocols: the system's list, else the port's (or its dialer's),
      // else those Debian would consider on such a link.
      const UucpCommand *protocol = lastCommand(commands, "protocol");
      // The system's own list hides the port's completely; the two are not merged. A protocol
      // command without letters still counts as a list, so the defaults below do not apply to it
      // and it ends at the replacement for an empty result.
      if (protocol == nullptr) protocol = port.protocols;
      std::string letters = word(protocol);
      if (protocol == nullptr)
        letters = port.sevenBit ? "f" : !port.reliable ? "gGv" : network ? "tegGfv" : "gGfv";
      std::string dropped;
      parts.protocols = ourProtocols(letters, network, dropped);
      if (!dropped.empty() && protocol != nullptr)
        notes.add(protocol->where,
                  "protocol letters \"" + dropped + "\" have no equivalent on this link: dropped");
      // The field must not be empty, since the script follows it on the line. For example, "ti" on
      // a modem line loses both letters, and "g" is written with a note; a network link gets "tge"
      // instead.
      if (parts.protocols.empty()) {
        parts.protocols = network ? "tge" : "g";
        notes.add(protocol != nullptr ? protocol->where : system.where,
                  system.name + ": no protocol left: " + parts.protocols + " written");
      }
      // A pipe gets no login script, and neither does a system that cannot be called; their lines
      // end after the protocols.
      if (parts.callable && port.kind != PortKind::pipe) {
        ChatValues values;
        callValues(node, commands, system.name, values, notes);
        const UucpCommand *chat = lastCommand(commands, "chat");
        const std::vector<std::string> words =
            chat != nullptr ? std::vector<std::string>(chat->words.begin() + 1, chat->words.end())
                            : std::vector<std::string>(std::begin(defaultChat), std::end(defaultChat));
        // The words go in with the login and password found by callValues, so callValues has to
        // run first. Problems are noted at the chat command, or at the system when the default
        // script was used.
        const ChatResult script = convertChat(words, values);
        for (const std::string &problem : script.problems)
          notes.add(chat != nullptr ? chat->where : system.where, problem);
        parts.script = script.fields;
        // An empty expect string at the end waits for nothing: leave it off.
        while (parts.script.size() % 2 == 1 && parts.script.back().empty()) parts.script.pop_back();
      }
      const std::string line = lineText(system.name, parts);
      if (std::find(written.begin(), written.end(), line) == written.end()) {
        written.push_back(line);
        out.lines.push_back(line);
      }
      // Paths from all alternates are gathered for the whole node, not per system. The words of
      // one command are joined by colons: "/bin /usr/bin" is inserted as "/bin:/usr/bin".
      if (const UucpCommand *path = lastCommand(commands, "command-path")) {
        std::string joined;
        for (size_t i = 1; i < path->words.size(); ++i) joined += (i > 1 ? ":" : "") + path->words[i];
        out.commandPaths.insert(joined);
      }
      // Everything below happens once per system. Later alternates contribute only their call line
      // and command path, and a called-login that differs from the first one's is noted.
      if (k > 0) {
        const UucpCommand *login = lastCommand(commands, "called-login");
        if (login != nullptr && word(login) != word(lastCommand(system.alternates[0], "called-login")))
          notes.add(login->where,
                    "a called-login of its own for an alternate: the first alternate's permissions apply");
        continue;
      }
      // Permissions, from the first choice.
      SystemPermissions permissions;
      permissions.system = system.name;
      // ANY, like a missing called-login, leaves the login empty, and permissionsText then writes
      // a MACHINE entry without LOGNAME.
      if (const UucpCommand *login = lastCommand(commands, "called-login");
          login != nullptr && word(login) != "ANY") {
        permissions.login = word(login);
        permissions.loginAt = login->where;
        permissions.sharers.assign(login->words.begin() + 2, login->words.end());
      }
      const UucpCommand *send = lastCommand(commands, "remote-send");
      const UucpCommand *receive = lastCommand(commands, "remote-receive");
      // As soon as one of the two lists is given, both are written, the missing one as the public
      // directory. With neither, no directory words appear and the defaults of the permissions
      // file hold.
      if (send != nullptr || receive != nullptr) {
        directories(send, "READ", "NOREAD", permissions.words);
        directories(receive, "WRITE", "NOWRITE", permissions.words);
      }
      const UucpCommand *request = lastCommand(commands, "send-request");
      const UucpCommand *both = lastCommand(commands, "request");
      if (request == nullptr || (both != nullptr && both->where.line > request->where.line)) request = both;
      permissions.words.push_back(std::string("REQUEST=") + (yes(request, true) ? "yes" : "no"));
      const UucpCommand *transfer = lastCommand(commands, "called-transfer");
      if (transfer == nullptr) transfer = lastCommand(commands, "transfer");
      // When transfers are refused to a calling system the word is "call", not "no": queued files
      // then still go out on the calls this node makes.
      permissions.words.push_back(std::string("SENDFILES=") + (yes(transfer, true) ? "yes" : "call"));
      if (yes(lastCommand(commands, "callback"), false)) permissions.words.emplace_back("CALLBACK=yes");
      if (const UucpCommand *myname = lastCommand(commands, "myname"))
        permissions.words.push_back("MYNAME=" + word(myname));
      if (const UucpCommand *pubdir = lastCommand(commands, "pubdir"))
        permissions.words.push_back("PUBDIR=" + word(pubdir));
      // Without this command no COMMANDS word is written. An empty list must not be treated the
      // same way, since it would turn "nothing allowed" into the default commands. A normal list
      // is joined by colons: "rmail rnews" gives COMMANDS=rmail:rnews.
      if (const UucpCommand *allowed = lastCommand(commands, "commands")) {
        if (allowed->words.size() == 1) {
          notes.add(allowed->where,
                    "commands with no command: COMMANDS=/dev/null written, which refuses every job");
          permissions.words.emplace_back("COMMANDS=/dev/null");
        } else if (word(allowed) == "ALL") {
          notes.add(allowed->where, "commands ALL has no equivalent: the default rmail:rnews applies");
        } else {
          std::string list;
          for (size_t i = 1; i < allowed->words.size(); ++i) list += (i > 1 ? ":" : "") + allowed->words[i];
          permissions.words.push_back("COMMANDS=" + list);
        }
      }
      out.permissions.push_back(permissions);
    }
  }
  return out;
}

std::string permissionsText(const std::vector<SystemPermissions> &systems,
                            const std::vector<std::string> &otherLogins, const std::set<std::string> &known,
                            ImportNotes &notes) {
  // Systems by their login; a login that several systems share gets an
  // entry of its own.
  std::map<std::string, std::vector<const SystemPermissions *>> byLogin;
  // The map keeps pointers into systems, which must not change while it is in use. Systems without
  // a login stay out of it and get only their MACHINE entry.
  for (const SystemPermissions &system : systems)
    if (!system.login.empty()) byLogin[system.login].push_back(&system);
  const auto words = [](const std::vector<std::string> &list) {
    std::string out;
    for (const std::string &word : list) out += " " + word;
    return out;
  };
  std::string text =
      "# permissn -- imported from Debian uucp by vornstat import-uucp: one entry\n"
      "# per system (MACHINE), and per login (LOGNAME) the systems it admits.\n";
  // The first system with a login writes the VALIDATE list for all who share it. For the later
  // ones the login is already in this set, validate stays empty, and no second LOGNAME entry
  // appears.
  std::set<std::string> doneLogins;
  for (const SystemPermissions &system : systems) {
    if (system.login.empty()) {
      text += "MACHINE=" + system.system + words(system.words) + "\n";
      continue;
    }
    const std::vector<const SystemPermissions *> &sharing = byLogin[system.login];
    std::string validate;
    if (doneLogins.insert(system.login).second) {
      std::vector<std::string> names;
      for (const SystemPermissions *other : sharing) names.push_back(other->system);
      // Systems that have this login themselves come first, then the further names their
      // called-login lines admit, each once and only if a sys file lists them.
      for (const SystemPermissions *other : sharing)
        for (const std::string &extra : other->sharers) {
          if (known.count(extra) == 0)
            notes.add(other->loginAt, "called-login admits " + extra + ", which no sys file lists: left out");
          else if (std::find(names.begin(), names.end(), extra) == names.end())
            names.push_back(extra);
        }
      for (const std::string &name : names) validate += (validate.empty() ? "" : ":") + name;
    }
    // A login with a single system fits in one combined entry. Otherwise, if a and b share login U
    // and a also admits the known system c, the result is LOGNAME=U with VALIDATE=a:b:c and the
    // words of a, then a MACHINE entry each for a and b.
    if (sharing.size() == 1) {
      text += "MACHINE=" + system.system + " LOGNAME=" + system.login + " VALIDATE=" + validate +
              words(system.words) + "\n";
      continue;
    }
    if (!validate.empty()) {
      text += "LOGNAME=" + system.login + " VALIDATE=" + validate + words(system.words) + "\n";
      // One LOGNAME entry can hold only one set of words, those of the first system, so each
      // sharer whose words differ is noted.
      for (const SystemPermissions *other : sharing)
        if (other->words != system.words)
          notes.add(other->loginAt, "systems sharing login " + system.login +
                                        " have different permissions: " + "those of " + system.system +
                                        " apply when they call in");
    }
    text += "MACHINE=" + system.system + words(system.words) + "\n";
  }
  // Logins that no system claims get a plain entry; those already written above are skipped, so a
  // login does not appear twice.
  for (const std::string &login : otherLogins)
    if (byLogin.count(login) == 0) text += "LOGNAME=" + login + " REQUEST=yes\n";
  return text;
}
