// Command execution with stub programs: argument vectors, redirection,
// the search path, built-ins and batch files, detached runs.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "config/config_file.h"
#include "ipc/run_program.h"
#include "files/files.h"
#include "log/log.h"
#include "support/session_support.h"
#include "config/string_pool.h"

using namespace session_test;

namespace {

class ExecuteTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    const char *old = getenv("PATH");
    savedPath = old != nullptr ? old : "";
    setenv("PATH", (path("bin") + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", savedPath.c_str(), 1);
    SessionTest::TearDown();
  }
  // A shell-script program that records its arguments, one per line.
  void stub(const std::string &relative, const std::string &body = "", int exitCode = 0) {
    const std::string file = path(relative);
    writeFile(file, "#!/bin/sh\n: > '" + path("args") + "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                        path("args") + "'; done\n" + body + "\nexit " + std::to_string(exitCode) + "\n");
    chmod(file.c_str(), 0755);
  }
  std::vector<std::string> recordedArgs() {
    std::vector<std::string> args;
    std::istringstream in(readFile(path("args")));
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }
  bool waitForFile(const std::string &file, int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 10) {
      if (std::filesystem::exists(file)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string savedPath;
};

TEST_F(ExecuteTest, ProgramGetsAnArgumentVectorAndNeverAShell) {
  stub("bin/prog", "", 7);
  const int rc = execute("prog", "-s 'two words' x;touch$IFS'pwned' `id`", nullptr, nullptr, true, true);
  EXPECT_EQ(rc, 7);
  const std::vector<std::string> expected = {"-s", "two words", "x;touch$IFSpwned", "`id`"};
  EXPECT_EQ(recordedArgs(), expected);
  EXPECT_FALSE(std::filesystem::exists(path("pwned")));

  // No parameters: no arguments at all.
  EXPECT_EQ(execute("prog", nullptr, nullptr, nullptr, true, true), 7);
  EXPECT_TRUE(recordedArgs().empty());
}

TEST_F(ExecuteTest, RedirectionOfInputAndOutput) {
  stub("bin/filter", "tr a-z A-Z");
  writeFile(path("in"), "hello\n");
  EXPECT_EQ(execute("filter", nullptr, path("in").c_str(), path("out").c_str(), true, true), 0);
  EXPECT_EQ(readFile(path("out")), "HELLO\n");

  LogCapture log(0);
  EXPECT_EQ(execute("filter", nullptr, path("missing").c_str(), nullptr, true, true),
            EXECUTE_REDIRECT_FAILED);
  EXPECT_TRUE(log.has("execute: Cannot redirect input from " + path("missing"))) << log.text();
  EXPECT_EQ(execute("filter", nullptr, path("in").c_str(), path("no/such/dir/out").c_str(), true, true),
            EXECUTE_REDIRECT_FAILED);
  EXPECT_TRUE(log.has("execute: Cannot redirect output to")) << log.text();
}

TEST_F(ExecuteTest, ProgramsComeFromThePathOnly) {
  // A program in the current directory is not found, not even through a
  // relative or empty entry of the path.
  stub("here/local");
  PushDir(path("here").c_str());
  setenv("PATH", (std::string(".:here::") + path("bin")).c_str(), 1);
  {
    LogCapture log(0);
    EXPECT_EQ(execute("local", nullptr, nullptr, nullptr, true, true), EXECUTE_NOT_FOUND);
    EXPECT_TRUE(log.has("batch: Unable to locate local in search path")) << log.text();
  }
  // Named with a directory, it runs.
  EXPECT_EQ(execute("./local", "a", nullptr, nullptr, true, true), 0);
  EXPECT_EQ(recordedArgs(), std::vector<std::string>{"a"});
  PopDir();

  // A file without execute permission is not a program.
  writeFile(path("bin/plain"), "#!/bin/sh\nexit 0\n");
  LogCapture log(0);
  EXPECT_EQ(execute("plain", nullptr, nullptr, nullptr, true, true), EXECUTE_NOT_FOUND);

  // Without PATH the daemon cannot run anything.
  unsetenv("PATH");
  EXPECT_EXIT(execute("prog", nullptr, nullptr, nullptr, true, true), ::testing::ExitedWithCode(69),
              "batch: Unable to retrieve PATH environment variable!");
}

TEST_F(ExecuteTest, BuiltInsRunThroughTheCommandProcessorOnlyWhenConfigured) {
  // Without "internalcommands" nothing is a built-in, not even an empty
  // command.
  for (const char *word : {"", "DIR", "dir", "echo", "vornexec"}) EXPECT_FALSE(internal(word)) << word;
  {
    LogCapture log(0);
    EXPECT_EQ(execute("", "exit 3", nullptr, nullptr, true, true), EXECUTE_NOT_FOUND);
    EXPECT_EQ(execute("vol", "x", nullptr, path("out").c_str(), true, true), EXECUTE_NOT_FOUND);
  }

  // A configured one runs in the shell with the parameters as positional
  // arguments: the shell never reads them as commands.
  node.internal = {NEWSTR("echo")};
  EXPECT_TRUE(internal("ECHO"));
  EXPECT_FALSE(internal("dir"));
  EXPECT_EQ(execute("echo", "one   two", nullptr, path("out").c_str(), true, true), 0);
  EXPECT_EQ(readFile(path("out")), "one two\n");
  const std::string hostile = "a;touch$IFS" + path("pwned") + " `touch " + path("pwned2") + "` $(id)";
  EXPECT_EQ(execute("echo", hostile.c_str(), nullptr, path("out").c_str(), true, true), 0);
  EXPECT_FALSE(std::filesystem::exists(path("pwned")));
  EXPECT_FALSE(std::filesystem::exists(path("pwned2")));
  EXPECT_EQ(readFile(path("out")).substr(0, 11), "a;touch$IFS");
  node.internal.clear();

  // A batch file found on the path runs through the shell with its full
  // path, even when an asynchronous run was asked for.
  const std::string script = path("bin/job.cmd");
  writeFile(script, "#!/bin/sh\necho \"$0 $*\" > '" + path("batch") + "'\nexit 4\n");
  chmod(script.c_str(), 0755);
  std::string full;
  EXPECT_TRUE(batch("job.cmd", full));
  EXPECT_EQ(full, script);
  EXPECT_EQ(execute("job.cmd", "p q;touch pwned3", nullptr, nullptr, false, false), 4);
  EXPECT_EQ(readFile(path("batch")), script + " p q;touch pwned3\n");
  EXPECT_FALSE(std::filesystem::exists("pwned3"));

  // A dot in a directory does not make an extension.
  std::filesystem::create_directories(path("tools.d"));
  stub("tools.d/prog");
  EXPECT_FALSE(batch(path("tools.d/prog").c_str(), full));
  EXPECT_EQ(full, path("tools.d/prog"));
}

TEST_F(ExecuteTest, VornexecIsConfiguredOrBesideTheProgramNeverFromThePath) {
  stub("bin/vornexec");  // on PATH: never taken
  LogCapture log(0);
  node.vornexec = nullptr;
  // Beside the test program is the build's own vornexec, once it is built:
  // that one is found, the one on PATH never.
  const std::string beside = programDirectory() + "/vornexec";
  EXPECT_EQ(vornexecPath(), std::filesystem::exists(beside) ? beside : std::string());

  stub("libexec/vornexec");
  node.vornexec = NEWSTR(path("libexec/vornexec").c_str());
  EXPECT_EQ(vornexecPath(), path("libexec/vornexec"));
  writeFile(path("libexec/plain"), "not a program\n");
  node.vornexec = NEWSTR(path("libexec/plain").c_str());
  EXPECT_EQ(vornexecPath(), "");
  node.vornexec = NEWSTR("vornexec");  // a bare name is no path
  EXPECT_EQ(vornexecPath(), "");
  node.vornexec = nullptr;
}

TEST_F(ExecuteTest, DetachedRunIsNeverWaitedForAndLeavesNoZombie) {
  // The program reports its parent, session and standard handles, then
  // waits to be released (ten seconds at most).
  stub(
      "bin/daemonish",
      "exec 3> '" + path("fds") +
          "'\n"
          "for n in 0 1 2; do if [ /proc/$$/fd/$n -ef /dev/null ]; then echo null >&3; else echo other >&3; fi; done\n"
          "exec 3>&-\n"
          "cut -d' ' -f4,6 /proc/$$/stat > '" +
          path("ids") + ".tmp'; mv '" + path("ids") + ".tmp' '" + path("ids") +
          "'\n"
          "i=0; while [ ! -f '" +
          path("release") + "' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n",
      9);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(execute("daemonish", "-s sysa -x 1", nullptr, nullptr, false, false), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // not waited for
  ASSERT_TRUE(waitForFile(path("ids")));
  writeFile(path("release"), "");

  EXPECT_EQ(recordedArgs(), (std::vector<std::string>{"-s", "sysa", "-x", "1"}));
  std::istringstream ids(readFile(path("ids")));
  long parent = 0;
  long session = 0;
  ids >> parent >> session;
  EXPECT_NE(parent, getpid());
  EXPECT_NE(session, getsid(0));
  EXPECT_EQ(readFile(path("fds")), "null\nnull\nnull\n");

  // Nothing of ours is left to reap: no zombie, now or later.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ExecuteTest, DetachedRunThatCannotStartReportsMinusFive) {
  const std::string file = path("bin/broken");
  writeFile(file, "#!/no/such/interpreter\n");
  chmod(file.c_str(), 0755);
  LogCapture log(0);
  EXPECT_EQ(execute("broken", nullptr, nullptr, nullptr, false, false), EXECUTE_SESSION_FAILED);
  EXPECT_EQ(execute("broken", nullptr, nullptr, nullptr, true, false), EXECUTE_SPAWN_FAILED);
  EXPECT_EQ(execute("absent", nullptr, nullptr, nullptr, false, false), EXECUTE_NOT_FOUND);
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

TEST_F(ExecuteTest, RedirectingADetachedRunIsFatal) {
  stub("bin/prog");
  EXPECT_EXIT(execute("prog", nullptr, nullptr, path("out").c_str(), false, false),
              ::testing::ExitedWithCode(69),
              "execute: Internal error, cannot redirect asynchronous command prog");
}

}  // namespace
