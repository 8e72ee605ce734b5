// Expansion of paths named by a remote or by PERMISSIONS: ~/x, ~user/x and
// names relative to a current directory.
#pragma once

#include <string>

// Expands path in place against current (or the working directory when
// none) and home; appends "." and extension to a last component without a
// dot. False, with a message, when the path cannot be expanded: an unknown
// user after '~' or a result longer than MAX_PATH_LENGTH.
bool expand_path(std::string &path, const char *current, const char *home, const char *extension);
