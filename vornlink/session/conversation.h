// The conversation dispatcher: drives the file-transfer steps of one
// conversation, in the master and slave roles, until it ends.
#pragma once

struct Session;

// Runs the session's conversation over the open line with the protocol installed.
// caller: this node placed the call (it starts as master); gradeLimit: the
// lowest-priority grade this conversation may send. Always returns 'N'.
//
// States: a open as master, b enter the master role, c next command, d
// work scan, e next request, f offer a file, g fetch a file, h send data,
// i end of a sent file, j next grade, k offer to hang up, l enter the slave
// role, m open as slave, n wait for a command, o serve a fetch, p accept a
// file, q receive data, r end of a received file, s the master offers to
// hang up, t connection lost, u abort, v shut the protocol down, w done.
// A stop request (terminateProcessing) turns the next state into u once.
char process(Session &session, bool caller, char gradeLimit);
