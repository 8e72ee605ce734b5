// The operator's terminal, reached through /dev/tty even when the standard
// streams are redirected.
#include "console.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

namespace {

// The descriptor is opened once and kept. -2 means not yet tried; a failed open leaves -1, which
// is kept too, so there is no second attempt.
int openTty() {
  static int fd = -2;
  if (fd == -2) fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  return fd;
}

}  // namespace

bool consoleAvailable() { return openTty() >= 0; }

int consoleReadKey() {
  const int fd = openTty();
  if (fd < 0) return -1;
  struct termios saved;
  if (tcgetattr(fd, &saved) != 0) return -1;
  struct termios raw = saved;
  // Without ICANON the read returns at the first byte, with no wait for Enter. ISIG is untouched,
  // so the interrupt key still raises its signal.
  raw.c_lflag &= ~(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &raw);
  unsigned char key = 0;
  const ssize_t got = read(fd, &key, 1);
  // Restored before the result is examined, so a failed read does not leave the terminal without
  // echo.
  tcsetattr(fd, TCSANOW, &saved);
  return got == 1 ? key : -1;
}

void consoleFlushKeys() {
  const int fd = openTty();
  if (fd >= 0) tcflush(fd, TCIFLUSH);
}

void consoleWrite(const char *text) {
  int fd = openTty();
  if (fd < 0) fd = STDERR_FILENO;
  ssize_t rc = write(fd, text, strlen(text));
  (void)rc;
}
