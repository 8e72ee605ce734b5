#include "modem/modem_file.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "log/fatal.h"
#include "lines/line.h"
#include "files/files.h"
#include "log/log.h"
#include "config/string_pool.h"

StringList M_answer, M_connect, M_hangup, M_initialize, M_noconnect, M_ring;
const char *M_device, *M_dialPrefix, *M_dialSuffix, *M_suite;
int16_t M_answerDelay, M_answerTimeout, M_gPacketSize, M_gWindowSize, M_GPacketSize, M_GWindowSize,
    M_vPacketSize, M_vWindowSize, M_charDelay, M_dialTimeout, M_ePacketTimeout, M_fPacketSize,
    M_fPacketTimeout, M_gPacketTimeout, M_maxErr, M_modemTimeout, M_priority, M_prioritydelta,
    M_scriptTimeout, M_scriptEchoTimeout, M_startupTimeout, M_tPacketTimeout;
int32_t M_inSpeed, M_xferBufSize;
unsigned char modemFlags[MODEM_LAST];

namespace {

constexpr uint32_t B_REQUIRED_TOKEN = B_TOKEN | B_REQUIRED;
constexpr uint32_t B_REQUIRED_STRING = B_STRING | B_REQUIRED;

ConfigEntry modemTable[] = {
    {"answer", &M_answer, 0, B_LIST},
    {"answerdelay", &M_answerDelay, 0, B_SHORT},
    {"answertimeout", &M_answerTimeout, 0, B_SHORT},
    {"biggpacketsize", &M_GPacketSize, 0, B_SHORT},
    {"biggwindowsize", &M_GWindowSize, 0, B_SHORT},
    {"chardelay", &M_charDelay, 0, B_SHORT},
    {"connect", &M_connect, 0, B_LIST},
    {"description", std::monostate{}, 0, B_TOKEN},
    {"device", &M_device, 0, B_REQUIRED_TOKEN},
    {"dialprefix", &M_dialPrefix, 0, B_REQUIRED_STRING},
    {"dialsuffix", &M_dialSuffix, 0, B_STRING},
    {"dialtimeout", &M_dialTimeout, 0, B_SHORT},
    {"epackettimeout", &M_ePacketTimeout, 0, B_SHORT},
    {"fpacketsize", &M_fPacketSize, 0, B_SHORT},
    {"fpackettimeout", &M_fPacketTimeout, 0, B_SHORT},
    {"gpacketsize", &M_gPacketSize, 0, B_SHORT},
    {"gpackettimeout", &M_gPacketTimeout, 0, B_SHORT},
    {"gwindowsize", &M_gWindowSize, 0, B_SHORT},
    {"hangup", &M_hangup, 0, B_LIST},
    {"initialize", &M_initialize, 0, B_LIST},
    {"inspeed", &M_inSpeed, 0, B_LONG},
    {"maximumerrors", &M_maxErr, 0, B_SHORT},
    {"modemtimeout", &M_modemTimeout, 0, B_SHORT},
    {"noconnect", &M_noconnect, 0, B_LIST},
    {"options", modemFlags, 0, B_BOOLEAN},
    {"porttimeout", std::monostate{}, 0, B_OBSOLETE},
    {"priority", &M_priority, 0, B_SHORT},
    {"prioritydelta", &M_prioritydelta, 0, B_SHORT},
    {"ring", &M_ring, 0, B_LIST},
    {"scripttimeout", &M_scriptTimeout, 0, B_SHORT},
    {"scriptechotimeout", &M_scriptEchoTimeout, 0, B_SHORT},
    {"startuptimeout", &M_startupTimeout, 0, B_SHORT},
    {"suite", &M_suite, 0, B_TOKEN},
    {"transferbuffer", &M_xferBufSize, 0, B_LONG},
    {"tpackettimeout", &M_tPacketTimeout, 0, B_SHORT},
    {"version", std::monostate{}, 0, B_TOKEN},
    {"vpacketsize", &M_vPacketSize, 0, B_SHORT},
    {"vwindowsize", &M_vWindowSize, 0, B_SHORT},
};

const ConfigOption modemOptions[] = {
    {"carrierdetect", MODEM_CARRIERDETECT, B_USER_OPT}, {"direct", MODEM_DIRECT, B_USER_OPT},
    {"fixedspeed", MODEM_FIXEDSPEED, B_USER_OPT},       {"variablepacket", MODEM_VARIABLEPACKET, B_USER_OPT},
    {"largepacket", MODEM_LARGEPACKET, B_USER_OPT},
};

struct NumericDefault {
  int16_t *variable;
  int16_t value;
};

const NumericDefault numericDefaults[] = {
    {&M_answerDelay, 2},     {&M_answerTimeout, 30},    {&M_GPacketSize, 512},   {&M_GWindowSize, 0},
    {&M_charDelay, 0},       {&M_dialTimeout, 40},      {&M_ePacketTimeout, 60}, {&M_fPacketSize, 1024},
    {&M_fPacketTimeout, 20}, {&M_gPacketSize, 64},      {&M_gPacketTimeout, 10}, {&M_gWindowSize, 0},
    {&M_maxErr, 10},         {&M_modemTimeout, 3},      {&M_priority, 999},      {&M_prioritydelta, 999},
    {&M_scriptTimeout, 30},  {&M_scriptEchoTimeout, 5}, {&M_startupTimeout, 40}, {&M_tPacketTimeout, 60},
    {&M_vPacketSize, 512},   {&M_vWindowSize, 0},
};

const char *lastModem = nullptr;

void resetModemValues() {
  resetConfigStrings(modemTable);
  memset(modemFlags, 0, sizeof modemFlags);
  setCarrierDetect(false);
  for (const NumericDefault &d : numericDefaults) *d.variable = d.value;
  M_inSpeed = 0;
  M_xferBufSize = 4096;
}

// Numbers that would make a protocol loop or send empty packets are
// clamped, so that a bad modem file cannot hang a conversation.
void clampModemValues() {
  struct Floor {
    const char *keyword;
    int16_t *variable;
    int16_t minimum;
    int16_t replacement;
  };
  // A g-family packet size of 0 already means "the largest allowed".
  const Floor floors[] = {
      {"maximumerrors", &M_maxErr, 1, 1},          {"gpacketsize", &M_gPacketSize, 0, 0},
      {"biggpacketsize", &M_GPacketSize, 0, 0},    {"vpacketsize", &M_vPacketSize, 0, 0},
      {"fpacketsize", &M_fPacketSize, 1, 1024},    {"gpackettimeout", &M_gPacketTimeout, 1, 1},
      {"fpackettimeout", &M_fPacketTimeout, 1, 1}, {"tpackettimeout", &M_tPacketTimeout, 1, 1},
      {"epackettimeout", &M_ePacketTimeout, 1, 1}, {"gwindowsize", &M_gWindowSize, 0, 0},
      {"biggwindowsize", &M_GWindowSize, 0, 0},    {"vwindowsize", &M_vWindowSize, 0, 0},
  };
  for (const Floor &f : floors) {
    if (*f.variable < f.minimum) {
      printmsg(0, "getmodem: %s value %d is out of range, using %d", f.keyword, *f.variable, f.replacement);
      *f.variable = f.replacement;
    }
  }
  if (M_xferBufSize < 1) {
    printmsg(0, "getmodem: %s value %ld is out of range, using %d", "transferbuffer",
             static_cast<long>(M_xferBufSize), 4096);
    M_xferBufSize = 4096;
  }
}

}  // namespace

bool getmodem(const char *name) {
  if (lastModem != nullptr && strcmp(lastModem, name) == 0) return true;
  lastModem = nullptr;
  resetModemValues();

  if (strncmp(name, "COM", 3) == 0) {
    printmsg(0, "Modem type %s is invalid; Pimble suspects your %s file is obsolete.", name,
             node.systems != nullptr ? node.systems : "systems");
    BUGOUT();
  }

  const std::string fileName = std::string(node.confdir != nullptr ? node.confdir : ".") + "/" + name + ".MDM";
  FilePtr stream = openFile(fileName.c_str(), "r");
  if (!stream) {
    printmsg(0, "getmodem: Unable to locate configuration for %s", name);
    PRINTERR(fileName.c_str());
    return false;
  }
  printmsg(3, "getmodem: loading modem configuration file %s", fileName.c_str());
  readConfigFile(stream.get(), CONFIG_OTHER, 0, modemTable, modemOptions);
  stream.reset();

  if (!requiredFound(modemTable, "getmodem:")) {
    resetModemValues();
    return false;
  }
  clampModemValues();

  if (!chooseCommunications(M_suite)) {
    resetModemValues();
    return false;
  }
  if (const char *device = suiteDeviceName()) M_device = device;
  setCarrierDetect(modemFlags[MODEM_CARRIERDETECT] != 0);
  lastModem = NEWSTR(name);
  return true;
}

unsigned GetGWindow(unsigned maxWindow, char protocol) {
  int value;
  switch (protocol) {
    case 'g':
      value = M_gWindowSize;
      break;
    case 'G':
      value = M_GWindowSize;
      break;
    case 'v':
      value = M_vWindowSize;
      break;
    default:
      printmsg(0, "GetGWindow: Invalid protocol %c", protocol);
      BUGOUT();
  }
  if (value < 1 || static_cast<unsigned>(value) > maxWindow) return maxWindow;
  return static_cast<unsigned>(value);
}

unsigned GetGPacket(unsigned maxPacket, char protocol) {
  int value;
  switch (protocol) {
    case 'g':
      value = M_gPacketSize;
      break;
    case 'G':
      value = M_GPacketSize;
      break;
    case 'v':
      value = M_vPacketSize;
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
