// Modem files: loading one ("<name>.MDM" in the configuration directory)
// onto the line, and the g family's sizes from it.
#pragma once

#include <cstdint>
#include <ctime>

#include "config/modem_settings.h"
#include "lines/line.h"

// Loads the modem file name into m (kept when m holds it already) and
// makes its suite the line's, with the suite's device and the carrier
// option. False, reported, when the file cannot be read, lacks a required
// keyword or names an unknown suite; m then holds the defaults.
bool getmodem(const char *name, ModemSettings &m, Line &line);

// Window and packet sizes of the g family from the modem file.
unsigned GetGWindow(const ModemSettings &m, unsigned maxWindow, char protocol);
unsigned GetGPacket(const ModemSettings &m, unsigned maxPacket, char protocol);
