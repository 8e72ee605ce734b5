// The daemon's machines: the calling side (master) and the answering side
// (slave), each running conversations through the dispatcher.
#pragma once

struct Modem;

#include "run/run_options.h"

// The calling side: calls the systems of the SYSTEMS file that may and
// should be called now (the options' systemToCall, callNow, callGrade,
// overrideGrade, execAfterCall); records in callAttempted whether a call
// began and counts in failedCalls the calls begun that reached no
// conversation. True when at least one conversation took place or the
// clock was set.
bool masterMachine(RunOptions &run, Modem &modem);

// The answering side: waits for one caller on the incoming modem's port
// until the options' exitTime (or takes over a line already connected:
// bypassUser, inheritedHandle, answerSpeed) and serves it. True when a
// caller completed the answering handshake; a caller that logged in
// without completing it counts in failedCalls.
bool slaveMachine(RunOptions &run, Modem &modem);
