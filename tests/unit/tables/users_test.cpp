// User table: the passwd file, lookups and password checks.
#include <crypt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "support/tables_support.h"

using namespace tables_test;

namespace {

// Runs passwd files through the user table: a test writes one below the fixture's root, has it
// loaded, then inspects the entries from checkuser, the verdicts of checkPassword and the captured
// log. Loading happens on demand, so tests that only care about entries call checkuser or
// decoyPassword straight away, while those that count messages call loaduser themselves. A loaded
// table stays in memory, so each loop that wants another file, mode or option to take effect calls
// resetUserTable before the next load. Log level and LogCapture are set up ahead of loaduser,
// because the warnings are written during the load.
class UserTableTest : public TablesTest {};

// The work area lives on the heap because crypt_data is large, and make_unique zeroes it, as
// crypt_r needs before its first use. The result points into that area, so it is copied into the
// returned string before the area is freed. A method the library lacks gives an empty string or a
// failure token, so callers can check the prefix of what they get.
std::string hashOf(const char *password, const char *setting) {
  auto data = std::make_unique<crypt_data>();
  const char *hashed = crypt_r(password, setting, data.get());
  return hashed != nullptr ? hashed : "";
}

TEST_F(UserTableTest, PasswdFieldsFillTheEntries) {
  // Each line leaves out something different. In bob's line the number is empty, so it is expected
  // to be null while 7 stays in the next field. In frank's line the home is split by its own
  // colon: the single letter C and "/frank" are joined again to "C:/frank", which is not absolute
  // and so lands below root, and the shell falls back to "uucp".
  write("passwd",
        "# comment line\n"
        "\n"
        "sysa:secret:101:5:System A:/var/spool/sysa:uucp\n"
        "bob:pw::7:Bob Smith:bobhome:/bin/sh -l\n"
        "carol\n"
        "dave:*:103\n"
        "erin::104:1:Erin\n"
        "frank:pw:105:1:Frank:C:/frank\n");
  struct Case {
    const char *login;
    const char *password;  // nullptr: absent
    const char *number;
    const char *realName;
    std::string home;
    const char *shell;
  };
  const std::string pub = root + "/pub";
  const Case cases[] = {
      {"sysa", "secret", "101", "System A", "/var/spool/sysa", "uucp"},
      // an empty field is missing and the next field follows it
      {"bob", "pw", nullptr, "Bob Smith", root + "/bobhome", "/bin/sh -l"},
      // a missing or empty password field locks the account
      {"carol", nullptr, nullptr, "????", pub, "uucp"},
      {"dave", nullptr, "103", "????", pub, "uucp"},
      {"erin", nullptr, "104", "Erin", pub, "uucp"},
      {"frank", "pw", "105", "Frank", root + "/C:/frank", "uucp"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.login);
    // The first lookup loads the file; later rounds use the same table.
    const UserEntry *user = checkuser(c.login);
    ASSERT_NE(user, nullptr);
    EXPECT_STREQ(user->loginName, c.login);
    // A null password is how a locked account appears in its entry, whether the field was absent,
    // empty or "*".
    if (c.password == nullptr) {
      EXPECT_EQ(user->password, nullptr);
    } else
      EXPECT_STREQ(user->password, c.password);
    if (c.number == nullptr) {
      EXPECT_EQ(user->userNumber, nullptr);
    } else
      EXPECT_STREQ(user->userNumber, c.number);
    EXPECT_STREQ(user->realName, c.realName);
    EXPECT_EQ(std::string(user->homeDirectory), c.home);
    EXPECT_STREQ(user->shell, c.shell);
    EXPECT_EQ(user->security, nullptr);
  }
}

TEST_F(UserTableTest, LookupIgnoresCaseAndKeepsFirstSpelling) {
  // The names are neither sorted nor in one case, so a lookup that relied on the order of the file
  // or on exact spelling would fail here.
  write("passwd", "SysA:pw\nBob:pw\nzed:pw\nalice:pw\n");
  struct Case {
    const char *asked;
    const char *found;
  };
  // "sys" and "sysab" are one letter shorter and longer than a real name: a prefix must not match
  // in either direction. "LocalUser" is found although the file has no such line.
  const Case cases[] = {{"sysa", "SysA"},    {"SYSA", "SysA"},   {"bob", "Bob"},
                        {"ZED", "zed"},      {"Alice", "alice"}, {"LocalUser", "localuser"},
                        {"nobody", nullptr}, {"sys", nullptr},   {"sysab", nullptr}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.asked);
    const UserEntry *user = checkuser(c.asked);
    if (c.found == nullptr) {
      EXPECT_EQ(user, nullptr);
    } else {
      ASSERT_NE(user, nullptr);
      EXPECT_STREQ(user->loginName, c.found);
    }
  }
}

TEST_F(UserTableTest, LocalUserWithoutPasswdFile) {
  // The count returned includes the built-in local user, so it is 1 with no file at all.
  EXPECT_EQ(loaduser(), 1u);
  const UserEntry *local = checkuser("localuser");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->realName, nullptr);  // the daemon does not store "name"
  EXPECT_EQ(std::string(local->homeDirectory), root + "/home");
  EXPECT_EQ(local->password, nullptr);
  EXPECT_STREQ(local->shell, "uucp");
}

TEST_F(UserTableTest, PasswdLineFillsTheLocalUsersEntry) {
  // The line names the built-in user in capitals. It fills the existing entry instead of adding
  // one, so the count stays 1 and the login name keeps its lower-case spelling, while real name
  // and home come from the line.
  write("passwd", "LOCALUSER:pw:9:1:Local Person:/srv/local:uucp\n");
  EXPECT_EQ(loaduser(), 1u);
  const UserEntry *local = checkuser("localuser");
  ASSERT_NE(local, nullptr);
  EXPECT_STREQ(local->loginName, "localuser");
  EXPECT_STREQ(local->realName, "Local Person");
  EXPECT_STREQ(local->homeDirectory, "/srv/local");
}

TEST_F(UserTableTest, DuplicatesAndWarnings) {
  // Whether a repeated name counts as a duplicate depends on the earlier line having a password.
  // SYSA is the same account as sysa, which has one, so its line is dropped. bob's first line has
  // only "*", so the second takes over whole: the number changes from 3 to 4 along with the
  // password.
  write("passwd",
        "sysa:first:1\n"
        "SYSA:second:2\n"
        "bob:*:3\n"
        "bob:later:4\n"
        "carol\n");
  debugLevel = 2;
  LogCapture log;
  loaduser();
  const std::string text = log.text();
  EXPECT_EQ(countOf(text, "loaduser: Duplicate entry for 'SYSA' in '" + root + "/passwd' ignored"), 1u);
  EXPECT_EQ(countOf(text, "Duplicate entry for 'bob'"), 0u);  // "*" is no password
  EXPECT_EQ(countOf(text, "loaduser: WARNING: No password assigned for user carol"), 1u);
  // Neither the ignored password nor the one taken over may show up in the messages.
  EXPECT_EQ(text.find("second"), std::string::npos);
  EXPECT_EQ(text.find("later"), std::string::npos);

  EXPECT_STREQ(checkuser("sysa")->password, "first");
  EXPECT_STREQ(checkuser("sysa")->userNumber, "1");
  EXPECT_STREQ(checkuser("bob")->password, "later");
  EXPECT_STREQ(checkuser("bob")->userNumber, "4");
}

TEST_F(UserTableTest, PlaintextPasswordsWarnOncePerFile) {
  const std::string hashed = hashOf("crypted", "$6$abcdefgh$");
  // Without a real hash here, the cases below would load a locked or plain text account and their
  // warning counts would mean nothing.
  ASSERT_EQ(hashed.rfind("$6$", 0), 0u);
  struct Case {
    std::string passwd;
    size_t warnings;
  };
  // The warning is per file, not per account: three plain passwords give 1, hashes and locked
  // accounts give 0, and one plain password beside a hash is enough for 1.
  const Case cases[] = {
      {"a:plain1\nb:plain2\nc:plain3\n", 1},
      {"a:" + hashed + "\nb:*\nc:\nd\n", 0},
      {"a:" + hashed + "\nb:plain\n", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.passwd);
    resetUserTable();
    write("passwd", c.passwd);
    debugLevel = 1;
    LogCapture log;
    loaduser();
    const std::string text = log.text();
    EXPECT_EQ(countOf(text, "plain text"), c.warnings);
    EXPECT_EQ(text.find("plain1"), std::string::npos);  // passwords are never logged
    EXPECT_EQ(text.find("plain2"), std::string::npos);
  }
}

TEST_F(UserTableTest, PasswordChecks) {
  const std::string sha512 = hashOf("s3cret", "$6$saltsalt$");
  // With a null random buffer the library draws the salt itself, and count 0 picks its default
  // cost. The setting is in static storage that the next crypt_gensalt call overwrites, so it is
  // used at once.
  const char *yescryptSetting = crypt_gensalt("$y$", 0, nullptr, 0);
  ASSERT_NE(yescryptSetting, nullptr);
  const std::string yescrypt = hashOf("s3cret", yescryptSetting);
  ASSERT_EQ(yescrypt.rfind("$y$", 0), 0u);
  const std::string md5 = hashOf("s3cret", "$1$saltsalt$");
  // The password of "dollar" begins with '$' but is no valid hash, so it is compared as plain text
  // and opens with exactly that text.
  write("passwd", "sha:" + sha512 + "\nyes:" + yescrypt + "\nmd5:" + md5 +
                      "\nplain:s3cret\nstar:*\nempty\nblank::1\ndollar:$notcrypt\n");
  struct Case {
    const char *login;
    const char *answer;
    bool opens;
  };
  // Near misses surround each right answer: one character short, one too many, other case, empty.
  // The "*" of a locked account is a marker and does not work as an answer.
  const Case cases[] = {
      {"sha", "s3cret", true},
      {"sha", "s3cre", false},
      {"sha", "s3cret ", false},
      {"sha", "", false},
      {"sha", sha512.c_str(), false},  // the hash is not the password
      {"yes", "s3cret", true},
      {"yes", "wrong", false},
      {"md5", "s3cret", true},
      {"md5", "S3cret", false},
      {"plain", "s3cret", true},
      {"plain", "S3CRET", false},
      {"plain", "s3cre", false},
      {"plain", "s3cretx", false},
      {"plain", "", false},
      {"star", "*", false},
      {"star", "", false},
      {"empty", "", false},  // no password field: locked
      {"empty", "x", false},
      {"blank", "", false},  // an empty one, without "emptypasswords": locked
      {"star", "decoy", false},
      {"dollar", "$notcrypt", true},
      {"dollar", "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.login) + " / " + c.answer);
    const UserEntry *user = checkuser(c.login);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(checkPassword(user, c.answer), c.opens);
  }
  // A null user stands for an unknown login; the check must accept it and refuse.
  EXPECT_FALSE(checkPassword(nullptr, "x"));
  EXPECT_FALSE(checkPassword(nullptr, ""));
  EXPECT_FALSE(checkPassword(nullptr, "decoy"));  // the decoy hash opens nothing
}

TEST_F(UserTableTest, EmptyPasswordsOnlyWithTheOption) {
  // "missing" has no password field at all, while the other two have an empty one. The option
  // opens only the empty fields, so "missing" stays locked with it on.
  write("passwd", "missing\nblank:\nblank2::7:1:Blank\n");
  struct Case {
    bool option;
    const char *login;
    bool opens;  // with the empty answer
  };
  const Case cases[] = {
      {false, "missing", false}, {false, "blank", false}, {false, "blank2", false},
      {true, "missing", false},  {true, "blank", true},   {true, "blank2", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.login) + (c.option ? " with emptypasswords" : ""));
    // Set before the reload, since the message about locked accounts is written while the table is
    // loaded.
    node.options[F_EMPTYPASSWORDS] = c.option ? 1 : 0;
    resetUserTable();
    debugLevel = 0;
    LogCapture log;
    loaduser();
    const UserEntry *user = checkuser(c.login);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(checkPassword(user, ""), c.opens);
    EXPECT_FALSE(checkPassword(user, "x"));
    // Each locked account is named once, at level 0.
    const std::string text = log.text();
    // The text after the name keeps "blank" from also matching the message for "blank2".
    EXPECT_EQ(countOf(text, std::string(" for user ") + c.login + "; the account is locked"),
              c.opens ? 0u : 1u)
        << text;
  }
  node.options[F_EMPTYPASSWORDS] = 0;
}

// A passwd file others can read is warned about; one others can change is
// refused whole.
TEST_F(UserTableTest, PasswdFileModeAndOwner) {
  write("passwd", "sysa:pw\n");
  const std::string name = root + "/passwd";
  struct Case {
    mode_t mode;
    uid_t owner;
    bool readWarning;
    const char *refusal;  // nullptr: the accounts are read
  };
  const uid_t me = geteuid();
  // Read access for others only warns and the account still loads; write access for others refuses
  // the file, so even sysa is not found. The last case has a harmless mode but a foreign owner,
  // which is refused as well.
  std::vector<Case> cases = {
      {0600, me, false, nullptr},
      {0640, me, true, nullptr},
      {0604, me, true, nullptr},
      {0400, me, false, nullptr},
      {0620, me, false, "can be written by group or others (mode 620): refused"},
      {0602, me, false, "can be written by group or others (mode 602): refused"},
  };
  if (me == 0)  // only root can give the file away
    cases.push_back({0600, 4242, false, "is owned by user 4242, neither this program's user (0) nor root"});
  for (const Case &c : cases) {
    // The trace shows the mode in decimal: 0620 appears as 400.
    SCOPED_TRACE(std::to_string(c.mode) + " owned by " + std::to_string(c.owner));
    ASSERT_EQ(chmod(name.c_str(), c.mode), 0);
    // A group of -1 leaves the file's group as it is. For the caller's own id the call changes
    // nothing, so it also succeeds without root.
    ASSERT_EQ(chown(name.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    resetUserTable();
    debugLevel = 0;
    LogCapture log;
    loaduser();
    const UserEntry *sysa = checkuser("sysa");
    const std::string text = log.text();
    EXPECT_EQ(text.find("can be read by group or others") != std::string::npos, c.readWarning) << text;
    if (c.refusal == nullptr) {
      ASSERT_NE(sysa, nullptr);
      EXPECT_STREQ(sysa->password, "pw");
      EXPECT_EQ(text.find("refused"), std::string::npos) << text;
    } else {
      EXPECT_EQ(sysa, nullptr);
      EXPECT_NE(text.find("Configuration file \"" + name + "\""), std::string::npos) << text;
      EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
      EXPECT_NE(text.find("nobody can log in"), std::string::npos) << text;
    }
  }
}

// Unknown and locked accounts are checked against a decoy of the kind the
// table's passwords are, so that they cost what a real account costs.
TEST_F(UserTableTest, TheDecoyFollowsTheTablesPasswords) {
  const std::string sha256 = hashOf("a", "$5$rounds=12000$saltsalt$");
  const std::string md5 = hashOf("a", "$1$saltsalt$");
  const char *yescryptSetting = crypt_gensalt("$y$", 7, nullptr, 0);
  ASSERT_NE(yescryptSetting, nullptr);
  const std::string yescrypt = hashOf("a", yescryptSetting);
  // Shows that the library kept the given round count; otherwise the decoy would be compared with
  // a setting of another cost.
  ASSERT_EQ(sha256.rfind("$5$rounds=12000$saltsalt$", 0), 0u);
  // The setting of a hash: all of it but the part after its last '$'.
  const auto setting = [](const std::string &hash) { return hash.substr(0, hash.rfind('$') + 1); };
  struct Case {
    std::string passwd;
    std::string decoyPrefix;  // the decoy starts so (a crypt setting), or...
    size_t plainLength;       // ...is plain text this long (decoyPrefix empty)
  };
  // Hashes take precedence over plain text, and among hashes file order decides, not the login: in
  // the fourth case b's md5 wins over a's later sha256. With plain text only, "secret" gives
  // length 6 although a longer password follows.
  const Case cases[] = {
      {"a:" + sha256 + "\n", setting(sha256), 0},
      {"a:" + md5 + "\n", setting(md5), 0},
      {"a:" + yescrypt + "\n", setting(yescrypt), 0},
      // the file's first hashed password decides, whatever comes before it
      {"locked:*\nplain:secret\nb:" + md5 + "\na:" + sha256 + "\n", setting(md5), 0},
      {"z:" + sha256 + "\na:" + md5 + "\n", setting(sha256), 0},
      // plain text only: plain text as long as the first password
      {"a:secret\nb:longer-secret\n", "", 6},
      {"a:*\nb:s\n", "", 1},
      // no password at all: the usual hash
      {"a:*\nb\n", "$6$", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.passwd);
    resetUserTable();
    write("passwd", c.passwd);
    LogCapture quiet;
    // Loads the table itself if needed, so no loaduser call comes first.
    const std::string decoy = decoyPassword();
    if (c.decoyPrefix.empty()) {
      EXPECT_EQ(decoy.size(), c.plainLength);
      // A plain decoy starting with '$' could be taken for a hash and checked at another cost.
      EXPECT_TRUE(decoy.empty() || decoy[0] != '$') << decoy;
    } else {
      EXPECT_EQ(decoy.rfind(c.decoyPrefix, 0), 0u) << decoy;
      EXPECT_GT(decoy.size(), c.decoyPrefix.size() + 10) << decoy;  // a whole hash
    }
    for (const char *login : {"a", "b", "plain", "z"}) {
      if (const UserEntry *user = checkuser(login); user != nullptr && user->password != nullptr) {
        // The decoy must differ from every stored password looked up here, even when it has the
        // same length, as with the one-letter "s".
        EXPECT_NE(decoy, user->password) << login;
      }
    }
    // Nothing opens an unknown or a locked account, the decoy's own
    // password included.
    const UserEntry *a = checkuser("a");
    ASSERT_NE(a, nullptr);
    // The decoy is offered as an answer too. A plain text decoy would equal itself, so the refusal
    // has to come from the account being unknown or locked, not from the comparison.
    for (const char *answer : {"", "decoy", "secret", "a", decoy.c_str()}) {
      EXPECT_FALSE(checkPassword(nullptr, answer)) << answer;
      if (a->password == nullptr) {
        EXPECT_FALSE(checkPassword(a, answer)) << answer;
      }
    }
    EXPECT_FALSE(checkPassword(nullptr, nullptr));
  }
}

TEST_F(UserTableTest, EmptyNameIsFatal) {
  // Both calls end the process, so each runs in a child process and the exit code and message are
  // checked from outside.
  EXPECT_EXIT(checkuser(""), ::testing::ExitedWithCode(69), "checkuser: Invalid argument!");
  EXPECT_EXIT(checkuser(nullptr), ::testing::ExitedWithCode(69), "checkuser: Invalid argument!");
}

TEST_F(UserTableTest, ManyAccounts) {
  std::string text;
  for (int i = 0; i < 450; ++i) text += "user" + std::to_string(i) + ":pw" + std::to_string(i) + "\n";
  write("passwd", text);
  // 450 accounts from the file plus the built-in local user.
  EXPECT_EQ(loaduser(), 451u);
  // Every seventh account, 0 to 448, is looked up in capitals. Its password carries the same
  // number as its name, so an entry mixed up with another one would show.
  for (int i = 0; i < 450; i += 7) {
    const std::string name = "USER" + std::to_string(i);
    const UserEntry *user = checkuser(name.c_str());
    ASSERT_NE(user, nullptr) << name;
    EXPECT_EQ(std::string(user->password), "pw" + std::to_string(i));
  }
}

}  // namespace
