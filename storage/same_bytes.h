// Whether two runs of bytes are the same: the writer compares every byte it writes with
// the memory's read-back, so this is a loop of its own rather than the C library's memcmp,
// which on the board's 32-bit processor takes a branch for each word. Internal to the
// storage module.
#pragma once

#include <cstddef>
#include <cstdint>

namespace storage {

bool SameBytes(const uint8_t* a, const uint8_t* b, size_t n);

}  // namespace storage
