/*
 * Binds the keywords of a modem file to the members of one ModemSettings and puts those members
 * back to their defaults. The rows hold pointers into the object they were built for, so a value
 * parsed through the table lands directly in that object. Resetting goes through the same table
 * for strings and lists, then sets flags and numbers by other means.
 */
#include "config/modem_settings.h"

#include <cstring>

namespace {

// B_REQUIRED makes requiredFound report the row when no line of the file set it; the other bit
// still decides how the value is read.
constexpr uint32_t B_REQUIRED_TOKEN = B_TOKEN | B_REQUIRED;
constexpr uint32_t B_REQUIRED_STRING = B_STRING | B_REQUIRED;

}  // namespace

// Each call builds new rows with no B_FOUND mark, and m must outlive them. The pointer type has to
// match the kind bit: B_SHORT with int16_t, B_LONG with int32_t. Rows holding std::monostate
// accept their keyword but store nothing. A new keyword also means raising the array size in
// ModemTable.
ModemTable modemTable(ModemSettings &m) {
  return {{
      {"answer", &m.answer, 0, B_LIST},
      {"answerdelay", &m.answerDelay, 0, B_SHORT},
      {"answertimeout", &m.answerTimeout, 0, B_SHORT},
      {"biggpacketsize", &m.GPacketSize, 0, B_SHORT},
      {"biggwindowsize", &m.GWindowSize, 0, B_SHORT},
      {"chardelay", &m.charDelay, 0, B_SHORT},
      {"command", &m.command, 0, B_LIST},
      {"connect", &m.connect, 0, B_LIST},
      {"description", std::monostate{}, 0, B_TOKEN},
      {"device", &m.device, 0, B_REQUIRED_TOKEN},
      {"dialprefix", &m.dialPrefix, 0, B_REQUIRED_STRING},
      {"dialsuffix", &m.dialSuffix, 0, B_STRING},
      {"dialtimeout", &m.dialTimeout, 0, B_SHORT},
      {"epackettimeout", &m.ePacketTimeout, 0, B_SHORT},
      {"fpacketsize", &m.fPacketSize, 0, B_SHORT},
      {"fpackettimeout", &m.fPacketTimeout, 0, B_SHORT},
      {"fstartdelay", &m.fStartDelay, 0, B_SHORT},
      {"gpacketsize", &m.gPacketSize, 0, B_SHORT},
      {"gpackettimeout", &m.gPacketTimeout, 0, B_SHORT},
      {"gwindowsize", &m.gWindowSize, 0, B_SHORT},
      {"hangup", &m.hangup, 0, B_LIST},
      {"initialize", &m.initialize, 0, B_LIST},
      {"inspeed", &m.inSpeed, 0, B_LONG},
      {"logindeadline", &m.loginDeadline, 0, B_SHORT},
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

namespace {

// The position, not the row order, picks the flag: "carrierdetect" comes first here yet sets
// flags[4].
const ConfigOption modemOptions[] = {
    {"carrierdetect", MODEM_CARRIERDETECT, B_USER_OPT}, {"direct", MODEM_DIRECT, B_USER_OPT},
    {"fixedspeed", MODEM_FIXEDSPEED, B_USER_OPT},       {"variablepacket", MODEM_VARIABLEPACKET, B_USER_OPT},
    {"largepacket", MODEM_LARGEPACKET, B_USER_OPT},
};

struct NumericDefault {
  int16_t ModemSettings::*variable;
  int16_t value;
};

// These values repeat the member initializers in ModemSettings; change both together, or a reset
// object will differ from a newly constructed one.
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
    {&ModemSettings::startupDeadline, 60}, {&ModemSettings::vPacketSize, 1024},
    {&ModemSettings::vWindowSize, 0},      {&ModemSettings::loginDeadline, 20},
    {&ModemSettings::fStartDelay, -1},
};

}  // namespace

std::span<const ConfigOption> modemOptionTable() { return modemOptions; }

// resetConfigStrings clears only words, texts and lists, reaching m through the local table's
// pointers. The flags, the int16_t values and the two int32_t values, which an int16_t member
// pointer cannot address, are therefore set here.
void resetModemValues(ModemSettings &m) {
  auto table = modemTable(m);
  resetConfigStrings(table);
  memset(m.flags, 0, sizeof m.flags);
  for (const NumericDefault &d : numericDefaults) m.*d.variable = d.value;
  m.inSpeed = 0;
  m.xferBufSize = 4096;
}
