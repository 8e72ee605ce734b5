// Port suspension: a daemon waiting for calls on a port serves a private
// pipe "\PIPE\VORNLINK\ZZ<port>" on which another daemon or vornctl asks it
// to give the port up ("S"), to take it back ("R"), to stop ("E") or for its
// state ("Q"). Each request is one byte and gets one reply byte: "W"
// suspended, "A" active, "O" done, "B" refused, "E" error. One client is
// served at a time, and one that stays silent is dropped.
//
// The server runs in a thread of its own. It hands a suspension to the main
// thread by setting suspendRequested (support/process_state.h) and waking
// the daemon's long waits (support/wake.h); the main thread answers through
// suspend_wait and suspend_ready.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "ipc/local_sockets.h"
#include "ipc/suspend_pipe.h"
#include "support/process_state.h"

// What the wait for a lent port came to. The letters are the answering
// machine's states that follow.
enum class SuspendResult : char {
  Resumed = 'B',   // open the port again
  Stopping = 'T',  // the daemon is stopping, or the resume event failed
};

// The server of a port a daemon waits for calls on, and its hand-over with
// the main thread: one mutex and its condition, and an eventfd for the
// resume, so that the main thread's wait also sees the wake descriptor.
class PortSuspension {
 public:
  PortSuspension() = default;
  PortSuspension(const PortSuspension &) = delete;
  PortSuspension &operator=(const PortSuspension &) = delete;
  ~PortSuspension();

  bool start(const char *port);
  void stop();
  SuspendResult wait();
  void ready();
  void setAccepting(bool on);
  bool callArrived();

 private:
  bool isStopping();
  char suspendRequest();
  char resumeRequest();
  char exitRequest();
  void stopAfterReply();
  char answer(char request);
  void serveClient(int fd);
  void listener();

  std::mutex handOver;
  std::condition_variable handOverChanged;
  bool accepting = false;  // the main thread waits for a call
  bool released = false;   // the main thread has given the port up
  bool inUse = false;      // the main thread has the port again
  bool stopping = false;
  int resumeEvent = -1;
  int stopEvent = -1;  // ends the listener's waits at once when stopping
  SocketServer server;
  std::thread listenerThread;
  pid_t listenerOwner = -1;
  std::string serverPort;
};

// What a daemon that borrowed another daemon's port remembers.
struct PortBorrower {
  bool otherSuspended = false;
  std::string lastSuspendedPort;
  std::chrono::steady_clock::time_point suspendedAt;
};

// Starts the server for the port. False when the pipe cannot be served
// (another daemon serves that port) or the thread cannot start.
bool suspend_init(PortSuspension &s, const char *port);
// Stops the server (the run's end; tests).
void suspend_end(PortSuspension &s);

// The port has been given up: tells the client and sleeps until it gives
// the port back.
SuspendResult suspend_wait(PortSuspension &s);
// The port is open and initialised again.
void suspend_ready(PortSuspension &s);

// Hand-over with callin, all in the main thread. suspend_accepting(true)
// while waiting for a call: only then is a suspension accepted.
void suspend_accepting(PortSuspension &s, bool accepting);
// A call rang: stops accepting suspensions. False when one was accepted
// first (the call is dropped and the port lent out); otherwise sets
// promptOnInterrupt and returns true.
bool suspend_callArrived(PortSuspension &s);
// The suspension request has been seen: clears suspendRequested and the
// wake-up it raised (a pending stop request keeps its wake-up).
void suspend_clearRequest();

// Asks the daemon serving a port to suspend (true) or resume (false).
// 1 done; 0 nothing to do (nobody serves the port, or nothing to resume);
// -1 the request could not be written or the reply read; -2 no reply;
// -3 refused (a reply other than "O").
int suspend_other(PortBorrower &b, bool suspend, const char *port);
