// TCP driver: the stream-line engine over TCP.
#include "lines/tcp_line.h"

#include <cerrno>
#include <string>

#include "log/fatal.h"
#include "log/log.h"

namespace {

constexpr int CONNECT_TIMEOUT_MS = 30000;

StreamLine tcpLine{'t', "socket", "tssendbrk: BREAK not supported with TCP"};

}  // namespace

int tpassiveopenline(const char *device, BPS speed, bool) {
  if (lineOpen) closeline();
  if (tcpLine.fd >= 0) {
    tcpLine.connected = true;  // adopted through tsethandle
  } else if (!tcpLine.server.isOpen()) {
    if (!tcpLine.server.openTcp(device, true)) {
      REPORT_API_ERROR(device, errno);
      return 1;
    }
    printmsg(2, "tpassiveopenline: Listening for TCP on %s, port %u", device,
             static_cast<unsigned>(tcpLine.server.port()));
  }
  return streamOpened(tcpLine, device, speed, true);
}

int tactiveopenline(const char *address, BPS speed, bool) {
  if (lineOpen) closeline();
  printmsg(15, "tactiveopenline: %s", address);
  std::string host;
  unsigned short port = 0;
  if (!splitHostPort(address, UUCP_TCP_PORT, host, port)) {
    printmsg(0, "tactiveopenline: Invalid network address %s", address);
    return 1;
  }
  return streamCalled(tcpLine, tcpConnect(host, port, CONNECT_TIMEOUT_MS), address, speed);
}

bool twaitconnect(unsigned timeout) { return streamWaitConnect(tcpLine, timeout); }
unsigned tsread(char *buffer, unsigned wanted, unsigned timeout) {
  return streamRead(tcpLine, buffer, wanted, timeout);
}
int tswrite(const char *data, unsigned count) { return streamWrite(tcpLine, data, count); }
void tssendbrk(unsigned) { printmsg(0, "%s", tcpLine.breakText); }
void tcloseline() { streamClose(tcpLine); }
void thangup() { streamHangup(tcpLine); }
void tSIOSPeed(BPS speed) { tcpLine.speed = speed; }
BPS tqueryspeed() { return tcpLine.speed; }
void tsetflowcontrol(bool) {}
bool tcarrierstatus() { return true; }
int tgethandle() { return tcpLine.fd; }
void tsethandle(int handle) {
  tcpLine.fd = handle;
  tcpLine.adopted = true;
}

unsigned short tcpListeningPort() { return tcpLine.server.port(); }
const StreamStats &tcpStats() { return tcpLine.stats; }

const CommSuite tcpSuite = {
    "tcp",        tactiveopenline, tpassiveopenline, tsread,  tswrite,     tssendbrk,
    tcloseline,   tSIOSPeed,       tsetflowcontrol,  thangup, tqueryspeed, tcarrierstatus,
    twaitconnect, tgethandle,      tsethandle,       true,    true,        nullptr};
