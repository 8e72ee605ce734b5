// The words the daemon's files may hold, in one place for the tools that
// read those files themselves (vornstat check, vornstat status): the
// keywords of the system and user configuration, their options, the
// keywords and options of modem files and PERMISSIONS, the call window
// keywords of SYSTEMS, the protocol letters and the line suites. A unit
// test holds each list against the daemon's own tables.
#pragma once

#include <span>
#include <string>
#include <string_view>

// How a keyword's value is read.
enum class ValueKind {
  word,        // the first word
  text,        // the whole value
  path,        // a path: relative names lie in the configuration directory
  list,        // words
  pathList,    // words or ':'-separated paths
  character,   // one character
  number,      // a decimal integer (16 bits)
  longNumber,  // a decimal integer (32 bits)
  options,     // option names, "no" in front clears one
  ignored,     // accepted, not used by the daemon
  obsolete,    // accepted with a message, not used
};

struct KeywordInfo {
  const char *name;  // as the daemon's table writes it (compared without regard to case)
  ValueKind kind;
  bool global;    // system configuration only: ignored in the user configuration
  bool required;  // the daemon stops without it
};

struct OptionInfo {
  const char *name;
  bool system;  // system configuration only
};

// System and user configuration (vorn.rc, uucp.rc).
std::span<const KeywordInfo> configKeywords();
std::span<const OptionInfo> configOptions();
// Keywords the tools read from the system configuration that the daemon's
// table does not hold yet ("retrytime").
std::span<const KeywordInfo> toolConfigKeywords();
// Environment prefixes ("os2.tempdir=..."): those that apply on this
// system, and the others (skipped by the daemon).
std::span<const char *const> appliedEnvironments();
std::span<const char *const> skippedEnvironments();

// Modem files (<name>.MDM).
std::span<const KeywordInfo> modemKeywords();
std::span<const char *const> modemOptions();

// PERMISSIONS entries (keywords written in any case).
std::span<const char *const> permissionKeywords();

// Call window keywords of SYSTEMS (case matters).
std::span<const char *const> windowKeywords();

// Protocol letters of the protocols field, and those used on network
// links only.
constexpr std::string_view protocolLetters = "gGfvet";
constexpr std::string_view networkOnlyProtocols = "et";

struct SuiteInfo {
  const char *name;
  bool network;  // a network link: no speed, t and e offered
};
std::span<const SuiteInfo> lineSuites();  // the first is the default

// The keyword of the list nearest to word (edit distance, case ignored), or
// empty when none is near enough to be a likely misspelling.
std::string nearestWord(std::string_view word, std::span<const char *const> candidates);
std::string nearestKeyword(std::string_view word, std::span<const KeywordInfo> candidates);

// The retry interval after a failed call: the system configuration keyword
// and its default in minutes.
constexpr const char *retryKeyword = "retrytime";
constexpr long defaultRetryMinutes = 10;
