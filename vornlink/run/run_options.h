// What the command line asks of a run, and what the run keeps open for
// the machines.
#pragma once

#include <ctime>

#include "transfer/transfer_log.h"

struct RunOptions {
  const char *systemToCall = "any";  // -s: "any", "all" or a system name
  bool callNow = false;              // -n: call even outside the call window
  bool callAttempted = false;        // the master locked a system and began a call
  bool callerAdmitted = true;        // the answerer's caller got past the login
  unsigned failedCalls = 0;          // calls begun (callers admitted) that reached no conversation
  bool trace = false;                // -t: trace the line
  int pollMode = 1;                  // -r: 1 master, 0 slave
  char callGrade = 'z';
  bool overrideGrade = false;
  bool execAfterCall = false;
  time_t exitTime = 2147483647;  // -d: the slave stops waiting then
  const char *bypassUser = nullptr;
  int inheritedHandle = -1;
  int inheritedOutput = -1;  // the line's output when the handle is a pipe pair's input
  long answerSpeed = 0;
  const char *logName = nullptr;  // nullptr: programName
  TransferLog transferLog;        // open for the run with "syslog" and without "multitask"
};
