// TCP driver: being written (lines work in progress).
#include "commlib.h"
#include "logger.h"

namespace {
int notReady(const char *port, BPS, bool) {
  printmsg(0, "topenline: tcp driver not available for %s", port);
  return -1;
}
}  // namespace


const CommSuite tcpSuite = {"tcp", notReady, notReady, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, true, true, nullptr};
