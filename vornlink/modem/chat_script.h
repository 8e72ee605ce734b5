// Chat scripts: expect fields with alternates, the 64-byte matcher with
// failure strings, send strings with escapes, character delay and echo
// checking, and the modem-file lists that alternate the two.
//
// Failure strings are a list (nullptr or an empty list: none). Timeouts are
// in seconds; a negative one counts as 0. A "secret" send string (the
// SYSTEMS login script carries the remote's password) is logged as
// "********", and so is what the matcher reports while it is being sent;
// the expect strings of a secret sendalt are not shown either.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "config/config_file.h"

struct Line;
struct ModemSettings;

// The longest expect or failure string.
constexpr int MATCH_WINDOW = 64;

// The matcher's start position of a string (64 minus its length); a string
// longer than 64 characters is fatal.
int StrMatch(const char *string);

// The chat script of a line: it reads and writes through the line and
// follows the modem file's "chardelay".
class ChatMatcher {
 public:
  ChatMatcher(Line &line, const ModemSettings &settings) : line_(line), settings_(settings) {}
  ChatMatcher(const ChatMatcher &) = delete;
  ChatMatcher &operator=(const ChatMatcher &) = delete;

  // What an expect field interrupted by a stop request or a suspension does
  // before it gives up (the dialer hangs up).
  void setAbort(std::function<void()> abort) { abort_ = std::move(abort); }

  // Waits for an expect field "exp-send-exp-...": on a timeout the
  // alternate send string is sent and the next expect string waited for. A
  // stop request or a pending suspension ends it, after the abort action.
  // True when satisfied.
  bool sendalt(std::string_view field, int timeout, const StringList *failures, bool secret = false);

  // 1 the string arrived, 2 a failure string arrived, 0 timed out or
  // interrupted (stop request or suspension).
  int waitstr(const char *expect, int timeout, const StringList *failures);

  // Sends a string with its escapes (and a carriage return unless \c); with
  // echo checking on, each byte must come back within echoTimeout seconds.
  bool sendstr(std::string_view text, int echoTimeout, const StringList *failures, bool secret = false);

  // Runs a modem-file list: expect, send, expect, ... The last element
  // waits lastTimeout seconds, every other one timeout. An empty list
  // succeeds.
  bool chatlist(const StringList &list, int timeout, int lastTimeout, const StringList *failures);

  // Echo checking: 0 switches it off, otherwise each sent byte must be
  // echoed within that many seconds.
  void echoCheck(int timeout);

  static constexpr int MAX_FAILURES = 99;     // the longest modem-file list
  static constexpr size_t SEEN_LIMIT = 4095;  // diagnostic copy of what arrived

 private:
  void resetMatch();
  bool matches(const char *string, int &position);
  int matchCharacter(char c, const char *expect, const StringList *failures);
  std::string cleanSeen() const;
  void reportTimeout(const char *expect);
  bool writeNow(const char *data, size_t count);
  bool flushPending();
  bool writechars(const char *bytes, size_t count, const StringList *failures);
  bool writeByte(char c, const StringList *failures);
  bool emitstr(std::string_view text, int echo, const StringList *failures);

  Line &line_;
  const ModemSettings &settings_;
  std::function<void()> abort_;

  // The matcher: the last 64 characters received, and for each watched
  // string the window slot before its first character.
  char window[MATCH_WINDOW] = {};
  unsigned long writeCount = 0;
  int expectPosition = 0;
  int failurePosition[MAX_FAILURES] = {};
  int failureCount = 0;

  // What arrived during the current wait, for the timeout report.
  char seen[SEEN_LIMIT + 1] = {};
  size_t seenLength = 0;

  // Bytes waiting to be written in one go (echo checking off, no delay).
  char pending[MATCH_WINDOW] = {};
  size_t pendingCount = 0;

  int echoTimeout = 0;   // 0: echo checking off
  bool sending = false;  // sendstr is transmitting
  bool secretSending = false;
  bool secretExpecting = false;  // sendalt waits for an expect string of a secret script
};
