#include "modem/modem_file.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "lines/line.h"
#include "support/dates.h"
#include "session/session_stats.h"
#include "session/handshake.h"
#include "files/files.h"
#include "log/log.h"
#include "modem/call_priority.h"
#include "modem/chat_script.h"
#include "support/sleep.h"
#include "support/string_pool.h"
#include "modem/port_suspension.h"
#include "support/wake.h"

StringList M_answer, M_connect, M_hangup, M_initialize, M_noconnect, M_ring;
const char *M_device, *M_dialPrefix, *M_dialSuffix, *M_suite;
int16_t M_answerDelay, M_answerTimeout, M_gPacketSize, M_gWindowSize, M_GPacketSize, M_GWindowSize,
    M_vPacketSize, M_vWindowSize, M_charDelay, M_dialTimeout, M_ePacketTimeout, M_fPacketSize,
    M_fPacketTimeout, M_gPacketTimeout, M_maxErr, M_modemTimeout, M_priority, M_prioritydelta,
    M_scriptTimeout, M_scriptEchoTimeout, M_startupTimeout, M_tPacketTimeout;
int32_t M_inSpeed, M_xferBufSize;
unsigned char modemFlags[MODEM_LAST];
bool portBorrowed = false;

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
             E_systems != nullptr ? E_systems : "systems");
    BUGOUT();
  }

  const std::string fileName = std::string(E_confdir != nullptr ? E_confdir : ".") + "/" + name + ".MDM";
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

namespace {

constexpr size_t DIAL_STRING_LIMIT = 83;
bool shutdownInProgress = false;

bool direct() { return modemFlags[MODEM_DIRECT] != 0; }

// Drops whatever the modem sent before we talk to it.
void discardInput() {
  char c;
  while (sread(&c, 1, 0) >= 1) {
  }
}

const char *field(size_t index) { return index < systemFields.size() ? systemFields[index].c_str() : ""; }

[[noreturn]] void noIncomingModem() {
  printmsg(0, "callin: No modem name supplied for incoming calls!");
  BUGOUT();
}

void newConversation(time_t now) {
  sessionStats = HostStats{};
  sessionStats.lastAttempt = static_cast<int32_t>(now);
  sessionStats.calls = 1;
}

}  // namespace

char callup() {
  BPS speed = 115200;
  const char *system = field(0);
  const char *modem = field(2);
  const std::string now = asctimeLocal(time(nullptr));
  const char *when = now.c_str();

  if (suiteIsNetwork()) {
    printmsg(1, "callup: Connecting to %s via %s on %.24s", system, modem, when);
  } else {
    const char *speedField = field(3);
    printmsg(1, "callup: Calling %s via %s at %s on %.24s", system, modem, speedField, when);
    const long value = strtol(speedField, nullptr, 10);
    if (value < 300) {
      printmsg(0, "callup: Modem speed %s is invalid.", speedField);
      setHostStatus(HostStatusCode::invalidDevice);
      suspend_other(false, M_device);  // a port borrowed for this call goes back
      return 'B';
    }
    speed = static_cast<BPS>(value);
  }

  if (!dial(field(4), speed)) {
    if (!lineOpen) suspend_other(false, M_device);
    return 'P';
  }

  setWindowTitle("Logging in to %s", system);

  // The login script: expect, send, expect, ... from field 6. Its send
  // strings carry the password and are never logged.
  const size_t count = systemFields.size();
  for (size_t i = 6; i < count; i += 2) {
    printmsg(2, "expecting %d of %d \"%s\"", static_cast<int>(i), static_cast<int>(count), field(i));
    if (!sendalt(systemFields[i], M_scriptTimeout, &M_noconnect, true)) {
      printmsg(0, "SCRIPT FAILED");
      setHostStatus(HostStatusCode::scriptFailed);
      return 'P';
    }
    if (i + 1 < count) {
      printmsg(2, "callup: sending %d of %d \"%s\"", static_cast<int>(i + 1), static_cast<int>(count),
               "********");
      if (!sendstr(systemFields[i + 1], M_scriptEchoTimeout, &M_noconnect, true)) return 'P';
    }
  }
  return 'K';
}

bool dial(const char *number, BPS speed) {
  portReleased = false;
  portBorrowed = true;
  echoCheck(0);

  const bool network = suiteIsNetwork();
  if (activeopenline(network ? number : M_device, speed, direct()) != 0) {
    setHostStatus(HostStatusCode::deviceUnavailable);
    return false;
  }
  if (!network) {
    discardInput();
    if (!chatlist(M_initialize, M_modemTimeout, M_modemTimeout, &M_noconnect)) {
      printmsg(0, "dial: Modem failed to initialize");
      modemshutdown();
      setHostStatus(HostStatusCode::modemInitFailed);
      return false;
    }

    std::string dialString = M_dialPrefix != nullptr ? M_dialPrefix : "";
    dialString += number;
    if (M_dialSuffix != nullptr) dialString += M_dialSuffix;
    if (dialString.size() > DIAL_STRING_LIMIT) {
      printmsg(0, "dial: Dial string for %s is %zu characters, longer than %zu", number, dialString.size(),
               DIAL_STRING_LIMIT);
      setHostStatus(HostStatusCode::dialFailed);
      return false;
    }
    if (!sendstr(dialString, M_modemTimeout, &M_noconnect)) return false;
    if (!chatlist(M_connect, M_modemTimeout, M_dialTimeout, &M_noconnect)) {
      setHostStatus(HostStatusCode::dialFailed);
      return false;
    }
  }

  printmsg(3, "dial: %s reports connected", network ? "Network" : "Modem");
  sessionStats.lastConnect = static_cast<int32_t>(time(nullptr));
  ++sessionStats.calls;
  if (!network) autobaud(speed);
  setPrty(M_priority, M_prioritydelta);
  return true;
}

char callin(time_t exitTime) {
  const time_t now = time(nullptr);
  if (now >= exitTime) return 'T';

  // Monitor until the exit time rounded up to a whole minute.
  long seconds;
  std::string until;
  if (exitTime - now < 32707) {
    time_t end = exitTime + 59;
    struct tm local;
    localtime_r(&end, &local);
    local.tm_sec = 0;
    end = mktime(&local);
    until = shortDate(end);
    seconds = static_cast<long>(end - now);
  } else {
    seconds = 32767;
    until = "user hits Ctrl-Break";
  }

  if (E_inmodem == nullptr) noIncomingModem();
  portReleased = false;
  portBorrowed = false;
  echoCheck(0);

  const bool network = suiteIsNetwork();
  if (!network && (M_ring.empty() || M_inSpeed == 0)) {
    printmsg(0, "callin: Missing inspeed and/or ring values in modem configuration file.");
    BUGOUT();
  }
  if (passiveopenline(M_device, static_cast<BPS>(M_inSpeed), direct()) != 0) BUGOUT();
  if (!network) {
    discardInput();
    if (!chatlist(M_initialize, M_modemTimeout, M_modemTimeout, nullptr)) {
      printmsg(0, "callin: Modem failed to initialize");
      modemshutdown();
      BUGOUT();
    }
  }

  suspend_ready();
  printmsg(1, "Monitoring port %s device %s for %d minutes until %s", M_device, E_inmodem,
           static_cast<int>(seconds / 60), until.c_str());

  // While waiting, an interrupt stops the program without asking, and the
  // port may be lent out.
  promptOnInterrupt = false;
  suspend_accepting(true);

  if (network) {
    const bool connected = waitconnect(static_cast<unsigned>(seconds));
    suspend_accepting(false);
    promptOnInterrupt = true;
    if (!connected) {
      modemshutdown();
      return portSuspended ? 'S' : 'B';
    }
    printmsg(14, "callin: Network reports connected");
  } else {
    const bool rang = chatlist(M_ring, M_modemTimeout, static_cast<int>(seconds), &M_noconnect);
    if (!rang || !suspend_callArrived()) {
      suspend_accepting(false);
      suspend_clearRequest();
      modemshutdown();
      return portSuspended ? 'S' : 'B';
    }
    setPrty(M_priority, M_prioritydelta);
    setWindowTitle("Answering port %s", M_device);
    if (!chatlist(M_answer, M_modemTimeout, M_answerTimeout, &M_noconnect)) {
      printmsg(1, "callin: Modem failed to connect to incoming call");
      modemshutdown();
      return 'B';
    }
    printmsg(14, "callin: Modem reports connected");
    autobaud(static_cast<BPS>(M_inSpeed));
    discardInput();
    ssleep(M_answerDelay);
  }

  newConversation(time(nullptr));
  return 'I';
}

char callconnected(BPS speed, int handle) {
  if (E_inmodem == nullptr) noIncomingModem();
  const BPS lineSpeed = (speed == 0 && handle == -1) ? static_cast<BPS>(M_inSpeed) : speed;
  portReleased = false;
  portBorrowed = false;
  if (handle != -1) sethandle(handle);
  if (passiveopenline(M_device, lineSpeed, direct()) != 0) BUGOUT();
  newConversation(time(nullptr));
  checkCarrier();
  return 'J';
}

void modemshutdown() {
  echoCheck(0);
  if (!lineOpen) return;
  if (shutdownInProgress) {
    // Asked again from inside the hang-up dialogue: only close the line;
    // the outer shutdown finishes the rest.
    closeline();
    return;
  }

  // The hang-up dialogue needs working reads: a stop request or a
  // suspension is set aside (with its wake-up) until it is done.
  const bool stopRequested = terminateProcessing.exchange(false);
  const int suspension = suspendRequested.exchange(0);
  wakeClear();
  shutdownInProgress = true;
  hangup();
  resetPrty();
  chatlist(M_hangup, M_modemTimeout, M_modemTimeout, nullptr);
  shutdownInProgress = false;
  if (stopRequested || terminateProcessing) {
    terminateProcessing = true;
    wakeUp();
  }
  if (suspension != 0 && suspendRequested == 0) {
    suspendRequested = suspension;
    wakeUp();
  }

  if (lineOpen) closeline();
  if (!suiteIsNetwork() && portBorrowed) suspend_other(false, M_device);
  portReleased = true;
}

void autobaud(BPS speed) {
  ssleep(1);
  checkCarrier();
  if (modemFlags[MODEM_FIXEDSPEED]) return;

  // The rest of the modem's result line: a blank and the speed digits.
  char held[10];
  size_t count = 0;
  while (count < 9) {
    char c;
    if (sread(&c, 1, 0) < 1) break;
    if (c != '\0') held[count++] = c;
  }
  held[count] = '\0';

  if (count > 5) {
    const char *separators = " \t\n\r";
    const size_t start = strspn(held, separators);
    const std::string word(held + start, strcspn(held + start, separators));
    const long value = strtol(word.c_str(), nullptr, 10);
    if (!word.empty() && value != static_cast<long>(speed) && value > 300) {
      printmsg(2, "autobaud: speed select %s", word.c_str());
      SIOSPeed(static_cast<BPS>(value));
    }
  } else {
    printmsg(3, "autobaud: unable to speed select, using %d", static_cast<int>(speed));
  }
}
