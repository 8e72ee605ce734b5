// Modem files: the values of one modem file ("<name>.MDM" in the
// configuration directory), their keyword and option tables and defaults.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "config/config_file.h"

// The five modem options, by their index in ModemSettings::flags.
enum ModemFlag : int {
  MODEM_FIXEDSPEED = 0,
  MODEM_VARIABLEPACKET = 1,
  MODEM_LARGEPACKET = 2,
  MODEM_DIRECT = 3,
  MODEM_CARRIERDETECT = 4,
  MODEM_LAST = 5
};

// The values of a modem file, each bound to its keyword; the defaults are
// those of a file that sets nothing.
struct ModemSettings {
  StringList answer, connect, hangup, initialize, noconnect, ring;
  StringList command;  // the program suite's program and its arguments
  const char *device = nullptr;
  const char *dialPrefix = nullptr;
  const char *dialSuffix = nullptr;
  const char *suite = nullptr;
  int16_t answerDelay = 2;
  int16_t answerTimeout = 30;
  int16_t gPacketSize = 64;
  int16_t gWindowSize = 0;
  int16_t GPacketSize = 512;
  int16_t GWindowSize = 0;
  int16_t vPacketSize = 1024;
  int16_t vWindowSize = 0;
  int16_t charDelay = 0;
  int16_t dialTimeout = 40;
  int16_t ePacketTimeout = 60;
  int16_t fPacketSize = 1024;
  int16_t fPacketTimeout = 20;
  // Seconds f's caller waits after the protocol is chosen, for the far
  // end's flow control; negative: as the line needs (one on a serial port,
  // none on a pty or a network link).
  int16_t fStartDelay = -1;
  int16_t gPacketTimeout = 10;
  int16_t maxErr = 10;
  int16_t modemTimeout = 3;
  int16_t priority = 999;
  int16_t prioritydelta = 999;
  int16_t scriptTimeout = 30;
  int16_t scriptEchoTimeout = 5;
  int16_t startupTimeout = 40;   // seconds per character of the login and handshake
  int16_t startupDeadline = 60;  // seconds for the whole handshake, from the login's end
  int16_t loginDeadline = 20;    // seconds for the whole login dialogue, from the connection
  int16_t tPacketTimeout = 60;
  int32_t inSpeed = 0;
  int32_t xferBufSize = 4096;  // at most MAX_TRANSFER_BUFFER
  unsigned char flags[MODEM_LAST] = {};
  const char *loadedFrom = nullptr;  // the modem file these came from (pooled), or none
};

// The largest "transferbuffer" taken; a larger value is reduced to it.
constexpr int32_t MAX_TRANSFER_BUFFER = 1 << 20;

// The keyword table of a modem file, bound to one set of values.
using ModemTable = std::array<ConfigEntry, 42>;
ModemTable modemTable(ModemSettings &m);
std::span<const ConfigOption> modemOptionTable();

// Back to the values of a file that sets nothing; no row found.
void resetModemValues(ModemSettings &m);
