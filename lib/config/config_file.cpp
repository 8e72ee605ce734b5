/*
 * Turns configuration text into the values of the global node, through tables whose rows tie a
 * keyword to a variable, a kind and the programs it concerns. loadConfiguration applies
 * environment variables first, then the system file, then the user file, so a later source
 * replaces what an earlier one stored. Each line goes through applyConfigLine to storeValue, which
 * converts it by the row's kind and reports what it refuses. The rows' B_FOUND marks collect what
 * was seen and are judged by requiredFound once the files are read. applyConfiguration then hands
 * the settings on to the file, log and string pool code, and has to run again whenever node
 * changes.
 */
#include "config/config_file.h"
#include "config/file_trust.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "log/fatal.h"
#include "files/files.h"
#include "log/log.h"
#include "config/string_pool.h"
#include "support/string_util.h"

// The rows of mainTable hold the addresses of its members, so a reset assigns a fresh value to
// this object and never puts another in its place.
NodeConfig node;

namespace {

// B_GLOBAL keeps a row to lines applied at CONFIG_SYSTEM level; the same keyword in a user file is
// reported and its value dropped.
constexpr uint32_t B_REQUIRED_SYS = B_REQUIRED | B_GLOBAL;
constexpr uint32_t B_PATH_SYS = B_PATH | B_GLOBAL;

// A row is a keyword, the variable it fills, a mask of the programs that use it, and its kind with
// other flags. The table is not const because applyConfigLine sets B_FOUND in it. Two keywords may
// share a variable, as "aliases" and "nickname" do, and then the later line wins. A std::monostate
// row accepts its keyword and stores nothing.
ConfigEntry mainTable[] = {
    {"aliases", &node.aliases, 0x0020, B_TOKEN},
    {"altsignature", &node.altsignature, 0x0020, B_TOKEN},
    {"anonymouslogin", &node.anonymousLogin, 0x7F8F, B_TOKEN | B_GLOBAL},
    {"archivedir", &node.archivedir, 0x1000, B_PATH_SYS},
    {"backupext", &node.backupExt, 0x03A5, B_TOKEN},
    {"banner", &node.banner, 0x0400, B_PATH_SYS},
    {"batchsize", &node.batchsize, 0x0200, B_LONG | B_GLOBAL},
    {"charset", &node.charset, 0x6C10, B_TOKEN | B_GLOBAL},
    {"commandpath", &node.commandPath, B_VORNLINK | B_VORNEXEC, B_STRING | B_GLOBAL},
    {"compress", &node.compress, 0x0200, B_STRING | B_GLOBAL},
    {"confdir", &node.confdir, 0x7FFF, B_PATH_SYS},
    {"deadneighbour", &node.deadNeighbour, B_VORNLINK, B_SHORT | B_GLOBAL},
    {"domain", &node.domain, 0x7FFF, B_TOKEN | B_REQUIRED_SYS},
    {"editor", &node.editor, 0x0020, B_STRING},
    {"executetimeout", &node.executeTimeout, B_VORNLINK | B_VORNEXEC, B_LONG | B_GLOBAL},
    {"executewait", &node.executeWait, B_VORNLINK | B_VORNEXEC, B_SHORT | B_GLOBAL},
    {"expirefailed", &node.expireFailed, B_VORNLINK, B_SHORT | B_GLOBAL},
    {"expirework", &node.expireWork, B_VORNLINK, B_SHORT | B_GLOBAL},
    {"filesent", &node.filesent, 0x0020, B_TOKEN},
    {"firstGrade", &node.firstGrade, 0x0400, B_CHAR},
    {"folders", std::monostate{}, 0x0040, B_PATH},
    {"freespace", &node.freeSpace, B_VORNLINK, B_LONG | B_GLOBAL},
    {"fromdomain", &node.fromDomain, 0x7FFF, B_TOKEN | B_GLOBAL},
    {"home", &node.homedir, 0x7FFF, B_PATH | B_REQUIRED},
    {"idletime", &node.idleTime, B_VORNLINK, B_LONG | B_GLOBAL},
    {"ignore", &node.ignoreList, 0x0020, B_LIST},
    {"inmodem", &node.inmodem, 0x0400, B_TOKEN | B_GLOBAL},
    {"internalcommands", &node.internal, 0x7FFF, B_LIST | B_GLOBAL},
    {"localdomain", &node.localDomain, 0x0070, B_TOKEN | B_GLOBAL},
    {"loginfailures", &node.loginFailures, B_VORNLINK, B_SHORT | B_GLOBAL},
    {"loginfailurewindow", &node.loginFailureWindow, B_VORNLINK, B_SHORT | B_GLOBAL},
    {"loginrefusal", &node.loginRefusal, B_VORNLINK, B_SHORT | B_GLOBAL},
    {"mailbox", &node.mailbox, 0x7FFF, B_TOKEN | B_REQUIRED},
    {"maildir", &node.maildir, 0x0070, B_PATH_SYS},
    {"mailext", &node.mailext, 0x0070, B_TOKEN},
    {"mailgrade", &node.mailGrade, 0x0010, B_CHAR},
    {"mailprogram", &node.mailProgram, B_VORNLINK | B_VORNEXEC, B_STRING | B_GLOBAL},
    {"mailserv", &node.mailServer, 0x03F5, B_TOKEN | B_REQUIRED_SYS},
    {"maxcalltime", &node.maxCallTime, B_VORNLINK, B_LONG | B_GLOBAL},
    {"maxfilesize", &node.maxFileSize, B_VORNLINK, B_LONG | B_GLOBAL},
    {"maximumhops", &node.maxhops, 0x0010, B_SHORT | B_GLOBAL},
    {"maxunauthenticated", &node.maxUnauthenticated, B_VORNLINK, B_SHORT | B_GLOBAL},
    {"maximumvornexec", &node.maxExecutions, 0x0010 | B_VORNLINK | B_VORNEXEC, B_SHORT | B_GLOBAL},
    {"maxrefusals", &node.maxRefusals, B_VORNLINK, B_LONG | B_GLOBAL},
    {"motd", &node.motd, 0x0400, B_PATH_SYS},
    {"mushdir", std::monostate{}, 0x0040, B_PATH_SYS},
    {"name", &node.name, 0x0074, B_STRING | B_REQUIRED},
    {"newscache", &node.newsCache, 0x0385, B_SHORT},
    {"newsdir", &node.newsdir, 0x0385, B_PATH_SYS},
    {"newsgrade", &node.newsGrade, 0x0385, B_CHAR},
    {"newsserv", &node.newsServer, 0x0385, B_TOKEN | B_GLOBAL},
    {"nickname", &node.aliases, 0x0020, B_TOKEN},
    {"nodename", &node.nodename, 0x7FFF, B_TOKEN | B_REQUIRED_SYS},
    {"options", node.options, 0x7FFF, B_BOOLEAN},
    {"organization", &node.organization, 0x0074, B_STRING},
    {"pager", &node.pager, 0x0020, B_STRING},
    {"passwd", &node.passwd, 0x7FFF, B_PATH_SYS},
    {"path", &node.uuxqtpath, 0x4000, B_STRING | B_GLOBAL},
    {"permissions", &node.permissions, 0x4400, B_PATH_SYS},
    {"postmaster", &node.postmaster, 0x7FFF, B_TOKEN | B_REQUIRED_SYS},
    {"priority", std::monostate{}, 0x1000, B_STRING},
    {"prioritydelta", std::monostate{}, 0x1000, B_STRING},
    {"pubdir", &node.pubdir, 0x4400, B_PATH_SYS},
    {"replyto", &node.replyto, 0x03F5, B_TOKEN},
    {"replytolist", &node.replyToList, 0x0020, B_LIST},
    {"retrytime", &node.retryTime, 0x0400, B_SHORT | B_GLOBAL},
    {"rmail", std::monostate{}, 0x1000, B_STRING},
    {"rnews", std::monostate{}, 0x1000, B_STRING},
    {"signature", &node.signature, 0x03A5, B_TOKEN},
    {"spooldir", &node.spooldir, 0x7FFF, B_PATH_SYS},
    {"statedir", &node.statedir, 0x7FFF, B_PATH_SYS},
    {"systems", &node.systems, 0x7FFF, B_PATH_SYS},
    {"tempdir", &node.tempdir, 0x7FFF, B_PATH_SYS},
    {"tz", &node.tz, 0x7FFF, B_TOKEN},
    {"uncompress", &node.uncompress, 0x0100, B_STRING | B_GLOBAL},
    {"version", &node.version, 0x0008, B_TOKEN},
    {"vmail", &node.vmail, 0x0010, B_PATH},
    {"vornexec", &node.vornexec, 0x0400, B_PATH_SYS},
    {"vmsqueuedir", &node.vmsQueueDir, 0x0010, B_PATH},
    {"xqtrootdir", &node.xqtRootDir, 0x4000, B_PATH},
};

// B_USER_OPT entries can be set from either file, B_SYSTEM_OPT entries only at CONFIG_SYSTEM
// level. Names must be in lower case, because they are compared with lowered words, and a name
// starting with "no" could not be switched on, because that prefix is cut off first.
const ConfigOption mainOptions[] = {
    {"askcc", F_ASKCC, B_USER_OPT},
    {"autoedit", F_AUTOEDIT, B_USER_OPT},
    {"autoinclude", F_AUTOINCLUDE, B_USER_OPT},
    {"autoprint", F_AUTOPRINT, B_USER_OPT},
    {"autosign", F_AUTOSIGN, B_USER_OPT},
    {"backup", F_BACKUP, B_USER_OPT},
    {"doskey", F_DOSKEY, B_USER_OPT},
    {"dot", F_DOT, B_USER_OPT},
    {"expert", F_EXPERT, B_USER_OPT},
    {"forwardsave", F_FORWARDSAVE, B_USER_OPT},
    {"fromsep", F_FROMSEP, B_USER_OPT},
    {"imfile", F_IMFILE, B_USER_OPT},
    {"pager", F_PAGER, B_USER_OPT},
    {"purge", F_PURGE, B_USER_OPT},
    {"save", F_SAVE, B_USER_OPT},
    {"speedovermemory", F_SPEEDOVERMEMORY, B_USER_OPT},
    {"suppresscopyright", F_SUPPRESSCOPYRIGHT, B_USER_OPT},
    {"suppressbeep", F_SUPPRESSBEEP, B_USER_OPT},
    {"undelete", F_UNDELETE, B_USER_OPT},
    {"verbose", F_VERBOSE, B_USER_OPT},
    {"windows", F_WINDOWS, B_USER_OPT},
    {"bang", F_BANG, B_SYSTEM_OPT},
    {"bounce", F_BOUNCE, B_SYSTEM_OPT},
    {"collect", F_COLLECT, B_SYSTEM_OPT},
    {"directory", F_DIRECTORY, B_SYSTEM_OPT},
    {"emptypasswords", F_EMPTYPASSWORDS, B_SYSTEM_OPT},
    {"escape", F_ESCAPE, B_SYSTEM_OPT},
    {"fastnews", F_FASTNEWS, B_SYSTEM_OPT},
    {"fulltimestamps", F_FULLTIMESTAMPS, B_SYSTEM_OPT},
    {"honorcontrol", F_HONORCONTROL, B_SYSTEM_OPT},
    {"honordebug", F_HONORDEBUG, B_SYSTEM_OPT},
    {"kanji", F_KANJI, B_SYSTEM_OPT},
    {"longname", F_LONGNAME, B_SYSTEM_OPT},
    {"monocase", F_MONOCASE, B_SYSTEM_OPT},
    {"multiqueue", F_MULTIQUEUE, B_SYSTEM_OPT},
    {"multitask", F_MULTITASK, B_SYSTEM_OPT},
    {"newspanic", F_NEWSPANIC, B_SYSTEM_OPT},
    {"nns", F_NNS, B_SYSTEM_OPT},
    {"requirevalidate", F_REQUIREVALIDATE, B_SYSTEM_OPT},
    {"senddebug", F_SENDDEBUG, B_SYSTEM_OPT},
    {"shortfrom", F_SHORTFROM, B_SYSTEM_OPT},
    {"showspool", F_SHOWSPOOL, B_SYSTEM_OPT},
    {"snews", F_SNEWS, B_SYSTEM_OPT},
    {"suppressemptypassword", F_SUPPRESSEMPTYPASSWORD, B_SYSTEM_OPT},
    {"suppressfrom", F_SUPPRESSFROM, B_SYSTEM_OPT},
    {"suppresslogininfo", F_SUPPRESSLOGININFO, B_SYSTEM_OPT},
    {"symmetricgrades", F_SYMMETRICGRADES, B_SYSTEM_OPT},
    {"syslog", F_SYSLOG, B_SYSTEM_OPT},
};

// A prefix that may stand before a keyword, as in "os2.tempdir=...", and the bit that is looked up
// in environmentSet.
struct EnvName {
  const char *name;
  uint32_t bit;
};

// Two spellings may share a bit: "win32" and "32bitwin" are both 0x0100 and so are skipped or
// applied together.
const EnvName envNames[] = {
    {"dos", 0x0002},      {"16bit", 0x0008},    {"32bit", 0x0004}, {"32bitos2", 0x0040},
    {"16bitos2", 0x0020}, {"os2", 0x0010},      {"win32", 0x0100}, {"win16", 0x0200},
    {"32bitwin", 0x0100}, {"16bitwin", 0x0200}, {"win", 0x0080},
};

// The running program's environment set: "32bit", "os2" and "32bitos2".
constexpr uint32_t environmentSet = 0x0054;

// Applied from first to last, so where several variables feed one keyword the last one that is set
// and not empty stays: with LOGNAME and USER both set, mailbox ends as the value of USER.
const EnvVariable envVariables[] = {
    {"EDITOR", "editor"},   {"HOME", "home"},       {"NAME", "name"},    {"HOSTNAME", "nodename"},
    {"MAILBOX", "mailbox"}, {"LOGNAME", "mailbox"}, {"USER", "mailbox"}, {"USERNAME", "mailbox"},
    {"TEMP", "tempdir"},    {"TMP", "tempdir"},     {"TZ", "tz"},
};

// Numbers below which a keyword's value makes no sense: such a value is
// reported and the value in force stays.
struct LeastValue {
  const char *keyword;
  // Inclusive: a value equal to it is stored.
  long least;
};
const LeastValue leastValues[] = {
    {"maxfilesize", 1},                           // 0 or less would refuse every received file
    {"executewait", 1},                           // days a job waits for its files
    {"expirework", 1},      {"expirefailed", 1},  // days queued or failed work stays
    {"deadneighbour", 0},                         // hours of failed calls told; 0: never
    {"executetimeout", 1},                        // seconds a command may run
    {"maximumvornexec", 0}, {"freespace", 0},     // MiB a received file must leave free
    {"maxrefusals", 0},     {"maxcalltime", 0},  {"idletime", 0},  // 0: no limit
};

// The carriage return is included so that a word at the end of a line closed by CR LF comes out
// without it.
constexpr const char *separators = " \t\n\r";

// The named file and line readConfigFile reads, which its warnings name;
// no file while a line is applied alone (the environment's, a test's).
struct ReadPosition {
  // Borrowed from the caller of readConfigFile, not copied; it is cleared before that function
  // returns, so it cannot outlive the name.
  const char *file = nullptr;
  unsigned line = 0;
};
// Shared state that spares the parsing functions a position argument. It allows one file to be
// read at a time: a nested readConfigFile would leave the outer one without a position for the
// rest of its line.
ReadPosition readPosition;

// The attribute makes the compiler check the arguments of each call against its format string.
void warn(const char *format, ...) __attribute__((format(printf, 1, 2)));
void warn(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vconfigWarning(readPosition.file, readPosition.line, format, args);
  va_end(args);
}

// Gives the text up to the first separator: " 30 days" starts at 1, ends at 3 and yields "30". A
// value of separators alone yields an empty string, which the callers treat as no value given.
std::string firstWord(const std::string &value) {
  const size_t start = value.find_first_not_of(separators);
  if (start == std::string::npos) return {};
  const size_t end = value.find_first_of(separators, start);
  return value.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The value a number row holds now.
long valueInForce(const ConfigEntry &row) {
  // get_if gives a pointer to the pointer kept in the variant, hence the two dereferences. A row
  // of another type gives 0.
  if (auto *target = std::get_if<int32_t *>(&row.variable)) return **target;
  if (auto *target = std::get_if<int16_t *>(&row.variable)) return **target;
  return 0;
}

// Stores a value by the row's kind; false when the value was rejected.
bool storeValue(ConfigEntry &row, const std::string &value, int level,
                std::span<const ConfigOption> options) {
  // The kinds are tested in a fixed order and the first that matches decides. A false result keeps
  // applyConfigLine from marking the row as found.
  const uint32_t flag = row.flag;
  if (flag & B_BOOLEAN) {
    auto *flags = std::get_if<unsigned char *>(&row.variable);
    // A null here means that the row's kind and the type of its variable disagree. That is a
    // mistake in the table, not in the user's file, so it ends in BUGOUT instead of a warning.
    if (flags == nullptr) BUGOUT();
    // The options are switched one by one, and the line counts as stored even when some of its
    // words were unknown.
    setConfigOptions(value, level, options, *flags);
    return true;
  }
  if (flag & (B_SHORT | B_LONG)) {
    // Only the first word counts: "maxcalltime=60 minutes" stores 60.
    const std::string word = firstWord(value);
    if (word.empty()) {
      // Nothing to convert: keep the previous value, as for the other kinds.
      warn("No parameter given for keyword \"%s\", ignored.", row.keyword);
      return false;
    }
    long number = 0;
    bool rejected = false;
    // strtol also returns 0 for text without digits, so a real zero has to be recognised by its
    // spelling. "00" or "0x10" therefore is reported as not convertible, while "12abc" passes as
    // 12.
    if (word != "0") {
      number = strtol(word.c_str(), nullptr, 10);
      if (number == 0) {
        warn("Unable to convert \"%s\" value \"%s\" to integer", row.keyword, word.c_str());
        rejected = true;
      }
    }
    // A number the variable cannot hold would wrap around (a huge timeout
    // turning negative): the value in force stays.
    const bool isLong = (flag & B_LONG) != 0;
    // Both limits are allowed values. For a B_SHORT row 32767 is stored and 40000 is refused.
    const long lowest = isLong ? INT32_MIN : INT16_MIN;
    const long highest = isLong ? INT32_MAX : INT16_MAX;
    // Empty for a keyword without a minimum of its own; such a row takes negative numbers down to
    // the limit of its type.
    const std::optional<long> least = leastValue(row.keyword);
    // strtol answers LONG_MAX or LONG_MIN when the text overflows. Where long has 32 bits these
    // equal the limits of a B_LONG row, so the comparison with the range alone would let an
    // overflow through.
    if (!rejected && (number < lowest || number > highest || number == LONG_MAX || number == LONG_MIN ||
                      (least && number < *least))) {
      warn("Keyword \"%s\" value \"%s\" is out of range, using %ld", row.keyword, word.c_str(),
           valueInForce(row));
      return false;
    }
    if (isLong) {
      auto *target = std::get_if<int32_t *>(&row.variable);
      if (target == nullptr) BUGOUT();
      **target = static_cast<int32_t>(number);
    } else {
      auto *target = std::get_if<int16_t *>(&row.variable);
      if (target == nullptr) BUGOUT();
      **target = static_cast<int16_t>(number);
    }
    return !rejected;
  }
  if (flag & (B_LIST | B_CLIST)) {
    auto *target = std::get_if<StringList *>(&row.variable);
    if (target == nullptr) BUGOUT();
    // A copy, because a B_CLIST value has its colons turned into blanks before splitting: "/a:/b
    // /c" gives three words.
    std::string text = value;
    if (flag & B_CLIST)
      for (char &c : text)
        if (c == ':') c = ' ';
    const std::vector<std::string> words = splitArgs(text);
    // At most 99 words are accepted; a longer list ends in BUGOUT and is not cut short.
    if (words.size() >= 100) BUGOUT();
    if (words.empty()) {
      warn("No parameters given for keyword \"%s\"", row.keyword);
      return false;
    }
    // Built aside and moved in whole, so a second line for the same keyword replaces the earlier
    // list and does not add to it.
    StringList list;
    list.reserve(words.size());
    for (const std::string &w : words) list.push_back(w.empty() ? "" : NEWSTR(w.c_str()));
    **target = std::move(list);
    return true;
  }

  // Character, word and text kinds.
  const size_t start = value.find_first_not_of(' ');
  // Only spaces at the front are cut. A B_STRING value keeps its inner blanks, so "organization=
  // Some Club" stores "Some Club".
  std::string text = start == std::string::npos ? std::string() : value.substr(start);
  if (flag & (B_CHAR | B_TOKEN)) text = firstWord(text);
  if (text.empty()) {
    warn("No parameter given for keyword \"%s\", ignored.", row.keyword);
    return false;
  }
  // Runs on the trimmed text, before it is stored. A path that normalizes to nothing is refused
  // without a warning from here, and the old value stays.
  if (flag & B_NORMAL) {
    text = Normalize(text.c_str());
    if (text.empty()) return false;
  }
  if (flag & B_CHAR) {
    auto *target = std::get_if<char *>(&row.variable);
    if (target == nullptr) BUGOUT();
    // A longer word is refused, not shortened: "mailgrade=AB" leaves the old character in force.
    if (text.size() > 1) {
      warn("Keyword %s value \"%s\" length exceeds one character", row.keyword, text.c_str());
      return false;
    }
    **target = text[0];
    return true;
  }
  // Only the pointer is replaced; the string it pointed to is not freed here, so another variable
  // that shares it keeps its text.
  auto *target = std::get_if<const char **>(&row.variable);
  if (target == nullptr) BUGOUT();
  **target = NEWSTR(text.c_str());
  return true;
}

}  // namespace

// The result is optional because 0 is a real minimum: "freespace" refuses -1, while a keyword
// missing from leastValues has no such bound. Letter case is ignored.
std::optional<long> leastValue(const char *keyword) {
  for (const LeastValue &row : leastValues)
    if (equalNoCase(keyword, row.keyword)) return row.least;
  return std::nullopt;
}

// The span is writable and shows the live table, so a caller sees and can change the same B_FOUND
// marks that loading uses.
std::span<ConfigEntry> configTable() { return mainTable; }
std::span<const ConfigOption> configOptionTable() { return mainOptions; }

// The order of the tests matters, since a row carries several flags. "folders" has a path kind but
// no variable, so it is reported as ignored before its kind is looked at. Keep the order in step
// with storeValue, or the kind told here will differ from how a value is stored.
ValueKind valueKind(const ConfigEntry &row) {
  if (row.flag & B_OBSOLETE) return ValueKind::obsolete;
  if (std::holds_alternative<std::monostate>(row.variable)) return ValueKind::ignored;
  if (row.flag & B_BOOLEAN) return ValueKind::options;
  if (row.flag & B_LONG) return ValueKind::longNumber;
  if (row.flag & B_SHORT) return ValueKind::number;
  if (row.flag & B_CLIST) return ValueKind::pathList;
  if (row.flag & B_LIST) return ValueKind::list;
  if (row.flag & B_CHAR) return ValueKind::character;
  if (row.flag & B_STRING) return ValueKind::text;
  if (row.flag & B_NORMAL) return ValueKind::path;
  return ValueKind::word;
}

// Compares letter case exactly; applyConfigLine passes a lowered prefix without its dot. "os2" is
// 0x0010, which 0x0054 contains, so it applies; "win32" is 0x0100, which it does not, so it is
// skipped.
EnvironmentUse environmentUse(std::string_view prefix) {
  for (const EnvName &e : envNames)
    if (prefix == e.name)
      return (e.bit & environmentSet) != 0 ? EnvironmentUse::applies : EnvironmentUse::skipped;
  return EnvironmentUse::unknown;
}

// The pointers lead to string literals and stay valid after the vector is gone.
std::vector<const char *> environmentNames() {
  std::vector<const char *> names;
  for (const EnvName &e : envNames) names.push_back(e.name);
  return names;
}

std::span<const EnvVariable> configEnvironmentVariables() { return envVariables; }

// Changes just the options named in value and leaves the others as they were: "NoDot verbose"
// clears F_DOT and sets F_VERBOSE. The array at flags must reach to the highest position in
// options.
void setConfigOptions(const std::string &value, int level, std::span<const ConfigOption> options,
                      unsigned char *flags) {
  const std::string lowered = toLower(value);
  size_t pos = 0;
  for (;;) {
    pos = lowered.find_first_not_of(separators, pos);
    if (pos == std::string::npos) break;
    size_t end = lowered.find_first_of(separators, pos);
    if (end == std::string::npos) end = lowered.size();
    const std::string word = lowered.substr(pos, end - pos);
    // The positions were found in the lowered copy, so this relies on toLower keeping the length.
    // The warning then shows the word as it was typed.
    const std::string original = value.substr(pos, end - pos);
    pos = end;

    // A bare "no" has nothing left to negate and is looked up as a name.
    const bool negate = word.size() > 2 && word.compare(0, 2, "no") == 0;
    const std::string name = negate ? word.substr(2) : word;
    bool found = false;
    for (const ConfigOption &option : options) {
      // A system option in a user file is passed over and so stays not found, which is why the
      // warning below speaks of both cases.
      if ((option.bits & B_SYSTEM_OPT) && level != CONFIG_SYSTEM) continue;
      if (name == option.name) {
        flags[option.position] = negate ? 0 : 1;
        found = true;
        break;
      }
    }
    if (!found) warn("Invalid or system option '%s' specified", original.c_str());
  }
}

// Returns false only for an unknown keyword or environment prefix; a missing "=" or a refused
// value has already been reported and gives true. On return with an "=" found, line holds just the
// lowered name, which the caller puts in its own warning. A program of 0 stands for every program.
bool applyConfigLine(std::string &line, int level, uint32_t program, std::span<ConfigEntry> table,
                     std::span<const ConfigOption> options) {
  const size_t equals = line.find('=');
  if (equals == std::string::npos) {
    warn("Missing equals sign after keyword \"%s\", ignored", line.c_str());
    return true;
  }
  // Split at the first "=", so the value may hold more of them. It must be copied before line is
  // overwritten below.
  const std::string value = line.substr(equals + 1);
  std::string keyword = toLower(line.substr(0, equals));
  line = keyword;  // the line now ends at the "="

  EnvironmentUse use = EnvironmentUse::applies;
  std::string envName;
  // For "os2.tempdir=/tmp" the prefix is "os2" and the keyword looked up is "tempdir".
  const size_t dot = keyword.find('.');
  if (dot != std::string::npos) {
    envName = keyword.substr(0, dot);
    keyword = keyword.substr(dot + 1);
    use = environmentUse(envName);
    if (use == EnvironmentUse::unknown) {
      warn("Unknown environment \"%s\", keyword \"%s\" ignored", envName.c_str(), keyword.c_str());
      // Makes the caller's warning name the unknown prefix instead of the whole keyword.
      line = envName;
      return false;
    }
  }

  for (ConfigEntry &row : table) {
    // The first row that matches settles the line, so a second row with the same keyword would
    // never be reached.
    if (!equalNoCase(keyword, row.keyword)) continue;
    bool stored = true;
    if (use == EnvironmentUse::skipped) {
      printmsg(2, "%s-environment keyword \"%s\" skipped.", toUpper(envName).c_str(), keyword.c_str());
    } else if (row.flag & B_OBSOLETE) {
      printmsg(2, "Obsolete keyword \"%s\" ignored.", keyword.c_str());
    } else if (!std::holds_alternative<std::monostate>(row.variable)) {
      // A keyword without a variable is accepted and not stored.
      if ((row.flag & B_GLOBAL) && level != CONFIG_SYSTEM)
        warn("User specified system keyword \"%s\" ignored.", keyword.c_str());
      else if (program == 0 || (row.programs & program) != 0)  // not another program's keyword
        stored = storeValue(row, value, level, options);
    }
    // The mark means that the keyword was given and not refused, not that a value was stored:
    // lines skipped for another environment or program set it too. Only a false from storeValue
    // leaves it as it was.
    if (stored) row.flag |= B_FOUND;
    return true;
  }
  return false;
}

// Reads to the end of the stream and leaves closing it to the caller. The result is false only
// when a line was dropped for its length or a NUL character; unknown keywords and refused values
// are warned about but do not change it.
bool readConfigFile(FILE *stream, int level, uint32_t program, std::span<ConfigEntry> table,
                    std::span<const ConfigOption> options, const char *fileName) {
  const char *shownName = fileName != nullptr ? fileName
                                              : (level == CONFIG_USER     ? "user configuration"
                                                 : level == CONFIG_SYSTEM ? "system configuration"
                                                                          : "configuration file");
  // getline allocates and enlarges this buffer and uses it again for each line, so it starts as
  // null with size 0 and is freed once, after the loop.
  char *buffer = nullptr;
  size_t room = 0;
  ssize_t got;
  unsigned lineNumber = 0;
  bool clean = true;
  while ((got = getline(&buffer, &room, stream)) >= 0) {
    ++lineNumber;
    // Set before any check, so that each warning about this line carries its number. Comments and
    // blank lines are counted as well.
    readPosition = ReadPosition{fileName, lineNumber};
    size_t length = static_cast<size_t>(got);
    // The limit applies to the text without its newline, so a line of exactly CONFIG_LINE_LIMIT
    // characters is still read.
    if (length > 0 && buffer[length - 1] == '\n') --length;
    // A line the reader cannot hold is dropped whole: no part of it may
    // become a setting of its own.
    if (length > CONFIG_LINE_LIMIT) {
      warn("%s line %u is longer than %zu characters, ignored", shownName, lineNumber, CONFIG_LINE_LIMIT);
      clean = false;
      continue;
    }
    // Later steps pass the text on as C strings, which would end at the NUL and silently lose the
    // rest of the value.
    if (memchr(buffer, '\0', length) != nullptr) {
      warn("%s line %u holds a NUL character, ignored", shownName, lineNumber);
      clean = false;
      continue;
    }
    // Tested before blanks are cut, so only a "#" in the first column starts a comment; an
    // indented one is handled as a setting.
    if (buffer[0] == '#') continue;
    std::string text(buffer, length);
    const size_t start = text.find_first_not_of(" \t\n\r\f\v");
    if (start == std::string::npos) continue;
    std::string line = text.substr(start);
    if (!applyConfigLine(line, level, program, table, options)) {
      warn("Unknown keyword \"%s\" in %s configuration file ignored", (text.substr(0, start) + line).c_str(),
           level == CONFIG_USER ? "user" : "system");
    }
  }
  free(buffer);
  // Warnings from lines applied alone after this must not name the file just read, and its name
  // may no longer exist.
  readPosition = ReadPosition{};
  return clean;
}

// True for a set-user-ID or set-group-ID run by someone else. The ids are asked for on each call,
// so the answer changes if the process gives up its rights.
bool privilegedRun() { return getuid() != geteuid() || getgid() != getegid(); }

// The ids tell how the process stands now, while secure_getenv goes by how it was started; either
// can make a variable that is set read as null.
const char *configEnvironment(const char *name) { return privilegedRun() ? nullptr : secure_getenv(name); }

// Fails only when an ordinary run lacks VORNSYSRC. An empty userFile is not an error: it leaves
// loadConfiguration to build the name from the mailbox.
bool readConfigEnvironment(std::string &systemFile, std::string &userFile) {
  if (privilegedRun()) {
    // Whoever runs a program with another user's rights must not choose
    // its configuration: the system's, and the user configuration of the
    // account that runs the daemon, beside it.
    systemFile = defaultSystemConfiguration;
    userFile = defaultDaemonUserConfiguration;
    return true;
  }
  const char *sys = configEnvironment("VORNSYSRC");
  if (sys == nullptr) {
    printf("environment variable %s must be specified\n", "VORNSYSRC");
    return false;
  }
  systemFile = sys;
  const char *usr = configEnvironment("VORNUSRRC");
  userFile = usr != nullptr ? usr : "";
  // Done before anything is loaded, so the messages of loadConfiguration already follow this
  // level. Text that is no number gives 0.
  if (const char *debug = configEnvironment("VORNDEBUG")) debugLevel = atoi(debug);
  return true;
}

namespace {

// "user 1000 (alice)", or "user 4242" for a number without an account.
std::string ownerText(uid_t uid) {
  std::string text = "user " + std::to_string(static_cast<unsigned long>(uid));
  struct passwd entry;
  struct passwd *found = nullptr;
  char buffer[1024];
  // An entry that does not fit the buffer makes the call fail, and the text then holds the number
  // alone.
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
    text += std::string(" (") + found->pw_name + ")";
  return text;
}

}  // namespace

// Judges the open file through its descriptor and not its name, so the file examined is the one
// that will be read even if the name is given to another meanwhile. Callers must therefore open
// first, ask here, and read only after a true result. Each refusal has been reported when it
// returns.
bool trustedConfigFile(FILE *file, const char *name) {
  struct stat st;
  if (fstat(fileno(file), &st) != 0) {
    PRINTERR(name);
    return false;
  }
  // Keeps the nine permission bits, which the messages show in octal, such as 664.
  const unsigned mode = static_cast<unsigned>(st.st_mode & 0777);
  const std::string owner = ownerText(st.st_uid);
  const ConfigFileTrust trust = judgeConfigFile(st);
  if (trust == ConfigFileTrust::writableByOthers) {
    printmsg(0, "Configuration file \"%s\" (owner %s) can be written by group or others (mode %03o): refused",
             name, owner.c_str(), mode);
    return false;
  }
  if (trust == ConfigFileTrust::foreignOwner) {
    printmsg(0,
             "Configuration file \"%s\" (mode %03o) is owned by %s, neither this program's user (%lu) nor "
             "root: refused",
             name, mode, owner.c_str(), static_cast<unsigned long>(geteuid()));
    return false;
  }
  return true;
}

void resetConfiguration() {
  // The order matters: the B_FOUND marks live in the table and would survive the new node, and the
  // other modules keep their old settings until applyConfiguration hands them the defaults.
  forgetEarlyWarnings();
  resetConfigStrings(mainTable);
  node = NodeConfig{};
  applyConfiguration();
}

void resetConfigStrings(std::span<ConfigEntry> table) {
  for (ConfigEntry &row : table) {
    row.flag &= ~B_FOUND;
    // Clears text and lists only; numbers, characters and option flags keep their values, though
    // every row loses its B_FOUND mark.
    if (!(row.flag & (B_STRING | B_CLIST | B_LIST | B_TOKEN))) continue;
    if (auto *s = std::get_if<const char **>(&row.variable)) **s = nullptr;
    if (auto *l = std::get_if<StringList *>(&row.variable)) (*l)->clear();
  }
}

// Goes through the whole table without stopping, so one run reports every missing keyword. Without
// who, the message names the file that may hold it: "home" is reported as a User parameter,
// "nodename" as a System one. A keyword supplied by the environment counts as found.
bool requiredFound(std::span<const ConfigEntry> table, const char *who) {
  bool found = true;
  for (const ConfigEntry &row : table) {
    if ((row.flag & B_REQUIRED) && !(row.flag & B_FOUND)) {
      printmsg(0, "%s configuration parameter \"%s\" must be set.",
               who != nullptr          ? who
               : (row.flag & B_GLOBAL) ? "System"
                                       : "User",
               row.keyword);
      found = false;
    }
  }
  return found;
}

// Returns false when a file cannot be opened or is refused, and also when a required keyword is
// missing, though in that last case node has been completed. The order of the steps is what gives
// the sources their precedence.
bool loadConfiguration(uint32_t program) {
  logStream = stdout;
  std::string systemFile, userFile;
  if (!readConfigEnvironment(systemFile, userFile)) return false;

  // A privileged run gets null for each of these, so its settings come from the files alone.
  for (const EnvVariable &e : envVariables) {
    const char *value = configEnvironment(e.variable);
    if (value == nullptr) continue;
    std::string line = std::string(e.keyword) + "=" + value;
    printmsg(5, "Inserting environment variable %s as %s", value, line.c_str());
    // Uses the system level because HOSTNAME feeds "nodename", which a user line may not set. A
    // false result can only mean that envVariables names a keyword missing from mainTable.
    if (!applyConfigLine(line, CONFIG_SYSTEM, program, mainTable, mainOptions)) {
      printmsg(0, "Internal error: Invalid keyword %s", e.keyword);
      BUGOUT();
    }
  }

  // On a first load the mailbox can only come from the environment here, since no file has been
  // read: USER=uucp leads to "uucp.rc". Without a mailbox the name stays empty and no user file is
  // read.
  if (userFile.empty() && node.mailbox != nullptr) {
    userFile = std::string(node.mailbox) + ".rc";
    printmsg(2, "Using VORNUSRRC=%s", userFile.c_str());
  }

  const std::string systemName = Normalize(systemFile.c_str());
  const size_t slash = systemName.rfind('/');
  if (slash == std::string::npos) {
    printmsg(0, "No path name in VORNSYSRC: %s", systemFile.c_str());
    BUGOUT();
  }
  // A file directly under the root has its slash at 0 and would give an empty directory, so "/" is
  // used; "/etc/vorn/sys.rc" gives "/etc/vorn".
  const std::string confdir = Normalize(slash == 0 ? "/" : systemName.substr(0, slash).c_str());
  // Set before the system file is read, so a confdir line in that file can still replace it.
  node.confdir = NEWSTR(confdir.c_str());

  FilePtr sys = openFile(systemName.c_str(), "r");
  if (!sys) {
    printmsg(0, "Cannot open system configuration file \"%s\"", systemName.c_str());
    PRINTERR(systemName.c_str());
    return false;
  }
  if (!trustedConfigFile(sys.get(), systemName.c_str())) return false;

  // Each return from here on has to call PopDir first, as the two early ones below do.
  PushDir(node.confdir);
  readConfigFile(sys.get(), CONFIG_SYSTEM, program, mainTable, mainOptions, systemName.c_str());
  sys.reset();
  // Puts the system file's settings into force before the user file is opened; the call at the end
  // adds what the user file and the defaults changed.
  applyConfiguration();

  // A privileged run's user configuration is optional: its values may
  // stand in the system configuration.
  if (!userFile.empty() && privilegedRun() && access(Normalize(userFile.c_str()).c_str(), F_OK) != 0)
    userFile.clear();
  if (!userFile.empty()) {
    const std::string userName = Normalize(userFile.c_str());
    FilePtr usr = openFile(userName.c_str(), "r");
    if (!usr) {
      printmsg(0, "Cannot open user configuration file \"%s\"", userName.c_str());
      PopDir();
      return false;
    }
    if (!trustedConfigFile(usr.get(), userName.c_str())) {
      PopDir();
      return false;
    }
    readConfigFile(usr.get(), CONFIG_USER, program, mainTable, mainOptions, userName.c_str());
  }

  if (isatty(STDOUT_FILENO) && !node.options[F_SUPPRESSCOPYRIGHT])
    printf("%s %s: UUCP transfer node for mail and news.\n", productName, versionText);

  // Judged before the defaults below, which set no B_FOUND marks. The result is kept and returned
  // last, so the defaults, the time zone and PopDir are still dealt with after a failure.
  const bool success = requiredFound(mainTable);

  struct Derived {
    // The address of the member, so that the loop can test it and fill it in.
    const char **variable;
    const char *name;
  };
  // Relative names, used only where no source gave a path. They are normalized while the directory
  // pushed above is still in effect, so this belongs before PopDir.
  const Derived derived[] = {
      {&node.archivedir, "archive"}, {&node.maildir, "mail"},   {&node.newsdir, "news"},
      {&node.pubdir, "public"},      {&node.spooldir, "spool"}, {&node.tempdir, "tmp"},
      {&node.systems, "systems"},    {&node.passwd, "passwd"},  {&node.permissions, "permissn"},
  };
  for (const Derived &d : derived)
    if (*d.variable == nullptr) *d.variable = NEWSTR(Normalize(d.name).c_str());
  // What the programs keep between runs stays beside the configuration
  // unless statedir moves it.
  if (node.statedir == nullptr) node.statedir = node.confdir;

  // tzset reads TZ, so it must follow setenv. Without a configured tz it takes up whatever TZ the
  // process already has.
  if (node.tz != nullptr) setenv("TZ", node.tz, 1);
  tzset();

  PopDir();
  applyConfiguration();
  return success;
}

// Passes on the values as they stand at the time of the call, so code that changes one of these
// options in node later must call it again.
void applyConfiguration() {
  setFileSettings(FileSettings{node.options[F_MULTITASK] != 0, node.options[F_UNDELETE] != 0, node.tempdir,
                               node.spooldir, node.pubdir});
  setBeepSuppressed(node.options[F_SUPPRESSBEEP] != 0);
  // The option is turned round here: strings are shared unless speedovermemory is set.
  setPoolSharing(node.options[F_SPEEDOVERMEMORY] == 0);
  setLogForm(node.options[F_FULLTIMESTAMPS] ? LogForm::full : LogForm::classic);
}
