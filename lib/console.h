// The operator's console (/dev/tty), for the interrupt prompt.
#pragma once

int consoleReadKey();   // one key without echo, or -1 when there is no terminal
void consoleFlushKeys();
void consoleWrite(const char *text);
bool consoleAvailable();
