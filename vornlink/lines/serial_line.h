// Serial port driver: the "internal" communications suite on a termios
// device (COMn is /dev/ttyS(n-1); a name beginning with "/dev/" is used as
// it stands).
#pragma once

#include <string>

#include "lines/line.h"

int nopenline(Line &line, const char *port, BPS speed, bool direct);
unsigned nsread(Line &line, char *buffer, unsigned wanted, unsigned timeout);
int nswrite(Line &line, const char *data, unsigned count);
void nssendbrk(Line &line, unsigned duration);
void ncloseline(Line &line);
void nSIOSPeed(Line &line, BPS speed);  // the suite's SIOSPeed slot
void nsetflowcontrol(Line &line, bool on);
void nhangup(Line &line);              // the suite's hangup slot
void ndrain(Line &line, unsigned ms);  // the suite's drain slot
BPS nqueryspeed(Line &line);
bool ncarrierstatus(Line &line);
int ngethandle(Line &line);
void nsethandle(Line &line, int handle);

// Shows the modem status lines (bits 0x80 carrier detect, 0x40 ring
// indicator, 0x20 data set ready, 0x10 clear to send) from debug level 4 up.
void ShowModem(unsigned char status);
// Shows the line error bits (0x0001 queue overrun, 0x0002 hardware overrun,
// 0x0004 parity error, 0x0008 framing error).
void showPortError(unsigned short error);

// Forgets that carrier was seen on the line (see ncarrierstatus).
void clearCarrierLatch();

// The device a port name opens: "COMn" -> "/dev/ttyS(n-1)", "/dev/..." as
// is; empty for a "COM" name without a usable number.
std::string serialDeviceName(const char *port);

// read() calls the driver has made on the line since the program started
// (statistics for tests and benchmarks: bursts of small reads are served
// from the read-ahead buffer).
unsigned long serialSystemReads();
