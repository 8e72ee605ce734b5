// What bounds one conversation whatever the remote does: refused or
// invalid requests in a row ("maxrefusals"), the length of the call
// ("maxcalltime") and a call in which nothing moves ("idletime"). The
// receiving steps count the refusals, the dispatcher reports what moved at
// every step and asks, between steps, whether the call must end now; it
// then ends the call in order (session/conversation.cpp).
#pragma once

#include <cstdint>

// Why a call ends before its work is done.
enum class CallEnd {
  none,
  refusals,  // too many refused or invalid requests in a row
  callTime,  // the call lasted longer than allowed
  idle,      // no file data moved and no file was completed for too long
};

struct CallLimitSettings {
  unsigned maxRefusals = 0;  // refused or invalid requests in a row; 0: no limit
  long long callTimeMs = 0;  // the conversation's ceiling; 0: none
  long long idleMs = 0;      // how long nothing may move; 0: no limit
};

class CallLimits {
 public:
  // A file in progress when the ceiling comes may go on for a tenth of the
  // ceiling more; then it is given up too.
  static constexpr long long GRACE_DIVISOR = 10;

  // Starts the count of a conversation, on the clock in force
  // (setCallClock).
  void start(const CallLimitSettings &settings);

  // A request of the remote was refused, or was not understood.
  void refused() { ++refusalsInRow_; }
  // What the conversation has moved so far: the files completed (either
  // way) and the bytes of the current file. A file completed ends a row of
  // refusals; a file completed, or a current file that grew, is progress.
  void observe(uint64_t filesMoved, long fileBytes);

  // Whether the call must end now, and why. With a file in progress the
  // ceiling waits for its grace.
  CallEnd due(bool fileInProgress) const;

  unsigned refusalsInRow() const { return refusalsInRow_; }
  long long elapsedMs() const;  // since the start
  long long idleMs() const;     // since the last progress
  const CallLimitSettings &settings() const { return settings_; }

 private:
  CallLimitSettings settings_;
  long long startMs_ = 0;
  long long progressMs_ = 0;
  uint64_t filesMoved_ = 0;
  long fileBytes_ = 0;
  unsigned refusalsInRow_ = 0;
};

// The clock (milliseconds, monotonic) the limits read; nullptr: the real
// one (support/wake.h steadyMs). For tests; a process forked afterwards
// keeps it.
void setCallClock(long long (*clock)());
