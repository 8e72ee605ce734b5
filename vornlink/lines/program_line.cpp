// Program driver: the stream-line engine over a child program's standard
// input and output (a pipe pair), with the child's standard error logged by
// a reader thread of its own.
#include "lines/program_line.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "ipc/child_process.h"
#include "lines/stream_line.h"
#include "log/fatal.h"
#include "log/log.h"
#include "support/string_util.h"

namespace {

// After its input has closed, the program gets this long to end by
// itself; after SIGTERM this long again before SIGKILL.
constexpr unsigned PROGRAM_EXIT_WAIT_MS = 2000;
constexpr unsigned PROGRAM_TERM_GRACE_MS = 2000;
// A line of the program's standard error longer than this is logged in
// pieces.
constexpr size_t ERROR_LINE_LIMIT = 1024;

// The program's standard error, read by a thread and logged one line at a
// time with the program's name in front. finish() stops the thread once
// the program has ended, after logging what is still there (a descendant
// of the program may keep the pipe open).
class ErrorLogger {
 public:
  ErrorLogger() = default;
  ~ErrorLogger() { finish(); }
  ErrorLogger(const ErrorLogger &) = delete;
  ErrorLogger &operator=(const ErrorLogger &) = delete;

  void start(UniqueFd errors, const std::string &prefix) {
    finish();
    int stop[2];
    if (!errors.valid() || pipe2(stop, O_CLOEXEC) != 0) return;
    stopRead_.reset(stop[0]);
    stopWrite_.reset(stop[1]);
    errors_ = std::move(errors);
    prefix_ = prefix;
    thread_ = std::thread([this] { run(); });
  }

  void finish() {
    if (!thread_.joinable()) return;
    const char stop = 0;
    while (write(stopWrite_.get(), &stop, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    errors_.reset();
    stopRead_.reset();
    stopWrite_.reset();
  }

 private:
  void logLine() {
    printmsg(1, "%s: %s", prefix_.c_str(), visibleText(pending_).c_str());
    pending_.clear();
  }

  enum class Read { data, empty, end };

  // Takes in what one read brought.
  Read readSome() {
    char buffer[512];
    const ssize_t n = read(errors_.get(), buffer, sizeof buffer);
    if (n < 0) return errno == EINTR ? Read::data : errno == EAGAIN ? Read::empty : Read::end;
    if (n == 0) return Read::end;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buffer[i];
      if (c == '\n') {
        logLine();
      } else if (c != '\r') {
        pending_ += c;
        if (pending_.size() >= ERROR_LINE_LIMIT) logLine();
      }
    }
    return Read::data;
  }

  void run() {
    for (;;) {
      struct pollfd p[2] = {{errors_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[0].revents != 0) {
        if (readSome() == Read::end) break;
        continue;
      }
      if (p[1].revents != 0) {
        // The program has ended: what is buffered still counts (the pipe is
        // non-blocking, so this ends when it is empty).
        while (readSome() == Read::data) {
        }
        break;
      }
    }
    if (!pending_.empty()) logLine();
  }

  UniqueFd errors_;
  UniqueFd stopRead_;
  UniqueFd stopWrite_;
  std::string prefix_;
  std::string pending_;
  std::thread thread_;
};

// The program line: the stream it is read and written through, the child
// and its error reader. One per process, as each suite keeps its line.
struct ProgramLink {
  StreamLine stream{'x', "program", "xssendbrk: BREAK not supported by a program line"};
  ChildProcess child;
  ErrorLogger errors;
  std::string name;  // the program's file name, for messages
};

ProgramLink programLink;

std::string baseName(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Ends the calling side's program: the pipes close (end of data for it),
// it ends or is ended, is reaped, and its exit status is logged.
void endProgram(Line &line) {
  StreamLine &stream = programLink.stream;
  if (stream.outFd >= 0) close(stream.outFd);
  stream.outFd = -1;
  if (programLink.child.running()) {
    const pid_t pid = programLink.child.pid();
    int signalUsed = 0;
    const ChildExit exit = programLink.child.stop(PROGRAM_EXIT_WAIT_MS, PROGRAM_TERM_GRACE_MS, signalUsed);
    const bool clean = exit.how == ChildExit::How::exited && exit.value == 0 && !exit.forced;
    printmsg(clean ? 2 : 1, "xhangup: %s (pid %ld) ended, %s", programLink.name.c_str(),
             static_cast<long>(pid), describeExit(exit, signalUsed).c_str());
  }
  programLink.errors.finish();
  if (stream.fd >= 0) close(stream.fd);
  stream.fd = -1;
  stream.connected = false;
  stream.peerClosed = false;
  line.readAhead.clear();
}

}  // namespace

std::vector<std::string> programArguments(const std::vector<std::string> &command, const std::string &address,
                                          std::string &error) {
  std::vector<std::string> words;
  if (command.empty() || command[0].empty()) {
    error = "the modem file sets no command=";
    return words;
  }
  for (const std::string &word : command) {
    std::string result;
    for (size_t i = 0; i < word.size(); ++i) {
      if (word[i] != '%' || i + 1 >= word.size()) {
        result += word[i];
        continue;
      }
      const char code = word[i + 1];
      if (code == 'a') {
        if (address.empty()) {
          error = "the command takes the address (%a), but none is given";
          return {};
        }
        if (result.empty() && address[0] == '-') {
          error = "the address " + visibleText(address) + " would be taken as an option";
          return {};
        }
        result += address;
        ++i;
      } else if (code == '%') {
        result += '%';
        ++i;
      } else {
        result += '%';
      }
    }
    words.push_back(std::move(result));
  }
  return words;
}

int xactiveopenline(Line &line, const char *address, BPS speed, bool) {
  if (line.open) line.close();
  std::string error;
  const std::vector<std::string> arguments =
      programArguments(line.command, address != nullptr ? address : "", error);
  if (arguments.empty()) {
    printmsg(0, "xactiveopenline: Cannot start the program for %s: %s", address != nullptr ? address : "",
             error.c_str());
    return 1;
  }
  ProgramLink &link = programLink;
  link.name = baseName(arguments[0]);
  if (!link.child.start(arguments)) {
    const int reason = errno;
    printmsg(0, "xactiveopenline: Cannot start %s: %s", arguments[0].c_str(), strerror(reason));
    return 1;
  }
  printmsg(2, "xactiveopenline: Started %s (pid %ld) for %s", arguments[0].c_str(),
           static_cast<long>(link.child.pid()), address != nullptr ? address : "");
  link.errors.start(link.child.takeErrors(), link.name);
  UniqueFd output = link.child.takeOutput();
  UniqueFd input = link.child.takeInput();
  const int rc = streamCalled(line, link.stream, output.release(), link.name.c_str(), speed);
  link.stream.outFd = input.release();
  if (rc != 0) endProgram(line);
  return rc;
}

int xpassiveopenline(Line &line, const char *device, BPS speed, bool) {
  if (line.open) line.close();
  if (programLink.stream.fd < 0) {
    printmsg(0, "xpassiveopenline: A program line answers only on an inherited handle (-h)");
    return 1;
  }
  programLink.stream.connected = true;
  return streamOpened(line, programLink.stream, device, speed, true);
}

bool xwaitconnect(Line &line, unsigned timeout) {
  return streamWaitConnect(line, programLink.stream, timeout);
}
unsigned xsread(Line &line, char *buffer, unsigned wanted, unsigned timeout) {
  return streamRead(line, programLink.stream, buffer, wanted, timeout);
}
int xswrite(Line &line, const char *data, unsigned count) {
  return streamWrite(line, programLink.stream, data, count);
}
void xssendbrk(Line &, unsigned) { printmsg(0, "%s", programLink.stream.breakText); }
void xhangup(Line &line) {
  if (programLink.stream.passive)
    streamHangup(line, programLink.stream);
  else
    endProgram(line);
}
void xcloseline(Line &line) {
  if (!programLink.stream.passive) endProgram(line);
  streamClose(line, programLink.stream);
}
void xdrain(Line &line, unsigned ms) { streamDrain(line, programLink.stream, ms); }
void xSIOSPeed(Line &, BPS speed) { programLink.stream.speed = speed; }
BPS xqueryspeed(Line &) { return programLink.stream.speed; }
void xsetflowcontrol(Line &, bool) {}
bool xcarrierstatus(Line &) { return true; }
int xgethandle(Line &) { return programLink.stream.fd; }
void xsethandle(Line &, int handle) {
  programLink.stream.fd = handle;
  programLink.stream.adopted = true;
}
void xsetoutputhandle(Line &, int handle) { programLink.stream.outFd = handle; }

const CommSuite programSuite = {
    "program",    xactiveopenline, xpassiveopenline, xsread,  xswrite,     xssendbrk,
    xcloseline,   xSIOSPeed,       xsetflowcontrol,  xhangup, xqueryspeed, xcarrierstatus,
    xwaitconnect, xgethandle,      xsethandle,       true,    true,        nullptr,
    xdrain,       xsetoutputhandle};
