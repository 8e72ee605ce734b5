/*
 * Turns feature bits into handshake words and back: the called side gathers the caller's offer
 * word by word and answers with the common bits, which the caller then decodes. Both readers keep
 * unknown bits, so startup and Startup mask with OUR_FEATURES.
 */
#include "session/features.h"

#include <cstdio>

namespace {

// An octal number of bits; false when the text is no octal number.
bool readOctal(std::string_view text, unsigned &value) {
  // Six octal digits make at most 18 bits, so value cannot overflow.
  if (text.empty() || text.size() > 6) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '7') return false;
    value = value * 8 + static_cast<unsigned>(c - '0');
  }
  return true;
}

}  // namespace

std::string featureOffer() {
  char text[16];
  snprintf(text, sizeof text, "-R -N0%o", OUR_FEATURES);
  return text;
}

bool readFeatureWord(std::string_view word, unsigned &offered, bool &numbered) {
  if (word == "-R") {
    offered |= FEATURE_RESTART;
    return true;
  }
  if (word.size() < 2 || word.substr(0, 2) != "-N") return false;
  unsigned bits = 0;
  if (word.size() == 2) {
    bits = FEATURE_SIZES | FEATURE_DECIMAL;
  } else if (!readOctal(word.substr(2), bits)) {
    return false;
  }
  // A malformed number such as "-N9" has returned by now, leaving both outputs untouched.
  offered |= bits;
  numbered = true;
  return true;
}

std::string featureAnswer(unsigned common) {
  char text[16];
  // The # flag gives "N047" for 047 and "N0" for zero; a bare "N" would read back as 011.
  snprintf(text, sizeof text, "N%#o", common);
  return text;
}

unsigned readFeatureAnswer(std::string_view afterOk) {
  if (afterOk.empty() || afterOk[0] != 'N') return 0;
  // Another word may follow: in "N047 -vdigest=crc64" end is 4, so the three characters "047" are
  // parsed.
  const size_t end = afterOk.find_first_of(" \t");
  const std::string_view number =
      afterOk.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
  unsigned bits = 0;
  if (number.empty()) return FEATURE_SIZES | FEATURE_DECIMAL;
  return readOctal(number, bits) ? bits : 0;
}

std::string featureNames(unsigned features) {
  static const struct {
    unsigned bit;
    const char *name;
  } names[] = {{FEATURE_SIZES, "sizes"},     {FEATURE_RESTART, "restart"}, {FEATURE_EXECUTE, "execute"},
               {FEATURE_DECIMAL, "decimal"}, {FEATURE_DUMMY, "dummy"},     {FEATURE_QUOTE, "quoting"}};
  std::string text;
  for (const auto &n : names)
    if ((features & n.bit) != 0) text += (text.empty() ? "" : " ") + std::string(n.name);
  return text.empty() ? "none" : text;
}
