// The user table, read from the package's passwd file.
#include "tables/users.h"

#include <crypt.h>
#include <sys/stat.h>
#include <unistd.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log/fatal.h"
#include "config/config_file.h"
#include "files/files.h"
#include "log/log.h"
#include "config/string_pool.h"
#include "support/string_util.h"

namespace {

std::vector<UserEntry> userTable;
bool loaded = false;

const char *orNone(const char *s) { return s != nullptr ? s : "NONE"; }
const char *orEmpty(const char *s) { return s != nullptr ? s : ""; }

// The fields of one passwd line, split at ':'. A field that starts with a
// drive letter, ':' and a slash keeps that ':'. An empty field reads as
// missing and the next field follows it.
class PasswdFields {
 public:
  explicit PasswdFields(std::string line) : text_(std::move(line)) {}

  std::optional<std::string> next() {
    std::optional<std::string> field = nextWritten();
    if (field && field->empty()) return std::nullopt;
    return field;
  }
  // The next field as written: empty when the line holds it empty, absent
  // when the line ended before it.
  std::optional<std::string> nextWritten() {
    if (position_ == std::string::npos) return std::nullopt;
    return std::string(splitField(text_, position_));
  }

 private:
  std::string text_;
  size_t position_ = 0;
};

// "$id$salt$hash": the form crypt(3) produces for its modern methods.
bool cryptForm(const char *password) {
  if (password[0] != '$') return false;
  const char *idEnd = strchr(password + 1, '$');
  if (idEnd == nullptr || idEnd == password + 1) return false;
  return strchr(idEnd + 1, '$') != nullptr;
}

// Compares without an early exit, so the time taken does not tell how many
// leading characters of a guess were right.
bool equalConstantTime(const char *a, const char *b) {
  const size_t lengthA = strlen(a);
  const size_t lengthB = strlen(b);
  const size_t length = std::max(lengthA, lengthB);
  unsigned char difference = lengthA == lengthB ? 0 : 1;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char x = i < lengthA ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < lengthB ? static_cast<unsigned char>(b[i]) : 0;
    difference |= static_cast<unsigned char>(x ^ y);
  }
  return difference == 0;
}

// What unknown and locked accounts are checked against, taken from the
// table's own passwords so that checking it costs what checking a real one
// does: the first crypt(3) password of the file lends its setting (method,
// cost and salt), else the first plain-text one its length.
struct DecoyModel {
  std::string hashed;      // the first password in crypt(3) form, or empty
  bool plain = false;      // a plain-text (or empty) password was read
  size_t plainLength = 0;  // the length of the first of them
  std::string decoy;       // made on first use
  bool made = false;
};
DecoyModel decoyModel;

std::string makeDecoy(const DecoyModel &model) {
  auto data = std::make_unique<crypt_data>();  // about 32 KB: not on the stack
  if (!model.hashed.empty()) {
    // crypt takes a whole hash as the setting: the result has its method,
    // cost and salt, for another password.
    const char *hashed = crypt_r("decoy", model.hashed.c_str(), data.get());
    if (hashed != nullptr && hashed[0] != '*') return hashed;
  }
  if (model.plain) return std::string(model.plainLength, 'x');
  // No password at all: a hash of the usual method.
  const char *setting = crypt_gensalt_rn("$6$", 0, nullptr, 0, data->setting, sizeof data->setting);
  const char *hashed = setting != nullptr ? crypt_r("decoy", setting, data.get()) : nullptr;
  return hashed != nullptr && hashed[0] != '*' ? hashed : "$6$decoysaltdecoy$";
}

// The passwd file holds every account's secret: nobody but the daemon's
// user (or root) may change it, and nobody else should read it.
bool checkPasswdFile(FILE *file, const char *fileName) {
  if (!trustedConfigFile(file, fileName)) return false;
  struct stat st;
  if (fstat(fileno(file), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    printmsg(0, "loaduser: WARNING: %s can be read by group or others (mode %03o); make it 0600", fileName,
             static_cast<unsigned>(st.st_mode & 0777));
  return true;
}

}  // namespace

UserEntry *addUser(const char *name) {
  for (UserEntry &entry : userTable)
    if (strcasecmp(entry.loginName, name) == 0) return &entry;
  UserEntry entry;
  entry.loginName = NEWSTR(name);
  entry.realName = NEWSTR("????");
  entry.homeDirectory = node.pubdir;
  entry.shell = NEWSTR("uucp");
  userTable.push_back(entry);
  return &userTable.back();
}

size_t loaduser() {
  loaded = true;
  userTable.clear();
  userTable.reserve(100);
  decoyModel = DecoyModel{};

  if (node.mailbox != nullptr) {
    UserEntry *local = addUser(node.mailbox);
    local->realName = node.name;
    local->homeDirectory = node.homedir;
  }

  const char *fileName = node.passwd != nullptr ? node.passwd : "passwd";
  FilePtr passwd = openConfigured(node.passwd, "r");

  if (passwd && !checkPasswdFile(passwd.get(), fileName)) {
    printmsg(0, "loaduser: no account of %s is read: nobody can log in", fileName);
    passwd.reset();
  } else if (passwd) {
    PushDir(node.confdir != nullptr ? node.confdir : ".");
    bool plainWarned = false;
    char *buffer = nullptr;
    size_t room = 0;
    ssize_t got;
    while ((got = getline(&buffer, &room, passwd.get())) >= 0) {
      std::string line(buffer, static_cast<size_t>(got));
      if (!line.empty() && line.back() == '\n') line.pop_back();
      if (line.empty() || line[0] == '#') continue;

      PasswdFields fields(line);
      const std::optional<std::string> login = fields.next();
      if (!login) continue;
      UserEntry *user = addUser(login->c_str());
      if (user->password != nullptr) {
        printmsg(0, "loaduser: Duplicate entry for '%s' in '%s' ignored", login->c_str(), fileName);
        continue;
      }

      // A missing field never opens an account; an empty one only when the
      // configuration allows empty passwords.
      const std::optional<std::string> password = fields.nextWritten();
      if (!password) {
        printmsg(0, "loaduser: WARNING: No password assigned for user %s; the account is locked",
                 login->c_str());
      } else if (password->empty() && !node.options[F_EMPTYPASSWORDS]) {
        printmsg(0,
                 "loaduser: WARNING: Empty password for user %s; the account is locked "
                 "(option emptypasswords allows it)",
                 login->c_str());
      } else if (*password != "*") {
        user->password = NEWSTR(password->c_str());
        if (cryptForm(user->password)) {
          if (decoyModel.hashed.empty()) decoyModel.hashed = user->password;
        } else {
          if (!decoyModel.plain) decoyModel.plainLength = password->size();
          decoyModel.plain = true;
        }
        if (!plainWarned && !password->empty() && !cryptForm(user->password)) {
          printmsg(0,
                   "loaduser: WARNING: %s holds passwords in plain text (first: user %s); "
                   "store them in crypt(3) form",
                   fileName, login->c_str());
          plainWarned = true;
        }
      }
      if (const auto number = fields.next()) user->userNumber = NEWSTR(number->c_str());
      fields.next();  // group
      if (const auto name = fields.next()) user->realName = NEWSTR(name->c_str());
      if (const auto home = fields.next()) {
        const std::string normalized = Normalize(home->c_str());
        if (!normalized.empty()) user->homeDirectory = NEWSTR(normalized.c_str());
      }
      if (const auto shell = fields.next()) user->shell = NEWSTR(shell->c_str());
    }
    free(buffer);
    PopDir();
    passwd.reset();
  } else if (debugLevel >= 3) {
    PRINTERR(fileName);
  }

  userTable.shrink_to_fit();
  std::sort(userTable.begin(), userTable.end(),
            [](const UserEntry &a, const UserEntry &b) { return strcasecmp(a.loginName, b.loginName) < 0; });

  if (debugLevel >= 8) {
    for (size_t i = 0; i < userTable.size(); ++i) {
      const UserEntry &u = userTable[i];
      printmsg(8, "loaduser: user[%zu] user id(%s) no(%s) name(%s) home directory(%s) shell(%s)", i,
               u.loginName, orNone(u.userNumber), orEmpty(u.realName), orEmpty(u.homeDirectory),
               orEmpty(u.shell));
    }
  }
  return userTable.size();
}

UserEntry *checkuser(const char *name) {
  if (name == nullptr || *name == '\0') {
    printmsg(0, "checkuser: Invalid argument!");
    BUGOUT();
  }
  if (!loaded) loaduser();
  const auto found = std::lower_bound(
      userTable.begin(), userTable.end(), name,
      [](const UserEntry &entry, const char *key) { return strcasecmp(entry.loginName, key) < 0; });
  if (found == userTable.end() || strcasecmp(found->loginName, name) != 0) return nullptr;
  return &*found;
}

const char *decoyPassword() {
  if (!loaded) loaduser();
  if (!decoyModel.made) {
    decoyModel.decoy = makeDecoy(decoyModel);
    decoyModel.made = true;
  }
  return decoyModel.decoy.c_str();
}

bool checkPassword(const UserEntry *user, const char *answer) {
  const bool locked = user == nullptr || user->password == nullptr || answer == nullptr;
  const char *given = answer != nullptr ? answer : "";
  const char *stored = locked ? decoyPassword() : user->password;
  if (!cryptForm(stored)) return equalConstantTime(stored, given) && !locked;

  auto data = std::make_unique<crypt_data>();  // about 32 KB: not on the stack
  const char *hashed = crypt_r(given, stored, data.get());
  // crypt_r reports failure with NULL or a string beginning with '*'.
  if (hashed == nullptr || hashed[0] == '*') return false;
  return equalConstantTime(hashed, stored) && !locked;
}

void resetUserTable() {
  userTable.clear();
  userTable.shrink_to_fit();
  decoyModel = DecoyModel{};
  loaded = false;
}
