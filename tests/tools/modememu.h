// A scripted Hayes-style modem on the master side of a pty, for tests.
//
// The program under test opens the pty's slave (device()) as its serial
// port. In command mode the emulator answers AT commands:
//   AT...            "OK" (any letters with digits are accepted)
//   ATE0 / ATE1      echo of command characters off / on (on at start)
//   ATDT<n>, ATDP<n>, ATD<n>
//                    dials: the number's target connects ("CONNECT <speed>",
//                    then data mode relaying to the target) or gives its
//                    scripted result ("BUSY", "NO CARRIER", "NO DIALTONE",
//                    "NO ANSWER"); an unknown number gives "NO CARRIER"
//   ATA              answers a ringing incoming call ("CONNECT <speed>")
//   ATH, ATH0        hangs up ("OK")
//   ATO              back to data mode from online command mode
//   ATZ              resets echo and hangs up ("OK")
// In data mode "+++" between guard times of silence switches to online
// command mode ("OK"); the call stays up until ATH. The far end closing
// its connection (or dropCarrier) is a carrier drop: "NO CARRIER" and back
// to command mode. Closing the port (the last slave descriptor) is a DTR
// drop: the call is hung up.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace modememu {

struct Options {
  unsigned connectSpeed = 2400;  // CONNECT <speed>; 0: plain "CONNECT"
  bool echo = true;              // ATE state after ATZ and at start
  bool silent = false;           // a dead modem: answers nothing at all
  int connectDelayMs = 0;        // between ATD/ATA and the CONNECT message
  int ringIntervalMs = 1000;     // between RING messages of an incoming call
  int maxRings = 30;             // an unanswered call gives up after these
  int guardMs = 500;             // silence around "+++"
};

// Where a dialled number leads.
struct Target {
  std::string result;            // scripted result; empty: connect
  std::function<int()> connect;  // returns the far end's descriptor or -1

  static Target scripted(const std::string &result);
  static Target descriptor(int fd);  // one call; the emulator takes the descriptor
  static Target unixSocket(const std::string &path);
  static Target tcp(const std::string &host, unsigned short port);
};

class Emulator {
 public:
  explicit Emulator(Options options = {});
  ~Emulator();
  Emulator(const Emulator &) = delete;
  Emulator &operator=(const Emulator &) = delete;

  // Creates the pty and starts the emulator's thread.
  bool start();
  void stop();
  const std::string &device() const { return device_; }

  void addNumber(const std::string &number, Target target);
  // An incoming call whose far end is fd (taken over): RING until ATA, the
  // caller hangs up (fd closes) or maxRings.
  void ring(int fd);
  // The line drops: "NO CARRIER", the far end is closed.
  void dropCarrier();

  // Command lines received (as typed, without the carriage return).
  std::vector<std::string> commands() const;
  // Waits until a command line starting with prefix (case-insensitive) has
  // been received since the start; false after timeoutMs.
  bool waitCommand(const std::string &prefix, int timeoutMs) const;
  bool inCall() const;
  // The port is open by the program under test (a slave descriptor exists).
  bool portOpen() const;

 private:
  void run();
  // Hands an action to the emulator's thread and wakes it.
  void post(std::function<void()> action);
  void handleControl();
  void lineInput(const char *data, size_t count, long long now);
  void commandCharacter(char c);
  void commandLine(const std::string &line);
  void dialNumber(const std::string &number);
  // Connects a call now, or after the connect delay when there is one.
  void connectSoon(int fd);
  void connectCall(int fd);
  std::string connectResult() const;  // "CONNECT" with the speed, if any
  void hangupCall();
  void carrierLost();
  void relayFromFarEnd();
  void toLine(const std::string &text);
  void result(const std::string &text) { toLine("\r\n" + text + "\r\n"); }
  void resetState();

  Options options_;
  std::string device_;
  int master_ = -1;
  int control_[2] = {-1, -1};
  std::thread thread_;
  bool running_ = false;

  // Thread state.
  enum class Mode { command, data, online } mode_ = Mode::command;
  bool echo_ = true;
  bool portOpen_ = false;
  std::string line_;
  int farEnd_ = -1;
  int ringing_ = -1;  // an incoming caller not yet answered
  int ringsSent_ = 0;
  long long nextRing_ = 0;
  long long lastData_ = 0;  // when the last byte from the port came in data mode
  int plusCount_ = 0;
  long long escapeAt_ = 0;   // when "+++" was complete
  long long connectAt_ = 0;  // a delayed CONNECT
  int connecting_ = -1;      // its far end

  // Held by the emulator's thread whenever it is not waiting in poll(): a
  // fork in the test process waits for it (see forkQuiet in the .cpp), so
  // that no child inherits a lock the thread held at that moment.
  std::mutex busy_;
  bool started_ = false;  // the thread is running (under mutex_)

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, Target> numbers_;
  std::deque<std::function<void()>> actions_;
  std::vector<std::string> commands_;
  bool inCall_ = false;
};

}  // namespace modememu
