/*
 * Translates chat scripts word by word, taking even words as expect fields and odd ones as send
 * strings. Expect text is decoded to plain characters, while send text stays in escaped form, with
 * login and password filled in. Three scanners share numericEscape, which leaves the index just
 * after the escape; each steps back by one because its loop then advances. What cannot be carried
 * over is added to the problems and the conversion goes on, so a result may be shorter than its
 * source.
 */
#include "uucp_chat.h"

#include <cctype>
#include <cstdio>

namespace {

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// Reads an escape's character after "\": octal (up to three digits) or
// hexadecimal (\x, as many digits as follow). Returns false when the text
// at i is neither; i moves past what was read.
bool numericEscape(std::string_view text, size_t &i, unsigned char &value) {
  // At most three digits are taken: \0551 gives 055, a hyphen, and leaves the 1 as text. Values
  // above 255 lose their high bits in the cast.
  if (i < text.size() && isOctal(text[i])) {
    unsigned v = 0;
    for (int n = 0; n < 3 && i < text.size() && isOctal(text[i]); ++n) v = v * 8 + unsigned(text[i++] - '0');
    value = static_cast<unsigned char>(v);
    return true;
  }
  if (i + 1 < text.size() && text[i] == 'x' && isxdigit(static_cast<unsigned char>(text[i + 1]))) {
    unsigned v = 0;
    // Reduced modulo 256 at each digit, so a long run cannot overflow: \x141 goes 1, 20, 321 and
    // ends as 65, the letter A. An x without a hexadecimal digit after it is not consumed and
    // stays an ordinary character for the caller.
    for (++i; i < text.size() && isxdigit(static_cast<unsigned char>(text[i])); ++i)
      v = (v * 16 + unsigned(isdigit(static_cast<unsigned char>(text[i])) ? text[i] - '0'
                                                                          : (tolower(text[i]) - 'a' + 10))) %
          256;
    value = static_cast<unsigned char>(v);
    return true;
  }
  return false;
}

// Always three digits, 7 becoming \007; appendSend relies on this width to recognise an octal
// escape at the end of its output.
std::string octal(unsigned char value) {
  char text[8];
  snprintf(text, sizeof text, "\\%03o", value);
  return text;
}

// A byte in one of our send strings.
std::string sendByte(unsigned char c) {
  switch (c) {
    case '\r':
      return "\\r";
    case '\n':
      return "\\n";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case ' ':
      return "\\s";
    case '\\':
      return "\\\\";
    default:
      return isprint(c) ? std::string(1, static_cast<char>(c)) : octal(c);
  }
}

void appendSend(std::string &out, const std::string &piece, std::vector<std::string> &problems) {
  // Our octal escape reads every octal digit that follows.
  if (!out.empty() && !piece.empty() && isOctal(piece[0]) && out.size() >= 4 && out[out.size() - 4] == '\\' &&
      isOctal(out[out.size() - 3]) && isOctal(out[out.size() - 2]) && isOctal(out.back()))
    problems.push_back("a digit after an octal escape would be read as part of it: the script may differ");
  // Appended even when a problem was noted. An example is "\007" followed by "1", which would be
  // read back as \0071.
  out += piece;
}

}  // namespace

std::string decodeUucpEscapes(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as itself.
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    ++i;
    unsigned char value = 0;
    if (numericEscape(text, i, value)) {
      out += static_cast<char>(value);
      --i;
      continue;
    }
    switch (text[i]) {
      case 'b':
        out += '\b';
        break;
      case 'n':
        out += '\n';
        break;
      case 'N':
        out += '\0';
        break;
      case 'r':
        out += '\r';
        break;
      case 's':
        out += ' ';
        break;
      case 't':
        out += '\t';
        break;
      default:
        // An unknown escape stands for its own character, which also covers the doubled backslash.
        out += text[i];
        break;
    }
  }
  return out;
}

std::string convertSend(std::string_view text, const ChatValues &values, std::vector<std::string> &problems) {
  if (text == "\"\"") return "\\c";  // Debian: send nothing; ours would send a carriage return
  // These count only as the whole word; a \K within a longer string is reported further down.
  if (text == "EOT" || text == "BREAK" || text == "\\K") return text == "EOT" ? "EOT" : "BREAK";
  std::string out;
  bool noReturn = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\' || i + 1 >= text.size()) {
      // A lone backslash at the end also comes through here and leaves doubled.
      appendSend(out, sendByte(static_cast<unsigned char>(c)), problems);
      continue;
    }
    ++i;
    unsigned char value = 0;
    if (numericEscape(text, i, value)) {
      // Numbers are decoded and written anew, so \x41 comes out as A and \040 as \s.
      appendSend(out, value == 0 ? "\\000" : sendByte(value), problems);
      --i;
      continue;
    }
    const char e = text[i];
    switch (e) {
      case 'b':
      case 'n':
      case 'r':
      case 's':
      case 't':
      case 'd':
      case 'p':
      case 'e':
      case 'E':
      case '\\':
        appendSend(out, std::string("\\") + e, problems);
        break;
      case 'N':
        appendSend(out, "\\000", problems);
        break;
      case 'c':
        // Only remembered here, because the mark has to end the string: ab\cde becomes abde\c.
        noReturn = true;
        break;
      case 'L':
      case 'P': {
        const bool login = e == 'L';
        // The flags are asked, not the strings, so that a login given as empty differs from none
        // at all.
        if (!(login ? values.loginGiven : values.passwordGiven)) {
          problems.push_back(std::string("\\") + e + " without a " +
                             (login ? "call-login" : "call-password") + ": sends nothing");
          break;
        }
        // The value has escapes of its own. Decoding it and encoding each byte again keeps a
        // literal backslash in a password from starting an escape, and lets appendSend see a digit
        // that follows an octal escape.
        const std::string decoded = decodeUucpEscapes(login ? values.login : values.password);
        for (const char d : decoded) appendSend(out, sendByte(static_cast<unsigned char>(d)), problems);
        break;
      }
      case 'M':
      case 'm':
        problems.push_back(std::string("chat escape \\") + e + " (carrier) has no equivalent: left out");
        break;
      case 'K':
        problems.push_back("chat escape \\K (a break) inside a send string has no equivalent: left out");
        break;
      case 'D':
      case 'T':
        problems.push_back(std::string("chat escape \\") + e +
                           " (the phone number) outside a dial string: left out");
        break;
      default:
        problems.push_back(std::string("unknown chat escape \\") + e + ": sent as \"" + e + "\"");
        appendSend(out, sendByte(static_cast<unsigned char>(e)), problems);
        break;
    }
  }
  if (noReturn) out += "\\c";
  return out;
}

namespace {

std::string convertExpect(std::string_view text, std::vector<std::string> &problems) {
  if (text == "\"\"") return "";
  std::string out;
  // Kept as a flag so that several control characters in one string give a single problem.
  bool control = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    ++i;
    unsigned char value = 0;
    char c = 0;
    if (numericEscape(text, i, value)) {
      c = static_cast<char>(value);
      --i;
    } else if (text[i] == 'W') {
      problems.push_back("a timeout of its own for an expect string (\\W) has no equivalent: left out");
      // Leaves the loop over the text, not a switch: everything from \W on is dropped, so
      // "ogin:\W5" becomes "ogin:".
      break;
    } else {
      switch (text[i]) {
        case 'b':
          c = '\b';
          break;
        case 'n':
          c = '\n';
          break;
        case 'N':
          c = '\0';
          break;
        case 'r':
          c = '\r';
          break;
        case 's':
          c = ' ';
          break;
        case 't':
          c = '\t';
          break;
        default:
          c = text[i];
          break;
      }
    }
    // Only an escaped hyphen such as \055 gets this far from convertExpectField, which has already
    // split the field at the literal ones.
    if (c == '-') {
      problems.push_back("a hyphen to expect cannot be written here (it separates alternates): left out");
    } else if (!isprint(static_cast<unsigned char>(c))) {
      control = true;
    } else {
      out += c;
    }
  }
  if (control) problems.push_back("a control character to expect cannot be written here: left out");
  if (out.size() > 64) {
    problems.push_back("an expect string longer than 64 characters: its last 64 kept");
    // The end is kept because it is the last text to arrive before the reply is due; of 70
    // characters the first 6 go.
    out = out.substr(out.size() - 64);
  }
  return out;
}

}  // namespace

std::string convertExpectField(std::string_view text, const ChatValues &values,
                               std::vector<std::string> &problems) {
  std::string out;
  size_t start = 0;
  // The comparison admits start == size, so "a-" still yields its empty last part and keeps its
  // hyphen. For "ogin:-BREAK-ogin:" k runs 0, 1, 2: expect, send, expect.
  for (int k = 0; start <= text.size(); ++k) {
    const size_t dash = text.find('-', start);
    const std::string_view part =
        text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (k > 0) out += '-';
    // Alternates: expect, send, expect...; an empty send is a bare return on both sides.
    out += k % 2 == 0 ? convertExpect(part, problems)
                      : (part.empty() ? "" : convertSend(part, values, problems));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return out;
}

ChatResult convertChat(const std::vector<std::string> &words, const ChatValues &values) {
  ChatResult result;
  for (size_t i = 0; i < words.size(); ++i)
    result.fields.push_back(i % 2 == 0 ? convertExpectField(words[i], values, result.problems)
                                       : convertSend(words[i], values, result.problems));
  return result;
}

std::string quoteField(std::string_view text) {
  if (text.empty()) return "\"\"";
  std::string out;
  for (const char c : text) {
    // Backslashes already in the text are not doubled, so the escapes of a send string pass
    // through unchanged.
    if (c == ' ' || c == '\t' || c == '"' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}
