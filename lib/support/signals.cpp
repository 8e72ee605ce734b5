#include "support/signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "log/interrupt.h"
#include "log/log.h"

bool startSignalThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  try {
    std::thread([set]() {
      for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) == 0) interruptHandler(signal);
      }
    }).detach();
  } catch (...) {
    return false;
  }
  return true;
}
