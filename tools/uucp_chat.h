// Debian uucp chat scripts as our login scripts and modem-file lists.
// Debian's expect strings hold escapes (\r, \s, \055 ...); ours are
// matched as written, so they become plain text. Send strings are
// rewritten escape by escape (\d \p \r \n \s \b \t \e \E \ooo stay; \N a
// NUL; \c moves to the end; "" sends nothing; EOT, BREAK and \K); what
// has no equivalent here (carrier escapes \M \m, a per-string timeout
// \W, a control character or a hyphen to expect) is reported.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct ChatValues {
  std::string login;     // \L (Debian's escapes), empty: none given
  std::string password;  // \P
  bool loginGiven = false;
  bool passwordGiven = false;
};

struct ChatResult {
  std::vector<std::string> fields;    // our expect and send strings, unquoted
  std::vector<std::string> problems;  // one line each; never a send string's text
};

// A send string; the problems go to problems.
std::string convertSend(std::string_view text, const ChatValues &values, std::vector<std::string> &problems);

// An expect field with its alternates ("ogin:-BREAK-ogin:").
std::string convertExpectField(std::string_view text, const ChatValues &values,
                               std::vector<std::string> &problems);

// A whole script: words taking turns, expect first.
ChatResult convertChat(const std::vector<std::string> &words, const ChatValues &values);

// Debian's escapes of an expect string (a login, a password) as the bytes
// they stand for.
std::string decodeUucpEscapes(std::string_view text);

// A field for our files: quoted as splitArgs reads it back ("" for empty).
std::string quoteField(std::string_view text);
