// System locks: names, content, contention between processes, takeover
// after a holder died, and moving a held lock aside.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "session/conversation.h"
#include "config/config_file.h"
#include "support/dates.h"
#include "tables/system_locks.h"
#include "log/log.h"
#include "support/session_support.h"

using namespace session_test;

namespace {

class LockTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    node.options[F_MULTITASK] = 1;
    applyConfiguration();
  }
  std::string lockDir() const { return path("spool/locks.lck"); }
};

// In a forked child: forgets the parent's lock slot, then tries the lock.
int lockInChild(const char *name) {
  LockRecord inherited;
  saveLock(inherited);
  return LockSystem(name, 0x0400) ? 1 : 0;
}

// A child that takes a lock, reports on a pipe and then waits for the
// parent to close the other pipe before unlocking (or is killed).
struct Holder {
  pid_t pid = -1;
  int ready[2] = {-1, -1};
  int release[2] = {-1, -1};

  void start(const char *name) {
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const std::string lockName = name;
    pid = startChild([this, lockName] {
      close(ready[0]);
      close(release[1]);
      debugLevel = 0;
      const char result = LockSystem(lockName.c_str(), 0x0400) ? 'y' : 'n';
      if (write(ready[1], &result, 1) != 1) return 3;
      char none;
      if (read(release[0], &none, 1) < 0) return 4;  // end of file: released
      UnlockSystem();
      return 0;
    });
    close(ready[1]);
    close(release[0]);
    char result = 0;
    ASSERT_EQ(read(ready[0], &result, 1), 1);
    ASSERT_EQ(result, 'y');
  }
  void finish() {
    close(release[1]);
    EXPECT_EQ(waitChild(pid), 0);
    close(ready[0]);
  }
  void kill9() {
    kill(pid, SIGKILL);
    EXPECT_EQ(waitChild(pid), 128 + SIGKILL);
    close(release[1]);
    close(ready[0]);
  }
};

TEST_F(LockTest, WithoutMultitaskNoFilesAreUsed) {
  node.options[F_MULTITASK] = 0;
  applyConfiguration();
  EXPECT_TRUE(LockSystem("sysa", 0x0400));
  EXPECT_TRUE(LockSystem("sysb", 0x0400));  // no "already open" either
  EXPECT_FALSE(systemLocked);
  UnlockSystem();
  UnlockSystem();
  EXPECT_FALSE(std::filesystem::exists(lockDir()));
}

TEST_F(LockTest, FileNamesBySuffixAndFirstEightCharacters) {
  const struct {
    const char *name;
    uint32_t program;
    const char *file;  // under locks.lck
  } cases[] = {
      {"sysa", 0x0400, "sysa.LCK"},
      {"sysa", 0x2000, "sysa.LCS"},
      {"sysa", 0x0385, "sysa.LCN"},
      {"sysa", 0x4000, "sysa.LCX"},
      {"sysa", 0x0001, "sysa.LCZ"},
      {"verylongname", 0x0400, "verylong.LCK"},
      {"verylongother", 0x0400, "verylong.LCK"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(makeLockName(c.name, c.program), lockDir() + "/" + c.file);
  }
  // The status lock's name is made a valid file name by the import mapping.
  const std::string status = makeLockName("*status", 0x2000);
  EXPECT_EQ(status.rfind(lockDir() + "/", 0), 0u) << status;
  EXPECT_EQ(status.find('*'), std::string::npos) << status;
  // A name that would reach another directory names no lock.
  LogCapture log(0);
  EXPECT_EQ(makeLockName("../x", 0x0400), "");
  EXPECT_FALSE(LockSystem("a/b", 0x0400));
}

TEST_F(LockTest, ContentLineAndUnlockRemovesFile) {
  ASSERT_TRUE(LockSystem("sysa", 0x0400));
  EXPECT_TRUE(systemLocked);
  const std::string file = lockDir() + "/sysa.LCK";
  const std::string content = readFile(file);
  const std::regex line("sysa locked by process " + std::to_string(getpid()) +
                        " at [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\n");
  EXPECT_TRUE(std::regex_match(content, line)) << content;
  UnlockSystem();
  EXPECT_FALSE(systemLocked);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(LockTest, SecondProcessIsRefusedUntilTheHolderUnlocks) {
  Holder holder;
  holder.start("verylongname1");
  const std::string file = lockDir() + "/verylong.LCK";
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  {
    LogCapture log(1);
    // Same first eight characters: the same lock.
    EXPECT_FALSE(LockSystem("verylongname2", 0x0400));
    EXPECT_TRUE(log.has("System verylongname2 already locked since " + shortDate(st.st_mtime))) << log.text();
    EXPECT_FALSE(systemLocked);
  }
  holder.finish();
  EXPECT_TRUE(LockSystem("verylongname2", 0x0400));
  UnlockSystem();
}

TEST_F(LockTest, LockOfADeadHolderIsTakenOverSilently) {
  Holder holder;
  holder.start("sysa");
  holder.kill9();
  const std::string file = lockDir() + "/sysa.LCK";
  ASSERT_TRUE(std::filesystem::exists(file));  // left behind
  LogCapture log(5);
  ASSERT_TRUE(LockSystem("sysa", 0x0400));
  EXPECT_FALSE(log.has("already locked")) << log.text();
  EXPECT_NE(readFile(file).find("by process " + std::to_string(getpid()) + " "), std::string::npos);
  UnlockSystem();
}

TEST_F(LockTest, SecondLockInOneProcessIsFatal) {
  EXPECT_EXIT(
      {
        LockSystem("sysa", 0x0400);
        LockSystem("sysb", 0x0400);
      },
      ::testing::ExitedWithCode(69),
      "LockSystem: Attempt to lock sysb with lock file .*sysa.LCK already open");
  EXPECT_EXIT(UnlockSystem(), ::testing::ExitedWithCode(69), "UnlockSystem: No lock held");
}

TEST_F(LockTest, SavedLockStaysInForceWhileTheStatusLockIsTaken) {
  ASSERT_TRUE(LockSystem("sysa", 0x0400));
  const std::string file = lockDir() + "/sysa.LCK";
  struct stat before;
  ASSERT_EQ(stat(file.c_str(), &before), 0);

  LockRecord saved;
  saveLock(saved);
  EXPECT_FALSE(systemLocked);
  EXPECT_TRUE(heldLockName().empty());
  ASSERT_TRUE(LockSystem("*status", 0x2000));
  // Another process still cannot take the parked lock.
  const pid_t other = startChild([] { return lockInChild("sysa"); });
  EXPECT_EQ(waitChild(other), 0);
  UnlockSystem();
  restoreLock(saved);
  EXPECT_TRUE(systemLocked);
  EXPECT_EQ(heldLockName(), file);

  struct stat after;
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  const pid_t again = startChild([] { return lockInChild("sysa"); });
  EXPECT_EQ(waitChild(again), 0);
  UnlockSystem();

  // Restoring a record without a lock leaves the slot empty.
  LockRecord none;
  saveLock(none);
  restoreLock(none);
  EXPECT_FALSE(systemLocked);
}

// Three processes lock, bump a counter kept in a file (read, pause, write) and
// unlock, many times over: a lock that ever admitted two at once (for
// example around an unlock that deletes the file) loses increments.
TEST_F(LockTest, LockExcludesUnderContention) {
  const std::string counter = path("counter");
  writeFile(counter, "0");
  constexpr int rounds = 200;
  auto worker = [counter] {
    debugLevel = -1;
    for (int i = 0; i < rounds; ++i) {
      while (!LockSystem("sysa", 0x0400)) usleep(50);
      const int value = std::stoi(readFile(counter));
      usleep(20);
      writeFile(counter, std::to_string(value + 1));
      UnlockSystem();
    }
    return 0;
  };
  pid_t workers[3];
  for (pid_t &pid : workers) pid = startChild(worker);
  for (const pid_t pid : workers) EXPECT_EQ(waitChild(pid, 120), 0);
  EXPECT_EQ(readFile(counter), std::to_string(3 * rounds));
}

}  // namespace
