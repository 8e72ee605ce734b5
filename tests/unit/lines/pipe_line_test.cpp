// The named-pipe suite over Unix-domain sockets: the answering side in the
// test process, callers in child processes or on raw descriptors.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <thread>

#include "support/testline.h"
#include "config/config_file.h"
#include "ipc/local_sockets.h"
#include "support/lines_support.h"
#include "lines/pipe_line.h"

using namespace lines_test;

namespace {

const char *const UUCP_PIPE = "\\pipe\\uucp";

TEST(PipeNames, LocalNamesMapToOneSocketFileEach) {
  ScratchDir spool;
  node.spooldir = spool.path().c_str();
  const std::string dir = spool.path() + "/pipes/";
  const struct {
    const char *name;
    const char *file;  // nullptr: refused
    int error;
  } cases[] = {
      {"\\pipe\\uucp", "uucp", 0},
      {"\\PIPE\\UUCP", "uucp", 0},
      {"/pipe/uucp", "uucp", 0},
      {"\\PIPE\\VORNLINK\\ZZCOM1", "vornlink%5Czzcom1", 0},
      {"\\PIPE\\VORNLINK\\ZZ/dev/ttyUSB0", "vornlink%5Czz%5Cdev%5Cttyusb0", 0},
      {"\\pipe\\..", "%2E.", 0},
      {"\\pipe\\.hidden", "%2Ehidden", 0},
      {"\\pipe\\a b%c", "a%20b%25c", 0},
      {"\\pipe\\x%lock", "x%25lock", 0},
      {"\\pipe\\\xe9t\xe9", "%E9t%E9", 0},
      {"\\pipe\\", nullptr, EINVAL},
      {"uucp", nullptr, EINVAL},
      {"\\pipes\\uucp", nullptr, EINVAL},
      {"\\\\server\\pipe\\uucp", nullptr, EINVAL},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    const std::string path = pipeSocketPath(c.name);
    if (c.file == nullptr) {
      EXPECT_EQ(path, "");
      EXPECT_EQ(errno, c.error);
    } else {
      EXPECT_EQ(path, dir + c.file);
    }
  }
  errno = 0;
  EXPECT_EQ(pipeSocketPath("\\pipe\\" + std::string(200, 'n')), "");
  EXPECT_EQ(errno, ENAMETOOLONG);
  node.spooldir = nullptr;
  errno = 0;
  EXPECT_EQ(pipeSocketPath(UUCP_PIPE), "");
  EXPECT_EQ(errno, ENOENT);
}

// The files of a pipe (its socket and the claim file beside it) belong to
// the run that serves it: one claim at a time, and nothing left after it.
TEST(PipeNames, TheServerLeavesNoFilesBehind) {
  ScratchDir spool;
  node.spooldir = spool.path().c_str();
  const auto entries = [&spool] {
    std::vector<std::string> names;
    if (DIR *dir = opendir((spool.path() + "/pipes").c_str())) {
      while (const dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
      closedir(dir);
    }
    return names;
  };
  for (int round = 0; round < 2; ++round) {
    SocketServer first;
    ASSERT_TRUE(first.openPipe(UUCP_PIPE, true)) << strerror(errno);
    EXPECT_EQ(entries().size(), 2u);  // the socket and its claim
    SocketServer second;
    EXPECT_FALSE(second.openPipe(UUCP_PIPE, true));
    EXPECT_EQ(errno, EBUSY);
    first.close();
    EXPECT_TRUE(entries().empty()) << entries()[0];
  }
  node.spooldir = nullptr;
}

TEST(PipeNames, RemoteNamesAndNetworkAddresses) {
  std::string server, pipe;
  EXPECT_TRUE(splitRemotePipeName("\\\\hub\\pipe\\uucp", server, pipe));
  EXPECT_EQ(server, "hub");
  EXPECT_EQ(pipe, "\\pipe\\uucp");
  EXPECT_TRUE(splitRemotePipeName("\\\\10.0.0.1\\PIPE\\VORNLINK\\ZZCOM1", server, pipe));
  EXPECT_EQ(server, "10.0.0.1");
  EXPECT_EQ(pipe, "\\PIPE\\VORNLINK\\ZZCOM1");
  for (const char *bad :
       {"\\pipe\\uucp", "\\\\hub", "\\\\hub\\", "\\\\\\pipe\\uucp", "\\\\hub\\share\\x", "\\\\hub\\pipe\\"})
    EXPECT_FALSE(splitRemotePipeName(bad, server, pipe)) << bad;

  const struct {
    const char *text;
    bool ok;
    const char *host;
    unsigned short port;
  } calls[] = {
      {"hub.example", true, "hub.example", 540},
      {"hub:2540", true, "hub", 2540},
      {"127.0.0.1:1", true, "127.0.0.1", 1},
      {"[::1]:600", true, "::1", 600},
      {"[::1]", true, "::1", 540},
      {"::1", true, "::1", 540},
      {"hub:", false, "", 0},
      {"hub:0", false, "", 0},
      {"hub:65536", false, "", 0},
      {"hub:54x", false, "", 0},
      {"", false, "", 0},
      {"[::1", false, "", 0},
  };
  for (const auto &c : calls) {
    std::string host;
    unsigned short port = 0;
    EXPECT_EQ(splitHostPort(c.text, 540, host, port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
  const struct {
    const char *text;
    bool ok;
    const char *address;
    unsigned short port;
  } listens[] = {
      {"540", true, "127.0.0.1", 540},
      {"0.0.0.0:540", true, "0.0.0.0", 540},
      {"192.0.2.7:0", true, "192.0.2.7", 0},
      {"[::]:540", true, "::", 540},
      {":2540", true, "127.0.0.1", 2540},
      {"pipe", false, "", 0},
      {"", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"99999", false, "", 0},
  };
  for (const auto &c : listens) {
    std::string address;
    unsigned short port = 1;
    EXPECT_EQ(splitListenAddress(c.text, address, port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(address, c.address) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spoolPath_ = spool_.path();
    node.spooldir = spoolPath_.c_str();
    ASSERT_TRUE(testline::line().choose("namedpipes"));
  }
  void TearDown() override {
    resetLineState();
    node.spooldir = nullptr;
  }
  void serve() { ASSERT_EQ(testline::line().passiveOpen("pipe", 0, false), 0); }
  // A caller on a raw descriptor of this process.
  int rawClient() {
    const int fd = pipeConnect(UUCP_PIPE, 0);
    EXPECT_GE(fd, 0) << strerror(errno);
    return fd;
  }
  static void put(int fd, const std::string &bytes) {
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  ScratchDir spool_;
  std::string spoolPath_;
};

// The calling side of one conversation, in a child process.
int callerSays(const std::string &hello, const std::string &reply) {
  if (!testline::line().choose("namedpipes")) return 10;
  if (testline::line().activeOpen(UUCP_PIPE, 0, false) != 0) return 11;
  if (testline::line().write(hello.data(), static_cast<unsigned>(hello.size())) !=
      static_cast<int>(hello.size()))
    return 12;
  std::string got(reply.size(), '\0');
  if (testline::line().read(got.data(), static_cast<unsigned>(got.size()), 20) < got.size()) return 13;
  if (got != reply) return 14;
  testline::line().hangup();  // does nothing on the calling side
  testline::line().close();
  return 0;
}

TEST_F(PipeTest, PassiveOpenMakesAPrivateDirectoryAndSocket) {
  serve();
  struct stat st;
  ASSERT_EQ(lstat((spoolPath_ + "/pipes").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(lstat((spoolPath_ + "/pipes/uucp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(testline::line().carrierStatus());
  testline::line().close();
  EXPECT_NE(lstat((spoolPath_ + "/pipes/uucp").c_str(), &st), 0) << "close removes the pipe";
}

TEST_F(PipeTest, ConversationsWithSuccessiveCallersOnTheSamePipe) {
  serve();
  LogCapture log(4);
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    const std::string hello = "hello " + std::to_string(call);
    const std::string reply = "reply " + std::to_string(call);
    const pid_t caller = startChild([&] { return callerSays(hello, reply); });
    ASSERT_TRUE(testline::line().waitConnect(20));
    std::string got(hello.size(), '\0');
    ASSERT_GE(testline::line().read(got.data(), static_cast<unsigned>(got.size()), 20), got.size());
    EXPECT_EQ(got, hello);
    ASSERT_EQ(testline::line().write(reply.data(), static_cast<unsigned>(reply.size())),
              static_cast<int>(reply.size()));
    EXPECT_EQ(waitChild(caller), 0);
    testline::line().hangup();
  }
  testline::line().close();
  // Three reads and three writes; the writes never had to wait for room.
  EXPECT_EQ(log.count("pcloseline: 3 reads ("), 1u) << log.text();
  EXPECT_EQ(log.count("), 3 writes (0 waits)"), 1u) << log.text();
  EXPECT_EQ(log.count("pcloseline: Read delay "), 1u);
}

TEST_F(PipeTest, BulkBothWaysWaitsForRoomInsteadOfFailing) {
  serve();
  const size_t size = 2 << 20;
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 131 + i / 4096);
  const pid_t caller = startChild([&] {
    testline::line().choose("namedpipes");
    if (testline::line().activeOpen(UUCP_PIPE, 0, false) != 0) return 11;
    if (testline::line().write(out.data(), static_cast<unsigned>(size)) != static_cast<int>(size)) return 12;
    std::string back;
    char chunk[COMM_BUFFER_SIZE];
    while (back.size() < size && testline::line().read(chunk, sizeof chunk, 20) >= sizeof chunk)
      back.append(chunk, sizeof chunk);
    testline::line().close();
    return back == out ? 0 : 13;
  });
  ASSERT_TRUE(testline::line().waitConnect(20));
  std::string in;
  char chunk[COMM_BUFFER_SIZE];
  while (in.size() < size && testline::line().read(chunk, sizeof chunk, 20) >= sizeof chunk)
    in.append(chunk, sizeof chunk);
  EXPECT_TRUE(in == out) << "received " << in.size() << " bytes";
  // Far more than a socket holds: the write had to wait for room.
  ASSERT_EQ(testline::line().write(in.data(), static_cast<unsigned>(size)), static_cast<int>(size));
  EXPECT_GE(pipeStats().writeWaits, 1u);
  EXPECT_EQ(waitChild(caller), 0);
}

TEST_F(PipeTest, BusyPipeRefusesASecondCallerAtOnce) {
  serve();
  const int first = rawClient();
  ASSERT_TRUE(testline::line().waitConnect(10));
  errno = 0;
  EXPECT_EQ(pipeConnect(UUCP_PIPE, 0), -1);
  EXPECT_EQ(errno, EBUSY);
  // Between the unlink and the bind of its next listening socket the
  // server has no socket file at all: still busy, not gone.
  ASSERT_EQ(unlink(pipeSocketPath(UUCP_PIPE).c_str()), 0);
  errno = 0;
  EXPECT_EQ(pipeConnect(UUCP_PIPE, 0), -1);
  EXPECT_EQ(errno, EBUSY);
  const pid_t second = startChild([] {
    testline::line().choose("namedpipes");
    return testline::line().activeOpen(UUCP_PIPE, 0, false) == 1 ? 0 : 1;
  });
  EXPECT_EQ(waitChild(second), 0);
  // Another server cannot take the pipe over while it is busy either.
  SocketServer other;
  EXPECT_FALSE(other.openPipe(UUCP_PIPE, true));
  EXPECT_EQ(errno, EBUSY);
  close(first);
  testline::line().hangup();
  // Free again for the next caller.
  const int next = rawClient();
  EXPECT_TRUE(testline::line().waitConnect(10));
  close(next);
}

TEST_F(PipeTest, SecondServerOnAServedPipeFails) {
  // The rival starts as a fresh process would, before this one serves.
  const std::string socketFile = pipeSocketPath(UUCP_PIPE);
  const pid_t rival = startChild([&] {
    struct stat st;
    for (int i = 0; i < 2000 && lstat(socketFile.c_str(), &st) != 0; ++i) usleep(5000);
    testline::line().choose("namedpipes");
    return testline::line().passiveOpen("pipe", 0, false) == 1 ? 0 : 1;
  });
  serve();
  EXPECT_EQ(waitChild(rival), 0);
  // The rival did not disturb the pipe.
  const int caller = rawClient();
  EXPECT_TRUE(testline::line().waitConnect(10));
  close(caller);
}

TEST_F(PipeTest, StaleSocketFileIsReplaced) {
  const std::string path = pipeSocketPath(UUCP_PIPE);
  ASSERT_EQ(mkdir((spoolPath_ + "/pipes").c_str(), 0700), 0);
  const int dead = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(bind(dead, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  close(dead);  // the file stays, nobody listens
  errno = 0;
  EXPECT_EQ(pipeConnect(UUCP_PIPE, 0), -1);
  EXPECT_EQ(errno, ENOENT) << "a stale pipe is no pipe";
  serve();
  const int caller = rawClient();
  EXPECT_TRUE(testline::line().waitConnect(10));
  close(caller);
}

TEST_F(PipeTest, CallingAPipeNobodyServesFailsAtOnce) {
  LogCapture log;
  EXPECT_EQ(testline::line().activeOpen(UUCP_PIPE, 0, false), 1);
  EXPECT_FALSE(testline::line().open);
  EXPECT_EQ(log.count("\\pipe\\uucp: No such file or directory"), 1u) << log.text();
}

TEST_F(PipeTest, ReadsCountAsThePipeDriverDoes) {
  serve();
  const int caller = rawClient();
  ASSERT_TRUE(testline::line().waitConnect(10));
  char got[16];
  // From the line a read returns what the buffer held, from the buffer the
  // wanted count.
  put(caller, "0123456789");
  EXPECT_EQ(testline::line().read(got, 4, 5), 10u);
  EXPECT_EQ(std::string(got, 4), "0123");
  EXPECT_EQ(testline::line().read(got, 4, 5), 4u);
  EXPECT_EQ(std::string(got, 4), "4567");
  EXPECT_EQ(testline::line().readAhead.used, 2u);
  put(caller, "ab");
  EXPECT_EQ(testline::line().read(got, 4, 5), 4u);
  EXPECT_EQ(std::string(got, 4), "89ab");
  close(caller);
}

TEST_F(PipeTest, ShortReadsLogWhatTheyGotAndKeepIt) {
  serve();
  const int caller = rawClient();
  ASSERT_TRUE(testline::line().waitConnect(10));
  LogCapture log;
  char got[10];
  const StreamStats before = pipeStats();
  EXPECT_EQ(testline::line().read(got, 10, 1), 0u);
  EXPECT_EQ(log.count("psread: Wanted 10 bytes in 1 seconds, only have 0 bytes"), 1u) << log.text();
  EXPECT_GE(pipeStats().readWaits, before.readWaits + 1);
  put(caller, "abc");
  const StreamStats polled = pipeStats();
  // Poll once: one read, no wait, the wanted message with 0 seconds.
  for (int i = 0; i < 1000 && testline::line().readAhead.used < 3; ++i) {
    testline::line().read(got, 10, 0);
    if (testline::line().readAhead.used < 3) usleep(1000);
  }
  EXPECT_EQ(testline::line().readAhead.used, 3u);
  EXPECT_EQ(pipeStats().readWaits, polled.readWaits);
  EXPECT_GE(log.count("psread: Wanted 10 bytes in 0 seconds, only have 3 bytes"), 1u) << log.text();
  close(caller);
}

TEST_F(PipeTest, CallerHangingUpEndsAWaitingReadWithWhatArrived) {
  serve();
  const int caller = rawClient();
  ASSERT_TRUE(testline::line().waitConnect(10));
  put(caller, "bye");
  close(caller);
  LogCapture log(2);
  char got[8];
  const StreamStats before = pipeStats();
  EXPECT_EQ(testline::line().read(got, 8, 60), 3u);
  // The end of data is seen once; no waiting on a dead connection.
  EXPECT_LE(pipeStats().readWaits - before.readWaits, 1u);
  EXPECT_EQ(log.count("psread: Connection closed by remote"), 1u) << log.text();
  EXPECT_EQ(testline::line().read(got, 3, 5), 3u);
  EXPECT_EQ(std::string(got, 3), "bye");
}

// A connection the far end closed (or that went silent past the watch of
// a conversation) is final: every later read and write fails at once, the
// carrier counts as lost, and the log says so once, not at every read.
TEST_F(PipeTest, AnEndedLineFailsAtOnceAndSaysSoOnce) {
  const struct {
    bool closeCaller;  // else: the caller stays, silent past the watch
    LineEnd ended;
    const char *message;
  } cases[] = {
      {true, LineEnd::closedByPeer, "Connection closed by remote"},
      {false, LineEnd::silent, "Line dead: nothing received for"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    serve();
    const int caller = rawClient();
    ASSERT_TRUE(testline::line().waitConnect(10));
    testline::line().watchSilence(1);
    put(caller, "x");
    char got[8];
    ASSERT_EQ(testline::line().read(got, 1, 5), 1u);
    if (c.closeCaller) close(caller);
    LogCapture log(2);
    EXPECT_LT(testline::line().read(got, 8, 2), 8u);
    EXPECT_EQ(testline::line().ended, c.ended);
    const StreamStats before = pipeStats();
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(testline::line().read(got, 8, 60), 0u);
    EXPECT_EQ(pipeStats().reads, before.reads);  // not even asked of the driver
    EXPECT_FALSE(testline::line().checkCarrier());
    EXPECT_EQ(testline::line().write("y", 1), -1);
    EXPECT_EQ(log.count(c.message), 1u) << log.text();
    // The next caller gets a fresh line.
    testline::line().hangup();
    EXPECT_TRUE(testline::line().alive());
    EXPECT_EQ(testline::line().silenceLimit, 0u);
    if (!c.closeCaller) close(caller);
    testline::line().close();
  }
}

TEST_F(PipeTest, StopRequestEndsABlockedRead) {
  serve();
  const int caller = rawClient();
  ASSERT_TRUE(testline::line().waitConnect(10));
  LogCapture log(2);
  std::thread stopper([] {
    usleep(100000);
    terminateProcessing = true;
    wakeUp();
  });
  char got[4];
  EXPECT_EQ(testline::line().read(got, 4, 90), 0u);
  stopper.join();
  EXPECT_EQ(log.count("psread: User aborted processing"), 1u);
  EXPECT_EQ(log.count("psread: Wanted"), 0u) << "ended by the stop, not by the time";
  close(caller);
}

TEST_F(PipeTest, WakeEndsAWaitForACallerAndTheNextWaitStillWorks) {
  serve();
  std::thread waker([] {
    usleep(100000);
    wakeUp();
  });
  EXPECT_FALSE(testline::line().waitConnect(90));
  waker.join();
  EXPECT_TRUE(wakePending()) << "ended by the wake";
  wakeClear();
  const int caller = rawClient();
  EXPECT_TRUE(testline::line().waitConnect(10));
  close(caller);
}

TEST_F(PipeTest, WaitForACallerEndsAtItsDeadline) {
  serve();
  EXPECT_FALSE(testline::line().waitConnect(1));
  EXPECT_TRUE(testline::line().open);
}

TEST_F(PipeTest, HangupOnlyDisconnectsAConnectedCallerOnTheAnsweringSide) {
  serve();
  testline::line().hangup();  // no caller yet: nothing happens
  EXPECT_TRUE(testline::line().open);
  const int caller = rawClient();
  ASSERT_TRUE(testline::line().waitConnect(10));
  const int fd = testline::line().handle();
  ASSERT_GE(fd, 0);
  testline::line().hangup();
  EXPECT_EQ(testline::line().handle(), -1);
  char c;
  EXPECT_EQ(recv(caller, &c, 1, 0), 0) << "the caller sees the end";
  close(caller);
}

TEST_F(PipeTest, NoBreakAndAlwaysCarrier) {
  serve();
  LogCapture log;
  testline::line().sendBreak(0);
  EXPECT_EQ(log.count("pssendbrk: BREAK not supported with named pipes"), 1u);
  EXPECT_TRUE(testline::line().carrierStatus());
  testline::line().setSpeed(38400);
  EXPECT_EQ(testline::line().speed(), 38400u);
}

TEST_F(PipeTest, CloseWithoutAnOpenLineIsFatal) {
  EXPECT_EXIT(pcloseline(testline::line()), ::testing::ExitedWithCode(69), "");
}

TEST_F(PipeTest, AdoptedConnectionIsConnectedAtOnce) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  testline::line().setHandle(pair[0]);
  ASSERT_EQ(testline::line().passiveOpen("pipe", 0, false), 0);
  EXPECT_TRUE(testline::line().waitConnect(0));
  put(pair[1], "hi");
  char got[2];
  EXPECT_EQ(testline::line().read(got, 2, 5), 2u);
  ASSERT_EQ(testline::line().write("ok", 2), 2);
  char back[2];
  EXPECT_EQ(recv(pair[1], back, 2, 0), 2);
  testline::line().hangup();
  EXPECT_EQ(testline::line().handle(), -1);
  close(pair[1]);
}

TEST_F(PipeTest, AnAdoptedBlockingDescriptorStillTimesOut) {
  // inetd, socat and systemd hand over blocking sockets: a silent caller
  // must not hold a read past its timeout. The child makes its own pair
  // (it closes what it inherits); the far end stays open and silent.
  const pid_t reader = startChild([] {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 4;
    testline::line().setHandle(pair[0]);
    if (testline::line().passiveOpen("pipe", 0, false) != 0) return 2;
    char got[2];
    return testline::line().read(got, 2, 1) == 0 ? 0 : 3;
  });
  EXPECT_EQ(waitChild(reader, 20), 0) << "the read hung on the silent line";
}

// A server thread that is not the main one (the port-suspension listener)
// is stopped through a descriptor of its own: its wait for a client ends
// as soon as that is readable, however long the wait was to be, and
// clients are served as before while it is not.
TEST_F(PipeTest, ACancelDescriptorEndsAServersWaitAtOnce) {
  SocketServer server;
  ASSERT_TRUE(server.openPipe("\\PIPE\\VORNLINK\\ZZCOM8", false));
  const int cancel = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(cancel, 0);

  const int own = pipeConnect("\\PIPE\\VORNLINK\\ZZCOM8", 0);
  ASSERT_GE(own, 0);
  const int served = server.accept(3000, false, cancel);
  EXPECT_GE(served, 0);
  close(served);
  close(own);

  std::thread stopper([cancel] {
    usleep(100000);
    const uint64_t one = 1;
    EXPECT_EQ(write(cancel, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  });
  const auto start = std::chrono::steady_clock::now();
  errno = 0;
  EXPECT_EQ(server.accept(-1, false, cancel), -1);
  EXPECT_EQ(errno, ECANCELED);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  close(cancel);
}

TEST_F(PipeTest, OnlyTheOwnUserOrRootIsServed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a caller as another user";
  SocketServer server;
  ASSERT_TRUE(server.openPipe("\\PIPE\\VORNLINK\\ZZCOM9", false));
  // Open the door so that the stranger reaches the socket at all.
  chmod(spoolPath_.c_str(), 0755);
  chmod((spoolPath_ + "/pipes").c_str(), 0755);
  chmod(server.path().c_str(), 0666);
  const pid_t stranger = startChild([] {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 20;
    const int fd = pipeConnect("\\PIPE\\VORNLINK\\ZZCOM9", 0);
    if (fd < 0) return 21;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) return 22;
    char c;
    return recv(fd, &c, 1, 0) == 0 ? 0 : 23;  // closed unanswered
  });
  errno = 0;
  EXPECT_EQ(server.accept(3000, false), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(waitChild(stranger), 0);
  // The daemon's own user is served.
  const int own = pipeConnect("\\PIPE\\VORNLINK\\ZZCOM9", 0);
  ASSERT_GE(own, 0);
  const int served = server.accept(3000, false);
  EXPECT_GE(served, 0);
  close(served);
  close(own);
}

}  // namespace

// Immediate acknowledgements belong to TCP: a wait for data on a local
// socket, answered or adopted, never asks for one.
TEST_F(PipeTest, AWaitOnALocalSocketAsksForNoImmediateAcknowledgement) {
  for (const bool adopted : {false, true}) {
    SCOPED_TRACE(adopted);
    ASSERT_TRUE(testline::line().choose("namedpipes"));
    int far = -1;
    if (adopted) {
      int pair[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
      testline::line().setHandle(pair[0]);
      far = pair[1];
      serve();
      ASSERT_TRUE(testline::line().waitConnect(0));
    } else {
      serve();
      far = rawClient();
      ASSERT_TRUE(testline::line().waitConnect(10));
    }
    const StreamStats before = pipeStats();
    put(far, "x");
    char got[2];
    EXPECT_EQ(testline::line().read(got, 2, 1), 1u);
    EXPECT_GE(pipeStats().readWaits - before.readWaits, 1u);
    EXPECT_EQ(pipeStats().quickAcks, before.quickAcks);
    close(far);
    testline::line().hangup();
    testline::line().close();
  }
}
