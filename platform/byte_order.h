// Little-endian integer fields of on-disk records, independent of the host's byte order.
#pragma once

#include <cstdint>

// Converts 32-bit values to and from four bytes by shifting; signed access goes through the
// unsigned pair.
struct Le32 {
    uint8_t b[4];

    uint32_t u32() const {
        // Widened before shifting: as a promoted int, b[3] of 0x80 or more would reach the sign
        // bit.
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    int32_t i32() const { return static_cast<int32_t>(u32()); }
    void set(uint32_t v) {
        b[0] = uint8_t(v);
        b[1] = uint8_t(v >> 8);
        b[2] = uint8_t(v >> 16);
        b[3] = uint8_t(v >> 24);
    }
    void set(int32_t v) { set(static_cast<uint32_t>(v)); }
};
static_assert(sizeof(Le32) == 4, "Le32 is 4 bytes");
// Lets a record hold the field at any byte offset.
static_assert(alignof(Le32) == 1, "Le32 has no alignment");
