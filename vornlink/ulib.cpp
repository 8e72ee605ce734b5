// Serial port driver: being written (lines work in progress).
#include "commlib.h"
#include "logger.h"

namespace {
int notReady(const char *port, BPS, bool) {
  printmsg(0, "nopenline: serial driver not available for %s", port);
  return -1;
}
}  // namespace

void clearCarrierLatch() {}

const CommSuite internalSuite = {"internal", notReady, notReady, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, false, true, nullptr};
