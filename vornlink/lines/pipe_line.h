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

int pactiveopenline(Line &line, const char *name, BPS speed, bool direct);
int ppassiveopenline(Line &line, const char *device, BPS speed, bool direct);
bool pwaitconnect(Line &line, unsigned timeout);
unsigned psread(Line &line, char *buffer, unsigned wanted, unsigned timeout);
int pswrite(Line &line, const char *data, unsigned count);
void pssendbrk(Line &line, unsigned duration);
void pcloseline(Line &line);
void phangup(Line &line);
void pSIOSPeed(Line &line, BPS speed);
BPS pqueryspeed(Line &line);
void psetflowcontrol(Line &line, bool on);
bool pcarrierstatus(Line &line);
int pgethandle(Line &line);
void psethandle(Line &line, int handle);

const StreamStats &pipeStats();
