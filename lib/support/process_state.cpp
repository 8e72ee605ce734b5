// The process-wide flags and values.
#include "support/process_state.h"

int debugLevel = 1;
// Stays in use when showBanner gets no usable name from argv[0].
const char *programName = "VORN/relay";
std::atomic<bool> terminateProcessing{false};
std::atomic<int> panicExitCode{69};
std::atomic<bool> promptOnInterrupt{true};
std::atomic<bool> portReleased{true};
std::atomic<bool> logWriteFailed{false};
std::atomic<int> suspendRequested{0};
std::atomic<bool> portSuspended{false};

const char *const productName = "VORN/relay";
#ifdef VORN_VERSION
const char *const versionText = VORN_VERSION;
#else
const char *const versionText = "1.0.0";
#endif
// __DATE__ pads a one-digit day with a blank, so bannerText can slice it at fixed offsets.
const char *const buildDate = __DATE__;
const char *const buildTime = __TIME__;
