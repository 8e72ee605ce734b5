// Conversation features beyond the plain file dialogue, offered by the
// caller in its first message ("-R" for restart, "-N" with an octal number
// of bits, "-N" alone meaning 011) and answered by the called side with the
// bits both support ("ROKN047"). A peer that offers none keeps the plain
// dialogue.
#pragma once

#include <string>
#include <string_view>

enum Feature : unsigned {
  FEATURE_SIZES = 01,     // S carries the file's size, R the largest size the master takes
  FEATURE_RESTART = 02,   // a transfer cut off goes on where it stopped ("SY 0x<offset>")
  FEATURE_EXECUTE = 04,   // the E command: a job with its one input in one command
  FEATURE_DECIMAL = 010,  // sizes in decimal (never offered: sizes go in hexadecimal)
  FEATURE_DUMMY = 020,    // an extra field in S (never offered)
  FEATURE_QUOTE = 040,    // backslash quoting of command arguments
};

// What this node speaks.
inline constexpr unsigned OUR_FEATURES = FEATURE_SIZES | FEATURE_RESTART | FEATURE_EXECUTE | FEATURE_QUOTE;

// The caller's offer as it goes in the first message: "-R -N047".
std::string featureOffer();

// Reads one word of the caller's first message: "-R", "-N" or "-N<octal>".
// True when the word was one of them; offered collects the bits ("-N"
// alone is 011; "-R" alone names restart), numbered tells that a "-N" came.
bool readFeatureWord(std::string_view word, unsigned &offered, bool &numbered);

// The called side's answer to an offer with "-N": "N<octal>" of the bits
// both support, put right after "ROK".
std::string featureAnswer(unsigned common);

// The bits of an answer ("ROKN047 ...": the text after "ROK"); 0 when it
// names none.
unsigned readFeatureAnswer(std::string_view afterOk);

// The names of the bits, for the log: "sizes restart execute quoting".
std::string featureNames(unsigned features);
