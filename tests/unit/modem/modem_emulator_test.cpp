// The modem emulator program, as tests that run daemons as processes use
// it: dialing a scripted number, an incoming call through its socket,
// data both ways, the caller hanging up, and the end on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/un.h>
#include <termios.h>

#include <filesystem>

#include "support/modem_support.h"

using namespace modem_test;

namespace {

// Stops a program that a failed assertion left running.
struct Reaper {
  // -1 means there is nothing to stop.
  pid_t pid = -1;
  ~Reaper() {
    if (pid > 0) lines_test::waitChild(pid, 0);
  }
};

// Runs the emulator as a program of its own and plays both sides, the daemon on the pty and the
// caller on the socket.
TEST(EmulatorProgram, DialsRingsRelaysAndHangsUp) {
  ScratchDir scratch;
  const std::string incoming = scratch.path() + "/calls";
  const std::string deviceFile = scratch.path() + "/device";
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy on stderr survives the exec, while both pipe ends close there because of O_CLOEXEC.
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<std::string> words = {MODEMEMU_PATH, "--speed",       "14400",    "--ring-interval",
                                    "200",         "--number",      "123=BUSY", "--incoming",
                                    incoming,      "--device-file", deviceFile};
  // These pointers lead into the strings of words, which must stay unchanged until the spawn.
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, MODEMEMU_PATH, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // With our copy of the write end closed, a read sees end of file once the program is gone.
  close(err[1]);
  Reaper reaper{pid};

  // The device file appears when the pty is ready. The wait is at most 5 seconds, 500 times 10 ms.
  for (int i = 0; i < 500 && !std::filesystem::exists(deviceFile); ++i) usleep(10000);
  std::string device = readFile(deviceFile);
  ASSERT_FALSE(device.empty());
  device.pop_back();  // the newline
  const int port = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(port, 0);

  writeText(port, "ATE0\r");
  // Echo is still on for this command, so "ATE0\r" comes back before "\r\nOK\r\n". From here on it
  // is off, and the BUSY answer can be compared whole.
  EXPECT_NE(readUntil(port, "OK\r\n", 5000).find("ATE0\r\r\nOK\r\n"), std::string::npos);
  writeText(port, "ATDT123\r");
  EXPECT_EQ(readUntil(port, "BUSY\r\n", 5000), "\r\nBUSY\r\n");

  const int caller = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, incoming.c_str(), incoming.size() + 1);
  ASSERT_EQ(connect(caller, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  EXPECT_NE(readUntil(port, "RING\r\n", 5000).find("RING"), std::string::npos);
  writeText(port, "ATA\r");
  EXPECT_NE(readUntil(port, "CONNECT 14400\r\n", 5000).find("CONNECT 14400"), std::string::npos);
  writeText(port, "hello");
  EXPECT_EQ(readUntil(caller, "hello", 5000), "hello");
  writeText(caller, "login: ");
  EXPECT_NE(readUntil(port, "login: ", 5000).find("login: "), std::string::npos);
  close(caller);
  EXPECT_NE(readUntil(port, "NO CARRIER\r\n", 5000).find("NO CARRIER"), std::string::npos);
  close(port);

  kill(pid, SIGTERM);
  // The commands have been waiting in the pipe. ATA was the last sent, so reading up to it takes
  // in ATDT123 too.
  const std::string listed = readUntil(err[0], "modememu: ATA", 5000);
  close(err[0]);
  EXPECT_NE(listed.find("modememu: ATDT123\n"), std::string::npos) << listed;
  EXPECT_EQ(lines_test::waitChild(pid, 10), 0);
  // Already waited for, so the destructor must leave this number alone.
  reaper.pid = -1;
}

}  // namespace
