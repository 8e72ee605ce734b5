// Helpers of the session tests: a private node (configuration, SYSTEMS,
// passwd, PERMISSIONS, spool), a line over any descriptor, child processes
// bounded in time, a captured log, and a raw far end for scripted dialogues.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "session/session.h"
#include "support/file_support.h"
#include "support/testline.h"

namespace session_test {

// ---- the line ----

// Installs testline's descriptor line over fd as the current suite: reads
// wait with poll on the line and the wake descriptor, writes go straight
// out; the carrier drops when a read sees end of file. network chooses the
// suite's network flag; the speed is 38400 and the handle is fd.
void useLine(int fd, bool network);
bool lineHungUp();

// A socketpair, closed on exec.
bool makeSocketPair(int &first, int &second);
// A pty pair in raw mode: the master and the slave, with the slave's name.
bool makePty(int &master, int &slave, std::string &slaveName);

// ---- the far end ----

// Raw bytes on a descriptor with deadlines, for scripted peers.
class FarEnd {
 public:
  explicit FarEnd(int fd) : fd_(fd) {}
  void send(const std::string &bytes) const;
  void sendFramed(const std::string &text) const;  // NUL DLE text NUL
  // Reads until the text has been received (everything read is kept in
  // received()); false after the time without it.
  bool waitFor(const std::string &text, int ms = 10000);
  // The next framed message's text; false after the time.
  bool readFramed(std::string &text, int ms = 10000);
  const std::string &received() const { return received_; }
  // Everything ever received, forget() or not.
  const std::string &transcript() const { return transcript_; }
  void forget() {
    received_.clear();
    consumed_ = 0;
  }

 private:
  bool fill(int ms);
  int fd_;
  std::string received_;
  std::string transcript_;
  size_t consumed_ = 0;  // framed messages already taken
};

// ---- processes ----

// Runs body in a child process (wake descriptor of its own, log to
// logFile when given) and returns its pid; the child exits with body's
// result.
pid_t startChild(const std::function<int()> &body, const std::string &logFile = "");
// The child's exit code (128 + signal when killed); a child still running
// after the time is killed by its pid and -1 returned.
int waitChild(pid_t pid, int seconds = 60);

// ---- log ----

// Sends the log to a file for as long as it lives.
class LogCapture {
 public:
  explicit LogCapture(int level = 1);
  ~LogCapture();
  std::string text() const;
  bool has(const std::string &needle) const { return text().find(needle) != std::string::npos; }

 private:
  FILE *file_;
  int savedLevel_;
};

using test_files::readFile;
using test_files::writeFile;

// ---- the node ----

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string path(const std::string &relative) const { return root + "/" + relative; }
  void write(const std::string &relative, const std::string &text) const { writeFile(path(relative), text); }
  // Tables from the files written so far (SYSTEMS, passwd, PERMISSIONS).
  void loadTables();

  std::string root;
  Session session{testline::modem()};  // the conversation under test
  const char *systemToCall = "any";    // what the master is asked to call
};

}  // namespace session_test
