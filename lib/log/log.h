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

// Silences the log while it lives: for library calls (the spool-name
// mapping, say) whose level-0 messages the caller reports in its own words.
class QuietLog {
 public:
  QuietLog() : saved_(debugLevel) { debugLevel = -1; }
  ~QuietLog() { debugLevel = saved_; }
  QuietLog(const QuietLog &) = delete;
  QuietLog &operator=(const QuietLog &) = delete;

 private:
  int saved_;
};

// The lock printmsg holds, for the log file's start and finish
// (files/log_file.h).
std::recursive_mutex &logMutex();
// The name a failed log write names in its message.
void setLogErrorName(const std::string &name);
