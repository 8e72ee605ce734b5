// Files of unique names: created exclusively (O_EXCL, no link followed), so
// that no two processes ever share one.
#pragma once

#include <string>
#include <string_view>

// Creates a new file "vornNNNN.<extension>" in the directory, of a name no
// other file has (O_EXCL, no link followed), with the permissions mode less
// the umask, open for writing. Sets name; returns the descriptor, or -1
// with errno set (nothing logged; ENAMETOOLONG for a name over
// MAX_PATH_LENGTH).
int createTempFile(const std::string &directory, const char *extension, unsigned mode, std::string &name);
// The same in the directory open as the descriptor (an O_PATH descriptor
// will do); leaf is the file's name in it.
int createTempFileAt(int directory, const char *extension, unsigned mode, std::string &leaf);

// Whether name (without a directory) is one createTempFile makes with that
// extension: "vorn", four or more lowercase hex digits, "." and the
// extension.
bool isTempFileName(std::string_view name, std::string_view extension);
