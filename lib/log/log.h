// The leveled log. A message goes out when its level is at most
// debugLevel: to the log file (with the level or the date in front, echoed
// on standard error) once startLog (files/log_file.h) opened it, else to
// logStream. In a log file a line repeated (the same level and text) is
// written once, and one line "last message repeated N times" stands for
// the repeats: written before the next different line, every 30 seconds
// while the repeats go on, or by flushRepeatedLine.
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

// Writes the "last message repeated" line of repeats not yet reported, and
// forgets the last line (the next line is written whatever it is): before
// the log file is closed or changed, and at the end of a call.
void flushRepeatedLine();
// The clock (milliseconds) that times the report of repeats; nullptr: the
// monotonic clock (support/wake.h steadyMs). For tests.
void setRepeatClock(long long (*clock)());

// The lock printmsg holds, for the log file's start and finish
// (files/log_file.h).
std::recursive_mutex &logMutex();
// The name a failed log write names in its message.
void setLogErrorName(const std::string &name);
