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

namespace {

// The longest dial string, prefix and suffix included. dial measures the text before sendstr works
// through its escapes, so an escape counts with every character it is written with: 83 characters
// pass, 84 are refused.
constexpr size_t DIAL_STRING_LIMIT = 83;

bool direct(const Modem &modem) { return modem.settings.flags[MODEM_DIRECT] != 0; }

// Drops whatever the modem sent before we talk to it.
void discardInput(Line &line) {
  char c;
  // Takes one byte at a time with a wait of 0 and stops at the first read that yields none,
  // whether the line is quiet or the read failed.
  while (line.read(&c, 1, 0) >= 1) {
  }
}

[[noreturn]] void noIncomingModem() {
  printmsg(0, "callin: No modem name supplied for incoming calls!");
  BUGOUT();
}

void newConversation(HostStats &conversation, time_t now) {
  // Wiping the record first keeps an earlier caller's counts out of this conversation. The count
  // starts at 1 here, whereas dial adds 1 to whatever the record already holds.
  conversation = HostStats{};
  conversation.lastAttempt = static_cast<int32_t>(now);
  conversation.calls = 1;
}

}  // namespace

CallResult callup(Modem &modem, const std::vector<std::string> &systemFields, const CallRecord &record) {
  Line &line = modem.line;
  const ModemSettings &m = modem.settings;
  // A field missing from the SYSTEMS line reads as an empty string, so a short line needs no
  // checks further down. An absent speed, for example, converts to 0 and is refused as invalid.
  auto field = [&systemFields](size_t index) {
    return index < systemFields.size() ? systemFields[index].c_str() : "";
  };
  BPS speed = 115200;
  const char *system = field(0);
  const char *modemName = field(2);
  const std::string now = asctimeLocal(time(nullptr));
  const char *when = now.c_str();

  if (line.network()) {
    printmsg(1, "callup: Connecting to %s via %s on %.24s", system, modemName, when);
  } else {
    const char *speedField = field(3);
    printmsg(1, "callup: Calling %s via %s at %s on %.24s", system, modemName, speedField, when);
    // strtol stops at the first character that is not a digit: "9600x" gives 9600 and "fast" gives
    // 0. The lowest speed accepted is 300.
    const long value = strtol(speedField, nullptr, 10);
    if (value < 300) {
      printmsg(0, "callup: Modem speed %s is invalid.", speedField);
      record.fail(HostStatusCode::invalidDevice);
      suspend_other(modem.borrower, false, m.device);  // a port borrowed for this call goes back
      return CallResult::InvalidSpeed;
    }
    speed = static_cast<BPS>(value);
  }

  if (!dial(modem, field(4), speed, record)) {
    // modemshutdown returns early on a closed line, before it gives a borrowed port back, so that
    // has to happen here when the open failed. If the line is still open, the hang-up that follows
    // Failed does it. If dial already hung up and the port was resumed, otherSuspended is false
    // and the call does nothing.
    if (!line.open) suspend_other(modem.borrower, false, m.device);
    return CallResult::Failed;
  }

  setWindowTitle("Logging in to %s", system);

  // The login script: expect, send, expect, ... from field 6. Its strings
  // carry the password (an expect field's alternates send too) and are
  // never logged.
  const size_t count = systemFields.size();
  // Even fields are expected, odd ones sent. With 9 fields, 6 is awaited, 7 sent and 8 awaited,
  // and the script ends without a last send. With 6 fields or fewer there is no script and the
  // call counts as logged in.
  for (size_t i = 6; i < count; i += 2) {
    printmsg(2, "expecting %d of %d \"%s\"", static_cast<int>(i), static_cast<int>(count), "********");
    // The noconnect strings serve as failure strings, so a lost connection ends the wait before
    // scriptTimeout runs out. The line stays open on failure, and the caller hangs up.
    if (!modem.chat.sendalt(systemFields[i], m.scriptTimeout, &m.noconnect, true)) {
      printmsg(0, "SCRIPT FAILED");
      record.fail(HostStatusCode::scriptFailed);
      return CallResult::Failed;
    }
    if (i + 1 < count) {
      printmsg(2, "callup: sending %d of %d \"%s\"", static_cast<int>(i + 1), static_cast<int>(count),
               "********");
      if (!modem.chat.sendstr(systemFields[i + 1], m.scriptEchoTimeout, &m.noconnect, true))
        return CallResult::Failed;
    }
  }
  return CallResult::LoggedIn;
}

bool dial(Modem &modem, const char *number, BPS speed, const CallRecord &record) {
  Line &line = modem.line;
  const ModemSettings &m = modem.settings;
  // An expect field interrupted by a stop request or a suspension hangs up through this action. It
  // holds a reference, so the Modem must outlive its chat script's use.
  modem.chat.setAbort([&modem] { modemshutdown(modem); });
  portReleased = false;
  // Tells modemshutdown to resume the daemon that was waiting on this port. It is set before the
  // open, so every later failure path sees it.
  modem.portBorrowed = true;
  modem.chat.echoCheck(0);

  const bool network = line.network();
  // On a network line the number itself is the address to open, and the modem dialogue below is
  // skipped.
  if (line.activeOpen(network ? number : m.device, speed, direct(modem)) != 0) {
    record.fail(HostStatusCode::deviceUnavailable);
    return false;
  }
  if (!network) {
    discardInput(line);
    if (!modem.chat.chatlist(m.initialize, m.modemTimeout, m.modemTimeout, &m.noconnect)) {
      printmsg(0, "dial: Modem failed to initialize");
      modemshutdown(modem);
      record.fail(HostStatusCode::modemInitFailed);
      return false;
    }

    std::string dialString = m.dialPrefix != nullptr ? m.dialPrefix : "";
    dialString += number;
    if (m.dialSuffix != nullptr) dialString += m.dialSuffix;
    if (dialString.size() > DIAL_STRING_LIMIT) {
      printmsg(0, "dial: Dial string for %s is %zu characters, longer than %zu", number, dialString.size(),
               DIAL_STRING_LIMIT);
      record.fail(HostStatusCode::dialFailed);
      return false;
    }
    if (!modem.chat.sendstr(dialString, m.modemTimeout, &m.noconnect)) return false;
    // Only the last element of the connect list gets dialTimeout, since the remote has to ring and
    // answer before it arrives. The elements before it are held to the shorter modem wait. An
    // empty list succeeds at once.
    if (!modem.chat.chatlist(m.connect, m.modemTimeout, m.dialTimeout, &m.noconnect)) {
      record.fail(HostStatusCode::dialFailed);
      return false;
    }
  }

  printmsg(3, "dial: %s reports connected", network ? "Network" : "Modem");
  record.conversation.lastConnect = static_cast<int32_t>(time(nullptr));
  ++record.conversation.calls;
  // Only a modem's connect message carries a speed to follow.
  if (!network && !m.connect.empty()) autobaud(modem, speed);
  // Raised only once connected; modemshutdown puts the priority back.
  setPrty(m.priority, m.prioritydelta);
  return true;
}

AnswerResult callin(Modem &modem, time_t exitTime, HostStats &conversation) {
  Line &line = modem.line;
  const ModemSettings &m = modem.settings;
  modem.chat.setAbort([&modem] { modemshutdown(modem); });
  const time_t now = time(nullptr);
  if (now >= exitTime) return AnswerResult::ExitTime;

  // Monitor until the exit time rounded up to a whole minute.
  long seconds;
  std::string until;
  // The bound keeps the wait within 32767 seconds after rounding: at most 32706 + 59 = 32765.
  // Adding 59 and clearing the seconds rounds up, so 10:00:30 becomes 10:01:29 and then 10:01:00,
  // while 10:00:00 stays as it is.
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
    until = "interrupted by Ctrl-C or SIGTERM";
  }

  if (node.inmodem == nullptr) noIncomingModem();
  portReleased = false;
  // The port is our own here, so modemshutdown must not send a resume to another daemon.
  modem.portBorrowed = false;
  modem.chat.echoCheck(0);

  const bool network = line.network();
  if (!network && (m.ring.empty() || m.inSpeed == 0)) {
    printmsg(0, "callin: Missing inspeed and/or ring values in modem configuration file.");
    BUGOUT();
  }
  if (line.passiveOpen(m.device, static_cast<BPS>(m.inSpeed), direct(modem)) != 0) BUGOUT();
  if (!network) {
    discardInput(line);
    if (!modem.chat.chatlist(m.initialize, m.modemTimeout, m.modemTimeout, nullptr)) {
      printmsg(0, "callin: Modem failed to initialize");
      modemshutdown(modem);
      BUGOUT();
    }
  }

  // Comes after the port is open and initialized: a listener answering a resume request waits for
  // this mark before it replies, so the borrower is not told too early that the port is back in
  // use.
  suspend_ready(modem.suspension);
  printmsg(1, "Monitoring port %s device %s for %d minutes until %s", m.device, node.inmodem,
           static_cast<int>(seconds / 60), until.c_str());

  // While waiting, an interrupt stops the program without asking, and the
  // port may be lent out.
  promptOnInterrupt = false;
  // Follows the change of promptOnInterrupt because the listener refuses a suspension while either
  // that flag is set or accepting is off.
  suspend_accepting(modem.suspension, true);

  if (network) {
    const bool connected = line.waitConnect(static_cast<unsigned>(seconds));
    suspend_accepting(modem.suspension, false);
    promptOnInterrupt = true;
    if (!connected) {
      modemshutdown(modem);
      return portSuspended ? AnswerResult::PortLent : AnswerResult::NoCall;
    }
    printmsg(14, "callin: Network reports connected");
  } else {
    // The last ring string gets the whole monitoring time; earlier elements get the modem timeout.
    // suspend_callArrived then settles the race between a ring and a borrower under the listener's
    // mutex: if the port was already marked suspended, the call is given up.
    const bool rang = modem.chat.chatlist(m.ring, m.modemTimeout, static_cast<int>(seconds), &m.noconnect);
    if (!rang || !suspend_callArrived(modem.suspension)) {
      suspend_accepting(modem.suspension, false);
      // Cleared before the hang-up, because modemshutdown would otherwise restore the request
      // afterwards. portSuspended is separate and still tells a lent port from a missing call. If
      // the abort action has already hung up, modemshutdown finds the line closed and returns.
      suspend_clearRequest();
      modemshutdown(modem);
      return portSuspended ? AnswerResult::PortLent : AnswerResult::NoCall;
    }
    setPrty(m.priority, m.prioritydelta);
    setWindowTitle("Answering port %s", m.device);
    if (!modem.chat.chatlist(m.answer, m.modemTimeout, m.answerTimeout, &m.noconnect)) {
      printmsg(1, "callin: Modem failed to connect to incoming call");
      modemshutdown(modem);
      return AnswerResult::NoCall;
    }
    printmsg(14, "callin: Modem reports connected");
    // A line without an answer script has no modem that answered: no
    // result message to follow and nothing to wait for.
    if (!m.answer.empty()) {
      // The order matters: autobaud needs the speed digits still in the input, and only then may
      // the rest be dropped.
      autobaud(modem, static_cast<BPS>(m.inSpeed));
      discardInput(line);
      ssleep(m.answerDelay);
    } else {
      discardInput(line);
    }
  }

  newConversation(conversation, time(nullptr));
  return AnswerResult::Answered;
}

AnswerResult callconnected(Modem &modem, BPS speed, int handle, HostStats &conversation) {
  Line &line = modem.line;
  const ModemSettings &m = modem.settings;
  modem.chat.setAbort([&modem] { modemshutdown(modem); });
  if (node.inmodem == nullptr) noIncomingModem();
  // The modem file's speed fills in only when neither a speed nor a handle was given. With a
  // handle, a speed of 0 is passed on unchanged.
  const BPS lineSpeed = (speed == 0 && handle == -1) ? static_cast<BPS>(m.inSpeed) : speed;
  portReleased = false;
  modem.portBorrowed = false;
  if (handle != -1) line.setHandle(handle);
  if (line.passiveOpen(m.device, lineSpeed, direct(modem)) != 0) BUGOUT();
  newConversation(conversation, time(nullptr));
  line.checkCarrier();
  return AnswerResult::Connected;
}

void modemshutdown(Modem &modem) {
  Line &line = modem.line;
  const ModemSettings &m = modem.settings;
  modem.chat.echoCheck(0);
  if (!line.open) return;
  // The hang-up chat can itself be interrupted, and its abort action calls this function again.
  // The flag stops that from starting a second dialogue.
  if (modem.shutdownInProgress) {
    // Asked again from inside the hang-up dialogue: only close the line;
    // the outer shutdown finishes the rest.
    line.close();
    return;
  }

  // The hang-up dialogue needs working reads: a stop request or a
  // suspension is set aside (with its wake-up) until it is done.
  const bool stopRequested = terminateProcessing.exchange(false);
  const int suspension = suspendRequested.exchange(0);
  wakeClear();
  modem.shutdownInProgress = true;
  line.hangup();
  resetPrty();
  modem.chat.chatlist(m.hangup, m.modemTimeout, m.modemTimeout, nullptr);
  modem.shutdownInProgress = false;
  // The wake-up was cleared above, so it is raised again along with the flag. A stop that arrived
  // during the dialogue counts too.
  if (stopRequested || terminateProcessing) {
    terminateProcessing = true;
    wakeUp();
  }
  // A newer suspension request is left as it stands.
  if (suspension != 0 && suspendRequested == 0) {
    suspendRequested = suspension;
    wakeUp();
  }

  if (line.open) line.close();
  if (!line.network() && modem.portBorrowed) suspend_other(modem.borrower, false, m.device);
  portReleased = true;
}

void autobaud(Modem &modem, BPS speed) {
  Line &line = modem.line;
  // Gives the speed digits time to arrive, since the reads below do not wait.
  ssleep(1);
  line.checkCarrier();
  if (modem.settings.flags[MODEM_FIXEDSPEED]) return;

  // The rest of the modem's result line: a blank and the speed digits.
  char held[10];
  size_t count = 0;
  // NUL bytes are skipped and do not count towards the nine. " 115200" with CR and LF fills the
  // buffer exactly, leaving the tenth place for the terminator.
  while (count < 9) {
    char c;
    if (line.read(&c, 1, 0) < 1) break;
    if (c != '\0') held[count++] = c;
  }
  held[count] = '\0';

  // " 9600" with CR and LF is 7 characters and yields 9600. Five or fewer are taken as no usable
  // report. The line is switched only when the value is above 300 and differs from the current
  // speed.
  if (count > 5) {
    const char *separators = " \t\n\r";
    const size_t start = strspn(held, separators);
    const std::string word(held + start, strcspn(held + start, separators));
    const long value = strtol(word.c_str(), nullptr, 10);
    if (!word.empty() && value != static_cast<long>(speed) && value > 300) {
      printmsg(2, "autobaud: speed select %s", word.c_str());
      line.setSpeed(static_cast<BPS>(value));
    }
  } else {
    printmsg(3, "autobaud: unable to speed select, using %d", static_cast<int>(speed));
  }
}
