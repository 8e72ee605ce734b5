/*
 * Turns a Debian uucp directory into one UucpNode. The main configuration is scanned first, since
 * it sets the node's own values and may name the other files; after that each file list is read,
 * and the parsed files go to the reader for their kind. Commands that cannot be carried are stored
 * in the node with a reason instead of ending the import. Only an unusable directory, or a config
 * that exists and cannot be read, makes the whole read fail. The keyword lookups are shared with
 * the converters, which rely on defaults standing before an entry's own commands.
 */
#include "uucp_node.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

bool sameKeyword(const std::string &word, const char *keyword) {
  return strcasecmp(word.c_str(), keyword) == 0;
}

// Runs to the end of the list instead of stopping at the first match, so a later command overrides
// an earlier one. As defaults come first in an entry's list, this is what lets an entry replace
// them. The pointer leads into commands and holds only while that list is unchanged; it is null
// when nothing matches.
const UucpCommand *lastCommand(const UucpCommands &commands, const char *keyword) {
  const UucpCommand *found = nullptr;
  for (const UucpCommand &command : commands)
    if (sameKeyword(command.keyword(), keyword)) found = &command;
  return found;
}

// Keeps the order of the list, for commands that add up rather than replace each other. The
// pointers lead into commands, as with lastCommand.
std::vector<const UucpCommand *> allCommands(const UucpCommands &commands, const char *keyword) {
  std::vector<const UucpCommand *> found;
  for (const UucpCommand &command : commands)
    if (sameKeyword(command.keyword(), keyword)) found.push_back(&command);
  return found;
}

namespace {

// Relative names are taken from the configuration directory: "sys.local" under "/etc/uucp" becomes
// "/etc/uucp/sys.local", while "/srv/sys" stays as it is.
std::string inDirectory(const std::string &directory, const std::string &name) {
  return !name.empty() && name[0] == '/' ? name : directory + "/" + name;
}

// The first five values index lists, named and files in readUucpNode and must keep the order of
// its defaults array; none stays last, outside those arrays.
enum class FileList { sys, port, dial, call, passwd, none };

// The commands of the main configuration and what each does here.
struct ConfigKeyword {
  const char *keyword;
  FileList list;       // a file name list (sysfile ...)
  const char *reason;  // not carried: why (nullptr: carried)
};

// A row without a list and without a reason needs a branch in readUucpNode. The last branch there
// takes whatever is left as the node's name, so a new carried keyword with no branch of its own
// would overwrite it.
const ConfigKeyword configKeywords[] = {
    {"nodename", FileList::none, nullptr},
    {"hostname", FileList::none, nullptr},
    {"uuname", FileList::none, nullptr},
    {"pubdir", FileList::none, nullptr},
    {"timetable", FileList::none, nullptr},
    {"max-uuxqts", FileList::none, nullptr},
    {"sysfile", FileList::sys, nullptr},
    {"portfile", FileList::port, nullptr},
    {"dialfile", FileList::dial, nullptr},
    {"callfile", FileList::call, nullptr},
    {"passwdfile", FileList::passwd, nullptr},
    {"spool", FileList::none,
     "the spool has a layout of its own here: spooldir is left at its default and queued work is not moved"},
    {"lockdir", FileList::none, "locks are kept in the spool here"},
    {"logfile", FileList::none, "the log is vornlink.log in the spool (vornlink -l names another)"},
    {"statfile", FileList::none, "statistics are kept in the hostatus file"},
    {"debugfile", FileList::none, "debugging output goes to the log (-x)"},
    {"debug", FileList::none, "the debug level is vornlink -x or VORNDEBUG"},
    {"unknown", FileList::none,
     "unknown systems are refused (anonymouslogin and MACHINE=OTHER are not written)"},
    {"strip-login", FileList::none, "no equivalent"},
    {"strip-proto", FileList::none, "no equivalent"},
    {"run-uuxqt", FileList::none, "vornlink -U or the vornexec units run received jobs"},
    {"dialcodefile", FileList::none, "dialcodes are not translated here"},
    {"v2-files", FileList::none, "only Debian's own format is read"},
    {"hdb-files", FileList::none, "only Debian's own format is read"},
};

// Both lists grow together here, which keeps reasons[i] the reason for leftOut[i].
void leaveOut(UucpNode &node, const UucpCommand &command, const std::string &reason) {
  node.leftOut.push_back(command);
  node.reasons.push_back(reason);
}

// Reads file lists into their files; a file named and missing is noted.
void readFiles(UucpNode &node, const std::vector<std::string> &files, bool named,
               std::vector<UucpCommands> &out) {
  for (const std::string &file : files) {
    // An absent default file is normal and passes in silence; a default file that exists but fails
    // to open is still reported. The test reads errno, so nothing that could change it may come
    // between the failed read and the test.
    UucpCommands commands;
    if (readUucpFile(file, commands))
      out.push_back(std::move(commands));
    else if (named || errno != ENOENT)
      node.unreadable.push_back(file + ": " + strerror(errno));
  }
}

// A sys file: defaults up to the first "system", then each system with
// its alternates.
void readSystems(UucpNode &node, const UucpCommands &commands) {
  UucpCommands defaults;
  bool inSystem = false;
  UucpCommands own;                 // the system's first alternate
  std::vector<UucpCommands> extra;  // its later alternates' own commands
  UucpSystem system;
  // Closes the system read so far. With the default "time Any", own "phone 1" and one alternate
  // holding "phone 2", the result is two lists: time Any, phone 1; and time Any, phone 1, phone 2.
  // In the second, lastCommand finds phone 2.
  const auto finish = [&] {
    if (!inSystem) return;
    // The two keywords count as one group: a system with only a timegrade of its own drops a
    // default time as well.
    const bool ownTime = lastCommand(own, "time") != nullptr || lastCommand(own, "timegrade") != nullptr;
    UucpCommands first;
    for (const UucpCommand &command : defaults)
      if (!ownTime ||
          (!sameKeyword(command.keyword(), "time") && !sameKeyword(command.keyword(), "timegrade")))
        first.push_back(command);
    first.insert(first.end(), own.begin(), own.end());
    system.alternates.push_back(first);
    for (const UucpCommands &more : extra) {
      // Starts from the first alternate, not from the one before, so a third alternate inherits
      // nothing from the second.
      UucpCommands alternate = first;
      // An alternate's own time replaces the times it would inherit.
      if (lastCommand(more, "time") != nullptr || lastCommand(more, "timegrade") != nullptr)
        std::erase_if(alternate, [](const UucpCommand &c) {
          return sameKeyword(c.keyword(), "time") || sameKeyword(c.keyword(), "timegrade");
        });
      alternate.insert(alternate.end(), more.begin(), more.end());
      system.alternates.push_back(alternate);
    }
    node.systems.push_back(system);
  };
  const auto unused = [&] {
    if (inSystem) return;
    for (const UucpCommand &command : defaults)
      leaveOut(node, command, "a default of a sys file that lists no system");
  };
  for (const UucpCommand &command : commands) {
    if (sameKeyword(command.keyword(), "system")) {
      // Must come before inSystem and system change, because it stores the previous system. At the
      // first system line inSystem is still false and it does nothing.
      finish();
      inSystem = true;
      system = UucpSystem{command.words.size() > 1 ? command.words[1] : "", command.where, {}};
      own.clear();
      extra.clear();
      if (command.words.size() != 2) leaveOut(node, command, "a system command needs one name");
    } else if (sameKeyword(command.keyword(), "alternate")) {
      if (!inSystem)
        leaveOut(node, command, "alternates among the file's defaults are not carried");
      else
        extra.emplace_back();
    } else if (!inSystem) {
      defaults.push_back(command);
    } else {
      (extra.empty() ? own : extra.back()).push_back(command);
    }
  }
  // No further system line closes the last system, so it is stored here. finish acts only if a
  // system was seen and unused only if none was.
  finish();
  unused();
}

// A port or dial file: defaults, then each NAME entry.
void readNamed(UucpNode &node, const UucpCommands &commands, const char *introducer,
               std::vector<UucpNamed> &out) {
  UucpCommands defaults;
  UucpNamed *current = nullptr;
  for (const UucpCommand &command : commands) {
    if (sameKeyword(command.keyword(), introducer)) {
      if (command.words.size() != 2) {
        leaveOut(node, command, std::string("a ") + introducer + " command needs one name");
        current = nullptr;
        continue;
      }
      // The defaults are copied in as they stand at this point, ahead of the entry's own commands.
      out.push_back(UucpNamed{command.words[1], command.where, defaults});
      // Taken afresh after each push_back, since growth of out can move its entries and leave an
      // older pointer invalid.
      current = &out.back();
    } else if (current == nullptr) {
      defaults.push_back(command);
    } else {
      current->commands.push_back(command);
    }
  }
}

void readCalls(UucpNode &node, const UucpCommands &commands) {
  for (const UucpCommand &command : commands) {
    if (command.words.size() < 3) {
      leaveOut(node, command, "a call file line needs a system, a login and a password");
      continue;
    }
    node.calls.push_back({command.words[0], command.words[1], command.words[2], command.where});
  }
}

void readAccounts(UucpNode &node, const UucpCommands &commands) {
  for (const UucpCommand &command : commands) {
    UucpAccount account;
    account.where = command.where;
    // Relies on a command holding at least one word, as keyword() and the other readers here do.
    const std::string &first = command.words[0];
    if (const size_t colon = first.find(':'); colon != std::string::npos) {
      // login:password: (the password may end with a colon)
      account.login = first.substr(0, colon);
      // "uabc:pw:" gives the rest "pw:" and the password "pw". Without a second colon, find
      // returns npos and substr takes the whole rest.
      const std::string rest = first.substr(colon + 1);
      account.password = rest.substr(0, rest.find(':'));
      account.hasPassword = true;
    } else {
      // A login standing alone keeps hasPassword false, which sets it apart from "uabc:", where
      // the password is present but empty.
      account.login = first;
      account.hasPassword = command.words.size() > 1;
      if (account.hasPassword) account.password = command.words[1];
    }
    if (account.login.empty()) continue;
    node.accounts.push_back(account);
  }
}

}  // namespace

bool readUucpNode(const std::string &directory, UucpNode &node, std::string &problem) {
  struct stat info;
  if (stat(directory.c_str(), &info) != 0) {
    problem = directory + ": " + strerror(errno);
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    problem = directory + ": not a directory";
    return false;
  }
  node.directory = directory;
  UucpCommands config;
  const std::string configFile = directory + "/config";
  if (!readUucpFile(configFile, config) && errno != ENOENT) {
    problem = configFile + ": " + strerror(errno);
    return false;
  }
  std::vector<std::string> lists[5];
  bool named[5] = {};
  // Copied by value, because a "uucp" prefix is cut off below so that the real keyword becomes the
  // first word.
  for (UucpCommand command : config) {
    // A "uucp" prefix applies to every program but cu; "cu" ones only to cu.
    if (sameKeyword(command.keyword(), "cu")) {
      leaveOut(node, command, "a command for cu only");
      continue;
    }
    if (sameKeyword(command.keyword(), "uucp") && command.words.size() > 1)
      command.words.erase(command.words.begin());
    const ConfigKeyword *row = nullptr;
    for (const ConfigKeyword &known : configKeywords)
      if (sameKeyword(command.keyword(), known.keyword)) row = &known;
    if (row == nullptr) {
      leaveOut(node, command, "unknown command");
      continue;
    }
    if (row->reason != nullptr) {
      leaveOut(node, command, row->reason);
      continue;
    }
    if (row->list != FileList::none) {
      const auto index = static_cast<size_t>(row->list);
      // Set even when the command lists no files, so a bare "sysfile" means no sys file at all
      // rather than the default one. Repeated commands add their files to the same list.
      named[index] = true;
      for (size_t i = 1; i < command.words.size(); ++i)
        lists[index].push_back(inDirectory(directory, command.words[i]));
      continue;
    }
    const std::string value = command.words.size() > 1 ? command.words[1] : "";
    if (sameKeyword(command.keyword(), "pubdir")) {
      node.pubdir = value;
    } else if (sameKeyword(command.keyword(), "timetable")) {
      if (command.words.size() == 3)
        node.timetables[command.words[1]] = command.words[2];
      else
        leaveOut(node, command, "a timetable needs a name and a time string");
    } else if (sameKeyword(command.keyword(), "max-uuxqts")) {
      // Text that is no number gives 0, the same as the field's initial value.
      node.maxUuxqts = atoi(value.c_str());
    } else {
      // nodename, hostname and uuname all end here, so the last of them in the file wins.
      node.nodename = value;
    }
  }
  const char *defaults[] = {"sys", "port", "dial", "call", "passwd"};
  std::vector<UucpCommands> files[5];
  for (size_t i = 0; i < 5; ++i) {
    if (!named[i]) lists[i].push_back(directory + "/" + defaults[i]);
    readFiles(node, lists[i], named[i], files[i]);
  }
  // Files are passed on one at a time, so the defaults of one sys, port or dial file do not reach
  // the entries of the next.
  for (const UucpCommands &file : files[0]) readSystems(node, file);
  for (const UucpCommands &file : files[1]) readNamed(node, file, "port", node.ports);
  for (const UucpCommands &file : files[2]) readNamed(node, file, "dialer", node.dialers);
  for (const UucpCommands &file : files[3]) readCalls(node, file);
  for (const UucpCommands &file : files[4]) readAccounts(node, file);
  return true;
}
