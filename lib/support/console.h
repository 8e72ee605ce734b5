// The operator's console (/dev/tty), for the interrupt prompt, and the
// terminal's window title.
#pragma once

constexpr int CONSOLE_TIMEOUT = -2;

int consoleReadKey();               // one key without echo, or -1 when there is no terminal
int consoleReadKey(int timeoutMs);  // the same, or CONSOLE_TIMEOUT when no key came in time
void consoleFlushKeys();
void consoleWrite(const char *text);  // straight to the terminal (standard error without one)
bool consoleAvailable();

// The terminal's title shows "<programName>: <text>" (60 characters) while
// standard error is a terminal. restoreWindowTitle puts back the title
// found (the program's finaliser calls it at exit); a null format does so
// at once.
void setWindowTitle(const char *format, ...) __attribute__((format(printf, 1, 2)));
void restoreWindowTitle();
