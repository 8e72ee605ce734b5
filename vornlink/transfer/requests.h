// Requests: one line of a work file or one command of the remote, split
// into its fields, and the path helpers the transfer steps use on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The data-file field of a request whose file goes straight from its source.
inline constexpr const char *DIRECT_DATA_FILE = "D.0";

// Limits of a request's fields.
constexpr size_t MAX_NAME_LENGTH = 259;  // source, destination, user, data file
constexpr size_t MAX_OPTIONS_LENGTH = 15;
constexpr size_t LOG_USER_LENGTH = 19;  // the user as the transfer log shows it

// One request: a work-file line or a command of the remote, "verb source
// destination user options datafile", fields separated by blanks. Further
// fields travel with the line: a file mode, the user to notify and the
// file's size (S and E), and for E the command, the rest of the line; an R
// carries, after its options, the largest file the master takes.
struct Request {
  char verb = '\0';
  std::string source;
  std::string destination;
  std::string user;
  std::string options;
  std::string dataFile;          // "D.0" when the file goes straight from its source
  std::string mode;              // the seventh field (S, E), as written
  std::string notify;            // the eighth (S, E)
  std::optional<uint64_t> size;  // S, E: the file's size (the ninth field); R: the largest
                                 // file the master takes (the sixth)
  std::string command;           // E: the rest of the line after the size
};

// A size field: "0x" and hexadecimal digits, or decimal digits; none for
// anything else.
std::optional<uint64_t> parseSize(std::string_view text);

// The component a file may have as its last name: not empty, "." or "..".
bool plainFileName(std::string_view name);

// Splits a request. False, with the reason set, when a field breaks its
// limit or the source or destination is missing; the caller refuses the
// request. The verb is always set (to '\0' for an empty line).
bool parseRequest(std::string_view line, Request &request, std::string &reason);

// True when the name is a spool file name: an upper-case letter and '.',
// without '/' or '\'.
bool isSpoolName(std::string_view name);

// The directory part of a path: "/" for a file in the root, "." for a
// name without '/'.
std::string directoryOf(const std::string &path);
// The last component of a path (after its last '/'), or the whole name.
std::string lastComponent(const std::string &path);
// Appends the last component of source to a directory name.
std::string appendComponent(const std::string &directory, const std::string &source);
// True when the name ends in '/' or names an existing directory.
bool namesDirectory(const std::string &name);
