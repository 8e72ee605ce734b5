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
#include "config/string_pool.h"

namespace {

constexpr uint32_t B_REQUIRED_TOKEN = B_TOKEN | B_REQUIRED;
constexpr uint32_t B_REQUIRED_STRING = B_STRING | B_REQUIRED;

// The keyword table of a modem file, bound to one set of values.
std::array<ConfigEntry, 39> modemTable(ModemSettings &m) {
  return {{
      {"answer", &m.answer, 0, B_LIST},
      {"answerdelay", &m.answerDelay, 0, B_SHORT},
      {"answertimeout", &m.answerTimeout, 0, B_SHORT},
      {"biggpacketsize", &m.GPacketSize, 0, B_SHORT},
      {"biggwindowsize", &m.GWindowSize, 0, B_SHORT},
      {"chardelay", &m.charDelay, 0, B_SHORT},
      {"connect", &m.connect, 0, B_LIST},
      {"description", std::monostate{}, 0, B_TOKEN},
      {"device", &m.device, 0, B_REQUIRED_TOKEN},
      {"dialprefix", &m.dialPrefix, 0, B_REQUIRED_STRING},
      {"dialsuffix", &m.dialSuffix, 0, B_STRING},
      {"dialtimeout", &m.dialTimeout, 0, B_SHORT},
      {"epackettimeout", &m.ePacketTimeout, 0, B_SHORT},
      {"fpacketsize", &m.fPacketSize, 0, B_SHORT},
      {"fpackettimeout", &m.fPacketTimeout, 0, B_SHORT},
      {"gpacketsize", &m.gPacketSize, 0, B_SHORT},
      {"gpackettimeout", &m.gPacketTimeout, 0, B_SHORT},
      {"gwindowsize", &m.gWindowSize, 0, B_SHORT},
      {"hangup", &m.hangup, 0, B_LIST},
      {"initialize", &m.initialize, 0, B_LIST},
      {"inspeed", &m.inSpeed, 0, B_LONG},
      {"maximumerrors", &m.maxErr, 0, B_SHORT},
      {"modemtimeout", &m.modemTimeout, 0, B_SHORT},
      {"noconnect", &m.noconnect, 0, B_LIST},
      {"options", m.flags, 0, B_BOOLEAN},
      {"porttimeout", std::monostate{}, 0, B_OBSOLETE},
      {"priority", &m.priority, 0, B_SHORT},
      {"prioritydelta", &m.prioritydelta, 0, B_SHORT},
      {"ring", &m.ring, 0, B_LIST},
      {"scripttimeout", &m.scriptTimeout, 0, B_SHORT},
      {"scriptechotimeout", &m.scriptEchoTimeout, 0, B_SHORT},
      {"startupdeadline", &m.startupDeadline, 0, B_SHORT},
      {"startuptimeout", &m.startupTimeout, 0, B_SHORT},
      {"suite", &m.suite, 0, B_TOKEN},
      {"transferbuffer", &m.xferBufSize, 0, B_LONG},
      {"tpackettimeout", &m.tPacketTimeout, 0, B_SHORT},
      {"version", std::monostate{}, 0, B_TOKEN},
      {"vpacketsize", &m.vPacketSize, 0, B_SHORT},
      {"vwindowsize", &m.vWindowSize, 0, B_SHORT},
  }};
}

const ConfigOption modemOptions[] = {
    {"carrierdetect", MODEM_CARRIERDETECT, B_USER_OPT}, {"direct", MODEM_DIRECT, B_USER_OPT},
    {"fixedspeed", MODEM_FIXEDSPEED, B_USER_OPT},       {"variablepacket", MODEM_VARIABLEPACKET, B_USER_OPT},
    {"largepacket", MODEM_LARGEPACKET, B_USER_OPT},
};

struct NumericDefault {
  int16_t ModemSettings::*variable;
  int16_t value;
};

const NumericDefault numericDefaults[] = {
    {&ModemSettings::answerDelay, 2},      {&ModemSettings::answerTimeout, 30},
    {&ModemSettings::GPacketSize, 512},    {&ModemSettings::GWindowSize, 0},
    {&ModemSettings::charDelay, 0},        {&ModemSettings::dialTimeout, 40},
    {&ModemSettings::ePacketTimeout, 60},  {&ModemSettings::fPacketSize, 1024},
    {&ModemSettings::fPacketTimeout, 20},  {&ModemSettings::gPacketSize, 64},
    {&ModemSettings::gPacketTimeout, 10},  {&ModemSettings::gWindowSize, 0},
    {&ModemSettings::maxErr, 10},          {&ModemSettings::modemTimeout, 3},
    {&ModemSettings::priority, 999},       {&ModemSettings::prioritydelta, 999},
    {&ModemSettings::scriptTimeout, 30},   {&ModemSettings::scriptEchoTimeout, 5},
    {&ModemSettings::startupTimeout, 40},  {&ModemSettings::tPacketTimeout, 60},
    {&ModemSettings::startupDeadline, 60}, {&ModemSettings::vPacketSize, 512},
    {&ModemSettings::vWindowSize, 0},
};

void resetModemValues(ModemSettings &m) {
  auto table = modemTable(m);
  resetConfigStrings(table);
  memset(m.flags, 0, sizeof m.flags);
  for (const NumericDefault &d : numericDefaults) m.*d.variable = d.value;
  m.inSpeed = 0;
  m.xferBufSize = 4096;
}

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
  m.loadedFrom = nullptr;
  resetModemValues(m);
  line.carrierDetect = false;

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
  printmsg(3, "getmodem: loading modem configuration file %s", fileName.c_str());
  auto table = modemTable(m);
  readConfigFile(stream.get(), CONFIG_OTHER, 0, table, modemOptions, fileName.c_str());
  stream.reset();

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
  if (const char *device = line.deviceName()) m.device = device;
  line.carrierDetect = m.flags[MODEM_CARRIERDETECT] != 0;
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
  int bits = 6;
  while ((value >> (bits + 1)) != 0) ++bits;
  const int rounded = value & ~((1 << bits) - 1);
  if (rounded != value)
    printmsg(0, "packetsize for %c protocol rounded down from %d to %d", protocol, value, rounded);
  if (rounded < 1 || static_cast<unsigned>(rounded) > maxPacket) return maxPacket;
  return static_cast<unsigned>(rounded);
}
