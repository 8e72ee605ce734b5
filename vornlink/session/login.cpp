// The incoming login dialogue and login shells.
#include "session/login.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "session/session.h"
#include "lines/line.h"
#include "config/config_file.h"
#include "support/dates.h"
#include "support/sleep.h"
#include "support/wake.h"
#include "support/string_util.h"
#include "session/handshake.h"
#include "ipc/local_sockets.h"
#include "ipc/run_program.h"
#include "files/files.h"
#include "log/log.h"
#include "modem/modem_file.h"
#include "tables/permissions.h"
#include "tables/source_record.h"
#include "config/string_pool.h"
#include "tables/users.h"

namespace {

constexpr int loginAttempts = 5;
constexpr long failedLoginPauseMs = 2000;  // after each failed attempt
constexpr size_t answerSize = 50;          // login name and password buffers
constexpr size_t parameterLimit = 254;     // login shell parameter text

const char *domainName() {
  if (node.domain != nullptr) return node.domain;
  return node.nodename != nullptr ? node.nodename : "";
}

const char *deviceName(const Modem &modem) {
  return modem.settings.device != nullptr ? modem.settings.device : "";
}

// Where the call came in: the local address of a TCP connection (the
// modem file's device may be a wildcard, or unused under a socket unit),
// else the modem file's device.
std::string portName(Modem &modem) {
  std::string local = localName(modem.line.handle());
  return local.empty() ? deviceName(modem) : local;
}

bool hasGraphic(const char *text) {
  for (; *text != '\0'; ++text)
    if (isgraph(static_cast<unsigned char>(*text))) return true;
  return false;
}

// The system line shown before the first prompt: operating system and
// version, product, version, domain and port.
void sendSystemLine(Modem &modem) {
  struct utsname names;
  int major = 0;
  int minor = 0;
  const char *system = "Linux";
  if (uname(&names) == 0) {
    system = names.sysname;
    sscanf(names.release, "%d.%d", &major, &minor);
  }
  char line[512];
  snprintf(line, sizeof line, "\r\n\n%s %d.%02d with %s %s (%s) (%s)\r\n", system, major, minor, productName,
           versionText, domainName(), deviceName(modem));
  putMessage(modem.line, line, false);
}

void sendWelcome(Line &line) {
  char text[512];
  snprintf(text, sizeof text, "\r\n\nWelcome to %s; login complete at %s\r\n", domainName(),
           rfc822Date().c_str());
  putMessage(line, text, false);
}

// The login shell's parameter text with its %-sequences replaced, from left
// to right; inserted text is never scanned again.
std::string substitute(Modem &modem, const std::string &text, const UserEntry *user) {
  std::string result;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%' || i + 1 >= text.size()) {
      result += text[i];
      continue;
    }
    const char code = text[++i];
    std::string value;
    switch (code) {
      case '%':
        value = "%";
        break;
      case 'l':
        value = std::to_string(modem.line.handle());
        break;
      case 'm':
        value = node.inmodem != nullptr ? node.inmodem : "";
        break;
      case 'p':
        value = deviceName(modem);
        break;
      case 's':
        value = std::to_string(static_cast<unsigned long>(modem.line.speed()));
        break;
      case 'u':
      case 'w':
        value = user->loginName;
        break;
      case 'x':
        value = std::to_string(debugLevel);
        break;
      default:
        printmsg(0, "LoginShell: Unknown substitution character %c", code);
        value = std::string(1, code);
        break;
    }
    printmsg(4, "Inserting %s into %s", value.c_str(), (result + text.substr(i - 1)).c_str());
    result += value;
  }
  if (result.size() > parameterLimit) result.resize(parameterLimit);
  return result;
}

// The caller's source in the node's record while its call is in the login
// dialogue: admitted at the start, its failures and success noted, and out
// of the dialogue when the login ends, however it ends.
class CallerSource {
 public:
  explicit CallerSource(std::string key) : key_(std::move(key)), record_(SourceRecord::ofNode()) {}
  ~CallerSource() {
    if (admitted_) record_.leave(key_, getpid(), time(nullptr));
  }
  CallerSource(const CallerSource &) = delete;
  CallerSource &operator=(const CallerSource &) = delete;

  // Admitted, or the line is to be closed at once (said in the log once
  // per source and interval).
  bool admit() {
    if (key_.empty()) return true;
    standing_ = record_.admit(key_, getpid(), time(nullptr));
    if (standing_.verdict == SourceVerdict::refused) {
      if (standing_.report) reportRefusal(key_, standing_);
      return false;
    }
    if (standing_.verdict == SourceVerdict::crowded) {
      if (standing_.report) reportCrowding(key_, node.maxUnauthenticated);
      return false;
    }
    admitted_ = true;
    return true;
  }
  // The pause the source's failures cost before the first prompt.
  long delayMs() const { return standing_.delayMs; }
  // A failed login: false when it refuses the source from now on. The
  // pause before the next prompt grows with the source's failures.
  bool failed(LoginFailure how) {
    ++failures_;
    if (key_.empty()) return true;
    standing_ = record_.failed(key_, getpid(), how, time(nullptr));
    if (standing_.verdict != SourceVerdict::refused) return true;
    if (standing_.report) reportRefusal(key_, standing_);
    return false;
  }
  // A call that ran out of time: counted (as half a failure) only when it
  // made no attempt at all.
  void timedOut() {
    if (failures_ == 0) failed(LoginFailure::silence);
  }
  void succeeded() {
    if (key_.empty()) return;
    record_.succeeded(key_, getpid(), time(nullptr));
    admitted_ = false;
  }

 private:
  std::string key_;
  SourceRecord record_;
  SourceStanding standing_;
  bool admitted_ = false;
  int failures_ = 0;
};

}  // namespace

void sendTextFile(Line &line, const char *name) {
  FilePtr file = openFile(name, "rb");
  if (!file) {
    const int error = errno;
    perror(name);
    const std::string text = std::string(name) + ": " + strerror(error) + "\n\r";
    putMessage(line, text.c_str(), false);
    return;
  }
  char text[4096];
  while (line.checkCarrier() && fgets(text, sizeof text, file.get()) != nullptr)
    putMessage(line, text, false);
}

const LoginPacing realLoginPacing = {sleepMilliseconds};

bool login(Session &session, const LoginPacing &pacing) {
  const std::string origin = callerOrigin(session);
  // A source refused, or with too many calls in the dialogue already, is
  // closed before anything is sent or read.
  CallerSource source(callerSource(session));
  if (!source.admit()) return false;
  printmsg(1, "login: call on %s from %s", portName(*session.modem).c_str(), origin.c_str());
  if (node.banner != nullptr) sendTextFile(session.line(), node.banner);
  if (!node.options[F_SUPPRESSLOGININFO]) sendSystemLine(*session.modem);

  const unsigned timeout = startupTimeout(session);
  // The whole dialogue, pauses included, within the modem file's
  // "logindeadline"; the handshake then gets its own "startupdeadline".
  const long long deadline = loginDeadline(session);
  auto timedOut = [&origin, &source] {
    printmsg(1, "login: no login from %s within the time allowed", origin.c_str());
    source.timedOut();
    return false;
  };
  // A pause is never longer than the time left.
  auto pause = [&pacing, deadline](long ms) {
    const long left = msUntil(deadline);
    return pacing.pause(ms < left ? ms : (left > 0 ? left : 0));
  };
  // A source with recent failures waits before its first prompt, at most
  // half the time allowed.
  const long halfDeadline =
      500L * (session.settings().loginDeadline > 0 ? session.settings().loginDeadline : 1);
  if (source.delayMs() > 0 && !pause(source.delayMs() < halfDeadline ? source.delayMs() : halfDeadline))
    return false;
  // A caller's chat script commonly opens with a bare carriage return to
  // wake the line: an empty first answer is that, not a failed login. It
  // still counts as an attempt, and the next prompt follows at once.
  bool wakeUp = false;
  long failurePauseMs = failedLoginPauseMs;
  for (int attempt = 0; attempt < loginAttempts; ++attempt) {
    // Every failure, an empty answer included, costs a pause before the
    // next prompt (and before the line is closed after the last): 2
    // seconds, or more as the source's failures mount.
    if (attempt > 0 && !wakeUp && !pause(failurePauseMs)) return false;
    wakeUp = false;

    char name[answerSize];
    putMessage(session.line(), "\r\nlogin: ", false);
    if (rmsg(session.line(), name, RMSG_ECHO, timeout, sizeof name, deadline) < 0) return timedOut();
    if (!session.line().checkCarrier()) return false;

    if (!hasGraphic(name)) {
      if (attempt == 0 && name[0] == '\0') {
        printmsg(1, "login: empty first answer from %s, prompting again", origin.c_str());
        wakeUp = true;
        continue;
      }
      putMessage(session.line(), "\r\nlogin failed", false);
      printmsg(0, "login: login from %s failed, empty login name", origin.c_str());
      if (!source.failed(LoginFailure::attempt)) return false;
      failurePauseMs = source.delayMs() > failedLoginPauseMs ? source.delayMs() : failedLoginPauseMs;
      continue;
    }

    // A name that is no account may be a password typed at the wrong
    // prompt: it is never logged.
    const UserEntry *user = checkuser(name);
    printmsg(14, "login: login=\"%s\"", user != nullptr ? visibleText(user->loginName).c_str() : "(unknown)");

    // Unknown and locked accounts are asked for a password too, and it is
    // checked as long as a real one.
    char password[answerSize] = "";
    const bool emptyPassword = user != nullptr && user->password != nullptr && user->password[0] == '\0';
    if (!(node.options[F_SUPPRESSEMPTYPASSWORD] && emptyPassword)) {
      putMessage(session.line(), "\r\nPassword: ", false);
      if (rmsg(session.line(), password, RMSG_PASSWORD, timeout, sizeof password, deadline) < 0) {
        explicit_bzero(password, sizeof password);
        return timedOut();
      }
    }
    if (!session.line().checkCarrier()) {
      explicit_bzero(password, sizeof password);
      return false;
    }
    const bool accepted = checkPassword(user, password);
    explicit_bzero(password, sizeof password);

    if (!accepted) {
      putMessage(session.line(), "\r\nlogin failed", false);
      if (user == nullptr)
        printmsg(0, "login: login from %s failed, bad user id", origin.c_str());
      else
        printmsg(0, "login: login user %s (%s) from %s failed, %s", user->loginName, user->realName,
                 origin.c_str(), user->password == nullptr ? "account locked" : "bad password");
      if (!source.failed(LoginFailure::attempt)) return false;
      failurePauseMs = source.delayMs() > failedLoginPauseMs ? source.delayMs() : failedLoginPauseMs;
      continue;
    }

    source.succeeded();
    if (!node.options[F_SUPPRESSLOGININFO]) sendWelcome(session.line());
    printmsg(0, "login: login user %s (%s) from %s at %.24s", user->loginName, user->realName, origin.c_str(),
             asctimeLocal(time(nullptr)).c_str());
    if (user->shell != nullptr && strcmp(user->shell, "uucp") == 0) {
      session.security = user->security;
      printmsg(5, "Processing user via %s", "uucp");
      return session.line().checkCarrier();
    }
    if (node.motd != nullptr) sendTextFile(session.line(), node.motd);
    LoginShell(*session.modem, user);
    return false;
  }
  pause(failurePauseMs);
  printmsg(1, "login: %d failed logins from %s, closing the line", loginAttempts, origin.c_str());
  return false;
}

bool loginbypass(Session &session, const char *userName) {
  const std::string origin = callerOrigin(session);
  printmsg(1, "loginbypass: call on %s from %s", portName(*session.modem).c_str(), origin.c_str());
  printmsg(14, "loginbypass: login=\"%s\"", visibleText(userName).c_str());
  const UserEntry *user = checkuser(userName);
  if (user == nullptr) {
    putMessage(session.line(), "\r\nVORNLINK login failed", false);
    printmsg(0, "loginbypass: login for user %s from %s failed, bad user id", visibleText(userName).c_str(),
             origin.c_str());
    return false;
  }
  sendWelcome(session.line());
  printmsg(0, "loginbypass: login user %s (%s) from %s at %s", user->loginName, user->realName,
           origin.c_str(), rfc822Date().c_str());
  session.security = user->security;
  return session.line().checkCarrier();
}

void LoginShell(Modem &modem, const UserEntry *user) {
  const std::string shell = user->shell != nullptr ? user->shell : "";
  const size_t split = shell.find_first_of(" \t\r\n");
  const char *command = NEWSTR(shell.substr(0, split).c_str());
  const bool haveParameters = split != std::string::npos;
  std::string parameters = haveParameters ? shell.substr(split + 1) : std::string();
  if (parameters.size() > parameterLimit) parameters.resize(parameterLimit);
  printmsg(4, "LoginShell: command %s, parameters %s", command,
           haveParameters ? parameters.c_str() : "(none)");

  if (haveParameters) parameters = substitute(modem, parameters, user);

  // The program is found before changing into the account's home, so that
  // the home directory can never supply it.
  std::string program = command;
  int result = 0;
  bool found = true;
  if (!internal(command)) {
    std::string full;
    batch(command, full);
    found = !full.empty();
    program = full;
  }

  // The program talks to the caller through the line's handle (%l): it
  // stays open across the exec and blocks like an ordinary descriptor while
  // the program has it.
  const int handle = modem.line.handle();
  const int descriptorFlags = handle >= 0 ? fcntl(handle, F_GETFD) : -1;
  const int statusFlags = handle >= 0 ? fcntl(handle, F_GETFL) : -1;
  if (descriptorFlags >= 0) fcntl(handle, F_SETFD, descriptorFlags & ~FD_CLOEXEC);
  if (statusFlags >= 0) fcntl(handle, F_SETFL, statusFlags & ~O_NONBLOCK);

  PushDir(user->homeDirectory);
  printmsg(1, "LoginShell: Invoking %s %s in directory %s", command, parameters.c_str(), user->homeDirectory);
  result = found ? execute(program.c_str(), haveParameters ? parameters.c_str() : nullptr, nullptr, nullptr,
                           true, true)
                 : EXECUTE_NOT_FOUND;
  PopDir();

  if (descriptorFlags >= 0) fcntl(handle, F_SETFD, descriptorFlags);
  if (statusFlags >= 0) fcntl(handle, F_SETFL, statusFlags);
  if (result > 0) printmsg(0, "LoginShell: %s return code is %d", command, result);
}
