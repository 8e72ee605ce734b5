// System selection from SYSTEMS and the work scan by grade.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "transfer/work_scan.h"
#include "session/system_selection.h"
#include "session/session.h"
#include "config/config_file.h"
#include "run/command_line.h"
#include "session/session_stats.h"
#include "tables/hosts.h"
#include "tables/spool_names.h"
#include "log/log.h"
#include "tables/permissions.h"
#include "support/session_support.h"

using namespace session_test;

namespace {

// Runs the work scan and the choice of the next system against real table and spool files in a
// test directory. The scan half queues work files with importPath, lets scandir hand them out up
// to a grade, and asks nextGrade which grade the last pass left over. The selection half writes
// the systems and permissions tables, loads them, opens the systems file and takes one entry per
// getsystem call, comparing the letter of the result. Both halves share the session and the global
// tables, so the tables must be loaded before a scan or a selection, and a loop over cases closes
// the systems file before writing the next one.
class ScanTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // The third name is longer than the 8 characters a transfer name carries, so the grade has to
    // be found after a shortened system name too.
    write("systems",
          "sysa Any modem 38400 555 g\n"
          "sysb Any modem 38400 555 g\n"
          "longsystemname Any modem 38400 555 g\n");
    write("passwd", "uucp:pw:1:1:UUCP\n");
    write("permissn", "MACHINE=sysa:sysb:longsystemname\n");
    loadTables();
  }
  // Queues a work file whose transfer name is C., the system (at most 8
  // characters), the grade and a sequence; returns its local name.
  std::string queue(const std::string &system, char grade, int sequence) {
    char name[64];
    // The grade follows the shortened name directly: system longsystemname, grade n and sequence 3
    // give C.longsystn0003.
    snprintf(name, sizeof name, "C.%.8s%c%04d", system.c_str(), grade, sequence);
    std::string local;
    LogCapture quiet(0);
    EXPECT_TRUE(importPath(local, name, system.c_str()));
    const std::string file = path("spool/" + local);
    writeFile(file, "S a b user - D.0\n");
    // The full path is returned because the tests compare it with session.scan.workFileName and
    // pass it to chmod.
    return file;
  }
  // Takes every work file the scan offers at this grade, as the transfer
  // steps would (read, close, remove).
  std::set<std::string> pass(const char *system, char grade) {
    std::set<std::string> sent;
    // Any letter but 'e' ends the pass, so a failed open would show up as a file absent from the
    // returned set.
    for (char result; (result = letterOf(scandir(session, system, grade))) == 'e';) {
      EXPECT_TRUE(session.scan.workFile);
      // A set is used because the order of files within one pass is not part of what the tests
      // check.
      sent.insert(session.scan.workFileName);
      session.scan.workFile.reset();
      // A file left in place would be offered again by the next pass, since a pass at D also
      // accepts the work of grade A.
      unlink(session.scan.workFileName.c_str());
    }
    return sent;
  }
};

TEST_F(ScanTest, WorkFileGradeComesFromTheTransferName) {
  EXPECT_EQ(workFileGrade(queue("sysa", 'A', 1).c_str(), "sysa"), 'A');
  EXPECT_EQ(workFileGrade(queue("sysa", 'z', 2).c_str(), "sysa"), 'z');
  EXPECT_EQ(workFileGrade(queue("longsystemname", 'n', 3).c_str(), "longsystemname"), 'n');
  // A stray file that does not decode has no grade that could be met.
  writeFile(path("spool/sysa/C/stray file"), "");
  LogCapture quiet(0);
  // 0x7F lies above 'z' (0x7A), so no letter used as a limit reaches it and the stray file is not
  // offered as work.
  EXPECT_EQ(workFileGrade(path("spool/sysa/C/stray file").c_str(), "sysa"), 0x7F);
}

// Work of grades A, C, D and a; "firstGrade" C; limit z.
TEST_F(ScanTest, GradeWalkSendsInGradeOrderWithinTheLimit) {
  // Grades compare by character code, which puts A, C and D before a. The first pass at C
  // therefore takes A and C and skips both D and a.
  const std::string a = queue("sysa", 'A', 1);
  const std::string c = queue("sysa", 'C', 2);
  const std::string d = queue("sysa", 'D', 3);
  const std::string lower = queue("sysa", 'a', 4);
  // Sets the best skipped grade back to 0x7F, so that the first file skipped afterwards becomes
  // the new best.
  resetBestGrade(session);
  char grade = node.firstGrade;
  EXPECT_EQ(pass("sysa", grade), (std::set<std::string>{a, c}));
  // The pass at C skipped D and a; the lower of the two, D, is the next grade. Skipping on to a
  // would send the work out of order.
  grade = nextGrade(session, 'z');
  EXPECT_EQ(grade, 'D');
  EXPECT_EQ(pass("sysa", grade), (std::set<std::string>{d}));
  grade = nextGrade(session, 'z');
  EXPECT_EQ(grade, 'a');
  EXPECT_EQ(pass("sysa", grade), (std::set<std::string>{lower}));
  // A pass that skipped nothing leaves no further grade.
  EXPECT_EQ(nextGrade(session, 'z'), 0);
}

// The first pass always uses "firstGrade"; later passes stay within the
// conversation's limit.
TEST_F(ScanTest, FirstPassUsesFirstGradeEvenAboveTheLimit) {
  const std::string c = queue("sysa", 'C', 1);
  // This file is above the pass's grade C. It has to stay behind and be remembered as the best
  // grade skipped.
  queue("sysa", 'D', 2);
  resetBestGrade(session);
  LogCapture log(5);
  EXPECT_EQ(pass("sysa", 'C'), (std::set<std::string>{c}));
  EXPECT_TRUE(log.has("\" (grade C not met)")) << log.text();
  EXPECT_TRUE(log.has("scandir: Previous best grade = \x7F, new best = D")) << log.text();
  // D was skipped and is still waiting, but it lies above the limit B, so the walk ends with 0.
  EXPECT_EQ(nextGrade(session, 'B'), 0);
}

TEST_F(ScanTest, ScanResults) {
  {
    LogCapture log(2);
    EXPECT_EQ(letterOf(scandir(session, "sysb", 'z')), 'k');
    EXPECT_TRUE(log.has("scandir: couldn't opendir() " + path("spool/sysb/C"))) << log.text();
  }
  queue("sysa", 'B', 1);
  EXPECT_EQ(letterOf(scandir(session, "sysa", 'A')), 'j');
  EXPECT_EQ(letterOf(scandir(session, "sysa", 'B')), 'e');
  EXPECT_EQ(letterOf(scandir(session, nullptr, 0)), 'k');  // reset only
  EXPECT_FALSE(session.scan.workFile);
  if (geteuid() != 0) {
    chmod(queue("sysa", 'A', 2).c_str(), 0);
    LogCapture log(0);
    // Passed over, not the end of the call.
    EXPECT_EQ(letterOf(scandir(session, "sysa", 'A')), 'j');
    EXPECT_TRUE(log.has("scandir: open failed for")) << log.text();
  }
}

// An open search is continued only for the very same system: sysa and sysb
// agree in their first three characters but have different work.
TEST_F(ScanTest, OpenSearchContinuesOnlyForTheSameSystem) {
  // Two files are queued so that the search for sysa still has one to offer when the system
  // changes.
  queue("sysa", 'A', 1);
  queue("sysa", 'A', 2);
  const std::string b = queue("sysb", 'A', 1);
  ASSERT_EQ(letterOf(scandir(session, "sysa", 'z')), 'e');
  EXPECT_NE(session.scan.workFileName.find("/sysa/C/"), std::string::npos);
  ASSERT_EQ(letterOf(scandir(session, "sysb", 'z')), 'e');
  // Continuing the old search here would return the second file of sysa and send it to the wrong
  // system.
  EXPECT_EQ(session.scan.workFileName, b);
  // The file of sysb was not removed, yet it is not offered a second time: a continued search goes
  // on behind the last file it returned.
  EXPECT_EQ(letterOf(scandir(session, "sysb", 'z')), 'j');
}

// Fixture for reading the systems file entry by entry. In the results, 'C' means call this system,
// 'B' pass over this entry, 'D' work is waiting but the window is closed, and 'T' the end of the
// file. After 'B' the next call goes on with the following entry.
class SelectTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    write("passwd", "uucp:pw:1:1:UUCP\n");
  }
  // Writes both tables, loads them and opens the systems file at its first entry. A test that
  // calls this repeatedly closes the file in between.
  void systems(const std::string &text, const std::string &permissions) {
    write("systems", text);
    write("permissn", permissions);
    loadTables();
    ASSERT_TRUE(openSystemsFile());
  }
  // Returns nothing, unlike the helper of the same name in ScanTest, because ASSERT_TRUE can only
  // be used in a function returning void.
  void queue(const std::string &system, char grade) {
    char name[64];
    snprintf(name, sizeof name, "C.%.8s%c0001", system.c_str(), grade);
    std::string local;
    ASSERT_TRUE(importPath(local, name, system.c_str()));
    writeFile(path("spool/" + local), "S a b user - D.0\n");
  }
};

TEST_F(SelectTest, CommentsOnlyEndAtOnce) {
  systems("# nothing here\n\n   \n", "");
  EXPECT_EQ(letterOf(getsystem(session, 'z', systemToCall)), 'T');
}

TEST_F(SelectTest, ShortLineIsSkippedWithMessage) {
  // The first line stops after the phone number and so lacks the protocol and the login script.
  // The second quotes its protocols, which keeps "g G" together as one field.
  systems("sysa Any modem 38400 555\nsysb Any modem 38400 555 \"g G\" ogin: uucp\n", "MACHINE=sysa:sysb\n");
  // With "all", entries are chosen without any work being queued, so the test needs no spool
  // files.
  systemToCall = "all";
  LogCapture log(2);
  EXPECT_EQ(letterOf(getsystem(session, 'z', systemToCall)), 'B');
  EXPECT_TRUE(log.has("getsystem:  Invalid system entry for sysa (missing dial script)")) << log.text();
  EXPECT_EQ(letterOf(getsystem(session, 'z', systemToCall)), 'C');
  EXPECT_EQ(session.remoteName, "sysb");
  EXPECT_EQ(session.protocols, "g G");
  // The eight fields are sysb, Any, modem, 38400, 555, the unquoted "g G", ogin: and uucp.
  EXPECT_EQ(session.systemFields.size(), 8u);
  // The pointers themselves are compared: the session must refer to the entry in the host table,
  // so that a status set through session.host is seen by later selections.
  EXPECT_EQ(session.host, CHECK_REAL("sysb"));
  EXPECT_EQ(session.security, CHECK_REAL("sysb")->security);
  EXPECT_TRUE(log.has("remote=sysb, when=Any, device=modem, phone=555, protocol=g G")) << log.text();
  EXPECT_EQ(letterOf(getsystem(session, 'z', systemToCall)), 'T');
}

TEST_F(SelectTest, TheLoginScriptNeverReachesTheLog) {
  systems("sysb Any modem 38400 555 g ogin:-\\r-ogin: uucp ssword: s3cret\n", "MACHINE=sysb\n");
  systemToCall = "all";
  LogCapture log(15);
  EXPECT_EQ(letterOf(getsystem(session, 'z', systemToCall)), 'C');
  EXPECT_TRUE(log.has("sysline=\"sysb Any modem 38400 555 g (login script not shown)\"")) << log.text();
  // The colon in "ogin:" matters. The replacement text contains "login script", so a search for
  // plain "ogin" would find it and fail.
  for (const char *secret : {"s3cret", "ssword", "ogin:"})
    EXPECT_FALSE(log.has(secret)) << secret << log.text();
}

// An over-long line is cut and reported with its file, its line number
// and the system's name only: with short fields, its first characters
// would be the login chat script.
TEST_F(SelectTest, AnOverlongLineIsReportedByNameOnly) {
  // Enough by itself to push a line over the limit of 4095 characters, whatever fields stand
  // before it.
  const std::string padding(4200, 'p');
  struct Case {
    const char *name;
    std::string systems;
    unsigned lineNumber;
    std::string system;
  };
  const Case cases[] = {
      {"short fields", "s A m 1 5 g in: u word: s3cret ogin:-" + padding + "\n", 1, "s"},
      {"after comments and blanks",
       "# sysb calls in only\n\nsysb  A m 1 5 g \"\" \\r in: u word: s3cret " + padding + "\n", 3, "sysb"},
      {"indented", "   sysb\tA m 1 5 g in: u word: s3cret\t" + padding + "\n", 1, "sysb"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    systems(c.systems, "MACHINE=" + c.system + "\n");
    systemToCall = "all";
    LogCapture log(15);
    // The cut removes the end of the line only. The leading fields survive, so the system can
    // still be selected.
    EXPECT_EQ(letterOf(getsystem(session, 'z', systemToCall)), 'C');
    EXPECT_EQ(session.remoteName, c.system);
    EXPECT_TRUE(log.has("getsystem: " + path("systems") + ":" + std::to_string(c.lineNumber) +
                        ": the line of system " + c.system + " is longer than 4095 characters, truncated"))
        << log.text();
    // These texts stand near the start of the long lines, where a message quoting the first
    // characters would have shown them.
    for (const char *secret : {"s3cret", "word:", "in:"})
      EXPECT_FALSE(log.has(secret)) << secret << log.text();
    closeSystemsFile();
  }
}

TEST_F(SelectTest, DecisionsByRequestWindowAndWork) {
  const struct {
    const char *wanted;  // systemToCall
    const char *window;
    // The highest grade the caller accepts. A grade in the window, as in "Any/C", can lower it:
    // with limit z and work of grade D, the scan runs at C and finds nothing.
    char callGrade;
    char workGrade;  // 0: no work
    char decision;
  } cases[] = {
      {"all", "Never", 'z', 0, 'C'},                                     // every system, work or not
      {"sysa", "Never", 'z', 0, 'C'},                                    // the named system
      {"sysb", "Any", 'z', 'A', 'B'},                                    // another one was asked for
      {"any", "Any", 'z', 0, 'B'},                                       // no work
      {"any", "Any", 'z', 'C', 'C'},   {"any", "Never", 'z', 'C', 'D'},  // work, but the window is closed
      {"any", "Any", 'B', 'C', 'B'},                                     // -g B: grade C not met
      {"any", "Any", 'B', 'A', 'C'},   {"any", "Any/C", 'z', 'D', 'B'},  // the window's grade lowers the scan
      {"any", "Any/C", 'z', 'C', 'C'},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.wanted) + " " + c.window + " " + c.callGrade + " " +
                 (c.workGrade ? c.workGrade : '-'));
    // Work left from the previous case would otherwise count for this one and turn an expected 'B'
    // into a 'C'.
    std::filesystem::remove_all(path("spool/sysa"));
    systems(std::string("sysa ") + c.window + " modem 38400 555 g\n", "MACHINE=sysa\n");
    if (c.workGrade != 0) queue("sysa", c.workGrade);
    systemToCall = c.wanted;
    // A value other than zero, so that the check below can tell that selecting a system clears the
    // statistics.
    session.stats.calls = 9;
    LogCapture quiet(0);
    EXPECT_EQ(letterOf(getsystem(session, c.callGrade, systemToCall)), c.decision);
    EXPECT_FALSE(session.scan.workFile);  // the scan is always left reset
    if (c.decision == 'C') {
      EXPECT_EQ(session.stats.calls, 0u);
    }
    closeSystemsFile();
  }
}

TEST_F(SelectTest, SystemCalledThisRunAndSystemWithoutPermissionsAreSkipped) {
  // sysa has two entries with different devices, and sysb is left out of the permissions. Each of
  // the two later entries is passed over for its own reason.
  systems("sysa Any modem 38400 555 g\nsysa Any modem2 38400 556 g\nsysb Any modem 38400 555 g\n",
          "MACHINE=sysa\n");
  systemToCall = "all";
  EXPECT_EQ(letterOf(getsystem(session, 'z', systemToCall)), 'C');
  // The status belongs to the host and not to the line, so marking it after the first entry also
  // rules out the second entry of sysa.
  session.host->stats.status = HostStatusCode::calledThisRun;
  EXPECT_EQ(letterOf(getsystem(session, 'z', systemToCall)), 'B');
  LogCapture log(0);
  EXPECT_EQ(letterOf(getsystem(session, 'z', systemToCall)), 'B');
  EXPECT_TRUE(log.has("getsystem: system \"sysb\" not defined in PERMISSIONS file")) << log.text();
}

TEST_F(SelectTest, CallPermittedRecordsRefusals) {
  const struct {
    const char *window;
    const char *protocols;
    int32_t lastAttempt;
    // Zero leaves the decision to the window; with 'C' the call is permitted even when the window
    // is "Never".
    char grade;
    bool permitted;
    // Whether the refusal sets the time of the last attempt. "Never" refuses without touching it,
    // while a window with hours that is closed now records the attempt.
    bool attemptRecorded;
  } cases[] = {
      {"Never", "g", 0, 0, false, false},
      {"Any", "g", 0, 'C', true, false},
      {"Never", "g", 0, 'C', true, false},
      {"Wk0800-0801", "g", 0, 0, false, true},
      {"Wk0800-0801", "*acts", 0, 0, true, false},          // clock entry never tried
      {"Wk0800-0801", "*acts", 900000000, 0, false, true},  // tried before
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.protocols);
    systems(std::string("sysa ") + c.window + " modem 38400 555 " + c.protocols + "\n", "MACHINE=sysa\n");
    systemToCall = "sysa";
    // Asking for sysa by name selects it whatever its window says, which fills in the session for
    // callPermitted even in the "Never" cases.
    ASSERT_EQ(letterOf(getsystem(session, 'z', systemToCall)), 'C');
    // Set after the selection and different from wrongTime, so that the status found below must
    // come from callPermitted.
    session.host->stats.status = HostStatusCode::neverCalled;
    session.host->stats.lastAttempt = c.lastAttempt;
    // Taken before the call, which makes it a lower bound for any attempt time recorded during the
    // call.
    const time_t before = time(nullptr);
    EXPECT_EQ(callPermitted(session, c.grade), c.permitted);
    if (!c.permitted) {
      EXPECT_EQ(session.host->stats.status, HostStatusCode::wrongTime);
    }
    if (c.attemptRecorded) {
      EXPECT_GE(session.host->stats.lastAttempt, before);
    } else {
      // An attempt that is not recorded leaves the old value in place, so the time set above must
      // come back unchanged.
      EXPECT_EQ(session.host->stats.lastAttempt, c.lastAttempt);
    }
    closeSystemsFile();
  }
}

}  // namespace
