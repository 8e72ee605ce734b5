/*
 * Checks a node's configuration without starting the daemon and collects errors and warnings, each
 * with file, line and hint. Checker::run reads the environment, the system file and the user file
 * into shared tables of values and options; the checks of SYSTEMS, passwd and PERMISSIONS then
 * look things up there. Their order matters: PERMISSIONS entries are compared with the systems and
 * accounts gathered by the two checks before it. Modem files are read when first named and
 * remembered. reportCheck prints the findings and turns them into an exit status.
 */
#include "config_check.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "call_window.h"
#include "config/config_file.h"
#include "config/file_trust.h"
#include "config/modem_settings.h"
#include "files/files.h"
#include "lines/line.h"
#include "nearest_word.h"
#include "protocols/protocol.h"
#include "support/string_util.h"
#include "tables/permissions.h"
#include "exec/command_policy.h"

namespace {

// The longest lengths accepted: a SYSTEMS line of 4095 characters passes and one of 4096 is
// reported. The PERMISSIONS limit is applied to the joined entry with the blank that
// checkPermissions adds, so 16382 characters of text just fit.
constexpr size_t systemsLineLimit = 4095;
constexpr size_t permissionsEntryLimit = 16383;
constexpr size_t matchWindow = 64;  // the longest expect string

std::string lower(std::string_view text) { return toLower(text); }

std::string trimRight(std::string text) {
  while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// Gives an empty string for a value that is empty or all blanks, which callers use as the sign
// that nothing was set.
std::string firstWord(const std::string &value) {
  std::istringstream words(value);
  std::string word;
  words >> word;
  return word;
}

// "/a/b/../c" -> "/a/c"; the path is absolute.
std::string normalizePath(const std::string &path) {
  // Works on the text alone and does not follow symbolic links. A ".." at the root is dropped, so
  // "/../a" becomes "/a", and a path with no parts left becomes "/".
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(path);
  while (std::getline(in, part, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const std::string &p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

std::string currentDirectory() {
  char buffer[4096];
  return getcwd(buffer, sizeof buffer) != nullptr ? buffer : "/";
}

// An absolute path ignores the base. An empty path gives the base itself, since the slash added at
// the end is lost in normalizing.
std::string resolve(const std::string &path, const std::string &base) {
  if (!path.empty() && path[0] == '/') return normalizePath(path);
  return normalizePath(base + "/" + path);
}

// Keeps messages short: 14 words with the default limit come out as the first 12 and " ...".
std::string joinWords(const std::vector<std::string> &words, size_t limit = 12) {
  std::string out;
  for (size_t i = 0; i < words.size() && i < limit; ++i) out += (i ? " " : "") + words[i];
  if (words.size() > limit) out += " ...";
  return out;
}

// Empty elements are dropped, so "a::b:" gives a and b. Callers rely on this when they look at the
// first character of an element without testing its length.
std::vector<std::string> colonList(const std::string &text) {
  std::vector<std::string> names;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, ':'))
    if (!part.empty()) names.push_back(part);
  return names;
}

// "$id$salt$hash", the form crypt(3) gives.
bool cryptForm(const std::string &password) {
  // Tests the shape only. In "$6$ab$xyz" the id ends at index 2 and a third '$' follows at 5, so
  // it passes; "$$ab$" fails because its id is empty (idEnd is 1).
  if (password.size() < 2 || password[0] != '$') return false;
  const size_t idEnd = password.find('$', 1);
  return idEnd != std::string::npos && idEnd > 1 && password.find('$', idEnd + 1) != std::string::npos;
}

// Calls visit(number, line) for each line of the file, without its line
// end (a carriage return before it too); false when it cannot be opened.
template <typename Visit>
bool eachLine(FILE *stream, Visit visit) {
  // A null stream is accepted here so that callers can pass the result of a failed open straight
  // in and get false back.
  if (stream == nullptr) return false;
  char *buffer = nullptr;
  size_t room = 0;
  int number = 0;
  // getline allocates the buffer and enlarges it when a line needs more room, so there is no
  // length limit here; the one buffer serves all lines and is freed after the loop.
  for (ssize_t got; (got = getline(&buffer, &room, stream)) >= 0;) {
    std::string line(buffer, static_cast<size_t>(got));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // Counted from 1, which leaves 0 free to mean "no particular line" in a finding.
    visit(++number, line);
  }
  free(buffer);
  return true;
}

// The "e" sets close-on-exec, so a program started while the file is open does not inherit it.
FilePtr openForReading(const std::string &path) { return FilePtr(fopen(path.c_str(), "re")); }

// The pointer leads into the caller's table and is good only as long as that table is.
const ConfigEntry *findKeyword(std::span<const ConfigEntry> table, const std::string &keyword) {
  for (const ConfigEntry &row : table)
    if (equalNoCase(keyword, row.keyword)) return &row;
  return nullptr;
}

std::vector<const char *> keywordNames(std::span<const ConfigEntry> table) {
  std::vector<const char *> names;
  for (const ConfigEntry &row : table) names.push_back(row.keyword);
  return names;
}

// Recognizes the row by the variable it fills and not by its keyword. get_if gives null for a row
// that holds another kind of variable, so the address is compared only where the types match.
bool isRetryRow(const ConfigEntry &row) {
  const auto *target = std::get_if<int16_t *>(&row.variable);
  return target != nullptr && *target == &node.retryTime;
}

// "protocols are gGfv on any line, et on network links only", from the
// daemon's protocol table.
std::string protocolHint() {
  std::string anyLine, networkOnly;
  // Each letter goes to one of the two strings, chosen by the conditional on the left of +=.
  // findProtocol's result is used without a null test, so every letter offered must have a row in
  // the protocol table.
  for (const char letter : protocolOffer(true))
    (findProtocol(letter)->networkOnly ? networkOnly : anyLine) += letter;
  return "protocols are " + anyLine + " on any line" +
         (networkOnly.empty() ? std::string() : ", " + networkOnly + " on network links only");
}

bool contains(std::span<const char *const> list, const std::string &word, bool ignoreCase) {
  for (const char *entry : list)
    if (ignoreCase ? equalNoCase(word, entry) : word == entry) return true;
  return false;
}

struct Value {
  std::string text;
  std::string file;
  int line = 0;
};

// What later checks need to know of one modem file. The defaults describe a serial line with the
// internal suite and stay in force when the file names no suite or an unknown one; exists stays
// false when the file could not be read.
struct ModemInfo {
  bool exists = false;
  std::string path;
  std::string suite = "internal";
  bool network = false;
  bool command = false;  // sets "command" (the program suite's program)
  std::string device;
};

// Holds the fields of the first SYSTEMS line for a name; further lines for the same system only
// raise the count.
struct SystemInfo {
  std::string name, window, modem, protocols;
  int lines = 0;
};

// One object serves one run: the findings, tables and counters below fill up as run goes through
// its steps and are not reset.
class Checker {
 public:
  CheckResult run();

 private:
  void error(const std::string &file, int line, const std::string &message, const std::string &hint = {}) {
    result_.findings.push_back({Severity::error, file, line, message, hint});
    ++result_.errors;
  }
  void warning(const std::string &file, int line, const std::string &message, const std::string &hint = {}) {
    result_.findings.push_back({Severity::warning, file, line, message, hint});
    ++result_.warnings;
  }

  enum Level { systemLevel, userLevel, modemLevel };
  // Reads a keyword=value file with the daemon's keyword table; each
  // accepted value goes to store.
  bool readKeywordFile(const std::string &path, Level level, std::span<const ConfigEntry> table,
                       std::map<std::string, Value> &store, std::map<std::string, bool> &options);
  void checkValue(const std::string &file, int line, const ConfigEntry &row, const std::string &value,
                  Level level, std::map<std::string, bool> &options);
  void checkOptions(const std::string &file, int line, const std::string &value, Level level,
                    std::map<std::string, bool> &options);
  void readEnvironment();
  std::optional<std::string> value(const std::string &keyword) const;
  std::string path(const std::string &keyword, const char *fallback) const;
  void checkRequired();
  void checkSystems();
  void checkSystemsLine(const std::string &file, int number, const std::string &line);
  const ModemInfo &modem(const std::string &name, const std::string &file, int line);
  void checkPasswd();
  void checkPermissions();
  void checkOwnership(const std::string &file, FILE *stream);
  void findDaemonAccount();
  void checkReadableSecrets(const std::string &file, FILE *stream, int passwordLine);
  void checkDaemonWritable();
  void checkPermissionEntry(const std::string &file, int line, const std::string &entry);
  void checkDirectories(const std::string &file, int line, const std::string &keyword,
                        const std::string &list, const std::string &pubdir,
                        std::set<std::pair<std::string, bool>> &seen, bool write);
  void summarize();

  CheckResult result_;
  // Must stay declared before modemRows_: members are initialized in the order of declaration, and
  // the rows hold pointers into this object.
  ModemSettings modemScratch_;                              // what the modem table's rows point at
  const ModemTable modemRows_ = modemTable(modemScratch_);  // only read for names and kinds
  std::string confdir_;
  std::string systemFile_;
  std::string userFile_;
  // Filled from the environment, then the system file, then the user file; a later value replaces
  // an earlier one together with its origin.
  std::map<std::string, Value> values_;  // by lower-case keyword
  std::map<std::string, bool> options_;
  // Keyed by the name exactly as written. Being a std::map, it keeps references to its elements
  // good while others are added, which modem() depends on.
  std::map<std::string, ModemInfo> modems_;
  std::vector<SystemInfo> systems_;    // in SYSTEMS order, one per system
  std::set<std::string> systemNames_;  // lower case
  std::vector<std::string> accounts_;
  std::set<std::string> accountNames_;  // lower case
  std::set<std::string> logins_;        // LOGNAMEs of PERMISSIONS
  std::set<std::string> machines_;      // MACHINEs of PERMISSIONS
  bool otherEntry_ = false;
  int permissionEntries_ = 0;
  bool passwdRead_ = false;
  // The account the daemon runs as: the one running this check, or, for
  // root, the spool directory's owner (the package's uucp). Unknown when
  // root owns the spool too.
  bool daemonKnown_ = false;
  // Says something only when daemonKnown_ is true; the group below is set by findDaemonAccount in
  // either case and is also used without that flag.
  uid_t daemonUser_ = 0;
  gid_t daemonGroup_ = 0;
  int systemsPasswordLine_ = 0;  // the first SYSTEMS line that sends a password
};

// Sends each line through a fixed series of tests: form, environment prefix, keyword, kind, level,
// value. The first test that fails reports the line and drops it, so a line gives its most basic
// fault and not those that follow from it. The result is false only when the file could not be
// opened, not when it holds errors; the caller decides how serious that is.
bool Checker::readKeywordFile(const std::string &path, Level level, std::span<const ConfigEntry> table,
                              std::map<std::string, Value> &store, std::map<std::string, bool> &options) {
  const FilePtr file = openForReading(path);
  // Judged on the open stream, so the owner and mode belong to the very file whose lines are read
  // next.
  if (file) checkOwnership(path, file.get());
  return eachLine(file.get(), [&](int number, const std::string &text) {
    // A comment needs its '#' in the first column. An indented one such as "  # note" goes on as a
    // setting and is reported for its missing '='.
    if (text.empty() || text[0] == '#') return;
    const size_t start = text.find_first_not_of(" \t\n\r\f\v");
    if (start == std::string::npos) return;
    const std::string line = text.substr(start);
    const size_t equals = line.find('=');
    if (equals == std::string::npos) {
      error(path, number, "missing '=' in \"" + line + "\": the line is ignored", "lines are keyword=value");
      return;
    }
    std::string keyword = lower(line.substr(0, equals));
    // Kept as written, blanks included; how much of it counts depends on the kind of the keyword
    // and is settled in checkValue and value().
    const std::string valueText = line.substr(equals + 1);
    if (!keyword.empty() && isspace(static_cast<unsigned char>(keyword.back()))) {
      error(path, number,
            "blank before '=' after \"" + trimRight(keyword) + "\": the keyword is not recognized",
            "write " + trimRight(keyword) + "=value, with no blank before the '='");
      return;
    }
    bool skipped = false;
    // The part before the first dot names an environment, and the rest is the keyword proper,
    // looked up below like one without a prefix.
    if (const size_t dot = keyword.find('.'); dot != std::string::npos) {
      const std::string environment = keyword.substr(0, dot);
      keyword = keyword.substr(dot + 1);
      const EnvironmentUse use = environmentUse(environment);
      if (use == EnvironmentUse::skipped) {
        // No return yet: the keyword behind the prefix is still looked up, so a misspelled one is
        // reported even where its line does not apply. Its value is neither checked nor stored.
        skipped = true;
      } else if (use == EnvironmentUse::unknown) {
        const std::string nearest = nearestWord(environment, environmentNames());
        std::string applying;
        for (const char *name : environmentNames())
          if (environmentUse(name) == EnvironmentUse::applies) applying += std::string(" ") + name + ".";
        error(
            path, number, "unknown environment prefix \"" + environment + ".\": the line is ignored",
            nearest.empty() ? "prefixes that apply here:" + applying : "did you mean \"" + nearest + ".\"?");
        return;
      }
    }
    const ConfigEntry *row = findKeyword(table, keyword);
    if (row == nullptr) {
      const std::string nearest = nearestWord(keyword, keywordNames(table));
      error(path, number, "unknown keyword \"" + keyword + "\": the line is ignored",
            nearest.empty() ? std::string(level == modemLevel ? "see vornlink-modem(5)" : "see vorn.rc(5)")
                            : "did you mean \"" + lower(nearest) + "\"?");
      return;
    }
    const ValueKind kind = valueKind(*row);
    if (skipped || kind == ValueKind::ignored) return;
    if (kind == ValueKind::obsolete) {
      warning(path, number, "obsolete keyword \"" + keyword + "\" is ignored", "remove the line");
      return;
    }
    // Comes before checkValue, so a line that has no effect is not also blamed for its value.
    if ((row->flag & B_GLOBAL) != 0 && level == userLevel) {
      warning(path, number, "system keyword \"" + keyword + "\" in the user configuration is ignored",
              "move it to the system configuration " + systemFile_);
      return;
    }
    // The value is stored even when checkValue reports it, so later checks treat the keyword as
    // set and do not add a second complaint that it is absent. Options are left out here because
    // checkOptions enters them in its own map.
    checkValue(path, number, *row, valueText, level, options);
    if (kind != ValueKind::options) store[lower(row->keyword)] = Value{valueText, path, number};
  });
}

void Checker::checkOptions(const std::string &file, int line, const std::string &value, Level level,
                           std::map<std::string, bool> &options) {
  std::istringstream words(lower(value));
  std::string word;
  // The same code serves modem files and node files; only the table of accepted names differs.
  const std::span<const ConfigOption> table = level == modemLevel ? modemOptionTable() : configOptionTable();
  std::vector<const char *> names;
  for (const ConfigOption &option : table) names.push_back(option.name);
  while (words >> word) {
    // "noname" means option "name" switched off. The word must be longer than two characters, so a
    // bare "no" is looked up as a name itself and not as the negation of nothing.
    const bool negate = word.size() > 2 && word.compare(0, 2, "no") == 0;
    const std::string name = negate ? word.substr(2) : word;
    const auto known = std::find_if(names.begin(), names.end(), [&name](const char *n) { return name == n; });
    if (known == names.end()) {
      const std::string nearest = nearestWord(name, names);
      error(file, line, "unknown option \"" + word + "\"",
            nearest.empty() ? std::string(level == modemLevel ? "see vornlink-modem(5)" : "see vorn.rc(5)")
                            : "did you mean \"" + std::string(negate ? "no" : "") + nearest + "\"?");
      continue;
    }
    bool systemOnly = false;
    if (level == userLevel) {
      // The bit test finds options reserved for the system file. Such a word is reported and
      // leaves the system file's setting untouched.
      for (const ConfigOption &option : table) {
        if ((option.bits & B_SYSTEM_OPT) != 0 && name == option.name) {
          error(file, line, "system option \"" + word + "\" in the user configuration is not accepted",
                "set it in the system configuration " + systemFile_);
          systemOnly = true;
        }
      }
    }
    // A later word or file overrides an earlier one: "name noname" ends with the option off.
    if (!systemOnly) options[name] = !negate;  // as the daemon, which ignores it there
  }
}

// Chooses the test by the keyword's kind. Options, numbers and lists are finished inside the
// switch; the others fall through to the common test for an empty value, and grades get one more
// after it. At most one finding is made per value, except for options, where each word is judged.
void Checker::checkValue(const std::string &file, int line, const ConfigEntry &row, const std::string &value,
                         Level level, std::map<std::string, bool> &options) {
  const std::string keyword = lower(row.keyword);
  const ValueKind kind = valueKind(row);
  switch (kind) {
    case ValueKind::options:
      checkOptions(file, line, value, level, options);
      return;
    case ValueKind::number:
    case ValueKind::longNumber: {
      const std::string word = firstWord(value);
      if (word.empty()) {
        error(file, line, "no value for \"" + keyword + "\": the line is ignored",
              "write " + keyword + "=number");
        return;
      }
      char *end = nullptr;
      const long number = strtol(word.c_str(), &end, 10);
      // The lower bound follows from the upper one as -limit - 1, so a plain number may run from
      // -32768 to 32767.
      const long limit = kind == ValueKind::number ? 32767 : 2147483647L;
      // Two cases in one test: no digits at all leaves end at the start of the word, and trailing
      // characters as in "12x" leave it before the terminating null.
      if (end == word.c_str() || *end != '\0') {
        error(file, line, "\"" + word + "\" is not a number (" + keyword + ")", "write a decimal number");
      } else if (number > limit || number < -limit - 1) {
        error(file, line, "\"" + word + "\" is out of range for " + keyword,
              "at most " + std::to_string(limit));
      } else if (const std::optional<long> least =
                     level == modemLevel ? std::nullopt : leastValue(row.keyword);
                 least && number < *least) {
        // Reached for node settings only; for a modem file the least value is replaced by nullopt,
        // which skips this test.
        error(file, line, "\"" + word + "\" is out of range for " + keyword,
              "at least " + std::to_string(*least) + "; the daemon keeps the value in force");
      } else if (isRetryRow(row) && number < 0) {
        error(file, line, "a negative " + keyword + " makes no sense", "0 calls again at once");
      }
      return;
    }
    case ValueKind::list:
    // A list is split by splitArgs, as it may hold several words; it is enough that one of them is
    // left.
    case ValueKind::pathList:
      if (splitArgs(value).empty())
        error(file, line, "no value for \"" + keyword + "\": the line is ignored");
      return;
    default:
      break;
  }
  // Text keeps its inner blanks and loses only the leading ones: "  two words" stays "two words",
  // while other kinds end at the first blank. For a value of blanks alone find_first_not_of gives
  // npos, and min turns that into the length, so substr returns an empty string and does not
  // throw.
  const std::string word = kind == ValueKind::text
                               ? value.substr(std::min(value.size(), value.find_first_not_of(' ')))
                               : firstWord(value);
  if (word.empty()) {
    error(file, line, "no value for \"" + keyword + "\": the line is ignored", "write " + keyword + "=value");
    return;
  }
  // Text and paths are done at this point; whether a path exists is left to the checks that use
  // it.
  if (kind == ValueKind::character) {
    if (word.size() != 1) {
      error(file, line, "\"" + word + "\" is longer than one character (" + keyword + ")",
            "a grade is one of 0-9, A-Z, a-z");
    } else if (!isalnum(static_cast<unsigned char>(word[0]))) {
      error(file, line, "\"" + word + "\" is not a grade (" + keyword + ")",
            "a grade is one of 0-9, A-Z, a-z");
    }
  }
}

void Checker::readEnvironment() {
  // As the daemon takes them, before the files.
  for (const EnvVariable &variable : configEnvironmentVariables()) {
    const char *text = getenv(variable.variable);
    // A variable that is set but empty counts as not set.
    if (text == nullptr || *text == '\0') continue;
    std::string valueText = text;
    const ConfigEntry *row = findKeyword(configTable(), variable.keyword);
    // A relative path from the environment is taken from the current directory, while one from a
    // file is taken from the configuration directory in path(). It is made absolute here because
    // the stored value no longer shows which rule applies.
    if (row != nullptr && valueKind(*row) == ValueKind::path)
      valueText = resolve(valueText, currentDirectory());
    values_[variable.keyword] = Value{valueText, std::string("environment variable ") + variable.variable, 0};
  }
}

// Separates "not set" (nullopt) from "set to nothing" (an empty string). Text comes back whole
// after its leading blanks; for other kinds only the first word counts, so "spool extra" reads as
// "spool".
std::optional<std::string> Checker::value(const std::string &keyword) const {
  const auto found = values_.find(keyword);
  if (found == values_.end()) return std::nullopt;
  const ConfigEntry *row = findKeyword(configTable(), keyword);
  if (row != nullptr && valueKind(*row) == ValueKind::text) {
    const size_t start = found->second.text.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : found->second.text.substr(start);
  }
  return firstWord(found->second.text);
}

// Not set and set to nothing both take the fallback. With confdir_ /etc/vorn and no spooldir,
// path("spooldir", "spool") gives /etc/vorn/spool. It needs confdir_ and values_, so it must not
// be called before run has filled them.
std::string Checker::path(const std::string &keyword, const char *fallback) const {
  const std::optional<std::string> given = value(keyword);
  return resolve(given && !given->empty() ? *given : fallback, confdir_);
}

// Runs when both files have been read, as either may supply the value. B_GLOBAL keywords count in
// the system file alone, so their hint names that file; the others are reported against the user
// file when there is one.
void Checker::checkRequired() {
  for (const ConfigEntry &row : configTable()) {
    const std::string name = row.keyword;
    if ((row.flag & B_REQUIRED) == 0 || values_.count(lower(name)) != 0) continue;
    if ((row.flag & B_GLOBAL) != 0)
      error(systemFile_, 0, "required keyword \"" + name + "\" is not set",
            "add " + name + "=... to " + systemFile_);
    else
      error(userFile_.empty() ? systemFile_ : userFile_, 0, "required keyword \"" + name + "\" is not set",
            "add " + name + "=... to the user or the system configuration");
  }
  if (const auto domain = value("domain"); domain && !domain->empty()) {
    // at() cannot throw here: value() has just found the keyword in the same map.
    const Value &where = values_.at("domain");
    if (domain->find('.') == std::string::npos)
      error(where.file, where.line, "domain \"" + *domain + "\" has no period: the daemon stops on it",
            "write a full domain such as alpha.example.org");
    if (domain->find_first_of("%!") != std::string::npos)
      error(where.file, where.line, "domain \"" + *domain + "\" holds '%' or '!': the daemon stops on it");
  }
}

// Reads a modem file the first time it is named and answers from modems_ after that, so ten
// systems that share a modem give one set of findings. The file and line passed in are where the
// name was used; they serve to report a file that cannot be read.
const ModemInfo &Checker::modem(const std::string &name, const std::string &file, int line) {
  const auto known = modems_.find(name);
  if (known != modems_.end()) return known->second;
  // Entered before the file is read, so a failed read is remembered too, with exists false, and is
  // not tried or reported again.
  ModemInfo &info = modems_[name];
  info.path = confdir_ + "/" + name + ".MDM";
  // Maps of its own, so a modem file's settings do not mix with the node's in values_ and
  // options_.
  std::map<std::string, Value> values;
  std::map<std::string, bool> options;
  if (!readKeywordFile(info.path, modemLevel, modemRows_, values, options)) {
    // The hint can name only modem files that were read with success up to now, not all files in
    // the directory.
    std::vector<std::string> available;
    for (const auto &[other, otherInfo] : modems_)
      if (otherInfo.exists) available.push_back(other);
    error(file, line, "modem file " + info.path + " cannot be read: " + strerror(errno),
          "create it, or name an existing modem file" +
              (available.empty() ? std::string() : " (" + joinWords(available) + ")"));
    return info;
  }
  info.exists = true;
  for (const ConfigEntry &row : modemRows_) {
    const std::string name = row.keyword;
    if ((row.flag & B_REQUIRED) != 0 && values.count(name) == 0)
      error(info.path, 0, "required keyword \"" + name + "\" is not set",
            "add " + name + "=..." + (name == "dialprefix" ? " (\\c for a link that dials nothing)" : ""));
  }
  if (const auto device = values.find("device"); device != values.end())
    info.device = firstWord(device->second.text);
  // Only the presence of the keyword counts here; an empty value has been reported by checkValue
  // already.
  info.command = values.count("command") != 0;
  if (const auto suite = values.find("suite"); suite != values.end()) {
    const std::string suiteName = firstWord(suite->second.text);
    const CommSuite *row = suiteName.empty() ? nullptr : findSuite(suiteName.c_str());
    if (row != nullptr) {
      // Takes the name from the suite table and not the spelling in the file, so checkSystemsLine
      // can compare it with the program suite's name.
      info.suite = row->name;
      info.network = row->network;
    } else if (!suiteName.empty()) {
      std::vector<const char *> names;
      for (const CommSuite *known : commSuites()) names.push_back(known->name);
      const std::string nearest = nearestWord(suiteName, names);
      error(suite->second.file, suite->second.line, "unknown suite \"" + suiteName + "\"",
            nearest.empty() ? "suites are " + joinWords({names.begin(), names.end()})
                            : "did you mean \"" + nearest + "\"?");
    }
  }
  return info;
}

// Fields by position: 0 name, 1 window, 2 modem, 3 speed, 4 address, 5 protocols, and from 6 on
// the login script. A line with too few fields or with this node's own name is reported and left
// out of systems_, so PERMISSIONS entries for a system listed only there are reported as unknown.
// Other faults still let the system count as listed.
void Checker::checkSystemsLine(const std::string &file, int number, const std::string &line) {
  const std::vector<std::string> fields = splitArgs(line);
  if (fields.empty()) return;
  const std::string &name = fields[0];
  if (fields.size() < 6) {
    error(file, number,
          "the line for " + name + " has " + std::to_string(fields.size()) + " fields: the daemon skips it",
          "write: name when modem speed address protocols [login script]");
    return;
  }
  if (const auto self = value("nodename"); self && equalNoCase(*self, name)) {
    error(file, number, "this node's own name " + name + " is listed: the daemon stops on it",
          "remove the line");
    return;
  }
  if (line.size() > systemsLineLimit)
    warning(file, number, "the line is longer than 4095 characters: the daemon cuts it",
            "shorten the login script");

  for (const WindowProblem &problem : windowProblems(fields[1]))
    error(file, number, problem.message, problem.hint);

  const std::string &modemName = fields[2];
  // Stays null when the field names a port; the checks below that need the modem's settings test
  // for that and for a file that could not be read, so one bad modem name does not cause a chain
  // of findings.
  const ModemInfo *info = nullptr;
  if (modemName.compare(0, 3, "COM") == 0) {
    error(file, number, "modem \"" + modemName + "\" names a port, not a modem file: the daemon stops on it",
          "name a modem file (<modem>.MDM in the configuration directory) in the third field");
  } else {
    info = &modem(modemName, file, number);
  }

  if (info != nullptr && info->exists && info->suite == programSuite.name && !info->command)
    error(file, number, "modem " + modemName + " has suite=program but no command=: the call cannot start",
          "add command=/usr/bin/ssh -T -o BatchMode=yes ... %a to " + info->path);
  // Network links have no line speed to judge. On a serial line strtol gives 0 for a word such as
  // "Any", so text is caught by the same comparison as a speed that is too low.
  if (info != nullptr && info->exists && !info->network) {
    char *end = nullptr;
    const long speed = strtol(fields[3].c_str(), &end, 10);
    if (speed < 300)
      error(file, number, "speed \"" + fields[3] + "\" for a serial line is not a speed of 300 or more",
            "write the line speed in bits per second, e.g. 38400");
  }

  std::string protocols = fields[5];
  // A leading '*' is set aside before the letters are judged. "*" alone is accepted, while an
  // empty list without it is an error.
  const bool clock = !protocols.empty() && protocols[0] == '*';
  if (clock) protocols.erase(0, 1);
  if (!clock && protocols.empty())
    error(file, number, "no protocol letter for " + name, "e.g. g, or tge on TCP");
  // Starts out true for an empty list, which has been reported above or is allowed after '*';
  // otherwise at least one letter must be found that works on this link. On a serial line "et"
  // leaves it false and "etg" makes it true, with the protocol table as protocolHint gives it.
  bool usable = protocols.empty();
  for (const char letter : protocols) {
    const ProtocolEntry *protocol = findProtocol(letter);
    if (protocol == nullptr)
      error(file, number, std::string("unknown protocol letter '") + letter + "' in \"" + fields[5] + "\"",
            protocolHint());
    else if (!protocol->networkOnly || (info != nullptr && info->network))
      usable = true;
  }
  if (!usable && info != nullptr && info->exists)
    warning(file, number,
            "protocols \"" + fields[5] + "\" are offered on network links only, and " + modemName +
                " is a serial line",
            "add g (or G, f) for a serial line");

  // The login script: expect fields (with their alternates) take turns with
  // send fields; an expect string is at most 64 characters.
  for (size_t i = 6; i < fields.size(); i += 2) {
    std::istringstream parts(fields[i]);
    std::string part;
    // Within one field the pieces between '-' take turns as well: in "ogin:-BREAK-ogin:" pieces 0
    // and 2 are expected and piece 1 is sent, so only even ones are measured. Send fields are
    // skipped by the outer loop's step of 2.
    for (int k = 0; std::getline(parts, part, '-'); ++k) {
      if (k % 2 == 0 && part.size() > matchWindow)
        error(file, number,
              "expect string \"" + part.substr(0, 20) +
                  "...\" is longer than 64 characters: the daemon stops on it",
              "expect the end of the prompt only, e.g. ogin:");
    }
  }

  // The first such line is enough, as the finding made from it concerns the whole file's mode.
  if (systemsPasswordLine_ == 0 && loginScriptSendsPassword(fields)) systemsPasswordLine_ = number;

  // insert tells whether the name is new, without regard to case. A repeated name is no fault: it
  // is another line for the same system, counted for the summary, and has gone through all the
  // checks above like the first.
  if (systemNames_.insert(lower(name)).second) {
    systems_.push_back({name, fields[1], modemName, fields[5], 1});
  } else {
    for (SystemInfo &known : systems_)
      if (equalNoCase(known.name, name)) ++known.lines;
  }
}

void Checker::checkSystems() {
  const std::string file = path("systems", "systems");
  const FilePtr stream = openForReading(file);
  // The list of systems stays empty after this, so each MACHINE entry in PERMISSIONS that names a
  // system is then reported as unknown too.
  if (!stream) {
    error(file, 0, std::string("cannot read the SYSTEMS file: ") + strerror(errno) + ": the daemon stops",
          "create it, or set systems= in " + systemFile_);
    return;
  }
  checkOwnership(file, stream.get());
  eachLine(stream.get(), [&](int number, const std::string &text) {
    const std::string line = trimRight(text);
    const size_t start = line.find_first_not_of(" \t");
    // Unlike in the keyword files, an indented '#' starts a comment here, since the first
    // character after the blanks is tested.
    if (start != std::string::npos && line[start] != '#') checkSystemsLine(file, number, line);
  });
  if (systems_.empty()) warning(file, 0, "no system is listed", "add a line per system this node talks to");
  // Waits until all lines are read, because only then is it known that the file holds a password.
  // The stream is still open, so the same file is examined.
  if (systemsPasswordLine_ != 0) checkReadableSecrets(file, stream.get(), systemsPasswordLine_);
}

void Checker::findDaemonAccount() {
  if (geteuid() != 0) {
    daemonKnown_ = true;
    daemonUser_ = geteuid();
    daemonGroup_ = getegid();
    return;
  }
  struct stat spool;
  // Set first, so that a group is there for the password check even when the spool gives no answer
  // and the account stays unknown.
  daemonGroup_ = getegid();
  // path() looks up spooldir, so this must run after the configuration files have been read.
  if (stat(path("spooldir", "spool").c_str(), &spool) == 0 && spool.st_uid != 0) {
    daemonKnown_ = true;
    daemonUser_ = spool.st_uid;
    daemonGroup_ = spool.st_gid;
  }
}

namespace {

// Falls back to the number for an id without an account, so a message can be written in either
// case.
std::string userName(uid_t uid) {
  const struct passwd *entry = getpwuid(uid);
  return entry != nullptr ? entry->pw_name : std::to_string(static_cast<unsigned long>(uid));
}

std::string groupName(gid_t gid) {
  const struct group *entry = getgrgid(gid);
  return entry != nullptr ? entry->gr_name : std::to_string(static_cast<unsigned long>(gid));
}

std::string modeText(mode_t mode) {
  char text[8];
  // The mask removes the file type bits: a regular file's 0100640 is shown as "0640". The largest
  // value, 7777, needs four characters and the null, which the buffer holds.
  snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

// SYSTEMS holds the passwords the daemon sends: the daemon's group may
// read it (the package's root:uucp 0640), nobody else.
void Checker::checkReadableSecrets(const std::string &file, FILE *stream, int passwordLine) {
  struct stat info;
  if (fstat(fileno(stream), &info) != 0) return;
  // The group found by findDaemonAccount is passed along, as that group may read the file without
  // a warning; the verdict also chooses between "others" and the group's name in the text.
  const SecretReaders readers = secretReaders(info, daemonGroup_);
  if (readers == SecretReaders::none) return;
  warning(
      file, passwordLine,
      "the login script sends a password and " +
          (readers == SecretReaders::others ? std::string("others") : "the group " + groupName(info.st_gid)) +
          " can read the file (mode " + modeText(info.st_mode) + ")",
      "chmod 600 " + file + ", or chgrp " + groupName(daemonGroup_) + " " + file + " and chmod 640 it");
}

// The daemon must not be able to change what it is allowed: its account
// neither owns nor may write the configuration directory, the system
// configuration or the PERMISSIONS file. (passwd is the daemon's own, 0600:
// it reads it and nobody else may.)
void Checker::checkDaemonWritable() {
  // Without a known account there is nothing to compare with, and a guess would give false
  // warnings.
  if (!daemonKnown_) return;
  const std::string account = userName(daemonUser_);
  struct stat info;
  if (stat(confdir_.c_str(), &info) == 0) {
    std::string how;
    // Ownership is asked first because an owner can change the mode at will, whatever the write
    // bits say now. One reason is given even when several hold. A group's write bit counts only
    // when the group is the daemon's.
    if (info.st_uid == daemonUser_)
      how = "the configuration directory is owned by " + account;
    else if ((info.st_mode & S_IWOTH) != 0 || ((info.st_mode & S_IWGRP) != 0 && info.st_gid == daemonGroup_))
      how = "the configuration directory is writable by " +
            ((info.st_mode & S_IWOTH) != 0 ? std::string("others") : "the group " + groupName(info.st_gid)) +
            " (mode " + modeText(info.st_mode) + ")";
    if (!how.empty())
      warning(confdir_, 0, "the daemon's account can rewrite its own permissions: " + how,
              "chown root " + confdir_ + " and chmod 755 it; the daemon keeps its state in statedir= (" +
                  path("statedir", ".") + " now), e.g. /var/lib/vorn");
  }
  // Only the owner is looked at here; write permission for group or others on these two files is
  // judged by checkOwnership when they are read.
  for (const std::string &file : {systemFile_, path("permissions", "permissn")}) {
    if (stat(file.c_str(), &info) == 0 && info.st_uid == daemonUser_)
      warning(file, 0,
              "the daemon's account can rewrite its own permissions: the file is owned by " + account,
              "chown root " + file + " (the daemon reads it all the same)");
  }
}

void Checker::checkPasswd() {
  const std::string file = path("passwd", "passwd");
  // The mailbox name counts as an account without a passwd line, so LOGNAME may name it. It is
  // entered before the file is opened and therefore also when the file cannot be read; a passwd
  // line with the same name is then the one taken as repeated.
  if (const auto mailbox = value("mailbox")) accountNames_.insert(lower(*mailbox));
  struct stat info;
  const FilePtr stream = openForReading(file);
  if (!stream) {
    warning(file, 0, std::string("cannot read the passwd file: ") + strerror(errno) + ": nobody can log in",
            "create it with an account per calling system");
    return;
  }
  // Lets the LOGNAME check choose its hint: add an account to the file, or create the file first.
  passwdRead_ = true;
  checkOwnership(file, stream.get());
  // Any read bit for group or others is enough. This is stricter than for SYSTEMS, which the
  // daemon's group may read.
  if (fstat(fileno(stream.get()), &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    warning(file, 0,
            std::string("the passwd file is readable by ") +
                ((info.st_mode & S_IROTH) ? "others" : "its group") + " (mode " + mode + ")",
            "chmod 600 " + file + " (owned by the account that runs the daemon)");
  }
  eachLine(stream.get(), [&](int number, const std::string &line) {
    if (line.empty() || line[0] == '#') return;
    // splitField moves position past the field it returns and sets it to npos when none follows;
    // that is how a line "fred" is told from "fred:" below, where the password field is there but
    // empty.
    size_t position = 0;
    const std::string login(splitField(line, position));
    if (login.empty()) return;
    // Names are compared in lower case, so "Fred" after "fred" is a repeat. The first line wins,
    // and the password of a repeated one is not judged.
    if (!accountNames_.insert(lower(login)).second) {
      warning(file, number, "account \"" + login + "\" is listed again: this line is ignored",
              "remove one of them");
      return;
    }
    accounts_.push_back(login);
    // As the daemon reads the field: a missing one (or "*") locks the
    // account, an empty one opens it to an empty answer with the option
    // "emptypasswords" only.
    if (position == std::string::npos) {
      warning(file, number, "account \"" + login + "\" has no password field: the account is locked",
              "set a password in crypt(3) form (openssl passwd -6), or write " + login +
                  ":* to lock it on purpose");
      return;
    }
    const std::string password(splitField(line, position));
    // The options come from the system and user files, so both must have been read before this
    // check. An option that was not named is absent from the map and counts as off.
    const auto emptyAllowed = options_.find("emptypasswords");
    if (password.empty() && emptyAllowed != options_.end() && emptyAllowed->second)
      warning(file, number,
              "account \"" + login +
                  "\" has an empty password and the option emptypasswords is set: an "
                  "empty answer opens it",
              "set a password in crypt(3) form (openssl passwd -6)");
    else if (password.empty())
      warning(file, number,
              "account \"" + login +
                  "\" has an empty password: the account is locked (the option "
                  "emptypasswords is not set)",
              "set a password in crypt(3) form (openssl passwd -6), or * to lock the account");
    else if (password != "*" && !cryptForm(password))
      warning(file, number, "account \"" + login + "\" has a plain-text password",
              "store it in crypt(3) form, e.g. the output of: openssl passwd -6");
  });
}

// The daemon refuses a configuration file that group or others can write,
// or that neither its own user nor root owns.
void Checker::checkOwnership(const std::string &file, FILE *stream) {
  struct stat info;
  if (fstat(fileno(stream), &info) != 0) return;
  const ConfigFileTrust trust = judgeConfigFile(info);
  // Write access for others is an error, as it does not depend on who runs the daemon. A foreign
  // owner is only a warning: the daemon may run as that very user, which cannot be told from here.
  if (trust == ConfigFileTrust::writableByOthers) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    error(file, 0,
          std::string("group or others can write the file (mode ") + mode + "): the daemon refuses it",
          "chmod go-w " + file);
  } else if (trust == ConfigFileTrust::foreignOwner) {
    const std::string owner = std::to_string(static_cast<unsigned long>(info.st_uid));
    warning(file, 0,
            "the file is owned by user " + owner + ", neither the user running this check (" +
                std::to_string(static_cast<unsigned long>(geteuid())) +
                ") nor root: a daemon running as another user than " + owner + " refuses it",
            "chown the configuration files to the account that runs the daemon, or to root");
  }
}

// Checks one of the four directory lists of an entry. The set seen is shared by the caller's four
// calls, which is how a repeat across two lists is found.
void Checker::checkDirectories(const std::string &file, int line, const std::string &keyword,
                               const std::string &list, const std::string &pubdir,
                               std::set<std::pair<std::string, bool>> &seen, bool write) {
  for (const std::string &element : colonList(list)) {
    std::string expanded;
    // With the public directory /pub, "~/in" and "in" both give /pub/in, "~" gives /pub, and "/in"
    // stays as it is. The order of the tests matters: the public directory's own forms must be
    // taken out before any other '~' is skipped.
    if (element.compare(0, 2, "~/") == 0 || element == "~")
      expanded = pubdir + "/" + (element.size() > 2 ? element.substr(2) : "");
    else if (element[0] == '~')
      continue;  // another account's home: checked by the daemon
    else if (element[0] == '/')
      expanded = element;
    else
      expanded = pubdir + "/" + element;
    const std::string normalized = normalizePath(expanded);
    // Compared after normalizing, so "/a/b/../c" and "/a/c" are the same directory. The flag is
    // part of the key: READ and NOREAD share false and clash over one directory, while READ and
    // WRITE may both name it.
    if (!seen.insert({normalized, write}).second) {
      error(file, line,
            "directory " + normalized + " is named twice for " + (write ? "writing" : "reading") +
                ": the daemon rejects the entry",
            "name each directory once in READ/NOREAD and once in WRITE/NOWRITE");
      continue;
    }
    struct stat info;
    if (stat(normalized.c_str(), &info) != 0)
      warning(file, line, keyword + " directory " + normalized + " does not exist",
              "create it, or correct the name");
    else if (!S_ISDIR(info.st_mode))
      error(file, line,
            keyword + " names " + normalized + ", a file, not a directory: the daemon rejects the entry");
  }
}

// Judges one complete entry. Its words are first sorted into fields, dropping the bad ones with a
// finding each; then the fields are compared with the accounts and systems gathered before, and
// last the commands and directories are looked up on disk. The checks do not stop at the first
// fault, so one run shows them all.
void Checker::checkPermissionEntry(const std::string &file, int line, const std::string &entry) {
  if (entry.size() > permissionsEntryLimit) {
    error(file, line, "the entry is longer than 16383 characters: the daemon stops reading", "split it");
    return;
  }
  ++permissionEntries_;
  std::map<std::string, std::string> fields;
  std::istringstream words(entry);
  std::string word;
  while (words >> word) {
    const size_t equals = word.find('=');
    if (equals == std::string::npos) {
      error(file, line, "missing '=' in \"" + word + "\": the word is ignored",
            "entries are KEYWORD=value words");
      continue;
    }
    const std::string keyword = lower(word.substr(0, equals));
    const std::vector<const char *> known = permissionKeywords();
    if (!contains(known, keyword, false)) {
      const std::string nearest = nearestWord(keyword, known);
      error(file, line, "unknown keyword \"" + toUpper(keyword) + "\": the daemon rejects the entry",
            nearest.empty() ? "see permissions(5)" : "did you mean \"" + toUpper(nearest) + "\"?");
      continue;
    }
    const std::string valueText = word.substr(equals + 1);
    if (valueText.empty()) {
      error(file, line, "no value for " + toUpper(keyword), "write " + toUpper(keyword) + "=value");
      continue;
    }
    // A keyword given twice in one entry keeps its last value, and only that one goes through the
    // checks below.
    fields[keyword] = valueText;
  }
  // Tells an absent keyword from a present one; a present one has at least one character, as empty
  // values were dropped above. The checks below rely on that when they look at the first
  // character.
  const auto field = [&fields](const char *keyword) -> std::optional<std::string> {
    const auto found = fields.find(keyword);
    if (found == fields.end()) return std::nullopt;
    return found->second;
  };

  if (!field("logname") && !field("machine"))
    error(file, line, "the entry has neither MACHINE nor LOGNAME: the daemon rejects it",
          "add MACHINE=system (when we call it) or LOGNAME=account (when it calls us)");

  if (const auto login = field("logname")) {
    // Depends on checkPasswd having run. An unknown login is not entered in logins_, so a second
    // entry for it repeats this message and is not called a duplicate.
    if (accountNames_.count(lower(*login)) == 0) {
      std::vector<const char *> names;
      for (const std::string &account : accounts_) names.push_back(account.c_str());
      const std::string nearest = nearestWord(*login, names);
      std::string hint = passwdRead_
                             ? "add an account \"" + *login + "\" to " + path("passwd", "passwd")
                             : "create " + path("passwd", "passwd") + " with an account \"" + *login + "\"";
      if (!nearest.empty()) hint = "did you mean \"" + nearest + "\"? Otherwise " + hint;
      error(file, line, "LOGNAME=" + *login + " is not an account of the passwd file: the daemon stops",
            hint);
    } else if (!logins_.insert(lower(*login)).second) {
      error(file, line, "LOGNAME=" + *login + " has a second entry: the daemon stops",
            "merge the two entries");
    }
  }

  // Holds pointers into the names in systems_, which does not change while entries are checked.
  std::vector<const char *> systemList;
  for (const SystemInfo &system : systems_) systemList.push_back(system.name.c_str());
  const auto knownSystem = [this](const std::string &name) {
    if (systemNames_.count(lower(name)) != 0) return true;
    // The name "*anonymous" stands for no SYSTEMS line; it is accepted when the keyword
    // anonymouslogin is set, whatever its value.
    return name == "*anonymous" && value("anonymouslogin").has_value();
  };
  const auto unknownSystem = [&](const std::string &keyword, const std::string &name) {
    const std::string nearest = nearestWord(name, systemList);
    error(file, line, keyword + "=" + name + " is not a system of the SYSTEMS file: the daemon stops",
          nearest.empty() ? "add a SYSTEMS line for it, or correct the name"
                          : "did you mean \"" + nearest + "\"?");
  };
  if (const auto machines = field("machine")) {
    for (const std::string &name : colonList(*machines)) {
      // OTHER is recognized in capitals only and is not looked up as a system. The flag also tells
      // checkPermissions that systems without an entry of their own are covered.
      if (name == "OTHER") {
        if (otherEntry_) error(file, line, "a second entry for MACHINE=OTHER: the daemon stops", "keep one");
        otherEntry_ = true;
      } else if (!knownSystem(name)) {
        unknownSystem("MACHINE", name);
      } else if (!machines_.insert(lower(name)).second) {
        error(file, line, "MACHINE=" + name + " has a second entry: the daemon stops",
              "merge the two entries");
      }
    }
  }
  if (const auto validate = field("validate"))
    for (const std::string &name : colonList(*validate))
      if (!knownSystem(name)) unknownSystem("VALIDATE", name);

  // The two accepted values per keyword; SENDFILES differs from the others in taking "call" where
  // they take "no". Values are compared in lower case, and a keyword that is not given is not
  // judged.
  const struct {
    const char *keyword;
    const char *zero;
    const char *one;
  } flags[] = {{"callback", "no", "yes"}, {"request", "no", "yes"}, {"sendfiles", "call", "yes"}};
  for (const auto &flag : flags) {
    const auto given = field(flag.keyword);
    if (given && lower(*given) != flag.zero && lower(*given) != flag.one)
      error(file, line,
            toUpper(flag.keyword) + "=" + *given + " is neither " + flag.one + " nor " + flag.zero +
                ": the daemon rejects the entry",
            std::string("write ") + toUpper(flag.keyword) + "=" + flag.one + " or " + flag.zero);
  }

  // An entry's own PUBDIR must be settled before the directory lists, whose relative names start
  // from it. With /var/pub for the node, PUBDIR=~/beta and PUBDIR=beta both give /var/pub/beta; a
  // form such as ~fred leaves the node's directory in place.
  std::string pubdir = path("pubdir", "public");
  if (const auto own = field("pubdir")) {
    if ((*own)[0] == '/')
      pubdir = normalizePath(*own);
    else if (own->compare(0, 2, "~/") == 0)
      pubdir = normalizePath(pubdir + "/" + own->substr(2));
    else if ((*own)[0] != '~')
      pubdir = normalizePath(pubdir + "/" + *own);
  }
  if (const auto commands = field("commands")) {
    // What vornexec would run: a bare name in the command path, an
    // absolute one as it stands.
    const std::string searchPath = value("commandpath").value_or(DEFAULT_COMMAND_PATH);
    for (const std::string &command : colonList(*commands)) {
      // An empty answer means that no executable was found. This is a warning and no error, as the
      // entry itself is well formed and only jobs for that command are affected.
      if (!programOfEntry(command, searchPath).empty()) continue;
      if (command[0] == '/')
        warning(file, line, "COMMANDS entry " + command + " is no executable file: jobs for it are refused",
                "install the program, or correct the path");
      else
        warning(
            file, line,
            "COMMANDS entry \"" + command + "\" is no executable in the command path " + searchPath +
                ": jobs for it are refused",
            "install the program, give its absolute path, or set commandpath in the system configuration");
    }
  }

  // One set for all four lists of this entry; a new entry starts with an empty one, so different
  // entries may name the same directory.
  std::set<std::pair<std::string, bool>> seen;
  const struct {
    const char *keyword;
    bool write;
  } lists[] = {{"read", false}, {"noread", false}, {"write", true}, {"nowrite", true}};
  for (const auto &list : lists)
    if (const auto given = field(list.keyword))
      checkDirectories(file, line, toUpper(list.keyword), *given, pubdir, seen, list.write);
}

// Joins continued lines into entries, hands each to checkPermissionEntry, and afterwards looks for
// systems that no entry covers. That last step needs the names which the entry checks have put in
// machines_ and otherEntry_.
void Checker::checkPermissions() {
  const std::string file = path("permissions", "permissn");
  const FilePtr stream = openForReading(file);
  if (!stream) {
    error(file, 0, std::string("cannot read the PERMISSIONS file: ") + strerror(errno) + ": the daemon stops",
          "create it with an entry per system (MACHINE=...) and per login (LOGNAME=...)");
    return;
  }
  checkOwnership(file, stream.get());
  int entryLine = 0;
  std::string entry;
  eachLine(stream.get(), [&](int number, const std::string &text) {
    // Trimmed first, so blanks after a final backslash do not hide the continuation.
    std::string line = trimRight(text);
    // Blank lines and comments between continued lines are passed over without ending the entry.
    if (line.empty() || line[0] == '#') return;
    // Findings for a joined entry point at its first line, so the number is taken only while
    // nothing has been collected.
    if (entry.empty()) entryLine = number;
    const bool continued = line.back() == '\\';
    if (continued) line.pop_back();
    // Joined with nothing in between: "MACHINE=be\" followed by "ta" gives "MACHINE=beta". Two
    // words on two lines therefore need a blank before the backslash or at the start of the next
    // line.
    entry += line;
    if (continued) return;
    if (entry.find_first_not_of(" \t") != std::string::npos)
      checkPermissionEntry(file, entryLine, entry + " ");
    entry.clear();
  });
  // Text left here was waiting for a line that did not come; it has not been checked as an entry.
  if (!entry.empty())
    warning(file, entryLine, "the last entry ends in '\\' and the file ends: the daemon drops it",
            "remove the final backslash");
  // The names in machines_ are in lower case, so the system's name is lowered for the comparison.
  // One MACHINE=OTHER entry covers all systems and silences this loop.
  for (const SystemInfo &system : systems_) {
    if (machines_.count(lower(system.name)) == 0 && !otherEntry_)
      warning(
          file, 0,
          "system " + system.name + " has no entry and there is no MACHINE=OTHER: calls to it are refused",
          "add MACHINE=" + system.name + " ... to " + file);
  }
}

// Builds the overview of the settings in force from what the checks have stored. It reads no
// files, so it must come last; it is built even after errors, and reportCheck decides whether to
// show it.
void Checker::summarize() {
  std::ostringstream out;
  const auto shown = [this](const char *keyword) { return value(keyword).value_or("(not set)"); };
  out << "node          " << shown("nodename") << " (domain " << shown("domain") << ")\n";
  out << "configuration " << systemFile_ << (userFile_.empty() ? "" : ", " + userFile_) << "\n";
  out << "spool         " << path("spooldir", "spool") << "\n";
  out << "public        " << path("pubdir", "public") << "\n";
  out << "temporary     " << path("tempdir", "tmp") << "\n";
  out << "state         " << path("statedir", ".") << " (hostatus)\n";
  out << "systems       " << systems_.size() << " in " << path("systems", "systems") << "\n";
  for (const SystemInfo &system : systems_) {
    const auto found = modems_.find(system.modem);
    // "?" stays when the field named a port or the modem file could not be read; otherwise the
    // suite is shown.
    std::string link = "?";
    if (found != modems_.end() && found->second.exists) link = found->second.suite;
    char line[512];
    const std::string modemText = system.modem + " (" + link + ")";
    // The text for the extra lines is a temporary string, which lives until the snprintf call is
    // complete, so its c_str() may be passed like this. A system with three lines shows "(+2 more
    // lines)".
    snprintf(line, sizeof line, "  %-10s modem %-20s protocols %-6s window %s%s\n", system.name.c_str(),
             modemText.c_str(), system.protocols.c_str(), system.window.c_str(),
             system.lines > 1 ? (" (+" + std::to_string(system.lines - 1) + " more lines)").c_str() : "");
    out << line;
  }
  out << "accounts      " << accounts_.size() << " in " << path("passwd", "passwd")
      << (accounts_.empty() ? "" : ": " + joinWords(accounts_)) << "\n";
  out << "permissions   " << permissionEntries_ << " entries in " << path("permissions", "permissn") << "\n";
  if (const auto inmodem = value("inmodem")) {
    // run has already passed this name to modem(), so a readable modem file is in the map by now.
    const auto found = modems_.find(*inmodem);
    out << "inmodem       " << *inmodem;
    if (found != modems_.end() && found->second.exists)
      out << " (" << found->second.suite << ", device " << found->second.device << ")";
    out << "\n";
  } else {
    out << "inmodem       (not set: answering needs vornlink -m modem)\n";
  }
  std::vector<std::string> set;
  for (const auto &[name, on] : options_)
    if (on) set.push_back(name);
  out << "options       " << (set.empty() ? "(none)" : joinWords(set, 100)) << "\n";
  // Without a setting the default is taken from a freshly made NodeConfig, so the figure shown
  // follows the default in that type and is not repeated here.
  const std::string retry = value("retrytime").value_or(std::to_string(NodeConfig{}.retryTime));
  out << "retry         " << (retry == "0" ? "at once" : retry + " minutes") << " after a failed call\n";
  result_.summary = out.str();
}

// Performs the steps in the order their data requires. Only three faults end the run early:
// VORNSYSRC not set, VORNSYSRC without a directory, and a system file that cannot be read. Nothing
// further can be judged without that file; after any other fault the remaining checks still run.
CheckResult Checker::run() {
  const char *system = getenv("VORNSYSRC");
  if (system == nullptr || *system == '\0') {
    error("VORNSYSRC", 0, "the environment variable VORNSYSRC is not set",
          "export VORNSYSRC=/full/path/of/vorn.rc");
    return result_;
  }
  if (strchr(system, '/') == nullptr) {
    error("VORNSYSRC", 0, std::string("VORNSYSRC=") + system + " has no directory: the daemon stops",
          "give the full path of the system configuration file");
    return result_;
  }
  systemFile_ = resolve(system, currentDirectory());
  // The part before the last slash: "/etc/vorn/vorn.rc" gives "/etc/vorn". For a file in the root,
  // "/vorn.rc", rfind gives 0, and max raises it to 1 so that "/" is left and not an empty string.
  confdir_ = systemFile_.substr(0, std::max<size_t>(systemFile_.rfind('/'), 1));

  // Must come before both files, whose values are to replace those of the environment.
  readEnvironment();
  if (!readKeywordFile(systemFile_, systemLevel, configTable(), values_, options_)) {
    error(systemFile_, 0, std::string("cannot read the system configuration: ") + strerror(errno),
          "VORNSYSRC must name the system configuration file");
    return result_;
  }
  // Looked up after the system file is read, because the name used when VORNUSRRC is empty or not
  // set is made from mailbox, which that file may supply. With neither there is no user file, and
  // that is no error.
  const char *user = getenv("VORNUSRRC");
  if (user != nullptr && *user != '\0')
    userFile_ = resolve(user, confdir_);
  else if (const auto mailbox = value("mailbox"))
    userFile_ = resolve(*mailbox + ".rc", confdir_);
  if (!userFile_.empty() && !readKeywordFile(userFile_, userLevel, configTable(), values_, options_)) {
    error(userFile_, 0,
          std::string("cannot read the user configuration: ") + strerror(errno) + ": the daemon stops",
          user != nullptr ? "VORNUSRRC names it" : "without VORNUSRRC the daemon reads <mailbox>.rc");
    // Cleared so that checkRequired and the summary do not refer to a file that was not read.
    userFile_.clear();
  }
  checkRequired();
  // Needs the spooldir setting, and must precede checkSystems, which uses the daemon's group to
  // judge who can read passwords.
  findDaemonAccount();
  checkSystems();
  if (const auto inmodem = value("inmodem")) {
    const Value &where = values_.at("inmodem");
    // The result is not needed here; the call checks the answering modem's file, unless a SYSTEMS
    // line has already caused that, and puts it in modems_ for the summary.
    modem(*inmodem, where.file, where.line);
  }
  // Before checkPermissions, which compares each LOGNAME with the accounts collected here.
  checkPasswd();
  checkPermissions();
  checkDaemonWritable();
  summarize();
  return result_;
}

}  // namespace

// A new Checker for each call, so nothing is carried over from an earlier check.
CheckResult checkConfiguration() { return Checker().run(); }

// The findings come out in the order they were made, then the summary if it is wanted and there
// was no error, and last the counts. A run that ended early has at least one error, so its empty
// summary is not printed.
int reportCheck(const CheckResult &result, bool summary, bool strict, FILE *out) {
  for (const Finding &finding : result.findings) {
    if (finding.line > 0)
      fprintf(out, "%s:%d: ", finding.file.c_str(), finding.line);
    else
      fprintf(out, "%s: ", finding.file.c_str());
    fprintf(out, "%s: %s\n", finding.severity == Severity::error ? "error" : "warning",
            finding.message.c_str());
    if (!finding.hint.empty()) fprintf(out, "    hint: %s\n", finding.hint.c_str());
  }
  if (result.errors == 0 && summary) fputs(result.summary.c_str(), out);
  fprintf(out, "%d error%s, %d warning%s\n", result.errors, result.errors == 1 ? "" : "s", result.warnings,
          result.warnings == 1 ? "" : "s");
  // The exit status: 1 after any error, and with strict after any warning as well. Two warnings
  // and no error give 0 normally and 1 with strict.
  return result.errors > 0 || (strict && result.warnings > 0) ? 1 : 0;
}
