// Writing a whole buffer to a descriptor.
#pragma once

#include <cstddef>

// Writes all size bytes of data to fd, retrying interrupted writes; false
// when a write fails or writes nothing.
bool writeAll(int fd, const void *data, size_t size);
