// Configuration files and environment: one line parser for the system and
// user configuration files, the modem files and PERMISSIONS entries.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// A list value: words from the string pool. Absent when empty.
using StringList = std::vector<const char *>;

// Where a keyword's value goes; the alternative must match the kind bits.
using ConfigVar = std::variant<std::monostate,    // accepted, not stored
                               const char **,     // word, text, path
                               StringList *,      // list, path list
                               char *,            // character
                               int16_t *,         // integer
                               int32_t *,         // long
                               unsigned char *>;  // options: the option flags array

// Bits of ConfigEntry::flag.
enum : uint32_t {
  B_REQUIRED = 0x0001,
  B_FOUND = 0x0002,
  B_GLOBAL = 0x0004,   // system-only
  B_SHORT = 0x0010,    // integer, 16 bits
  B_LONG = 0x4000,     // long, 32 bits
  B_TOKEN = 0x0020,    // word: first word only
  B_BOOLEAN = 0x0040,  // options
  B_LIST = 0x0080,
  B_CLIST = 0x0100,  // path list: ':' separates too
  B_CHAR = 0x0200,
  B_STRING = 0x0400,  // text: the whole value
  B_NORMAL = 0x0800,  // path: Normalize the value
  B_OBSOLETE = 0x1000,
  B_PATH = B_TOKEN | B_NORMAL,
};

// Program bits.
enum : uint32_t {
  B_VORNLINK = 0x0400,
  B_VORNCTL = 0x2000,
  B_VORNEXEC = 0x4000,
  B_ALL = 0x7FFF,
};

// Option levels.
enum : uint32_t {
  B_SYSTEM_OPT = 0x0004,
  B_USER_OPT = 0x0008,
};

struct ConfigEntry {
  const char *keyword;
  ConfigVar variable;
  uint32_t programs;
  uint32_t flag;
};

struct ConfigOption {
  const char *name;
  int position;   // index into the option flags array
  uint32_t bits;  // B_SYSTEM_OPT or B_USER_OPT
};

// Configuration levels.
enum : int { CONFIG_USER = 0, CONFIG_SYSTEM = 1, CONFIG_OTHER = 2 };

// The option flags of the main option table.
enum ConfigFlag : int {
  F_ASKCC,
  F_AUTOEDIT,
  F_AUTOINCLUDE,
  F_AUTOPRINT,
  F_AUTOSIGN,
  F_BACKUP,
  F_DOSKEY,
  F_EMPTYPASSWORDS,
  F_DOT,
  F_EXPERT,
  F_FORWARDSAVE,
  F_FROMSEP,
  F_IMFILE,
  F_PAGER,
  F_PURGE,
  F_SAVE,
  F_SPEEDOVERMEMORY,
  F_SUPPRESSCOPYRIGHT,
  F_SUPPRESSBEEP,
  F_UNDELETE,
  F_VERBOSE,
  F_WINDOWS,
  F_BANG,
  F_BOUNCE,
  F_COLLECT,
  F_DIRECTORY,
  F_ESCAPE,
  F_FASTNEWS,
  F_HONORCONTROL,
  F_HONORDEBUG,
  F_KANJI,
  F_LONGNAME,
  F_MONOCASE,
  F_MULTIQUEUE,
  F_MULTITASK,
  F_NEWSPANIC,
  F_NNS,
  F_REQUIREVALIDATE,
  F_SENDDEBUG,
  F_SHORTFROM,
  F_SHOWSPOOL,
  F_SNEWS,
  F_SUPPRESSEMPTYPASSWORD,
  F_SUPPRESSFROM,
  F_SUPPRESSLOGININFO,
  F_SYMMETRICGRADES,
  F_SYSLOG,
  F_FULLTIMESTAMPS,  // the log's full line form (log/log.h LogForm)
  F_LAST
};

// The node's configuration: every value of the system and user
// configuration files (absent: nullptr or an empty list) and the option
// flags, bound to the keyword table's rows. One per process: "node".
struct NodeConfig {
  const char *aliases = nullptr;
  const char *altsignature = nullptr;
  const char *anonymousLogin = nullptr;
  const char *archivedir = nullptr;
  const char *backupExt = nullptr;
  const char *banner = nullptr;
  const char *charset = nullptr;
  const char *commandPath = nullptr;  // where vornexec looks for commands (':' separated)
  const char *compress = nullptr;
  const char *confdir = nullptr;
  const char *domain = nullptr;
  const char *editor = nullptr;
  const char *filesent = nullptr;
  const char *fromDomain = nullptr;
  const char *homedir = nullptr;
  const char *inmodem = nullptr;
  const char *localDomain = nullptr;
  const char *mailbox = nullptr;
  const char *maildir = nullptr;
  const char *mailext = nullptr;
  const char *mailProgram = nullptr;  // how vornexec sends its notices
  const char *mailServer = nullptr;
  const char *motd = nullptr;
  const char *name = nullptr;
  const char *newsdir = nullptr;
  const char *newsServer = nullptr;
  const char *nodename = nullptr;
  const char *organization = nullptr;
  const char *pager = nullptr;
  const char *passwd = nullptr;
  const char *uuxqtpath = nullptr;
  const char *permissions = nullptr;
  const char *postmaster = nullptr;
  const char *pubdir = nullptr;
  const char *replyto = nullptr;
  const char *signature = nullptr;
  const char *spooldir = nullptr;
  const char *statedir = nullptr;  // what is kept between runs (hostatus); default confdir
  const char *systems = nullptr;
  const char *tempdir = nullptr;
  const char *tz = nullptr;
  const char *uncompress = nullptr;
  const char *version = nullptr;
  const char *vmail = nullptr;
  const char *vmsQueueDir = nullptr;
  const char *vornexec = nullptr;  // the remote-execution program (absolute)
  const char *xqtRootDir = nullptr;
  StringList ignoreList, internal, replyToList;
  char firstGrade = 'C', mailGrade = 'C', newsGrade = 'n';
  int16_t maxhops = 20, maxExecutions = 0, newsCache = 128;
  int16_t retryTime = 10;  // minutes after a failed call before -s any/all call again; 0: at once
  int32_t batchsize = 65536;
  int32_t maxFileSize = 1024;          // the largest file received, in MiB
  int16_t executeWait = 7;             // days a job waits for its files before it is given up
  int16_t expireWork = 7;              // days queued work waits for a call before vornstat expire drops it
  int16_t expireFailed = 14;           // days a job vornexec set aside as failed is kept
  int16_t deadNeighbour = 48;          // hours of failed calls before the postmaster is told; 0: never
  int32_t freeSpace = 10;              // MiB a received file must leave free (with sizes agreed)
  int32_t executeTimeout = 3600;       // seconds a received command may run
  int32_t maxRefusals = 50;            // refused or invalid requests in a row that end a call; 0: no limit
  int32_t maxCallTime = 360;           // minutes a conversation may last; 0: no limit
  int32_t idleTime = 600;              // seconds a call may go without moving anything; 0: no limit
  unsigned char options[F_LAST] = {};  // indexed by ConfigFlag

  // Callers from one address (tables/source_record.h); 0 turns each off.
  int16_t loginFailures = 10;       // failed logins within the window that refuse the address
  int16_t loginFailureWindow = 60;  // minutes failed logins are counted
  int16_t loginRefusal = 10;        // minutes the address is then refused
  int16_t maxUnauthenticated = 4;   // its connections in the login dialogue at once
};

extern NodeConfig node;

// The main keyword and option tables (80 and 48 rows).
std::span<ConfigEntry> configTable();
std::span<const ConfigOption> configOptionTable();

// The least value a number keyword of the main table takes (maxfilesize:
// 1), or none. A smaller one is reported when read, and the value in force
// stays.
std::optional<long> leastValue(const char *keyword);

// How a row's value is read, from its flag bits.
enum class ValueKind {
  word,        // the first word
  text,        // the whole value
  path,        // a path: relative names lie in the configuration directory
  list,        // words
  pathList,    // words or ':'-separated paths
  character,   // one character
  number,      // a decimal integer (16 bits)
  longNumber,  // a decimal integer (32 bits)
  options,     // option names, "no" in front clears one
  ignored,     // accepted, not stored
  obsolete,    // accepted with a message, not stored
};
ValueKind valueKind(const ConfigEntry &row);

// Environment prefixes of keywords ("os2.tempdir=..."): those that apply to
// this program, those it skips, and unknown ones (the line is ignored).
enum class EnvironmentUse { applies, skipped, unknown };
EnvironmentUse environmentUse(std::string_view prefix);
std::vector<const char *> environmentNames();

// The environment variables that stand for keywords, read before the files
// ("HOME" for home, "TMP" for tempdir, ...).
struct EnvVariable {
  const char *variable;
  const char *keyword;
};
std::span<const EnvVariable> configEnvironmentVariables();

bool loadConfiguration(uint32_t program);
// The system configuration a program running with another user's rights
// (real and effective user or group differ) reads: the environment is not
// consulted then.
inline constexpr const char *defaultSystemConfiguration = "/etc/vorn/vorn.rc";
// The user configuration such a program reads: the daemon's account's, in
// the configuration directory.
inline constexpr const char *defaultDaemonUserConfiguration = "uucp.rc";
// True when real and effective user or group differ.
bool privilegedRun();
// An environment variable the configuration may take, or nullptr: none in
// a privileged run.
const char *configEnvironment(const char *name);
bool readConfigEnvironment(std::string &systemFile, std::string &userFile);
// False, reported with the file's name, owner and mode, for a
// configuration file that group or others can write, or that neither this
// program's user nor root owns. Every configuration file is checked so
// when it is opened: the system and user configuration, SYSTEMS,
// PERMISSIONS, passwd and the modem files.
bool trustedConfigFile(FILE *file, const char *name);
// The longest configuration line (without its newline) the reader takes.
constexpr size_t CONFIG_LINE_LIMIT = 4095;
// Reads every line of a configuration or modem file. A line longer than
// CONFIG_LINE_LIMIT or holding a NUL is reported with the file's name and
// its line number and ignored whole; false when there was one.
bool readConfigFile(FILE *stream, int level, uint32_t program, std::span<ConfigEntry> table,
                    std::span<const ConfigOption> options, const char *fileName = nullptr);
// The line is changed as the parser goes: on a false result it holds the
// text the "Unknown keyword" message shows.
bool applyConfigLine(std::string &line, int level, uint32_t program, std::span<ConfigEntry> table,
                     std::span<const ConfigOption> options);
void setConfigOptions(const std::string &value, int level, std::span<const ConfigOption> options,
                      unsigned char *flags);

// Hands the settings the lower layers follow to them: "multitask",
// "undelete" and "tempdir" to the file helpers, "suppressbeep" to the fatal
// stop. loadConfiguration and resetConfiguration call it; so must whoever
// changes those values afterwards.
void applyConfiguration();

// Back to the state before loadConfiguration: defaults, no option set,
// nothing given (tests).
void resetConfiguration();

// Reset every word, text and list variable of a table to absent and mark
// no row found, as loaders that read a file more than once must do.
void resetConfigStrings(std::span<ConfigEntry> table);
// Reports each required row of a table that no line set as
// "<who> configuration parameter "<keyword>" must be set." (who: "System"
// or "User" by the row when null); false when there was one.
bool requiredFound(std::span<const ConfigEntry> table, const char *who = nullptr);
