// vornctl against a waiting daemon's port server (driven through the
// library in a child process) and against scripted servers: every reply
// text and exit code, the usage and port checks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>

#include "support/modem_support.h"
#include "ipc/local_sockets.h"
#include "log/interrupt.h"
#include "support/signals.h"

using namespace modem_test;
using lines_test::startChild;
using lines_test::waitChild;

namespace {

// The exit code as waitChild gives it, with what the program wrote to stdout; stderr is not
// captured. A code of -1 with empty text means that the pipe or the spawn failed.
struct Result {
  int code;
  std::string out;
};

// A port server as the answering daemon runs it, without a modem: it lends
// the port out whenever asked and takes it back on resume.
int libraryServer(const char *port, const std::string &ready) {
  if (!startSignalThread(interruptHandler)) return 2;
  if (!suspend_init(testline::modem().suspension, port)) return 3;
  // Written only once suspend_init has succeeded, so a test that sees this file knows the port
  // server is set up.
  writeFile(ready, "ready");
  for (;;) {
    promptOnInterrupt = false;
    // Requests are taken only between this call and the matching one with false below. It is
    // repeated each round because a completed loan leaves accepting switched off.
    suspend_accepting(testline::modem().suspension, true);
    while (suspendRequested == 0 && !terminateProcessing) pollWithWake(-1, 0, -1);
    // Checked before the request is handled: when a stop and a suspension are both pending, the
    // stop wins.
    if (terminateProcessing) break;
    suspend_accepting(testline::modem().suspension, false);
    suspend_clearRequest();
    // Blocks for as long as the port is lent out. With no device to reopen here, suspend_ready can
    // follow a resume directly.
    if (suspend_wait(testline::modem().suspension) == SuspendResult::Stopping) break;
    suspend_ready(testline::modem().suspension);
  }
  // As the daemon does on its way out: the listener finishes the reply it
  // is sending (an "-e" is answered before the process ends).
  suspend_end(testline::modem().suspension);
  return 100;
}

// Runs the real vornctl program against servers in child processes or threads. Both sides have to
// work under the same configuration root, because the server's socket lies in the spool directory
// that vorn.rc names.
class VornctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetModemState();
    std::filesystem::create_directories(config.root() + "/home");
    writeFile(config.root() + "/vorn.rc",
              "nodename=testnode\ndomain=testnode.example\nmailserv=mailhost\n"
              "postmaster=postmaster\nmailbox=tester\nname=Test User\n"
              "home=" +
                  config.root() + "/home\nspooldir=" + config.root() + "/spool\n");
    writeFile(config.root() + "/tester.rc", "");
  }
  void TearDown() override {
    // SIGTERM rather than SIGKILL lets libraryServer leave its loop and reach suspend_end. A test
    // that has already waited for a child must take it out of the list, or this would signal a pid
    // that may belong to another process by now.
    for (pid_t pid : children) {
      kill(pid, SIGTERM);
      waitChild(pid, 10);
    }
    resetModemState();
  }

  // Runs vornctl with the given arguments and collects its stdout until end of file, then its exit
  // code. An empty rc selects the vorn.rc that SetUp wrote.
  Result vornctl(const std::vector<std::string> &args, const std::string &rc = "") {
    int out[2];
    // Close-on-exec drops both original descriptors in the child. The copy that dup2 makes on
    // stdout does not inherit the flag, so it is the one write end the child keeps.
    if (pipe2(out, O_CLOEXEC) != 0) return {-1, ""};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> words = {VORNCTL_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // The pointers refer to the strings inside words, so words must not change between here and
    // the spawn.
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::string sysrc = "VORNSYSRC=" + (rc.empty() ? config.root() + "/vorn.rc" : rc);
    std::string path = "PATH=/usr/bin:/bin";
    // The child gets just these two variables, so settings in the tester's own environment cannot
    // alter the result.
    char *envp[] = {sysrc.data(), path.data(), nullptr};
    pid_t pid = -1;
    const int rc2 = posix_spawn(&pid, VORNCTL_PATH, &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to go before reading: while it is open the pipe never reports end
    // of file, and every call would sit out the 60 second poll.
    close(out[1]);
    if (rc2 != 0) {
      close(out[0]);
      return {-1, ""};
    }
    std::string text;
    char chunk[512];
    for (;;) {
      struct pollfd p = {out[0], POLLIN, 0};
      // The limit applies to each silence, not to the whole run. Reading comes before waitChild so
      // that a child with more output than the pipe holds cannot block forever.
      if (poll(&p, 1, 60000) <= 0) break;
      const ssize_t n = read(out[0], chunk, sizeof chunk);
      if (n <= 0) break;
      text.append(chunk, static_cast<size_t>(n));
    }
    close(out[0]);
    return {waitChild(pid, 60), text};
  }

  void startServer(const char *port) {
    const std::string ready = config.root() + "/ready-" + port;
    const std::string name = port;
    const pid_t pid = startChild([name, ready] { return libraryServer(name.c_str(), ready); });
    // Recorded before the wait, so TearDown ends the child even if it never becomes ready.
    children.push_back(pid);
    // Up to 1500 * 20 ms = 30 seconds. A failed assertion below returns from this helper only; the
    // calling test carries on.
    for (int i = 0; i < 1500 && !std::filesystem::exists(ready); ++i) usleep(20000);
    ASSERT_TRUE(std::filesystem::exists(ready));
  }

  ModemConfig config;
  std::vector<pid_t> children;
};

// One run of vornctl: the arguments without the program name, the complete expected stdout and the
// exit code.
struct Case {
  std::vector<std::string> args;
  std::string out;
  int code;
};

TEST_F(VornctlTest, UsageAndPortsThatNobodyServes) {
  const std::string usage = std::string("Usage:\t") + VORNCTL_PATH +
                            "\t[-s|-r|-e] portname\n"
                            "\t-s release the port, -r take it back, -e stop the daemon;\n"
                            "\twithout an option: is the daemon active or suspended?\n";
  // 64 characters is the shortest name refused as invalid. The last case below has 63 and gets as
  // far as the search for a server, hence code 2 instead of 1.
  const std::string longPort(64, 'C');
  const Case cases[] = {
      {{}, usage, 1},
      {{"-sx", "COM1"}, usage, 1},
      {{"-s"}, usage, 1},
      {{"-q", "COM1"}, usage, 1},
      {{"-", "COM1"}, usage, 1},
      {{"\\\\hub"}, "invalid port '\\\\hub' specified.\n", 1},
      {{longPort}, "invalid port '" + longPort + "' specified.\n", 1},
      {{"-s", longPort}, "invalid port '" + longPort + "' specified.\n", 1},
      {{"COM9"}, "No port 'COM9' currently used by any vornlink.\n", 2},
      {{"-s", "COM9"}, "No port 'COM9' currently used by any vornlink.\n", 2},
      // a daemon on another machine cannot be reached here
      {{"\\\\hub\\COM2"}, "Remote port control ('\\\\hub\\COM2') is not supported on this platform.\n", 2},
      {{"-s", "\\\\hub\\COM2"},
       "Remote port control ('\\\\hub\\COM2') is not supported on this platform.\n",
       2},
      {{std::string(63, 'C')}, "No port '" + std::string(63, 'C') + "' currently used by any vornlink.\n", 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    const Result r = vornctl(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.code, c.code);
  }
  // Nobody serves COM1 either, which would give code 2; code 1 shows that the run ended over the
  // missing configuration first.
  const Result noConfig = vornctl({"COM1"}, config.root() + "/missing.rc");
  EXPECT_EQ(noConfig.code, 1);
}

TEST_F(VornctlTest, EveryReplyOfAWaitingDaemon) {
  startServer("COM7");
  const std::string waiting = "Waiting for vornlink on port 'COM7' to ";
  const std::string busy = "\nvornlink on port 'COM7' is busy and rejected request.\n";
  const Case cases[] = {
      {{"COM7"}, "vornlink on port 'COM7' is active.\n", 0},
      {{"-r", "COM7"}, waiting + "resume ... " + busy, 4},
      {{"-S", "COM7"}, waiting + "suspend ... OK\n", 0},
      {{"COM7"}, "vornlink on port 'COM7' is suspended.\n", 0},
      {{"-s", "COM7"}, waiting + "suspend ... " + busy, 4},
      {{"-R", "COM7"}, waiting + "resume ... OK\n", 0},
      {{"COM7"}, "vornlink on port 'COM7' is active.\n", 0},
      // -e stops the daemon as a termination signal does
      {{"-e", "COM7"}, waiting + "exit ... OK\n", 0},
  };
  // The order matters: one server handles all the cases, and each expects the state its
  // predecessor left. The first "-r" is refused because nothing is suspended yet, the "-s" because
  // "-S" has just succeeded.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0]);
    const Result r = vornctl(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.code, c.code);
  }
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(waitChild(children[0], 30), 100);
  // The child has been waited for, so TearDown must not signal its pid.
  children.clear();
  EXPECT_EQ(vornctl({"COM7"}).code, 2);
}

TEST_F(VornctlTest, OneClientAtATimeAndASilentOneIsDropped) {
  startServer("COM6");
  // A client that connects and says nothing holds the daemon...
  const int silent = pipeConnect(suspendPipeName("COM6"), 5000);
  ASSERT_GE(silent, 0);
  // ...so vornctl gives up after a few seconds instead of hanging.
  const Result busy = vornctl({"-s", "COM6"});
  EXPECT_EQ(busy.out, "vornlink on port 'COM6' is busy with another client; try again later.\n");
  // The same code as for a port nobody serves; only the text tells the two apart.
  EXPECT_EQ(busy.code, 2);
  // The daemon drops the silent client (it sees the end of the connection)
  // and serves the next one.
  struct pollfd p = {silent, POLLIN, 0};
  char byte;
  ASSERT_EQ(poll(&p, 1, 30000), 1);
  // Zero is end of file: the connection was closed without a reply byte.
  EXPECT_EQ(read(silent, &byte, 1), 0);
  close(silent);
  const Result after = vornctl({"COM6"});
  EXPECT_EQ(after.out, "vornlink on port 'COM6' is active.\n");
  EXPECT_EQ(after.code, 0);
}

TEST_F(VornctlTest, ExitIsRefusedDuringACall) {
  // A daemon that is not waiting for a call (it is answering one) keeps
  // running.
  const std::string ready = config.root() + "/ready-COM4";
  // Accepting is switched off before the ready file appears, so "-e" cannot arrive while it would
  // still be granted. The loop ends by itself after 300 * 100 ms = 30 seconds.
  const pid_t pid = startChild([ready] {
    if (!suspend_init(testline::modem().suspension, "COM4")) return 3;
    suspend_accepting(testline::modem().suspension, false);
    writeFile(ready, "ready");
    for (int i = 0; i < 300 && !terminateProcessing; ++i) usleep(100 * 1000);
    return terminateProcessing ? 100 : 0;
  });
  children.push_back(pid);
  for (int i = 0; i < 1500 && !std::filesystem::exists(ready); ++i) usleep(20000);
  const Result r = vornctl({"-e", "COM4"});
  EXPECT_EQ(
      r.out,
      "Waiting for vornlink on port 'COM4' to exit ... \nvornlink on port 'COM4' is busy and rejected request.\n");
  EXPECT_EQ(r.code, 4);
}

TEST_F(VornctlTest, ClientsOfAnotherUserAreClosedUnanswered) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  startServer("COM8");
  // Let the other user reach the socket: only the peer check stands.
  const std::string socketPath = pipeSocketPath(suspendPipeName("COM8"));
  // Connecting needs search permission on each directory along the path and write permission on
  // the socket itself.
  ASSERT_EQ(chmod(config.root().c_str(), 0755), 0);
  ASSERT_EQ(chmod((config.root() + "/spool").c_str(), 0755), 0);
  ASSERT_EQ(chmod((config.root() + "/spool/pipes").c_str(), 0755), 0);
  ASSERT_EQ(chmod(socketPath.c_str(), 0777), 0);
  // Exit codes: 0 closed unanswered, 2 could not change user, 3 could not connect, 4 neither reply
  // nor close within 10 seconds, 5 a reply came.
  const pid_t stranger = startChild([] {
    // The group goes first, since after setuid the process may no longer change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) return 2;
    const int fd = pipeConnect(suspendPipeName("COM8"), 5000);
    if (fd < 0) return 3;
    const char request = 'S';
    if (send(fd, &request, 1, MSG_NOSIGNAL) != 1) return 0;  // already closed
    struct pollfd p = {fd, POLLIN, 0};
    char reply;
    if (poll(&p, 1, 10000) <= 0) return 4;
    return read(fd, &reply, 1) == 1 ? 5 : 0;
  });
  EXPECT_EQ(waitChild(stranger), 0);
  EXPECT_EQ(vornctl({"COM8"}).out, "vornlink on port 'COM8' is active.\n");  // still served, not suspended
}

// A server that answers the first request with a scripted byte (none: it
// hangs up) and records what else arrives.
class ScriptedServer {
 public:
  // The pipe is opened before the thread starts, so a client can be launched as soon as the
  // constructor returns. A negative reply means hanging up after the first request.
  ScriptedServer(const char *port, int reply) {
    EXPECT_TRUE(server_.openPipe(suspendPipeName(port), false));
    thread_ = std::thread([this, reply] {
      const int fd = server_.accept(30000, false);
      if (fd < 0) return;
      // The first read has no poll before it; on a non-blocking descriptor it could fail before
      // the request arrives.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      char c;
      if (read(fd, &c, 1) == 1) received_ += c;
      if (reply >= 0) {
        const char r = static_cast<char>(reply);
        if (write(fd, &r, 1) == 1) {
          struct pollfd p = {fd, POLLIN, 0};
          // Each further byte is recorded and answered with 'B', until the client closes or stays
          // silent for 5 seconds.
          while (poll(&p, 1, 5000) > 0 && read(fd, &c, 1) == 1) {
            received_ += c;
            const char b = 'B';
            if (write(fd, &b, 1) != 1) break;
          }
        }
      }
      close(fd);
    });
  }
  ~ScriptedServer() { finish(); }
  // May be called repeatedly. Call it before received(), because the thread appends to that string
  // without a lock; the destructor needs it too, as destroying a joinable std::thread terminates
  // the program.
  void finish() {
    if (thread_.joinable()) thread_.join();
  }
  const std::string &received() const { return received_; }

 private:
  SocketServer server_;
  std::thread thread_;
  std::string received_;
};

TEST_F(VornctlTest, BrokenExchangesAndUnknownReplies) {
  {
    ScriptedServer server("COM5", -1);
    const Result r = vornctl({"-s", "COM5"});
    EXPECT_EQ(r.out,
              "Waiting for vornlink on port 'COM5' to suspend ... \nError reading message from vornlink.\n");
    EXPECT_EQ(r.code, 3);
  }
  {
    ScriptedServer server("COM5", 'X');
    const Result r = vornctl({"COM5"});
    EXPECT_EQ(r.out, "\nVORNLINK returned error code 'X'\n");
    EXPECT_EQ(r.code, 4);
  }
  {
    // A suspension the daemon could not complete is taken back at once.
    ScriptedServer server("COM5", 'E');
    const Result r = vornctl({"-s", "COM5"});
    EXPECT_EQ(r.out,
              "Waiting for vornlink on port 'COM5' to suspend ... "
              "\nvornlink on port 'COM5' had a system error processing request.\n");
    EXPECT_EQ(r.code, 4);
    server.finish();
    // After the 'E', vornctl sent 'R' on the same connection, as the server accepts only one. The
    // 'B' that answers it changes neither the output nor the exit code.
    EXPECT_EQ(server.received(), "SR");
  }
}

}  // namespace
