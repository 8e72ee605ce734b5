/*
 * Ties each protocol letter to its row of functions and derives from the rows what a conversation
 * needs: the letters to offer and the timeouts to wait. A context points at one row, and both its
 * operations and packetTimeout follow that row. Row order is the order of the offer, and the '\0'
 * row is what stops the loops.
 */
#include "protocols/protocol.h"

#include <algorithm>

#include "protocols/e_protocol.h"
#include "protocols/f_protocol.h"
#include "protocols/g_protocol.h"
#include "protocols/t_protocol.h"
#include "support/sleep.h"

namespace {

// A row's openpk has no letter parameter, so each g variant gets a small function that passes its
// own letter to gopenpk.
int gopenpkg(ProtocolContext &ctx, bool master) { return gopenpk(ctx, master, 'g'); }
int gopenpkG(ProtocolContext &ctx, bool master) { return gopenpk(ctx, master, 'G'); }
int gopenpkv(ProtocolContext &ctx, bool master) { return gopenpk(ctx, master, 'v'); }

}  // namespace

// The g, G and v rows differ only in letter and openpk; t borrows geofpkt and gfilepkt from g.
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

std::string protocolOffer(bool network) {
  std::string offer;
  for (const ProtocolEntry *row = protocolTable; row->letter != '\0'; ++row)
    if (network || !row->networkOnly) offer += row->letter;
  return offer;
}

time_t ProtocolContext::now() const { return clock != nullptr ? clock() : time(nullptr); }

void ProtocolContext::sleep(unsigned seconds) const {
  if (sleeper != nullptr)
    sleeper(seconds);
  else
    ssleep(static_cast<long>(seconds));
}

unsigned ProtocolContext::packetTimeout() const {
  if (modem == nullptr) return 1;
  // The g timeout also serves G, v and a context with no row installed, whose letter is '\0'.
  int16_t seconds = modem->gPacketTimeout;
  switch (letter()) {
    case 'f':
      seconds = modem->fPacketTimeout;
      break;
    case 't':
      seconds = modem->tPacketTimeout;
      break;
    case 'e':
      seconds = modem->ePacketTimeout;
      break;
    default:
      break;
  }
  // Zero and negative settings become one second, so callers never get a wait of 0.
  return seconds > 0 ? static_cast<unsigned>(seconds) : 1;
}

unsigned ProtocolContext::deadLineSeconds() const {
  const unsigned timeout = packetTimeout();
  // A timeout of 10 gives 40, 20 gives the cap of 60 instead of 80, and 90 stays 90 because the
  // outer max wins over the cap.
  return std::max(timeout, std::min(DEAD_LINE_TIMEOUTS * timeout, DEAD_LINE_CAP));
}
