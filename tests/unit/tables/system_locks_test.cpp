// System locks: names, content, contention between processes, takeover
// after a holder died, and two holders in one process.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "session/conversation.h"
#include "config/config_file.h"
#include "support/dates.h"
#include "tables/host_status_file.h"
#include "tables/system_locks.h"
#include "log/log.h"
#include "support/session_support.h"

using namespace session_test;

namespace {

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class LockTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    node.options[F_MULTITASK] = 1;
    applyConfiguration();
  }
  std::string lockDir() const { return path("spool/locks.lck"); }
};

// In a forked child: tries the lock through a holder of its own.
int lockInChild(const char *name) {
  SystemLock lock;
  return lock.lock(name, 0x0400) ? 1 : 0;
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
      SystemLock lock;
      const char result = lock.lock(lockName.c_str(), 0x0400) ? 'y' : 'n';
      if (write(ready[1], &result, 1) != 1) return 3;
      char none;
      if (read(release[0], &none, 1) < 0) return 4;  // end of file: released
      lock.unlock();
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

// Daemons that a service manager starts per call overlap whether or not
// "multitask" is set: a system is locked either way, so that two calls
// from one system never receive (or run) the same job twice.
TEST_F(LockTest, SystemsAreLockedWithoutMultitaskToo) {
  node.options[F_MULTITASK] = 0;
  applyConfiguration();
  SystemLock lock;
  ASSERT_TRUE(lock.lock("sysa", 0x0400));
  EXPECT_TRUE(lock.held());
  EXPECT_TRUE(std::filesystem::exists(lockDir() + "/sysa.LCK"));
  EXPECT_EQ(waitChild(startChild([] { return lockInChild("sysa"); })), 0);
  lock.unlock();
  EXPECT_FALSE(std::filesystem::exists(lockDir() + "/sysa.LCK"));
  EXPECT_EQ(waitChild(startChild([] { return lockInChild("sysa"); })), 1);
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
  SystemLock lock;
  EXPECT_FALSE(lock.lock("a/b", 0x0400));
}

TEST_F(LockTest, ContentLineAndUnlockRemovesFile) {
  SystemLock lock;
  ASSERT_TRUE(lock.lock("sysa", 0x0400));
  EXPECT_TRUE(lock.held());
  const std::string file = lockDir() + "/sysa.LCK";
  const std::string content = readFile(file);
  const std::regex line("sysa locked by process " + std::to_string(getpid()) +
                        " at [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\n");
  EXPECT_TRUE(std::regex_match(content, line)) << content;
  lock.unlock();
  EXPECT_FALSE(lock.held());
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(LockTest, SecondProcessIsRefusedUntilTheHolderUnlocks) {
  Holder holder;
  holder.start("verylongname1");
  const std::string file = lockDir() + "/verylong.LCK";
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  SystemLock lock;
  {
    LogCapture log(1);
    // Same first eight characters: the same lock.
    EXPECT_FALSE(lock.lock("verylongname2", 0x0400));
    EXPECT_TRUE(log.has("System verylongname2 already locked since " + shortDate(st.st_mtime))) << log.text();
    EXPECT_FALSE(lock.held());
  }
  holder.finish();
  EXPECT_TRUE(lock.lock("verylongname2", 0x0400));
  lock.unlock();
}

TEST_F(LockTest, LockOfADeadHolderIsTakenOverSilently) {
  Holder holder;
  holder.start("sysa");
  holder.kill9();
  const std::string file = lockDir() + "/sysa.LCK";
  ASSERT_TRUE(std::filesystem::exists(file));  // left behind
  LogCapture log(5);
  SystemLock lock;
  ASSERT_TRUE(lock.lock("sysa", 0x0400));
  EXPECT_FALSE(log.has("already locked")) << log.text();
  EXPECT_NE(readFile(file).find("by process " + std::to_string(getpid()) + " "), std::string::npos);
  lock.unlock();
}

// Whoever may write the spool can leave something at a lock's name; what
// no running process holds is taken over (removed and made anew, a link
// never followed), what is held stays locked, and the other systems are
// locked and served as ever.
TEST_F(LockTest, SquattedLockFilesAreTakenOverUnlessHeld) {
  const std::string file = lockDir() + "/sysa.LCK";
  const std::string outside = path("outside");
  const bool root = geteuid() == 0;
  struct Case {
    const char *what;
    std::function<bool()> make;  // false: the case cannot be made here
    const char *said;            // the one log line; nullptr: taken silently
  };
  const Case cases[] = {
      {"garbage content and a dead holder", [&] { return writeFile(file, "\x01\x02 not a lock\n"), true; },
       nullptr},
      {"a symbolic link out of the spool", [&] { return symlink(outside.c_str(), file.c_str()) == 0; },
       "was no lock file (a symbolic link): removed"},
      {"a directory", [&] { return mkdir(file.c_str(), 0700) == 0; },
       "was no lock file (a directory): removed"},
      {"a pipe", [&] { return mkfifo(file.c_str(), 0600) == 0; },
       "was no lock file (not a regular file): removed"},
      {"a file of another user, unreadable",
       [&] {
         writeFile(file, "sysa locked by process 1\n");
         return !root && chmod(file.c_str(), 0) == 0;
       },
       "held by no process, could not be opened (Permission denied): removed"},
      {"a file of another user, as root",
       [&] {
         writeFile(file, "sysa locked by process 1\n");
         return root && chown(file.c_str(), 4242, 4242) == 0 && chmod(file.c_str(), 0600) == 0;
       },
       nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::create_directories(lockDir());
    writeFile(outside, "keep");
    if (!c.make()) {
      std::error_code ignored;
      std::filesystem::remove_all(file, ignored);
      continue;
    }
    LogCapture log(1);
    SystemLock lock;
    ASSERT_TRUE(lock.lock("sysa", 0x0400)) << log.text();
    const std::string text = log.text();
    if (c.said != nullptr) {
      EXPECT_EQ(count(text, c.said), 1u) << text;
    }
    EXPECT_FALSE(log.has("already locked")) << text;
    EXPECT_FALSE(std::filesystem::is_symlink(file));
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
    EXPECT_NE(readFile(file).find("by process " + std::to_string(getpid()) + " "), std::string::npos);
    EXPECT_EQ(readFile(outside), "keep");
    lock.unlock();
  }
}

TEST_F(LockTest, ASquatterThatHoldsItsFileLocksThatSystemOnly) {
  // A directory that is not empty cannot be judged nor removed: that name
  // stays locked, with one line; another system is locked as ever.
  const std::string file = lockDir() + "/sysa.LCK";
  std::filesystem::create_directories(file + "/inside");
  {
    LogCapture log(1);
    SystemLock lock;
    EXPECT_FALSE(lock.lock("sysa", 0x0400));
    SystemLock other;
    EXPECT_TRUE(other.lock("sysb", 0x0400));
    other.unlock();
    const std::string text = log.text();
    EXPECT_EQ(count(text, "LockSystem: Cannot judge lock file " + file), 1u) << text;
  }
  std::filesystem::remove_all(file);
  // A file some live process holds, even one this process cannot open,
  // stays locked.
  Holder holder;
  holder.start("sysa");
  if (geteuid() != 0) chmod(file.c_str(), 0);
  {
    LogCapture log(1);
    SystemLock lock;
    EXPECT_FALSE(lock.lock("sysa", 0x0400));
    EXPECT_TRUE(log.has("System sysa already locked since")) << log.text();
  }
  holder.finish();
}

TEST_F(LockTest, SecondLockThroughOneHolderIsFatal) {
  SystemLock lock;
  EXPECT_EXIT(
      {
        lock.lock("sysa", 0x0400);
        lock.lock("sysb", 0x0400);
      },
      ::testing::ExitedWithCode(69),
      "LockSystem: Attempt to lock sysb with lock file .*sysa.LCK already open");
  EXPECT_EXIT(lock.unlock(), ::testing::ExitedWithCode(69), "UnlockSystem: No lock held");
}

TEST_F(LockTest, HeldLockStaysInForceWhileTheStatusLockIsTaken) {
  SystemLock conversation;
  ASSERT_TRUE(conversation.lock("sysa", 0x0400));
  const std::string file = lockDir() + "/sysa.LCK";
  struct stat before;
  ASSERT_EQ(stat(file.c_str(), &before), 0);

  SystemLock status;
  ASSERT_TRUE(status.lock("*status", 0x2000));
  EXPECT_TRUE(conversation.held());
  EXPECT_EQ(conversation.fileName(), file);
  // Another process still cannot take the conversation's lock.
  const pid_t other = startChild([] { return lockInChild("sysa"); });
  EXPECT_EQ(waitChild(other), 0);
  status.unlock();
  EXPECT_FALSE(status.held());
  EXPECT_TRUE(status.fileName().empty());
  EXPECT_TRUE(conversation.held());
  EXPECT_EQ(conversation.fileName(), file);

  struct stat after;
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  const pid_t again = startChild([] { return lockInChild("sysa"); });
  EXPECT_EQ(waitChild(again), 0);
  conversation.unlock();
  EXPECT_FALSE(conversation.held());
}

// The status file is written under its own lock while a conversation's
// lock is held, and that lock stays as it was.
TEST_F(LockTest, StatusFileIsWrittenWhileAConversationLockIsHeld) {
  write("systems", "sysa Any modem 38400 555 g\n");
  write("permissn", "MACHINE=sysa\n");
  loadTables();
  SystemLock conversation;
  ASSERT_TRUE(conversation.lock("sysa", 0x0400));
  const std::string file = lockDir() + "/sysa.LCK";
  writeHostStatus();
  EXPECT_TRUE(std::filesystem::exists(hostStatusFileName()));
  EXPECT_TRUE(conversation.held());
  EXPECT_TRUE(std::filesystem::exists(file));
  const pid_t other = startChild([] { return lockInChild("sysa"); });
  EXPECT_EQ(waitChild(other), 0);
  // The status lock went with its file.
  EXPECT_FALSE(std::filesystem::exists(makeLockName("*status", 0x2000)));
  conversation.unlock();
}

// A holder that goes away while holding releases the lock as a holder
// that ended would: the file stays and is taken over silently.
TEST_F(LockTest, HolderGoneWhileHoldingReleasesTheLock) {
  const std::string file = lockDir() + "/sysa.LCK";
  {
    SystemLock gone;
    ASSERT_TRUE(gone.lock("sysa", 0x0400));
  }
  EXPECT_TRUE(std::filesystem::exists(file));
  const pid_t other = startChild([] { return lockInChild("sysa"); });
  EXPECT_EQ(waitChild(other), 1);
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
      SystemLock lock;
      while (!lock.lock("sysa", 0x0400)) usleep(50);
      const int value = std::stoi(readFile(counter));
      usleep(20);
      writeFile(counter, std::to_string(value + 1));
      lock.unlock();
    }
    return 0;
  };
  pid_t workers[3];
  for (pid_t &pid : workers) pid = startChild(worker);
  for (const pid_t pid : workers) EXPECT_EQ(waitChild(pid, 120), 0);
  EXPECT_EQ(readFile(counter), std::to_string(3 * rounds));
}

}  // namespace
