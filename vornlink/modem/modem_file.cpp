#include "modem/modem_file.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "log/fatal.h"
#include "lines/line.h"
#include "files/files.h"
#include "log/log.h"
#include "config/config_file.h"
#include "config/string_pool.h"

namespace {

// Numbers that would make a protocol loop or send empty packets are
// clamped, so that a bad modem file cannot hang a conversation.
void clampModemValues(ModemSettings &m) {
  struct Floor {
    const char *keyword;
    int16_t ModemSettings::*variable;
    int16_t minimum;
    int16_t replacement;
  };
  // A g-family packet size of 0 already means "the largest allowed".
  const Floor floors[] = {
      {"maximumerrors", &ModemSettings::maxErr, 1, 1},
      {"gpacketsize", &ModemSettings::gPacketSize, 0, 0},
      {"biggpacketsize", &ModemSettings::GPacketSize, 0, 0},
      {"vpacketsize", &ModemSettings::vPacketSize, 0, 0},
      {"fpacketsize", &ModemSettings::fPacketSize, 1, 1024},
      {"gpackettimeout", &ModemSettings::gPacketTimeout, 1, 1},
      {"fpackettimeout", &ModemSettings::fPacketTimeout, 1, 1},
      {"tpackettimeout", &ModemSettings::tPacketTimeout, 1, 1},
      {"epackettimeout", &ModemSettings::ePacketTimeout, 1, 1},
      {"gwindowsize", &ModemSettings::gWindowSize, 0, 0},
      {"biggwindowsize", &ModemSettings::GWindowSize, 0, 0},
      {"vwindowsize", &ModemSettings::vWindowSize, 0, 0},
      // A wait of zero or less would mean no wait at all.
      {"startuptimeout", &ModemSettings::startupTimeout, 1, 40},
      {"startupdeadline", &ModemSettings::startupDeadline, 1, 60},
      {"logindeadline", &ModemSettings::loginDeadline, 1, 20},
  };
  for (const Floor &f : floors) {
    if (m.*f.variable < f.minimum) {
      printmsg(0, "getmodem: %s value %d is out of range, using %d", f.keyword, m.*f.variable, f.replacement);
      m.*f.variable = f.replacement;
    }
  }
  if (m.xferBufSize < 1) {
    printmsg(0, "getmodem: %s value %ld is out of range, using %d", "transferbuffer",
             static_cast<long>(m.xferBufSize), 4096);
    m.xferBufSize = 4096;
  } else if (m.xferBufSize > MAX_TRANSFER_BUFFER) {
    printmsg(0, "getmodem: %s value %ld is out of range, using %ld", "transferbuffer",
             static_cast<long>(m.xferBufSize), static_cast<long>(MAX_TRANSFER_BUFFER));
    m.xferBufSize = MAX_TRANSFER_BUFFER;
  }
}

}  // namespace

bool getmodem(const char *name, ModemSettings &m, Line &line) {
  if (m.loadedFrom != nullptr && strcmp(m.loadedFrom, name) == 0) return true;
  // Stays null until the load succeeds, so a failed attempt is not mistaken for a loaded file and
  // the next call reads it again.
  m.loadedFrom = nullptr;
  resetModemValues(m);
  line.carrierDetect = false;

  // Any name that starts with capital "COM", such as COM1, is taken for a port name and ends the
  // program.
  if (strncmp(name, "COM", 3) == 0) {
    printmsg(0, "Modem type %s is invalid; Pimble suspects your %s file is obsolete.", name,
             node.systems != nullptr ? node.systems : "systems");
    BUGOUT();
  }

  const std::string fileName =
      std::string(node.confdir != nullptr ? node.confdir : ".") + "/" + name + ".MDM";
  FilePtr stream = openFile(fileName.c_str(), "r");
  if (!stream) {
    printmsg(0, "getmodem: Unable to locate configuration for %s", name);
    PRINTERR(fileName.c_str());
    return false;
  }
  // Comes before any keyword is read, so a refused file leaves m at its defaults.
  if (!trustedConfigFile(stream.get(), fileName.c_str())) return false;
  printmsg(3, "getmodem: loading modem configuration file %s", fileName.c_str());
  auto table = modemTable(m);
  readConfigFile(stream.get(), CONFIG_OTHER, 0, table, modemOptionTable(), fileName.c_str());
  stream.reset();

  // Values read so far are thrown away, so that a caller never sees a half-filled set.
  if (!requiredFound(table, "getmodem:")) {
    resetModemValues(m);
    return false;
  }
  clampModemValues(m);

  if (m.suite == nullptr)
    printmsg(0, "getmodem: %s sets no suite=; using the first suite (%s)", fileName.c_str(),
             internalSuite.name);
  if (!line.choose(m.suite)) {
    resetModemValues(m);
    return false;
  }
  // Has to follow choose, since the device belongs to the suite selected there. Without one, the
  // modem file's own device stands.
  if (const char *device = line.deviceName()) m.device = device;
  line.carrierDetect = m.flags[MODEM_CARRIERDETECT] != 0;
  line.command.assign(m.command.begin(), m.command.end());
  m.loadedFrom = NEWSTR(name);
  return true;
}

unsigned GetGWindow(const ModemSettings &m, unsigned maxWindow, char protocol) {
  int value;
  switch (protocol) {
    case 'g':
      value = m.gWindowSize;
      break;
    case 'G':
      value = m.GWindowSize;
      break;
    case 'v':
      value = m.vWindowSize;
      break;
    default:
      printmsg(0, "GetGWindow: Invalid protocol %c", protocol);
      BUGOUT();
  }
  // Testing for less than 1 first keeps a negative value from turning into a huge unsigned one.
  // With a maximum of 7, 0 gives 7, 3 gives 3 and 9 gives 7.
  if (value < 1 || static_cast<unsigned>(value) > maxWindow) return maxWindow;
  return static_cast<unsigned>(value);
}

unsigned GetGPacket(const ModemSettings &m, unsigned maxPacket, char protocol) {
  int value;
  switch (protocol) {
    case 'g':
      value = m.gPacketSize;
      break;
    case 'G':
      value = m.GPacketSize;
      break;
    case 'v':
      value = m.vPacketSize;
      break;
    default:
      printmsg(0, "GetGPacket: Invalid protocol %c", protocol);
      BUGOUT();
  }
  // Finds the highest set bit, starting at 6 because 64 is the smallest size. For 1000 it ends at
  // 9, and the mask leaves 512; for 50 it stays at 6 and the mask leaves 0. The loop needs a value
  // of 0 or more, which clampModemValues provides: a negative one never shifts down to 0.
  int bits = 6;
  while ((value >> (bits + 1)) != 0) ++bits;
  const int rounded = value & ~((1 << bits) - 1);
  if (rounded != value)
    printmsg(0, "packetsize for %c protocol rounded down from %d to %d", protocol, value, rounded);
  // A size rounded to 0 takes the maximum, as does one above it: with a maximum of 256, both 50
  // and 1000 give 256.
  if (rounded < 1 || static_cast<unsigned>(rounded) > maxPacket) return maxPacket;
  return static_cast<unsigned>(rounded);
}
