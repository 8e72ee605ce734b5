// vornstat's parts: its keyword lists held against the daemon's own tables
// (so that "check" knows every keyword the daemon knows and no other), the
// call window reader against the daemon's, and the parsers of work files,
// transfer log lines, log runs and temporary file names.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "call_window.h"
#include "config/config_file.h"
#include "keywords.h"
#include "lines/line.h"
#include "log_view.h"
#include "modem/modem_file.h"
#include "protocols/protocol.h"
#include "session/call_windows.h"
#include "spool_queue.h"
#include "support/file_support.h"
#include "support/lines_support.h"
#include "support/string_util.h"
#include "support/tables_support.h"
#include "support/testline.h"
#include "temp_clean.h"

namespace {

using tables_test::LogCapture;
using Names = std::set<std::string>;

std::string lowered(const std::string &text) {
  std::string out = text;
  for (char &c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

// The quoted names of the rows of a table in one of the daemon's sources:
// each match of the pattern's first group.
Names namesInSource(const std::string &relative, const std::string &pattern) {
  const std::string text = test_files::readFile(std::string(VORN_SOURCE_DIR) + "/" + relative);
  Names names;
  const std::regex row(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), row); it != std::sregex_iterator(); ++it)
    names.insert((*it)[1]);
  return names;
}

Names namesOf(std::span<const char *const> list) { return Names(list.begin(), list.end()); }
Names namesOf(std::span<const KeywordInfo> list) {
  Names names;
  for (const KeywordInfo &row : list) names.insert(row.name);
  return names;
}

ValueKind kindOf(const ConfigEntry &row) {
  if (std::holds_alternative<std::monostate>(row.variable)) return ValueKind::ignored;
  if (row.flag & B_OBSOLETE) return ValueKind::obsolete;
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

TEST(KeywordLists, ConfigurationKeywordsAreTheDaemonsWithTheirKindsAndLevels) {
  const std::span<ConfigEntry> library = configTable();
  ASSERT_EQ(configKeywords().size(), library.size());
  for (size_t i = 0; i < library.size(); ++i) {
    const KeywordInfo &mine = configKeywords()[i];
    SCOPED_TRACE(library[i].keyword);
    EXPECT_STREQ(mine.name, library[i].keyword);
    EXPECT_EQ(mine.kind, kindOf(library[i]));
    EXPECT_EQ(mine.global, (library[i].flag & B_GLOBAL) != 0);
    EXPECT_EQ(mine.required, (library[i].flag & B_REQUIRED) != 0);
  }
}

TEST(KeywordLists, ConfigurationOptionsAreTheDaemons) {
  const std::span<const ConfigOption> library = configOptionTable();
  ASSERT_EQ(configOptions().size(), library.size());
  for (size_t i = 0; i < library.size(); ++i) {
    EXPECT_STREQ(configOptions()[i].name, library[i].name);
    EXPECT_EQ(configOptions()[i].system, (library[i].bits & B_SYSTEM_OPT) != 0) << library[i].name;
  }
}

TEST(KeywordLists, TheToolsOwnKeywordIsNoneOfTheDaemonsAndReadFromTheSystemFile) {
  // When the daemon's table takes "retrytime" in, its row moves to the
  // daemon's list above.
  for (const KeywordInfo &row : toolConfigKeywords()) {
    for (const ConfigEntry &library : configTable()) EXPECT_STRNE(row.name, library.keyword);
    EXPECT_TRUE(row.global);
  }
}

TEST(KeywordLists, ModemKeywordsAreTheDaemonsBothWays) {
  // Every row of the daemon's table is ours ...
  const Names library =
      namesInSource("vornlink/modem/modem_file.cpp", R"re(\{"([a-z]+)", (?:&m\.|m\.flags|std::monostate))re");
  ASSERT_GT(library.size(), 30u) << "the modem keyword table was not found in modem_file.cpp";
  EXPECT_EQ(namesOf(modemKeywords()), library);

  // ... and the daemon accepts every one of ours in a modem file.
  lines_test::ScratchDir dir;
  std::string text;
  for (const KeywordInfo &row : modemKeywords()) {
    const std::string name = row.name;
    const char *value = name == "suite" ? "internal" : name == "options" ? "direct" : "1";
    text += name + "=" + value + "\n";
  }
  text += "bogusword=1\n";
  test_files::writeFile(dir.path() + "/all.MDM", text);
  const char *saved = node.confdir;
  node.confdir = dir.path().c_str();
  LogCapture capture;
  getmodem("all", testline::settings(), testline::line());
  const std::string log = capture.text();
  node.confdir = saved;
  EXPECT_EQ(tables_test::countOf(log, "Unknown keyword"), 1u) << log;
  EXPECT_NE(log.find("bogusword"), std::string::npos) << log;

  const Names required = {"device", "dialprefix"};
  for (const KeywordInfo &row : modemKeywords()) EXPECT_EQ(row.required, required.count(row.name) != 0) << row.name;
}

TEST(KeywordLists, ModemOptionsAreTheDaemons) {
  const Names library = namesInSource("vornlink/modem/modem_file.cpp", R"re(\{"([a-z]+)", MODEM_[A-Z]+)re");
  EXPECT_EQ(namesOf(modemOptions()), library);
}

TEST(KeywordLists, PermissionKeywordsAreTheDaemons) {
  const Names library = namesInSource("lib/tables/permissions.cpp", R"re(\{"([a-z]+)", &S_)re");
  ASSERT_GT(library.size(), 10u) << "the PERMISSIONS keyword table was not found in permissions.cpp";
  EXPECT_EQ(namesOf(permissionKeywords()), library);
}

class PermissionKeywords : public tables_test::TablesTest {};

TEST_F(PermissionKeywords, TheDaemonAcceptsEachOfOurs) {
  write("systems", "beta Any tcp - beta.example.org g\n");
  write("passwd", "Ubeta:*:1:1:Beta:pub:uucp\n");
  for (const char *keyword : permissionKeywords()) {
    resetTables();
    LogCapture capture;
    const std::string entry = std::string("MACHINE=beta ") + toUpper(keyword) + "=yes";
    InitEntry(entry.c_str(), "permissn");
    EXPECT_EQ(capture.text().find("Unknown keyword"), std::string::npos) << keyword;
  }
  resetTables();
  LogCapture capture;
  EXPECT_FALSE(InitEntry("MACHINE=beta REQEST=yes", "permissn"));
  EXPECT_NE(capture.text().find("Unknown keyword"), std::string::npos);
}

TEST(KeywordLists, WindowKeywordsAreTheDaemons) {
  const Names library = namesInSource("vornlink/session/call_windows.cpp", R"re(\{"([A-Za-z]+)", [A-Z_]+, \d+, \d+\})re");
  ASSERT_GT(library.size(), 10u) << "the call window table was not found in call_windows.cpp";
  EXPECT_EQ(namesOf(windowKeywords()), library);
}

TEST(KeywordLists, ProtocolLettersAreTheDaemons) {
  for (int c = 1; c < 256; ++c) {
    const char letter = static_cast<char>(c);
    const ProtocolEntry *row = findProtocol(letter);
    EXPECT_EQ(row != nullptr, protocolLetters.find(letter) != std::string_view::npos) << letter;
    if (row != nullptr) {
      EXPECT_EQ(row->networkOnly, networkOnlyProtocols.find(letter) != std::string_view::npos) << letter;
    }
  }
}

TEST(KeywordLists, LineSuitesAreTheDaemons) {
  const CommSuite *library[] = {&internalSuite, &namedPipeSuite, &tcpSuite};
  ASSERT_EQ(lineSuites().size(), std::size(library));
  for (size_t i = 0; i < std::size(library); ++i) {
    EXPECT_STREQ(lineSuites()[i].name, library[i]->name);
    EXPECT_EQ(lineSuites()[i].network, library[i]->network) << library[i]->name;
  }
}

TEST(KeywordLists, NearestKeywordFindsLikelyMisspellings) {
  const struct {
    const char *word;
    const char *expected;  // empty: none near enough
  } cases[] = {
      {"spooldri", "spooldir"},   {"nodname", "nodename"},     {"NODENAME", "nodename"},
      {"inmodm", "inmodem"},      {"permisions", "permissions"}, {"retrytme", "retrytime"},
      {"xyzzy", ""},              {"completelyunrelated", ""},
  };
  std::vector<KeywordInfo> all(configKeywords().begin(), configKeywords().end());
  all.insert(all.end(), toolConfigKeywords().begin(), toolConfigKeywords().end());
  for (const auto &c : cases) EXPECT_EQ(lowered(nearestKeyword(c.word, all)), c.expected) << c.word;
  EXPECT_EQ(nearestWord("any", windowKeywords()), "Any");
  EXPECT_EQ(nearestWord("Nigth", windowKeywords()), "Night");
  EXPECT_EQ(nearestWord("Satur", windowKeywords()), "");
}

// --- call windows ---------------------------------------------------------------

time_t fakeNow = 0;
time_t fakeClock() { return fakeNow; }

TEST(CallWindows, OpenWhenTheDaemonFindsThemOpen) {
  setenv("TZ", "UTC0", 1);
  tzset();
  const char *windows[] = {"Any",       "Never",         "Wk0800-1700/C,Sa,Su", "Evening",
                           "Night/z",   "NonPeak,ROA/B", "Mo2200-0600",         "Tu1200-1200",
                           "We0000",    "Th2400-0100",   "Anyx",               "Fri,Sa1000-1100/A"};
  setCheckTimeClock(fakeClock);
  const time_t monday = 1797206400;  // 2026-12-14 00:00 UTC, a Monday
  LogCapture quiet;                  // the daemon logs unknown keywords
  for (const char *window : windows) {
    for (time_t t = monday; t < monday + 7 * 86400; t += 7 * 60) {
      fakeNow = t;
      ASSERT_EQ(windowGrade(window, t), checktime(window)) << window << " at " << t;
    }
  }
  setCheckTimeClock(nullptr);
}

TEST(CallWindows, NextOpeningIsTheFirstOpenMinute) {
  setenv("TZ", "UTC0", 1);
  tzset();
  const time_t monday = 1797206400;  // 2026-12-14 00:00 UTC, a Monday
  EXPECT_EQ(nextWindowOpening("Any", monday + 30), monday + 30);
  EXPECT_EQ(nextWindowOpening("Wk0800-1700", monday), monday + 8 * 3600);
  EXPECT_EQ(nextWindowOpening("Sa", monday), monday + 5 * 86400);
  EXPECT_EQ(nextWindowOpening("Never", monday), -1);
}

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
  for (const auto &c : cases) {
    const std::vector<WindowProblem> problems = windowProblems(c.window);
    if (*c.message == '\0') {
      EXPECT_TRUE(problems.empty()) << c.window << ": " << (problems.empty() ? "" : problems[0].message);
    } else {
      ASSERT_FALSE(problems.empty()) << c.window;
      EXPECT_NE(problems[0].message.find(c.message), std::string::npos) << c.window << ": " << problems[0].message;
    }
  }
  EXPECT_NE(windowProblems("any")[0].hint.find("\"Any\""), std::string::npos);
}

// --- parsers ------------------------------------------------------------------------

TEST(WorkFiles, LinesOfSendsAndFetches) {
  WorkRequest r;
  ASSERT_TRUE(parseWorkLine("S /home/ann/a.txt ~/in/ ann -dC D.betaCxjDo 0644", r));
  EXPECT_TRUE(r.sending());
  EXPECT_TRUE(r.spooled());
  EXPECT_EQ(r.localFile(), "/home/ann/a.txt");
  EXPECT_EQ(r.remoteFile(), "~/in/");
  EXPECT_EQ(r.user, "ann");
  EXPECT_EQ(r.dataFile, "D.betaCxjDo");
  ASSERT_TRUE(parseWorkLine("S /home/ann/b.txt ~/in/ ann -c D.0 0600", r));
  EXPECT_FALSE(r.spooled());
  ASSERT_TRUE(parseWorkLine("R ~/out/x /tmp/ bob -", r));
  EXPECT_FALSE(r.sending());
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
      {"beta!ann S /tmp/a.bin (12/16-20:06:11) (C,6451,1) [tcp] -> 300000 / 1.50 secs", true, "beta", true, 300000,
       "200000 bytes/s"},
      {"alpha!root S /x/in/hello.txt (1/2-03:04:05) (C,6431,2) [127.0.0.1:0] <- 6 / 0.00 secs", true, "alpha",
       false, 6, ""},
      {"gamma!bob R ~/out/f (12/1-00:00:00) (C,1,3) [/dev/ttyS0] <- 1000 / 0.03 secs", true, "gamma", false, 1000,
       "33333 bytes/s"},
      {"not a transfer line", false, "", false, 0, ""},
      {"beta!ann S /tmp/a (12/16-20:06:11) (C,6451,1) [tcp] -> 12 / 1 secs", false, "", false, 0, ""},
  };
  for (const auto &c : cases) {
    TransferRecord r;
    ASSERT_EQ(parseTransferLine(c.line, r), c.parsed) << c.line;
    if (!c.parsed) continue;
    EXPECT_EQ(r.system, c.system);
    EXPECT_EQ(r.sent, c.sent);
    EXPECT_EQ(r.bytes, c.bytes);
    EXPECT_EQ(transferRate(r), c.rate) << c.line;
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
  RunFilter filter("beta");
  std::vector<std::string> shown;
  for (const std::string &line : log)
    for (std::string &out : filter.feed(line)) shown.push_back(out);
  const std::vector<std::string> expected = {log[0], log[1], log[2], log[3], log[7], log[8]};
  EXPECT_EQ(shown, expected);
}

TEST(TemporaryFiles, OnlyTheDaemonsOwnNames) {
  const struct {
    const char *name;
    bool daemons;
  } cases[] = {
      {"vorn1234.tmp", true},  {"vornabcdef01.tmp", true}, {"vorn0000.tmp", true}, {"vorn123.tmp", false},
      {"vornABCD.tmp", false}, {"vorn12g4.tmp", false},    {"vorn1234.log", false}, {"vorn1234.tmp.x", false},
      {"xvorn1234.tmp", false}, {"vorn.tmp", false},       {"vorn1234tmp", false},
  };
  for (const auto &c : cases) EXPECT_EQ(isDaemonTempName(c.name), c.daemons) << c.name;
}

}  // namespace
