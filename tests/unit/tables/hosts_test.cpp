// Host table: loading from SYSTEMS, lookups, statuses and the 42-byte
// statistics record.
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "support/tables_support.h"

using namespace tables_test;

namespace {

// Writes a small SYSTEMS file, sets fields of the shared node settings, and checks the host table
// built from them. Lookups and nexthost build the table when needed; loadhost builds it at once
// and returns its number of entries. The table, the last lookup and the walk position outlive a
// single call, so tests that change the file or settings midway reset or reload first. Fatal load
// errors run in a child process. The last test needs no table and checks the bytes of the
// statistics record.
class HostTableTest : public TablesTest {
 protected:
  void systems(const std::string &text) { write("systems", text); }
};

// Holds the awkward forms: a comment with and without a space after the #, an indented line, a
// blank line, and "sysa" repeating SysA in another case. The first spelling wins, so five system
// lines give four entries.
const char *const typicalSystems =
    "# callable systems\n"
    "SysA Any ACU 2400 5551234 g \"\" ogin: vorn\n"
    "   sysb Wk0800-1700 ACU 9600 5559999\n"
    "\n"
    "sysabc Never\n"
    "sysa Evening duplicate line of SysA\n"
    "#commented Any\n"
    "other Any\n";

TEST_F(HostTableTest, LookupsIgnoreCaseButNotPrefixes) {
  systems(typicalSystems);
  node.domain = pooled("example.org");
  struct Case {
    const char *name;
    const char *found;  // hostname of the entry checkReal returns, or none
  };
  const Case cases[] = {
      {"SysA", "SysA"},
      {"sysa", "SysA"},
      {"SYSA", "SysA"},
      {"sysb", "sysb"},
      {"SYSB", "sysb"},
      {"sysabc", "sysabc"},
      {"sys", nullptr},
      {"sysab", nullptr},
      {"sysabcd", nullptr},
      {"other", "other"},
      {"commented", nullptr},
      // entries that are not callable systems
      {"mynode", nullptr},
      {"example.org", nullptr},
      {"*anonymous", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // No loadhost call comes before this: the first lookup loads the table itself.
    HostEntry *entry = CHECK_REAL(c.name);
    if (c.found == nullptr) {
      EXPECT_EQ(entry, nullptr);
    } else {
      ASSERT_NE(entry, nullptr);
      EXPECT_STREQ(entry->hostname, c.found);
      EXPECT_EQ(entry->stats.status, HostStatusCode::neverCalled);
      EXPECT_TRUE(entry->anyLogin);
    }
  }
}

TEST_F(HostTableTest, LoadBuildsLocalDomainAndSystemEntries) {
  systems(typicalSystems);
  node.domain = pooled("example.org");
  // The second sysa line adds nothing to the count, and the sysabc line counts although its time
  // field is Never.
  EXPECT_EQ(loadhost(), 6u);  // mynode, example.org, SysA, sysb, sysabc, other

  // checkName also finds the node and its domain, which checkReal refuses because they cannot be
  // called.
  HostEntry *self = CHECK_NAME("MYNODE");
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->stats.status, HostStatusCode::localNode);
  EXPECT_STREQ(self->realname, "mynode");
  EXPECT_EQ(self->via, nullptr);

  HostEntry *domain = CHECK_NAME("example.org");
  ASSERT_NE(domain, nullptr);
  EXPECT_EQ(domain->stats.status, HostStatusCode::notCallable);
  EXPECT_STREQ(domain->realname, "mynode");
  EXPECT_STREQ(domain->via, "mynode");

  // No anonymous login is configured in this test, so the entry does not exist, not even for
  // checkName.
  EXPECT_EQ(CHECK_NAME("*anonymous"), nullptr);
  EXPECT_EQ(CHECK_NAME("nosuch"), nullptr);
  // the cache answers for the last name asked, in any case
  EXPECT_EQ(CHECK_NAME("MyNode"), self);
  EXPECT_EQ(CHECK_NAME("mynode"), self);
}

TEST_F(HostTableTest, AnonymousEntryOnlyWhenConfigured) {
  systems("sysa\n");
  node.anonymousLogin = pooled("Any");
  HostEntry *anonymous = CHECK_REAL("*anonymous");
  ASSERT_NE(anonymous, nullptr);
  EXPECT_EQ(anonymous->stats.status, HostStatusCode::neverCalled);
  EXPECT_STREQ(anonymous->via, "mynode");

  // The table already holds the anonymous entry. It has to be dropped before the setting is
  // cleared, so that the next lookup builds a table without it.
  resetHostTable();
  node.anonymousLogin = nullptr;
  EXPECT_EQ(CHECK_REAL("*anonymous"), nullptr);
}

TEST_F(HostTableTest, NexthostWalksCallableSystemsInNameOrder) {
  systems(typicalSystems);
  node.domain = pooled("example.org");
  node.anonymousLogin = pooled("Any");
  std::vector<std::string> walked;
  // nexthost keeps its own position: true starts at the first callable system, false goes on from
  // the last one returned.
  for (HostEntry *h = nexthost(true); h != nullptr; h = nexthost(false)) walked.push_back(h->hostname);
  // The order ignores case. By plain byte values "SysA" would come before "other", since S is 0x53
  // and o is 0x6F. The node and domain entries are in the table but are passed over.
  EXPECT_EQ(walked, (std::vector<std::string>{"*anonymous", "other", "SysA", "sysabc", "sysb"}));
  EXPECT_EQ(nexthost(false), nullptr);  // stays at the end
  ASSERT_NE(nexthost(true), nullptr);   // and starts over
  EXPECT_STREQ(nexthost(true)->hostname, "*anonymous");
}

TEST_F(HostTableTest, CommentsOnlyGiveLocalAndDomainEntries) {
  systems("# nothing here\n#sysa Any\n\n");
  node.domain = pooled("example.org");
  // The two entries are the node and its domain; neither is callable, so the walk below is empty
  // from the start.
  EXPECT_EQ(loadhost(), 2u);
  EXPECT_EQ(nexthost(true), nullptr);
}

TEST_F(HostTableTest, DomainEqualToNodeNameIsTheLocalEntry) {
  systems("sysa\n");
  // The node name needs a period here, because a domain without one is a fatal error and this
  // domain must equal the name.
  node.nodename = pooled("my.node");
  node.domain = pooled("MY.NODE");
  // Local entry plus sysa. A separate domain entry would make three, and the differing case must
  // not cause one.
  EXPECT_EQ(loadhost(), 2u);
  EXPECT_EQ(CHECK_NAME("my.node")->stats.status, HostStatusCode::localNode);
}

TEST_F(HostTableTest, ReloadingForgetsTheLastLookup) {
  systems("sysa Any\nsysb Any\n");
  // This puts sysa into the remembered last lookup. There is no resetHostTable afterwards, so
  // loadhost itself has to forget it.
  ASSERT_NE(CHECK_NAME("sysa"), nullptr);
  systems("sysb Any\n");
  EXPECT_EQ(loadhost(), 2u);
  // The entry found before belonged to the old table.
  EXPECT_EQ(CHECK_NAME("sysa"), nullptr);
  ASSERT_NE(CHECK_NAME("sysb"), nullptr);
  EXPECT_STREQ(CHECK_NAME("sysb")->hostname, "sysb");
}

TEST_F(HostTableTest, ManySystemsAreAllFound) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "sys" + std::to_string(i) + " Any\n";
  systems(text);
  // One hundred systems and the local node; no domain is set.
  EXPECT_EQ(loadhost(), 101u);
  for (int i = 0; i < 100; ++i) {
    const std::string name = "SYS" + std::to_string(i);
    ASSERT_NE(CHECK_REAL(name.c_str()), nullptr) << name;
  }
}

TEST_F(HostTableTest, LoadErrorsAreFatal) {
  struct Case {
    const char *systems;  // nullptr: no SYSTEMS file
    const char *domain;
    const char *message;
  };
  // The node name is matched without regard to case, but the message quotes the spelling in the
  // file. For "ex%am.ple!" the first bad character is the one reported: %, not the later !.
  const Case cases[] = {
      {"sysa\nMyNode Any\n", nullptr, "Error: Local host MyNode must not be in SYSTEMS file"},
      {"sysa\n", "example", "Domain name \"example\" is invalid, missing period"},
      {"sysa\n", "ex%am.ple!", "Domain name \"ex%am.ple!\" contains invalid character \"%\""},
      {"sysa\n", "exam.ple!", "Domain name \"exam.ple!\" contains invalid character \"!\""},
      {nullptr, nullptr, "systems: No such file or directory"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    resetHostTable();
    // The last case needs the file to be absent, and the case before it leaves one behind.
    std::filesystem::remove(path("systems"));
    if (c.systems != nullptr) systems(c.systems);
    node.domain = c.domain != nullptr ? pooled(c.domain) : nullptr;
    std::string expected;
    // The expected text is used as a regular expression, so its special characters get a
    // backslash: "exam.ple!" becomes "exam\.ple!".
    for (const char ch : std::string(c.message)) {
      if (std::string("\\^$.|?*+()[]{}").find(ch) != std::string::npos) expected += '\\';
      expected += ch;
    }
    // loadhost exits in a child process, so the loop carries on here. The (.|\n)* allows further
    // lines between the message and the place of the abort.
    EXPECT_EXIT(loadhost(), ::testing::ExitedWithCode(69), expected + "(.|\n)*aborting at line");
  }
}

TEST_F(HostTableTest, EmptyNamesAreFatalAtTheCallersPlace) {
  systems("sysa\n");
  // Called directly rather than through the macro, so that the line and file reported are the
  // made-up ones given here.
  EXPECT_EXIT(
      checkReal("", 123, "caller.cpp"), ::testing::ExitedWithCode(69),
      "checkReal: Invalid \\(missing\\) hostname passed(.|\n)*aborting at line 123 in file caller.cpp");
  EXPECT_EXIT(checkName(nullptr, 77, "other.cpp"), ::testing::ExitedWithCode(69),
              "checkName: Invalid \\(missing\\) hostname passed(.|\n)*aborting at line 77 in file other.cpp");
}

// The daemon warns once when SYSTEMS holds a login password and others, or
// a group other than its own, may read it.
TEST_F(HostTableTest, ReadableSystemsWithPasswordsAreWarnedOfOnce) {
  const std::string name = root + "/systems";
  const char *const withPassword =
      "# sysa ogin: me ssword: commented\n"
      "sysa Any ACU 2400 5551234 g \"\" \"\" ogin: me\n"
      "sysb Any ACU 2400 5551234 g ogin:--ogin: me ssword:-\\r-Password: s3cret\n";
  struct Case {
    const char *name;
    const char *text;
    mode_t mode;
    gid_t group;
    std::string warning;  // empty: none
  };
  const gid_t mine = getegid();
  // A group certain to differ from our own: 4242, or 4243 if ours is 4242.
  const gid_t other = mine == 4242 ? 4243 : 4242;
  // Group read is harmless while the group is the daemon's own. A password prompt answered with ""
  // does not count as a password.
  std::vector<Case> cases = {
      {"others may read", withPassword, 0644, mine,
       "holds passwords (line 3) and can be read by others (mode 644)"},
      {"others only", withPassword, 0604, mine, "can be read by others (mode 604)"},
      {"the daemon's group", withPassword, 0640, mine, ""},
      {"private", withPassword, 0600, mine, ""},
      {"no password", "sysa Any ACU 2400 5551234 g ogin: me\nsysb Any ACU 2400 5551234 g\n", 0644, mine, ""},
      {"an empty answer", "sysa Any ACU 2400 5551234 g ogin: me ssword: \"\"\n", 0644, mine, ""},
  };
  if (geteuid() == 0)  // only root can give the file to another group
    cases.push_back({"another group", withPassword, 0640, other,
                     "can be read by group " + std::to_string(other) + " (mode 640)"});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    systems(c.text);
    // Set after writing, so that neither the umask nor the mode left by the case before decides
    // the result.
    ASSERT_EQ(chmod(name.c_str(), c.mode), 0);
    // An owner of -1 leaves the owner as it is; just the group changes.
    ASSERT_EQ(chown(name.c_str(), static_cast<uid_t>(-1), c.group), 0);
    // Lets the once-only warning be given again after a case that already gave it.
    resetHostTable();
    // The warning must appear even at debug level 0, and the quiet cases must log nothing.
    debugLevel = 0;
    LogCapture log;
    // The result tells whether a warning was given.
    EXPECT_EQ(warnReadableSystems(), !c.warning.empty());
    EXPECT_FALSE(warnReadableSystems());  // once
    const std::string text = log.text();
    if (c.warning.empty()) {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_EQ(countOf(text, "loadhost: WARNING: " + name + " "), 1u) << text;
      EXPECT_NE(text.find(c.warning), std::string::npos) << text;
      EXPECT_NE(text.find("make it 0600, or 0640 with group "), std::string::npos) << text;
      // The warning names the line, but the password itself must never reach the log.
      EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    }
  }
}

TEST_F(HostTableTest, StatusNames) {
  const std::pair<HostStatusCode, const char *> cases[] = {
      {HostStatusCode::notCallable, "notCallable"},
      {HostStatusCode::localNode, "localNode"},
      {HostStatusCode::gatewayHost, "gatewayHost"},
      {HostStatusCode::neverCalled, "neverCalled"},
      {HostStatusCode::callInProgress, "callInProgress"},
      {HostStatusCode::invalidDevice, "invalidDevice"},
      {HostStatusCode::deviceUnavailable, "deviceUnavailable"},
      {HostStatusCode::startupFailed, "startupFailed"},
      {HostStatusCode::inConversation, "inConversation"},
      {HostStatusCode::callbackRequired, "callbackRequired"},
      {HostStatusCode::modemInitFailed, "modemInitFailed"},
      {HostStatusCode::dialFailed, "dialFailed"},
      {HostStatusCode::scriptFailed, "scriptFailed"},
      {HostStatusCode::lastCallSucceeded, "lastCallSucceeded"},
      {HostStatusCode::wrongHost, "wrongHost"},
      {HostStatusCode::conversationFailed, "conversationFailed"},
      {HostStatusCode::wrongTime, "wrongTime"},
      {HostStatusCode::calledThisRun, "calledThisRun"},
      {static_cast<HostStatusCode>(13), "unknownStatus"},
      {static_cast<HostStatusCode>(17), "unknownStatus"},
  };
  for (const auto &[code, name] : cases) EXPECT_STREQ(hostStatusName(code), name);
  // The numbers matter as well as the names: the status is stored as a number in the statistics
  // record, so renumbering would change what existing records mean.
  EXPECT_EQ(static_cast<int>(HostStatusCode::calledThisRun), 20);
  EXPECT_EQ(static_cast<int>(HostStatusCode::lastCallSucceeded), 15);
}

TEST(HostStatsRecord, SerialisesToTheExact42ByteLayout) {
  struct Case {
    HostStats stats;
    std::vector<unsigned char> bytes;
  };
  HostStats typical;
  // Ten four-byte fields and a two-byte status make 42 bytes, lowest byte first: this value is
  // stored as 78 56 34 12.
  typical.lastAttempt = 0x12345678;
  // A negative time must keep its sign: -2 is stored as FE FF FF FF.
  typical.lastConnect = -2;
  typical.calls = 1;
  typical.connectSeconds = 0x0100;
  typical.filesSent = 0xA0B0C0D0;
  typical.filesReceived = 7;
  typical.bytesSent = 0x00FF00FF;
  typical.bytesReceived = 0xFFFFFFFF;
  typical.errors = 3;
  typical.packets = 0x01020304;
  typical.status = HostStatusCode::calledThisRun;
  HostStats unnamed;
  // A status without a name must survive unchanged, both bytes of it: 0x0311 is stored as 11 03 at
  // offsets 40 and 41.
  unnamed.status = static_cast<HostStatusCode>(0x0311);

  const Case cases[] = {
      {HostStats{}, std::vector<unsigned char>(42, 0)},
      {typical, {0x78, 0x56, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01,
                 0x00, 0x00, 0xD0, 0xC0, 0xB0, 0xA0, 0x07, 0x00, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00,
                 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01, 0x14, 0x00}},
      {unnamed,
       [] {
         std::vector<unsigned char> b(42, 0);
         b[40] = 0x11;
         b[41] = 0x03;
         return b;
       }()},
  };
  for (const Case &c : cases) {
    const auto bytes = serializeHostStats(c.stats);
    ASSERT_EQ(bytes.size(), 42u);
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.end()), c.bytes);
    const HostStats back = deserializeHostStats(bytes);
    // The bytes were compared with fixed ones above, so getting them back again shows that reading
    // loses no field.
    EXPECT_EQ(serializeHostStats(back), bytes);
    EXPECT_EQ(back.lastAttempt, c.stats.lastAttempt);
    EXPECT_EQ(back.lastConnect, c.stats.lastConnect);
    EXPECT_EQ(back.bytesReceived, c.stats.bytesReceived);
    EXPECT_EQ(back.packets, c.stats.packets);
    EXPECT_EQ(back.status, c.stats.status);
  }
}

}  // namespace
