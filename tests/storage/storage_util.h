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

// Partition table in sector 0 with only entry 2 (the main file system's window).
inline void WritePartition2(const SimDevice& dev, uint32_t start, uint32_t length) {
    uint8_t sector[512] = {};
    uint8_t* e = sector + 446 + 16;
    e[4] = 0x83;
    for (int i = 0; i < 4; ++i) {
        e[8 + i] = uint8_t(start >> (8 * i));
        e[12 + i] = uint8_t(length >> (8 * i));
    }
    sector[510] = 0x55;
    sector[511] = 0xAA;
    dev.WriteImage(0, sector, sizeof sector);
}

inline void RemoveMemory(const SimDevice& dev) {
    std::remove(dev.Path("/dev/mmcblk0").c_str());
}

}  // namespace storage_test
