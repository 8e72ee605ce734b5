// The message reader and writer of the startup
// handshake and login dialogue, and the handshake itself.
#include "session/handshake.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <string_view>
#include <cctype>
#include <array>
#include <ctime>

#include "log/fatal.h"
#include "session/session.h"
#include "session/features.h"
#include "tables/call_windows.h"
#include "lines/line.h"
#include "config/config_file.h"
#include "protocols/protocol.h"
#include "tables/system_locks.h"
#include "log/log.h"
#include "modem/modem_file.h"
#include "clock/time_service.h"
#include "tables/permissions.h"
#include "support/sleep.h"
#include "config/string_pool.h"
#include "support/string_util.h"
#include "support/wake.h"

namespace {

constexpr char DLE = 0x10;
constexpr char BELL = 0x07;
constexpr char BACKSPACE = 0x08;
constexpr char DEL = 0x7F;
constexpr size_t messageSize = 80;          // startup message buffer
constexpr unsigned closingTimeout = 5;      // seconds per character of the closing exchange
constexpr unsigned closingDrainMs = 2000;   // the longest wait for the far end at hang-up
constexpr int closingLimitMs = 15000;       // the whole closing message
constexpr int remoteDebugLimit = 5;         // the highest debug level a remote may ask for
constexpr uint32_t daemonProgram = 0x0400;  // names system locks "*.LCK"
// The option by which a caller offers, and an answerer accepts, to follow
// every file with the digest of its data and to give g segments a check of
// their own (short ones always, every one once the line shows trouble). A
// peer that does not know it ignores it (an unknown -v word) and never
// sends it back.
constexpr std::string_view digestOption = "-vdigest=crc64";

ClockSetter clockSetter = nbstime;

int32_t now32() { return static_cast<int32_t>(time(nullptr)); }

// The connection message: "%s connected to %s" (calling) or "%s called by
// %s" (answering), then the link and the agreement.
void logConnection(Session &session, const char *verb, const char *other, char letter, char grade) {
  if (session.line().network())
    printmsg(0, "%s %s %s: network link, %c protocol, %c grade", ourName(session), verb, other, letter,
             grade);
  else
    printmsg(0, "%s %s %s: %ld bps, %c protocol, %c grade", ourName(session), verb, other,
             static_cast<long>(session.line().speed()), letter, grade);
}

// The calling side's announced name check: equal, or at least seven
// characters with our name for the system beginning with them.
bool announcedNameMatches(const std::string &remoteName, const char *announced) {
  if (remoteName == announced) return true;
  const size_t length = strlen(announced);
  if (length < 7) return false;
  return strncmp(remoteName.c_str(), announced, length) == 0;
}

void writeLine(Line &line, const char *data, unsigned count) {
  if (count > 0) line.write(data, count);
}

// Seconds of silence after "login:" that make it a prompt, not a text
// such as "Last login: ..." that goes on.
constexpr unsigned promptQuietSeconds = 2;

// The last characters before a startup message's sync, for "ogin:" (any
// case) with nothing but blanks after it.
class LoginPromptWatch {
 public:
  void add(char c) {
    if (c == ' ' || c == '\t') return;
    tail_[next_++ % tail_.size()] = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  bool seen() const {
    static constexpr std::string_view prompt = "ogin:";
    if (next_ < prompt.size()) return false;
    for (size_t i = 0; i < prompt.size(); ++i)
      if (tail_[(next_ - prompt.size() + i) % tail_.size()] != prompt[i]) return false;
    return true;
  }

 private:
  std::array<char, 8> tail_{};
  size_t next_ = 0;
};

}  // namespace

void putMessage(Line &line, const char *text, bool framed) {
  const size_t length = strlen(text);
  // Shown escaped: the login texts carry line ends, and a log line is one
  // message.
  if (debugLevel >= 4) printmsg(4, "==> %s%s", framed ? "^p" : "", visibleText(text).c_str());
  if (!framed) {
    writeLine(line, text, static_cast<unsigned>(length));
    return;
  }
  std::string frame;
  frame.reserve(length + 3);
  frame += '\0';
  frame += DLE;
  frame.append(text, length);
  frame += '\0';
  writeLine(line, frame.data(), static_cast<unsigned>(frame.size()));
}

namespace {

// One character within both limits; false on a timeout.
bool readWithin(Line &line, char &c, unsigned timeout, long long deadline) {
  unsigned wait = timeout;
  if (deadline >= 0) {
    const int left = msUntil(deadline);
    if (left == 0) return false;
    wait = std::min(wait, static_cast<unsigned>((left + 999) / 1000));
  }
  return line.read(&c, 1, wait) >= 1;  // a buffered suite answers with all it holds
}

}  // namespace

int rmsg(Line &line, char *buffer, int mode, unsigned timeout, size_t length, long long deadline) {
  if (buffer == nullptr || length == 0) BUGOUT();
  memset(buffer, 0, length);
  char c = 0;

  if (mode == RMSG_STARTUP) {
    // Text before the sync is skipped; a login prompt at its end followed
    // by silence means the other side wants a login (again).
    LoginPromptWatch prompt;
    for (;;) {
      const bool asked = prompt.seen();
      if (!readWithin(line, c, asked ? std::min(timeout, promptQuietSeconds) : timeout, deadline)) {
        if (asked) {
          printmsg(2, "rmsg: Login prompt instead of a message");
          return RMSG_LOGIN_PROMPT;
        }
        printmsg(2, "rmsg: Timeout waiting for sync");
        return -1;
      }
      if ((c & 0x7F) == DLE) break;
      prompt.add(static_cast<char>(c & 0x7F));
    }
  }

  const bool interactive = mode != RMSG_STARTUP && mode != RMSG_RAW;
  size_t count = 0;
  c = 1;
  while (count < length && c != '\0') {
    if (!readWithin(line, c, timeout, deadline)) {
      printmsg(1, "rmsg: Timeout reading message");
      return -1;
    }
    const char low = static_cast<char>(c & 0x7F);
    // The rest of the previous line's CR LF or CR NUL, or a NUL inside
    // the answer: never an answer of its own.
    if (interactive && (low == '\0' || (low == '\n' && count == 0))) {
      c = 1;
      continue;
    }
    if (interactive && (static_cast<unsigned char>(low) < 0x20 || low == DEL) && low != '\r' && low != '\n') {
      if ((low == BACKSPACE || low == DEL) && count > 0) {
        --count;
        buffer[count] = '\0';
        if (mode == RMSG_ECHO) writeLine(line, "\b \b", 3);
      } else {
        writeLine(line, &BELL, 1);
      }
      c = 1;  // not the end of the message
      continue;
    }
    if (mode == RMSG_ECHO) writeLine(line, &c, 1);
    c = (low == '\r' || low == '\n') ? '\0' : low;
    buffer[count++] = c;
  }
  buffer[length - 1] = '\0';

  // What a caller types at a prompt is never logged: a password typed at
  // the login prompt by mistake would show.
  printmsg(4, "<== %s%s", mode == RMSG_STARTUP ? "^p" : "",
           interactive ? "********" : visibleText(buffer).c_str());
  return static_cast<int>(strlen(buffer));
}

bool validRemoteName(const std::string &name) {
  if (name.empty() || name.size() > 64 || name[0] == '.' || name[0] == '-') return false;
  for (const unsigned char c : name)
    if (!isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

void setClockSetter(ClockSetter setter) { clockSetter = setter; }

void setproto(Session &session, char letter) {
  for (const ProtocolEntry *row = protocolTable; row->letter != '\0'; ++row) {
    printmsg(3, "setproto: wanted '%c', have '%c'", letter, row->letter);
    if (row->letter == letter) {
      session.protocol.use(*row);
      return;
    }
  }
  printmsg(0, "setproto: You said I have protocol '%c' but I cant find it!", letter);
  BUGOUT();
}

MachineState Startup(Session &session, char grade) {
  session.host->stats.status = HostStatusCode::startupFailed;
  session.host->via = session.host->hostname;

  // The clock-setting entry holds no conversation.
  if (!session.protocols.empty() && session.protocols[0] == '*') {
    if (clockSetter == nullptr) {
      printmsg(0, "Startup: No clock setter available for %s", session.remoteName.c_str());
      return MachineState::HangUp;
    }
    if (!clockSetter(*session.modem)) return MachineState::HangUp;
    session.host->stats.status = HostStatusCode::calledThisRun;
    session.host->stats.lastConnect = now32();
    return MachineState::ClockSet;
  }

  char message[messageSize];
  const unsigned timeout = startupTimeout(session);
  const long long deadline = startupDeadline(session);
  const int first = rmsg(session.line(), message, RMSG_STARTUP, timeout, sizeof message, deadline);
  if (first == RMSG_LOGIN_PROMPT) {
    printmsg(0, "Startup: Login refused by %s: it asked for a login again", session.remoteName.c_str());
    session.host->stats.status = HostStatusCode::startupFailed;
    return MachineState::FinalExchange;
  }
  if (first < 0) {
    printmsg(0, "Startup: Timeout for first message");
    return MachineState::FinalExchange;
  }
  if (strncmp(message, "Shere", 5) != 0) {
    printmsg(0, "Startup: First message not Shere, was \"%s\"", visibleText(message).c_str());
    return MachineState::FinalExchange;
  }
  if (message[5] == '=' && !announcedNameMatches(session.remoteName, message + 6)) {
    printmsg(0, "Startup: Wrong host %s, expected %s", visibleText(message + 6).c_str(),
             session.remoteName.c_str());
    session.host->stats.status = HostStatusCode::wrongHost;
    return MachineState::FinalExchange;
  }

  std::string reply = std::string("S") + ourName(session);
  if (node.options[F_SENDDEBUG]) reply += " -x" + std::to_string(debugLevel);
  if (grade != 'z') {
    reply += " -p";
    reply += grade;
    reply += " -vgrade=";
    reply += grade;
  }
  // The conversation features, then the digests, each only when the whole
  // message still fits the answerer's buffer.
  session.fileDigests = session.checkedSegments = false;
  session.features = 0;
  const std::string features = featureOffer();
  const bool offerFeatures = reply.size() + 1 + features.size() < messageSize;
  if (offerFeatures) reply += " " + features;
  const bool offerDigests = reply.size() + 1 + digestOption.size() < messageSize;
  if (offerDigests) {
    reply += ' ';
    reply += digestOption;
  }
  putMessage(session.line(), reply.c_str(), true);

  if (rmsg(session.line(), message, RMSG_STARTUP, timeout, sizeof message, deadline) < 0) {
    printmsg(0, "Startup: Timeout for second message");
    return MachineState::FinalExchange;
  }
  if (strncmp(message + 1, "OK", 2) != 0) {
    printmsg(0, "Unexpected second message: %s", visibleText(message + 1).c_str());
    return MachineState::FinalExchange;
  }
  if (offerDigests) {
    for (const std::string &word : splitArgs(message + 3))
      if (word == digestOption) session.fileDigests = session.checkedSegments = true;
  }
  if (offerFeatures) session.features = readFeatureAnswer(message + 3) & OUR_FEATURES;

  if (rmsg(session.line(), message, RMSG_STARTUP, timeout, sizeof message, deadline) < 0)
    return MachineState::FinalExchange;
  if (message[0] != 'P') {
    printmsg(0, "Unexpected third message: %s", visibleText(message + 1).c_str());
    return MachineState::FinalExchange;
  }

  char letter = '\0';
  for (const char wanted : session.protocols) {
    if (wanted != '\0' && strchr(message + 1, wanted) != nullptr) {
      letter = wanted;
      break;
    }
  }
  if (letter == '\0') {
    printmsg(0, "Startup: No common protocol");
    putMessage(session.line(), "UN", true);
    return MachineState::FinalExchange;
  }

  session.host->stats.status = HostStatusCode::inConversation;
  session.stats.lastConnect = now32();
  session.host->stats.lastConnect = session.stats.lastConnect;

  const char choice[3] = {'U', letter, '\0'};
  putMessage(session.line(), choice, true);
  setproto(session, letter);
  if (session.fileDigests) printmsg(2, "Startup: Every file is followed by its digest");
  if (session.features != 0) printmsg(2, "Startup: Features %s", featureNames(session.features).c_str());
  logConnection(session, "connected to", session.remoteName.c_str(), letter, grade);
  return MachineState::ConverseAsCaller;
}

MachineState startup(Session &session, char &grade) {
  int remoteLevel = debugLevel;
  char proposed = 'z';
  bool digestsAsked = false;
  unsigned offered = 0;
  bool numbered = false;
  session.fileDigests = session.checkedSegments = false;
  session.features = 0;

  const std::string greeting = std::string("Shere=") + ourName(session);
  putMessage(session.line(), greeting.c_str(), true);

  char message[messageSize];
  const unsigned timeout = startupTimeout(session);
  const long long deadline = startupDeadline(session);
  if (rmsg(session.line(), message, RMSG_STARTUP, timeout, sizeof message, deadline) < 0)
    return MachineState::FinalExchange;
  printmsg(2, "1st msg from remote = %s", visibleText(message).c_str());

  const std::vector<std::string> words = splitArgs(message);
  const std::string caller =
      words.empty() ? std::string() : words[0].substr(std::min<size_t>(1, words[0].size()));

  // The caller's own name for itself names lock files and may reach a
  // command line: only a plain system name is taken.
  if (!validRemoteName(caller)) {
    putMessage(session.line(), "RYou are unknown to me", true);
    printmsg(0, "startup: Unknown host \"%s\"", visibleText(caller).c_str());
    return MachineState::FinalExchange;
  }
  session.remoteName = caller;

  for (size_t i = 1; i < words.size(); ++i) {
    const std::string &word = words[i];
    const char option = word.size() > 1 && word[0] == '-' ? word[1] : '\0';
    switch (option) {
      case 'Q':
        break;
      case 'R':
      case 'N':
        if (!readFeatureWord(word, offered, numbered))
          printmsg(0, "Invalid argument \"%s\" from system %s", visibleText(word).c_str(),
                   session.remoteName.c_str());
        break;
      case 'x':
        if (node.options[F_HONORDEBUG]) {
          int asked = 0;
          const auto [end, error] = std::from_chars(word.data() + 2, word.data() + word.size(), asked);
          if (error == std::errc() && end != word.data() + 2) remoteLevel = asked;
          if (error == std::errc::result_out_of_range) remoteLevel = INT_MAX;
        }
        break;
      case 'p':
        if (word.size() > 2) proposed = word[2];
        break;
      case 'v':
        if (word.rfind("-vgrade=", 0) == 0 && word.size() > 8) proposed = word[8];
        if (word == digestOption) digestsAsked = true;
        break;
      default:
        printmsg(0, "Invalid argument \"%s\" from system %s", visibleText(word).c_str(),
                 session.remoteName.c_str());
        break;
    }
  }
  if (static_cast<unsigned char>(proposed) < static_cast<unsigned char>(grade)) grade = proposed;

  const char *checkedName;
  session.host = CHECK_REAL(session.remoteName.c_str());
  if (session.host != nullptr) {
    if (!session.lock.lock(session.host->hostname, daemonProgram)) {
      putMessage(session.line(), "RLCK", true);
      return MachineState::FinalExchange;
    }
    session.host->via = session.host->hostname;
    checkedName = session.host->hostname;
  } else if (node.anonymousLogin == nullptr) {
    putMessage(session.line(), "RYou are unknown to me", true);
    printmsg(0, "startup: Unknown host \"%s\"", session.remoteName.c_str());
    return MachineState::FinalExchange;
  } else {
    session.host = CHECK_REAL("*anonymous");
    if (session.host == nullptr) {
      printmsg(0, "startup: Anonymous host entry missing from host table");
      BUGOUT();
    }
    if (checktime(node.anonymousLogin) == 0) {
      putMessage(session.line(), "RWrong time for anonymous system", true);
      printmsg(0, "Wrong time for anonymous system \"%s\"", session.remoteName.c_str());
      return MachineState::FinalExchange;
    }
    if (!session.lock.lock(session.remoteName.c_str(), daemonProgram)) {
      putMessage(session.line(), "RLCK", true);
      return MachineState::FinalExchange;
    }
    session.host->via = NEWSTR(session.remoteName.c_str());
    checkedName = "*anonymous";
  }

  if (!loginAllowsSystem(session.security, checkedName)) {
    putMessage(session.line(), "RLOGIN", true);
    printmsg(0, "startup: Access rejected for host \"%s\"", checkedName);
    setHostStatus(session, HostStatusCode::wrongHost);
    return MachineState::FinalExchange;
  }

  session.remoteName = session.host->hostname;
  // The caller is known now: the log's lines name it.
  setLogSystem(session.remoteName.c_str());

  if (session.security != nullptr && session.security->callback) {
    putMessage(session.line(), "RCB", true);
    setHostStatus(session, HostStatusCode::callbackRequired);
    return MachineState::FinalExchange;
  }

  if (remoteLevel > remoteDebugLimit) {
    printmsg(0, "Debuglevel %d asked for by remote %s limited to %d", remoteLevel, session.remoteName.c_str(),
             remoteDebugLimit);
    remoteLevel = remoteDebugLimit;
  }
  if (remoteLevel > debugLevel) {
    debugLevel = remoteLevel;
    printmsg(0, "Debuglevel set to %d by remote", debugLevel);
  }

  const std::string offer = protocolOffer(session.line().network());
  // The features both sides support answer a "-N" (a caller that sent "-R"
  // alone gets none); a caller that offered file digests gets them. Both
  // ride on the ROK (a caller checks only the "OK").
  const unsigned common = numbered ? offered & OUR_FEATURES : 0;
  std::string rok = "ROK";
  if (numbered) rok += featureAnswer(common);
  if (digestsAsked) rok += " " + std::string(digestOption);
  putMessage(session.line(), rok.c_str(), true);
  putMessage(session.line(), ("P" + offer).c_str(), true);

  if (rmsg(session.line(), message, RMSG_STARTUP, timeout, sizeof message, deadline) < 0)
    return MachineState::FinalExchange;
  if (message[0] != 'U') {
    printmsg(0, "Unexpected second message: %s", visibleText(message).c_str());
    return MachineState::FinalExchange;
  }
  const char letter = message[1];
  if (letter == '\0' || offer.find(letter) == std::string::npos) {
    printmsg(0, "startup: Host %s does not support our protocols", session.remoteName.c_str());
    return MachineState::FinalExchange;
  }

  setproto(session, letter);
  session.fileDigests = session.checkedSegments = digestsAsked;
  session.features = common;
  if (common != 0) printmsg(2, "startup: Features %s", featureNames(common).c_str());
  logConnection(session, "called by", session.host->via, letter, grade);

  setHostStatus(session, HostStatusCode::inConversation);
  session.stats.lastConnect = now32();
  session.host->stats.lastConnect = session.stats.lastConnect;
  return MachineState::ConverseAsCallee;
}

MachineState finalExchange(Line &line) {
  putMessage(line, "OOOOOO", true);
  char message[messageSize];
  rmsg(line, message, RMSG_STARTUP, closingTimeout, sizeof message, steadyMs() + closingLimitMs);
  putMessage(line, "OOOOOO", true);
  // Hang up as soon as the last message has left (and, on a socket, the far
  // end has closed too), but never wait longer than the far end needs.
  line.drain(closingDrainMs);
  return MachineState::HangUp;
}
