// The leveled log. A message goes out when its level is at most
// debugLevel: to the log file (with the level or the date in front, or in
// the full form, see LogForm; echoed on standard error) once startLog
// (files/log_file.h) opened it, else to logStream. When standard error is
// the systemd journal the echo carries the line's syslog priority ("<4>")
// instead, and only levels 0 and 1 are echoed. In a log file a line repeated (the same level and text) is
// written once, and one line "last message repeated N times" stands for
// the repeats: written before the next different line, every 30 seconds
// while the repeats go on, or by flushRepeatedLine.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "support/process_state.h"

extern FILE *logStream;  // where printmsg writes (none: standard error)

void printmsg(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The syslog priority a line has in the journal. automatic: by level and
// text (logPriority).
enum class LogPriority { automatic, err, warning, notice, info, debug };
// printmsg with the priority given, for the error paths that matter.
void printmsgAs(LogPriority priority, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// A line for the log file alone: never echoed on standard error nor sent
// to the journal (before the log file it goes to logStream as printmsg's).
void logOnly(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The priority of a line of the level and text: a level-0 line by a small
// table of its words (failures and refusals are warnings, "Cannot" and
// "Unable" errors), else info; level 2 and up debug.
LogPriority logPriority(int level, const char *text);

// The form of the log file's lines. classic: "mm/dd-hh:mm text", or
// "(level) text" at debug level 2 and up; full (the option
// "fulltimestamps"): "yyyy-mm-dd hh:mm:ss program[pid] system: text" at
// every level, with no system field ("program[pid]: text") while no remote
// system is known.
enum class LogForm { classic, full };
void setLogForm(LogForm form);
LogForm logForm();
// What stands before the ": " of the log's heading line: "mm/dd-hh:mm
// program" or "yyyy-mm-dd hh:mm:ss program[pid]".
std::string logHeadingPrefix();

// The remote system of the call under way, named in the full form's lines
// and in the journal's: set by the session once the remote is known,
// cleared (nullptr or "") when the call ends. One for the process.
void setLogSystem(const char *system);
const std::string &logSystem();

// A warning of a configuration loader, at level 0: "file:line: text"
// (file nullptr: the text alone). Given before the log file is open (the
// configuration is read first), it is kept too and written into the log
// file by startLog (writeEarlyWarnings), not echoed again.
void configWarning(const char *file, unsigned line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void vconfigWarning(const char *file, unsigned line, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));
// Writes the warnings kept (at most 100) into the log and forgets them.
void writeEarlyWarnings();
// Forgets them (a configuration read afresh).
void forgetEarlyWarnings();

// Whether the stream writes to the systemd journal: its descriptor is the
// device and inode JOURNAL_STREAM names. Found once (for standard output
// and standard error); detectJournal finds it again.
bool streamIsJournal(FILE *stream);
void detectJournal();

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
