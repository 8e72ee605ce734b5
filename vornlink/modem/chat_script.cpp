// Chat scripts: the matcher, the writer and the list runner. See chat_script.h.
#include "modem/chat_script.h"

#include <cstring>
#include <ctime>
#include <string>

#include "lines/line.h"
#include "log/fatal.h"
#include "log/log.h"
#include "modem/modem_file.h"
#include "modem/port_suspension.h"
#include "support/sleep.h"

namespace {

// Plays login and dialling scripts over a line. chatlist alternates between sendalt, which waits
// for text and may send alternates on a timeout, and sendstr, which expands escapes through
// emitstr and writes through writechars. With echo checking on, writechars calls back into waitstr
// after each byte, so sending and expecting share one window and one set of match positions.
// Output is otherwise gathered in pending, which has to be flushed before a pause, a speed change
// or a switch of echo checking, or bytes would leave at the wrong moment.
constexpr const char *HIDDEN = "********";

int seconds(int timeout) { return timeout < 0 ? 0 : timeout; }

}  // namespace

void ChatMatcher::resetMatch() {
  // Zero bytes never equal a character of a watched string, so a string cannot match before enough
  // characters have arrived.
  memset(window, 0, sizeof window);
  writeCount = 0;
}

// Tests one watched string against the window after a new character.
bool ChatMatcher::matches(const char *string, int &position) {
  // The position is the slot where the last strlen(string) characters begin. It must advance once
  // per received character, match or not, to stay in step with writeCount.
  position = (position + 1) % MATCH_WINDOW;
  for (int i = 0; string[i] != '\0'; ++i)
    if (window[(position + i) % MATCH_WINDOW] != string[i]) return false;
  return true;
}

// Feeds one received character: 1 the expect string, 2 a failure string.
int ChatMatcher::matchCharacter(char c, const char *expect, const StringList *failures) {
  window[writeCount % MATCH_WINDOW] = c;
  ++writeCount;
  const bool found = matches(expect, expectPosition);
  // Every position moves with every character, so test all of them.
  int failed = -1;
  // matches() stands before the test of failed so that it runs for each string. If several match
  // on the same character, the one with the highest index is reported.
  for (int i = failureCount - 1; i >= 0; --i)
    if (matches((*failures)[static_cast<size_t>(i)], failurePosition[i]) && failed < 0) failed = i;
  // The expect string wins when a failure string completes on the same character.
  if (found) {
    if (!sending) printmsg(2, "got that");
    return 1;
  }
  if (failed >= 0) {
    printmsg(0, "got \"%s\" (failure)", (*failures)[static_cast<size_t>(failed)]);
    return 2;
  }
  return 0;
}

// What arrived, trimmed of blanks and controls at both ends, with other
// control characters shown as '?'.
std::string ChatMatcher::cleanSeen() const {
  size_t begin = 0;
  size_t end = seenLength;
  while (end > begin && static_cast<unsigned char>(seen[end - 1]) <= 0x20) --end;
  while (begin < end && static_cast<unsigned char>(seen[begin]) <= 0x20) ++begin;
  std::string text(seen + begin, end - begin);
  for (char &c : text)
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  return text;
}

// From debug level 2 up waitstr has already shown the wanted text, so it is repeated only at lower
// levels or while sending, when waitstr is silent. A single control character is shown in caret
// form: 13 + 64 = 77 gives "^M".
void ChatMatcher::reportTimeout(const char *expect) {
  if (debugLevel < 2 || sending) {
    if (secretSending || secretExpecting)
      printmsg(1, "wanted \"%s\"", HIDDEN);
    else if (strlen(expect) == 1 && static_cast<unsigned char>(expect[0]) < 0x20)
      printmsg(1, "wanted \"^%c\"", expect[0] + 64);
    else
      printmsg(1, "wanted \"%s\"", expect);
  }
  printmsg(1, "got ??? \"%s\"", secretSending ? HIDDEN : cleanSeen().c_str());
}

bool ChatMatcher::writeNow(const char *data, size_t count) {
  return count == 0 || line_.writeAll(data, static_cast<unsigned>(count));
}

bool ChatMatcher::flushPending() {
  const size_t count = pendingCount;
  pendingCount = 0;
  return writeNow(pending, count);
}

// Has two modes. With a character delay or echo checking, bytes go out one at a time; otherwise
// they gather in pending until it would overflow or flushPending is called. A true result may
// therefore mean that the bytes are only held.
bool ChatMatcher::writechars(const char *bytes, size_t count, const StringList *failures) {
  if (settings_.charDelay != 0 || echoTimeout != 0) {
    for (size_t i = 0; i < count; ++i) {
      if (!writeNow(bytes + i, 1)) return false;
      if (settings_.charDelay > 0) sleepMilliseconds(settings_.charDelay);
      if (echoTimeout != 0) {
        // The matcher sees received characters without their parity bit.
        const char echo[2] = {static_cast<char>(bytes[i] & 0x7F), '\0'};
        // A byte whose low seven bits are zero makes an empty expect string, which waitstr
        // satisfies at once, so no echo is awaited for it.
        if (waitstr(echo, echoTimeout, failures) == 0) return false;
      }
    }
    return true;
  }
  if (pendingCount + count > sizeof pending && !flushPending()) return false;
  // pending is empty here, since anything in it would have forced the flush above, so writing
  // directly keeps the byte order.
  if (count >= sizeof pending) return writeNow(bytes, count);
  memcpy(pending + pendingCount, bytes, count);
  pendingCount += count;
  return true;
}

bool ChatMatcher::writeByte(char c, const StringList *failures) { return writechars(&c, 1, failures); }

// Sends text with its backslash escapes expanded, then a carriage return unless \c occurred
// anywhere in it. The echo argument is the timeout that \E switches on.
bool ChatMatcher::emitstr(std::string_view text, int echo, const StringList *failures) {
  bool carriageReturn = true;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i++];
    if (c != '\\') {
      if (!writeByte(c, failures)) return false;
      continue;
    }
    if (i >= text.size()) break;  // a lone backslash at the end sends nothing
    const char e = text[i++];
    bool ok = true;
    switch (e) {
      case 'd':
      case 'D':
        // Held bytes go out first, so that the pause falls between them and what follows.
        ok = flushPending();
        ssleep(2);
        break;
      case 'p':
      case 'P':
        ok = flushPending();
        sleepMilliseconds(400);
        break;
      case 'c':
      case 'C':
        carriageReturn = false;
        break;
      case 'r':
      case 'R':
      case 'm':
      case 'M':
        ok = writeByte('\r', failures);
        break;
      case 'n':
      case 'N':
        ok = writeByte('\n', failures);
        break;
      case 'b':
      case 'B':
        ok = writeByte('\b', failures);
        break;
      case 't':
      case 'T':
        ok = writeByte('\t', failures);
        break;
      case 's':
      case 'S':
        ok = writeByte(' ', failures);
        break;
      case 'e':
        echoCheck(0);
        break;
      case 'E':
        echoCheck(echo);
        break;
      case 'z':
      case 'Z': {
        // Bytes before the escape are written before the speed changes. Without digits, or with 0,
        // the speed stays as it is.
        ok = flushPending();
        BPS speed = 0;
        bool digits = false;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
          speed = speed * 10 + static_cast<BPS>(text[i++] - '0');
          digits = true;
        }
        if (digits && speed > 0) line_.setSpeed(speed);
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          // Takes all the octal digits that follow, not just three, and keeps the value modulo
          // 256: \101 is 65 ('A'), while \0601 is a single byte, 385 - 256 = 129.
          unsigned value = static_cast<unsigned>(e - '0');
          while (i < text.size() && text[i] >= '0' && text[i] <= '7')
            value = (value * 8 + static_cast<unsigned>(text[i++] - '0')) % 256;
          ok = writeByte(static_cast<char>(value), failures);
        } else {
          ok = writeByte(e, failures);
        }
        break;
    }
    if (!ok) return false;
  }
  if (carriageReturn && !writeByte('\r', failures)) return false;
  return flushPending();
}

// Gives the start position for matches(). For a string of 5 this is MATCH_WINDOW - 5, so the fifth
// character moves it to slot 0, where the first one was stored.
int StrMatch(const char *string) {
  const size_t length = strlen(string);
  if (length > MATCH_WINDOW) {
    printmsg(0, "StrMatch: String to match '%s' is too long.", string);
    BUGOUT();
  }
  return MATCH_WINDOW - static_cast<int>(length);
}

void ChatMatcher::echoCheck(int timeout) {
  timeout = seconds(timeout);
  if ((echoTimeout == 0) != (timeout == 0)) printmsg(2, "echoCheck: %sabled", timeout != 0 ? "en" : "dis");
  // Bytes held back while echo checking was off go out before the state
  // changes, so that they keep their place in the stream.
  flushPending();
  echoTimeout = timeout;
}

// Returns 1 for the expect string, 2 for a failure string and 0 for a timeout or an abort. An
// empty expect string succeeds without reading.
int ChatMatcher::waitstr(const char *expect, int timeout, const StringList *failures) {
  const time_t deadline = time(nullptr) + seconds(timeout);
  if (!sending)
    printmsg(2, "wanted \"%s\" in %ld seconds", secretExpecting ? HIDDEN : expect,
             static_cast<long>(seconds(timeout)));
  if (*expect == '\0') return 1;

  resetMatch();
  expectPosition = StrMatch(expect);
  failureCount = 0;
  if (failures != nullptr) {
    for (const char *failure : *failures) {
      if (failureCount >= MAX_FAILURES) break;
      if (*failure == '\0') {
        printmsg(0, "Empty NOCONNECT string is invalid!");
        BUGOUT();
      }
      failurePosition[failureCount++] = StrMatch(failure);
    }
  }
  seenLength = 0;

  for (;;) {
    const time_t left = deadline - time(nullptr);
    char c;
    // After the deadline reads go on with a timeout of 0, so characters that have already arrived
    // can still complete a match.
    if (line_.read(&c, 1, left > 0 ? static_cast<unsigned>(left) : 0) < 1) {
      if (terminateProcessing || suspendRequested) return 0;
      reportTimeout(expect);
      return 0;
    }
    c = static_cast<char>(c & 0x7F);
    // Starting over when full loses the older text, which affects only the timeout report;
    // matching uses the window.
    if (seenLength >= SEEN_LIMIT) seenLength = 0;
    seen[seenLength++] = c;
    const int result = matchCharacter(c, expect, failures);
    if (result != 0) return result;
  }
}

bool ChatMatcher::sendstr(std::string_view text, int echo, const StringList *failures, bool secret) {
  const std::string shown = secret ? std::string(HIDDEN) : std::string(text);
  printmsg(2, "sending \"%s\"", shown.c_str());

  if (text.substr(0, 5) == "BREAK") {
    int duration = 0;
    // The limit on duration stops the loop before a long run of digits can overflow. "BREAK5"
    // gives 5, while "BREAK" and "BREAK12" both give 3.
    for (size_t i = 5; i < text.size() && text[i] >= '0' && text[i] <= '9' && duration < 1000; ++i)
      duration = duration * 10 + (text[i] - '0');
    if (duration <= 0 || duration > 10) duration = 3;
    line_.sendBreak(static_cast<unsigned>(duration));
    return true;
  }

  // Checking left on by an earlier \E carries over, but with the timeout of this string.
  if (echoTimeout != 0) echoCheck(echo);
  sending = true;
  secretSending = secret;
  bool sent;
  if (text == "EOT") {
    static const char eot[] = {0x04, 0x0D, 0x04, 0x0D};
    sent = writechars(eot, sizeof eot, failures) && flushPending();
  } else {
    // A text of two quote characters stands for an empty string, so only the carriage return is
    // sent.
    sent = emitstr(text == "\"\"" ? std::string_view() : text, echo, failures);
  }
  sending = false;
  secretSending = false;
  if (!sent) {
    // Bytes still held from the failed string are dropped, or they would lead the next one.
    pendingCount = 0;
    printmsg(0, "sendstr: Did not receive echo of string \"%s\"", shown.c_str());
  }
  return sent;
}

// The field reads expect-send-expect and so on. With "ogin:-BREAK-ogin:" a timeout on the first
// "ogin:" sends a break and waits for "ogin:" again. A failure string ends the field at once,
// without trying the alternates.
bool ChatMatcher::sendalt(std::string_view field, int timeout, const StringList *failures, bool secret) {
  for (;;) {
    const size_t hyphen = field.find('-');
    const std::string expect(field.substr(0, hyphen));
    const bool alternate = hyphen != std::string_view::npos;
    const std::string_view rest = alternate ? field.substr(hyphen + 1) : std::string_view();

    secretExpecting = secret;
    const int result = waitstr(expect.c_str(), timeout, failures);
    secretExpecting = false;
    // Tested before the result, so a stop request wins even over a match.
    if (terminateProcessing || suspendRequested) {
      if (abort_) abort_();
      return false;
    }
    if (result == 1) return true;
    if (result == 2 || !alternate) return false;

    if (!line_.checkCarrier()) {
      printmsg(0, "sendalt: Serial port reports modem not ready");
      return false;
    }
    // The alternate send string, then the next expect string. An alternate
    // with nothing after it leaves an empty expect string, which is
    // satisfied at once.
    const size_t next = rest.find('-');
    const std::string_view send = rest.substr(0, next);
    field = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    printmsg(0, "sending alternate");
    if (!sendstr(send, timeout, failures, secret)) return false;
  }
}

// Entries at even indexes are expected and those at odd indexes are sent. lastTimeout applies only
// if the list ends with an expect entry, as the third of three does; an empty list succeeds.
bool ChatMatcher::chatlist(const StringList &list, int timeout, int lastTimeout, const StringList *failures) {
  for (size_t i = 0; i < list.size(); ++i) {
    bool ok;
    if (i % 2 == 0)
      ok = sendalt(list[i], i + 1 == list.size() ? lastTimeout : timeout, failures);
    else
      ok = sendstr(list[i], timeout, failures);
    if (!ok) return false;
  }
  return true;
}
