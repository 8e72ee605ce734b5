// TCP driver: the "tcp" suite. The calling side connects to the telephone
// field "host[:port]" (port 540 by default); the answering side listens on
// the modem file's device "[address:]port" (address 127.0.0.1 by default).
// Otherwise it behaves as the named-pipe suite: one caller at a time, no
// break, carrier always present.
#pragma once

#include "lines/line.h"
#include "lines/stream_line.h"

int tactiveopenline(const char *address, BPS speed, bool direct);
int tpassiveopenline(const char *device, BPS speed, bool direct);
bool twaitconnect(unsigned timeout);
unsigned tsread(char *buffer, unsigned wanted, unsigned timeout);
int tswrite(const char *data, unsigned count);
void tssendbrk(unsigned duration);
void tcloseline();
void thangup();
void tSIOSPeed(BPS speed);
BPS tqueryspeed();
void tsetflowcontrol(bool on);
bool tcarrierstatus();
int tgethandle();
void tsethandle(int handle);

// The port the answering side listens on (0 when it is not listening), so
// that a device of port 0 (any free port) can be found.
unsigned short tcpListeningPort();
const StreamStats &tcpStats();
