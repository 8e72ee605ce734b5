// A scripted Hayes-style modem on a pty. See modememu.h.
#include "modememu.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "fdutil.h"

namespace modememu {

namespace {

using fdutil::nowMs;

// F_SETFL replaces the whole set of status flags, so the current ones are read first and kept.
void nonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writes everything, waiting a little for room; false when the descriptor
// is gone. A far end that has gone away must not raise SIGPIPE in the
// program that runs the emulator.
bool writeAll(int fd, const char *data, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = fdutil::writeNoSignal(fd, data + done, count - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The descriptor is full. Each wait for room lasts at most two seconds, and running out of
    // time counts as the descriptor being gone. The emulator's thread does nothing else meanwhile.
    if (n < 0 && errno == EAGAIN) {
      struct pollfd p = {fd, POLLOUT, 0};
      if (poll(&p, 1, 2000) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

bool startsWithNoCase(const std::string &text, const std::string &prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (toupper(static_cast<unsigned char>(text[i])) != toupper(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

}  // namespace

Target Target::scripted(const std::string &result) {
  Target t;
  t.result = result;
  return t;
}

// Copies of a Target share this one integer, and dialNumber dials from a copy. The first dial
// takes the descriptor and leaves -1, so dialling the number again gives "NO CARRIER" instead of
// using a closed descriptor.
Target Target::descriptor(int fd) {
  Target t;
  auto shared = std::make_shared<int>(fd);
  t.connect = [shared]() {
    const int given = *shared;
    *shared = -1;
    return given;
  };
  return t;
}

Target Target::unixSocket(const std::string &path) {
  Target t;
  t.connect = [path]() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The copy below includes the terminating null, so a path that exactly fills sun_path is
    // refused too.
    if (path.size() >= sizeof address.sun_path) {
      close(fd);
      return -1;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  };
  return t;
}

Target Target::tcp(const std::string &host, unsigned short port) {
  Target t;
  t.connect = [host, port]() {
    addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    // Tries the addresses in the order given until one connects. A failed attempt sets fd back to
    // -1, which keeps the loop going and is also the result when none answers.
    for (addrinfo *a = found; a != nullptr && fd < 0; a = a->ai_next) {
      fd = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        close(fd);
        fd = -1;
      }
    }
    freeaddrinfo(found);
    return fd;
  };
  return t;
}

// Forks while an emulator runs. Tests fork children (daemons, far ends)
// while an emulator's thread works in the same process. A child inherits
// every lock as it was at the fork, and only the forking thread: a lock
// the emulator's thread held then (the allocator's, or a sanitizer's
// thread registry while the thread was still starting) stays held in the
// child for good, and the child hangs at its next use of it. So every fork
// waits until each running emulator is between two waits, and an emulator
// counts as running only once its thread has started.
namespace {

std::mutex runningLock;
std::vector<std::mutex *> runningBusy;

// Keeps runningLock until afterFork, so no emulator can join or leave the list in between and
// exactly the mutexes locked here are unlocked there.
void beforeFork() {
  runningLock.lock();
  for (std::mutex *busy : runningBusy) busy->lock();
}

// Runs in the parent and in the child. The child's copies of the mutexes were locked by the thread
// that forked, the one thread it has, so it can release them.
void afterFork() {
  for (std::mutex *busy : runningBusy) busy->unlock();
  runningLock.unlock();
}

void forkQuiet(std::mutex *busy, bool running) {
  // The static makes this happen once per process. Handlers registered twice would lock
  // runningLock twice in one fork and hang there.
  static const bool installed = pthread_atfork(beforeFork, afterFork, afterFork) == 0;
  (void)installed;
  std::lock_guard<std::mutex> guard(runningLock);
  if (running)
    runningBusy.push_back(busy);
  else
    std::erase(runningBusy, busy);
}

}  // namespace

Emulator::Emulator(Options options) : options_(options), echo_(options.echo) {}

Emulator::~Emulator() { stop(); }

bool Emulator::start() {
  // The port starts raw, so that nothing the emulator writes while the
  // port is closed is echoed back to it.
  int slave = -1;
  if (!fdutil::openRawPty(master_, slave)) return false;
  device_ = ttyname(slave);
  // The emulator must hold no slave descriptor itself, or ptySlaveOpen would report the port open
  // for good. The name has to be taken before this.
  close(slave);
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  nonBlocking(master_);
  if (pipe2(control_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  // Set before the thread exists, because run() ends as soon as it finds this false. Later only
  // the action posted by stop() clears it, on the emulator's thread.
  running_ = true;
  thread_ = std::thread([this] {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      started_ = true;
    }
    changed_.notify_all();
    run();
  });
  std::unique_lock<std::mutex> guard(mutex_);
  changed_.wait(guard, [this] { return started_; });
  guard.unlock();
  forkQuiet(&busy_, true);
  return true;
}

void Emulator::post(std::function<void()> action) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    actions_.push_back(std::move(action));
  }
  // The action is queued before the byte is written, so the woken thread finds it. A full pipe may
  // refuse the byte without losing the wake-up: the bytes already in it are still to be read, and
  // handleControl then takes the whole queue.
  const char byte = 1;
  if (write(control_[1], &byte, 1) != 1) {
  }
}

// Leaving the fork list comes first and waits for a fork in progress. The descriptors are closed
// only after the join, since the thread uses them until then. A second call returns at once.
void Emulator::stop() {
  if (!running_) return;
  forkQuiet(&busy_, false);
  post([this] { running_ = false; });
  thread_.join();
  for (int *fd : {&farEnd_, &ringing_, &connecting_, &master_, &control_[0], &control_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void Emulator::addNumber(const std::string &number, Target target) {
  std::lock_guard<std::mutex> guard(mutex_);
  numbers_[number] = std::move(target);
}

// Runs on the emulator's thread, so the call state needs no lock. Setting nextRing_ to the present
// makes run() send the first RING on its next pass. One caller can wait at a time, and none during
// a call.
void Emulator::ring(int fd) {
  post([this, fd] {
    if (ringing_ >= 0 || farEnd_ >= 0) {
      close(fd);  // busy
      return;
    }
    ringing_ = fd;
    ringsSent_ = 0;
    nextRing_ = nowMs();
  });
}

void Emulator::dropCarrier() {
  post([this] {
    // A call still in its connect delay has no farEnd_ yet and is left alone.
    if (farEnd_ >= 0) carrierLost();
  });
}

std::vector<std::string> Emulator::commands() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return commands_;
}

bool Emulator::waitCommand(const std::string &prefix, int timeoutMs) const {
  std::unique_lock<std::mutex> guard(mutex_);
  return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
    // Searches the whole history, so a command that came before this call satisfies it at once.
    // Waiting twice for the same prefix does not wait for a second command.
    for (const std::string &c : commands_)
      if (startsWithNoCase(c, prefix)) return true;
    return false;
  });
}

bool Emulator::inCall() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return inCall_;
}

bool Emulator::portOpen() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return portOpen_;
}

void Emulator::toLine(const std::string &text) {
  // Text for a closed port is dropped, not left in the pty for the next program that opens it.
  // Only the emulator's thread writes portOpen_, so that thread reads it here without the lock.
  if (options_.silent || !portOpen_) return;
  writeAll(master_, text.data(), text.size());
}

void Emulator::resetState() {
  line_.clear();
  plusCount_ = 0;
  mode_ = Mode::command;
}

void Emulator::handleControl() {
  char drain[64];
  // The pipe is emptied before the queue is taken. The other way round, an action posted in
  // between could lose its wake-up byte and stay in the queue until something else woke the
  // thread.
  while (read(control_[0], drain, sizeof drain) > 0) {
  }
  std::deque<std::function<void()>> todo;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    todo.swap(actions_);
  }
  // Runs without mutex_, because actions take it themselves: dropCarrier's reaches hangupCall,
  // which would deadlock.
  for (auto &action : todo) action();
}

std::string Emulator::connectResult() const {
  return options_.connectSpeed != 0 ? "CONNECT " + std::to_string(options_.connectSpeed) : "CONNECT";
}

// inCall_ is published before CONNECT is written, so a test that has read CONNECT finds inCall()
// true. Setting lastData_ to now means "+++" counts as an escape only after a full guard time in
// the new call.
void Emulator::connectCall(int fd) {
  nonBlocking(fd);
  farEnd_ = fd;
  mode_ = Mode::data;
  lastData_ = nowMs();
  plusCount_ = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    inCall_ = true;
  }
  changed_.notify_all();
  result(connectResult());
}

// A delayed call waits in connecting_ while the mode stays unchanged, so commands still work and
// ATH can cancel it. run() passes it to connectCall when the time comes.
void Emulator::connectSoon(int fd) {
  if (options_.connectDelayMs > 0) {
    connecting_ = fd;
    connectAt_ = nowMs() + options_.connectDelayMs;
  } else {
    connectCall(fd);
  }
}

// Ends a connected or delayed call but leaves an unanswered caller ringing. It writes nothing, so
// that ATH can answer "OK" and carrierLost "NO CARRIER", and it does no harm when there is no
// call.
void Emulator::hangupCall() {
  if (farEnd_ >= 0) close(farEnd_);
  if (connecting_ >= 0) close(connecting_);
  farEnd_ = -1;
  connecting_ = -1;
  mode_ = Mode::command;
  plusCount_ = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    inCall_ = false;
  }
  changed_.notify_all();
}

void Emulator::carrierLost() {
  hangupCall();
  result("NO CARRIER");
}

void Emulator::dialNumber(const std::string &number) {
  // Works on a copy, so that connect(), which may block, runs without mutex_ and does not hold up
  // callers of commands() or addNumber(). The lookup is exact: a number must be registered in
  // upper case and without spaces, as commandLine passes it.
  Target target;
  bool known = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = numbers_.find(number);
    if (found != numbers_.end()) {
      target = found->second;
      known = true;
    }
  }
  if (!known) {
    result("NO CARRIER");
    return;
  }
  if (!target.result.empty()) {
    result(target.result);
    return;
  }
  const int fd = target.connect ? target.connect() : -1;
  if (fd < 0) {
    result("NO CARRIER");
    return;
  }
  connectSoon(fd);
}

void Emulator::commandLine(const std::string &typed) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Recorded before it is carried out, so waitCommand can return while the command has yet to
    // take effect. Lines without AT are recorded too but get no answer.
    commands_.push_back(typed);
  }
  changed_.notify_all();

  size_t start = typed.find_first_not_of(' ');
  if (start == std::string::npos || !startsWithNoCase(typed.substr(start), "AT")) return;
  std::string s;
  for (char c : typed.substr(start + 2)) s += static_cast<char>(toupper(static_cast<unsigned char>(c)));

  size_t i = 0;
  auto digits = [&] {
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i;
  };
  // Takes the commands of a line one after another. D, A and O give their own result and end the
  // line; the others share the one "OK" at the end. "ATE0S0=1H" turns echo off, skips the S
  // setting, hangs up and answers "OK" once.
  while (i < s.size()) {
    const char c = s[i++];
    switch (c) {
      case ' ':
        break;
      case 'E':
        if (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) echo_ = s[i] != '0';
        digits();
        break;
      case 'D': {
        if (i < s.size() && (s[i] == 'T' || s[i] == 'P')) ++i;
        std::string number;
        // The number is the rest of the line up to a semicolon, without spaces: "ATDT 555 12;H"
        // dials "55512" and ignores the H.
        for (; i < s.size() && s[i] != ';'; ++i)
          if (s[i] != ' ') number += s[i];
        dialNumber(number);
        return;
      }
      case 'A':
        if (ringing_ >= 0) {
          const int caller = ringing_;
          // Cleared first, so that run() stops ringing and no longer closes this descriptor as an
          // unanswered call.
          ringing_ = -1;
          connectSoon(caller);
        } else {
          result("NO CARRIER");
        }
        return;
      case 'H':
        digits();
        hangupCall();
        break;
      case 'O':
        digits();
        if (mode_ == Mode::online && farEnd_ >= 0) {
          mode_ = Mode::data;
          lastData_ = nowMs();
          result(connectResult());
        } else {
          result("NO CARRIER");
        }
        return;
      case 'Z':
        digits();
        echo_ = options_.echo;
        hangupCall();
        break;
      // Accepts "S7=45" or "S0?" without storing or reporting a value; both just lead to "OK".
      case 'S':
        digits();
        if (i < s.size() && (s[i] == '=' || s[i] == '?')) ++i;
        digits();
        break;
      case '&':
      case '\\':
      case '%':
        // Skips the letter that belongs to the prefix. Otherwise "&D2" would be taken as dialling
        // the number 2.
        if (i < s.size()) ++i;
        digits();
        break;
      default:
        digits();
        break;
    }
  }
  result("OK");
}

void Emulator::commandCharacter(char c) {
  // A silent modem still records each line, with or without AT, so tests can see what was sent.
  // Backspaces stay in the text here.
  if (options_.silent) {
    if (c == '\r') {
      std::lock_guard<std::mutex> guard(mutex_);
      commands_.push_back(line_);
      line_.clear();
    } else if (c != '\n') {
      line_ += c;
    }
    changed_.notify_all();
    return;
  }
  if (echo_) toLine(std::string(1, c));
  if (c == '\r') {
    const std::string typed = line_;
    line_.clear();
    commandLine(typed);
  } else if (c == '\b' || c == 0x7F) {
    if (!line_.empty()) line_.pop_back();
  } else if (c != '\n' && line_.size() < 256) {
    line_ += c;
  }
}

void Emulator::lineInput(const char *data, size_t count, long long now) {
  size_t i = 0;
  while (i < count) {
    // The mode is checked again for each command character, because one read can hold both kinds
    // of input. After "ATDT1\rhello" with no connect delay, "hello" already goes to the far end.
    if (mode_ != Mode::data) {
      commandCharacter(data[i++]);
      continue;
    }
    // Data mode: everything goes to the far end; "+++" between guard
    // times of silence is the escape.
    const size_t begin = i;
    for (; i < count && mode_ == Mode::data; ++i) {
      // The first plus needs guardMs of silence before it, the following ones do not. With 500 ms
      // and the last byte at 1000, a plus at 1600 counts but one at 1300 does not. A fourth plus
      // makes the count 4, which is no escape. The pluses are also sent on to the far end.
      if (data[i] == '+' && (plusCount_ > 0 || now - lastData_ >= options_.guardMs)) {
        if (++plusCount_ == 3) escapeAt_ = now;
      } else {
        plusCount_ = 0;
      }
      lastData_ = now;
    }
    if (farEnd_ >= 0 && !writeAll(farEnd_, data + begin, i - begin)) carrierLost();
  }
}

void Emulator::relayFromFarEnd() {
  char buffer[4096];
  const ssize_t n = read(farEnd_, buffer, sizeof buffer);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  // End of file and real errors both mean that the far end has gone.
  if (n <= 0) {
    carrierLost();
    return;
  }
  toLine(std::string(buffer, static_cast<size_t>(n)));
}

// Each pass updates the port state, fires the timers that are due, waits in poll() and then
// handles what arrived. A timer that changes the call state starts the pass again, so that the
// wait is worked out from the new state.
void Emulator::run() {
  std::unique_lock<std::mutex> busy(busy_);
  while (running_) {
    const long long now = nowMs();

    // Is the port open? A pty master reports a hang-up while no slave
    // descriptor exists; closing the port is the DTR drop of a modem.
    const bool open = fdutil::ptySlaveOpen(master_);
    if (open != portOpen_) {
      if (!open) {
        hangupCall();
        resetState();
      }
      {
        std::lock_guard<std::mutex> guard(mutex_);
        portOpen_ = open;
      }
      changed_.notify_all();
    }

    // Timers: a pending escape, a delayed CONNECT, the next RING.
    long long wakeAt = -1;
    auto wakeBy = [&](long long at) {
      if (wakeAt < 0 || at < wakeAt) wakeAt = at;
    };
    // The closing guard time: with "+++" complete at 2000 and 500 ms of guard, the switch comes at
    // 2500. Any byte from the port before then moves the count away from 3 and cancels it.
    if (mode_ == Mode::data && plusCount_ == 3) {
      if (now - escapeAt_ >= options_.guardMs) {
        plusCount_ = 0;
        mode_ = Mode::online;
        result("OK");
        continue;
      }
      wakeBy(escapeAt_ + options_.guardMs);
    }
    if (connecting_ >= 0) {
      if (now >= connectAt_) {
        const int fd = connecting_;
        connecting_ = -1;
        connectCall(fd);
        continue;
      }
      wakeBy(connectAt_);
    }
    if (ringing_ >= 0) {
      if (now >= nextRing_) {
        // Checked one interval after the last RING, so that one can still be answered. With 30
        // rings 1000 ms apart, the last goes out after 29 seconds and the caller is dropped after
        // 30. RINGs to a closed port count as well.
        if (ringsSent_ >= options_.maxRings) {
          close(ringing_);
          ringing_ = -1;
          continue;
        }
        result("RING");
        ++ringsSent_;
        nextRing_ = now + options_.ringIntervalMs;
      }
      wakeBy(nextRing_);
    }
    // While the port is closed the master reports a hang-up constantly, and polling it would spin.
    // It is left out of the set below and looked at every 20 ms instead.
    if (!portOpen_) wakeBy(now + 20);

    struct pollfd p[4];
    int count = 0;
    p[count++] = {control_[0], POLLIN, 0};
    const int lineIndex = portOpen_ ? count : -1;
    if (portOpen_) p[count++] = {master_, POLLIN, 0};
    // In online command mode the far end is not polled, so its data waits in the descriptor until
    // ATO.
    const int farIndex = (farEnd_ >= 0 && mode_ == Mode::data) ? count : -1;
    if (farIndex >= 0) p[count++] = {farEnd_, POLLIN, 0};
    const int ringIndex = ringing_ >= 0 ? count : -1;
    // Watches only for the caller hanging up; data it sends early stays unread until the call is
    // answered.
    if (ringIndex >= 0) p[count++] = {ringing_, POLLRDHUP, 0};

    const int timeout = wakeAt < 0 ? -1 : static_cast<int>(wakeAt > now ? wakeAt - now : 0);
    busy.unlock();
    const int ready = poll(p, static_cast<nfds_t>(count), timeout);
    busy.lock();
    if (ready <= 0) continue;

    if (p[0].revents & POLLIN) handleControl();
    if (!running_) break;
    if (lineIndex >= 0 && (p[lineIndex].revents & POLLIN)) {
      char buffer[4096];
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n > 0) lineInput(buffer, static_cast<size_t>(n), nowMs());
    }
    // The actions and commands handled above may have ended or replaced the calls that were
    // polled, hence the fresh checks. A new far end is non-blocking, so reading it on an old event
    // returns at once.
    if (farIndex >= 0 && farEnd_ >= 0 && mode_ == Mode::data && p[farIndex].revents != 0) relayFromFarEnd();
    if (ringIndex >= 0 && ringing_ >= 0 && (p[ringIndex].revents & (POLLRDHUP | POLLHUP | POLLERR))) {
      close(ringing_);  // the caller gave up
      ringing_ = -1;
    }
  }
}

}  // namespace modememu
