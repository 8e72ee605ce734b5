// Recovering the UUCP name of a spool file from its encoded local name.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "log/fatal.h"
#include "tables/big_number.h"
#include "config/config_file.h"
#include "tables/spool_names.h"
#include "log/log.h"
#include "support/string_util.h"

namespace {

constexpr unsigned uucpRadix = 88;
constexpr int uucpBase = '#';

bool undecodable(const char *local, const char *remote) {
  printmsg(0, "exportpath: Cannot decode spool file \"%s\" for %s, file skipped", visibleText(local).c_str(),
           remote);
  return false;
}

}  // namespace

bool exportpath(std::string &out, const char *local, const char *remote) {
  if (local == nullptr || remote == nullptr) BUGOUT();

  std::string name = local;
  if (node.spooldir != nullptr) {
    const size_t spoolLength = strlen(node.spooldir);
    if (name.compare(0, spoolLength, node.spooldir) == 0 &&
        (name.size() == spoolLength || name[spoolLength] == '/'))
      name.erase(0, std::min(name.size(), spoolLength + 1));
  }

  std::vector<std::string> parts;
  for (size_t pos = 0;;) {
    const size_t slash = name.find('/', pos);
    parts.push_back(name.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  const std::string remoteName = remote;
  if (parts.size() < 2 || parts[0].empty() || remoteName.compare(0, parts[0].size(), parts[0]) != 0 ||
      parts[1].size() != 1) {
    printmsg(0, "exportpath: Badly formed host name \"%s\"", visibleText(local).c_str());
    return false;
  }
  if (parts.size() != 3 || parts[2].empty()) return undecodable(local, remote);

  // The encoded name, read in the alphabet's radix.
  const char *alphabet = nameAlphabet();
  const unsigned radix = static_cast<unsigned>(strlen(alphabet));
  std::array<unsigned char, BIG_NUMBER_LENGTH> number{};
  const std::string &encoded = parts[2];
  for (size_t i = 0; i < encoded.size() && number[0] == 0; ++i) {
    if (encoded[i] == '.' && i > 0) continue;
    const char *position = strchr(alphabet, encoded[i]);
    if (position == nullptr || encoded[i] == '\0') return undecodable(local, remote);
    bigMultiply(number, radix);
    bigAdd(number, static_cast<unsigned>(position - alphabet));
  }

  // Written again in radix 88: the first digit is the prefix code, the rest
  // are the characters of the name after the prefix.
  std::string digits;
  unsigned digit = 0;
  while (bigDivide(number, uucpRadix, &digit)) digits += static_cast<char>(digit + uucpBase);
  if (digits.empty()) return undecodable(local, remote);
  digits = std::string(digits.rbegin(), digits.rend());

  const std::string nodeName = node.nodename != nullptr ? node.nodename : "";
  const unsigned code = static_cast<unsigned char>(digits[0]) - uucpBase;
  const std::string head = parts[1] + ".";
  const std::string tail = digits.substr(1);

  // The reading of the prefix code: eight or fewer characters of this
  // node's name, else code / 8 characters of the remote's. Code 8 is also
  // one character of the remote's name; the reading that maps back to this
  // very file is the name.
  std::vector<std::string> readings;
  if (code <= 8) {
    if (code <= nodeName.size()) readings.push_back(head + nodeName.substr(0, code) + tail);
  } else if (code / 8 <= remoteName.size()) {
    readings.push_back(head + remoteName.substr(0, code / 8) + tail);
  }
  if (code == 8 && !remoteName.empty()) readings.push_back(head + remoteName.substr(0, 1) + tail);
  if (readings.empty()) return undecodable(local, remote);

  std::string firstImport;
  for (const std::string &reading : readings) {
    std::string back;
    if (!importPath(back, reading.c_str(), remote)) back.clear();
    if (back == name) {
      out = reading;
      return true;
    }
    if (&reading == &readings.front()) firstImport = back;
  }
  printmsg(0, "exportpath: **mapping error** input \"%s\", result \"%s\", import \"%s\"",
           visibleText(local).c_str(), readings.front().c_str(), firstImport.c_str());
  return false;
}
