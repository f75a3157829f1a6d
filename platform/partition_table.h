// The partition table in sector 0 of the built-in memory: one definition shared by the
// partition-table tool, the simulated memory's windows, devsim and the tests.
//
//   offset 0     446 bytes  boot code (not interpreted)
//   offset 446   4 × 16     entries 1..4:
//                             status, start CHS (3), type, end CHS (3),
//                             first sector (uint32 LE), sector count (uint32 LE)
//   offset 510   2 bytes    signature 0x55 0xAA
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/byte_order.h"

namespace ptable {

#pragma pack(push, 1)
struct PartitionEntry {
    uint8_t status;
    uint8_t startHead;
    uint8_t startSector;    // bits 0-5 sector, bits 6-7 cylinder bits 8-9
    uint8_t startCylinder;  // cylinder bits 0-7
    uint8_t type;
    uint8_t endHead;
    uint8_t endSector;
    uint8_t endCylinder;
    Le32 firstSector;
    Le32 sectorCount;
};

struct MbrSector {
    uint8_t bootCode[446];
    PartitionEntry entries[4];
    uint8_t signature[2];
};
#pragma pack(pop)

static_assert(sizeof(PartitionEntry) == 16, "a partition entry is 16 bytes");
static_assert(offsetof(PartitionEntry, type) == 4, "type at byte 4");
static_assert(offsetof(PartitionEntry, firstSector) == 8, "first sector at byte 8");
static_assert(offsetof(PartitionEntry, sectorCount) == 12, "length at byte 12");
static_assert(sizeof(MbrSector) == 512, "the table fills one sector");
static_assert(offsetof(MbrSector, entries) == 446, "entries start at byte 446");
static_assert(offsetof(MbrSector, signature) == 510, "signature at byte 510");

constexpr int kEntries = 4;
constexpr uint8_t kSignature0 = 0x55;
constexpr uint8_t kSignature1 = 0xAA;
constexpr uint8_t kTypeLinux = 0x83;

inline bool HasSignature(const MbrSector& mbr) {
    return mbr.signature[0] == kSignature0 && mbr.signature[1] == kSignature1;
}
inline void SetSignature(MbrSector* mbr) {
    mbr->signature[0] = kSignature0;
    mbr->signature[1] = kSignature1;
}

// A partition as the kernel finds it in a table: the entry's first sector and length, the
// length cut at the end of the memory. Absent without the table's signature, for an empty
// entry or one that starts past the end.
struct Window {
    bool present = false;
    uint32_t first = 0;
    uint32_t length = 0;  // sectors
};

// Entry k (1..4) of a table on a memory of `sectors` sectors, as the kernel finds it.
inline Window WindowOf(const MbrSector& mbr, uint64_t sectors, int k) {
    Window w;
    if (!HasSignature(mbr) || k < 1 || k > kEntries) return w;
    const PartitionEntry& e = mbr.entries[k - 1];
    const uint64_t first = e.firstSector.u32();
    uint64_t length = e.sectorCount.u32();
    if (length == 0 || first >= sectors) return w;
    if (length > sectors - first) length = sectors - first;
    w.present = true;
    w.first = static_cast<uint32_t>(first);
    w.length = static_cast<uint32_t>(length);
    return w;
}

inline bool operator==(const Window& a, const Window& b) {
    return a.present == b.present && (!a.present || (a.first == b.first && a.length == b.length));
}
inline bool operator!=(const Window& a, const Window& b) {
    return !(a == b);
}

}  // namespace ptable
