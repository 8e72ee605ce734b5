/*
 * Blocks the signals in the caller first, since threads started later inherit its mask, then
 * leaves them to one detached thread.
 */
#include "support/signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

bool startSignalThread(void (*handler)(int signal), bool withHangup) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (withHangup) sigaddset(&set, SIGHUP);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  try {
    std::thread([set, handler]() {
      for (;;) {
        int signal = 0;
        // Handler calls follow one another here, so a slow one delays the next signal.
        if (sigwait(&set, &signal) == 0) handler(signal);
      }
    }).detach();
  } catch (...) {
    return false;
  }
  return true;
}
