// TCP driver: the stream-line engine over TCP.
#include "lines/tcp_line.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "log/fatal.h"
#include "log/log.h"

namespace {

// Binds the stream-line engine to TCP through a single static StreamLine, so there is one TCP line
// per process. The open functions obtain a descriptor, by listening, connecting or adopting one,
// and the remaining entries mostly forward to the engine with that shared state. tcpSuite is the
// table through which these functions are offered as a suite.
constexpr int CONNECT_TIMEOUT_MS = 30000;

StreamLine tcpLine{'t', "socket", "tssendbrk: BREAK not supported with TCP"};
// While it listens the daemon is registered, for vornctl to see.
TcpListenerRecord listenerRecord;

}  // namespace

int tpassiveopenline(Line &line, const char *device, BPS speed, bool) {
  if (line.open) line.close();
  if (tcpLine.fd >= 0) {
    tcpLine.connected = true;  // adopted through tsethandle
  } else if (!tcpLine.server.isOpen()) {
    if (!tcpLine.server.openTcp(device, true)) {
      REPORT_API_ERROR(device, errno);
      return 1;
    }
    printmsg(2, "tpassiveopenline: Listening for TCP on %s, port %u", device,
             static_cast<unsigned>(tcpLine.server.port()));
    std::string address;
    unsigned short ignored = 0;
    if (splitListenAddress(device, address, ignored) &&
        !listenerRecord.record(address, tcpLine.server.port()))
      printmsg(1, "tpassiveopenline: Cannot register the listener for vornctl: %s", strerror(errno));
  }
  return streamOpened(line, tcpLine, device, speed, true);
}

int tactiveopenline(Line &line, const char *address, BPS speed, bool) {
  if (line.open) line.close();
  printmsg(15, "tactiveopenline: %s", address);
  std::string host;
  unsigned short port = 0;
  if (!splitHostPort(address, UUCP_TCP_PORT, host, port)) {
    printmsg(0, "tactiveopenline: Invalid network address %s", address);
    return 1;
  }
  // A failed connect is not tested here: streamCalled receives the -1, reports errno and returns
  // 1.
  return streamCalled(line, tcpLine, tcpConnect(host, port, CONNECT_TIMEOUT_MS), address, speed);
}

bool twaitconnect(Line &line, unsigned timeout) { return streamWaitConnect(line, tcpLine, timeout); }
unsigned tsread(Line &line, char *buffer, unsigned wanted, unsigned timeout) {
  return streamRead(line, tcpLine, buffer, wanted, timeout);
}
int tswrite(Line &line, const char *data, unsigned count) { return streamWrite(line, tcpLine, data, count); }
void tssendbrk(Line &, unsigned) { printmsg(0, "%s", tcpLine.breakText); }
void tcloseline(Line &line) { streamClose(line, tcpLine); }
void thangup(Line &line) { streamHangup(line, tcpLine); }
void tdrain(Line &line, unsigned ms) { streamDrain(line, tcpLine, ms); }
void tSIOSPeed(Line &, BPS speed) { tcpLine.speed = speed; }
BPS tqueryspeed(Line &) { return tcpLine.speed; }
void tsetflowcontrol(Line &, bool) {}
bool tcarrierstatus(Line &) { return true; }
int tgethandle(Line &) { return tcpLine.fd; }
// Only stores the descriptor; non-blocking mode is set later, when tpassiveopenline reaches
// streamOpened.
void tsethandle(Line &, int handle) {
  tcpLine.fd = handle;
  tcpLine.adopted = true;
}
void tsetoutputhandle(Line &, int handle) { tcpLine.outFd = handle; }

unsigned short tcpListeningPort() { return tcpLine.server.port(); }
const StreamStats &tcpStats() { return tcpLine.stats; }

// The entries are positional, so their order must follow the fields of CommSuite.
const CommSuite tcpSuite = {
    "tcp",        tactiveopenline, tpassiveopenline, tsread,  tswrite,     tssendbrk,
    tcloseline,   tSIOSPeed,       tsetflowcontrol,  thangup, tqueryspeed, tcarrierstatus,
    twaitconnect, tgethandle,      tsethandle,       true,    true,        nullptr,
    tdrain,       tsetoutputhandle};
