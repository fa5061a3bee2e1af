// Writing to a descriptor whatever a signal interrupts (internal to the layer).
#pragma once

#include <cstddef>

// Writes all count bytes to fd, again after an interrupted write; false when a write
// fails or takes nothing.
bool WriteAll(int fd, const void* bytes, std::size_t count);
