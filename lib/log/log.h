// The leveled log and the log file. A message goes out when its level is
// at most debugLevel: to the log file (with the level or the date in front,
// echoed on standard error) once startLog opened it, else to logStream.
#pragma once

#include <cstdio>

#include "log/fatal.h"
#include "support/process_state.h"

extern FILE *logStream;  // where printmsg writes (none: standard error)

void printmsg(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

void startLog(const char *name);  // fatal on failure
void finishLog();                 // run at exit
