// The longest path the system handles.
#pragma once

#include <cstddef>

// No path may be longer than this many characters.
constexpr size_t MAX_PATH_LENGTH = 259;
