// Which command a neighbour's job may run: names a job may give, lists of
// bare and pinned entries, the command path (never PATH), programs that
// are missing or not executable.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "exec/command_policy.h"
#include "support/tables_support.h"

using namespace tables_test;

namespace {

// Checks which program file, if any, a command name leads to under a list of permitted entries and
// a search path. SetUp builds a small tree of executables, plain files and a directory posing as a
// program, and the tables of cases run resolveCommand and programOfEntry against it. The last test
// covers commandSearchPath, which supplies the path in force from node.commandPath. PATH, the
// current directory and node.commandPath belong to the whole process, so TearDown puts them back.
class CommandPolicyTest : public TablesTest {
 protected:
  // The base class goes first because the helpers below it need root. Files made by program() are
  // executable, those made by write() alone are not.
  void SetUp() override {
    TablesTest::SetUp();
    program("bin1/rmail");
    program("bin2/rmail");
    program("bin1/rnews");
    program("bin2/rsmtp");
    program("bin2/uname");
    program("pinned/rnews");
    program("pinned/rm");
    program("path/secret");
    write("bin1/rsmtp", "#!/bin/sh\n");  // not executable: bin2's answers
    write("pinned/plain", "#!/bin/sh\n");
    std::filesystem::create_directories(path("bin1/uname"));  // a directory is no program
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    savedPath = getenv("PATH") != nullptr ? getenv("PATH") : "";
    // The directory put in PATH holds only "secret", so finding that program would prove that PATH
    // had been searched.
    setenv("PATH", path("path").c_str(), 1);
    savedDirectory = std::filesystem::current_path();
    // From root, relative directories such as "bin1" really do lead to programs, so the cases that
    // expect them to be skipped cannot pass merely because nothing was there.
    std::filesystem::current_path(root);
  }
  void TearDown() override {
    std::filesystem::current_path(savedDirectory);
    setenv("PATH", savedPath.c_str(), 1);
    node.commandPath = nullptr;
    TablesTest::TearDown();
  }
  // The mode is set after writing because the execute bits are what separates these files from
  // bin1/rsmtp and pinned/plain.
  void program(const std::string &relative) {
    write(relative, "#!/bin/sh\nexit 0\n");
    chmod(path(relative).c_str(), 0755);
  }

  std::string savedPath;
  std::filesystem::path savedDirectory;
};

// The name is judged before the list is read: "/bin/sh" and "-rf" are refused although they are
// listed. Then the first entry that matches decides. A bare entry is looked up along the search
// path; an absolute one matches by its last component and names the program itself.
TEST_F(CommandPolicyTest, VerdictsForCommandsListsAndPaths) {
  const std::string bin1 = path("bin1"), bin2 = path("bin2"), pinned = path("pinned");
  const std::string both = bin1 + ":" + bin2;
  struct Case {
    const char *what;
    std::string command;
    StringList allowed;
    std::string searchPath;
    CommandVerdict verdict;
    std::string program;
  };
  // These strings are named locals so that the pointers taken with c_str() stay valid for as long
  // as the cases that use them.
  const std::string pinnedNews = pinned + "/rnews";
  const std::string pinnedRm = pinned + "/rm";
  const std::string pinnedPlain = pinned + "/plain";
  // No such file is created. A matching pinned entry therefore gives notFound, even though the
  // bare "rmail" after it would be found in bin1.
  const std::string pinnedMissing = pinned + "/rmail";
  const std::string pinnedDirectory = bin1 + "/uname";
  // In the case of the final slash, rnews is not in bin2, so bin1 answers, and the result holds a
  // single slash. The NUL case passes length 7, five letters plus the NUL and the x, because a
  // plain literal would shrink to the valid name "rmail".
  const Case cases[] = {
      {"listed, in the first directory",
       "rmail",
       {"rmail", "rnews"},
       both,
       CommandVerdict::allowed,
       bin1 + "/rmail"},
      {"listed, in the second only",
       "rmail",
       {"rmail"},
       path("none") + ":" + bin2,
       CommandVerdict::allowed,
       bin2 + "/rmail"},
      {"a directory with a slash at its end",
       "rnews",
       {"rnews"},
       bin2 + ":" + bin1 + "/",
       CommandVerdict::allowed,
       bin1 + "/rnews"},
      {"not executable in the first: the next",
       "rsmtp",
       {"rsmtp"},
       both,
       CommandVerdict::allowed,
       bin2 + "/rsmtp"},
      {"a directory in the first: the next",
       "uname",
       {"uname"},
       both,
       CommandVerdict::allowed,
       bin2 + "/uname"},
      {"listed but nowhere", "rsmtp", {"rsmtp"}, bin1, CommandVerdict::notFound, ""},
      {"relative and empty directories are skipped",
       "rmail",
       {"rmail"},
       "bin1:./bin2:::",
       CommandVerdict::notFound,
       ""},
      {"an empty search path", "rmail", {"rmail"}, "", CommandVerdict::notFound, ""},
      {"PATH is never searched", "secret", {"secret"}, bin1, CommandVerdict::notFound, ""},
      {"not listed", "uname", {"rmail", "rnews"}, both, CommandVerdict::notPermitted, ""},
      {"an empty list", "rmail", {}, both, CommandVerdict::notPermitted, ""},
      {"names are compared exactly", "RMAIL", {"rmail"}, both, CommandVerdict::notPermitted, ""},
      {"a prefix is no match", "rmai", {"rmail"}, both, CommandVerdict::notPermitted, ""},
      {"null entries are skipped",
       "rmail",
       {nullptr, "rmail"},
       both,
       CommandVerdict::allowed,
       bin1 + "/rmail"},
      {"pinned: the program, not the search path's",
       "rnews",
       {"rmail", pinnedNews.c_str()},
       both,
       CommandVerdict::allowed,
       pinnedNews},
      {"pinned: found without any search path",
       "rm",
       {pinnedRm.c_str()},
       "",
       CommandVerdict::allowed,
       pinnedRm},
      {"pinned: the first entry decides",
       "rmail",
       {pinnedMissing.c_str(), "rmail"},
       both,
       CommandVerdict::notFound,
       ""},
      {"pinned but not executable", "plain", {pinnedPlain.c_str()}, both, CommandVerdict::notFound, ""},
      {"pinned to a directory", "uname", {pinnedDirectory.c_str()}, both, CommandVerdict::notFound, ""},
      {"a pinned entry is no bare entry",
       pinnedNews,
       {pinnedNews.c_str()},
       both,
       CommandVerdict::absolutePath,
       ""},
      {"a relative entry matches nothing", "rmail", {"bin1/rmail"}, root, CommandVerdict::notPermitted, ""},
      {"an absolute command", "/bin/sh", {"/bin/sh", "sh"}, "/bin", CommandVerdict::absolutePath, ""},
      {"an absolute command that is listed",
       bin1 + "/rmail",
       {"rmail"},
       both,
       CommandVerdict::absolutePath,
       ""},
      {"empty", "", {""}, both, CommandVerdict::badName, ""},
      {"dot", ".", {"."}, both, CommandVerdict::badName, ""},
      {"dot dot", "..", {".."}, both, CommandVerdict::badName, ""},
      {"an option", "-rf", {"-rf"}, both, CommandVerdict::badName, ""},
      {"a relative path", "bin1/rmail", {"bin1/rmail"}, root, CommandVerdict::badName, ""},
      {"up and over", "../rmail", {"rmail"}, both, CommandVerdict::badName, ""},
      {"a slash at the end", "rmail/", {"rmail"}, both, CommandVerdict::badName, ""},
      {"a newline", "rmail\n", {"rmail"}, both, CommandVerdict::badName, ""},
      {"a blank", "rmail x", {"rmail"}, both, CommandVerdict::badName, ""},
      {"a tab", "rmail\t", {"rmail"}, both, CommandVerdict::badName, ""},
      {"an escape", "\x1b[2Jrmail", {"rmail"}, both, CommandVerdict::badName, ""},
      {"a delete", "rmail\x7f", {"rmail"}, both, CommandVerdict::badName, ""},
      {"a NUL", std::string("rmail\0x", 7), {"rmail"}, both, CommandVerdict::badName, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const CommandResolution resolution = resolveCommand(c.command, c.allowed, c.searchPath);
    EXPECT_EQ(resolution.verdict, c.verdict) << verdictText(resolution.verdict);
    // The program is empty for every verdict but allowed, so a caller gets no path from a refusal.
    EXPECT_EQ(resolution.program, c.program);
  }
}

// Goes from an entry to its program without any command. An empty result covers a missing file,
// one that is not executable and an entry of the wrong form alike. With root as search path,
// "bin1/rmail" would exist as a file, so it is the slash in a relative entry that rules it out.
TEST_F(CommandPolicyTest, ProgramsOfEntries) {
  const std::string bin1 = path("bin1"), bin2 = path("bin2");
  struct Case {
    std::string entry, searchPath, program;
  };
  const Case cases[] = {
      {"rmail", bin2 + ":" + bin1, bin2 + "/rmail"},
      {"rsmtp", bin1, ""},
      {path("pinned/rm"), "", path("pinned/rm")},
      {path("pinned/plain"), bin1, ""},
      {path("pinned/none"), bin1, ""},
      {"secret", "", ""},
      {"..", root, ""},
      {"bin1/rmail", root, ""},
      {"", bin1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(programOfEntry(c.entry, c.searchPath), c.program);
  }
}

// Null and empty both select the default path; any other value is returned unchanged. This differs
// from passing an empty search path to resolveCommand, which finds no bare command at all.
TEST_F(CommandPolicyTest, TheCommandPathInForce) {
  node.commandPath = nullptr;
  EXPECT_EQ(commandSearchPath(), DEFAULT_COMMAND_PATH);
  node.commandPath = pooled("");
  EXPECT_EQ(commandSearchPath(), DEFAULT_COMMAND_PATH);
  node.commandPath = pooled(path("bin1"));
  EXPECT_EQ(commandSearchPath(), path("bin1"));
}

}  // namespace
