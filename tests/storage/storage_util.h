// Small helpers shared by the storage tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/sim_device.h"

namespace storage_test {

constexpr uint32_t kSectors = 3862528;  // the default simulated memory: 1977614336 bytes

// Bytes that differ from chunk to chunk and sector to sector, so a misplaced or
// repeated chunk shows up.
inline std::vector<uint8_t> Pattern(size_t size, uint8_t seed = 1) {
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i) v[i] = uint8_t((i * 131 + (i >> 9) * 7 + seed) | 1);
    return v;
}

// A read-only stream over bytes the caller keeps alive.
inline FILE* StreamOf(std::vector<uint8_t>& data) {
    return fmemopen(data.data(), data.size(), "rb");
}

inline void RemoveMemory(const SimDevice& dev) {
    std::remove(dev.Path("/dev/mmcblk0").c_str());
}

}  // namespace storage_test
