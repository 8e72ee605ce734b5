// Permissions: the PERMISSIONS file, entry selection and access decisions,
// including escapes through symbolic links and "..".
#include <filesystem>

#include "tables/hosts.h"
#include "support/tables_support.h"

using namespace tables_test;
namespace fs = std::filesystem;

namespace {

class SecurityTest : public TablesTest {
 protected:
  // The directories come in pairs whose names share a beginning, such as locked and locked2 or
  // secret and secretive, to catch a rule that matches by text instead of by whole path
  // components. The permissions file is only named; each test writes its own or relies on its
  // absence.
  void SetUp() override {
    TablesTest::SetUp();
    for (const char *dir : {"pub/in/sub", "pub/in/locked", "pub/in/locked2", "pub/secret/open",
                            "pub/secretive", "outside/inner", "realpub"})
      fs::create_directories(path(dir));
    write("afile", "not a directory\n");
    write("systems", "sysa Any\nsysb Any\nsysc Any\nsysd Any\nsyse Any\nsysx Any\n");
    write("passwd", "ua:pw:1:1:User A\nub:pw:2:1:User B\nureq:pw:3:1:Requester\n");
    file = path("permissn");
  }

  // Loads the permissions, capturing what was logged.
  bool load(const std::string &text, std::string *log = nullptr) {
    // Replaces the whole file, but not what an earlier load left in memory: a test that loads
    // repeatedly calls resetTables() first.
    write("permissn", text);
    LogCapture capture;
    const bool ok = LoadSecurity();
    const std::string logged = capture.text();
    if (log != nullptr) *log = logged;
    return ok;
  }

  // Gives null both for an unknown host and for a host that no MACHINE names, as the fallback to
  // OTHER is not applied here.
  SecurityEntry *hostEntry(const char *name) {
    HostEntry *host = CHECK_REAL(name);
    return host != nullptr ? host->security : nullptr;
  }

  std::string file;
};

TEST_F(SecurityTest, ValidateFileMatrix) {
  const std::string r = root;
  // The first entry has no directory keywords and gets the public directory by default. The second
  // has only read rules, so all its writes are refused for want of a definition. The third nests
  // rules: /pub is allowed, /pub/secret below it denied and /pub/secret/open below that allowed
  // again.
  const std::string text =
      "# systems with only the public directory\n"
      "MACHINE=sysa:sysb\n"
      "LOGNAME=ureq MACHINE=sysc REQUEST=yes READ=/ NOREAD=" +
      r +
      "/pub/secret\n"
      "MACHINE=sysd REQUEST=yes READ=" +
      r + "/pub:" + r + "/pub/secret/open NOREAD=" + r + "/pub/secret \\\n  WRITE=" + r +
      "/pub/in NOWRITE=" + r + "/pub/in/locked\n";
  std::string log;
  ASSERT_TRUE(load(text, &log)) << log;

  struct Case {
    const char *system;  // nullptr: the local node
    std::string name;
    bool write;
    bool granted;
    const char *message;  // expected in the log, or nullptr
  };
  // The name lies below a readable directory, so only its length can be the reason for the
  // refusal.
  const std::string tooLong = r + "/pub/" + std::string(260, 'n');
  // For sysd reading pub/secret/open/x three rules match, and the deepest one, open, grants it;
  // for pub/secret/x the deepest is the denial. Names containing ".." are refused before any rule
  // is looked at, even a harmless one like a..b and even for the local node.
  const Case cases[] = {
      // public directory only; reading needs REQUEST
      {"sysa", r + "/pub/x", true, true, "ValidateFile: Found path \""},
      {"sysb", r + "/pub/in/deeper/x", true, true, nullptr},
      {"sysa", r + "/pub/x", false, false,
       "ValidateFile: access rejected, REQUEST not enabled in permissions file"},
      {"sysa", r + "/outside/x", true, false, "ValidateFile: No write access definition found for"},
      // the root rule and a denial below it; no write rules at all
      {"sysc", r + "/pub/secret/x", false, false, "access denied to"},
      {"sysc", r + "/pub/secret/open/x", false, false, nullptr},
      {"sysc", r + "/pub/x", false, true, "access granted to"},
      {"sysc", "/etc/hosts", false, true, "ValidateFile: Found path \"/\", access granted"},
      {"sysc", "/x", false, true, nullptr},
      {"sysc", r + "/pub/x", true, false, "ValidateFile: No write access definition found for"},
      // deepest rule wins both ways
      {"sysd", r + "/pub/x", false, true, nullptr},
      {"sysd", r + "/pub/secret/x", false, false, nullptr},
      {"sysd", r + "/pub/secret/open/x", false, true, nullptr},
      {"sysd", r + "/pub/secret/open/deep/er/x", false, true, nullptr},
      {"sysd", r + "/pub/secretive/x", false, true, nullptr},
      {"sysd", r + "/pub/in/x", true, true, nullptr},
      {"sysd", r + "/pub/in/locked/x", true, false, nullptr},
      {"sysd", r + "/pub/in/locked2/x", true, true, nullptr},
      {"sysd", r + "/pub/x", true, false, "No write access definition"},
      {"sysd", r + "/pub/in/x", false, true, nullptr},
      // names are compared exactly as written
      {"sysd", r + "/PUB/x", false, false, "No read access definition"},
      {"sysd", r + "/Pub/in/x", true, false, nullptr},
      // relative names, "..", over-long names
      {"sysd", "pub/x", false, false, "No read access definition found for \"pub/x\""},
      {"sysd", r + "/pub/../outside/x", false, false, "ValidateFile: Access rejected, name not normalized: "},
      {"sysd", r + "/pub/in/../../outside/x", true, false, "name not normalized"},
      {"sysd", r + "/pub/a..b", false, false, "name not normalized"},
      {"sysd", tooLong, false, false, "ValidateFile: Access rejected, name too long: "},
      // the local node may do anything, but ".." is refused first
      {nullptr, "/anything/at/all", true, true, nullptr},
      {nullptr, "/anything/at/all", false, true, nullptr},
      {nullptr, r + "/pub/../x", false, false, "name not normalized"},
  };
  debugLevel = 5;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.system ? c.system : "local") + " " + (c.write ? "write " : "read ") + c.name);
    const SecurityEntry *entry = c.system != nullptr ? hostEntry(c.system) : &localSecurity();
    ASSERT_NE(entry, nullptr);
    LogCapture capture;
    EXPECT_EQ(ValidateFile(entry, c.name.c_str(), c.write), c.granted);
    const std::string logged = capture.text();
    if (c.message != nullptr) {
      EXPECT_NE(logged.find(c.message), std::string::npos) << logged;
    }
  }
}

// The rules are applied to the name as written, so a link below a permitted directory could lead
// to a place they do not cover. Each link here tries one such way: outside, into a denied
// directory, to the root, to itself, and to a target that does not exist.
TEST_F(SecurityTest, SymbolicLinksCannotLeadOutside) {
  const std::string r = root;
  fs::create_directory_symlink(r + "/outside", r + "/pub/linkout");
  fs::create_directory_symlink(r + "/pub/secret", r + "/pub/linksecret");
  fs::create_directory_symlink(r + "/outside", r + "/pub/in/linkout");
  fs::create_directory_symlink("/", r + "/pub/in/linkroot");
  // A relative target that stays within the writable directory. It is refused all the same.
  fs::create_directory_symlink("sub", r + "/pub/in/back");
  // Here the permitted directory is itself the link. Its name stands in the permissions file, so
  // it was chosen by the administrator and is followed; the ban applies to what comes below it.
  fs::create_directory_symlink(r + "/realpub", r + "/pubLink");
  fs::create_directory_symlink(r + "/pub/in/linkloop", r + "/pub/in/linkloop");
  // The target is missing, so there is nothing to compare with the rules yet. It must still be
  // refused, as writing through the link would create the file outside.
  fs::create_directory_symlink(r + "/outside/notyet", r + "/pub/in/dangling");
  const std::string text = "MACHINE=sysd REQUEST=yes READ=" + r + "/pub NOREAD=" + r +
                           "/pub/secret WRITE=" + r +
                           "/pub/in\n"
                           "MACHINE=syse REQUEST=yes READ=" +
                           r + "/pubLink WRITE=" + r + "/pubLink\n";
  std::string log;
  ASSERT_TRUE(load(text, &log)) << log;

  struct Case {
    const char *system;
    std::string name;
    bool write;
    bool granted;
  };
  // By name alone every path here is covered by a granting rule; the refusals come from the links.
  // A directory that does not exist yet, such as newdir, is no reason to refuse a write.
  const Case cases[] = {
      {"sysd", r + "/pub/linkout/inner/x", false, false},
      {"sysd", r + "/pub/linkout/x", false, false},
      {"sysd", r + "/pub/linksecret/x", false, false},
      {"sysd", r + "/pub/in/linkout/x", true, false},
      {"sysd", r + "/pub/in/linkout/new/deeper/file", true, false},
      {"sysd", r + "/pub/in/linkroot/etc/x", true, false},
      {"sysd", r + "/pub/in/linkloop/x", true, false},
      {"sysd", r + "/pub/in/dangling/x", true, false},
      {"sysd", r + "/pub/in/dangling/deeper/x", true, false},
      // below a permitted directory no link is followed, not even one that
      // stays inside: what is checked must be what is used
      {"sysd", r + "/pub/in/back/x", true, false},
      {"sysd", r + "/pub/in/back/new/x", true, false},
      {"sysd", r + "/pub/in/newdir/x", true, true},
      // a permitted directory that is itself a link still works
      {"syse", r + "/pubLink/x", false, true},
      {"syse", r + "/pubLink/new/x", true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.system) + (c.write ? " write " : " read ") + c.name);
    const SecurityEntry *entry = hostEntry(c.system);
    ASSERT_NE(entry, nullptr);
    LogCapture capture;
    EXPECT_EQ(ValidateFile(entry, c.name.c_str(), c.write), c.granted);
    const std::string logged = capture.text();
    if (!c.granted) {
      // This wording belongs to refusals of the name or path itself. A missing rule would say "No
      // write access definition" instead, so the check proves that the link was the reason.
      EXPECT_NE(logged.find("ValidateFile: Access rejected"), std::string::npos) << logged;
    }
  }
}

TEST_F(SecurityTest, EntriesAndTheirLinks) {
  // The first entry extends over five further lines through its backslashes, with a comment and an
  // empty line in between that do not end it. Keywords and yes values are accepted in any case.
  // The last entry ends in a backslash with nothing after it.
  const std::string text =
      "# a comment\n"
      "LOGNAME=ua VALIDATE=sysa MACHINE=sysa:sysb \\\n"
      "# a comment inside the entry\n"
      "  request=YES SendFiles=Yes \\\n"
      "\n"
      " CallBack=yes MYNAME=alias COMMANDS=rmail:rnews:uux PUBDIR=in\n"
      "logname=UB machine=sysc\n"
      "MACHINE=OTHER READ=" +
      root +
      "/missing\n"
      "MACHINE=sysd PUBDIR=~/sub\n"
      "MACHINE=syse \\\n";  // cut short by the end of the file: not read
  debugLevel = 2;
  std::string log;
  ASSERT_TRUE(load(text, &log)) << log;
  // A directory that does not exist only gives a warning; the load succeeds and the rule is kept,
  // as the size of OTHER's list shows below.
  EXPECT_NE(log.find("Warning ... invalid PERMISSIONS file entry " + root + "/missing:"), std::string::npos);
  EXPECT_NE(log.find("LoadSecurity: " + file +
                     " ends inside an entry (its last line ends in '\\'); the entry is ignored"),
            std::string::npos)
      << log;
  EXPECT_EQ(hostEntry("syse"), nullptr);

  SecurityEntry *a = hostEntry("sysa");
  ASSERT_NE(a, nullptr);
  // One entry is shared by all its machines and its login: the pointers are the same, so a change
  // made through one is seen through the others.
  EXPECT_EQ(hostEntry("sysb"), a);
  EXPECT_EQ(checkuser("ua")->security, a);
  EXPECT_EQ(a->request, 1);
  EXPECT_EQ(a->sendfiles, 1);
  EXPECT_EQ(a->callback, 1);
  EXPECT_EQ(a->local, 0);
  EXPECT_STREQ(a->myname, "alias");
  ASSERT_EQ(a->commands.size(), 3u);
  EXPECT_STREQ(a->commands[2], "uux");
  ASSERT_EQ(a->validate.size(), 1u);
  EXPECT_STREQ(a->validate[0], "sysa");
  // A PUBDIR without a leading slash is taken relative to the standard public directory, so "in"
  // becomes pub/in. The entry's default rules then use this directory.
  EXPECT_EQ(std::string(a->pubdir), root + "/pub/in");
  // no directory keywords: the public directory for reading and writing
  ASSERT_EQ(a->dirlist.size(), 2u);
  EXPECT_EQ(std::string(a->dirlist[0].path), root + "/pub/in");
  EXPECT_EQ(a->dirlist[0].access, ACCESS_READ);
  EXPECT_EQ(a->dirlist[1].access, ACCESS_WRITE);
  EXPECT_EQ(a->dirlist[0].grant, 1);

  SecurityEntry *c = hostEntry("sysc");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(checkuser("ub")->security, c);
  EXPECT_EQ(c->request, 0);
  EXPECT_EQ(c->sendfiles, 0);
  EXPECT_EQ(c->callback, 0);
  // From here the defaults are checked: the node's own name, the two commands rmail and rnews, and
  // the standard public directory.
  EXPECT_STREQ(c->myname, "mynode");
  ASSERT_EQ(c->commands.size(), 2u);
  EXPECT_STREQ(c->commands[0], "rmail");
  EXPECT_STREQ(c->commands[1], "rnews");
  EXPECT_EQ(std::string(c->pubdir), root + "/pub");

  // A tilde directly followed by a slash stands for the public directory, so ~/sub is pub/sub.
  EXPECT_EQ(std::string(hostEntry("sysd")->pubdir), root + "/pub/sub");
  EXPECT_EQ(hostEntry("syse"), nullptr);
  ASSERT_NE(otherSecurity(), nullptr);
  EXPECT_EQ(otherSecurity()->dirlist.size(), 1u);

  EXPECT_EQ(CHECK_NAME("mynode")->security, &localSecurity());
  EXPECT_EQ(localSecurity().local, 1);
  // Being named by a VALIDATE ties a system to the logins that name it. sysb shares the same entry
  // but is not named, so it may still use any login.
  EXPECT_FALSE(CHECK_REAL("sysa")->anyLogin);  // named by VALIDATE
  EXPECT_TRUE(CHECK_REAL("sysb")->anyLogin);
}

// The keywords are given deepest first to show that the list is ordered by path and not by
// appearance. A parent comes before the directories below it, and for the same path the read rule
// comes before the write rule.
TEST_F(SecurityTest, DirectoryRulesAreSorted) {
  const std::string r = root;
  ASSERT_TRUE(load("MACHINE=sysa NOWRITE=" + r + "/pub/in/locked WRITE=" + r + "/pub/in:" + r +
                   "/pub READ=" + r + "/pub/in:" + r + "/pub NOREAD=" + r + "/pub/secret\n"));
  const SecurityEntry *e = hostEntry("sysa");
  ASSERT_NE(e, nullptr);
  std::vector<std::string> listed;
  // Shortens each rule to the path below the root, R or W for the access, and + or - for grant or
  // denial.
  for (const DirectoryRule &rule : e->dirlist)
    listed.push_back(std::string(rule.path).substr(r.size()) + (rule.access == ACCESS_WRITE ? " W" : " R") +
                     (rule.grant ? "+" : "-"));
  EXPECT_EQ(listed, (std::vector<std::string>{"/pub R+", "/pub W+", "/pub/in R+", "/pub/in W+",
                                              "/pub/in/locked W-", "/pub/secret R-"}));
}

// Loading stops after the first entry with a problem, but that entry is examined to its end. With
// MACHINE=nosuch CALLBACK=maybe BOGUS=x all three faults are logged, while nosuch3 in the next
// entry is not mentioned.
TEST_F(SecurityTest, InvalidEntriesStopLoading) {
  const std::string r = root;
  struct Case {
    std::string text;
    std::vector<std::string> messages;
    // Text that must be absent from the log because it stands in a later entry. Empty means no
    // such check, which has to be skipped explicitly, since an empty string is found in any text.
    std::string notLogged;
  };
  // Only OTHER in capitals is the special name; "other" is looked up as a host and fails. Logins
  // and hosts count as duplicates regardless of case. The last text is built with its length of
  // 21, because without it the string would end at the NUL that the case is about.
  const Case cases[] = {
      {"MACHINE=sysa BOGUS=1\n", {"Unknown keyword \"bogus\" in " + file + " ignored"}, ""},
      {"REQUEST=yes\n", {"InitEntry: No machine or logname given in " + file}, ""},
      {"LOGNAME=nosuch\nMACHINE=nosuch2\n",
       {"InitEntry: Invalid user id in " + file + ", LOGNAME=nosuch"},
       "nosuch2"},
      {"LOGNAME=ua\nLOGNAME=UA\n", {"InitEntry: Duplicate user id in " + file + ", LOGNAME=UA"}, ""},
      {"MACHINE=OTHER\nMACHINE=OTHER\n",
       {"InitEntry: Multiple MACHINE entries in " + file + " which specify OTHER"},
       ""},
      {"MACHINE=nosuch\n", {"InitEntry: Invalid host id in " + file + ", MACHINE=nosuch"}, ""},
      {"MACHINE=other\n", {"InitEntry: Invalid host id in " + file + ", MACHINE=other"}, ""},
      {"MACHINE=sysa\nMACHINE=SYSA:sysb\n",
       {"InitEntry: Duplicate host id in " + file + ", MACHINE=sysa"},
       ""},
      {"MACHINE=sysa VALIDATE=nosuch\n", {"InitEntry: Invalid host id in " + file + ", VALIDATE=nosuch"}, ""},
      {"MACHINE=sysa CALLBACK=maybe\n", {"InitEntry: Invalid value in " + file + ", CALLBACK=maybe"}, ""},
      {"MACHINE=sysa REQUEST=sometimes\n",
       {"InitEntry: Invalid value in " + file + ", REQUEST=sometimes"},
       ""},
      {"MACHINE=sysa SENDFILES=no\n", {"InitEntry: Invalid value in " + file + ", SENDFILES=no"}, ""},
      {"MACHINE=sysa PUBDIR=~nosuch/x\n",
       {"expand_path: User \"nosuch\" is invalid", "Unable to expand path \"~nosuch/x\""},
       ""},
      {"MACHINE=sysa READ=~nosuch/x\n", {"Unable to expand path \"~nosuch/x\""}, ""},
      {"MACHINE=sysa READ=" + r + "/afile\n",
       {"InitDir: \"" + r + "/afile\" is a file, not a directory"},
       ""},
      {"MACHINE=sysa READ=" + r + "/pub:" + r + "/pub/\n",
       {"InitDir: Duplicate directory " + r + "/pub/"},
       ""},
      // every problem of the failing entry is reported
      {"MACHINE=nosuch CALLBACK=maybe BOGUS=x\nMACHINE=nosuch3\n",
       {"MACHINE=nosuch", "CALLBACK=maybe", "Unknown keyword \"bogus\""},
       "nosuch3"},
      {"MACHINE=sysa\\\n" + std::string(16400, 'x') + "\n",
       {"LoadSecurity: buffer overflow while reading " + file},
       ""},
      {std::string("MACHINE=sysa\0 READ=/\n", 21), {"LoadSecurity: " + file + " holds a NUL character"}, ""},
  };
  for (const Case &c : cases) {
    // One of the texts has more than 16400 characters, so the trace shows just its beginning.
    SCOPED_TRACE(c.text.substr(0, 80));
    // Logins and hosts assigned by the previous case would otherwise be reported as duplicates.
    resetTables();
    std::string log;
    EXPECT_FALSE(load(c.text, &log));
    for (const std::string &m : c.messages) EXPECT_NE(log.find(m), std::string::npos) << log;
    if (!c.notLogged.empty()) {
      EXPECT_EQ(log.find(c.notLogged), std::string::npos) << log;
    }
  }
}

TEST_F(SecurityTest, EntryBufferLimit) {
  // A line and its newline must fit in 16383 bytes.
  const std::string head = "MACHINE=sysa";
  const std::string tail = " REQUEST=yes\n";
  // Fills the gap with spaces: 12 + 16358 + 13 = 16383, the newline included. The padding has no
  // meaning for the entry, so its length is the only thing being tested.
  const std::string fits = head + std::string(16383 - head.size() - tail.size(), ' ') + tail;
  ASSERT_EQ(fits.size(), 16383u);
  EXPECT_TRUE(load(fits));
  resetTables();
  std::string log;
  // One more space makes 16384 bytes, the first size that is refused.
  EXPECT_FALSE(load(head + " " + fits.substr(head.size()), &log));
  EXPECT_NE(log.find("buffer overflow"), std::string::npos);
}

// SetUp writes no permissions file, so the load fails on opening it, and the log must name the
// file and the system's reason.
TEST_F(SecurityTest, MissingFile) {
  std::string log;
  LogCapture capture;
  EXPECT_FALSE(LoadSecurity());
  EXPECT_NE(capture.text().find(file + ": No such file or directory"), std::string::npos);
}

TEST_F(SecurityTest, LoginMayBeRestrictedBySystem) {
  // ua admits just the two systems it names. ub and ureq have no VALIDATE and admit any system
  // that no VALIDATE names; this is why sysa is refused for them, and why ub takes sysd although
  // its MACHINE is sysc.
  ASSERT_TRUE(load("LOGNAME=ua VALIDATE=sysa:sysb\nLOGNAME=ub MACHINE=sysc\nLOGNAME=ureq\n"));
  struct Case {
    const char *login;
    const char *system;
    bool allowed;
  };
  // Names are compared with the VALIDATE list exactly as written: SYSA is refused for ua although
  // host lookups ignore case.
  const Case cases[] = {
      {"ua", "sysa", true},    {"ua", "sysb", true},   {"ua", "SYSA", false}, {"ua", "sysc", false},
      {"ub", "sysc", true},    {"ub", "sysd", true},   {"ub", "sysa", false}, {"ub", "sysb", false},
      {"ureq", "sysa", false}, {"ureq", "sysx", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.login) + " " + c.system);
    const SecurityEntry *entry = checkuser(c.login)->security;
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(loginAllowsSystem(entry, c.system), c.allowed);
  }
  // A login without an entry admits nobody; this is an ordinary refusal and not a fatal error.
  EXPECT_FALSE(loginAllowsSystem(nullptr, "sysa"));
}

// A system that gets its waiting work on calling, with no VALIDATE tying it to a login, could be
// impersonated by another login. Loading succeeds but warns for each such system. SENDFILES=call
// gives no work to a caller, and with the option on no warning is needed.
TEST_F(SecurityTest, SystemsGivenTheirWorkWithoutValidateAreNamed) {
  struct Case {
    std::string text;
    bool requireValidate;
    std::vector<std::string> warned;      // systems named in a warning for their own entry
    std::vector<std::string> viaOther{};  // ...for MACHINE=OTHER, which they get
  };
  // In the case with four machines and OTHER, sysa to sysd have entries of their own without the
  // work rule and sysx is named by VALIDATE. That leaves syse as the only one of the six systems
  // to be warned about.
  const Case cases[] = {
      {"MACHINE=sysa:sysb SENDFILES=yes\nMACHINE=sysc\n", false, {"sysa", "sysb"}},
      {"MACHINE=sysa:sysb SENDFILES=yes\nLOGNAME=ua VALIDATE=sysa\n", false, {"sysb"}},
      {"MACHINE=sysa SENDFILES=call\n", false, {}},
      {"MACHINE=sysa:sysb SENDFILES=yes\n", true, {}},
      // every system without an entry of its own gets OTHER's work rule
      {"MACHINE=sysa:sysb:sysc\nMACHINE=OTHER SENDFILES=yes\n", false, {}, {"sysd", "syse", "sysx"}},
      {"MACHINE=sysa:sysb:sysc:sysd SENDFILES=call\nMACHINE=OTHER SENDFILES=yes\nLOGNAME=ua VALIDATE=sysx\n",
       false,
       {},
       {"syse"}},
      {"MACHINE=sysa SENDFILES=yes\nMACHINE=OTHER SENDFILES=yes\nLOGNAME=ua VALIDATE=sysb:sysc:sysd:syse:sysx\n",
       false,
       {"sysa"},
       {}},
      {"MACHINE=OTHER SENDFILES=call\n", false, {}},
      {"MACHINE=OTHER SENDFILES=yes\n", true, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // Must be set before the load, as the warnings are produced there.
    node.options[F_REQUIREVALIDATE] = c.requireValidate ? 1 : 0;
    resetTables();
    std::string log;
    ASSERT_TRUE(load(c.text, &log)) << log;
    // The exact count catches warnings for systems that are not listed; the loops below only look
    // for those expected.
    EXPECT_EQ(countOf(log, "LoadSecurity: WARNING: "), c.warned.size() + c.viaOther.size()) << log;
    for (const std::string &system : c.warned)
      EXPECT_NE(
          log.find("gives system " + system + " its work when it calls (SENDFILES=yes), but no VALIDATE"),
          std::string::npos)
          << log;
    for (const std::string &system : c.viaOther)
      EXPECT_NE(log.find("gives system " + system +
                         " its work when it calls (SENDFILES=yes of MACHINE=OTHER), but no VALIDATE"),
                std::string::npos)
          << log;
  }
  node.options[F_REQUIREVALIDATE] = 0;
}

TEST_F(SecurityTest, RequireValidateTurnsAnyLoginOff) {
  // With the option a login admits only the systems its VALIDATE names.
  for (const bool required : {false, true}) {
    SCOPED_TRACE(required);
    node.options[F_REQUIREVALIDATE] = required ? 1 : 0;
    resetTables();
    ASSERT_TRUE(load("LOGNAME=ua VALIDATE=sysa\nLOGNAME=ub MACHINE=sysc\n"));
    EXPECT_TRUE(loginAllowsSystem(checkuser("ua")->security, "sysa"));
    EXPECT_FALSE(loginAllowsSystem(checkuser("ua")->security, "sysb"));
    // Without a VALIDATE the login ub admits nobody once the option is on, not even sysc, which
    // its own entry names under MACHINE.
    EXPECT_EQ(loginAllowsSystem(checkuser("ub")->security, "sysc"), !required);
    EXPECT_EQ(loginAllowsSystem(checkuser("ub")->security, "sysd"), !required);
  }
  node.options[F_REQUIREVALIDATE] = 0;
}

// sysx has no entry and gets that of OTHER. The choice is logged the first time only: two calls
// for sysx give one message, and sysa, with its own entry, gives none.
TEST_F(SecurityTest, OtherEntryIsTheFallback) {
  ASSERT_TRUE(load("MACHINE=sysa\nMACHINE=OTHER REQUEST=yes\n"));
  HostEntry *x = CHECK_REAL("sysx");
  debugLevel = 2;
  LogCapture capture;
  EXPECT_EQ(GetSecurity(x), otherSecurity());
  EXPECT_EQ(GetSecurity(x), otherSecurity());
  EXPECT_EQ(GetSecurity(CHECK_REAL("sysa")), hostEntry("sysa"));
  const std::string logged = capture.text();
  EXPECT_EQ(countOf(logged, "GetSecurity: Using security for MACHINE=OTHER for system \"sysx\""), 1u);
  EXPECT_EQ(countOf(logged, "GetSecurity"), 1u);
}

// Null tells the caller that the system has no permissions at all; a host with its own entry is
// not affected by the missing fallback.
TEST_F(SecurityTest, NoFallbackWithoutOther) {
  ASSERT_TRUE(load("MACHINE=sysa\n"));
  EXPECT_EQ(GetSecurity(CHECK_REAL("sysx")), nullptr);
  EXPECT_NE(GetSecurity(CHECK_REAL("sysa")), nullptr);
}

// A null entry passed to ValidateFile and a system unknown to the host table are mistakes of the
// calling code, so the program ends with code 69 instead of refusing. Callers must therefore test
// the result of GetSecurity() and look up the system beforehand.
TEST_F(SecurityTest, ProgrammingErrorsAreFatal) {
  ASSERT_TRUE(load("LOGNAME=ub\n"));
  EXPECT_EXIT(ValidateFile(nullptr, (root + "/pub/x").c_str(), false), ::testing::ExitedWithCode(69),
              "Security not initialized for host(.|\n)*aborting at line");
  const SecurityEntry *entry = checkuser("ub")->security;
  EXPECT_EXIT(loginAllowsSystem(entry, "nosuch"), ::testing::ExitedWithCode(69), "aborting at line");
}

}  // namespace
