// Running received jobs: what runs and how, what is refused, waiting and
// giving up, duplicates, failures and notices, and the run-once guarantee
// when a pass is killed or interrupted.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "exec/execution_spool.h"
#include "exec/job_execution.h"
#include "support/tables_support.h"
#include "tables/spool_names.h"

using namespace tables_test;
using test_files::readFile;
namespace fs = std::filesystem;

namespace {

// Each test builds a small spool for the system sysa, puts execute files and data files into it by
// hand, and calls pass(), which runs one real pass over the queue with the real child processes.
// What happened is then read from four places: the PassReport, the log text of that pass, the
// directories the scripts leave under out and notices, and the spool itself. SetUp has to write
// the scripts and tables before it loads the security tables, and tests that change the limits do
// so before they call pass().
class JobExecutionTest : public TablesTest {
 protected:
  void SetUp() override {
    TablesTest::SetUp();
    fs::create_directories(path("bin"));
    fs::create_directories(path("out"));
    fs::create_directories(path("notices"));
    fs::create_directories(path("pub/in"));
    // rec: records its arguments, environment, directory and input.
    script("rec", "n=$(ls " + path("out") +
                      " | wc -l)\n"
                      "d=" +
                      path("out") +
                      "/run$n\nmkdir \"$d\"\n"
                      "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >\"$d/args\"\n"
                      "env | sort >\"$d/env\"\npwd >\"$d/pwd\"\nls -A >\"$d/ls\"\ncat >\"$d/input\"\n"
                      "[ -f named ] && cat named >\"$d/named\"\nexit 0\n");
    // Two lines on standard error and a status other than 0 or 1, so a test can see that both
    // lines and the exact number reach the notice.
    script("fail", "echo \"cannot deliver to $1\" >&2\necho second line >&2\nexit 3\n");
    // It appends to one file, so two runs would show as two "started" lines. Its argument is the
    // seconds to sleep, 2 when none is given.
    script("slow", "echo started >>" + path("out") + "/slow\nsleep \"${1:-2}\"\necho done >>" + path("out") +
                       "/slow\n");
    script("print", "echo output of the command\n");
    // Numbers each message by the files already there, so the first is notice0 and the numbers
    // have no gaps. notices() relies on that.
    script("mail", "n=$(ls " + path("notices") + " | wc -l)\ncat >" + path("notices") + "/notice$n\n");
    write("systems", "sysa Any\nsysb Any\n");
    write("passwd", "ua:pw:1:1:User A\n");
    // The four scripts are permitted by full path, while jobs name them by bare name. mail is left
    // out of COMMANDS, since it is the node's own mail program and not something a job may ask
    // for.
    write("permissn", "MACHINE=sysa LOGNAME=ua COMMANDS=" + path("bin/rec") + ":" + path("bin/fail") + ":" +
                          path("bin/slow") + ":" + path("bin/print") + " WRITE=" + path("pub/in") + "\n");
    node.mailProgram = pooled(path("bin/mail"));
    node.commandPath = pooled("/usr/bin:/bin");
    node.firstGrade = 'C';
    LogCapture quiet;
    // Must come after the three tables above are written, since it is what loads them.
    ASSERT_TRUE(LoadSecurity());
    // Well above the 2 seconds slow takes by default, so the time limit plays a part only in the
    // test that lowers it.
    limits.commandSeconds = 20;
    limits.waitSeconds = 3600;
  }

  // The mode has to be set after writing, because the scripts are executed as programs and need
  // their execute bits.
  void script(const std::string &name, const std::string &body) {
    write("bin/" + name, "#!/bin/sh\n" + body);
    chmod(path("bin/" + name).c_str(), 0755);
  }

  // The local file a spool name of sysa is stored under.
  std::string spoolFile(const std::string &name, const char *system = "sysa") {
    std::string local;
    // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in a
    // function that returns a string.
    EXPECT_TRUE(importPath(local, name.c_str(), system)) << name;
    return std::string(node.spooldir) + "/" + local;
  }
  // Puts a file into the spool as if it had been received. write() takes paths relative to the
  // test's root, so the root and the slash after it are cut from the absolute spool path.
  void receive(const std::string &name, const std::string &text, const char *system = "sysa") {
    write(spoolFile(name, system).substr(root.size() + 1), text);
  }

  // Runs one pass that is not asked to stop. The log is replaced and not appended to, so checks on
  // it after a call see the messages of that pass alone.
  PassReport pass(const char *system = "sysa") {
    std::atomic<bool> stop{false};
    LogCapture capture;
    const PassReport report = runSystemJobs(*CHECK_REAL(system), limits, stop);
    log = capture.text();
    return report;
  }

  // Counts the directories rec made, less the one file slow may have left beside them. The scripts
  // fail and print leave nothing in out, so a count of 0 says nothing about those two.
  int runs() const {
    return static_cast<int>(std::distance(fs::directory_iterator(path("out")), {})) -
           (fs::exists(path("out/slow")) ? 1 : 0);
  }
  // Reads from notice0 up to the first missing number, so the last element is the newest notice.
  std::vector<std::string> notices() const {
    std::vector<std::string> all;
    for (int i = 0; fs::exists(path("notices/notice" + std::to_string(i))); ++i)
      all.push_back(readFile(path("notices/notice" + std::to_string(i))));
    return all;
  }
  // Zero when the directory does not exist, as the iterator would throw on a missing one.
  size_t failedJobs() const {
    const std::string failed = executionPart("sysa", "failed");
    return fs::exists(failed) ? static_cast<size_t>(std::distance(fs::directory_iterator(failed), {})) : 0;
  }

  // A job for rec with its input file.
  void simpleJob(const std::string &id, const std::string &extra = "",
                 const std::string &data = "D.sysaN0001") {
    // The extra lines go in before the C line and must end in a newline themselves, or they would
    // run into the command. With "n\n" the job reads U, F, I, n, C.
    receive(data, "the message\n");
    receive(id, "U alice sysa\nF " + data + "\nI " + data + "\n" + extra + "C rec bob@example\n");
  }

  // Handed to each pass() as it stands at that moment, so a test can tighten a limit between SetUp
  // and its first pass.
  ExecutionLimits limits;
  std::string log;
};

TEST_F(JobExecutionTest, RunsTheCommandDirectlyWithItsFilesAndARebuiltEnvironment) {
  receive("D.sysaN0001", "the message\n");
  receive("D.sysaN0002", "a named file\n");
  // The first F line has no second name and serves as standard input; the second asks to appear as
  // "named" in the command's directory. The comment line and the unknown Y line must not stop the
  // job.
  receive("X.sysaN0003",
          "U alice sysa\nF D.sysaN0001\nF D.sysaN0002 named\nI D.sysaN0001\n# a comment\nY unknown line\n"
          "C rec a b $(id) ; ls 'q'\n");
  // Set in the test's own process, so a command that simply inherited the environment would show
  // it.
  setenv("VORN_TEST_SECRET", "leaked", 1);
  const PassReport report = pass();
  // Removed before the first assertion that can leave the test, so the variable does not reach
  // later tests in this process.
  unsetenv("VORN_TEST_SECRET");
  EXPECT_EQ(report.ran, 1) << log;
  ASSERT_EQ(runs(), 1) << log;
  // A shell would have expanded $(id), ended the command at the semicolon and stripped the quotes.
  // Here each arrives as a plain argument, which shows the words are passed on without a shell.
  EXPECT_EQ(readFile(path("out/run0/args")), "a\nb\n$(id)\n;\nls\n'q'\n");
  EXPECT_EQ(readFile(path("out/run0/input")), "the message\n");
  EXPECT_EQ(readFile(path("out/run0/named")), "a named file\n");
  const std::string env = readFile(path("out/run0/env"));
  const std::string pwd = readFile(path("out/run0/pwd"));
  EXPECT_NE(env.find("UU_MACHINE=sysa\n"), std::string::npos) << env;
  EXPECT_NE(env.find("UU_USER=alice\n"), std::string::npos) << env;
  EXPECT_NE(env.find("PATH=/usr/bin:/bin\n"), std::string::npos) << env;
  EXPECT_NE(env.find("LANG=C\n"), std::string::npos) << env;
  // pwd still ends in the newline the script wrote, so this matches the whole HOME line and not
  // just the start of a longer path.
  EXPECT_NE(env.find("HOME=" + pwd), std::string::npos) << env;
  EXPECT_EQ(env.find("VORN_TEST_SECRET"), std::string::npos) << env;
  // The command's directory is private to the job, under the spool.
  EXPECT_EQ(pwd.rfind(executionPart("sysa", "run"), 0), 0u) << pwd;
  // Everything of the job is gone; the run is recorded; no notice by default.
  EXPECT_FALSE(fs::exists(spoolFile("X.sysaN0003")));
  EXPECT_FALSE(fs::exists(spoolFile("D.sysaN0001")));
  EXPECT_FALSE(fs::exists(spoolFile("D.sysaN0002")));
  EXPECT_TRUE(fs::is_empty(executionPart("sysa", "run")));
  EXPECT_TRUE(notices().empty());
  const std::vector<RunRecord> records = runRecords("sysa");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, "X.sysaN0003");
  EXPECT_EQ(records[0].result, "ok");
  EXPECT_NE(log.find("X.sysaN0003 rec a b $(id) ; ls 'q' for sysa!alice: exit status 0"), std::string::npos)
      << log;
}

TEST_F(JobExecutionTest, RefusedJobsNeverRunAndAreReportedOnce) {
  const std::string other = path("elsewhere");
  // Each row adds one forbidden thing to a job that would otherwise be acceptable, and names the
  // words that must appear both in the log and in the notice.
  const struct Case {
    const char *what;
    std::string lines;  // without the C line when command is set
    std::string command;
    const char *reason;  // in the log and the notice
  } cases[] = {
      {"command not listed", "", "C cat /etc/passwd", "not permitted for this system"},
      {"command by its path", "", "C " + path("bin/rec"), "never run"},
      {"another system claimed", "U alice sysb\n", "C rec x", "claims to come from sysb"},
      {"file name with a slash", "F D.sysaN0001 ../x\n", "C rec x", "is refused"},
      {"file name of dots", "F D.sysaN0001 ..\n", "C rec x", "is refused"},
      {"file name like an option", "F D.sysaN0001 -rf\n", "C rec x", "is refused"},
      {"a work file as a file", "F C.sysaN0009\n", "C rec x", "no data file received"},
      {"a path as a file", "F /etc/passwd\n", "C rec x", "no data file received"},
      {"an execute file as a file", "F X.sysaN0008\n", "C rec x", "no data file received"},
      {"input outside", "I /etc/passwd\n", "C rec x", "no data file received"},
      {"input climbing out", "I ../D/x\n", "C rec x", "no data file received"},
      {"output outside WRITE", "O /etc/x\n", "C print", "not permitted"},
      {"output to a third system", "O /x sysb\n", "C print", "only sysa"},
  };
  int expectedNotices = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    receive("D.sysaN0001", "data\n");
    // A row that brings its own U line keeps it; the others get alice at sysa. Otherwise the job
    // claiming sysb would have two U lines.
    const std::string user = c.lines.rfind("U ", 0) == 0 ? "" : "U alice sysa\n";
    receive("X.sysaN0002", user + c.lines + "R alice@sysa.example\n" + c.command + "\n");
    const PassReport report = pass();
    EXPECT_EQ(report.failed, 1) << log;
    EXPECT_EQ(runs(), 0);
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    EXPECT_NE(log.find("refused"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(spoolFile("X.sysaN0002")));
    ++expectedNotices;
    const std::vector<std::string> sent = notices();
    // One more notice per round, so a job reported twice, or not at all, fails here in its own
    // row.
    ASSERT_EQ(static_cast<int>(sent.size()), expectedNotices);
    EXPECT_NE(sent.back().find("To: alice@sysa.example\n"), std::string::npos) << sent.back();
    EXPECT_NE(sent.back().find("Subject: Execution failed\n"), std::string::npos);
    EXPECT_NE(sent.back().find(c.reason), std::string::npos) << sent.back();
    // Nothing was written outside the spool.
    EXPECT_FALSE(fs::exists(other));
    EXPECT_FALSE(fs::exists("/etc/x"));
    // Cleared so that no round depends on what an earlier one left there, as all rows use the same
    // job name.
    fs::remove_all(executionPart("sysa", "done"));
  }
  // All 13 jobs had the same spool name, so this also shows that a job set aside does not replace
  // an earlier one of that name.
  EXPECT_EQ(failedJobs(), std::size(cases));
}

// A refused job is set aside with its data, and returns its input in the
// notice when it asks (B); its data never lingers in the queue.
TEST_F(JobExecutionTest, ARefusedJobIsSetAsideWithItsDataAndReturnsItsInputWhenAsked) {
  receive("D.sysaN0006", "the secret input\n");
  // The command is not among the permitted ones. The user is root but the R line names boss, so
  // the address in the notice shows which of the two is used.
  receive("X.sysaN0007",
          "B\nU root sysa\nF D.sysaN0006\nI D.sysaN0006\nZ\nR boss@sysa.example\nC forbidden x\n");
  EXPECT_EQ(pass().failed, 1) << log;
  EXPECT_FALSE(fs::exists(spoolFile("D.sysaN0006")));
  // Has to stop the test on failure, because the next line dereferences the first entry of the
  // directory.
  ASSERT_EQ(failedJobs(), 1u);
  const fs::path failed = *fs::directory_iterator(executionPart("sysa", "failed"));
  ASSERT_TRUE(fs::exists(failed / "files"));
  EXPECT_EQ(std::distance(fs::directory_iterator(failed / "files"), {}), 1);
  const std::vector<std::string> sent = notices();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("To: boss@sysa.example"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find("the secret input"), std::string::npos) << sent[0];
}

TEST_F(JobExecutionTest, TooManyFilesAreRefused) {
  std::string text = "U alice sysa\n";
  // Starting at 1000 keeps four digits in each name, from N1000 to N2999. None of these files is
  // received, so a result of failed rather than waiting shows that the count is checked before the
  // files are looked for.
  for (int i = 0; i < 2000; ++i) text += "F D.sysaN" + std::to_string(1000 + i) + "\n";
  receive("X.sysaN0002", text + "C rec x\n");
  EXPECT_EQ(pass().failed, 1);
  EXPECT_NE(log.find("names 2000 files, more than 100"), std::string::npos) << log;
  EXPECT_EQ(notices().size(), 1u);
}

TEST_F(JobExecutionTest, QueuedOutgoingDataIsNoJobsInput) {
  // A data file this node queued for sysa: the work file names it.
  receive("D.sysaC0005", "our own mail for sysa\n");
  // This work file is what marks D.sysaC0005 as outgoing. Without it the data file would look like
  // any other received one, and the job below could take it.
  write(spoolFile("C.sysaC0006").substr(root.size() + 1),
        "S D.sysaC0005 D.mynodeC0005 uucp -C D.sysaC0005 0644\n");
  receive("X.sysaN0002", "U alice sysa\nF D.sysaC0005\nI D.sysaC0005\nC rec x\n");
  EXPECT_EQ(pass().failed, 1);
  EXPECT_NE(log.find("queued work of this node"), std::string::npos) << log;
  // Refusing the job must leave the file in the queue with its content, unlike the data of other
  // refused jobs, which is moved away with them.
  EXPECT_EQ(readFile(spoolFile("D.sysaC0005")), "our own mail for sysa\n");
}

TEST_F(JobExecutionTest, TextThatIsNoJobIsSetAsideWithoutANotice) {
  // The first text is built with an explicit length of 16, because it holds a NUL byte and would
  // otherwise end there. All four name a user, yet none may lead to a notice, since the text as a
  // whole cannot be relied on.
  const struct {
    const char *what;
    std::string text;
    const char *problem;
  } cases[] = {
      {"binary junk", std::string("U a sysa\n\x01\x02\x7f\0C rec\n", 16), "byte"},
      {"an endless line", "U a sysa\nC rec " + std::string(40000, 'x') + "\n", "longer than"},
      {"no command", "U a sysa\nF D.sysaN0001\n", "no command"},
      {"two commands", "U a sysa\nC rec a\nC rec b\n", "more than one command"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    receive("X.sysaN0002", c.text);
    const PassReport report = pass();
    // Counted under setAside and not under failed, which is how the report keeps unreadable text
    // apart from refused or failed jobs.
    EXPECT_EQ(report.setAside, 1) << log;
    EXPECT_NE(log.find(c.problem), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(spoolFile("X.sysaN0002")));
  }
  EXPECT_EQ(runs(), 0);
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(failedJobs(), std::size(cases));
}

TEST_F(JobExecutionTest, AJobWaitsForItsFilesSaysSoOnceAndRunsWhenTheyCome) {
  // The job comes before its data, which can happen because the two are separate files.
  receive("X.sysaN0003", "U alice sysa\nF D.sysaN0001\nI D.sysaN0001\nC rec bob\n");
  PassReport report = pass();
  EXPECT_EQ(report.waiting, 1);
  EXPECT_EQ(countOf(log, "waits for D.sysaN0001"), 1u) << log;
  report = pass();
  EXPECT_EQ(report.waiting, 1);
  // The report still counts the job as waiting, but the log stays silent, so what was said has to
  // be remembered from one pass to the next.
  EXPECT_EQ(countOf(log, "waits for"), 0u) << log;  // said once only
  const std::vector<ReceivedJob> jobs = receivedJobs("sysa");
  // Stops the test if the list is empty, as the lines below index into it.
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].stage, ExecutionStage::waiting);
  ASSERT_EQ(jobs[0].missing.size(), 1u);
  EXPECT_EQ(jobs[0].missing[0], "D.sysaN0001");

  receive("D.sysaN0001", "late data\n");
  report = pass();
  EXPECT_EQ(report.ran, 1) << log;
  EXPECT_EQ(readFile(path("out/run0/input")), "late data\n");
  // Whatever is kept about the wait goes by the stored file's name, and must be gone once the job
  // has run.
  EXPECT_FALSE(fs::exists(executionPart("sysa", "waiting") + "/" +
                          spoolFile("X.sysaN0003").substr(spoolFile("X.sysaN0003").rfind('/') + 1)));
}

TEST_F(JobExecutionTest, AJobWhoseFilesNeverComeIsGivenUpAfterTheWait) {
  receive("X.sysaN0003", "U alice sysa\nF D.sysaN0001\nI D.sysaN0001\nC rec bob\n");
  // The age is taken from the file's times, so the test moves them back instead of waiting: 3600 +
  // 60 seconds puts the job one minute past the limit.
  const time_t old = time(nullptr) - limits.waitSeconds - 60;
  const struct utimbuf times = {old, old};
  utime(spoolFile("X.sysaN0003").c_str(), &times);
  // A data file of no job, as old: removed; a young one stays.
  receive("D.sysaN0077", "stray\n");
  utime(spoolFile("D.sysaN0077").c_str(), &times);
  receive("D.sysaN0078", "young stray\n");
  const PassReport report = pass();
  EXPECT_EQ(report.failed, 1) << log;
  // Two data files belong to no job, but only N0077 has been made old. N0078 may still be ahead of
  // its job and has to stay.
  EXPECT_EQ(report.orphans, 1) << log;
  EXPECT_NE(log.find("given up: its files never arrived (D.sysaN0001)"), std::string::npos) << log;
  EXPECT_EQ(runs(), 0);
  const std::vector<std::string> sent = notices();
  ASSERT_EQ(sent.size(), 1u);
  // The job has no R line, so the address is built from the system and the user.
  EXPECT_NE(sent[0].find("To: sysa!alice\n"), std::string::npos) << sent[0];
  EXPECT_FALSE(fs::exists(spoolFile("D.sysaN0077")));
  EXPECT_TRUE(fs::exists(spoolFile("D.sysaN0078")));
}

TEST_F(JobExecutionTest, AJobThatArrivesAgainAfterItRanDoesNotRunAgain) {
  simpleJob("X.sysaN0003");
  EXPECT_EQ(pass().ran, 1);
  // The same job again (its acknowledgement was lost): data and all.
  simpleJob("X.sysaN0003");
  // Name and content are both the same as in the job that ran. It must be dropped along with its
  // fresh copy of the data, or that copy would stay in the queue.
  PassReport report = pass();
  EXPECT_EQ(report.ran, 0);
  EXPECT_EQ(report.duplicates, 1);
  EXPECT_EQ(runs(), 1);
  EXPECT_FALSE(fs::exists(spoolFile("X.sysaN0003")));
  EXPECT_FALSE(fs::exists(spoolFile("D.sysaN0001")));
  // Another job under the same name (a different content) is a new job.
  simpleJob("X.sysaN0003", "R carol@example\n");
  report = pass();
  EXPECT_EQ(report.ran, 1) << log;
  EXPECT_EQ(runs(), 2);
}

TEST_F(JobExecutionTest, AFailedCommandIsSetAsideWithItsFilesAndItsRequesterTold) {
  const struct {
    const char *what;
    const char *notices;  // lines of the execute file
    bool told;
  } cases[] = {
      {"the default: told on failure", "", true},
      {"N: no notice", "N\n", false},
      {"N with Z, as -n -z writes it: told", "N\nZ\n", true},
      {"Z", "Z\n", true},
  };
  // Counts the notices expected so far: 1, 1, 2 and 3 over the four rows. The second row thus
  // proves silence by the number not rising.
  size_t told = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    receive("D.sysaN0001", "the message\n");
    receive("X.sysaN0003", std::string("U alice sysa\nF D.sysaN0001\nI D.sysaN0001\nR alice@a.example\n") +
                               c.notices + "C fail bob@example\n");
    const PassReport report = pass();
    EXPECT_EQ(report.failed, 1) << log;
    EXPECT_NE(log.find("fail bob@example for sysa!alice failed: exit status 3"), std::string::npos) << log;
    if (c.told) ++told;
    const std::vector<std::string> sent = notices();
    ASSERT_EQ(sent.size(), told);
    if (c.told) {
      EXPECT_NE(sent.back().find("fail bob@example"), std::string::npos) << sent.back();
      EXPECT_NE(sent.back().find("exit status 3"), std::string::npos);
      EXPECT_NE(sent.back().find("cannot deliver to bob@example"), std::string::npos);
      EXPECT_NE(sent.back().find("second line"), std::string::npos);
    }
    fs::remove_all(executionPart("sysa", "done"));
  }
  // Each failed job is kept with its data file and the reason.
  ASSERT_EQ(failedJobs(), std::size(cases));
  for (const auto &entry : fs::directory_iterator(executionPart("sysa", "failed"))) {
    EXPECT_NE(readFile(entry.path().string() + "/reason").find("exit status 3"), std::string::npos);
    EXPECT_TRUE(fs::exists(entry.path() / "job"));
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.path() / "files"), {}), 1);
  }
  const std::vector<ReceivedJob> jobs = receivedJobs("sysa");
  ASSERT_EQ(jobs.size(), std::size(cases));
  EXPECT_EQ(jobs[0].stage, ExecutionStage::failed);
}

TEST_F(JobExecutionTest, ANoticeOnSuccessWhenAsked) {
  // The small n asks for a notice on success; without it a job that succeeds sends none, as the
  // first test checks.
  simpleJob("X.sysaN0003", "n\n");
  EXPECT_EQ(pass().ran, 1);
  const std::vector<std::string> sent = notices();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("Subject: Execution succeeded"), std::string::npos) << sent[0];
}

TEST_F(JobExecutionTest, ACommandOverItsTimeIsStoppedAndFails) {
  // The command would sleep for 100 seconds. The bound of 30 below is loose enough for a slow
  // machine and still far from 100, so it tells a stopped command from one that ran to its end.
  limits.commandSeconds = 1;
  receive("X.sysaN0003", "U alice sysa\nC slow 100\n");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(pass().failed, 1) << log;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_NE(log.find("time limit"), std::string::npos) << log;
}

TEST_F(JobExecutionTest, OutputGoesWhereTheSystemMayWriteOrBackToIt) {
  // The first file lies in the one directory WRITE allows. The second names sysa itself, so it is
  // not written here but queued to be sent back.
  receive("X.sysaN0003", "U alice sysa\nO " + path("pub/in/result") + "\nC print\n");
  receive("X.sysaN0004", "U alice sysa\nO ~/back.txt sysa\nC print\n");
  const PassReport report = pass();
  EXPECT_EQ(report.ran, 2) << log;
  // Reads the file directly, so it also proves that standard output was captured whole.
  EXPECT_EQ(readFile(path("pub/in/result")), "output of the command\n");
  // Back to sysa: a send queued with its data file.
  bool queued = false;
  for (const auto &entry : fs::directory_iterator(std::string(node.spooldir) + "/sysa/C")) {
    const std::string work = readFile(entry.path().string());
    EXPECT_NE(work.find(" ~/back.txt alice -C "), std::string::npos) << work;
    queued = true;
  }
  // Needed because the loop above passes without a check when the directory is empty.
  EXPECT_TRUE(queued);
}

// The pass that runs a job is killed while the command runs: the command
// finishes under its runner, and the next pass finishes the job without
// running it again.
TEST_F(JobExecutionTest, AKilledPassLeavesTheJobToTheNextWhichDoesNotRunItAgain) {
  receive("X.sysaN0003", "U alice sysa\nC slow 2\n");
  // The pass gets a process of its own so that it can be killed without ending the test.
  const pid_t child = fork();
  if (child == 0) {
    std::atomic<bool> stop{false};
    runSystemJobs(*CHECK_REAL("sysa"), limits, stop);
    // _exit skips the exit handlers and buffers copied from the test process, which must not be
    // run or flushed twice.
    _exit(0);
  }
  // Killed once the command has started.
  for (int i = 0; i < 200 && !fs::exists(path("out/slow")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The loop gives the command up to 200 times 50 ms, or 10 seconds, to start. Killing the pass
  // earlier would test a job that was never started.
  ASSERT_TRUE(fs::exists(path("out/slow")));
  // SIGKILL cannot be caught, so the pass has no chance to record or tidy anything. The signal
  // goes to that one process and not to the command.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // Still running: the next pass leaves it.
  PassReport report = pass();
  // The command sleeps for 2 seconds after "started", so it should still be running at this point.
  EXPECT_EQ(report.running, 1) << log;
  for (int i = 0; i < 200 && readFile(path("out/slow")).find("done") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The runner records the end even after the lock goes; wait for it.
  for (int i = 0; i < 100; ++i) {
    // Each try is a full pass. The first one that no longer finds the job running is also the one
    // that finishes it, so its report and log are what the checks after the loop look at.
    report = pass();
    if (report.running == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(report.ran, 1) << log;
  EXPECT_NE(log.find("ended while no vornexec waited for it"), std::string::npos) << log;
  // One "started" and one "done" prove a single run, whatever the reports say.
  EXPECT_EQ(readFile(path("out/slow")), "started\ndone\n");
  EXPECT_EQ(pass().ran, 0);
  EXPECT_EQ(readFile(path("out/slow")), "started\ndone\n");
}

// A job taken by a pass that died before its command ended (a crash, a
// stop of the whole service) runs again; one whose end was recorded does
// not.
TEST_F(JobExecutionTest, ClaimedJobsAreFinishedOrRunAgainByWhatTheirStateSays) {
  // Each row is what an earlier pass could have left behind. An end that was recorded is honoured
  // without a new run; a missing or interrupted one leads to another, until the count of
  // interruptions is too high: with 2 recorded the job still runs, with 3 it is set aside.
  const struct {
    const char *what;
    const char *state;          // nullptr: none written
    const char *interruptions;  // times stopped before; nullptr: never
    int runs;                   // of the command now
    bool done;                  // finished with success (else set aside as failed)
  } cases[] = {
      {"taken, never started", nullptr, nullptr, 1, true},
      {"started, never ended", "started 1 99999\n", nullptr, 1, true},
      {"interrupted by a stop", "ended interrupted 15 0.5 0\n", nullptr, 1, true},
      {"interrupted a third time", "ended interrupted 15 0.5 0\n", "2\n", 1, true},
      {"interrupted once too often", "ended interrupted 9 0.5 0\n", "3\n", 0, false},
      {"ended with success", "ended exited 0 0.1 0\n", nullptr, 0, true},
      {"ended, but its output was lost (no space)", "ended exited 0 0.1 10 28\n", nullptr, 0, false},
  };
  int expected = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    simpleJob("X.sysaN0003");
    // The stored name can differ from the spool name, so the last part of the local path is used
    // to name the job's directory.
    const std::string leaf = spoolFile("X.sysaN0003").substr(spoolFile("X.sysaN0003").rfind('/') + 1);
    const std::string directory = executionPart("sysa", "run") + "/" + leaf;
    fs::create_directories(directory + "/files");
    // Moved and not copied, so the queue no longer holds the job and the pass can find it only in
    // the run directory.
    fs::rename(spoolFile("X.sysaN0003"), directory + "/job");
    const std::string data = spoolFile("D.sysaN0001");
    fs::rename(data, directory + "/files/" + data.substr(data.rfind('/') + 1));
    write(directory.substr(root.size() + 1) + "/id", "X.sysaN0003 1\n");
    // No state file at all is a case of its own: the job was taken, but nothing was started.
    if (c.state != nullptr) write(directory.substr(root.size() + 1) + "/state", c.state);
    if (c.interruptions != nullptr)
      write(directory.substr(root.size() + 1) + "/interruptions", c.interruptions);
    const PassReport report = pass();
    expected += c.runs;
    // runs() counts over the whole test, so the expected total grows with the rows: 1, 2, 3, 4,
    // and then stays at 4 for the last three.
    EXPECT_EQ(runs(), expected) << log;
    // ran counts jobs finished with success, not commands started by this pass. The row "ended
    // with success" gives 1 here although the command is not run.
    EXPECT_EQ(report.ran, c.done ? 1 : 0) << log;
    EXPECT_EQ(report.failed, c.done ? 0 : 1) << log;
    EXPECT_FALSE(fs::exists(directory));
    // The rows use the same job text, so records of an earlier round must not be there to make the
    // next one look like a repeat.
    fs::remove_all(executionPart("sysa", "done"));
  }
}

TEST_F(JobExecutionTest, AJobWhoseCommandStillRunsIsLeftAlone) {
  simpleJob("X.sysaN0003");
  const std::string leaf = spoolFile("X.sysaN0003").substr(spoolFile("X.sysaN0003").rfind('/') + 1);
  const std::string directory = executionPart("sysa", "run") + "/" + leaf;
  fs::create_directories(directory);
  fs::rename(spoolFile("X.sysaN0003"), directory + "/job");
  // By its state alone this job looks like the "started, never ended" one that is run again. The
  // lock held below is what makes the difference.
  write(directory.substr(root.size() + 1) + "/state", "started 1 1\n");
  // Its lock held, as a runner or its command holds it.
  const int lock = open((directory + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  // A flock lock belongs to the open file, which the child shares after the fork, so the child
  // goes on holding it for as long as it lives.
  const pid_t holder = fork();
  if (holder == 0) {
    pause();
    _exit(0);
  }
  // Closing the test's copy does not release the lock, since the child's descriptor is still open.
  // From here on another process holds it, as in real use.
  close(lock);
  const PassReport report = pass();
  EXPECT_EQ(report.running, 1);
  EXPECT_EQ(runs(), 0);
  EXPECT_TRUE(fs::exists(directory + "/job"));
  // The lock goes when the last descriptor closes, so the child has to be ended and waited for
  // before the test leaves.
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
}

}  // namespace
