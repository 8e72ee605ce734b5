// The daemon's command line, banner and start-up run.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "files/log_file.h"
#include "transfer/transfer_log.h"
#include "config/config_file.h"
#include "run/command_line.h"
#include "files/files.h"
#include "support/foundation_support.h"
#include "log/log.h"

using foundation_test::exists;
using foundation_test::readFile;
using foundation_test::ScratchDir;

namespace {

// True when this process has the file open.
bool hasOpen(const std::string &file) {
  // The link targets under /proc/self/fd are absolute, resolved paths and are compared as plain
  // text, so the name must be passed in that same form; a relative path or one through a symbolic
  // link would not match.
  std::error_code error;
  // With the error code passed in, a directory that cannot be opened gives an empty range instead
  // of an exception, and the answer is then false.
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    // A descriptor can vanish between listing and reading; the failed read yields an empty path,
    // which matches no real name.
    std::error_code ignored;
    if (std::filesystem::read_symlink(entry.path(), ignored).string() == file) return true;
  }
  return false;
}

// argv built from strings; argv[0] is "vornlink".
class Args {
 public:
  explicit Args(std::vector<std::string> words) : words_(std::move(words)) {
    words_.insert(words_.begin(), "vornlink");
    // The pointers are taken after the insert, because the insert moves the strings and would
    // leave earlier pointers stale. For the same reason nothing may be added to words_ later, and
    // a copied Args would still point into the strings of its source.
    for (std::string &w : words_) pointers_.push_back(w.data());
    // C requires argv[argc] to be null; argc() counts words_, so this entry is not included in it.
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words_.size()); }
  char **argv() { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char *> pointers_;
};

struct Step {
  int result;
  const char *argument;  // nullptr: none
};

struct OptionCase {
  std::vector<std::string> args;
  const char *options;
  std::vector<Step> steps;  // up to and including the first -1
  int endIndex;             // the parser's index after the last step
  const char *message;      // what the parser said ("" for nothing)
};

class GetOption : public testing::TestWithParam<OptionCase> {};

TEST_P(GetOption, Parses) {
  // Each case runs a fresh parser to its end, records every step, and compares results, arguments,
  // final index and printed text afterwards, outside the capture.
  const OptionCase &c = GetParam();
  Args args(c.args);
  OptionParser parser(args.argc(), args.argv(), c.options);
  // The parser's complaints go through logStream, so it has to point at stdout for the capture to
  // see them.
  logStream = stdout;
  debugLevel = 1;
  testing::internal::CaptureStdout();
  std::vector<Step> got;
  // The cap keeps a parser that never returns -1 from hanging the test; the 20 recorded steps then
  // fail the size check, as the longest case has four.
  for (int i = 0; i < 20; ++i) {
    const int r = parser.getOption();
    // The argument is not asked for after -1, '?' or '-', and null is recorded. For a plain flag
    // such as 't' it is asked for, and the parser itself must return null.
    got.push_back({r, r == -1 || r == '?' || r == '-' ? nullptr : parser.argument()});
    if (r == -1) break;
  }
  const std::string said = testing::internal::GetCapturedStdout();
  // This has to be an ASSERT: the loop below indexes both vectors with the same i and would run
  // past the shorter one.
  ASSERT_EQ(got.size(), c.steps.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].result, c.steps[i].result) << "step " << i;
    // STREQ takes two null pointers as equal but null and "" as different, so a missing argument
    // cannot pass for an empty one.
    EXPECT_STREQ(got[i].argument, c.steps[i].argument) << "step " << i;
  }
  // The index counts argv[0]: for "-tx 7" the words are 0, 1 and 2, so the end is 3. A "--" is
  // consumed, giving 4 for "-r 1 -- extra", while a plain word is not, giving 1 for "plain -t".
  EXPECT_EQ(parser.index(), c.endIndex);
  EXPECT_EQ(said, c.message);
}

// A colon after a letter means that it takes an argument. The '?' is listed as an option, so "-?"
// returns '?' silently, whereas an unknown letter returns the same value with a message.
const char *const daemonOptions = "d:g:h:m:l:r:s:tUw:x:z:n?";

// The tests are named by position, so a case inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetOption,
    testing::Values(
        OptionCase{{}, daemonOptions, {{-1, nullptr}}, 1, ""},
        OptionCase{{"-tU"}, daemonOptions, {{'t', nullptr}, {'U', nullptr}, {-1, nullptr}}, 2, ""},
        OptionCase{{"-x5"}, daemonOptions, {{'x', "5"}, {-1, nullptr}}, 2, ""},
        OptionCase{{"-x", "5", "-s", "all"}, daemonOptions, {{'x', "5"}, {'s', "all"}, {-1, nullptr}}, 5, ""},
        OptionCase{{"-tx", "7"}, daemonOptions, {{'t', nullptr}, {'x', "7"}, {-1, nullptr}}, 3, ""},
        OptionCase{{"-x"},
                   daemonOptions,
                   {{'?', nullptr}, {-1, nullptr}},
                   2,
                   "vornlink: option requires an argument -- x\n\n"},
        OptionCase{
            {"-q"}, daemonOptions, {{'?', nullptr}, {-1, nullptr}}, 2, "vornlink: illegal option -- q\n\n"},
        OptionCase{{"-tq", "-n"},
                   daemonOptions,
                   {{'t', nullptr}, {'?', nullptr}, {'n', nullptr}, {-1, nullptr}},
                   3,
                   "vornlink: illegal option -- q\n\n"},
        OptionCase{
            {"-:"}, daemonOptions, {{'?', nullptr}, {-1, nullptr}}, 2, "vornlink: illegal option -- :\n\n"},
        OptionCase{{"-?"}, daemonOptions, {{'?', nullptr}, {-1, nullptr}}, 2, ""},
        OptionCase{{"-r", "1", "extra"}, daemonOptions, {{'r', "1"}, {-1, nullptr}}, 3, ""},
        OptionCase{{"-r", "1", "--", "extra"}, daemonOptions, {{'r', "1"}, {-1, nullptr}}, 4, ""},
        OptionCase{{"--"}, daemonOptions, {{-1, nullptr}}, 2, ""},
        OptionCase{{"-"}, daemonOptions, {{'?', nullptr}, {-1, nullptr}}, 2, ""},
        OptionCase{{"-", "-a"}, "a-", {{'-', nullptr}, {'a', nullptr}, {-1, nullptr}}, 3, ""},
        OptionCase{{"plain", "-t"}, daemonOptions, {{-1, nullptr}}, 1, ""},
        OptionCase{
            {"-d", "0130", "-r", "1"}, daemonOptions, {{'d', "0130"}, {'r', "1"}, {-1, nullptr}}, 5, ""},
        OptionCase{{"-s", "-x"}, daemonOptions, {{'s', "-x"}, {-1, nullptr}}, 3, ""}),
    [](const testing::TestParamInfo<OptionCase> &info) { return std::to_string(info.index); });

// ---- dcpmain's early exits --------------------------------------------------

struct UsageCase {
  std::vector<std::string> args;
  const char *before;  // what precedes the usage text
};

const char *const usage =
    "\nUsage:\tvornlink\t[-s [all | any | sys]] [-r 1|0] [-d hhmm]\n"
    "\t\t[-l logfile] [-n] [-t] [-U] [-x debug]\n"
    "\t\t[-h handle] [-m modem] [-z bps]\n";

TEST(Dcpmain, UsageErrorsExitWithFour) {
  // These calls run in the test process itself, so a case added here must be one that dcpmain
  // rejects while reading its options. The last row shows a valid flag followed by a lone dash,
  // which gives the usage text with no message before it.
  const UsageCase cases[] = {
      {{"-?"}, ""},
      {{"-x"}, "vornlink: option requires an argument -- x\n\n"},
      {{"-q"}, "vornlink: illegal option -- q\n\n"},
      {{"-t", "-"}, ""},
  };
  logStream = stdout;
  for (const auto &c : cases) {
    Args args(c.args);
    testing::internal::CaptureStdout();
    EXPECT_EQ(dcpmain(args.argc(), args.argv()), EXIT_USAGE);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(c.before) + usage);
  }
  // Words left over after the options give the same exit code but a single line in place of the
  // usage text. A "--" ends the options without making the words after it acceptable.
  for (const auto &extra :
       std::vector<std::vector<std::string>>{{"-r", "1", "more"}, {"-r", "1", "--", "more"}, {"x"}}) {
    Args args(extra);
    testing::internal::CaptureStdout();
    EXPECT_EQ(dcpmain(args.argc(), args.argv()), EXIT_USAGE);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Extra parameter(s) at end.\n");
  }
}

// The run after the options, in a child process: it changes directory and
// registers exit handlers.
class DcpmainRun : public testing::Test {
 protected:
  // This runs in the parent, which later reads the files under spool_, while prepare() is called
  // inside the child so that its changes to node and the log stream do not reach later tests.
  void SetUp() override {
    resetConfiguration();
    spool_ = dir_ / "spool";
    programName = "vornlink";
    debugLevel = 1;
  }
  // A minimal node: no systems, one permissions entry for every system.
  void prepare() {
    foundation_test::writeFile(dir_ / "systems", "# none\n");
    foundation_test::writeFile(dir_ / "permissn", "MACHINE=OTHER REQUEST=no\n");
    names_ = {dir_ / "systems", dir_ / "permissn", dir_ / "public"};
    names_.reserve(8);  // the pointers below must stay valid
    node.nodename = "alpha";
    node.domain = "alpha.example";
    // node keeps bare pointers into names_ and spool_, so neither may be changed or reallocated
    // while a run uses them. PermissionsAreNeeded adds a fourth name, which fits in the reserved
    // space.
    node.systems = names_[0].c_str();
    node.permissions = names_[1].c_str();
    node.pubdir = names_[2].c_str();
    node.spooldir = spool_.c_str();
    node.tempdir = spool_.c_str();
    // Called once the fields are set; tests that switch on node.options afterwards call it again.
    applyConfiguration();
    logStream = stdout;
  }
  std::vector<std::string> names_;
  ScratchDir dir_;
  std::string spool_;
};

TEST_F(DcpmainRun, MasterWithNothingToCallExitsFive) {
  EXPECT_EXIT(
      {
        prepare();
        Args args({"-x", "1"});
        const int rc = dcpmain(args.argc(), args.argv());
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) == nullptr || spool_ != cwd) exit(99);  // not in the spool directory
        exit(rc);
      },
      // Nothing to do: the log has the line, standard error nothing.
      testing::ExitedWithCode(EXIT_NO_SUCCESS), "^$");
  const std::string log = readFile(spool_ + "/vornlink.log");
  EXPECT_TRUE(std::regex_search(log, std::regex("^[0-9/:-]{11} vornlink: VORN/relay ")));
  EXPECT_NE(log.find(" No work for requested system or wrong time to call.\n"), std::string::npos) << log;
  EXPECT_FALSE(exists(spool_ + "/syslog"));
}

// At exit the run's finaliser merges a multitask run's private log into
// the shared one and leaves the spool directory.
TEST_F(DcpmainRun, ExitMergesTheMultitaskLog) {
  // The child leaves through exit(), which runs the registered handlers; the merge checked below
  // depends on them.
  EXPECT_EXIT(
      {
        prepare();
        node.options[F_MULTITASK] = 1;
        applyConfiguration();
        Args args({});
        exit(dcpmain(args.argc(), args.argv()));
      },
      testing::ExitedWithCode(EXIT_NO_SUCCESS), "");
  const std::string log = readFile(spool_ + "/vornlink.log");
  EXPECT_NE(log.find(" No work for requested system or wrong time to call.\n"), std::string::npos) << log;
  // No other .log file may remain, which shows that the private log was removed and not just
  // copied.
  for (const auto &entry : std::filesystem::directory_iterator(spool_))
    if (entry.path().extension() == ".log") {
      EXPECT_EQ(entry.path().filename(), "vornlink.log");
    }
}

TEST_F(DcpmainRun, LogNameOption) {
  // The name is given without an extension: "calls" becomes calls.log, and the default log must
  // not appear beside it.
  EXPECT_EXIT(
      {
        prepare();
        Args args({"-l", "calls"});
        exit(dcpmain(args.argc(), args.argv()));
      },
      testing::ExitedWithCode(EXIT_NO_SUCCESS), "");
  EXPECT_TRUE(exists(spool_ + "/calls.log"));
  EXPECT_FALSE(exists(spool_ + "/vornlink.log"));
}

TEST_F(DcpmainRun, InvalidPollModeIsFatalAfterStartUp) {
  // The parser accepts any text after -r, so the value 2 is refused later, with EXIT_FATAL instead
  // of EXIT_USAGE, when the log is already open to record it.
  EXPECT_EXIT(
      {
        prepare();
        Args args({"-r", "2"});
        exit(dcpmain(args.argc(), args.argv()));
      },
      testing::ExitedWithCode(EXIT_FATAL), "Invalid -r flag, must be 0 or 1");
  const std::string log = readFile(spool_ + "/vornlink.log");
  EXPECT_NE(log.find(" Invalid -r flag, must be 0 or 1\n"), std::string::npos) << log;
}

TEST_F(DcpmainRun, PermissionsAreNeeded) {
  EXPECT_EXIT(
      {
        prepare();
        names_.push_back(dir_ / "absent");
        node.permissions = names_.back().c_str();
        Args args({});
        exit(dcpmain(args.argc(), args.argv()));
      },
      testing::ExitedWithCode(EXIT_FATAL), "Unable to initialize security, see previous message");
}

TEST_F(DcpmainRun, StopRequestedBeforeTheMachine) {
  // The flag is set before dcpmain is entered, so start-up must not clear it.
  EXPECT_EXIT(
      {
        prepare();
        terminateProcessing = true;
        Args args({});
        exit(dcpmain(args.argc(), args.argv()));
      },
      testing::ExitedWithCode(EXIT_INTERRUPTED), "");
}

TEST_F(DcpmainRun, TransferLogKeptOpenOnlyWithoutMultitask) {
  const struct {
    bool multitask;
    bool opened;
  } cases[] = {{false, true}, {true, false}};
  for (const auto &c : cases) {
    // The first pass leaves a syslog file behind, which would make the second pass's check for its
    // absence fail.
    std::filesystem::remove_all(spool_);
    EXPECT_EXIT(
        {
          prepare();
          node.options[F_SYSLOG] = 1;
          node.options[F_MULTITASK] = c.multitask;
          applyConfiguration();
          Args args({});
          const int rc = dcpmain(args.argc(), args.argv());
          exit(rc == EXIT_NO_SUCCESS && !hasOpen(spool_ + "/syslog") ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // The child has checked that the file is closed by the time dcpmain returns; whether it was
    // ever opened shows in its existence.
    EXPECT_EQ(exists(spool_ + "/syslog"), c.opened) << c.multitask;
  }
}

TEST_F(DcpmainRun, WriteErrorOnTheLogEndsWithOneHundred) {
  // Writes to /dev/full fail with "no space left", and without buffering the failure comes inside
  // printmsg, not at some later flush. The stream is swapped after startLog so that the log is
  // already set up when the error strikes.
  EXPECT_EXIT(
      {
        prepare();
        Args args({});
        // The log fills up at once: an orderly stop follows, not an abort.
        startLog(nullptr, node.spooldir);
        FILE *full = fopen("/dev/full", "w");
        setvbuf(full, nullptr, _IONBF, 0);
        logStream = full;
        printmsg(0, "this line cannot be written");
        exit(dcpmain(args.argc(), args.argv()));
      },
      testing::ExitedWithCode(EXIT_INTERRUPTED), "No space left on device");
}

// ---- banner -----------------------------------------------------------------

TEST(Banner, ProgramNameAndText) {
  std::string path = "/opt/vorn/bin/vornlink.exe";
  char *argv[] = {path.data(), nullptr};
  testing::internal::CaptureStderr();
  showBanner(argv);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_STREQ(programName, "vornlink");
  // The outcome depends on how the tests are run: with stdout on a terminal, this check is
  // skipped.
  if (!isatty(STDOUT_FILENO)) {
    EXPECT_EQ(said, "");  // no banner when output is redirected
  }
  // The whole text must match, and a one-digit day is padded with a space, as in " 7Mar25 09:15".
  EXPECT_TRUE(
      std::regex_match(bannerText(), std::regex("VORN/relay [0-9.]+ \\(Linux 64 bit mode, "
                                                "[ 0-9][0-9][A-Z][a-z]{2}[0-9]{2} [0-9]{2}:[0-9]{2}\\)")))
      << bannerText();
}

TEST(Banner, NameCAlwaysPrints) {
  std::string c = "C";
  char *argv[] = {c.data(), nullptr};
  programName = "vornlink";
  testing::internal::CaptureStderr();
  showBanner(argv);
  // An argv[0] of "C" prints the banner even with stdout redirected, and leaves programName as it
  // was.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(bannerText()) + "\n");
  EXPECT_STREQ(programName, "vornlink");
}

}  // namespace
