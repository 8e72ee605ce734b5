/*
 * Turns UUCP file names into local paths. importPath takes a name without a slash as a spool name,
 * which importSpoolName packs into one big number and writes in the nameAlphabet() characters
 * below a directory named after the remote. A name with a slash keeps its shape, and ImportName
 * repairs its components one by one. Both routes depend on the node's configuration as it stands
 * at the call, so another charset or node name gives other files for the same names. exportpath
 * reverses the encoding and calls importPath to confirm its answer, so the two must change
 * together.
 */
#include "log/fatal.h"
#include "tables/spool_names.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "tables/big_number.h"
#include "config/config_file.h"
#include "files/files.h"
#include "log/log.h"
#include "support/string_util.h"

namespace {

constexpr const char *defaultAlphabet = "!#$%&'()-0123456789@^_`abcdefghijklmnopqrstuvwxyz{}~";

// Characters of a UUCP spool name count from '#' (0) to 'z' (87).
constexpr unsigned uucpRadix = 88;
constexpr int uucpBase = '#';

unsigned char lowerAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// strchr also finds the terminating NUL, hence the separate test for '\0'.
bool inAlphabet(unsigned char c) { return c != '\0' && strchr(nameAlphabet(), c) != nullptr; }

// The OS/2 long-name rules: no control characters and none of " * : < > ?
// \ |, components of at most 255 bytes, the whole name within the path
// limit. Returns 0 when valid, else the OS/2 error code the system gave.
int longNameError(const char *name) {
  if (strlen(name) > MAX_PATH_LENGTH) return 206;  // ERROR_FILENAME_EXCED_RANGE
  size_t component = 0;
  for (const char *p = name; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '/') {
      component = 0;
      continue;
    }
    if (c < 0x20 || strchr("\"*:<>?\\|", c) != nullptr) return 123;  // ERROR_INVALID_NAME
    // The count restarts at each slash, so 255 bytes pass and the 256th of one component fails.
    if (++component > 255) return 206;
  }
  return 0;
}

// A remote system's name becomes a directory of the spool: it must not be
// able to name another place.
bool plainDirectoryName(const std::string &name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  return true;
}

// Writes the number in the alphabet's radix, most significant digit first,
// without leading zero digits.
std::string writeInAlphabet(std::array<unsigned char, BIG_NUMBER_LENGTH> number) {
  // Takes the number by value because the divisions use it up. Remainders arrive lowest digit
  // first and are reversed at the end: with the built-in 52 characters, 60 gives 8 then 1, written
  // "#-". Zero gives an empty string.
  const char *alphabet = nameAlphabet();
  const size_t radix = strlen(alphabet);
  std::string reversed;
  unsigned digit = 0;
  for (;;) {
    const bool nonZeroBefore = bigDivide(number, static_cast<unsigned>(radix), &digit);
    if (!nonZeroBefore) break;
    reversed += alphabet[digit];
  }
  return std::string(reversed.rbegin(), reversed.rend());
}

bool importSpoolName(std::string &out, const char *name, const char *remote) {
  const std::string remoteName = remote;
  const std::string nodeName = node.nodename != nullptr ? node.nodename : "";
  size_t r = std::min<size_t>(remoteName.size(), 8);
  size_t n = std::min<size_t>(nodeName.size(), 8);

  // Only the first eight characters name the directory, so remotes that agree in those share one.
  const std::string directory = remoteName.substr(0, r);
  if (!plainDirectoryName(directory)) {
    printmsg(0, "importPath: Invalid system name \"%s\" for file \"%s\"", visibleText(remoteName).c_str(),
             visibleText(name).c_str());
    return false;
  }

  std::string result = directory + "/";
  std::string rest = name;
  // A leading capital and dot become a subdirectory and are not encoded: "D.sysaB1234" for sysa
  // goes below "sysa/D/", leaving "sysaB1234". Any other name is encoded whole, directly below the
  // remote's directory.
  if (rest.size() >= 2 && rest[0] >= 'A' && rest[0] <= 'Z' && rest[1] == '.') {
    result += rest[0];
    result += '/';
    rest.erase(0, 2);
  }

  // Everything the number will carry must be a character it can carry.
  for (const unsigned char c : rest) {
    // White space lies outside '#' to 'z' and would fail the next test too; this one gives it a
    // message of its own.
    if (isspace(c)) {
      printmsg(0, "importPath: Invalid file \"%s\" for %s, name contains whitespace",
               visibleText(name).c_str(), remote);
      return false;
    }
    if (c < uucpBase || c > 'z') {
      printmsg(0, "importPath: Invalid file \"%s\" for %s, name contains invalid character 0x%02x",
               visibleText(name).c_str(), remote, c);
      return false;
    }
  }

  while (r > 0 && (r > rest.size() || remoteName.compare(0, r, rest, 0, r) != 0)) --r;
  while (n > 0 && (n > rest.size() || nodeName.compare(0, n, rest, 0, n) != 0)) --n;
  // The longer match is dropped from the name, and a tie goes to the remote. One of r and n is
  // therefore zero, and the code is 1 to 8 for this node's name or a multiple of 8 for the
  // remote's: "sysaB1234" for sysa gives 32 and leaves "B1234".
  if (n > r) {
    rest.erase(0, n);
    r = 0;
  } else {
    rest.erase(0, r);
    n = 0;
  }
  const unsigned prefixCode = static_cast<unsigned>(r * 8 + n);

  // Without a prefix code the leading digit of the number is the name's
  // first character; a leading '#' (0) would vanish and two names share one
  // file.
  if (prefixCode == 0 && (rest.empty() || rest[0] == uucpBase)) {
    printmsg(0, "importPath: Invalid file \"%s\" for %s, name cannot be encoded uniquely",
             visibleText(name).c_str(), remote);
    return false;
  }

  std::array<unsigned char, BIG_NUMBER_LENGTH> number{};
  // The code is the leading digit in radix 88. Code 32 followed by "B1" (31 and 14) gives (32 * 88
  // + 31) * 88 + 14 = 250550.
  bigAdd(number, prefixCode);
  size_t used = 0;
  // A first byte of zero leaves room for one more factor of 88. Once it is filled, characters
  // still waiting mean the name is too long.
  while (used < rest.size() && number[0] == 0) {
    bigMultiply(number, uucpRadix);
    bigAdd(number, static_cast<unsigned>(static_cast<unsigned char>(rest[used]) - uucpBase));
    ++used;
  }
  if (used < rest.size()) {
    printmsg(0, "importPath: Invalid file \"%s\" for %s, name too long to encode", visibleText(name).c_str(),
             remote);
    return false;
  }

  const std::string encoded = writeInAlphabet(number);
  // Without long names, ImportName cuts the encoded name to 8.3 form.
  const bool longNames = node.options[F_LONGNAME] && advancedFS(node.spooldir);
  std::string component;
  ImportName(component, encoded.c_str(), strlen(nameAlphabet()), longNames);
  out = result + component;
  return true;
}

}  // namespace

bool ownQueueName(const char *name, const char *remote) {
  if (name == nullptr || remote == nullptr) return false;
  std::string rest = name;
  if (rest.size() < 2 || rest[1] != '.') return false;
  rest.erase(0, 2);
  const std::string remoteName = remote;
  const std::string nodeName = node.nodename != nullptr ? node.nodename : "";
  size_t r = std::min<size_t>(remoteName.size(), 8);
  size_t n = std::min<size_t>(nodeName.size(), 8);
  const size_t whole = n;
  // As importSpoolName reads the name: the longer of the two prefixes; this
  // node's queue names carry the whole of it (at most eight characters).
  while (r > 0 && (r > rest.size() || remoteName.compare(0, r, rest, 0, r) != 0)) --r;
  while (n > 0 && (n > rest.size() || nodeName.compare(0, n, rest, 0, n) != 0)) --n;
  // A partial match with this node's name is not enough, nor is a whole one if the remote's name
  // matches as far or further. For node vorn, "D.vornB12" from sysa is our own, but "D.vornxB1"
  // from vornx is not.
  return n > 0 && n == whole && n > r;
}

const char *nameAlphabet() {
  // A charset of one character is ignored: dividing by radix 1 never shrinks the number, and
  // writeInAlphabet would not end.
  return (node.charset != nullptr && strlen(node.charset) >= 2) ? node.charset : defaultAlphabet;
}

bool advancedFS(const char *path) {
  static bool reported = false;
  if (!reported) {
    reported = true;
    printmsg(4, "advancedFS: %s resides on file system supporting %s",
             path != nullptr ? visibleText(path).c_str() : "(current directory)", "long file names");
  }
  return true;
}

bool ValidDOSName(const char *name, bool longNames) {
  if (*name == '\0') return false;
  if (longNames) {
    if (strchr(name, '*') == nullptr && strchr(name, '?') == nullptr) {
      const int error = longNameError(name);
      if (error == 0) return true;
      printmsg(2, "ValidDOSName: Invalid name %s, syntax error code %d", visibleText(name).c_str(), error);
    }
    // Second chance for names the long-name rules reject: characters of a configured charset are
    // accepted even if those rules forbid them.
    bool allKnown = true;
    for (const char *p = name; *p != '\0' && allKnown; ++p)
      allKnown = *p == '.' || inAlphabet(static_cast<unsigned char>(*p));
    if (allKnown) {
      printmsg(9, "ValidDOSName: \"%s\" is valid long name", visibleText(name).c_str());
      return true;
    }
  }

  const size_t length = strlen(name);
  if (length > 12) return false;
  const char *dot = strchr(name, '.');
  if (dot == nullptr) {
    if (length > 8) return false;
  } else {
    const size_t before = static_cast<size_t>(dot - name);
    if (before == 0 || before > 8 || length - before - 1 > 3 || strchr(dot + 1, '.') != nullptr) return false;
  }
  for (const char *p = name; *p != '\0'; ++p) {
    // Case is folded for the test only, so "README.TXT" passes with the built-in alphabet, which
    // has no capitals.
    const unsigned char c = *p == '.' ? 'x' : lowerAscii(static_cast<unsigned char>(*p));
    if (!inAlphabet(c)) return false;
  }
  printmsg(9, "ValidDOSName: \"%s\" is valid", visibleText(name).c_str());
  return true;
}

void ImportName(std::string &out, const char *name, size_t radix, bool longNames) {
  if (strchr(name, '/') != nullptr) {
    printmsg(0, "ImportName: Parameter error, not simple name: %s", visibleText(name).c_str());
    BUGOUT();
  }
  if (*name == '\0') {
    printmsg(0, "ImportName: Parameter error, zero length input");
    BUGOUT();
  }
  if (ValidDOSName(name, longNames)) {
    out = name;
    return;
  }

  const std::string text = name;
  const size_t length = text.size();
  std::string base;
  std::string extension;
  size_t firstDot = std::string::npos;
  // Starts at 1 so that a leading dot does not leave an empty base.
  for (size_t i = 1; i <= 8 && i < length; ++i) {
    if (text[i] == '.') {
      firstDot = i;
      break;
    }
  }
  if (firstDot != std::string::npos) {
    base = text.substr(0, firstDot);
    const std::string after = text.substr(firstDot + 1);
    // The last three characters may include a dot, which the loop below replaces: without long
    // names "archive.tar.gz" becomes "archive..gz", then "archive.2gz".
    extension = after.size() <= 3 ? after : text.substr(length - 3);
  } else {
    base = text.substr(0, 8);
    const size_t lastDot = text.rfind('.');
    if (lastDot != std::string::npos && lastDot >= 1 && lastDot + 1 < length) {
      extension = text.substr(lastDot + 1, 3);
    } else if (length > 8) {
      // Up to 11 characters nothing is lost: "abcdefghijk" becomes "abcdefgh.ijk". From 12 on, the
      // middle is dropped.
      extension = text.substr(std::max<size_t>(8, length - 3));
    }
  }
  std::string result = base;
  const size_t placedDot = extension.empty() ? std::string::npos : base.size();
  if (!extension.empty()) result += "." + extension;
  if (result.size() > 1 && result.back() == '.') result.pop_back();

  const char *alphabet = nameAlphabet();
  for (size_t i = 0; i < result.size(); ++i) {
    if (i == placedDot) continue;
    uint32_t c = lowerAscii(static_cast<unsigned char>(result[i]));
    if (inAlphabet(static_cast<unsigned char>(c))) continue;
    if (c > 'z')
      c -= 62;
    else if (c > 'Z')
      c -= 36;
    else if (c > '9')
      c -= 10;
    // The subtraction is unsigned and wraps below '#', so the index stays valid as long as radix
    // is not above the alphabet's length. With the built-in alphabet ':' becomes '4' and a space
    // 'w'. Different characters can share a replacement, so this cannot be reversed.
    result[i] = alphabet[(c - 35u) % static_cast<uint32_t>(radix)];
  }
  printmsg(5, "ImportName: Mapped %s to %s", visibleText(name).c_str(), visibleText(result).c_str());
  out = result;
}

bool importPath(std::string &out, const char *name, const char *remote) {
  if (name == nullptr) BUGOUT();

  if (strchr(name, '/') == nullptr) {
    if (remote == nullptr) BUGOUT();
    std::string mapped;
    if (!importSpoolName(mapped, name, remote)) return false;
    printmsg(equalNoCase(name, mapped) ? 8 : 3, "ImportPath: Mapped %s to %s", visibleText(name).c_str(),
             visibleText(mapped).c_str());
    out = mapped;
    return true;
  }

  const bool longNames = advancedFS(name);
  // The whole path is tested at once, and a valid one is returned untouched, repeated slashes
  // included.
  if (ValidDOSName(name, longNames)) {
    out = name;
    return true;
  }

  std::string result;
  const char *p = name;
  // A drive prefix is copied as it is, since ImportName would replace its colon.
  if (isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
    result.append(p, 2);
    p += 2;
  }
  if (*p == '/') {
    result += '/';
    while (*p == '/') ++p;
  }
  const size_t radix = strlen(nameAlphabet());
  // p stands on a character other than a slash here, so ImportName is not given an empty
  // component. Runs of slashes shrink to one: "a//b:c/" becomes "a/b4c/" with the built-in
  // alphabet.
  while (*p != '\0') {
    const char *end = strchr(p, '/');
    const std::string component = end == nullptr ? std::string(p) : std::string(p, end - p);
    std::string mapped;
    ImportName(mapped, component.c_str(), radix, longNames);
    result += mapped;
    if (end == nullptr) break;
    p = end;
    while (*p == '/') ++p;
    result += '/';  // another component follows, or a trailing '/' is kept
  }
  printmsg(equalNoCase(name, result) ? 8 : 3, "ImportPath: Mapped %s to %s", visibleText(name).c_str(),
           visibleText(result).c_str());
  out = result;
  return true;
}
