// Dialing and answering: opening the port, the modem dialogue, the login
// script of a call, waiting for a caller and hanging up.
#include "modem/dialing.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "log/fatal.h"
#include "lines/line.h"
#include "log/log.h"
#include "modem/call_priority.h"
#include "modem/chat_script.h"
#include "modem/modem_file.h"
#include "modem/port_suspension.h"
#include "support/console.h"
#include "support/dates.h"
#include "support/sleep.h"
#include "support/wake.h"

bool portBorrowed = false;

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


[[noreturn]] void noIncomingModem() {
  printmsg(0, "callin: No modem name supplied for incoming calls!");
  BUGOUT();
}

void newConversation(HostStats &conversation, time_t now) {
  conversation = HostStats{};
  conversation.lastAttempt = static_cast<int32_t>(now);
  conversation.calls = 1;
}

}  // namespace

char callup(const std::vector<std::string> &systemFields, const CallRecord &record) {
  auto field = [&systemFields](size_t index) {
    return index < systemFields.size() ? systemFields[index].c_str() : "";
  };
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
      record.fail(HostStatusCode::invalidDevice);
      suspend_other(false, M_device);  // a port borrowed for this call goes back
      return 'B';
    }
    speed = static_cast<BPS>(value);
  }

  if (!dial(field(4), speed, record)) {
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
      record.fail(HostStatusCode::scriptFailed);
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

bool dial(const char *number, BPS speed, const CallRecord &record) {
  setChatAbort(modemshutdown);
  portReleased = false;
  portBorrowed = true;
  echoCheck(0);

  const bool network = suiteIsNetwork();
  if (activeopenline(network ? number : M_device, speed, direct()) != 0) {
    record.fail(HostStatusCode::deviceUnavailable);
    return false;
  }
  if (!network) {
    discardInput();
    if (!chatlist(M_initialize, M_modemTimeout, M_modemTimeout, &M_noconnect)) {
      printmsg(0, "dial: Modem failed to initialize");
      modemshutdown();
      record.fail(HostStatusCode::modemInitFailed);
      return false;
    }

    std::string dialString = M_dialPrefix != nullptr ? M_dialPrefix : "";
    dialString += number;
    if (M_dialSuffix != nullptr) dialString += M_dialSuffix;
    if (dialString.size() > DIAL_STRING_LIMIT) {
      printmsg(0, "dial: Dial string for %s is %zu characters, longer than %zu", number, dialString.size(),
               DIAL_STRING_LIMIT);
      record.fail(HostStatusCode::dialFailed);
      return false;
    }
    if (!sendstr(dialString, M_modemTimeout, &M_noconnect)) return false;
    if (!chatlist(M_connect, M_modemTimeout, M_dialTimeout, &M_noconnect)) {
      record.fail(HostStatusCode::dialFailed);
      return false;
    }
  }

  printmsg(3, "dial: %s reports connected", network ? "Network" : "Modem");
  record.conversation.lastConnect = static_cast<int32_t>(time(nullptr));
  ++record.conversation.calls;
  if (!network) autobaud(speed);
  setPrty(M_priority, M_prioritydelta);
  return true;
}

char callin(time_t exitTime, HostStats &conversation) {
  setChatAbort(modemshutdown);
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

  if (node.inmodem == nullptr) noIncomingModem();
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
  printmsg(1, "Monitoring port %s device %s for %d minutes until %s", M_device, node.inmodem,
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

  newConversation(conversation, time(nullptr));
  return 'I';
}

char callconnected(BPS speed, int handle, HostStats &conversation) {
  setChatAbort(modemshutdown);
  if (node.inmodem == nullptr) noIncomingModem();
  const BPS lineSpeed = (speed == 0 && handle == -1) ? static_cast<BPS>(M_inSpeed) : speed;
  portReleased = false;
  portBorrowed = false;
  if (handle != -1) sethandle(handle);
  if (passiveopenline(M_device, lineSpeed, direct()) != 0) BUGOUT();
  newConversation(conversation, time(nullptr));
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
