// Where each kind's image lies, written down once for all tests apart from the storage
// module's own table, so that a wrong entry there shows up as a failing test.
// The scripts read the same table: tests/support/region_layout.py parses the entries of
// kRegions below, so keep each entry in the form {"tag", distance, room, chunk}.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace layout {

constexpr uint64_t kSectorBytes = 512;

// The kinds in module-kind order.
enum Kind { kBoot, kHard, kOem, kRckn, kRcfs, kKn, kLogo, kFs };
constexpr int kKindCount = 8;

struct Region {
    const char* tag;
    uint64_t distance;  // of the region's start from the end of the memory; 0: partition 2
    uint64_t room;      // bytes
    uint32_t chunk;     // bytes written at a time
};

// clang-format off
constexpr Region kRegions[kKindCount] = {
    {"boot", 0x46400,   0x46400,    512},
    {"hard", 0x100800,  0xBA400,    512},
    {"oem",  0x101000,  0x800,      512},
    {"rckn", 0x501000,  0x400000,   512},
    {"rcfs", 0xF01000,  0xA00000,   512},
    {"kn",   0x1501000, 0x600000,   512},
    {"logo", 0x1701000, 0x200000,   512},
    {"fs",   0,         0x19000000, 262144},  // partition 2: 819200 sectors
};
// clang-format on

constexpr uint64_t kFsChunk = kRegions[kFs].chunk;

// The start of a kind's region on a memory of `sectors` sectors; for the main file system
// the start of partition 2, which the caller knows.
constexpr uint64_t RegionStart(Kind kind, uint32_t sectors, uint64_t partition2 = 0) {
    return kind == kFs ? partition2 : uint64_t{sectors} * kSectorBytes - kRegions[kind].distance;
}

// The 64-byte version block as the updater writes it: each kind's tag characters, then its
// version (little-endian), versions in module-kind order.
inline std::vector<uint8_t> VersionBlock(const std::vector<int32_t>& versions) {
    std::vector<uint8_t> b(64, 0);
    for (int k = 0; k < kKindCount; ++k) {
        std::memcpy(&b[8 * k], kRegions[k].tag, std::strlen(kRegions[k].tag));
        for (int i = 0; i < 4; ++i) b[8 * k + 4 + i] = uint8_t(uint32_t(versions[k]) >> (8 * i));
    }
    return b;
}

}  // namespace layout
