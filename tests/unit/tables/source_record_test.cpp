// The node's record of callers by source: failures in their window, the
// growing pause, refusal and its end, success, the bound on sources, the
// connections in the login dialogue, and a file that is damaged, foreign or
// a link. Time is passed in: no test waits for it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/file_support.h"
#include "tables/source_record.h"

using test_files::readFile;
using test_files::writeFile;

namespace {

constexpr time_t t0 = 1700000000;

SourceLimits smallLimits() {
  SourceLimits limits;
  limits.failures = 3;
  limits.windowSeconds = 3600;
  limits.refusalSeconds = 600;
  limits.maxUnauthenticated = 2;
  return limits;
}

class SourceRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vorn-sources.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    file = dir + "/.sources";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  SourceRecord record(const SourceLimits &limits = smallLimits()) const { return SourceRecord(file, limits); }

  std::string dir, file;
};

// A PID that has been reaped: no process has it (for now).
pid_t deadPid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

TEST(SourceKey, AddressesAndTheirKeys) {
  const struct {
    const char *text;
    const char *key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},  // an IPv4 caller on an IPv6 socket
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::99", "2001:db8:1:2::/64"},
      {"fe80::1", "fe80::/64"},
      {"not-an-address", ""},
      {"", ""},
      {"192.0.2.7 22", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(sourceKeyOfText(c.text), c.key) << c.text;
}

TEST(SourceKey, OfAConnectedSocket) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_EQ(sourceKeyOfPeer(pair[0]), "");  // a local socket is not throttled by address
  close(pair[0]);
  close(pair[1]);
  EXPECT_EQ(sourceKeyOfPeer(-1), "");

  const int server = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(listen(server, 1), 0);
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr *>(&address), &length), 0);
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
  ASSERT_EQ(bind(client, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  const int accepted = accept(server, nullptr, nullptr);
  EXPECT_EQ(sourceKeyOfPeer(accepted), "127.0.0.2");
  close(accepted);
  close(client);
  close(server);
}

TEST(LoginDelay, DoublesFromTwoSecondsUpToTheCap) {
  const struct {
    int failures;
    long capMs;
    long expected;
  } cases[] = {
      {0, 30000, 0},     {1, 30000, 2000},     {2, 30000, 4000}, {3, 30000, 8000}, {4, 30000, 16000},
      {5, 30000, 30000}, {1000, 30000, 30000}, {-1, 30000, 0},   {3, 5000, 5000},  {3, 0, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(loginDelayMs(c.failures, c.capMs), c.expected) << c.failures << " failures, cap " << c.capMs;
}

TEST_F(SourceRecordTest, FailuresRaiseThePauseThenRefuseUntilTheRefusalEnds) {
  SourceRecord r = record();
  const std::string key = "192.0.2.7";
  EXPECT_EQ(r.admit(key, getpid(), t0).delayMs, 0);
  SourceStanding s = r.failed(key, getpid(), LoginFailure::attempt, t0 + 1);
  EXPECT_EQ(s.verdict, SourceVerdict::admitted);
  EXPECT_EQ(s.delayMs, 2000);
  s = r.failed(key, getpid(), LoginFailure::attempt, t0 + 2);
  EXPECT_EQ(s.delayMs, 4000);
  // A new call from the source waits as long before its first prompt.
  EXPECT_EQ(r.admit(key, getpid(), t0 + 3).delayMs, 4000);
  // Another source is not touched.
  EXPECT_EQ(r.admit("192.0.2.8", getpid(), t0 + 3).delayMs, 0);

  // The third failure refuses the source: said once.
  s = r.failed(key, getpid(), LoginFailure::attempt, t0 + 4);
  EXPECT_EQ(s.verdict, SourceVerdict::refused);
  EXPECT_TRUE(s.report);
  EXPECT_EQ(s.failures, 3);
  EXPECT_EQ(s.refusedFor, 600);
  for (const time_t at : {t0 + 5, t0 + 300, t0 + 603}) {
    s = r.admit(key, getpid(), at);
    EXPECT_EQ(s.verdict, SourceVerdict::refused) << at - t0;
    EXPECT_FALSE(s.report) << at - t0;
    EXPECT_EQ(r.check(key, at).verdict, SourceVerdict::refused);
  }
  // A new record (another daemon) sees the same.
  EXPECT_EQ(record().admit(key, getpid(), t0 + 10).verdict, SourceVerdict::refused);

  // The refusal ends; the failures of the window still cost the pause,
  // and the next failure refuses again, said again.
  s = r.admit(key, getpid(), t0 + 604);
  EXPECT_EQ(s.verdict, SourceVerdict::admitted);
  EXPECT_EQ(s.delayMs, 8000);
  s = r.failed(key, getpid(), LoginFailure::attempt, t0 + 605);
  EXPECT_EQ(s.verdict, SourceVerdict::refused);
  EXPECT_TRUE(s.report);
}

TEST_F(SourceRecordTest, ARefusalIsReportedOncePerSourceWhoeverMeetsIt) {
  SourceRecord r = record();
  const std::string key = "192.0.2.7";
  for (int i = 0; i < 3; ++i) r.failed(key, getpid(), LoginFailure::attempt, t0);
  // The failure that started the refusal reported it: the listener's
  // check and the next call stay silent.
  EXPECT_FALSE(r.check(key, t0 + 1).report);
  EXPECT_FALSE(r.admit(key, getpid(), t0 + 2).report);
}

TEST_F(SourceRecordTest, FailuresAgeOutOfTheWindowAndSuccessClearsThem) {
  SourceRecord r = record();
  const std::string key = "192.0.2.7";
  r.failed(key, getpid(), LoginFailure::attempt, t0);
  r.failed(key, getpid(), LoginFailure::attempt, t0 + 10);
  EXPECT_EQ(r.check(key, t0 + 3599).failures, 2);
  // An hour after the first failure the count starts again.
  EXPECT_EQ(r.check(key, t0 + 3600).failures, 0);
  EXPECT_EQ(r.failed(key, getpid(), LoginFailure::attempt, t0 + 3600).failures, 1);
  EXPECT_EQ(r.failed(key, getpid(), LoginFailure::attempt, t0 + 3601).failures, 2);
  r.succeeded(key, getpid(), t0 + 3602);
  const SourceStanding s = r.admit(key, getpid(), t0 + 3603);
  EXPECT_EQ(s.failures, 0);
  EXPECT_EQ(s.delayMs, 0);
}

TEST_F(SourceRecordTest, SilentCallsCountHalf) {
  SourceRecord r = record();
  const std::string key = "192.0.2.7";
  // Six calls that never tried a login make three failures.
  SourceStanding s;
  for (int i = 0; i < 5; ++i) s = r.failed(key, getpid(), LoginFailure::silence, t0 + i);
  EXPECT_EQ(s.verdict, SourceVerdict::admitted);
  EXPECT_EQ(s.failures, 2);
  s = r.failed(key, getpid(), LoginFailure::silence, t0 + 5);
  EXPECT_EQ(s.verdict, SourceVerdict::refused);
}

TEST_F(SourceRecordTest, ZeroLimitsTurnThrottlingOff) {
  SourceLimits off = smallLimits();
  off.failures = 0;
  off.maxUnauthenticated = 0;
  SourceRecord r = record(off);
  const std::string key = "192.0.2.7";
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(r.failed(key, getpid(), LoginFailure::attempt, t0).verdict, SourceVerdict::admitted);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(r.admit(key, getpid() + i, t0).verdict, SourceVerdict::admitted);
}

TEST_F(SourceRecordTest, ConnectionsInTheDialogueAreLimitedAndDeadDaemonsDoNotCount) {
  SourceRecord r = record();
  const std::string key = "192.0.2.7";
  // Two live daemons (ourselves and our parent) hold the source's two places.
  EXPECT_EQ(r.admit(key, getpid(), t0).verdict, SourceVerdict::admitted);
  EXPECT_EQ(r.admit(key, getppid(), t0).verdict, SourceVerdict::admitted);
  SourceStanding s = r.admit(key, 999999999, t0);
  EXPECT_EQ(s.verdict, SourceVerdict::crowded);
  EXPECT_TRUE(s.report);
  EXPECT_FALSE(r.admit(key, 999999998, t0 + 1).report);  // said once a minute
  EXPECT_EQ(r.admit("192.0.2.8", 999999999, t0).verdict, SourceVerdict::admitted);
  // One leaves the dialogue: there is room again.
  r.leave(key, getppid(), t0 + 2);
  const pid_t dead = deadPid();
  EXPECT_EQ(r.admit(key, dead, t0 + 2).verdict, SourceVerdict::admitted);
  // The daemon that was admitted has died without leaving: its place is free.
  EXPECT_EQ(r.admit(key, getppid(), t0 + 3).verdict, SourceVerdict::admitted);
  // A logged-in caller leaves the dialogue too.
  r.succeeded(key, getppid(), t0 + 4);
  r.succeeded(key, getpid(), t0 + 4);
  EXPECT_EQ(r.admit(key, getpid(), t0 + 5).verdict, SourceVerdict::admitted);
  EXPECT_EQ(r.admit(key, getppid(), t0 + 5).verdict, SourceVerdict::admitted);
}

TEST_F(SourceRecordTest, AFloodOfSourcesKeepsTheNewestWithinTheBound) {
  SourceRecord r = record();
  const std::string first = "10.0.0.1";
  r.failed(first, getpid(), LoginFailure::attempt, t0);
  for (size_t i = 0; i < maxSources + 100; ++i) {
    const std::string key = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    r.failed(key, getpid(), LoginFailure::attempt, t0 + 1 + static_cast<time_t>(i));
  }
  const std::string text = readFile(file);
  size_t lines = 0;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  EXPECT_EQ(lines, maxSources + 1);                  // the header and the sources
  EXPECT_EQ(r.check(first, t0 + 2000).failures, 0);  // the oldest made room
  EXPECT_EQ(r.check("10.1.4.99", t0 + 2000).failures, 1);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(SourceRecordTest, ADamagedFileIsTreatedAsEmpty) {
  const std::string damaged[] = {
      "",
      "garbage\n",
      "vorn-sources 1\n192.0.2.7 6 1 2 3\n",
      "vorn-sources 1\n192.0.2.7 6 1 2 3 4 5 6 12,x\n",
      "vorn-sources 1\n192.0.2.7 -6 1 2 3 4 5 6 -\n",
      "vorn-sources 1\n../etc/passwd 6 1 2 3 4 5 6 -\n",
      std::string("vorn-sources 1\n\0\0\0", 18),
      "vorn-sources 2\n192.0.2.7 6 1 2 3 4 5 6 -\n",
      "vorn-sources 1\n" + std::string(70000, 'f') + " 6 1 2 3 4 5 6 -\n",
  };
  for (const std::string &text : damaged) {
    SCOPED_TRACE(text.substr(0, 60));
    writeFile(file, text);
    chmod(file.c_str(), 0600);
    SourceRecord r = record();
    EXPECT_EQ(r.check("192.0.2.7", t0).failures, 0);
    EXPECT_EQ(r.failed("192.0.2.7", getpid(), LoginFailure::attempt, t0).failures, 1);
    EXPECT_EQ(readFile(file).rfind("vorn-sources 1\n", 0), 0u);
  }
}

TEST_F(SourceRecordTest, ALinkOrAnotherFileInItsPlaceIsNeverUsed) {
  const std::string target = dir + "/target";
  writeFile(target, "precious\n");
  ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
  SourceRecord r = record();
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(r.failed("192.0.2.7", getpid(), LoginFailure::attempt, t0).verdict, SourceVerdict::admitted);
  EXPECT_FALSE(r.usable());
  EXPECT_EQ(readFile(target), "precious\n");

  // A second name for another file (a hard link) is not ours to rewrite.
  std::filesystem::remove(file);
  ASSERT_EQ(link(target.c_str(), file.c_str()), 0);
  SourceRecord linked = record();
  linked.failed("192.0.2.7", getpid(), LoginFailure::attempt, t0);
  EXPECT_FALSE(linked.usable());
  EXPECT_EQ(readFile(target), "precious\n");

  // A directory in its place.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  SourceRecord directory = record();
  EXPECT_EQ(directory.admit("192.0.2.7", getpid(), t0).verdict, SourceVerdict::admitted);
  EXPECT_FALSE(directory.usable());
}

TEST_F(SourceRecordTest, AnOpenModeIsMadePrivate) {
  writeFile(file, "vorn-sources 1\n");
  chmod(file.c_str(), 0666);
  record().failed("192.0.2.7", getpid(), LoginFailure::attempt, t0);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
