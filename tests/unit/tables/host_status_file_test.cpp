// The host status file: its byte layout, loading and merging, statistics of
// a conversation, and updates by several processes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>

#include "session/session.h"
#include "config/config_file.h"
#include "session/session_stats.h"
#include "tables/hosts.h"
#include "tables/host_status_file.h"
#include "log/log.h"
#include "support/session_support.h"

using namespace session_test;

namespace {

// Appends the low byte first, the order the status file uses for its lengths: 42 becomes 2A 00 and
// 60000 becomes 60 EA. Only 16 bits are kept, so a larger value would wrap without notice.
void putU16(std::string &out, unsigned v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

// Low byte first again, so 720000000 (0x2AEA5400) is stored as 00 54 EA 2A. The cast to unsigned
// keeps the shifts free of sign extension for a negative value.
void putI32(std::string &out, int32_t v) {
  for (int shift = 0; shift < 32; shift += 8)
    out += static_cast<char>((static_cast<uint32_t>(v) >> shift) & 0xFF);
}

// Builds the start of a status file: both text lengths come first, then the two texts without
// terminators, then the start time of the statistics. The first two bytes are therefore the
// product length, which CorruptLengthsDoNotOverrun overwrites.
std::string header(int32_t since, const std::string &product = productName,
                   const std::string &version = versionText) {
  std::string out;
  putU16(out, static_cast<unsigned>(product.size()));
  putU16(out, static_cast<unsigned>(version.size()));
  out += product + version;
  putI32(out, since);
  return out;
}

// Builds one host's record: name length, block length, name, statistics block. The length field
// and the bytes appended always agree, because a blockLength below the serialized size cuts the
// block and a larger one pads it with 'x'. With 50 instead of 42, eight bytes of padding follow
// the real fields.
std::string record(const std::string &name, const HostStats &stats, size_t blockLength = HOST_STATS_SIZE) {
  std::string out;
  putU16(out, static_cast<unsigned>(name.size()));
  putU16(out, static_cast<unsigned>(blockLength));
  out += name;
  const auto block = serializeHostStats(stats);
  std::string bytes(reinterpret_cast<const char *>(block.data()), block.size());
  bytes.resize(blockLength, 'x');
  return out + bytes;
}

// Gives the numeric fields different offsets from base, so that two fields swapped in the layout
// or in a merge show up as a wrong number. For example, sample(100, ...) has bytesSent 105 and
// sample(1, ...) has filesSent 4.
HostStats sample(uint32_t base, HostStatusCode status) {
  HostStats s;
  s.lastAttempt = 700000000 + static_cast<int32_t>(base);
  s.lastConnect = 700000000 + static_cast<int32_t>(base) - 5;
  s.calls = base + 1;
  s.connectSeconds = base + 2;
  s.filesSent = base + 3;
  s.filesReceived = base + 4;
  s.bytesSent = base + 5;
  s.bytesReceived = base + 6;
  s.errors = base + 7;
  s.packets = base + 8;
  s.status = status;
  return s;
}

// Leaves all fields but the status at their defaults, which is what a host without any calls is
// expected to have in the file.
HostStats idle(HostStatusCode status) {
  HostStats s;
  s.status = status;
  return s;
}

class HostStatusTest : public SessionTest {
 protected:
  // The three hosts must be in the tables before a test loads a status file, since records for
  // unknown hosts are purged. Expected files list them in the order given here.
  void SetUp() override {
    SessionTest::SetUp();
    write("systems", "sysa Any\nsysb Any\nsysc Any\n");
    write("passwd", "uucp:pw:1:1:UUCP\n");
    write("permissn", "MACHINE=sysa:sysb:sysc\n");
    loadTables();
    file = path("hostatus");
  }
  // Looks the entry up anew on each call, so a test that resets and reloads the host table does
  // not go on using an entry from before.
  HostEntry *host(const char *name) { return CHECK_REAL(name); }
  std::string file;
};

// Nothing is added between load and write, so any difference in the bytes comes from reading,
// merging or writing. This also pins the record order and the since time, which must be carried
// over and not renewed.
TEST_F(HostStatusTest, FileRoundTripsByteForByte) {
  const std::string original = header(720000000) +
                               record("sysa", sample(10, HostStatusCode::lastCallSucceeded)) +
                               record("sysb", sample(100, HostStatusCode::dialFailed)) +
                               record("sysc", sample(1000, HostStatusCode::neverCalled));
  writeFile(file, original);
  HostStatus();
  EXPECT_EQ(statsSince, 720000000);
  EXPECT_EQ(host("sysb")->stats.bytesSent, 105u);
  EXPECT_EQ(host("sysb")->stats.status, HostStatusCode::dialFailed);
  writeHostStatus();
  EXPECT_EQ(readFile(file), original);
}

TEST_F(HostStatusTest, NewFileIsReadableByTheGroupOnly) {
  writeHostStatus();
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that stat also returns in st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(HostStatusTest, CalledThisRunIsWrittenAsLastCallSucceeded) {
  host("sysa")->stats.status = HostStatusCode::calledThisRun;
  writeHostStatus();
  const std::string bytes = readFile(file);
  // No HostStatus() call came before the write, so no start time is known and the header holds 0.
  const std::string expected = header(0) + record("sysa", idle(HostStatusCode::lastCallSucceeded)) +
                               record("sysb", idle(HostStatusCode::neverCalled)) +
                               record("sysc", idle(HostStatusCode::neverCalled));
  EXPECT_EQ(bytes, expected);
  // The status is translated only in the bytes written; the entry in memory must still tell that
  // the host was called in this run.
  EXPECT_EQ(host("sysa")->stats.status, HostStatusCode::calledThisRun);
}

TEST_F(HostStatusTest, FirstWriteHoldsZeroSinceAndTheNextLoadTakesNow) {
  ASSERT_FALSE(std::filesystem::exists(file));
  writeHostStatus();
  ASSERT_TRUE(std::filesystem::exists(file));
  // Only the header is compared here; the host records follow it.
  EXPECT_EQ(readFile(file).substr(0, header(0).size()), header(0));
  resetHostStatus();
  // Taken before the load, so the comparison holds even if the second changes in between.
  const time_t before = time(nullptr);
  HostStatus();
  EXPECT_GE(statsSince, before);
}

TEST_F(HostStatusTest, FileInSpoolDirectoryIsMovedOnFirstLoad) {
  const std::string old = path("spool/hostatus");
  writeFile(old, header(720000000) + record("sysa", sample(1, HostStatusCode::wrongTime)));
  HostStatus();
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_TRUE(std::filesystem::exists(file));
  // sample(1, ...) has filesSent 1 + 3 = 4, which shows that the figures were read as well as the
  // file moved.
  EXPECT_EQ(host("sysa")->stats.filesSent, 4u);
}

// statedir: the file is written there (the directory made when missing);
// a file an earlier version left in the configuration directory is read
// where it lies and its figures go to the state directory with the next
// write; one in the spool is moved there; the state directory's own file
// wins over both.
TEST_F(HostStatusTest, StateDirectoryHoldsTheFile) {
  struct Case {
    const char *name;
    const char *statedir;  // below root; nullptr: unset
    const char *oldFile;   // a file left there before, below root; nullptr: none
    bool stateFileBefore;  // the state directory already has one (sysa: 7 files sent)
    uint32_t filesSent;    // sysa's after the load
    bool oldFileStays;
  };
  // The number of files sent tells which file was read: 0 means none, 4 the old file and 7 the
  // state directory's own.
  const Case cases[] = {
      {"default", nullptr, nullptr, false, 0, false},
      {"new directory", "var/state", nullptr, false, 0, false},
      {"left in confdir", "state", "hostatus", false, 4, true},
      {"left in the spool", "state", "spool/hostatus", false, 4, false},
      {"state file wins", "state", "hostatus", true, 7, true},
  };
  // The rounds share one root directory, so each begins by removing the files and directories of
  // the previous one and by resetting the host table, which would otherwise still hold its
  // figures.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path("var"));
    std::filesystem::remove_all(path("state"));
    std::filesystem::remove(path("hostatus"));
    std::filesystem::remove(path("spool/hostatus"));
    resetHostTable();
    loadTables();
    resetHostStatus();
    // The path is a temporary string, so the configuration gets a heap copy. The test owns it and
    // frees it at the end of the round; free() accepts the null pointer of the first case.
    node.statedir = c.statedir != nullptr ? strdup(path(c.statedir).c_str()) : nullptr;
    const std::string expected =
        path(c.statedir != nullptr ? std::string(c.statedir) + "/hostatus" : "hostatus");
    EXPECT_EQ(hostStatusFileName(), expected);
    const std::string oldBytes = header(720000000) + record("sysa", sample(1, HostStatusCode::wrongTime));
    if (c.oldFile != nullptr) writeFile(path(c.oldFile), oldBytes);
    if (c.stateFileBefore) {
      std::filesystem::create_directories(path(c.statedir));
      writeFile(expected, header(720000000) + record("sysa", sample(4, HostStatusCode::wrongTime)));
    }

    HostStatus();
    EXPECT_EQ(host("sysa")->stats.filesSent, c.filesSent);
    // Adds two files on top of what was loaded, so the file written next must hold 2, 6 or 9
    // depending on the source.
    HostStats call;
    call.calls = 1;
    call.filesSent = 2;
    addHostStatistics(host("sysa"), call);
    writeHostStatus();

    ASSERT_TRUE(std::filesystem::exists(expected));
    // Nothing may appear in the configuration directory when a state directory is set. The check
    // is left out where that is the expected place or where the old file was put there on purpose.
    if (c.statedir != nullptr && (c.oldFile == nullptr || strcmp(c.oldFile, "hostatus") != 0)) {
      EXPECT_FALSE(std::filesystem::exists(path("hostatus")));
    }
    if (c.oldFile != nullptr && c.oldFileStays) {
      // A file left in the configuration directory must be untouched even after the write, not
      // just after the load.
      EXPECT_EQ(readFile(path(c.oldFile)), oldBytes);
    }
    if (c.oldFile != nullptr && !c.oldFileStays) {
      EXPECT_FALSE(std::filesystem::exists(path(c.oldFile)));
    }
    // What the next process reads: the state directory's file, with this
    // run's call added to what was carried over.
    resetHostTable();
    loadTables();
    resetHostStatus();
    HostStatus();
    EXPECT_EQ(host("sysa")->stats.filesSent, c.filesSent + 2);
    free(const_cast<char *>(node.statedir));
    node.statedir = nullptr;
  }
}

TEST_F(HostStatusTest, DamagedRecordsAreDroppedAndTheRestLoads) {
  HostStats shortBlock = sample(200, HostStatusCode::dialFailed);
  HostStats badStatus = sample(300, static_cast<HostStatusCode>(25));
  badStatus.lastAttempt = 750000000;
  // A value other than the default, so that keeping the old status can be told from resetting it
  // when the file's status 25 is refused.
  host("sysc")->stats.status = HostStatusCode::scriptFailed;
  // One record for each kind of damage: an unknown host, a block too long, a block too short and a
  // status out of range. As sysb and sysc come after the bad ones, the loader must skip exactly
  // the stated lengths to reach them.
  writeFile(file, header(720000000) + record("gone", sample(1, HostStatusCode::dialFailed)) +
                      record("sysa", sample(2, HostStatusCode::dialFailed), 50) +
                      record("sysb", shortBlock, 12) + record("sysc", badStatus));
  LogCapture log(5);
  HostStatus();
  const std::string text = log.text();
  EXPECT_TRUE(log.has("HostStatus: Host \"gone\" not found, purging entry")) << text;
  EXPECT_TRUE(log.has("HostStatus: Bad record length 50 (wanted 42), purging status for host sysa")) << text;
  EXPECT_TRUE(log.has("HostStatus: Invalid status (25) ignored for \"sysc\"")) << text;
  EXPECT_TRUE(log.has("HostStatus: Name length 4, status length 12, host name \"sysb\"")) << text;
  EXPECT_EQ(host("sysa")->stats.calls, 0u);
  // A short block supplies its leading fields only.
  EXPECT_EQ(host("sysb")->stats.lastAttempt, shortBlock.lastAttempt);
  EXPECT_EQ(host("sysb")->stats.calls, shortBlock.calls);
  // Twelve bytes reach as far as calls, so connectSeconds and the fields after it stay at their
  // defaults.
  EXPECT_EQ(host("sysb")->stats.connectSeconds, 0u);
  EXPECT_EQ(host("sysb")->stats.status, HostStatusCode::neverCalled);
  // A bad status costs only the status; the record's counters are still taken over.
  EXPECT_EQ(host("sysc")->stats.packets, badStatus.packets);
  EXPECT_EQ(host("sysc")->stats.status, HostStatusCode::scriptFailed);

  // The next write drops what was purged.
  writeHostStatus();
  const std::string bytes = readFile(file);
  EXPECT_EQ(bytes.find("gone"), std::string::npos);
}

TEST_F(HostStatusTest, CorruptLengthsDoNotOverrun) {
  std::string bad = header(720000000);
  // Together with the next byte this claims a product name of 65535 characters, far beyond the end
  // of the file.
  bad[0] = '\xFF';
  bad[1] = '\xFF';
  writeFile(file, bad);
  {
    LogCapture log(1);
    HostStatus();
    EXPECT_TRUE(log.has("HostStatus: Invalid header in")) << log.text();
  }
  std::string longName = header(720000000);
  // The header is valid this time, but the record promises a 60000 character name and only three
  // bytes follow. The since time must survive although the record is refused.
  putU16(longName, 60000);
  putU16(longName, 42);
  writeFile(file, longName + "sys");
  resetHostStatus();
  LogCapture log(1);
  HostStatus();
  EXPECT_EQ(statsSince, 720000000);
  EXPECT_TRUE(log.has("HostStatus: Bad name length 60000")) << log.text();
}

// How a record read from the file meets the host's values in memory.
TEST_F(HostStatusTest, MergeOfTimesAndStatus) {
  // The times are offsets from 700000000. Each time ends as the later of the two, so the first row
  // gives attempt 800 from memory and connect 200 from the file. The status stays with memory if
  // either of its times is later than the file's attempt.
  const struct {
    int32_t memoryAttempt, memoryConnect, fileAttempt, fileConnect;
    HostStatusCode memoryStatus, fileStatus;
    int32_t attempt, connect;
    HostStatusCode status;
  } cases[] = {
      // memory attempted later: its attempt and status stay
      {800, 100, 700, 200, HostStatusCode::dialFailed, HostStatusCode::lastCallSucceeded, 800, 200,
       HostStatusCode::dialFailed},
      // memory connected after the file's attempt: its status stays
      {600, 750, 700, 200, HostStatusCode::inConversation, HostStatusCode::wrongTime, 700, 750,
       HostStatusCode::inConversation},
      // the file is newer: its status
      {600, 100, 700, 650, HostStatusCode::dialFailed, HostStatusCode::lastCallSucceeded, 700, 650,
       HostStatusCode::lastCallSucceeded},
      // the file's status out of range: ignored
      {600, 100, 700, 650, HostStatusCode::dialFailed, static_cast<HostStatusCode>(2), 700, 650,
       HostStatusCode::dialFailed},
  };
  int round = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(round++);
    resetHostStatus();
    HostEntry *a = host("sysa");
    a->stats.lastAttempt = 700000000 + c.memoryAttempt;
    a->stats.lastConnect = 700000000 + c.memoryConnect;
    a->stats.status = c.memoryStatus;
    HostStats f = sample(0, c.fileStatus);
    f.lastAttempt = 700000000 + c.fileAttempt;
    f.lastConnect = 700000000 + c.fileConnect;
    writeFile(file, header(720000000) + record("sysa", f));
    LogCapture quiet(0);
    HostStatus();
    EXPECT_EQ(a->stats.lastAttempt, 700000000 + c.attempt);
    EXPECT_EQ(a->stats.lastConnect, 700000000 + c.connect);
    EXPECT_EQ(a->stats.status, c.status);
    // sample(0, ...) has 8 packets. The same entry is used in all rounds, so 16 or 24 here would
    // mean that figures from an earlier load were counted again.
    EXPECT_EQ(a->stats.packets, 8u);
  }
}

time_t fakeNow = 0;
time_t fakeClock() { return fakeNow; }

TEST_F(HostStatusTest, ConversationStatisticsAreLoggedAndAdded) {
  // 125 seconds after the connect time below, which gives the logged 2:05 and (20000 + 4000) / 125
  // = 192 bytes per second.
  fakeNow = 800000125;
  setStatsClock(fakeClock);
  session.host = host("sysa");
  // Must equal the host's name for the figures to be added; the last part of this test changes it.
  session.remoteName = "sysa";
  session.stats = HostStats{};
  session.stats.lastConnect = 800000000;
  session.stats.calls = 1;
  session.stats.filesSent = 2;
  session.stats.filesReceived = 3;
  session.stats.bytesSent = 20000;
  session.stats.bytesReceived = 4000;
  session.stats.packets = 99;
  session.stats.errors = 4;
  {
    LogCapture log(0);
    dcstats(session);
    EXPECT_TRUE(log.has("2 files sent, 3 files received, 20000 bytes sent, 4000 bytes received"))
        << log.text();
    EXPECT_TRUE(log.has("99 packets transferred, 4 errors, connection time 2:05, 192 bytes/second"))
        << log.text();
  }
  EXPECT_EQ(session.host->stats.connectSeconds, 125u);
  EXPECT_EQ(session.host->stats.calls, 1u);
  EXPECT_EQ(session.host->stats.bytesSent, 20000u);
  EXPECT_EQ(session.host->stats.lastConnect, 800000000);

  // A call that never agreed a protocol still counts.
  session.stats = HostStats{};
  // With no connect time there is no duration to print, but the call itself is added, taking the
  // host from 1 to 2.
  session.stats.calls = 1;
  {
    LogCapture log(0);
    dcstats(session);
    EXPECT_TRUE(log.has("Unable to print information for host sysa (sysa)")) << log.text();
  }
  EXPECT_EQ(session.host->stats.calls, 2u);

  // Another name in messages than the host's: nothing is added.
  session.remoteName = "other";
  dcstats(session);
  EXPECT_EQ(session.host->stats.calls, 2u);
  // The clock is set for the whole process, so the fake one must not remain for later tests.
  setStatsClock(nullptr);
}

// One conversation's worth of figures for sysa.
HostStats conversation(uint32_t bytes) {
  HostStats s;
  s.calls = 1;
  s.filesSent = 1;
  s.bytesSent = bytes;
  s.packets = 10;
  return s;
}

// This process adds its figures, another process writes the file before
// this one does: the file must end with both.
TEST_F(HostStatusTest, UpdateOfAnotherProcessInBetweenIsKept) {
  node.options[F_MULTITASK] = 1;
  applyConfiguration();
  writeHostStatus();
  HostStatus();
  // These 1000 bytes exist only in this process's memory until its write below.
  addHostStatistics(host("sysa"), conversation(1000));

  const pid_t other = startChild([] {
    // Makes the child start from the file alone. If it also wrote the 1000 bytes pending here,
    // they would be counted twice in the end.
    resetHostStatus();
    HostStatus();
    addHostStatistics(CHECK_REAL("sysa"), conversation(50));
    writeHostStatus();
    return 0;
  });
  // Waiting here fixes the order: the child's write falls between this process's addition and its
  // write.
  ASSERT_EQ(waitChild(other), 0);

  writeHostStatus();
  // The write also brings memory up to date: the 50 bytes found in the file plus the 1000 added
  // here, and one call from each.
  EXPECT_EQ(host("sysa")->stats.bytesSent, 1050u);
  EXPECT_EQ(host("sysa")->stats.calls, 2u);
  resetHostStatus();
  HostEntry *a = host("sysa");
  // Clears the figures in memory, so the 1050 checked next can only come from the file.
  a->stats = idle(HostStatusCode::neverCalled);
  HostStatus();
  EXPECT_EQ(host("sysa")->stats.bytesSent, 1050u);
  EXPECT_EQ(host("sysa")->stats.packets, 20u);

  // Loading again without a change in between adds nothing twice.
  HostStatus();
  writeHostStatus();
  HostStatus();
  EXPECT_EQ(host("sysa")->stats.bytesSent, 1050u);
}

// Each child repeats load, add and write 40 times, so a write that ignored the other child's
// latest one would lose a call. The scan at the end looks for names beginning with "hostatus."
// including the dot, which the status file itself does not match.
TEST_F(HostStatusTest, TwoProcessesUpdatingConcurrentlyEndWithTheSum) {
  node.options[F_MULTITASK] = 1;
  applyConfiguration();
  constexpr int rounds = 40;
  auto worker = [](uint32_t bytes) {
    // The amount is captured by value because the returned function runs after worker has
    // returned.
    return [bytes] {
      debugLevel = 0;
      for (int i = 0; i < rounds; ++i) {
        HostStatus();
        addHostStatistics(CHECK_REAL("sysb"), conversation(bytes));
        writeHostStatus();
      }
      return 0;
    };
  };
  const pid_t a = startChild(worker(1));
  const pid_t b = startChild(worker(1000));
  EXPECT_EQ(waitChild(a, 120), 0);
  EXPECT_EQ(waitChild(b, 120), 0);
  HostStatus();
  EXPECT_EQ(host("sysb")->stats.calls, 2u * rounds);
  // The amounts 1 and 1000 show whose update is missing if the sum is short: the full total is
  // 1001 * 40 = 40040.
  EXPECT_EQ(host("sysb")->stats.bytesSent, 1001u * rounds);
  // No temporary file is left beside it.
  for (const auto &entry : std::filesystem::directory_iterator(root))
    EXPECT_EQ(entry.path().filename().string().rfind("hostatus.", 0), std::string::npos) << entry.path();
}

}  // namespace
