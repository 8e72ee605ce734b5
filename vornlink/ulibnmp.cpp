// Named-pipe driver: being written (lines work in progress).
#include "commlib.h"
#include "logger.h"

namespace {
// Stands in for a pipe driver: both function entries of namedPipeSuite lead here, log at level 0
// that none is available and fail with -1.
int notReady(const char *port, BPS, bool) {
  printmsg(0, "popenline: pipe driver not available for %s", port);
  return -1;
}
}  // namespace


const CommSuite namedPipeSuite = {"namedpipes", notReady, notReady, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, true, true, "pipe"};
