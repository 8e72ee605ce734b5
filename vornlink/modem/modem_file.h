// Modem files and the modem layer: dialing, answering and hanging up.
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

// Calling: dials the system of the current SYSTEMS line (systemFields) and
// runs its login script. 'K' logged in, 'P' failed, 'B' invalid speed. A
// failure sets currentHost's status.
char callup();
// Opens the port (or the network address) and dials. True when connected.
bool dial(const char *number, BPS speed);
// Answering: waits for a call until the exit time and answers it. 'I'
// answered, 'T' the exit time has passed, 'S' the port was lent out,
// 'B' no call or answering failed.
char callin(time_t exitTime);
// Takes over a line that is already connected (handle -1: none). 'J'.
char callconnected(BPS speed, int handle);
// Hangs up and closes the line; gives a borrowed port back.
void modemshutdown();
// Follows the speed the modem reports after its connect message.
void autobaud(BPS speed);

// True after dial opened the port (it was borrowed from a waiting daemon).
extern bool portBorrowed;

// Window and packet sizes of the g family from the modem file.
unsigned GetGWindow(unsigned maxWindow, char protocol);
unsigned GetGPacket(unsigned maxPacket, char protocol);
