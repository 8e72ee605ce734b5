// Modem files: the values of the modem file in use and their keyword table.
#pragma once

#include <cstdint>
#include <ctime>

#include "lines/line.h"
#include "config/config_file.h"

// Values of the current modem file (replaced by every getmodem).
extern StringList M_answer, M_connect, M_hangup, M_initialize, M_noconnect, M_ring;
extern const char *M_device, *M_dialPrefix, *M_dialSuffix, *M_suite;
extern int16_t M_answerDelay, M_answerTimeout, M_gPacketSize, M_gWindowSize, M_GPacketSize, M_GWindowSize,
    M_vPacketSize, M_vWindowSize, M_charDelay, M_dialTimeout, M_ePacketTimeout, M_fPacketSize,
    M_fPacketTimeout, M_gPacketTimeout, M_maxErr, M_modemTimeout, M_priority, M_prioritydelta,
    M_scriptTimeout, M_scriptEchoTimeout, M_startupTimeout, M_tPacketTimeout;
extern int32_t M_inSpeed, M_xferBufSize;

// The five modem options, by their index in modemFlags.
enum ModemFlag : int {
  MODEM_FIXEDSPEED = 0,
  MODEM_VARIABLEPACKET = 1,
  MODEM_LARGEPACKET = 2,
  MODEM_DIRECT = 3,
  MODEM_CARRIERDETECT = 4,
  MODEM_LAST = 5
};
extern unsigned char modemFlags[MODEM_LAST];

bool getmodem(const char *name);

// Window and packet sizes of the g family from the modem file.
unsigned GetGWindow(unsigned maxWindow, char protocol);
unsigned GetGPacket(unsigned maxPacket, char protocol);
