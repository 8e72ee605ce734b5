// Which command a neighbour's job may run, and which program that is. The
// system's PERMISSIONS entry lists the commands (COMMANDS, by default rmail
// and rnews): a bare name there is looked up only in the command path (the
// system configuration's "commandpath", by default /usr/sbin:/usr/bin:/bin),
// never in anybody's PATH; an absolute path there pins the program for the
// command of its base name. A job names a command by its bare name only.
#pragma once

#include <string>
#include <string_view>

#include "config/config_file.h"

// The command path in force: "commandpath", or the default.
inline constexpr const char *DEFAULT_COMMAND_PATH = "/usr/sbin:/usr/bin:/bin";
std::string commandSearchPath();

enum class CommandVerdict {
  allowed,       // program names the file to run
  absolutePath,  // the job named a path: never run
  badName,       // empty, "." or "..", a leading '-', a '/' inside, a control character
  notPermitted,  // not in the system's list
  notFound,      // listed, but no executable file answers to it
};

struct CommandResolution {
  CommandVerdict verdict = CommandVerdict::notPermitted;
  std::string program;  // the absolute path of the program (allowed)
};

// Decides for the command a job names, against the system's list and the
// search path (':'-separated; relative directories are skipped).
CommandResolution resolveCommand(std::string_view command, const StringList &allowed,
                                 std::string_view searchPath);

// The program an entry of a COMMANDS list stands for, empty when no
// executable file answers to it (for the configuration check).
std::string programOfEntry(std::string_view entry, std::string_view searchPath);

// Why a command was refused, in words for the log and the notice.
const char *verdictText(CommandVerdict verdict);
