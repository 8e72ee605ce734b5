// Port suspension: a daemon waiting for calls on a port serves a private
// pipe "\PIPE\VORNLINK\ZZ<port>" on which another daemon or vornctl asks it
// to give the port up ("S"), to take it back ("R") or for its state ("Q").
// Each request is one byte and gets one reply byte: "W" suspended, "A"
// active, "O" done, "B" refused, "E" error.
//
// The server runs in a thread of its own. It hands a suspension to the main
// thread by setting suspendRequested and waking the daemon's long waits
// (wake.h); the main thread answers through suspend_wait and suspend_ready.
#pragma once

#include <atomic>
#include <string>

#include "ipc/suspend_pipe.h"

// Non-zero while the port server asks the main thread to give the port up.
extern std::atomic<int> suspendRequested;
// The port is lent out: from an accepted "S" until the matching "R".
extern std::atomic<bool> portSuspended;

// Starts the server for the port. False when the pipe cannot be served
// (another daemon serves that port) or the thread cannot start.
bool suspend_init(const char *port);
// Stops the server (run at exit; tests).
void suspend_end();

// The port has been given up: tells the client and sleeps until it gives
// the port back. 'B' to open the port again, 'T' when the daemon is
// stopping or the resume event could not be reset.
char suspend_wait();
// The port is open and initialised again.
void suspend_ready();

// Hand-over with callin, all in the main thread. suspend_accepting(true)
// while waiting for a call: only then is a suspension accepted.
void suspend_accepting(bool accepting);
// A call rang: stops accepting suspensions. False when one was accepted
// first (the call is dropped and the port lent out); otherwise sets
// promptOnInterrupt and returns true.
bool suspend_callArrived();
// The suspension request has been seen: clears suspendRequested and the
// wake-up it raised (a pending stop request keeps its wake-up).
void suspend_clearRequest();

// Asks the daemon serving a port to suspend (true) or resume (false).
// 1 done; 0 nothing to do (nobody serves the port, or nothing to resume);
// -1 the request could not be written or the reply read; -2 no reply;
// -3 refused (a reply other than "O").
int suspend_other(bool suspend, const char *port);
