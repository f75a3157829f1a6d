/*
 * Keeps a rollback level in two checksummed sectors, so that one damaged or half-written copy does
 * not lose it. Read or Take fills copies_ through Parse, and Floor, CopiesShort and Raise work
 * from that cached state alone. One of the two must therefore run before Raise, which would
 * otherwise take the floor to be 0 and could write a lower level over a higher one.
 */
#include "storage/rollback_floor.h"

#include <fcntl.h>

#include <cstring>

#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/results.h"
#include "storage/storage_io.h"

using namespace storage;

uint32_t RollbackFloor::Crc32(const uint8_t* bytes, size_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        crc ^= bytes[i];
        // The subtraction gives all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied without a branch.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

RollbackFloorRecord RollbackFloor::Record(uint32_t level, uint32_t generation) {
    RollbackFloorRecord r;
    // Zeroing first fixes the reserved bytes too, which the checksum does not cover but Raise
    // compares on read-back.
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.magic, kMagic, sizeof r.magic);
    r.level.set(level);
    r.generation.set(generation);
    r.crc.set(Crc32(reinterpret_cast<const uint8_t*>(&r), offsetof(RollbackFloorRecord, crc)));
    return r;
}

RollbackFloor::Copy RollbackFloor::Parse(const uint8_t sector[512]) {
    RollbackFloorRecord r;
    std::memcpy(&r, sector, sizeof r);
    Copy c;
    if (std::memcmp(r.magic, kMagic, sizeof r.magic) != 0 ||
        r.crc.u32() != Crc32(sector, offsetof(RollbackFloorRecord, crc)))
        return c;
    c.valid = true;
    c.level = r.level.u32();
    c.generation = r.generation.u32();
    return c;
}

void RollbackFloor::Take(const uint8_t sectors[2 * 512]) {
    for (int i = 0; i < kCopies; ++i) copies_[i] = Parse(sectors + size_t(i) * kSectorBytes);
}

int RollbackFloor::Read() {
    copies_[0] = copies_[1] = Copy();
    FdGuard fd(plat::Open(paths::kBuiltinMemory, O_RDONLY));
    if (fd.get() < 0) return res::kOpenFailed;
    for (int i = 0; i < kCopies; ++i) {
        uint8_t sector[kSectorBytes];
        const int64_t at = int64_t(kFirstSector + uint32_t(i)) * kSectorBytes;
        // A failed or short read leaves this copy absent, and the other is still tried.
        if (ReadAllAt(fd.get(), sector, sizeof sector, at) == ssize_t(sizeof sector))
            copies_[i] = Parse(sector);
    }
    return res::kOk;
}

int RollbackFloor::CopiesShort() const {
    if (!Present()) return 0;
    const uint32_t floor = Floor();
    int n = 0;
    // With levels 7 and 5 the floor is 7 and the count is 1.
    for (const Copy& c : copies_) n += c.valid && c.level == floor ? 0 : 1;
    return n;
}

uint32_t RollbackFloor::Floor() const {
    uint32_t floor = 0;
    for (const Copy& c : copies_) {
        if (c.valid && c.level > floor) floor = c.level;
    }
    return floor;
}

int RollbackFloor::Raise(uint32_t level) {
    const uint32_t floor = Floor();
    // The floor is captured by value, so updating copies_ in the write loop does not shift what
    // this compares against.
    auto holds = [floor](const Copy& c) { return c.valid && c.level == floor; };
    // At the floor's own level only the copies that do not hold it are written: the one that
    // does stays as it is while the other is written.
    const bool repair = level == floor && Present();
    // Without a valid copy the floor is 0, so level 0 writes nothing while level 1 creates both
    // copies.
    if (level < floor || (level == floor && (!repair || CopiesShort() == 0))) return res::kOk;
    uint32_t generation = 0;
    for (const Copy& c : copies_) {
        if (c.valid && c.generation > generation) generation = c.generation;
    }
    // Both copies get this same record, so a repair also takes a new generation; Floor goes by
    // level alone.
    const RollbackFloorRecord record = Record(level, generation + 1);
    // Copy 1 first, unless it alone holds the floor: the one written first must leave the
    // other holding it.
    const bool secondFirst = holds(copies_[0]) && !holds(copies_[1]);
    const int order[kCopies] = {secondFirst ? 1 : 0, secondFirst ? 0 : 1};

    FdGuard fd(plat::Open(paths::kBuiltinMemory, O_RDWR));
    if (fd.get() < 0) return res::kOpenFailed;
    for (int i : order) {
        if (repair && holds(copies_[i])) continue;
        const int64_t at = int64_t(kFirstSector + uint32_t(i)) * kSectorBytes;
        RollbackFloorRecord onMedium;
        // What the memory itself holds must be the record (a write the memory dropped is
        // acknowledged all the same).
        if (plat::Seek(fd.get(), at, SEEK_SET) != at ||
            WriteAll(fd.get(), &record, sizeof record) != ssize_t(sizeof record) ||
            plat::Flush(fd.get()) != 0 ||
            ReadAllAt(fd.get(), &onMedium, sizeof onMedium, at, true) != ssize_t(sizeof onMedium) ||
            std::memcmp(&onMedium, &record, sizeof record) != 0)
            return res::kOpenFailed;
        // Updated only after the read-back matched. If raising 5 to 7 fails on the second copy,
        // the cache holds 7 and 5, and another Raise(7) rewrites only the one still at 5.
        copies_[i] = Parse(reinterpret_cast<const uint8_t*>(&record));
    }
    return res::kOk;
}
