// Jobs written into a system's queue: whole or not at all, the modes of
// files and directories whatever the umask, names that are not reused,
// and how a failing write is reported.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "exec/spool_job.h"
#include "exec/work_file.h"
#include "files/files.h"
#include "support/tables_support.h"

using namespace tables_test;
using test_files::readFile;
namespace fs = std::filesystem;

namespace {

// The four sequence characters of a spool name for a number.
std::string sequenceText(unsigned long value) {
  const char *digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string text(4, '0');
  // Fills the text from its last character, the lowest digit, in base 62. For 1000 this gives 16 *
  // 62 + 8, so "00G8". Digits above the fourth are dropped, so numbers repeat after 62^4 =
  // 14776336.
  for (int i = 3; i >= 0; --i) {
    text[static_cast<size_t>(i)] = digits[value % 62];
    value /= 62;
  }
  return text;
}

// Looks at a link itself, not at its target. A missing path gives a value with bits above 07777,
// which equals no real mode, so a comparison with an expected mode fails instead of passing by
// chance.
mode_t modeOf(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : static_cast<mode_t>(-1);
}

// Runs the action in a child process that is not root (when the test is):
// permissions are enforced there. Returns the action's value, or -1.
int withoutRoot(const std::function<int()> &action) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The groups go first and the user last, because once the user id is given up the process may
    // no longer change the others. A failure ends with 99, so that the action never runs as root
    // by mistake.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
    // _exit skips the exit handlers and the test framework's own ending, which belong to the
    // parent. Only the low eight bits reach the parent, so the action has to return a value from 0
    // to 255.
    _exit(action());
  }
  int status = 0;
  // A signal may interrupt the wait without the child having ended, so the wait is repeated for
  // that error only.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SpoolJobTest : public TablesTest {
 protected:
  void SetUp() override {
    TablesTest::SetUp();
    spool = root + "/spool";
    applyConfiguration();  // the file helpers learn where the spool is
    // A known mask makes the modes of the files the tests prepare independent of the caller's
    // environment. The old one is kept for TearDown, since the mask belongs to the whole process.
    savedMask = umask(022);
  }
  void TearDown() override {
    umask(savedMask);
    // Directories a case made read-only must not stop the clean-up.
    std::error_code ignored;
    chmod(root.c_str(), 0700);
    // The iterator enters a directory only when it is incremented, so each directory is opened up
    // in the loop body before the walk goes into it. Links are passed over, because chmod would
    // follow them out of the tree.
    for (auto it = fs::recursive_directory_iterator(root, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored))
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) chmod(it->path().c_str(), 0700);
    TablesTest::TearDown();
  }

  // Every file below the spool but the sequence file, relative to it.
  std::set<std::string> spoolFiles() const {
    std::set<std::string> files;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(spool, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
      const std::string relative = it->path().string().substr(spool.size() + 1);
      // Directories are not counted, as a queue's directories may stay when its jobs are gone. The
      // sequence file is left out because it outlives the jobs that take numbers from it.
      if (!it->is_directory(ignored) && relative != ".sequence") files.insert(relative);
    }
    return files;
  }
  // Gives the full path at which a spool name of the system's queue lives, the same mapping the
  // code under test uses.
  std::string local(const std::string &name, const std::string &system = "dpeer") const {
    return spoolFilePath(system, name);
  }
  // Sets the number the next name starts from. The text is written as it stands, so a case can
  // also store something that is no number.
  void setSequence(const std::string &text) const { writeFile(spool + "/.sequence", text); }

  std::string spool;
  mode_t savedMask = 0;
};

TEST_F(SpoolJobTest, ACommittedJobIsWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "piped data\n", 11), 11);
  // With the writing end closed, the copy from the pipe meets the end of the data after these 11
  // bytes; otherwise it would wait for more.
  close(fds[1]);
  // The input is far longer than a small copy buffer and has a tail of its own, so a copy that
  // stops early or loses its end shows in the comparison.
  write("input", std::string(200000, 'x') + "end\n");
  const int file = open(path("input").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);

  std::string id;
  std::vector<std::string> data;
  {
    // The job lives in a block of its own, so the files are checked after its destructor has run:
    // what was committed must survive that.
    SpoolJob job("dpeer", 'N');
    // The three pieces take the three ways in: a text, a descriptor with a name prefix, and a
    // descriptor without one.
    data.push_back(job.addData(std::string_view("U root mynode\nC rmail bob\n")));
    data.push_back(job.addData(fds[0], "mynode"));
    data.push_back(job.addData(file));
    // Each data file gets one send request, in the order of the data, so request i can be compared
    // with data[i] below.
    for (const std::string &name : data)
      job.addRequest("S " + name + " " + name + " root -C " + name + " 0644");
    EXPECT_EQ(job.dataFiles(), data);
    ASSERT_TRUE(job.commit(id)) << job.message();
    EXPECT_EQ(job.failure(), SpoolFailure::none);
  }
  close(fds[0]);
  close(file);

  // The name is the kind, a dot, the system or prefix, the grade and four sequence characters.
  const std::regex dataName("D\\.dpeerN[0-9A-Za-z]{4}");
  EXPECT_TRUE(std::regex_match(data[0], dataName)) << data[0];
  EXPECT_TRUE(std::regex_match(data[1], std::regex("D\\.mynodeN[0-9A-Za-z]{4}"))) << data[1];
  EXPECT_TRUE(std::regex_match(data[2], dataName)) << data[2];
  EXPECT_TRUE(std::regex_match(id, std::regex("C\\.dpeerN[0-9A-Za-z]{4}"))) << id;

  // What the daemon finds: the work file and every file it sends, whole,
  // and nothing else (no temporary file).
  EXPECT_EQ(readFile(local(data[0])), "U root mynode\nC rmail bob\n");
  EXPECT_EQ(readFile(local(data[1])), "piped data\n");
  EXPECT_EQ(readFile(local(data[2])), std::string(200000, 'x') + "end\n");
  std::vector<WorkRequest> requests;
  ASSERT_TRUE(readWorkFile(local(id), requests));
  ASSERT_EQ(requests.size(), 3U);
  std::set<std::string> expected;
  for (size_t i = 0; i < data.size(); ++i) {
    EXPECT_EQ(requests[i].dataFile, data[i]);
    expected.insert(local(data[i]).substr(spool.size() + 1));
  }
  // Three data files and one work file make up the whole spool; a leftover temporary file would
  // make the sets differ.
  expected.insert(local(id).substr(spool.size() + 1));
  EXPECT_EQ(spoolFiles(), expected);
  // The last request is ended by a newline too, not only separated from the one before.
  EXPECT_EQ(readFile(local(id)).back(), '\n');
}

TEST_F(SpoolJobTest, NamesOfEachForm) {
  struct Case {
    const char *system;
    char grade;
    const char *prefix;
    const char *data, *work;  // patterns
  };
  // The name part is cut to eight characters, so "longsystemname" with grade z begins
  // "D.longsystz". An empty prefix means the system's name. A prefix changes the data names only,
  // while the work file keeps the system's.
  const Case cases[] = {
      {"dpeer", 'N', "", "D\\.dpeerN....", "C\\.dpeerN...."},
      {"dpeer", 'C', "mynode", "D\\.mynodeC....", "C\\.dpeerC...."},
      {"dpeer", '0', "averyverylongprefix", "D\\.averyver0....", "C\\.dpeer0...."},
      {"longsystemname", 'z', "", "D\\.longsystz....", "C\\.longsystz...."},
      {"a", 'A', "b", "D\\.bA....", "C\\.aA...."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.system) + " " + c.grade + " " + c.prefix);
    SpoolJob job(c.system, c.grade);
    const std::string data = job.addData(std::string_view("x"), c.prefix);
    // A name can be reserved without any data written for it, and the commit still succeeds.
    const std::string reserved = job.reserveName('X', c.prefix);
    job.addRequest("S " + data + " " + data + " root -C " + data + " 0644");
    std::string id;
    ASSERT_TRUE(job.commit(id)) << job.message();
    EXPECT_TRUE(std::regex_match(data, std::regex(c.data))) << data;
    EXPECT_TRUE(std::regex_match(id, std::regex(c.work))) << id;
    EXPECT_EQ(reserved.substr(0, 2), "X.");
    // Cutting two characters in front and four behind leaves the name and the grade, such as
    // "mynodeC" from "D.mynodeC0001". That part must be the same for a reserved name and a data
    // file, while kind and number differ.
    EXPECT_EQ(reserved.substr(2, reserved.size() - 6), data.substr(2, data.size() - 6));
    // The work file is found where the queue scan looks for it.
    EXPECT_TRUE(fs::is_regular_file(local(id, c.system))) << id;
    EXPECT_TRUE(fs::is_regular_file(local(data, c.system))) << data;
  }
}

TEST_F(SpoolJobTest, AJobGivenUpLeavesNothing) {
  {
    SpoolJob job("dpeer", 'N');
    EXPECT_FALSE(job.addData(std::string_view("one")).empty());
    EXPECT_FALSE(job.addData(std::string_view("two"), "mynode").empty());
    // Reserving hands out a name but leaves no file, which is why the count below is two and not
    // three.
    EXPECT_FALSE(job.reserveName('D').empty());
    job.addRequest("S a b root -C D.x 0644");
    EXPECT_EQ(spoolFiles().size(), 2U);
  }
  // The job went out of scope without a commit, and its destructor took both data files away.
  EXPECT_EQ(spoolFiles(), std::set<std::string>{});
}

TEST_F(SpoolJobTest, NamesOutsideTheQueueAreRefused) {
  // A system's name or a prefix that cannot make a name of the system's
  // queue: the job fails at once and writes nothing anywhere.
  struct Case {
    const char *system, *prefix;
  };
  const Case cases[] = {
      {"a/b", ""}, {"../../up", ""}, {"dpeer", "../../x"}, {"dpeer", "a/b"}, {"..", ""}, {"a b", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.system) + " " + c.prefix);
    {
      LogCapture capture;
      SpoolJob job(c.system, 'N');
      EXPECT_EQ(job.addData(std::string_view("x"), c.prefix), "");
      // A name that cannot be built is reported like a failure of input or output, and the commit
      // after it is refused.
      EXPECT_EQ(job.failure(), SpoolFailure::inputOutput);
      std::string id;
      EXPECT_FALSE(job.commit(id));
    }
    std::set<std::string> files;
    // The walk covers the whole test root and not just the spool, because a name such as
    // "../../up" would put its file outside. The sequence file is allowed, as taking a number may
    // create it.
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(root))
      if (!entry.is_directory() && entry.path() != spool + "/.sequence") files.insert(entry.path().string());
    EXPECT_EQ(files, std::set<std::string>{});
  }
}

TEST_F(SpoolJobTest, ModesWhateverTheUmask) {
  // A mask of 0777 strips every permission from a mode given to open or mkdir, so the expected
  // modes can come out only if they do not depend on the mask in force.
  for (const mode_t mask : {0000, 0022, 0027, 0077, 0777}) {
    SCOPED_TRACE(mask);
    // The queue is removed so that its directories are created again under each mask.
    fs::remove_all(spool + "/dpeer");
    umask(mask);
    SpoolJob job("dpeer", 'N');
    const std::string data = job.addData(std::string_view("data"));
    job.addRequest("S " + data + " " + data + " root -C " + data + " 0644");
    std::string id;
    const bool committed = job.commit(id);
    // The mask is put back before the first assertion, because a failing ASSERT leaves the test at
    // once.
    umask(022);
    ASSERT_TRUE(committed) << job.message();
    EXPECT_EQ(modeOf(local(data)), SpoolJob::FILE_MODE);
    EXPECT_EQ(modeOf(local(id)), SpoolJob::FILE_MODE);
    for (const char *directory : {"dpeer", "dpeer/D", "dpeer/C"})
      EXPECT_EQ(modeOf(spool + "/" + directory), SPOOL_DIRECTORY_MODE) << directory;
    EXPECT_EQ(modeOf(spool + "/.sequence"), 0660U);
  }
}

TEST_F(SpoolJobTest, TakenNamesAreSkippedNotReplaced) {
  const unsigned long start = 1000;
  setSequence(std::to_string(start) + "\n");
  const std::string takenData = local("D.dpeerN" + sequenceText(start));
  // The data file tries 1000, finds it taken and gets 1001. The work file then tries 1002, also
  // taken, and gets 1003. As text these are 00G8, 00G9, 00GA and 00GB.
  const std::string takenWork = local("C.dpeerN" + sequenceText(start + 2));
  writeFile(takenData, "another job's data\n");
  writeFile(takenWork, "another job's work\n");

  SpoolJob job("dpeer", 'N');
  const std::string data = job.addData(std::string_view("mine"));
  EXPECT_EQ(data, "D.dpeerN" + sequenceText(start + 1));
  job.addRequest("S " + data + " " + data + " root -C " + data + " 0644");
  std::string id;
  ASSERT_TRUE(job.commit(id)) << job.message();
  EXPECT_EQ(id, "C.dpeerN" + sequenceText(start + 3));
  // Both files that were in the way keep their content: a name in use is passed over, never
  // written to.
  EXPECT_EQ(readFile(takenData), "another job's data\n");
  EXPECT_EQ(readFile(takenWork), "another job's work\n");
  EXPECT_EQ(readFile(local(data)), "mine");
}

TEST_F(SpoolJobTest, EveryNameTakenIsNoFreeName) {
  const unsigned long start = 5000;
  setSequence(std::to_string(start) + "\n");
  // Every number from 5000 to 6999 is taken. The job must give up within these 2000 names, since a
  // longer search would find 7000 free.
  for (unsigned long n = start; n < start + 2000; ++n) writeFile(local("D.dpeerN" + sequenceText(n)), "");
  const std::set<std::string> before = spoolFiles();
  {
    SpoolJob job("dpeer", 'N');
    EXPECT_EQ(job.addData(std::string_view("mine")), "");
    EXPECT_EQ(job.failure(), SpoolFailure::noFreeName);
    EXPECT_NE(job.message().find("no free spool name for dpeer"), std::string::npos) << job.message();
    std::string id;
    EXPECT_FALSE(job.commit(id));
  }
  // The failed job's clean-up must not touch the files that held the names, since they belong to
  // other jobs.
  EXPECT_EQ(spoolFiles(), before);
}

TEST_F(SpoolJobTest, NamesAreNotReusedAcrossJobs) {
  std::set<std::string> names;
  size_t made = 0;
  for (int i = 0; i < 30; ++i) {
    SpoolJob job("dpeer", 'N');
    const std::string data = job.addData(std::string_view("x"));
    job.addRequest("S " + data + " " + data + " root -C " + data + " 0644");
    std::string id;
    ASSERT_TRUE(job.commit(id)) << job.message();
    // The numbers: one sequence for every kind of name.
    names.insert(data.substr(2));
    names.insert(id.substr(2));
    made += 2;
    // The queue is emptied before the next job: the names must still be new.
    fs::remove_all(spool + "/dpeer");
  }
  EXPECT_EQ(names.size(), made);

  // Jobs written at the same time take numbers of their own.
  SpoolJob a("dpeer", 'N'), b("dpeer", 'N');
  std::set<std::string> live;
  for (int i = 0; i < 20; ++i) {
    live.insert((i % 2 == 0 ? a : b).addData(std::string_view("x")));
    live.insert((i % 3 == 0 ? a : b).reserveName('D'));
  }
  // Twenty rounds with two names each give 40, if none is repeated. The next check rules out the
  // empty name, which stands for a failure.
  EXPECT_EQ(live.size(), 40U);
  EXPECT_EQ(live.count(""), 0U);
}

TEST_F(SpoolJobTest, ProcessesQueueingAtOnceGetDistinctNames) {
  constexpr int children = 4, jobsEach = 15;
  std::vector<pid_t> pids;
  for (int c = 0; c < children; ++c) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves only through _exit, so it never runs TearDown on the directory tree it
    // shares with the parent and the other children.
    if (pid == 0) {
      std::string out;
      for (int j = 0; j < jobsEach; ++j) {
        SpoolJob job("dpeer", 'N');
        const std::string data = job.addData(std::string_view("x"));
        job.addRequest("S " + data + " " + data + " root -C " + data + " 0644");
        std::string id;
        // An assertion would be recorded only in the child's memory and be lost, so the failure is
        // told by the exit status.
        if (!job.commit(id)) _exit(1);
        out += data + "\n" + id + "\n";
      }
      // The names go back to the parent through a file for each child, written before the exit and
      // read after all children have been waited for.
      writeFile(path("names" + std::to_string(c)), out);
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (const pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> names;
  for (int c = 0; c < children; ++c) {
    std::istringstream in(readFile(path("names" + std::to_string(c))));
    for (std::string line; std::getline(in, line);) {
      names.insert(line.substr(2));
      EXPECT_TRUE(fs::is_regular_file(local(line))) << line;
    }
  }
  // Four children with 15 jobs and two names a job make 120 names. The number of files is checked
  // as well, because a name used twice would also leave one file too few.
  EXPECT_EQ(names.size(), static_cast<size_t>(children * jobsEach * 2));
  EXPECT_EQ(spoolFiles().size(), static_cast<size_t>(children * jobsEach * 2));
}

TEST_F(SpoolJobTest, TheSequenceFile) {
  struct Case {
    const char *what;
    std::function<void()> prepare;
    const char *first;  // the first data file's sequence characters, or nullptr: any
    const char *second;
  };
  // This file lies beside the spool, so emptying the spool between cases does not remove it.
  const std::string other = path("other");
  // Four characters in base 62 span the numbers 0 to 14776335. So 4711 is 1 * 3844 + 13 * 62 + 61,
  // "01Dz", and the next is "01E0". The last number is "zzzz", followed by "0000", and 14776337 is
  // taken modulo 14776336, which gives 1.
  const Case cases[] = {
      {"a new spool starts anywhere", [] {}, nullptr, nullptr},
      {"a number", [this] { setSequence("4711\n"); }, "01Dz", "01E0"},
      {"the last number wraps to the first", [this] { setSequence("14776335\n"); }, "zzzz", "0000"},
      {"a number beyond the span", [this] { setSequence("14776337\n"); }, "0001", "0002"},
      {"junk", [this] { setSequence("junk\n"); }, nullptr, nullptr},
      {"empty", [this] { setSequence(""); }, nullptr, nullptr},
      {"a symbolic link is not followed",
       [this, other] {
         writeFile(other, "4711\n");
         fs::create_symlink(other, spool + "/.sequence");
       },
       nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty spool, so the sequence file is there only if the case
    // prepares one.
    fs::remove_all(spool);
    fs::create_directories(spool);
    c.prepare();
    SpoolJob job("dpeer", 'N');
    const std::string first = job.addData(std::string_view("1"));
    const std::string second = job.addData(std::string_view("2"));
    ASSERT_TRUE(std::regex_match(first, std::regex("D\\.dpeerN[0-9A-Za-z]{4}"))) << first;
    ASSERT_TRUE(std::regex_match(second, std::regex("D\\.dpeerN[0-9A-Za-z]{4}"))) << second;
    EXPECT_NE(first, second);
    if (c.first != nullptr) {
      // The eight characters of "D.dpeerN" come before the sequence.
      EXPECT_EQ(first.substr(8), c.first);
    }
    if (c.second != nullptr) {
      EXPECT_EQ(second.substr(8), c.second);
    }
  }
  // The number is not stored through the link: the file it points to is unchanged.
  EXPECT_EQ(readFile(other), "4711\n");
}

TEST_F(SpoolJobTest, AFailedCommitLeavesNothing) {
  // Where the queue's work directory should be, a file: the data files
  // are placed, the work file cannot be.
  writeFile(spool + "/dpeer/C", "in the way\n");
  {
    SpoolJob job("dpeer", 'N');
    const std::string data = job.addData(std::string_view("data"));
    ASSERT_FALSE(data.empty()) << job.message();
    job.addRequest("S " + data + " " + data + " root -C " + data + " 0644");
    std::string id;
    EXPECT_FALSE(job.commit(id));
    EXPECT_EQ(job.failure(), SpoolFailure::inputOutput);
    EXPECT_NE(job.message().find("cannot place"), std::string::npos) << job.message();
  }
  // Only the file in the way is left, so the data file already placed has been taken back.
  EXPECT_EQ(spoolFiles(), std::set<std::string>{"dpeer/C"});
}

TEST_F(SpoolJobTest, AFailedWriteIsReportedAndLeavesNothing) {
  int sources[2];
  ASSERT_EQ(pipe(sources), 0);
  // The writing end stays open as a source. Reading from it fails, because that descriptor is not
  // open for reading.
  close(sources[0]);
  // A directory can be opened for reading, but read on it fails, so the error comes in the middle
  // of the copy and not at the open.
  const int directory = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  const std::string file = path("afile");
  write("afile", "not a directory\n");
  struct Case {
    const char *what;
    std::string spoolThen;  // the spool of the failing write; empty: the same
    int fd;                 // the data's source; -1: a text
    std::string message;
  };
  const Case cases[] = {
      {"the spool is a file", file, -1, "cannot create a file in " + file},
      {"the spool lies below a file", file + "/spool", -1, "cannot create a file in"},
      {"the data's source is a directory", "", directory, "cannot copy the data into the spool"},
      {"the data's source cannot be read", "", sources[1], "cannot copy the data into the spool"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    {
      SpoolJob job("dpeer", 'N');
      // The first piece succeeds, so each failure meets a job that already owns a file and has to
      // remove it.
      EXPECT_FALSE(job.addData(std::string_view("first")).empty()) << job.message();
      // The spool is moved for the one failing write only. It is put back before the checks, so
      // that spoolFiles and the next case see the real one.
      if (!c.spoolThen.empty()) node.spooldir = pooled(c.spoolThen);
      const std::string name = c.fd >= 0 ? job.addData(c.fd) : job.addData(std::string_view("second"));
      node.spooldir = pooled(spool);
      EXPECT_EQ(name, "");
      EXPECT_EQ(job.failure(), SpoolFailure::inputOutput);
      EXPECT_NE(job.message().find(c.message), std::string::npos) << job.message();
      // A failure is final: nothing more goes in, nothing is committed.
      EXPECT_EQ(job.addData(std::string_view("third")), "");
      job.addRequest("S a b root -C D.x 0644");
      std::string id;
      EXPECT_FALSE(job.commit(id));
      // The later calls were refused without replacing the kind of the first failure.
      EXPECT_EQ(job.failure(), SpoolFailure::inputOutput);
    }
    EXPECT_EQ(spoolFiles(), std::set<std::string>{});
    EXPECT_EQ(readFile(file), "not a directory\n");
  }
  close(directory);
  close(sources[1]);
}

TEST_F(SpoolJobTest, ASpoolThisUserCannotWriteIsNotPermitted) {
  // The way to the spool is open to anybody; what the user may not write
  // into differs from case to case.
  chmod(root.c_str(), 0755);
  chmod(spool.c_str(), 0755);
  const std::string queueDirectory = spool + "/dpeer/D";
  fs::create_directories(queueDirectory);
  struct Case {
    const char *what;
    mode_t spoolMode, queueMode;
    const char *message;
  };
  // The two modes stop the work at different steps: in the first case no file can be created in
  // the spool, in the second it is created there but cannot be moved to its queue directory.
  const Case cases[] = {
      {"a read-only spool", 0555, 0777, "cannot create a file in"},
      {"a read-only queue directory", 0777, 0555, "cannot place"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    chmod(spool.c_str(), c.spoolMode);
    // The directory between the two is kept open to all, so that only the one under test can
    // refuse.
    chmod((spool + "/dpeer").c_str(), 0777);
    chmod(queueDirectory.c_str(), c.queueMode);
    // Root is not held back by permission bits, so the job runs in the child. The values 10 and 11
    // tell a write that wrongly succeeded and a wrong message apart; otherwise the kind of failure
    // comes back.
    const int failure = withoutRoot([&c] {
      SpoolJob job("dpeer", 'N');
      if (!job.addData(std::string_view("data")).empty()) return 10;
      if (job.message().find(c.message) == std::string::npos) return 11;
      return static_cast<int>(job.failure());
    });
    EXPECT_EQ(failure, static_cast<int>(SpoolFailure::notPermitted));
    EXPECT_EQ(spoolFiles(), std::set<std::string>{});
  }
}

TEST(SpoolFailureOf, ErrorsByWhatTheCallerCanDo) {
  struct Case {
    int error;
    SpoolFailure failure;
  };
  // Shortages of space, quota, descriptors or memory can pass and are temporary. Missing rights
  // and a read-only file system are not permitted, an existing file means no free name, and the
  // other errors listed are input or output failures.
  const Case cases[] = {
      {0, SpoolFailure::none},
      {ENOSPC, SpoolFailure::temporary},
      {EDQUOT, SpoolFailure::temporary},
      {EMFILE, SpoolFailure::temporary},
      {ENFILE, SpoolFailure::temporary},
      {ENOMEM, SpoolFailure::temporary},
      {EACCES, SpoolFailure::notPermitted},
      {EPERM, SpoolFailure::notPermitted},
      {EROFS, SpoolFailure::notPermitted},
      {EEXIST, SpoolFailure::noFreeName},
      {EIO, SpoolFailure::inputOutput},
      {ENOTDIR, SpoolFailure::inputOutput},
      {EISDIR, SpoolFailure::inputOutput},
      {ELOOP, SpoolFailure::inputOutput},
  };
  for (const Case &c : cases) EXPECT_EQ(spoolFailureOf(c.error), c.failure) << strerror(c.error);
}

}  // namespace
