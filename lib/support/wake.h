// The daemon's wake descriptor: every long wait polls it beside its own
// descriptor, so that a stop request or a port suspension ends the wait.
#pragma once

int wakeDescriptor();  // readable while a wake-up is pending
void wakeUp();         // async-signal-safe; callable from any thread
void wakeClear();      // consume a pending wake-up
bool wakePending();
// Without a system call: false only when no wake-up is pending (true may
// be a wake-up already consumed).
bool wakeMayBePending();
// A forked child that does not exec gets a wake descriptor of its own.
void wakeAfterFork();

// Polls fd for the given events until the deadline (milliseconds, -1 for no
// limit). Returns 1 when fd is ready, 0 on timeout, -1 when woken or on error.
int pollWithWake(int fd, short events, int timeoutMs);

// The monotonic clock in milliseconds, for deadlines.
long long steadyMs();
// The same clock in microseconds, for measuring short intervals.
long long steadyUs();
// Milliseconds left until a steadyMs deadline: 0 once it has passed, -1
// (wait without limit) for a negative deadline.
int msUntil(long long deadline);
