// Reading the configuration files of a Debian uucp node: each line is a
// keyword and its words; "#" starts a comment unless a backslash comes
// before it, and a backslash at the end of a line joins the next one. The
// words keep their escapes (they belong to the command that reads them).
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Where something came from: a file and its line (0: the file as a whole).
struct UucpOrigin {
  std::string file;
  int line = 0;
};

// One command: its keyword (words[0]) and its arguments.
struct UucpCommand {
  std::vector<std::string> words;
  UucpOrigin where;
  const std::string &keyword() const { return words.front(); }
  // The arguments from the index on, joined by one blank.
  std::string rest(size_t from = 1) const;
};

// The commands of a file in order; false when it cannot be opened.
bool readUucpFile(const std::string &path, std::vector<UucpCommand> &out);

// The commands of a text (for the tests), as from the file name given.
std::vector<UucpCommand> parseUucpText(std::string_view text, const std::string &file);

// y, Y, t, T true; n, N, f, F false; anything else: fallback.
bool uucpBoolean(std::string_view word, bool fallback);
