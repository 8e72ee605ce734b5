// Chat scripts: expect fields with alternates, the 64-byte matcher with
// failure strings, send strings with escapes, character delay and echo
// checking, and the modem-file lists that alternate the two.
//
// Failure strings are a list (nullptr or an empty list: none). Timeouts are
// in seconds; a negative one counts as 0. A "secret" send string (the
// SYSTEMS login script carries the remote's password) is logged as
// "********", and so is what the matcher reports while it is being sent.
#pragma once

#include <string_view>

#include "config/config_file.h"

// Waits for an expect field "exp-send-exp-...": on a timeout the alternate
// send string is sent and the next expect string waited for. A stop request
// or a pending suspension ends it, after the abort action registered with
// setChatAbort (the dialer's hang-up). True when satisfied.
// The action an expect field interrupted by a stop request or a suspension
// runs before it gives up (the dialer registers modemshutdown).
void setChatAbort(void (*abort)());

bool sendalt(std::string_view field, int timeout, const StringList *failures, bool secret = false);

// 1 the string arrived, 2 a failure string arrived, 0 timed out or
// interrupted (stop request or suspension).
int waitstr(const char *expect, int timeout, const StringList *failures);

// Sends a string with its escapes (and a carriage return unless \c); with
// echo checking on, each byte must come back within echoTimeout seconds.
bool sendstr(std::string_view text, int echoTimeout, const StringList *failures, bool secret = false);

// Runs a modem-file list: expect, send, expect, ... The last element waits
// lastTimeout seconds, every other one timeout. An empty list succeeds.
bool chatlist(const StringList &list, int timeout, int lastTimeout, const StringList *failures);

// Echo checking: 0 switches it off, otherwise each sent byte must be echoed
// within that many seconds.
void echoCheck(int timeout);

// The matcher's start position of a string (64 minus its length); a string
// longer than 64 characters is fatal.
int StrMatch(const char *string);

// The longest expect or failure string.
constexpr int MATCH_WINDOW = 64;
