/*
 * Holds constant tables of the words the daemon's files may contain and finds the table entry
 * closest to a mistyped one. The accessors at the end give out spans over these tables, which live
 * as long as the program, so a caller may keep a span without copying it. Both public search
 * functions wrap their span in a callback that yields the name at an index, and one shared
 * template lowercases the words, measures the distance and keeps the best entry. Nothing changes
 * after start-up, so calls may come in any order.
 */
#include "keywords.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace {

using K = ValueKind;

// name, kind, system only, required
const KeywordInfo configTableRows[] = {
    {"aliases", K::word, false, false},
    {"altsignature", K::word, false, false},
    {"anonymouslogin", K::word, true, false},
    {"archivedir", K::path, true, false},
    {"backupext", K::word, false, false},
    {"banner", K::path, true, false},
    {"batchsize", K::longNumber, true, false},
    {"charset", K::word, true, false},
    {"compress", K::text, true, false},
    {"confdir", K::path, true, false},
    {"domain", K::word, true, true},
    {"editor", K::text, false, false},
    {"filesent", K::word, false, false},
    {"firstGrade", K::character, false, false},
    {"folders", K::ignored, false, false},
    {"fromdomain", K::word, true, false},
    {"home", K::path, false, true},
    {"ignore", K::list, false, false},
    {"inmodem", K::word, true, false},
    {"internalcommands", K::list, true, false},
    {"localdomain", K::word, true, false},
    {"mailbox", K::word, false, true},
    {"maildir", K::path, true, false},
    {"mailext", K::word, false, false},
    {"mailgrade", K::character, false, false},
    {"mailserv", K::word, true, true},
    {"maximumhops", K::number, true, false},
    {"maximumvornexec", K::number, true, false},
    {"motd", K::path, true, false},
    {"mushdir", K::ignored, true, false},
    {"name", K::text, false, true},
    {"newscache", K::number, false, false},
    {"newsdir", K::path, true, false},
    {"newsgrade", K::character, false, false},
    {"newsserv", K::word, true, false},
    {"nickname", K::word, false, false},
    {"nodename", K::word, true, true},
    {"options", K::options, false, false},
    {"organization", K::text, false, false},
    {"pager", K::text, false, false},
    {"passwd", K::path, true, false},
    {"path", K::text, true, false},
    {"permissions", K::path, true, false},
    {"postmaster", K::word, true, true},
    {"priority", K::ignored, false, false},
    {"prioritydelta", K::ignored, false, false},
    {"pubdir", K::path, true, false},
    {"replyto", K::word, false, false},
    {"replytolist", K::list, false, false},
    {"rmail", K::ignored, false, false},
    {"rnews", K::ignored, false, false},
    {"signature", K::word, false, false},
    {"spooldir", K::path, true, false},
    {"systems", K::path, true, false},
    {"tempdir", K::path, true, false},
    {"tz", K::word, false, false},
    {"uncompress", K::text, true, false},
    {"version", K::word, false, false},
    {"vmail", K::path, false, false},
    {"vmsqueuedir", K::path, false, false},
    {"xqtrootdir", K::path, false, false},
};

// "pager" is an option here and also a keyword with a text value in the table above, so the two
// lists have to be looked up separately. The rows are not of a type either search function
// accepts; a caller that wants a suggestion for an option first collects the names into a list.
const OptionInfo configOptionRows[] = {
    {"askcc", false},
    {"autoedit", false},
    {"autoinclude", false},
    {"autoprint", false},
    {"autosign", false},
    {"backup", false},
    {"doskey", false},
    {"dot", false},
    {"expert", false},
    {"forwardsave", false},
    {"fromsep", false},
    {"imfile", false},
    {"pager", false},
    {"purge", false},
    {"save", false},
    {"speedovermemory", false},
    {"suppresscopyright", false},
    {"suppressbeep", false},
    {"undelete", false},
    {"verbose", false},
    {"windows", false},
    {"bang", true},
    {"bounce", true},
    {"collect", true},
    {"directory", true},
    {"escape", true},
    {"fastnews", true},
    {"honorcontrol", true},
    {"honordebug", true},
    {"kanji", true},
    {"longname", true},
    {"monocase", true},
    {"multiqueue", true},
    {"multitask", true},
    {"newspanic", true},
    {"nns", true},
    {"senddebug", true},
    {"shortfrom", true},
    {"showspool", true},
    {"snews", true},
    {"suppressemptypassword", true},
    {"suppressfrom", true},
    {"suppresslogininfo", true},
    {"symmetricgrades", true},
    {"syslog", true},
};

// Minutes to wait after a failed call before the next one.
const KeywordInfo toolConfigRows[] = {
    {"retrytime", K::number, true, false},
};

// The two environment lists share no entry, and a prefix must stay in only one of them, or it
// would count as both applied and skipped.
const char *const appliedEnvironmentRows[] = {"32bit", "os2", "32bitos2"};
const char *const skippedEnvironmentRows[] = {"dos",   "16bit",    "16bitos2", "win32",
                                              "win16", "32bitwin", "16bitwin", "win"};

// The third column is false throughout, as a modem file has no split into system and user
// settings. Some names also occur in the configuration table with another kind: "priority" is
// ignored there but a number here, while "version" is a word there and ignored here. A row must
// not be copied from one table to the other unchecked.
const KeywordInfo modemTableRows[] = {
    {"answer", K::list, false, false},
    {"answerdelay", K::number, false, false},
    {"answertimeout", K::number, false, false},
    {"biggpacketsize", K::number, false, false},
    {"biggwindowsize", K::number, false, false},
    {"chardelay", K::number, false, false},
    {"connect", K::list, false, false},
    {"description", K::ignored, false, false},
    {"device", K::word, false, true},
    {"dialprefix", K::text, false, true},
    {"dialsuffix", K::text, false, false},
    {"dialtimeout", K::number, false, false},
    {"epackettimeout", K::number, false, false},
    {"fpacketsize", K::number, false, false},
    {"fpackettimeout", K::number, false, false},
    {"gpacketsize", K::number, false, false},
    {"gpackettimeout", K::number, false, false},
    {"gwindowsize", K::number, false, false},
    {"hangup", K::list, false, false},
    {"initialize", K::list, false, false},
    {"inspeed", K::longNumber, false, false},
    {"maximumerrors", K::number, false, false},
    {"modemtimeout", K::number, false, false},
    {"noconnect", K::list, false, false},
    {"options", K::options, false, false},
    {"porttimeout", K::obsolete, false, false},
    {"priority", K::number, false, false},
    {"prioritydelta", K::number, false, false},
    {"ring", K::list, false, false},
    {"scripttimeout", K::number, false, false},
    {"scriptechotimeout", K::number, false, false},
    {"startuptimeout", K::number, false, false},
    {"suite", K::word, false, false},
    {"transferbuffer", K::longNumber, false, false},
    {"tpackettimeout", K::number, false, false},
    {"version", K::ignored, false, false},
    {"vpacketsize", K::number, false, false},
    {"vwindowsize", K::number, false, false},
};

const char *const modemOptionRows[] = {"carrierdetect", "direct", "fixedspeed", "variablepacket",
                                       "largepacket"};

const char *const permissionRows[] = {"callback",  "commands", "logname", "machine", "myname",
                                      "noread",    "nowrite",  "pubdir",  "read",    "request",
                                      "sendfiles", "validate", "write"};

// The spelling matters, as these words are compared with case. The search ignores case only while
// measuring and returns the entry as written here, so "any" yields "Any" and "evning" yields
// "Evening".
const char *const windowRows[] = {"Any", "Wk", "Su",      "Mo",    "Tu",      "We",  "Th",
                                  "Fr",  "Sa", "Evening", "Night", "NonPeak", "ROA", "Never"};

// "internal" has to stay in front, because the first row is the default; a new suite goes after
// it.
const SuiteInfo suiteRows[] = {{"internal", false}, {"namedpipes", true}, {"tcp", true}};

std::string lowered(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a plain char above 127 can become. The length in bytes stays the same.
  for (char &c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

// Edit distance with adjacent transpositions counted as one edit.
size_t distance(const std::string &a, const std::string &b) {
  // d[i][j] is the number of edits that turn the first i characters of a into the first j of b.
  // The extra row and column stand for the empty prefix.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  // Against an empty prefix the only way is to delete or insert every character, so the borders
  // count up from 0.
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The three choices are deleting from a, inserting from b, and replacing, which is free when
      // the characters agree.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swapped pair builds on the state before both characters: for "hoem" and "home", d[4][4]
      // becomes d[2][2] + 1 = 1 instead of 2. The test for i and j above 1 keeps the indexes in
      // range. A swapped pair is not edited again, so "ca" to "abc" costs 3.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// Name is a callable that returns the candidate at an index, so lists of plain strings and lists
// of keyword rows share this search.
template <typename Name>
std::string nearest(std::string_view word, size_t count, Name name) {
  const std::string wanted = lowered(word);
  // Short words allow one edit, longer ones two, long ones three.
  const size_t limit = wanted.size() <= 4 ? 1 : wanted.size() <= 9 ? 2 : 3;
  std::string best;
  // Starting one above the limit makes the single comparison below enforce the limit too: a
  // four-letter word starts at 2, so only distances 0 and 1 are accepted.
  size_t bestDistance = limit + 1;
  for (size_t i = 0; i < count; ++i) {
    const std::string candidate = name(i);
    const size_t d = distance(wanted, lowered(candidate));
    // The strict comparison keeps the earlier row on a tie, so row order can decide the
    // suggestion. Among the configuration keywords "mailer" is two edits from "maildir", "mailext"
    // and "mailserv", and "maildir" wins.
    if (d < bestDistance) {
      bestDistance = d;
      best = candidate;
    }
  }
  // Still empty when no candidate came within the limit.
  return best;
}

}  // namespace

// Each span takes its length from its array, so adding a row needs no change here.
std::span<const KeywordInfo> configKeywords() { return configTableRows; }
std::span<const OptionInfo> configOptions() { return configOptionRows; }
// Kept apart from the daemon's keywords, so a reader that consults only configKeywords() would
// take "retrytime" for an unknown word.
std::span<const KeywordInfo> toolConfigKeywords() { return toolConfigRows; }
std::span<const char *const> appliedEnvironments() { return appliedEnvironmentRows; }
std::span<const char *const> skippedEnvironments() { return skippedEnvironmentRows; }
std::span<const KeywordInfo> modemKeywords() { return modemTableRows; }
std::span<const char *const> modemOptions() { return modemOptionRows; }
std::span<const char *const> permissionKeywords() { return permissionRows; }
std::span<const char *const> windowKeywords() { return windowRows; }
std::span<const SuiteInfo> lineSuites() { return suiteRows; }

// Each pointer must be a terminated string, not null, since a std::string is built from it. The
// result is a copy and does not depend on the list afterwards.
std::string nearestWord(std::string_view word, std::span<const char *const> candidates) {
  return nearest(word, candidates.size(), [&candidates](size_t i) { return std::string(candidates[i]); });
}

// Looks only at the names; kind, global and required play no part, so a suggestion may be a
// keyword that is ignored or not allowed in the file at hand.
std::string nearestKeyword(std::string_view word, std::span<const KeywordInfo> candidates) {
  return nearest(word, candidates.size(),
                 [&candidates](size_t i) { return std::string(candidates[i].name); });
}
