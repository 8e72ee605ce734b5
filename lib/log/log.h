// The leveled log. A message goes out when its level is at most
// debugLevel: to the log file (with the level or the date in front, echoed
// on standard error) once startLog (files/log_file.h) opened it, else to
// logStream.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "support/process_state.h"

extern FILE *logStream;  // where printmsg writes (none: standard error)

void printmsg(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The lock printmsg holds, for the log file's start and finish
// (files/log_file.h).
std::recursive_mutex &logMutex();
// The name a failed log write names in its message.
void setLogErrorName(const std::string &name);
