// The operator's console (/dev/tty), for the interrupt prompt.
#pragma once

constexpr int CONSOLE_TIMEOUT = -2;

int consoleReadKey();               // one key without echo, or -1 when there is no terminal
int consoleReadKey(int timeoutMs);  // the same, or CONSOLE_TIMEOUT when no key came in time
void consoleFlushKeys();
void consoleWrite(const char *text);  // straight to the terminal (standard error without one)
bool consoleAvailable();
