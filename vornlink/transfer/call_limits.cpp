#include "transfer/call_limits.h"

#include "support/wake.h"

namespace {
long long (*callClock)() = steadyMs;
}  // namespace

void setCallClock(long long (*clock)()) { callClock = clock != nullptr ? clock : steadyMs; }

void CallLimits::start(const CallLimitSettings &settings) {
  settings_ = settings;
  startMs_ = progressMs_ = callClock();
  filesMoved_ = 0;
  fileBytes_ = 0;
  refusalsInRow_ = 0;
}

void CallLimits::observe(uint64_t filesMoved, long fileBytes) {
  const bool moved = filesMoved != filesMoved_;
  const bool grew = fileBytes > fileBytes_;
  filesMoved_ = filesMoved;
  fileBytes_ = fileBytes;
  if (moved) refusalsInRow_ = 0;
  if (moved || grew) progressMs_ = callClock();
}

CallEnd CallLimits::due(bool fileInProgress) const {
  if (settings_.maxRefusals > 0 && refusalsInRow_ >= settings_.maxRefusals) return CallEnd::refusals;
  if (settings_.callTimeMs <= 0 && settings_.idleMs <= 0) return CallEnd::none;
  const long long now = callClock();
  if (settings_.callTimeMs > 0) {
    const long long allowed =
        settings_.callTimeMs + (fileInProgress ? settings_.callTimeMs / GRACE_DIVISOR : 0);
    if (now - startMs_ >= allowed) return CallEnd::callTime;
  }
  if (settings_.idleMs > 0 && now - progressMs_ >= settings_.idleMs) return CallEnd::idle;
  return CallEnd::none;
}

long long CallLimits::elapsedMs() const { return callClock() - startMs_; }

long long CallLimits::idleMs() const { return callClock() - progressMs_; }
