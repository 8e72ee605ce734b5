#include "protocols/protocol.h"

#include "protocols/e_protocol.h"
#include "protocols/f_protocol.h"
#include "protocols/g_protocol.h"
#include "protocols/t_protocol.h"
#include "support/sleep.h"

int (*getpkt)(char *, unsigned *);
int (*sendpkt)(const char *, unsigned);
int (*openpk)(bool);
int (*closepk)();
int (*rdmsg)(char *, size_t);
int (*wrmsg)(const char *);
int (*eofpkt)();
int (*filepkt)(bool, uint64_t);
char currentProtocol = '\0';

unsigned sendPacketSize = 0;
unsigned receivePacketSize = 0;

namespace {

int gopenpkg(bool master) { return gopenpk(master, 'g'); }
int gopenpkG(bool master) { return gopenpk(master, 'G'); }
int gopenpkv(bool master) { return gopenpk(master, 'v'); }

HostStats ownStats;
HostStats *stats = &ownStats;
ProtocolClock currentClock = nullptr;
ProtocolSleep currentSleep = nullptr;

}  // namespace

const ProtocolEntry protocolTable[] = {
    {'g', ggetpkt, gsendpkt, gopenpkg, gclosepk, grdmsg, gwrmsg, geofpkt, gfilepkt, false},
    {'G', ggetpkt, gsendpkt, gopenpkG, gclosepk, grdmsg, gwrmsg, geofpkt, gfilepkt, false},
    {'f', fgetpkt, fsendpkt, fopenpk, fclosepk, frdmsg, fwrmsg, feofpkt, ffilepkt, false},
    {'v', ggetpkt, gsendpkt, gopenpkv, gclosepk, grdmsg, gwrmsg, geofpkt, gfilepkt, false},
    {'e', egetpkt, esendpkt, eopenpk, eclosepk, erdmsg, ewrmsg, eeofpkt, efilepkt, true},
    {'t', tgetpkt, tsendpkt, topenpk, tclosepk, trdmsg, twrmsg, geofpkt, gfilepkt, true},
    {'\0', nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false},
};

const ProtocolEntry *findProtocol(char letter) {
  if (letter == '\0') return nullptr;
  for (const ProtocolEntry *row = protocolTable; row->letter != '\0'; ++row)
    if (row->letter == letter) return row;
  return nullptr;
}

void useProtocol(const ProtocolEntry &entry) {
  getpkt = entry.getpkt;
  sendpkt = entry.sendpkt;
  openpk = entry.openpk;
  closepk = entry.closepk;
  rdmsg = entry.rdmsg;
  wrmsg = entry.wrmsg;
  eofpkt = entry.eofpkt;
  filepkt = entry.filepkt;
  currentProtocol = entry.letter;
}

std::string protocolOffer(bool network) {
  std::string offer;
  for (const ProtocolEntry *row = protocolTable; row->letter != '\0'; ++row)
    if (network || !row->networkOnly) offer += row->letter;
  return offer;
}

time_t protocolNow() { return currentClock != nullptr ? currentClock() : time(nullptr); }

void protocolSleep(unsigned seconds) {
  if (currentSleep != nullptr)
    currentSleep(seconds);
  else
    ssleep(static_cast<long>(seconds));
}

void setProtocolClock(ProtocolClock clock) { currentClock = clock; }
void setProtocolSleep(ProtocolSleep sleep) { currentSleep = sleep; }

void setProtocolStats(HostStats &counts) { stats = &counts; }
HostStats &protocolStats() { return *stats; }
