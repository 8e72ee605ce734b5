// The operator's terminal, reached through /dev/tty even when the standard
// streams are redirected.
#include "support/console.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/process_state.h"
#include "support/write_all.h"

namespace {

// The terminal stays open once found; without one every call looks again
// (a process may gain a controlling terminal, and the prompt is rare).
int openTty() {
  static int fd = -1;
  if (fd < 0) fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  return fd;
}

}  // namespace

bool consoleAvailable() { return openTty() >= 0; }

int consoleReadKey(int timeoutMs) {
  const int fd = openTty();
  if (fd < 0) return -1;
  struct termios saved;
  if (tcgetattr(fd, &saved) != 0) return -1;
  struct termios raw = saved;
  raw.c_lflag &= ~(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &raw);
  int result = -1;
  struct pollfd p = {fd, POLLIN, 0};
  int rc;
  do {
    rc = poll(&p, 1, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) {
    result = CONSOLE_TIMEOUT;
  } else if (rc > 0) {
    unsigned char key = 0;
    if (read(fd, &key, 1) == 1) result = key;
  }
  tcsetattr(fd, TCSANOW, &saved);
  return result;
}

int consoleReadKey() { return consoleReadKey(-1); }

void consoleFlushKeys() {
  const int fd = openTty();
  if (fd >= 0) tcflush(fd, TCIFLUSH);
}

void consoleWrite(const char *text) {
  int fd = openTty();
  if (fd < 0) fd = STDERR_FILENO;
  writeAll(fd, text, strlen(text));
}

namespace {
bool titleSaved = false;
bool titleTerminal() { return isatty(STDERR_FILENO) && consoleAvailable(); }
}  // namespace

void restoreWindowTitle() {
  if (!titleSaved) return;
  titleSaved = false;
  consoleWrite("\033[23;0t");  // pop the title saved at the first change
}

void setWindowTitle(const char *format, ...) {
  if (format == nullptr) {
    restoreWindowTitle();
    return;
  }
  if (!titleTerminal()) return;
  if (!titleSaved) {
    titleSaved = true;
    consoleWrite("\033[22;0t");  // push the current title
  }
  char text[256];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The title is always 60 characters: padded with blanks, or cut.
  std::string title = std::string(programName) + ": " + text;
  title.resize(60, ' ');
  for (char &c : title)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  consoleWrite(("\033]0;" + title + "\007").c_str());
}
