// TCP driver: the "tcp" suite. The calling side connects to the telephone
// field "host[:port]" (port 540 by default); the answering side listens on
// the modem file's device "[address:]port" (address 127.0.0.1 by default).
// Otherwise it behaves as the named-pipe suite: one caller at a time, no
// break, carrier always present.
#pragma once

#include "lines/line.h"
#include "lines/stream_line.h"

int tactiveopenline(Line &line, const char *address, BPS speed, bool direct);
int tpassiveopenline(Line &line, const char *device, BPS speed, bool direct);
bool twaitconnect(Line &line, unsigned timeout);
unsigned tsread(Line &line, char *buffer, unsigned wanted, unsigned timeout);
int tswrite(Line &line, const char *data, unsigned count);
void tssendbrk(Line &line, unsigned duration);
void tcloseline(Line &line);
void thangup(Line &line);
void tSIOSPeed(Line &line, BPS speed);
BPS tqueryspeed(Line &line);
void tsetflowcontrol(Line &line, bool on);
bool tcarrierstatus(Line &line);
int tgethandle(Line &line);
void tsethandle(Line &line, int handle);

// The port the answering side listens on (0 when it is not listening), so
// that a device of port 0 (any free port) can be found.
unsigned short tcpListeningPort();
const StreamStats &tcpStats();
