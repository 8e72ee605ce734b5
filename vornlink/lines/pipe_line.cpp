// Named-pipe driver and the stream-line engine it shares with the TCP suite.
//
// Reads and writes wait with poll() on the socket and on the wake
// descriptor until their deadline; nothing sleeps a fixed time. The close
// statistics report the waits that actually happened.
#include "lines/pipe_line.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "log/fatal.h"
#include "log/log.h"
#include "support/wake.h"

namespace {

constexpr const char *UUCP_PIPE = "\\pipe\\uucp";

StreamLine pipeLine{'p', "pipe", "pssendbrk: BREAK not supported with named pipes"};

}  // namespace

int ppassiveopenline(Line &line, const char *device, BPS speed, bool) {
  if (line.open) line.close();
  if (pipeLine.fd >= 0) {
    pipeLine.connected = true;  // adopted through psethandle
  } else if (!pipeLine.server.isOpen() && !pipeLine.server.openPipe(UUCP_PIPE, true)) {
    REPORT_API_ERROR(UUCP_PIPE, errno);
    return 1;
  }
  return streamOpened(line, pipeLine, device, speed, true);
}

int pactiveopenline(Line &line, const char *name, BPS speed, bool) {
  if (line.open) line.close();
  printmsg(15, "pactiveopenline: %s", name);
  return streamCalled(line, pipeLine, pipeConnect(name, 0), name, speed);  // a busy pipe is not waited for
}

bool pwaitconnect(Line &line, unsigned timeout) { return streamWaitConnect(line, pipeLine, timeout); }
unsigned psread(Line &line, char *buffer, unsigned wanted, unsigned timeout) {
  return streamRead(line, pipeLine, buffer, wanted, timeout);
}
int pswrite(Line &line, const char *data, unsigned count) { return streamWrite(line, pipeLine, data, count); }
void pssendbrk(Line &, unsigned) { printmsg(0, "%s", pipeLine.breakText); }
void pcloseline(Line &line) { streamClose(line, pipeLine); }
void phangup(Line &line) { streamHangup(line, pipeLine); }
void pdrain(Line &line, unsigned ms) { streamDrain(line, pipeLine, ms); }
void pSIOSPeed(Line &, BPS speed) { pipeLine.speed = speed; }
BPS pqueryspeed(Line &) { return pipeLine.speed; }
void psetflowcontrol(Line &, bool) {}
bool pcarrierstatus(Line &) { return true; }
int pgethandle(Line &) { return pipeLine.fd; }
void psethandle(Line &, int handle) {
  pipeLine.fd = handle;
  pipeLine.adopted = true;
}
void psetoutputhandle(Line &, int handle) { pipeLine.outFd = handle; }

const StreamStats &pipeStats() { return pipeLine.stats; }

const CommSuite namedPipeSuite = {
    "namedpipes", pactiveopenline, ppassiveopenline, psread,  pswrite,     pssendbrk,
    pcloseline,   pSIOSPeed,       psetflowcontrol,  phangup, pqueryspeed, pcarrierstatus,
    pwaitconnect, pgethandle,      psethandle,       true,    true,        "pipe",
    pdrain,       psetoutputhandle};
