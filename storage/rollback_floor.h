// The rollback floor of a keyed device: the highest rollback level it has installed, kept in
// two copies in sectors 1 and 2 of the built-in memory. The partition-table tool writes only
// sector 0, no partition a run writes through may lie there, and no image region reaches below
// sector 3 (RollbackFloor::kMinSectors), so only the updater writes these sectors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/byte_order.h"

#pragma pack(push, 1)
// One copy: a whole sector.
struct RollbackFloorRecord {
    char magic[8];  // "UPDFLOOR"
    Le32 level;
    Le32 generation;  // one more at every raise
    Le32 crc;         // CRC-32 of the 16 bytes before it
    uint8_t reserved[492];
};
#pragma pack(pop)
static_assert(sizeof(RollbackFloorRecord) == 512, "a floor copy is one sector");
static_assert(offsetof(RollbackFloorRecord, level) == 8, "level at byte 8");
static_assert(offsetof(RollbackFloorRecord, generation) == 12, "generation at byte 12");
static_assert(offsetof(RollbackFloorRecord, crc) == 16, "check at byte 16");

class RollbackFloor {
public:
    static constexpr char kMagic[8] = {'U', 'P', 'D', 'F', 'L', 'O', 'O', 'R'};
    static constexpr int kCopies = 2;
    // Copy 1's sector; copy 2 is the next one, kLastSector.
    static constexpr uint32_t kFirstSector = 1;
    static constexpr uint32_t kLastSector = kFirstSector + kCopies - 1;
    // The smallest memory that keeps a floor: the logo region, the raw region farthest from the
    // end, then starts at sector 3.
    static constexpr uint32_t kMinSectors = 47112 + kLastSector + 1;

    // What one copy holds: a copy whose magic or check fails, or that cannot be read, is
    // absent.
    struct Copy {
        bool valid = false;
        uint32_t level = 0;
        uint32_t generation = 0;
    };

    // The sector of a copy of that level and generation.
    static RollbackFloorRecord Record(uint32_t level, uint32_t generation);
    // A copy's sector as read.
    static Copy Parse(const uint8_t sector[512]);
    // CRC-32 as Ethernet and zlib compute it (reflected polynomial 0xEDB88320).
    static uint32_t Crc32(const uint8_t* bytes, size_t length);

    // Both copies from the sectors as read (copy 1's 512 bytes, then copy 2's); pure.
    void Take(const uint8_t sectors[2 * 512]);
    // Both copies from the built-in memory, silently: 1, or res::kOpenFailed when it cannot be
    // opened (the copies are then absent). A copy that cannot be read is absent.
    [[nodiscard]] int Read();

    // The largest level of the valid copies, 0 when none is valid.
    uint32_t Floor() const;
    bool Present() const { return copies_[0].valid || copies_[1].valid; }
    // The copies that do not hold the floor (damaged, unreadable or lower); 0 without a floor.
    int CopiesShort() const;
    const Copy& CopyOf(int index) const { return copies_[index]; }

    // Raises the floor to `level`; nothing is written when it is below the floor. At the floor's
    // level the copies that do not hold it are written (a repair after a cut between the two
    // copies or of a damaged one), the one that holds it left alone; nothing when both hold it
    // or there is no floor record. Each copy
    // is written, flushed and read back from the memory itself before the other is touched, and
    // the copy that holds the floor alone goes last: while one copy is being written the other
    // holds at least the old floor, so a torn write never lowers it. 1 once both copies hold the
    // level, res::kOpenFailed when the memory cannot be opened or a copy's write, flush or
    // read-back fails (the copies not yet written stay as they were).
    [[nodiscard]] int Raise(uint32_t level);

private:
    Copy copies_[kCopies];
};
