// Logging and diagnostics: the leveled log, the log file, error reporters,
// the fatal stop and the interrupt logic.
#pragma once

#include <atomic>
#include <cstdio>

// Process-wide flags and values.
extern int debugLevel;                         // messages above it are dropped
extern const char *programName;                // set by showBanner
extern std::atomic<bool> terminateProcessing;  // an orderly stop was requested
extern std::atomic<int> panicExitCode;         // exit code of bugout (69, 100 after an interrupt)
extern std::atomic<bool> promptOnInterrupt;    // an interrupt asks the operator first
extern std::atomic<bool> portReleased;         // no port is in use
extern FILE *logStream;                        // where printmsg writes (none: standard error)

// Product name and version shown in the banner and the log heading.
extern const char *const productName;  // "VORN/relay"
extern const char *const versionText;
extern const char *const buildDate;  // "Mmm dd yyyy"
extern const char *const buildTime;  // "hh:mm:ss"

void printmsg(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

void startLog(const char *name);  // fatal on failure
void finishLog();                 // run at exit

void printerr(int line, const char *file, const char *name);
void reportApiError(int line, const char *file, const char *name, int rc);
[[noreturn]] void bugout(int line, const char *file);

// Interrupt and termination handling. The signal thread (see signals.h) calls
// interruptHandler outside signal context.
void interruptHandler(int signal);

void setWindowTitle(const char *format, ...) __attribute__((format(printf, 1, 2)));
void restoreWindowTitle();

int removeFile(const char *name, const char *file, int line);

// A log write failed: the log has been switched to standard error and an
// orderly stop requested. dcpmain turns this into exit code 100.
extern std::atomic<bool> logWriteFailed;

#define PRINTERR(name) printerr(__LINE__, __FILE__, (name))
#define REPORT_API_ERROR(name, rc) reportApiError(__LINE__, __FILE__, (name), (rc))
#define BUGOUT() bugout(__LINE__, __FILE__)
#define REMOVE_FILE(name) removeFile((name), __FILE__, __LINE__)
