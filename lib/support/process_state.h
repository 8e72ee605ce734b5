// The few values that are genuinely process-wide: the debug level, the stop
// request and how the program ends, the port's suspension, whether a port
// is in use, and the program's name and version. The signal thread and the
// port-suspension thread write some of them, hence the atomics.
#pragma once

#include <atomic>

extern int debugLevel;                         // messages above it are dropped
extern const char *programName;                // set by showBanner
extern std::atomic<bool> terminateProcessing;  // an orderly stop was requested
extern std::atomic<int> panicExitCode;         // exit code of bugout (69, 100 after an interrupt)
extern std::atomic<bool> promptOnInterrupt;    // an interrupt asks the operator first
extern std::atomic<bool> portReleased;         // no port is in use

// Non-zero while the port-suspension server asks the main thread to give
// the port up.
extern std::atomic<int> suspendRequested;
// The port is lent out: from an accepted "S" until the matching "R".
extern std::atomic<bool> portSuspended;

// A log write failed: the log has been switched to standard error and an
// orderly stop requested. dcpmain turns this into exit code 100.
extern std::atomic<bool> logWriteFailed;

// Product name and version shown in the banner and the log heading.
extern const char *const productName;  // "VORN/relay"
extern const char *const versionText;
extern const char *const buildDate;  // "Mmm dd yyyy"
extern const char *const buildTime;  // "hh:mm:ss"
