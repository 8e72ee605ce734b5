// Named-pipe driver: the "namedpipes" suite. The answering side serves the
// pipe "\pipe\uucp", the calling side opens the pipe named by the telephone
// field. Pipes are Unix-domain sockets (see ipc/local_sockets.h, whose helpers the
// port-suspension server and vornctl use for their own pipes); a pipe of
// another machine ("\\server\pipe\uucp") is reached by TCP.
//
// The same stream-line engine runs the "tcp" suite (lines/tcp_line.h).
#pragma once

#include <string>

#include "lines/line.h"
#include "ipc/local_sockets.h"
#include "lines/stream_line.h"

int pactiveopenline(const char *name, BPS speed, bool direct);
int ppassiveopenline(const char *device, BPS speed, bool direct);
bool pwaitconnect(unsigned timeout);
unsigned psread(char *buffer, unsigned wanted, unsigned timeout);
int pswrite(const char *data, unsigned count);
void pssendbrk(unsigned duration);
void pcloseline();
void phangup();
void pSIOSPeed(BPS speed);
BPS pqueryspeed();
void psetflowcontrol(bool on);
bool pcarrierstatus();
int pgethandle();
void psethandle(int handle);

const StreamStats &pipeStats();
