// Running a job's command with small shell scripts as the programs:
// arguments as plain text, the exact environment, input and output, the
// time and output limits stopping the whole process group, standard error
// kept up to its limit, descriptors, and programs that cannot start.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "exec/command_runner.h"
#include "support/foundation_support.h"

using foundation_test::readFile;
using foundation_test::ScratchDir;
using foundation_test::writeFile;

namespace {

// The processes of the group that still run (zombies do not count).
std::vector<pid_t> livingMembers(pid_t group) {
  // Takes one snapshot of /proc, so processes may start or end while it is read. groupEnds()
  // therefore asks again and again, and TearDown() uses the ids at once.
  std::vector<pid_t> members;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return members;
  while (const dirent *entry = readdir(proc)) {
    char *end = nullptr;
    // Only names made of digits alone are processes: for "self" strtol reads nothing and end stays
    // at the start, and for a name such as "12x" end stops at the x.
    const long pid = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    const std::string stat = readFile("/proc/" + std::string(entry->d_name) + "/stat");
    // The command name stands in parentheses and may itself hold blanks and parentheses, so the
    // fields are counted from the last ')'. In "42 (a) b) S 1 42" that is the one after b, and two
    // characters on stand the state, the parent and the group. A text with no parenthesis, such as
    // an empty one, is skipped.
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) continue;
    char state = 0;
    int parent = 0, processGroup = 0;
    if (sscanf(stat.c_str() + paren + 2, "%c %d %d", &state, &parent, &processGroup) != 3) continue;
    // A zombie keeps its group number until it is reaped. If it counted, groupEnds() would wait in
    // vain for processes that have already ended.
    if (processGroup == group && state != 'Z' && state != 'X') members.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return members;
}

// Waits, up to 15 seconds, for the group to have no running process.
bool groupEnds(pid_t group) {
  // 1500 rounds of 10 ms make the 15 seconds. The first look comes before the first sleep, so a
  // group that is already gone costs no delay.
  for (int i = 0; i < 1500; ++i) {
    if (livingMembers(group).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The count includes the descriptor that opendir() itself holds. That adds the same one to each
// call, so two counts can be compared with each other, but a single count is one higher than what
// the process otherwise has open.
int openDescriptors() {
  int count = 0;
  DIR *fds = opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  while (const dirent *entry = readdir(fds)) count += entry->d_name[0] != '.' ? 1 : 0;
  closedir(fds);
  return count;
}

// The fixture gives each case its own scratch directory. script() writes a program there, spec()
// describes how to run it and run() runs it and reads its output back. Ids of processes that may
// outlive a command are collected in groups and leftovers, which TearDown() stops and reaps even
// when an assertion has ended the case early.
class CommandRunnerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Descendants the commands leave behind become our children, so that
    // they can be reaped here rather than left as zombies of init.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  // The signals go out before the blocking waits, or a wait could last as long as a script's sleep
  // of 30 seconds. Ids that are not above 0 are skipped: atoi() gives 0 for a file without a
  // number, and kill(0, ...) would hit the test's own process group.
  void TearDown() override {
    // Whatever a case's command left running is stopped by its id.
    for (const pid_t pid : leftovers)
      if (pid > 0) kill(pid, SIGKILL);
    // The members are looked up afresh and signalled one by one, so a group whose processes have
    // all ended gets no signal.
    for (const pid_t group : groups)
      for (const pid_t pid : livingMembers(group)) kill(pid, SIGKILL);
    // This wait blocks but cannot last, since each of these processes was sent SIGKILL above. It
    // can reap a grandchild because SetUpTestSuite() made this process the one that inherits
    // orphans.
    for (const pid_t pid : leftovers)
      if (pid > 0) waitpid(pid, nullptr, 0);
    // Collects the other children that have already ended. With WNOHANG the result is 0 while the
    // remaining ones still run and -1 when there are none, and both end the loop.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  // A /bin/sh script; its process group's id (its own pid) goes to the
  // file "group" when the body starts with $GROUP.
  std::string script(const std::string &name, const std::string &body) {
    // The program is started directly through its "#!" line, which is why it needs the execute
    // bits. A second call with the same name replaces the text, as the cases that loop over bodies
    // do.
    const std::string file = dir / name;
    writeFile(file, "#!/bin/sh\n" + body + "\n");
    chmod(file.c_str(), 0755);
    return file;
  }
  // This line must come before the rest of a body, so that the id is on disk before a limit can
  // stop the shell. The quotes keep a path with blanks in one piece.
  std::string recordGroup() const { return "echo $$ > '" + (dir / "group") + "'"; }
  // To be called after the command has run. It also registers the group for TearDown(), so a case
  // that fails later still gets cleaned up. The result is 0 when no id was written, which the
  // callers turn into a failure with ASSERT_GT.
  pid_t recordedGroup() {
    const pid_t group = static_cast<pid_t>(atoi(readFile(dir / "group").c_str()));
    if (group > 0) groups.push_back(group);
    return group;
  }

  // Limits that end a case by themselves when the runner fails to stop
  // what it should (60 s: no case takes that long).
  static CommandLimits bounded() {
    CommandLimits limits;
    limits.seconds = 60;
    return limits;
  }

  // The first argument is the name the program is called by, not a parameter: {"rmail"} alone
  // reaches a script as zero parameters. An empty list becomes {"command"}, so a case cannot pass
  // an empty argument list through this helper.
  CommandSpec spec(const std::string &program, std::vector<std::string> arguments = {}) const {
    CommandSpec s;
    s.program = program;
    s.arguments = arguments.empty() ? std::vector<std::string>{"command"} : std::move(arguments);
    s.directory = dir.path();
    s.environment = {"PATH=/usr/bin:/bin"};
    return s;
  }

  // Runs the command with its output going to a file; the output in *output.
  CommandOutcome run(CommandSpec s, const CommandLimits &limits, std::string *output = nullptr) {
    const std::string file = dir / "output";
    // O_TRUNC matters because the cases of one test share this file: a short output would
    // otherwise be followed by the rest of a longer earlier one.
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    s.outputFd = fd;
    // The descriptor stays the caller's: it is opened before the run and closed here after it, and
    // the text is read back by path once the runner has returned.
    const CommandOutcome outcome = runCommand(s, limits);
    close(fd);
    if (output != nullptr) *output = readFile(file);
    return outcome;
  }

  ScratchDir dir;
  // recordedGroup() fills groups with whole process groups, while leftovers takes single processes
  // whose group is not recorded.
  std::vector<pid_t> groups, leftovers;
};

TEST_F(CommandRunnerTest, ArgumentsArriveAsPlainText) {
  // Prints the number of parameters and then each on its own line. The count is what shows that
  // words were neither split nor joined: "a\nb" takes two lines of output but counts as one, so
  // the second case says 7 and not 8.
  const std::string args = script("args", "printf '%s\\n' \"$#\" \"$@\"");
  struct Case {
    std::vector<std::string> arguments;
    std::string output;
  };
  const Case cases[] = {
      {{"rmail", "a", "b", "$(id)", ";", "ls"}, "5\na\nb\n$(id)\n;\nls\n"},
      {{"rmail", "two words", "*", "`touch pwned`", "x > pwned", "", "$HOME", "a\nb"},
       "7\ntwo words\n*\n`touch pwned`\nx > pwned\n\n$HOME\na\nb\n"},
      {{"rmail", "--", "-oi", "'quoted'", "\"double\"", "\\"}, "5\n--\n-oi\n'quoted'\n\"double\"\n\\\n"},
      {{"rmail"}, "0\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.output);
    std::string output;
    const CommandOutcome outcome = run(spec(args, c.arguments), bounded(), &output);
    EXPECT_TRUE(outcome.succeeded()) << outcomeText(outcome) << outcome.errors;
    EXPECT_EQ(output, c.output);
    // The byte count the runner reports must agree with what reached the file, not only the text.
    EXPECT_EQ(outcome.outputBytes, c.output.size());
  }
  // The scripts run in this directory, so a shell that expanded `touch pwned` or obeyed "x >
  // pwned" would have left the file here.
  EXPECT_FALSE(foundation_test::exists(dir / "pwned"));
}

TEST_F(CommandRunnerTest, TheEnvironmentIsExactlyTheOneGiven) {
  // Set in the test's own process, so that an environment passed on or merged with the given one
  // shows up as an extra line in the output of env.
  setenv("VORN_RUNNER_SECRET", "the caller's", 1);
  struct Case {
    std::vector<std::string> environment;
    std::string output;
  };
  const Case cases[] = {
      {{}, ""},
      {{"PATH=/usr/bin:/bin", "LANG=C"}, "PATH=/usr/bin:/bin\nLANG=C\n"},
      {{"WEIRD=a b;$(id)", "EMPTY="}, "WEIRD=a b;$(id)\nEMPTY=\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.output);
    // The program is named by its full path, so it can also be started in the first case, where
    // there is no PATH at all.
    CommandSpec s = spec("/usr/bin/env", {"env"});
    s.environment = c.environment;
    std::string output;
    const CommandOutcome outcome = run(s, bounded(), &output);
    EXPECT_TRUE(outcome.succeeded()) << outcomeText(outcome) << outcome.errors;
    EXPECT_EQ(output, c.output);
  }
  unsetenv("VORN_RUNNER_SECRET");
}

TEST_F(CommandRunnerTest, DirectoryInputAndOutput) {
  const std::string work = dir / "work";
  std::filesystem::create_directories(work);
  // The shell gets no PWD in its environment, so its pwd prints the path with symbolic links
  // resolved. The expected text must be resolved in the same way, or the test would fail where the
  // scratch directory lies behind a link.
  const std::string physical = std::filesystem::canonical(work).string();
  // A megabyte is more than a pipe holds by default on Linux (64 KB), so the case passes only if
  // data keeps moving while the command runs.
  const std::string big(1 << 20, 'b');
  writeFile(dir / "small", "hello\n");
  writeFile(dir / "big", big);
  // cat copies the input between two fixed lines. "end" appears only once cat has seen the end of
  // its input, so a standard input that never ends would be noticed too.
  const std::string program = script("pwdcat", "pwd; cat; echo end");
  struct Case {
    const char *what;
    const char *input;  // a file of the directory, or nullptr: none
    std::string output;
  };
  const Case cases[] = {
      {"input from a file", "small", physical + "\nhello\nend\n"},
      {"no input: /dev/null", nullptr, physical + "\nend\n"},
      {"a megabyte through", "big", physical + "\n" + big + "end\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CommandSpec s = spec(program);
    s.directory = work;
    // An inputFd of -1 stands for no input. Each case opens its file anew, because a descriptor
    // that was read once would stand at the end of the file.
    const int input = c.input != nullptr ? open((dir / c.input).c_str(), O_RDONLY | O_CLOEXEC) : -1;
    s.inputFd = input;
    std::string output;
    const CommandOutcome outcome = run(s, bounded(), &output);
    if (input >= 0) close(input);
    EXPECT_TRUE(outcome.succeeded()) << outcomeText(outcome) << outcome.errors;
    // Size and content are compared separately, and the content with EXPECT_TRUE, so that a
    // failure prints 200 characters and not two megabytes.
    EXPECT_EQ(output.size(), c.output.size());
    EXPECT_TRUE(output == c.output) << output.substr(0, 200);
    EXPECT_EQ(outcome.outputBytes, c.output.size());
  }
}

// Output that cannot be kept (a full disk) is reported: the command ran,
// but what it wrote is not all there.
TEST_F(CommandRunnerTest, AnOutputThatCannotBeWrittenIsReported) {
  // Opening /dev/full works, but each write to it fails with ENOSPC, which gives a full disk
  // without filling one.
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  CommandSpec s = spec(script("talk", "echo some output"));
  s.outputFd = full;
  const CommandOutcome outcome = runCommand(s, bounded());
  close(full);
  // The two results are independent: succeeded() speaks only of how the command ended, so a caller
  // that needs the output has to look at outputError as well.
  EXPECT_TRUE(outcome.succeeded()) << outcomeText(outcome);
  EXPECT_EQ(outcome.outputError, ENOSPC);
}

TEST_F(CommandRunnerTest, HowCommandsEnd) {
  // What code means depends on end: the exit status for exited, the signal's number for signalled.
  struct Case {
    const char *body;
    CommandEnd end;
    int code;
    const char *text;
  };
  const Case cases[] = {
      {"exit 0", CommandEnd::exited, 0, "exit status 0"},
      {"exit 3", CommandEnd::exited, 3, "exit status 3"},
      {"kill -TERM $$", CommandEnd::signalled, SIGTERM, "killed by signal 15"},
      {"kill -KILL $$", CommandEnd::signalled, SIGKILL, "killed by signal 9"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    const CommandOutcome outcome = run(spec(script("end", c.body)), bounded());
    EXPECT_EQ(outcome.end, c.end);
    EXPECT_EQ(outcome.code, c.code);
    // Only an exit with status 0 is a success. A status of 3 and a death by signal both count as
    // failures.
    EXPECT_EQ(outcome.succeeded(), c.end == CommandEnd::exited && c.code == 0);
    EXPECT_NE(outcomeText(outcome).find(c.text), std::string::npos) << outcomeText(outcome);
  }
}

TEST_F(CommandRunnerTest, CommandsThatCannotStart) {
  // This file is written without script(), so it gets no execute bit. It serves twice: as a
  // program that may not be executed and as a working directory that is no directory.
  writeFile(dir / "plain", "#!/bin/sh\nexit 0\n");
  // script() is called for the execute bit, then the text is replaced by one that names a missing
  // interpreter. The system answers ENOENT for that, the same as for a missing program.
  const std::string badInterpreter = script("badinterp", "");
  writeFile(badInterpreter, "#!/nonexistent/sh\nexit 0\n");
  const std::string good = script("good", "exit 0");
  struct Case {
    const char *what;
    std::string program, directory;
    int error;
  };
  const Case cases[] = {
      {"no such program", dir / "missing", dir.path(), ENOENT},
      {"not executable", dir / "plain", dir.path(), EACCES},
      {"a directory", dir.path(), dir.path(), EACCES},
      {"its interpreter is missing", badInterpreter, dir.path(), ENOENT},
      {"no such working directory", good, dir / "nowhere", ENOENT},
      {"the working directory is a file", good, dir / "plain", ENOTDIR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CommandSpec s = spec(c.program);
    s.directory = c.directory;
    std::string output;
    const CommandOutcome outcome = run(s, bounded(), &output);
    EXPECT_EQ(outcome.end, CommandEnd::notStarted);
    // For notStarted, code carries the errno value of the step that failed, be it the change of
    // directory or the start of the program. The last two cases use a program that can run, so
    // their error can only come from the directory.
    EXPECT_EQ(outcome.code, c.error) << strerror(outcome.code);
    EXPECT_FALSE(outcome.succeeded());
    EXPECT_EQ(outcomeText(outcome), std::string("could not be started: ") + strerror(c.error));
    EXPECT_EQ(output, "");
  }
}

// Ignored signals and the signal mask both survive fork and exec, so the command starts with
// defaults only if the runner resets them.
TEST_F(CommandRunnerTest, TheCallersSignalStateIsNotInherited) {
  struct Case {
    const char *what;
    int signal;
    bool block;  // blocked in the caller; else ignored
  };
  const Case cases[] = {
      {"an ignored SIGTERM", SIGTERM, false}, {"an ignored SIGINT", SIGINT, false},
      {"an ignored SIGHUP", SIGHUP, false},   {"a blocked SIGUSR1", SIGUSR1, true},
      {"a blocked SIGTERM", SIGTERM, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    struct sigaction ignore, saved;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigset_t mask, savedMask;
    sigemptyset(&mask);
    sigaddset(&mask, c.signal);
    if (c.block) {
      sigprocmask(SIG_BLOCK, &mask, &savedMask);
    } else {
      sigaction(c.signal, &ignore, &saved);
    }
    // The script sends itself the signal. With an inherited ignore or block it would live on to
    // "exit 0" and be reported as exited instead of signalled.
    const CommandOutcome outcome =
        run(spec(script("signal", "kill -" + std::to_string(c.signal) + " $$\nexit 0")), bounded());
    // Only one of savedMask and saved was filled above, so the same condition must choose what to
    // restore. It is restored before the next case, which would otherwise start with this one's
    // state.
    if (c.block) {
      sigprocmask(SIG_SETMASK, &savedMask, nullptr);
    } else {
      sigaction(c.signal, &saved, nullptr);
    }
    EXPECT_EQ(outcome.end, CommandEnd::signalled) << outcomeText(outcome);
    EXPECT_EQ(outcome.code, c.signal);
  }
}

// The signal column is about the command itself, not its children. In the last two cases the shell
// dies of SIGTERM while its child ignores it, so the code is SIGTERM although the child needs
// SIGKILL. That the child is gone as well is checked by groupEnds().
TEST_F(CommandRunnerTest, TheTimeLimitStopsTheWholeGroup) {
  struct Case {
    const char *what;
    std::string body;
    int signal;  // what ended the command
  };
  // The sleeps end by themselves, so that a runner that fails to stop
  // them fails the case instead of hanging it.
  const Case cases[] = {
      {"a command and a child of its own", "sleep 30 & sleep 30", SIGTERM},
      {"both ignore SIGTERM", "trap '' TERM; sleep 30 & sleep 30", SIGKILL},
      {"a command that closed its pipes and keeps running", "exec >&- 2>&- </dev/null; sleep 30", SIGTERM},
      {"its child ignores SIGTERM and holds the pipes", "(trap '' TERM; sleep 30) & sleep 30", SIGTERM},
      {"its child ignores SIGTERM, the pipes closed", "(trap '' TERM; exec >&- 2>&-; sleep 30) & sleep 30",
       SIGTERM},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CommandLimits limits;
    // Room for the shell to record its group and set its traps before the
    // limit, also on a loaded machine: a limit that came first would end
    // it before the case it stands for.
    limits.seconds = 3;
    // The cases share the file "group". Without removing it, a shell stopped before it wrote its
    // id would leave the previous case's group to be checked instead.
    unlink((dir / "group").c_str());
    const auto started = std::chrono::steady_clock::now();
    const CommandOutcome outcome = run(spec(script("slow", recordGroup() + "\n" + c.body)), limits);
    const auto took = std::chrono::steady_clock::now() - started;
    const pid_t group = recordedGroup();
    ASSERT_GT(group, 0);
    EXPECT_EQ(outcome.end, CommandEnd::timedOut);
    EXPECT_EQ(outcome.code, c.signal);
    EXPECT_NE(outcomeText(outcome).find("time limit"), std::string::npos) << outcomeText(outcome);
    // 20 seconds lie between the limit of 3 and the sleep of 30: enough room for the step from
    // SIGTERM to SIGKILL, yet too little for a runner that just waits for the sleep to end.
    EXPECT_LT(took, std::chrono::seconds(20));  // not the commands' own 30 s
    EXPECT_TRUE(groupEnds(group)) << livingMembers(group).size() << " left";
  }
}

TEST_F(CommandRunnerTest, DescendantsHoldingThePipesAreNotWaitedFor) {
  // The command ends at once; its child keeps the pipes open.
  const std::string child = dir / "child";
  // $! is the id of the background sleep, written to a file because the child inherits the
  // command's output and outlives the shell.
  const std::string body = "sleep 30 & echo $! > '" + child + "'\necho done\nexit 5";
  const CommandLimits limits = bounded();
  const auto started = std::chrono::steady_clock::now();
  std::string output;
  const CommandOutcome outcome = run(spec(script("parent", body)), limits, &output);
  const auto took = std::chrono::steady_clock::now() - started;
  // Registered before the expectations and whatever became of the child, so that TearDown() can
  // stop and reap it.
  leftovers.push_back(static_cast<pid_t>(atoi(readFile(child).c_str())));
  EXPECT_EQ(outcome.end, CommandEnd::exited);
  EXPECT_EQ(outcome.code, 5);
  // The output is complete although the end of the pipe never came, so what had been written
  // before the exit must still be collected.
  EXPECT_EQ(output, "done\n");
  // Half of the child's 30 seconds: a runner that read on until the pipes were closed would take
  // the full 30 and fail here.
  EXPECT_LT(took, std::chrono::seconds(15));
}

// A limit counts as passed at the first byte beyond it, and what is kept is exactly the limit: of
// 1001 bytes under a limit of 1000, 1000 arrive and the end is outputLimit, while 1000 bytes under
// the same limit are a normal exit.
TEST_F(CommandRunnerTest, TheOutputLimit) {
  struct Case {
    const char *what;
    std::string body;
    uint64_t limit;
    CommandEnd end;
    int code;
    uint64_t bytes;
  };
  const Case cases[] = {
      {"endless output", "while :; do echo 0123456789; done", 1000, CommandEnd::outputLimit, SIGTERM, 1000},
      {"endless output, SIGTERM ignored", "trap '' TERM; while :; do echo 0123456789; done", 1000,
       CommandEnd::outputLimit, SIGKILL, 1000},
      {"a child writing without end", "yes 0123456789 & wait", 5000, CommandEnd::outputLimit, SIGTERM, 5000},
      {"exactly the limit", "head -c 1000 /dev/zero; exit 0", 1000, CommandEnd::exited, 0, 1000},
      {"one byte over, then done", "head -c 1001 /dev/zero; exit 0", 1000, CommandEnd::outputLimit, -1, 1000},
      {"a limit of 0 and no output", "exit 0", 0, CommandEnd::exited, 0, 0},
      {"a limit of 0 and output", "echo x; exit 0", 0, CommandEnd::outputLimit, -1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CommandLimits limits = bounded();
    limits.outputBytes = c.limit;
    std::string output;
    const CommandOutcome outcome = run(spec(script("loud", recordGroup() + "\n" + c.body)), limits, &output);
    const pid_t group = recordedGroup();
    ASSERT_GT(group, 0);
    EXPECT_EQ(outcome.end, c.end) << outcomeText(outcome);
    // A code of -1 in the table means it is not checked. Those commands finish by themselves right
    // after the byte too many, so whether they exit first or are stopped by a signal is a matter
    // of timing.
    if (c.code >= 0) {
      EXPECT_EQ(outcome.code, c.code);
    }
    EXPECT_EQ(outcome.outputBytes, c.bytes);
    // The file must hold as many bytes as the runner reports; nothing past the limit may slip into
    // it.
    EXPECT_EQ(output.size(), c.bytes);
    if (c.end == CommandEnd::outputLimit) {
      EXPECT_NE(outcomeText(outcome).find("output passed the limit"), std::string::npos)
          << outcomeText(outcome);
    }
    // In the case with yes the writer is a child of the shell, so stopping the shell alone would
    // not be enough.
    EXPECT_TRUE(groupEnds(group)) << livingMembers(group).size() << " left";
  }
}

// cut tells whether anything was dropped, not whether the limit was reached: 1000 bytes under a
// limit of 1000 are not cut, 5000 are, and with a limit of 0 the text is empty but still marked as
// cut.
TEST_F(CommandRunnerTest, StandardErrorIsKeptUpToItsLimit) {
  struct Case {
    const char *what;
    std::string body;
    size_t limit;
    std::string errors;
    bool cut;
    std::string output;
  };
  const Case cases[] = {
      {"a message", "echo oops >&2; exit 1", 8192, "oops\n", false, ""},
      {"kept apart from the output", "echo out; echo err >&2; echo out2", 8192, "err\n", false,
       "out\nout2\n"},
      {"exactly the limit", "head -c 1000 /dev/zero | tr '\\000' e >&2", 1000, std::string(1000, 'e'), false,
       ""},
      {"over the limit", "head -c 5000 /dev/zero | tr '\\000' e >&2", 1000, std::string(1000, 'e'), true, ""},
      {"a limit of 0", "echo oops >&2", 0, "", true, ""},
      // Standard error is read to its end: a flood of it stops nothing.
      {"a flood", "head -c 3000000 /dev/zero >&2; echo done", 100, std::string(100, '\0'), true, "done\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CommandLimits limits = bounded();
    limits.errorBytes = c.limit;
    std::string output;
    const CommandOutcome outcome = run(spec(script("errors", c.body)), limits, &output);
    // Passing this limit does not end the command, unlike the output limit. In the flood case,
    // 3000000 bytes must be read and dropped, or the shell's head would block on a full pipe and
    // "done" would never be written.
    EXPECT_EQ(outcome.end, CommandEnd::exited) << outcomeText(outcome);
    EXPECT_EQ(outcome.errors, c.errors);
    EXPECT_EQ(outcome.errorsCut, c.cut);
    EXPECT_EQ(output, c.output);
  }
}

TEST_F(CommandRunnerTest, OnlyTheKeptDescriptorIsInherited) {
  // Descriptors far above the shell's own, and one as low as can be.
  const int null = open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GE(null, 0);
  // The shell reads its script through descriptor 10 (or the next free).
  int low = fcntl(null, F_DUPFD_CLOEXEC, 3);
  // A number the shell uses for its script would show as open whatever the runner does, so the
  // copy is made again from 12 upwards.
  if (low == 10 || low == 11) {
    close(low);
    low = fcntl(null, F_DUPFD_CLOEXEC, 12);
  }
  // F_DUPFD takes the lowest free number from 200 on, so these are 200, 201 and 202 when none is
  // in use. The middle one is closed on exec and its neighbours are not, which makes both kinds
  // appear in the list.
  const int a = fcntl(null, F_DUPFD, 200), b = fcntl(null, F_DUPFD_CLOEXEC, 200),
            c = fcntl(null, F_DUPFD, 200);
  const std::vector<int> fds = {low, a, b, c};
  // Builds a loop such as "for fd in 3 200 201 202; do ...", in which the shell looks up each
  // number among its own open descriptors.
  std::string body = "for fd in";
  for (const int fd : fds) body += " " + std::to_string(fd);
  body += "; do if [ -e /proc/$$/fd/$fd ]; then echo $fd open; else echo $fd closed; fi; done";
  const std::string program = script("fds", body);
  // -1 keeps none. The others show both directions: low and b must arrive although they are marked
  // close-on-exec, and a and c must be closed although they are not, unless they are the one kept.
  for (const int keep : {-1, low, a, b, c}) {
    SCOPED_TRACE(keep);
    CommandSpec s = spec(program);
    s.keepFd = keep;
    std::string output;
    const CommandOutcome outcome = run(s, bounded(), &output);
    EXPECT_TRUE(outcome.succeeded()) << outcomeText(outcome) << outcome.errors;
    std::string expected;
    for (const int fd : fds) expected += std::to_string(fd) + (fd == keep ? " open\n" : " closed\n");
    EXPECT_EQ(output, expected);
  }
  // The caller's descriptors keep their flags.
  EXPECT_EQ(fcntl(b, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // c was made without close-on-exec and must still be without it: closing it for the command may
  // not be done by marking it in the caller.
  EXPECT_EQ(fcntl(c, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(fcntl(low, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  for (const int fd : fds) close(fd);
  close(null);
}

// The four runs take different ways out of the runner: a normal end, a program that cannot start,
// a stop at the output limit, and a kept descriptor.
TEST_F(CommandRunnerTest, NoDescriptorIsLeftOpen) {
  const int before = openDescriptors();
  CommandLimits limits = bounded();
  limits.outputBytes = 100;
  run(spec(script("ok", "echo fine; echo warn >&2")), limits);
  run(spec(dir / "missing"), limits);
  run(spec(script("loud", "while :; do echo 0123456789; done")), limits);
  CommandSpec s = spec(script("inherit", "exit 0"));
  // The kept descriptor is here also the number of the command's standard error. If the runner
  // closed the caller's copy, the count at the end would be one too low.
  s.keepFd = STDERR_FILENO;
  run(s, limits);
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(CommandRunnerTest, AWaitUnderAVeryLongLimitCostsNoTime) {
  // A time limit of years (a configuration that means "no limit"): the
  // runner sleeps while the command runs instead of polling without a
  // pause. A loop that spins would use about the command's two seconds.
  CommandLimits limits;
  // INT_MAX seconds are about 68 years. In milliseconds that no longer fits an int, so a wait
  // computed from it must be bounded to stay a real wait.
  limits.seconds = INT_MAX;
  // RUSAGE_SELF covers this process and not its children, so the figures are the runner's own use
  // and leave out the shell and its sleep.
  struct rusage before, after;
  getrusage(RUSAGE_SELF, &before);
  const CommandOutcome outcome = run(spec(script("nap", "sleep 2")), limits);
  getrusage(RUSAGE_SELF, &after);
  EXPECT_TRUE(outcome.succeeded()) << outcomeText(outcome);
  // Adds user and system time, since a loop of short system calls spends much of its time in the
  // kernel. 1 s and 0.3 s of user time with 0.2 s of system time give 1.5.
  const auto seconds = [](const struct rusage &r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  EXPECT_LT(seconds(after) - seconds(before), 1.0);
}

}  // namespace
