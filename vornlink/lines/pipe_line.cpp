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

int ppassiveopenline(const char *device, BPS speed, bool) {
  if (lineOpen) closeline();
  if (pipeLine.fd >= 0) {
    pipeLine.connected = true;  // adopted through psethandle
  } else if (!pipeLine.server.isOpen() && !pipeLine.server.openPipe(UUCP_PIPE, true)) {
    REPORT_API_ERROR(UUCP_PIPE, errno);
    return 1;
  }
  return streamOpened(pipeLine, device, speed, true);
}

int pactiveopenline(const char *name, BPS speed, bool) {
  if (lineOpen) closeline();
  printmsg(15, "pactiveopenline: %s", name);
  return streamCalled(pipeLine, pipeConnect(name, 0), name, speed);  // a busy pipe is not waited for
}

bool pwaitconnect(unsigned timeout) { return streamWaitConnect(pipeLine, timeout); }
unsigned psread(char *buffer, unsigned wanted, unsigned timeout) {
  return streamRead(pipeLine, buffer, wanted, timeout);
}
int pswrite(const char *data, unsigned count) { return streamWrite(pipeLine, data, count); }
void pssendbrk(unsigned) { printmsg(0, "%s", pipeLine.breakText); }
void pcloseline() { streamClose(pipeLine); }
void phangup() { streamHangup(pipeLine); }
void pSIOSPeed(BPS speed) { pipeLine.speed = speed; }
BPS pqueryspeed() { return pipeLine.speed; }
void psetflowcontrol(bool) {}
bool pcarrierstatus() { return true; }
int pgethandle() { return pipeLine.fd; }
void psethandle(int handle) {
  pipeLine.fd = handle;
  pipeLine.adopted = true;
}

const StreamStats &pipeStats() { return pipeLine.stats; }

const CommSuite namedPipeSuite = {
    "namedpipes", pactiveopenline, ppassiveopenline, psread,  pswrite,     pssendbrk,
    pcloseline,   pSIOSPeed,       psetflowcontrol,  phangup, pqueryspeed, pcarrierstatus,
    pwaitconnect, pgethandle,      psethandle,       true,    true,        "pipe"};
