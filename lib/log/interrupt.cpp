// The operator's interrupt: the question on the console and the stop request.
#include "log/interrupt.h"

#include <unistd.h>

#include <csignal>
#include <string>

#include "log/fatal.h"
#include "support/console.h"
#include "support/process_state.h"
#include "support/wake.h"

namespace {

// True when a termination signal waits while the operator has not yet
// answered the prompt: the stop request must not hang on the keyboard.
bool terminationPending() {
  sigset_t pending;
  return sigpending(&pending) == 0 && sigismember(&pending, SIGTERM) == 1;
}

}  // namespace

void interruptHandler(int signal) {
  const std::string name = programName;
  if (!promptOnInterrupt || signal == SIGTERM) {
    consoleWrite(("\r\n" + name + ": *** Termination in progress ***\r\n").c_str());
    panicExitCode = 100;
    promptOnInterrupt = true;
    terminateProcessing = true;
    wakeUp();
    return;
  }
  if (terminateProcessing) consoleWrite("Termination already in progress ... answer Y to SCRAM program");
  for (;;) {
    // Type-ahead is discarded before the question shows, so that an answer
    // typed the moment it appears is never thrown away.
    consoleFlushKeys();
    consoleWrite(("\r\n" + name + ": Abort processing? (Y/N) ").c_str());
    int key;
    do {
      key = consoleReadKey(250);
      // A termination signal meanwhile is handled as soon as we return.
      if (key == CONSOLE_TIMEOUT && terminationPending()) return;
    } while (key == CONSOLE_TIMEOUT);
    if (key < 0) key = 'N';  // nobody at a terminal: as if no operator were there
    if (key == 'Y' || key == 'y') {
      if (terminateProcessing || portReleased) {
        consoleWrite("\n\rProgram aborted.\r\n");
        _exit(100);
      }
      terminateProcessing = true;
      panicExitCode = 100;
      wakeUp();
      consoleWrite("\n\r*** Termination in progress ***\r\n");
      return;
    }
    if (key == 'N' || key == 'n') {
      consoleWrite("\r\nResuming execution\r\n");
      return;
    }
    consoleWrite(" -- Invalid response");
    if (!beepSuppressed()) consoleWrite("\a");
  }
}
