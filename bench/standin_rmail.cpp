// A stand-in for rmail in the remote-execution benchmark: reads its input
// to the end and exits 0, as fast as a program can.
#include <unistd.h>

int main() {
  char buffer[65536];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
