// Helpers of the modem tests: a scripted in-memory line for the chat
// scripts, a scratch configuration with modem files, and a far end that
// plays a remote system's login dialogue over a socket.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lines/line.h"
#include "config/config_file.h"
#include "support/testline.h"
#include "support/file_support.h"
#include "support/lines_support.h"
#include "log/log.h"
#include "modem/dialing.h"
#include "session/session.h"
#include "session/session_stats.h"
#include "modem/modem_file.h"
#include "modem/chat_script.h"
#include "config/string_pool.h"
#include "modem/port_suspension.h"
#include "support/wake.h"

namespace modem_test {

using lines_test::LogCapture;
using lines_test::ScratchDir;

// An in-memory line: reads come from a queue (an empty queue is a timeout
// at once), writes are recorded, and reactions feed the queue when a given
// text has been written or a break sent.
struct FakeLine {
  std::string input;
  size_t position = 0;
  std::string written;              // every byte written
  std::vector<std::string> writes;  // one entry per swrite (and "<speed N>", "<break N>")
  std::vector<unsigned> breaks;
  bool echo = false;  // written bytes come back
  bool carrier = true;
  std::vector<std::pair<std::string, std::string>> reactions;  // written text -> input
  std::string onBreak;

  void feed(const std::string &text) { input += text; }
  void react() {
    for (auto it = reactions.begin(); it != reactions.end();) {
      if (written.find(it->first) != std::string::npos) {
        input += it->second;
        it = reactions.erase(it);
      } else {
        ++it;
      }
    }
  }
};

inline FakeLine *fakeLine = nullptr;

inline unsigned fakeRead(Line &, char *buffer, unsigned wanted, unsigned) {
  FakeLine &line = *fakeLine;
  if (line.input.size() - line.position < wanted) return 0;
  memcpy(buffer, line.input.data() + line.position, wanted);
  line.position += wanted;
  return wanted;
}

inline int fakeWrite(Line &, const char *data, unsigned count) {
  FakeLine &line = *fakeLine;
  line.writes.emplace_back(data, count);
  line.written.append(data, count);
  if (line.echo) line.input.append(data, count);
  line.react();
  return static_cast<int>(count);
}

inline void fakeBreak(Line &, unsigned duration) {
  fakeLine->breaks.push_back(duration);
  fakeLine->writes.push_back("<break " + std::to_string(duration) + ">");
  fakeLine->input += fakeLine->onBreak;
  fakeLine->onBreak.clear();
}

inline void fakeSpeed(Line &, BPS speed) {
  fakeLine->writes.push_back("<speed " + std::to_string(speed) + ">");
}
inline bool fakeCarrier(Line &) { return fakeLine->carrier; }

// Installs the fake line as the current suite (no line is "open", so a
// shutdown does nothing to it).
inline void useFakeLine(FakeLine &line) {
  fakeLine = &line;
  static const CommSuite suite = [] {
    CommSuite row = {};
    row.name = "fake";
    row.sread = fakeRead;
    row.swrite = fakeWrite;
    row.ssendbrk = fakeBreak;
    row.SIOSPeed = fakeSpeed;
    row.carrierstatus = fakeCarrier;
    return row;
  }();
  testline::line().use(suite);
}

using test_files::readFile;
using test_files::writeFile;

// Puts the modem-level process state back as a fresh process has it.
inline void resetModemState() {
  testline::modem().chat.echoCheck(0);
  lines_test::resetLineState();
  suspendRequested = 0;
  portSuspended = false;
  promptOnInterrupt = true;
  for (unsigned char &flag : testline::settings().flags) flag = 0;
  testline::settings().charDelay = 0;
}

// A scratch configuration: confdir and spooldir in a fresh directory.
class ModemConfig {
 public:
  ModemConfig() {
    root_ = std::filesystem::canonical(scratch_.path()).string();
    std::filesystem::create_directories(root_ + "/spool");
    node.confdir = NEWSTR(root_.c_str());
    node.spooldir = NEWSTR((root_ + "/spool").c_str());
    node.systems = NEWSTR((root_ + "/systems").c_str());
    node.options[F_SUPPRESSBEEP] = 1;
    applyConfiguration();
  }
  const std::string &root() const { return root_; }
  void modemFile(const std::string &name, const std::string &text) const {
    writeFile(root_ + "/" + name + ".MDM", text);
  }

 private:
  ScratchDir scratch_;
  std::string root_;
};

// Reads from a descriptor until the text has arrived (or timeoutMs); the
// whole of what arrived.
inline std::string readUntil(int fd, const std::string &text, int timeoutMs = 20000) {
  std::string got;
  while (got.find(text) == std::string::npos) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) break;
    char chunk[512];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    got.append(chunk, static_cast<size_t>(n));
  }
  return got;
}

inline void writeText(int fd, const std::string &text) {
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// A remote system on the far end of a connection: each step waits for a
// text (empty: nothing) and then sends its reply. What arrived is kept.
class FarEnd {
 public:
  using Step = std::pair<std::string, std::string>;
  FarEnd() {
    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    line_ = pair[0];  // the modem's side: given to the emulator
    mine_ = pair[1];
  }
  ~FarEnd() {
    finish();
    if (line_ >= 0) close(line_);
    if (mine_ >= 0) close(mine_);
  }
  // The descriptor the emulator connects a call to (ownership passes).
  int takeLine() {
    const int fd = line_;
    line_ = -1;
    return fd;
  }
  void play(std::vector<Step> steps, bool hangUpAfter = false) {
    thread_ = std::thread([this, steps = std::move(steps), hangUpAfter] {
      for (const Step &step : steps) {
        if (!step.first.empty()) {
          const std::string got = readUntil(mine_, step.first);
          received_ += got;
          if (got.find(step.first) == std::string::npos) return;
        }
        if (!step.second.empty() && send(mine_, step.second.data(), step.second.size(), MSG_NOSIGNAL) < 0)
          return;
      }
      if (hangUpAfter) {
        close(mine_);
        mine_ = -1;
      }
      done_ = true;
    });
  }
  void finish() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  const std::string &received() const { return received_; }
  int fd() const { return mine_; }

 private:
  int line_ = -1;
  int mine_ = -1;
  std::thread thread_;
  std::string received_;
  std::atomic<bool> done_{false};
};

inline size_t countOf(const std::string &text, const std::string &what) {
  size_t count = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++count;
  return count;
}

}  // namespace modem_test

// The call record the calling machine passes: the conversation's counts and
// the current host's status.
inline CallRecord currentCall() {
  return CallRecord{testline::session().stats,
                    testline::session().host != nullptr ? &testline::session().host->stats : nullptr};
}
