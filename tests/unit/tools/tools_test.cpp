// vornstat's parts: the hints for misspelt words, the call window
// problems the configuration check reports, and the parsers of work files,
// transfer log lines, log runs and temporary file names.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "call_window.h"
#include "config/config_file.h"
#include "log_view.h"
#include "nearest_word.h"
#include "spool_queue.h"
#include "support/temp_file.h"
#include "tables/call_windows.h"

namespace {

// Most tests here are tables of an input and its expected result, run against the word hints, the
// call window check and the parsers for work lines, transfer lines and log lines. The log tests
// build on each other: single lines are parsed and classified first, then RunFilter is fed whole
// logs line by line and must give back the runs that name a system. The last test checks a name
// pattern twice, on fixed names and on files that createTempFile really makes. Apart from that
// one, the tests touch no files.
std::vector<const char *> configKeywordNames() {
  std::vector<const char *> names;
  for (const ConfigEntry &row : configTable()) names.push_back(row.keyword);
  return names;
}

TEST(NearestWord, FindsLikelyMisspellings) {
  const struct {
    const char *word;
    const char *expected;  // empty: none near enough
  } cases[] = {
      {"spooldri", "spooldir"},
      {"nodname", "nodename"},
      {"NODENAME", "nodename"},
      {"inmodm", "inmodem"},
      {"permisions", "permissions"},
      {"retrytme", "retrytime"},
      {"xyzzy", ""},
      {"completelyunrelated", ""},
  };
  const std::vector<const char *> names = configKeywordNames();
  // The answer has the spelling of the list. NODENAME finds nodename, so case does not count as a
  // difference; counted letter by letter, all 8 would differ.
  for (const auto &c : cases) EXPECT_EQ(nearestWord(c.word, names), c.expected) << c.word;
  EXPECT_EQ(nearestWord("any", windowKeywords()), "Any");
  EXPECT_EQ(nearestWord("Nigth", windowKeywords()), "Night");
  // Being the start of a longer word is not enough: Satur gets no hint.
  EXPECT_EQ(nearestWord("Satur", windowKeywords()), "");
}

// --- call windows ---------------------------------------------------------------

TEST(CallWindows, ProblemsTheDaemonWouldStumbleOver) {
  const struct {
    const char *window;
    const char *message;  // empty: no problem
  } cases[] = {
      {"Any", ""},
      {"Wk0800-1700/C,Sa,Su", ""},
      {"Evening,Wk0800-1800/C", ""},
      {"Never", ""},
      {"any", "unknown call window keyword \"any\""},
      {"Wk0800-1700,Satur", "unknown call window keyword \"Satur\""},
      {"Wk/CC", "is not one character"},
      {"Wk/", "is not one character"},
      {"Wk/%", "is not a grade"},
      {"Wk0860-1700", "bad time range"},
      {"Wk2500", "bad time range"},
      {"Wk0800-1700x", "is ignored"},
      {"Abcdefghijklmnopqrstuvwxyz", "more than 19"},
      {"", "empty call window"},
  };
  // Only the first problem is compared, and only by a part of its message. "Wk/CC" and "Wk/" fail
  // on the length of the grade, two characters and none, while "Wk/%" has the right length but the
  // wrong character. In Wk0860 the minutes are out of range, in Wk2500 the hour.
  for (const auto &c : cases) {
    const std::vector<WindowProblem> problems = windowProblems(c.window);
    if (*c.message == '\0') {
      EXPECT_TRUE(problems.empty()) << c.window << ": " << (problems.empty() ? "" : problems[0].message);
    } else {
      // Must stop the test when the list is empty, as problems[0] is read next.
      ASSERT_FALSE(problems.empty()) << c.window;
      EXPECT_NE(problems[0].message.find(c.message), std::string::npos)
          << c.window << ": " << problems[0].message;
    }
  }
  // A keyword wrong only in case is reported as unknown, but the hint gives the right spelling.
  EXPECT_NE(windowProblems("any")[0].hint.find("\"Any\""), std::string::npos);
}

// --- parsers ------------------------------------------------------------------------

TEST(WorkFiles, LinesOfSendsAndFetches) {
  // One object takes the result of each line, so parsing has to replace what the line before left:
  // spooled() goes from true to false with the second line, sending() with the third.
  WorkRequest r;
  ASSERT_TRUE(parseWorkLine("S /home/ann/a.txt ~/in/ ann -dC D.betaCxjDo 0644", r));
  EXPECT_TRUE(r.sending());
  // The C among the options tells that the data lies in the spool. With -c below, the request is
  // not spooled although a data file, D.0, is named.
  EXPECT_TRUE(r.spooled());
  EXPECT_EQ(r.localFile(), "/home/ann/a.txt");
  EXPECT_EQ(r.remoteFile(), "~/in/");
  EXPECT_EQ(r.user, "ann");
  EXPECT_EQ(r.dataFile, "D.betaCxjDo");
  ASSERT_TRUE(parseWorkLine("S /home/ann/b.txt ~/in/ ann -c D.0 0600", r));
  EXPECT_FALSE(r.spooled());
  ASSERT_TRUE(parseWorkLine("R ~/out/x /tmp/ bob -", r));
  EXPECT_FALSE(r.sending());
  // A fetch names the remote file first and the local one second, the reverse of a send.
  EXPECT_EQ(r.localFile(), "/tmp/");
  EXPECT_EQ(r.remoteFile(), "~/out/x");
  EXPECT_EQ(r.user, "bob");
  EXPECT_FALSE(parseWorkLine("   ", r));
}

TEST(TransferLog, RatesFromBytesAndSeconds) {
  const struct {
    const char *line;
    bool parsed;
    const char *system;
    bool sent;
    long long bytes;
    const char *rate;
  } cases[] = {
      {"beta!ann S /tmp/a.bin (12/16-20:06:11) (C,6451,1) [tcp] -> 300000 / 1.50 secs", true, "beta", true,
       300000, "200000 bytes/s"},
      {"alpha!root S /x/in/hello.txt (1/2-03:04:05) (C,6431,2) [127.0.0.1:0] <- 6 / 0.00 secs", true, "alpha",
       false, 6, ""},
      {"gamma!bob R ~/out/f (12/1-00:00:00) (C,1,3) [/dev/ttyS0] <- 1000 / 0.03 secs", true, "gamma", false,
       1000, "33333 bytes/s"},
      {"not a transfer line", false, "", false, 0, ""},
      {"beta!ann S /tmp/a (12/16-20:06:11) (C,6451,1) [tcp] -> 12 / 1 secs", false, "", false, 0, ""},
  };
  // The arrow decides the direction, not the command letter: the second row is an S line with "<-"
  // and counts as received. The rates are 300000 / 1.50 = 200000 and 1000 / 0.03 = 33333, the
  // fraction dropped. The last row is rejected for its seconds, written "1" without decimals.
  for (const auto &c : cases) {
    TransferRecord r;
    ASSERT_EQ(parseTransferLine(c.line, r), c.parsed) << c.line;
    if (!c.parsed) continue;
    EXPECT_EQ(r.system, c.system);
    EXPECT_EQ(r.sent, c.sent);
    EXPECT_EQ(r.bytes, c.bytes);
    EXPECT_EQ(transferRate(r), c.rate) << c.line;
    // With 0.00 seconds there is nothing to divide by: the rate is empty, and the formatted line
    // shows a lone hyphen in its place.
    EXPECT_NE(formatTransfer(r).find(*c.rate ? c.rate : " - "), std::string::npos) << formatTransfer(r);
  }
}

TEST(DaemonLog, RunsThatNameTheSystemFromTheirHeadingOn) {
  const std::vector<std::string> log = {
      "12/16-20:06 vornlink: VORN/relay 1.0.0 (Dec 16 2026 20:02:13)",
      "(4) M state = A",
      "(2) remote=beta, when=Any",
      "(4) M state = C",
      "12/16-20:07 vornlink: VORN/relay 1.0.0 (Dec 16 2026 20:02:13)",
      "(2) remote=gamma, when=Any",
      "(2) talking about betamax and alphabeta",
      "12/16-20:08 vornlink: VORN/relay 1.0.0 (Dec 16 2026 20:02:13)",
      "12/16-20:08 callup: Connecting to beta via out",
  };
  // Whether a run belongs to beta is known only some lines after its heading, so the filter has to
  // hold lines back. Feeding log[2] brings out log[0] to log[2] together, and log[3] follows as
  // part of the same run. The heading log[4] starts a new run, which never names beta: betamax and
  // alphabeta are other words. log[7] comes out once log[8] names the system.
  RunFilter filter("beta");
  std::vector<std::string> shown;
  for (const std::string &line : log)
    for (std::string &out : filter.feed(line)) shown.push_back(out);
  const std::vector<std::string> expected = {log[0], log[1], log[2], log[3], log[7], log[8]};
  EXPECT_EQ(shown, expected);
}

TEST(DaemonLog, LinesOfBothForms) {
  const struct {
    const char *line;
    bool parsed, full;
    const char *when;
    int level;
    const char *program;
    long pid;
    const char *system, *text;
  } cases[] = {
      {"12/16-20:06 callup: Connecting to beta", true, false, "12/16-20:06", -1, "", 0, "",
       "callup: Connecting to beta"},
      {"(4) M state = A", true, false, "", 4, "", 0, "", "M state = A"},
      {"(12) deep", true, false, "", 12, "", 0, "", "deep"},
      {"2027-01-04 11:13:05 vornlink[1234] beta: Receiving \"x\"", true, true, "2027-01-04 11:13:05", -1,
       "vornlink", 1234, "beta", "Receiving \"x\""},
      {"2027-01-04 11:13:05 vornlink[77]: login: login from 127.0.0.1:5 failed, bad user id", true, true,
       "2027-01-04 11:13:05", -1, "vornlink", 77, "", "login: login from 127.0.0.1:5 failed, bad user id"},
      // A text with a colon after the prefix is text, not a system.
      {"2027-01-04 11:13:05 vornlink[77]: a: b", true, true, "2027-01-04 11:13:05", -1, "vornlink", 77, "",
       "a: b"},
      {"2027-01-04 11:13:05 vornlink beta: no pid", false, false, "", -1, "", 0, "", ""},
      {"2027-01-04 11:13 vornlink[1]: no seconds", false, false, "", -1, "", 0, "", ""},
      {"12/16 no time", false, false, "", -1, "", 0, "", ""},
      {"last line cut sh", false, false, "", -1, "", 0, "", ""},
      {"", false, false, "", -1, "", 0, "", ""},
  };
  // Fields a line does not have keep fixed values: level -1, pid 0, and empty strings. A short
  // line starts with either a time or a level in parentheses, not both. The full form needs
  // seconds in its time and a pid in brackets; without them the line is not parsed at all, rather
  // than taken for the short form.
  for (const auto &c : cases) {
    LogLine parsed;
    ASSERT_EQ(parseLogLine(c.line, parsed), c.parsed) << c.line;
    if (!c.parsed) continue;
    EXPECT_EQ(parsed.full, c.full) << c.line;
    EXPECT_EQ(parsed.when, c.when) << c.line;
    EXPECT_EQ(parsed.level, c.level) << c.line;
    EXPECT_EQ(parsed.program, c.program) << c.line;
    EXPECT_EQ(parsed.pid, c.pid) << c.line;
    EXPECT_EQ(parsed.system, c.system) << c.line;
    EXPECT_EQ(parsed.text, c.text) << c.line;
  }
}

TEST(DaemonLog, HeadingsAndSystemsOfBothForms) {
  const struct {
    const char *line;
    bool heading;
    bool namesBeta;
  } cases[] = {
      {"12/16-20:06 vornlink: VORN/relay 1.0.0 (Dec 16 2026 20:02:13)", true, false},
      {"2027-01-04 11:13:05 vornlink[1234]: VORN/relay 1.0.0 (Jan  4 2027 11:00:00)", true, false},
      // A line of a call is no heading, whatever its text.
      {"2027-01-04 11:13:05 vornlink[1234] beta: VORN/relay 1.0.0 (Jan  4 2027 11:00:00)", false, true},
      {"12/16-20:06 vornlink: something else", false, false},
      {"(2) remote=beta, when=Any", false, true},
      {"12/16-20:06 talking about betamax", false, false},
      // The full form: the field, exactly, or the text.
      {"2027-01-04 11:13:05 vornlink[1234] beta: Receiving \"a\" as \"b\"", false, true},
      {"2027-01-04 11:13:05 vornlink[1234] betamax: Receiving \"a\"", false, false},
      {"2027-01-04 11:13:05 vornlink[1234] alphabeta: Receiving", false, false},
      {"2027-01-04 11:13:05 vornlink[1234]: callup: Connecting to beta via out", false, true},
      {"2027-01-04 11:13:05 vornlink[1234] gamma: ok", false, false},
      // The prefix is not text: a program named like the system names nothing.
      {"2027-01-04 11:13:05 beta[1234]: ok", false, false},
  };
  // Both functions take the raw line and must cope with either form. A heading needs the version
  // text and, in the full form, an empty system field. The name has to match as a whole word, so
  // betamax and alphabeta do not count as beta.
  for (const auto &c : cases) {
    EXPECT_EQ(isRunHeading(c.line), c.heading) << c.line;
    EXPECT_EQ(namesSystem(c.line, "beta"), c.namesBeta) << c.line;
  }
}

TEST(DaemonLog, FullFormRunsByTheirSystemField) {
  const std::vector<std::string> log = {
      "2027-01-04 11:13:05 vornlink[10]: VORN/relay 1.0.0 (Jan  4 2027 11:00:00)",
      "2027-01-04 11:13:05 vornlink[10]: login: login user Ubeta (Beta) from 127.0.0.1:4 at Mon Jan  4",
      "2027-01-04 11:13:06 vornlink[10] beta: Receiving \"D.x\" as \"D.x\" (alpha)",
      "2027-01-04 11:14:00 vornlink[11]: VORN/relay 1.0.0 (Jan  4 2027 11:00:00)",
      "2027-01-04 11:14:01 vornlink[11] betamax: Receiving \"D.y\"",
      "01/04-11:15 vornlink: VORN/relay 1.0.0 (Jan  4 2027 11:00:00)",
      "01/04-11:15 Receiving \"D.z\" from beta",
  };
  RunFilter filter("beta");
  // The system field of log[2] releases the two lines before it. The run of log[3] and log[4] is
  // dropped, since its field is betamax. log[5] and log[6] are in the short form, so one log may
  // change form between runs, and there the name is found in the text.
  std::vector<std::string> shown;
  for (const std::string &line : log)
    for (std::string &out : filter.feed(line)) shown.push_back(out);
  const std::vector<std::string> expected = {log[0], log[1], log[2], log[5], log[6]};
  EXPECT_EQ(shown, expected);
}

TEST(TemporaryFiles, OnlyTheDaemonsOwnNames) {
  const struct {
    const char *name;
    bool daemons;
  } cases[] = {
      {"vorn1234.tmp", true},  {"vornabcdef01.tmp", true}, {"vorn0000.tmp", true},
      {"vorn123.tmp", false},  {"vornABCD.tmp", false},    {"vorn12g4.tmp", false},
      {"vorn1234.log", false}, {"vorn1234.tmp.x", false},  {"xvorn1234.tmp", false},
      {"vorn.tmp", false},     {"vorn1234tmp", false},
  };
  // The pattern is "vorn", at least four lowercase hex digits, a dot and the given extension, with
  // nothing before or after. vorn123 has a digit too few, ABCD is in capitals, and g is no hex
  // digit. Eight digits are accepted as well as four.
  for (const auto &c : cases) EXPECT_EQ(isTempFileName(c.name, "tmp"), c.daemons) << c.name;

  // What the daemon creates is what the clean-up recognises.
  char dir[] = "/tmp/vorn-names.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  for (int i = 0; i < 3; ++i) {
    std::string name;
    const int fd = createTempFile(dir, "tmp", 0600, name);
    ASSERT_GE(fd, 0);
    close(fd);
    // createTempFile gives back the name with its directory, while isTempFileName expects the bare
    // name, so what follows the last slash is passed.
    EXPECT_TRUE(isTempFileName(name.substr(name.rfind('/') + 1), "tmp")) << name;
    // Each file must go before the rmdir below, which removes only an empty directory.
    unlink(name.c_str());
  }
  rmdir(dir);
}

}  // namespace
