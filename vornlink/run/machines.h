// The daemon's machines: the calling side (master) and the answering side
// (slave), each running conversations through the dispatcher.
#pragma once

#include <ctime>

// The calling side: calls the systems of the SYSTEMS file that may and
// should be called now. True when at least one conversation took place or
// the clock was set.
bool masterMachine(char callGrade, bool overrideGrade, bool execAfterCall);

// The answering side: waits for one caller on the incoming modem's port
// (or takes over a line already connected) and serves it. True when a
// caller completed the answering handshake.
bool slaveMachine(time_t exitTime, const char *bypassUser, long answerSpeed, int inheritedHandle,
                  bool execAfterCall);
