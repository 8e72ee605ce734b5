// The configuration parser and loader.
#include <vector>
#include <sys/wait.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "config/config_file.h"
#include "files/files.h"
#include "support/foundation_support.h"
#include "log/log.h"

using foundation_test::clearConfigEnvironment;
using foundation_test::ScratchDir;
using foundation_test::writeFile;

namespace {

// Feeds the parser single lines, whole in-memory files and full load runs, then compares the
// messages printed and the values left in the global node. The parser writes its settings to node
// and marks rows of configTable() with B_FOUND; both outlive a test, so SetUp resets them before
// each one. LoadConfigTest builds on this fixture with a scratch directory and environment
// variables, and calls loadConfiguration instead of handing lines to the parser.
class ConfigTest : public testing::Test {
 protected:
  // The reset comes first because the tests compare against defaults such as firstGrade 'C' and
  // against flags that must start clear. Log output goes to stdout because CaptureStdout sees
  // nothing written elsewhere. The level starts at 1; EnvironmentQualifiedKeywords raises it to 2
  // before it expects the messages about skipped keywords.
  void SetUp() override {
    resetConfiguration();
    logStream = stdout;
    debugLevel = 1;
  }
  // Applies one line at a level; returns what the parser said.
  std::string apply(const char *text, int level, uint32_t program = B_VORNLINK, bool *handled = nullptr) {
    // Program 0 as the argument makes the parser store keywords of every program, which tests use
    // for settings that B_VORNLINK would accept without storing.
    std::string line = text;
    testing::internal::CaptureStdout();
    const bool result = applyConfigLine(line, level, program, configTable(), configOptionTable());
    if (handled != nullptr) *handled = result;
    return testing::internal::GetCapturedStdout();
  }
  // Reads a whole file at a level; returns what the reader said.
  std::string read(const std::string &text, int level) {
    // The stream reads the string's own buffer, so text must outlive it; the const_cast is
    // harmless because mode "r" never writes. The size is passed explicitly, so the terminating
    // NUL is not part of the file.
    FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    testing::internal::CaptureStdout();
    // True is expected even when a keyword is unknown: such lines are reported and dropped without
    // failing the read. Overlong lines and NUL characters do make it return false, so their test
    // calls readConfigFile itself.
    EXPECT_TRUE(readConfigFile(f, level, B_VORNLINK, configTable(), configOptionTable()));
    fclose(f);
    return testing::internal::GetCapturedStdout();
  }
  // Tells whether a line for this keyword was accepted, which is not the same as stored: a skipped
  // or foreign keyword is flagged too. The comparison is exact, so the name must be spelled as in
  // the table; a name without a row fails the test instead of passing as not given.
  static bool given(const char *keyword) {
    for (const ConfigEntry &row : configTable())
      if (std::string(row.keyword) == keyword) return (row.flag & B_FOUND) != 0;
    ADD_FAILURE() << keyword;
    return false;
  }
};

// Pins the number of rows, so adding or removing a keyword or option means updating these figures
// on purpose. The last count covers the options that carry B_SYSTEM_OPT, which a user file may not
// set.
TEST_F(ConfigTest, TableSizes) {
  EXPECT_EQ(configTable().size(), 80u);
  EXPECT_EQ(configOptionTable().size(), 48u);
  int system = 0;
  for (const ConfigOption &o : configOptionTable()) system += (o.bits & B_SYSTEM_OPT) != 0;
  EXPECT_EQ(system, 27);
}

// Only the keyword is folded; the value keeps its case, as the grade 'D' shows.
TEST_F(ConfigTest, KeywordsIgnoreCase) {
  EXPECT_EQ(apply("NODENAME=alpha", CONFIG_SYSTEM), "");
  EXPECT_STREQ(node.nodename, "alpha");
  EXPECT_EQ(apply("FiRsTgRaDe=D", CONFIG_USER), "");
  EXPECT_EQ(node.firstGrade, 'D');
  EXPECT_TRUE(given("firstGrade"));
}

TEST_F(ConfigTest, BlanksAroundTheEqualsSign) {
  // A blank before the equals sign becomes part of the keyword, so "nodename " matches no row and
  // nothing is stored.
  EXPECT_EQ(read("nodename =alpha\n", CONFIG_SYSTEM),
            "Unknown keyword \"nodename \" in system configuration file ignored\n");
  EXPECT_EQ(node.nodename, nullptr);
  // Blanks before the keyword and after the equals sign are dropped, and this kind of value ends
  // at the first blank, so "alpha  beta" stores alpha.
  EXPECT_EQ(read("  nodename=   alpha  beta\n", CONFIG_SYSTEM), "");
  EXPECT_STREQ(node.nodename, "alpha");
  // The message shows the line from its first column.
  EXPECT_EQ(read("\tBogus=1\n", CONFIG_USER),
            "Unknown keyword \"\tbogus\" in user configuration file ignored\n");
}

// A prefix before the dot limits a keyword to one environment. There are three outcomes: os2 and
// 32bitos2 apply here, win32 and 16bitos2 are known but skipped, and mars is not known at all.
TEST_F(ConfigTest, EnvironmentQualifiedKeywords) {
  EXPECT_EQ(apply("os2.nodename=one", CONFIG_SYSTEM), "");
  EXPECT_STREQ(node.nodename, "one");
  EXPECT_EQ(apply("32bitos2.nodename=two", CONFIG_SYSTEM), "");
  EXPECT_STREQ(node.nodename, "two");

  debugLevel = 2;
  // Without this reset nodename would still hold "two" from above, and the check for null below
  // could not show that the skipped line stored nothing.
  resetConfiguration();
  EXPECT_EQ(apply("win32.nodename=three", CONFIG_SYSTEM),
            "WIN32-environment keyword \"nodename\" skipped.\n");
  EXPECT_EQ(apply("16bitos2.domain=x", CONFIG_SYSTEM), "16BITOS2-environment keyword \"domain\" skipped.\n");
  EXPECT_EQ(node.nodename, nullptr);
  EXPECT_TRUE(given("nodename"));  // skipped, yet given

  debugLevel = 1;
  // An unknown environment gives two messages: the first names prefix and keyword apart, the
  // second treats the prefix alone as the unknown keyword. Both print it in lower case.
  EXPECT_EQ(read("Mars.nodename=four\n", CONFIG_SYSTEM),
            "Unknown environment \"mars\", keyword \"nodename\" ignored\n"
            "Unknown keyword \"mars\" in system configuration file ignored\n");
  // A known environment with an unknown keyword names the whole keyword.
  EXPECT_EQ(read("os2.bogus=1\n", CONFIG_SYSTEM),
            "Unknown keyword \"os2.bogus\" in system configuration file ignored\n");
}

// Two filters decide whether a value is stored: the level of the file, which is reported when it
// is wrong, and the program the keyword belongs to, which is not.
TEST_F(ConfigTest, LevelsAndPrograms) {
  apply("nodename=alpha", CONFIG_SYSTEM);
  // The system file's value survives because the refused line never reaches the variable;
  // CONFIG_OTHER is refused with the same wording as CONFIG_USER.
  EXPECT_EQ(apply("nodename=beta", CONFIG_USER), "User specified system keyword \"nodename\" ignored.\n");
  EXPECT_STREQ(node.nodename, "alpha");
  EXPECT_EQ(apply("nodename=gamma", CONFIG_OTHER), "User specified system keyword \"nodename\" ignored.\n");
  // Another program's keyword: accepted quietly, not stored.
  bool handled = false;
  EXPECT_EQ(apply("editor=vi", CONFIG_USER, B_VORNLINK, &handled), "");
  EXPECT_TRUE(handled);
  EXPECT_EQ(node.editor, nullptr);
  EXPECT_TRUE(given("editor"));
  // Program bit 0 stores every keyword.
  apply("editor=vi -x", CONFIG_USER, 0);
  EXPECT_STREQ(node.editor, "vi -x");
  // Obsolete-free rows without a variable are accepted.
  EXPECT_EQ(apply("rmail=anything", CONFIG_USER), "");
}

// Conversion takes the first word and reads its leading number, so "42 junk" gives 42 and "+7x"
// gives 7. A word that yields no number is reported and still stores 0, and "00" is treated that
// way while a plain "0" is not. A number too large for the variable is reported and leaves the
// variable alone.
TEST_F(ConfigTest, IntegerConversion) {
  const struct {
    const char *line;
    int16_t value;
    const char *message;
  } cases[] = {
      {"maximumhops=0", 0, ""},
      {"maximumhops=00", 0, "Unable to convert \"maximumhops\" value \"00\" to integer\n"},
      {"maximumhops=abc", 0, "Unable to convert \"maximumhops\" value \"abc\" to integer\n"},
      {"maximumhops=  42 junk", 42, ""},
      {"maximumhops=-5", -5, ""},
      {"maximumhops=+7x", 7, ""},
      // too large for the variable: the value in force stays
      {"maximumhops=70000", 99, "Keyword \"maximumhops\" value \"70000\" is out of range, using 99\n"},
  };
  for (const auto &c : cases) {
    // Starting from 99 tells a stored 0 apart from a variable that was left untouched.
    node.maxhops = 99;
    EXPECT_EQ(apply(c.line, CONFIG_SYSTEM, 0), c.message) << c.line;
    EXPECT_EQ(node.maxhops, c.value) << c.line;
  }
  // 100000 does not fit in 16 bits, so this shows that the range check follows the width of each
  // row's variable.
  apply("batchsize=100000", CONFIG_SYSTEM, 0);
  EXPECT_EQ(node.batchsize, 100000);
  // No word at all keeps the value.
  node.maxhops = 12;
  EXPECT_EQ(apply("maximumhops=  ", CONFIG_SYSTEM, 0),
            "No parameter given for keyword \"maximumhops\", ignored.\n");
  EXPECT_EQ(node.maxhops, 12);
}

// The kinds differ in how much of the line they take: a character needs a first word of length
// one, a token takes the first word, text takes the rest of the line, and a path is normalized as
// well.
TEST_F(ConfigTest, CharacterWordAndTextKinds) {
  EXPECT_EQ(apply("firstGrade=AB", CONFIG_USER),
            "Keyword firstGrade value \"AB\" length exceeds one character\n");
  // The rejected value leaves the default in place and the row unflagged, unlike a skipped
  // keyword, which is flagged.
  EXPECT_EQ(node.firstGrade, 'C');
  EXPECT_FALSE(given("firstGrade"));
  // Only the first word is measured, so "A B" passes where "AB" does not.
  apply("firstGrade=A B", CONFIG_USER);
  EXPECT_EQ(node.firstGrade, 'A');

  apply("mailbox=someone", CONFIG_USER);
  // Tabs count as blanks, and an empty value does not clear a setting: "someone" stays in force
  // after both lines.
  EXPECT_EQ(apply("mailbox=\t\t", CONFIG_USER), "No parameter given for keyword \"mailbox\", ignored.\n");
  EXPECT_EQ(apply("mailbox=", CONFIG_USER), "No parameter given for keyword \"mailbox\", ignored.\n");
  EXPECT_STREQ(node.mailbox, "someone");

  // Text loses its leading blanks only; the double blank inside and the one at the end are kept.
  apply("organization=  Vorn  Relay Inc. ", CONFIG_USER, 0);
  EXPECT_STREQ(node.organization, "Vorn  Relay Inc. ");

  // The ".." cancels the "x" before it and the final slash is dropped, so the path becomes
  // /var/spool.
  apply("spooldir=/var/x/../spool/", CONFIG_SYSTEM);
  EXPECT_STREQ(node.spooldir, "/var/spool");
}

// A list line replaces the whole list rather than adding to it: three entries become two after the
// second valid line. Quotes keep words together, and an empty pair of quotes counts as an entry.
TEST_F(ConfigTest, Lists) {
  apply("internalcommands=rmail 'two words' rnews", CONFIG_SYSTEM);
  ASSERT_EQ(node.internal.size(), 3u);
  EXPECT_STREQ(node.internal[1], "two words");
  EXPECT_EQ(apply("internalcommands=   ", CONFIG_SYSTEM),
            "No parameters given for keyword \"internalcommands\"\n");
  // A line with no words is reported and leaves the earlier three entries alone.
  EXPECT_EQ(node.internal.size(), 3u);
  apply("internalcommands=\"\" x", CONFIG_SYSTEM);
  ASSERT_EQ(node.internal.size(), 2u);
  EXPECT_STREQ(node.internal[0], "");

  std::string words = "internalcommands=";
  // Builds w0 to w98. These 99 words are the most a list takes; one more ends the program, as the
  // death test below shows.
  for (int i = 0; i < 99; ++i) words += "w" + std::to_string(i) + " ";
  apply(words.c_str(), CONFIG_SYSTEM);
  EXPECT_EQ(node.internal.size(), 99u);
}

// Uses a table of its own, so the parser is shown to work from the rows it is handed and not from
// configTable(). B_CLIST splits at colons as well as blanks: "/a:/b /c" gives three entries.
TEST_F(ConfigTest, PathListsSplitAtColons) {
  StringList dirs;
  const char *single = nullptr;
  ConfigEntry table[] = {
      {"read", &dirs, 0, B_CLIST},
      {"myname", &single, 0, B_TOKEN},
  };
  std::string line = "READ=/a:/b /c";
  EXPECT_TRUE(applyConfigLine(line, CONFIG_SYSTEM, 0, table, {}));
  ASSERT_EQ(dirs.size(), 3u);
  EXPECT_STREQ(dirs[0], "/a");
  EXPECT_STREQ(dirs[2], "/c");
  line = "MyName=here";
  EXPECT_TRUE(applyConfigLine(line, CONFIG_SYSTEM, 0, table, {}));
  EXPECT_STREQ(single, "here");
  // Clears the variables the rows point to, emptying the list and setting the pointer to null, so
  // the table must still be in scope along with its targets.
  resetConfigStrings(table);
  EXPECT_TRUE(dirs.empty());
  EXPECT_EQ(single, nullptr);
}

// Stands outside the fixture, so it resets the configuration itself. GoogleTest runs suites named
// DeathTest before the others. EXPECT_EXIT forks and matches the pattern against the child's
// stderr; the line number is left open so edits to the parser do not break it, but moving the
// source file would.
TEST(ConfigDeathTest, AHundredListWordsAreFatal) {
  resetConfiguration();
  std::string line = "internalcommands=";
  for (int i = 0; i < 100; ++i) line += "w ";
  EXPECT_EXIT(applyConfigLine(line, CONFIG_SYSTEM, B_VORNLINK, configTable(), configOptionTable()),
              testing::ExitedWithCode(69), "aborting at line [0-9]+ in file lib/config/config_file.cpp");
}

TEST_F(ConfigTest, Options) {
  // The option is switched on beforehand so that "nomultitask" has something to turn off; from a
  // cleared option the check for 0 would prove nothing.
  node.options[F_MULTITASK] = 1;
  applyConfiguration();
  EXPECT_EQ(apply("options=nomultitask SysLog", CONFIG_SYSTEM), "");
  EXPECT_EQ(node.options[F_MULTITASK], 0);
  EXPECT_EQ(node.options[F_SYSLOG], 1);
  // Later lines add to earlier ones.
  apply("options=undelete", CONFIG_SYSTEM);
  EXPECT_EQ(node.options[F_SYSLOG], 1);
  EXPECT_EQ(node.options[F_UNDELETE], 1);

  // The prefix "no" with nothing after it names no option, and the message shows the word as
  // written.
  EXPECT_EQ(apply("options=no", CONFIG_SYSTEM), "Invalid or system option 'no' specified\n");
  // A refused word does not end the line: multitask is a system option and stays 0 at user level,
  // yet speedovermemory after it is still set.
  EXPECT_EQ(apply("options=multitask speedovermemory", CONFIG_USER),
            "Invalid or system option 'multitask' specified\n");
  EXPECT_EQ(node.options[F_MULTITASK], 0);
  EXPECT_EQ(node.options[F_SPEEDOVERMEMORY], 1);
  // "nonsense" also starts with "no", and the message still prints the whole word, not the rest
  // after the prefix. A tab separates words just as a blank does.
  EXPECT_EQ(apply("options=nonsense\tnoverbose", CONFIG_USER),
            "Invalid or system option 'nonsense' specified\n");
}

// The comment sign counts only in the first column. After blanks it is ordinary text, so the line
// needs an equals sign like any other.
TEST_F(ConfigTest, CommentsAndLineShapes) {
  EXPECT_EQ(read("# comment=ignored\n\n   \n", CONFIG_SYSTEM), "");
  EXPECT_EQ(read("  # not a comment\n", CONFIG_SYSTEM),
            "Missing equals sign after keyword \"# not a comment\", ignored\n");
  // Compare the two messages: the missing equals sign is reported from the first character that is
  // not blank, the unknown keyword with its leading blanks.
  EXPECT_EQ(read("  # x=1\n", CONFIG_SYSTEM),
            "Unknown keyword \"  # x\" in system configuration file ignored\n");
  // The last line needs no newline.
  EXPECT_EQ(read("nodename=last", CONFIG_SYSTEM), "");
  EXPECT_STREQ(node.nodename, "last");
}

TEST_F(ConfigTest, OverlongLinesAndNulsAreIgnoredWhole) {
  struct Case {
    const char *name;
    std::string text;
    std::string said;
  };
  // "organization=" has 13 characters, so 4082 more reach exactly 4095, the longest line taken.
  // The comment case puts "nodename=hacked" right after character 4095, where a reader that
  // resumed in mid-line would see a setting. The NUL case passes its length because a plain
  // literal would end at the NUL; 28 leaves out only the last newline, which the last line does
  // not need.
  const Case cases[] = {
      // the tail of a long comment never becomes a setting
      {"long comment", "#" + std::string(4094, 'c') + "nodename=hacked\nmailbox=me\n",
       "system configuration line 1 is longer than 4095 characters, ignored\n"},
      {"long value", "organization=" + std::string(4082, 'o') + "tail=x\nmailbox=me\n",
       "system configuration line 1 is longer than 4095 characters, ignored\n"},
      {"NUL", std::string("nodename=hacked\0x\nmailbox=me\n", 28),
       "system configuration line 1 holds a NUL character, ignored\n"},
      {"the longest line taken", "organization=" + std::string(4082, 'o') + "\nmailbox=me\n", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Clears mailbox between cases; otherwise the "me" of an earlier case would hide a reader that
    // stops after a bad line.
    resetConfiguration();
    FILE *f = fmemopen(const_cast<char *>(c.text.data()), c.text.size(), "r");
    testing::internal::CaptureStdout();
    const bool clean = readConfigFile(f, CONFIG_SYSTEM, B_VORNLINK, configTable(), configOptionTable());
    fclose(f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.said);
    // The result is false exactly when something was reported, even though reading went on to the
    // end.
    EXPECT_EQ(clean, c.said.empty());
    EXPECT_EQ(node.nodename, nullptr);
    EXPECT_STREQ(node.mailbox, "me");  // the next line is read as usual
  }
}

// Each case starts from the defaults, which are 20 hops, 65536 for the batch size and 1024 for the
// file size. The limits are those of signed 16-bit and 32-bit numbers: 32767 and 2147483647 are
// stored, while 2147483648 is refused. The twenty-digit value is too large even for 64 bits, so
// overflow during conversion must be caught as well.
TEST_F(ConfigTest, NumbersOutOfRangeKeepTheValueInForce) {
  struct Case {
    const char *line;
    long expected;
    const char *said;
  };
  const Case cases[] = {
      {"maximumhops=40000", 20, "Keyword \"maximumhops\" value \"40000\" is out of range, using 20\n"},
      {"maximumhops=-40000", 20, "Keyword \"maximumhops\" value \"-40000\" is out of range, using 20\n"},
      {"maximumhops=32767", 32767, ""},
      {"batchsize=99999999999999999999", 65536,
       "Keyword \"batchsize\" value \"99999999999999999999\" is out of range, using 65536\n"},
      {"batchsize=2147483648", 65536,
       "Keyword \"batchsize\" value \"2147483648\" is out of range, using 65536\n"},
      {"batchsize=2147483647", 2147483647, ""},
      // a limit of no file at all makes no sense
      {"maxfilesize=0", 1024, "Keyword \"maxfilesize\" value \"0\" is out of range, using 1024\n"},
      {"maxfilesize=-5", 1024, "Keyword \"maxfilesize\" value \"-5\" is out of range, using 1024\n"},
      {"maxfilesize=99999999999", 1024,
       "Keyword \"maxfilesize\" value \"99999999999\" is out of range, using 1024\n"},
      {"maxfilesize=1", 1, ""},
      {"maxfilesize=2147483647", 2147483647, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    resetConfiguration();
    EXPECT_EQ(apply(c.line, CONFIG_SYSTEM, 0), c.said);  // program 0: every keyword is stored
    const std::string line = c.line;
    // rfind with position 0 tests for a prefix. The three variables differ in width, so they are
    // widened to long for one comparison.
    const long value = line.rfind("maximumhops", 0) == 0   ? node.maxhops
                       : line.rfind("maxfilesize", 0) == 0 ? node.maxFileSize
                                                           : node.batchsize;
    EXPECT_EQ(value, c.expected);
  }
  // The value in force stays: an earlier line's.
  resetConfiguration();
  apply("maxfilesize=5", CONFIG_SYSTEM, 0);
  // The message and the variable both show 5, not the default 1024, so a refused number falls back
  // to what was last accepted.
  EXPECT_EQ(apply("maxfilesize=0", CONFIG_SYSTEM, 0),
            "Keyword \"maxfilesize\" value \"0\" is out of range, using 5\n");
  EXPECT_EQ(node.maxFileSize, 5);
}

// ---- loadConfiguration ----------------------------------------------------

class LoadConfigTest : public ConfigTest {
 protected:
  // The environment is cleared first so that variables of the user running the tests cannot leak
  // in. Together the two files hold the keywords a load requires, so a test can remove one and see
  // it missed. VORNUSRRC is relative on purpose: it is looked up in the directory of the system
  // file, not in the current one.
  void SetUp() override {
    ConfigTest::SetUp();
    clearConfigEnvironment();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    start_ = cwd;
    writeFile(dir_ / "vorn.rc", "nodename=alpha\ndomain=alpha.example\nmailserv=alpha\npostmaster=root\n");
    writeFile(dir_ / "me.rc", "mailbox=me\nname=Me Myself\nhome=/home/me\n");
    setenv("VORNSYSRC", (dir_ / "vorn.rc").c_str(), 1);
    setenv("VORNUSRRC", "me.rc", 1);
  }
  void TearDown() override {
    clearConfigEnvironment();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd), start_);  // the loader returns where it started
  }
  // Returns the loader's result and hands back its messages through said, which is overwritten on
  // each call, so a failing check can print them.
  bool load(std::string &said) {
    testing::internal::CaptureStdout();
    const bool ok = loadConfiguration(B_VORNLINK);
    said = testing::internal::GetCapturedStdout();
    return ok;
  }
  ScratchDir dir_;
  std::string start_;
};

// Paths that are not configured are placed under the configuration directory, which is the one
// holding the system file. Some default names differ from their fields, such as "permissn" for
// permissions and "public" for pubdir.
TEST_F(LoadConfigTest, CompleteConfigurationAndDerivedDefaults) {
  std::string said;
  ASSERT_TRUE(load(said)) << said;
  EXPECT_EQ(said, "");
  EXPECT_EQ(logStream, stdout);
  EXPECT_STREQ(node.confdir, dir_.path().c_str());
  EXPECT_STREQ(node.nodename, "alpha");
  EXPECT_STREQ(node.mailbox, "me");
  EXPECT_STREQ(node.homedir, "/home/me");
  EXPECT_EQ(node.name, nullptr);  // another program's keyword
  const struct {
    const char *value;
    const char *name;
  } derived[] = {{node.archivedir, "archive"}, {node.maildir, "mail"},   {node.newsdir, "news"},
                 {node.pubdir, "public"},      {node.spooldir, "spool"}, {node.tempdir, "tmp"},
                 {node.systems, "systems"},    {node.passwd, "passwd"},  {node.permissions, "permissn"}};
  for (const auto &d : derived) EXPECT_EQ(std::string(d.value), dir_ / d.name) << d.name;
}

// Where the host status file and the other state go: the configuration
// directory unless statedir names another, relative to the configuration
// directory like the other paths.
TEST_F(LoadConfigTest, StateDirectory) {
  const struct {
    const char *line;  // appended to vorn.rc; "" for none
    std::string expected;
  } cases[] = {
      {"", dir_.path()},
      {"statedir=state\n", dir_ / "state"},
      {"statedir=/var/lib/vorn\n", "/var/lib/vorn"},
      {"statedir=/var/lib/vorn/\n", "/var/lib/vorn"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    // Needed because a statedir from the case before would otherwise still count as set.
    resetConfiguration();
    writeFile(
        dir_ / "vorn.rc",
        std::string("nodename=alpha\ndomain=alpha.example\nmailserv=alpha\npostmaster=root\n") + c.line);
    std::string said;
    ASSERT_TRUE(load(said)) << said;
    EXPECT_EQ(said, "");
    EXPECT_EQ(std::string(node.statedir), c.expected);
    EXPECT_STREQ(node.confdir, dir_.path().c_str());
  }
}

// Both files are held to the same rule: no write permission for group or others, and an owner who
// is either the effective user or root. Mode 0664 fails on the group bit and 0646 on the one for
// others.
TEST_F(LoadConfigTest, FilesOthersCouldChangeAreRefused) {
  struct Case {
    const char *file;
    mode_t mode;
    uid_t owner;
    const char *said;  // nullptr: loads
  };
  const uid_t me = geteuid();
  std::vector<Case> cases = {
      {"vorn.rc", 0644, me, nullptr},
      {"vorn.rc", 0600, me, nullptr},
      {"vorn.rc", 0664, me, "can be written by group or others (mode 664): refused"},
      {"vorn.rc", 0646, me, "can be written by group or others (mode 646): refused"},
      {"me.rc", 0666, me, "can be written by group or others (mode 666): refused"},
  };
  // Giving a file to another user takes root, so the ownership cases are added only then. That is
  // also why the expected text can name user 0.
  if (me == 0) {
    cases.push_back(
        {"vorn.rc", 0644, 4242, "is owned by user 4242, neither this program's user (0) nor root"});
    cases.push_back({"me.rc", 0644, 4242, "is owned by user 4242"});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.mode) + " " + std::to_string(c.owner));
    // Puts both files back to an accepted state, since the case before left one of them changed.
    // chmod sets the exact bits whatever the umask, and a group of -1 leaves the group as it is.
    for (const char *name : {"vorn.rc", "me.rc"}) {
      ASSERT_EQ(chmod((dir_ / name).c_str(), 0644), 0);
      ASSERT_EQ(chown((dir_ / name).c_str(), me, static_cast<gid_t>(-1)), 0);
    }
    ASSERT_EQ(chmod((dir_ / c.file).c_str(), c.mode), 0);
    ASSERT_EQ(chown((dir_ / c.file).c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    resetConfiguration();
    std::string said;
    EXPECT_EQ(load(said), c.said == nullptr) << said;
    if (c.said != nullptr) {
      EXPECT_NE(said.find(std::string("Configuration file \"") + (dir_ / c.file).c_str() + "\" "),
                std::string::npos)
          << said;
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
  }
}

TEST_F(LoadConfigTest, APrivilegedRunIgnoresTheEnvironment) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make real and effective user differ";
  setenv("VORNDEBUG", "9", 1);
  setenv("HOME", "/tmp/chosen-by-the-caller", 1);
  // The user ids are changed in a child so that the test process keeps its own. Failed assertions
  // there would not reach the parent, so each check has its own exit code from 10 to 16, and _exit
  // leaves without flushing output buffers copied from the parent.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Real user nobody, effective root: as a set-user-id program runs.
    if (setresuid(65534, 0, 0) != 0) _exit(10);
    std::string systemFile, userFile;
    debugLevel = 1;
    if (!privilegedRun()) _exit(11);
    if (!readConfigEnvironment(systemFile, userFile)) _exit(12);
    // SetUp exported VORNSYSRC and VORNUSRRC, so getting the built-in names here shows that both
    // were ignored.
    if (systemFile != defaultSystemConfiguration) _exit(13);
    // The daemon account's user configuration, beside the system's.
    if (userFile != defaultDaemonUserConfiguration) _exit(14);
    if (debugLevel != 1) _exit(15);
    if (configEnvironment("HOME") != nullptr) _exit(16);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  // A value other than 0 tells which check in the child failed, for instance 15 when VORNDEBUG
  // changed the level.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // An ordinary run takes them.
  EXPECT_FALSE(privilegedRun());
  EXPECT_STREQ(configEnvironment("HOME"), "/tmp/chosen-by-the-caller");
  unsetenv("VORNDEBUG");
}

// An absolute spooldir is kept as written, while the relative systems path is joined to the
// configuration directory. The tz keyword ends up in the process environment as TZ.
TEST_F(LoadConfigTest, ExplicitValuesBeatDerivedDefaults) {
  writeFile(dir_ / "vorn.rc",
            "nodename=alpha\ndomain=d\nmailserv=m\npostmaster=p\nspooldir=/var/spool/vorn\n"
            "systems=sys/list\noptions=multitask\ntz=XST-5:30\n");
  std::string said;
  ASSERT_TRUE(load(said)) << said;
  EXPECT_STREQ(node.spooldir, "/var/spool/vorn");
  EXPECT_EQ(std::string(node.systems), dir_ / "sys/list");  // relative to the configuration directory
  EXPECT_EQ(node.options[F_MULTITASK], 1);
  EXPECT_STREQ(getenv("TZ"), "XST-5:30");
}

// The system file has no fallback name in an ordinary run, so the load fails at once. A missing
// VORNUSRRC is different: the mailbox then supplies the name.
TEST_F(LoadConfigTest, MissingSystemFileVariable) {
  unsetenv("VORNSYSRC");
  std::string said;
  EXPECT_FALSE(load(said));
  EXPECT_EQ(said, "environment variable VORNSYSRC must be specified\n");
}

TEST_F(LoadConfigTest, UnreadableFiles) {
  setenv("VORNSYSRC", (dir_ / "absent.rc").c_str(), 1);
  std::string said;
  EXPECT_FALSE(load(said));
  EXPECT_NE(said.find("Cannot open system configuration file \"" + (dir_ / "absent.rc") + "\""),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("No such file or directory"), std::string::npos) << said;

  // The second half repairs the system file's name and breaks the user file's, so the two errors
  // are seen separately. The full path in the message shows where the relative name was looked up.
  resetConfiguration();
  setenv("VORNSYSRC", (dir_ / "vorn.rc").c_str(), 1);
  setenv("VORNUSRRC", "nobody.rc", 1);
  EXPECT_FALSE(load(said));
  EXPECT_NE(said.find("Cannot open user configuration file \"" + (dir_ / "nobody.rc") + "\""),
            std::string::npos)
      << said;
}

// The check goes on after the first gap and reports the four missing keywords in one run, and the
// exact comparison pins their order too. "name" is required although this program does not store
// it.
TEST_F(LoadConfigTest, EveryMissingRequiredKeywordIsNamed) {
  writeFile(dir_ / "vorn.rc", "nodename=alpha\ndomain=d\n");
  writeFile(dir_ / "me.rc", "mailbox=me\n");
  std::string said;
  EXPECT_FALSE(load(said));
  EXPECT_EQ(said,
            "User configuration parameter \"home\" must be set.\n"
            "System configuration parameter \"mailserv\" must be set.\n"
            "User configuration parameter \"name\" must be set.\n"
            "System configuration parameter \"postmaster\" must be set.\n");
  // Derived defaults are filled in all the same.
  EXPECT_EQ(std::string(node.spooldir), dir_ / "spool");
}

// With no VORNUSRRC the user file is the mailbox name plus ".rc" in the configuration directory,
// here tester.rc. That file sets only the name, so mailbox and home come from the environment and
// still satisfy the check for required keywords.
TEST_F(LoadConfigTest, EnvironmentVariablesAndTheMailboxFile) {
  unsetenv("VORNUSRRC");
  setenv("LOGNAME", "fromlogname", 1);
  setenv("USER", "tester", 1);
  setenv("HOME", "/home/tester", 1);
  setenv("TEMP", "/var/tmp/vorn", 1);
  setenv("VORNDEBUG", "1", 1);
  writeFile(dir_ / "tester.rc", "name=Tess\n");
  std::string said;
  ASSERT_TRUE(load(said)) << said;
  EXPECT_STREQ(node.mailbox, "tester");  // USER comes after LOGNAME
  EXPECT_STREQ(node.homedir, "/home/tester");
  EXPECT_STREQ(node.tempdir, "/var/tmp/vorn");

  // A mailbox line in a file beats the environment; the file name comes
  // from the environment's mailbox.
  resetConfiguration();
  writeFile(dir_ / "tester.rc", "name=Tess\nmailbox=override\n");
  ASSERT_TRUE(load(said)) << said;
  EXPECT_STREQ(node.mailbox, "override");

  // Without the mailbox file the load fails.
  resetConfiguration();
  // The file name follows USER, so ghost.rc is looked for although tester.rc is still there.
  setenv("USER", "ghost", 1);
  EXPECT_FALSE(load(said));
  EXPECT_NE(said.find("Cannot open user configuration file \"" + (dir_ / "ghost.rc") + "\""),
            std::string::npos)
      << said;
}

// HOSTNAME is entered as if it were a nodename line, and the files are applied afterwards, so
// nodename goes from envhost to alpha.
TEST_F(LoadConfigTest, DebugLevelFromTheEnvironment) {
  setenv("VORNDEBUG", "5", 1);
  setenv("HOSTNAME", "envhost", 1);
  std::string said;
  ASSERT_TRUE(load(said));
  EXPECT_EQ(debugLevel, 5);
  EXPECT_NE(said.find("Inserting environment variable envhost as nodename=envhost"), std::string::npos)
      << said;
  EXPECT_STREQ(node.nodename, "alpha");  // the file overrides the environment
}

}  // namespace
