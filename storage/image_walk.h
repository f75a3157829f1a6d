// How the region writer goes through one image, unit by unit, and what it decides for each:
// whether it first reads what the memory holds there, whether it leaves the unit alone,
// reads it from the package, checks it and which of its chunks it writes. The writer and
// `updpkg plan` (which counts the bytes a run writes) both walk an image with this one
// function, each with parts of its own, so the two cannot disagree.
//
// "Held" has three meanings here, kept apart by name:
//   - RegionBytes::got: how many of the unit's bytes the memory gave when it was read (fewer
//     where the region ends: a partition shorter than the image);
//   - signed-held: the memory already holds the unit's signed blocks; the unit is left alone
//     and not even read from the package;
//   - chunk-held: the memory already holds one chunk's bytes; that chunk is not written.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/results.h"
#include "storage/look_ahead.h"

namespace storage {

// What Read gives for a unit with a block the package leaves out.
constexpr int64_t kReadLeftOut = -2;

// What an unsigned image is taken in, a unit at a time (the main file system's chunk).
constexpr int32_t kUnsignedUnit = 262144;

struct ImageShape {
    int64_t size = 0;   // bytes of the image
    int32_t chunk = 0;  // bytes per write and read-back
    int32_t block = 0;  // bytes per signed block; 0: the package is not checked block by block
    // The image's blocks are made from bytes the memory holds elsewhere in the region, so they
    // are written in an order of their own (a block's sources lie in no sector a block before
    // it writes): each unit is one block, walked in the order Parts::UnitAt gives, always
    // looked at, and a sector of it is written only where Parts::WrittenMap allows.
    bool sourced = false;

    // Bytes read from the package, checked and compared at a time: a whole number of chunks
    // and of signed blocks.
    int32_t Unit() const { return std::max(chunk, block > 0 ? block : kUnsignedUnit); }
    int64_t Units() const { return (size + Unit() - 1) / Unit(); }
    // Whether the shape can be walked at all.
    bool Usable() const {
        return size >= 0 && chunk > 0 && block >= 0 && Unit() % chunk == 0 &&
               (block == 0 || Unit() % block == 0) && (!sourced || Unit() == block);
    }
};

// Bytes that stand in the region in place of the image's own from `at` on (the version block
// in the OEM info region); nothing when `bytes` is null.
struct Overlay {
    int64_t at = 0;
    const uint8_t* bytes = nullptr;
    int64_t length = 0;
    // Lays the overlay over the image bytes [from, from + length) held in `image`.
    void LayOver(int64_t from, uint8_t* image, int64_t count) const {
        if (bytes == nullptr) return;
        const int64_t lo = std::max(at, from), hi = std::min(at + length, from + count);
        if (lo < hi) std::memcpy(image + (lo - from), bytes + (lo - at), size_t(hi - lo));
    }
    // Sets, in the sector map of the image bytes [from, from + count) (bit j: the map's sector
    // j, least significant bit first), the sectors the overlay lies in: what stands there is
    // the memory's own, not the image's, so the image's map says nothing of them.
    void MarkSectors(int64_t from, int64_t count, uint8_t* map) const;
};

// Bytes of the region, as the memory gave them.
struct RegionBytes {
    const uint8_t* bytes = nullptr;
    int64_t got = 0;
};

// The sectors a write goes by: the smallest piece the memory takes at a time.
constexpr int64_t kWalkSector = 512;
// The bytes of a sector map of a block (one bit per sector, at most 512 sectors).
constexpr int64_t kSectorMapBytes = 64;

inline void Overlay::MarkSectors(int64_t from, int64_t count, uint8_t* map) const {
    if (bytes == nullptr) return;
    const int64_t lo = std::max(at, from), hi = std::min(at + length, from + count);
    for (int64_t s = (lo - from) / kWalkSector; lo < hi && s * kWalkSector < hi - from; ++s)
        map[s / 8] = uint8_t(map[s / 8] | 1u << (s % 8));
}

// Whether the unit's bytes differ from the memory's (`region`) only in sectors `map` lets the
// update write: a sector the memory gives no byte of differs. A map of nullptr lets none.
inline bool DiffersOnlyWhereWritten(const uint8_t* bytes, int64_t length, const RegionBytes& region,
                                    const uint8_t* map) {
    for (int64_t s = 0; s * kWalkSector < length; ++s) {
        const int64_t from = s * kWalkSector, n = std::min(kWalkSector, length - from);
        const bool differs =
            from + n > region.got || std::memcmp(bytes + from, region.bytes + from, size_t(n)) != 0;
        const bool written =
            map != nullptr && s < 8 * kSectorMapBytes && ((map[s / 8] >> (s % 8)) & 1u) != 0;
        if (differs && !written) return false;
    }
    return true;
}

// Writes the bytes [at, at + n) of a chunk the memory does not hold whole: where `held` gives
// what the memory holds there (heldLength bytes of it), only the runs of sectors that differ
// from it, so that a write cut short never touches a sector that was already right (a delta's
// base among them); without a look, the whole chunk.
template <class Parts>
[[nodiscard]] int WriteDiffering(Parts& parts, int64_t at, const uint8_t* bytes, int64_t n,
                                 const uint8_t* held, int64_t heldLength) {
    if (held == nullptr) return parts.Write(at, bytes, int32_t(n));
    auto same = [&](int64_t s) {
        const int64_t e = std::min(s + kWalkSector, n);
        return e <= heldLength && std::memcmp(bytes + s, held + s, size_t(e - s)) == 0;
    };
    for (int64_t s = 0; s < n;) {
        if (same(s)) {
            s += kWalkSector;
            continue;
        }
        int64_t e = s + kWalkSector;
        while (e < n && !same(e)) e += kWalkSector;
        e = std::min(e, n);
        const int rc = parts.Write(at + s, bytes + s, int32_t(e - s));
        if (rc != res::kOk) return rc;
        s = e;
    }
    return res::kOk;
}

// Walks the image. Parts provides, each with one job:
//   RegionBytes Region(int64_t at, int64_t length, bool stretch)
//       what the memory holds at [at, at + length) of the image; `stretch`: inside a stretch
//       the memory holds nothing of, or at the start (the part may read less ahead);
//   bool SignedHeld(int64_t at, const uint8_t* bytes, int64_t length)
//       whether those bytes are, block by block, the signed ones (signed images only);
//   void LeftAlone(int64_t at, int64_t length)
//       the unit is not read from the package (the source passes over it);
//   void WillRead(int64_t at, int64_t length)
//       the walk reads [at, at + length) from the package next, unit by unit, without a
//       look at the memory (a stretch written blind): the part may read and check it ahead;
//   bool MustLook(int64_t at, int64_t length)
//       whether the unit holds a block the package leaves out (a delta): the memory must
//       hold it, so the unit is always looked at, never written blind;
//   int64_t Read(int64_t at, int64_t length, const RegionBytes& region, uint8_t** bytes)
//       the package's bytes of the unit; the count read (fewer: the package ended). A block
//       the package leaves out is taken from `region` (what the memory holds there, read
//       because MustLook asked for it) when those bytes are the signed ones; kReadLeftOut
//       when they are not;
//   bool Checked(int64_t at, const uint8_t* bytes, int64_t length)
//       whether whole blocks of the package's bytes are the signed ones (signed images only);
//   void Lay(int64_t at, uint8_t* bytes, int64_t length)
//       after the check, lays what must stand in the region over the package's bytes (the
//       version block over the OEM info image's bytes 1536 to 1599);
//   int Write(int64_t at, const uint8_t* bytes, int32_t length)
//       writes one chunk, or the run of its sectors that differ from the memory's, and reads
//       it back: res::kOk or the failure that ends the walk;
//   void Progress(int64_t at, int64_t length)
//       chunks the walk is done with, written or not;
//   int UnitDone(int64_t unit, const uint8_t* bytes, int64_t length, bool wrote)
//       after a unit that was read from the package (bytes: all of it): res::kOk or a failure;
//   int EndedEarly(int64_t at, bool checked)
//       the package ended at image byte `at` (checked: a signed image): the code to end with;
// and for a sourced image (ImageShape::sourced; never asked otherwise):
//   int64_t UnitAt(int64_t k)
//       the unit walked k-th (from 0): the block the package stores k-th, its write order;
//   const uint8_t* WrittenMap(int64_t unit)
//       the unit's block's sector map (kSectorMapBytes): the sectors the update may write;
//       the others must already hold the block's bytes.
// A sourced unit's Read makes the block from its stored bytes and the memory's bytes it names
// (read then, or while the unit before it is written: no block before it writes them) and
// Checked finds it as signed: a source that changed since the check before the run makes
// another block.
// Returns res::kOk, res::kChangedDuringRun (a block that is not the signed one, or of a sourced
// image one that differs from the memory in a sector its map does not let it write: nothing of
// its unit written), res::kBaseMissing (a left-out block the memory does not hold), or what a
// part returned.
template <class Parts>
[[nodiscard]] int WalkImage(const ImageShape& shape, Parts& parts) {
    const int64_t unit = shape.Unit();
    const bool isSigned = shape.block > 0;
    LookAhead look(unit / shape.chunk);
    for (int64_t k = 0; k < shape.Units(); ++k) {
        const int64_t u = shape.sourced ? parts.UnitAt(k) : k;
        // The order is a permutation of the units (the signature block's reader sees to it).
        if (u < 0 || u >= shape.Units()) return res::kChangedDuringRun;
        const int64_t at = u * unit;
        const int64_t length = std::min<int64_t>(unit, shape.size - at);

        // Look first, unless deep in a stretch the memory holds nothing of (look_ahead.h); a
        // unit with a left-out block always, and every unit of a sourced image (only its
        // differing sectors may be written). What the memory holds of a unit not yet written
        // stays as it is until its turn, whatever the order: no other unit writes there.
        const bool looks = shape.sourced || look.Looks() || parts.MustLook(at, length);
        RegionBytes region;
        if (looks) region = parts.Region(at, length, !shape.sourced && (at == 0 || look.Run() > 0));

        // Signed-held: nothing to read or write. It ends a stretch like any held chunk.
        if (isSigned && looks && region.got == length &&
            parts.SignedHeld(at, region.bytes, length)) {
            parts.LeftAlone(at, length);
            parts.Progress(at, length);
            look.Note(true);
            continue;
        }

        uint8_t* package = nullptr;
        const int64_t read = parts.Read(at, length, region, &package);
        // A unit the package leaves a block out of, which the memory does not hold.
        if (read == kReadLeftOut) return res::kBaseMissing;
        // A signed image: no byte of a unit reaches the memory before all of it is checked,
        // and a package that ends early is not the one checked.
        if (isSigned) {
            if (read != length) return parts.EndedEarly(at + std::max<int64_t>(read, 0), true);
            if (!parts.Checked(at, package, length)) return res::kChangedDuringRun;
        }
        parts.Lay(at, package, std::max<int64_t>(read, 0));
        // A sector the map keeps must be the memory's already: the check before the run found
        // it so, and nothing of the unit is written when it is not.
        if (shape.sourced && !DiffersOnlyWhereWritten(package, length, region, parts.WrittenMap(u)))
            return res::kChangedDuringRun;
        // An unsigned package that runs dry: its whole chunks are written, nothing stale.
        const int64_t usable =
            read == length ? length : std::max<int64_t>(read, 0) / shape.chunk * shape.chunk;

        bool anyChunkHeld = false;
        bool wrote = false;
        for (int64_t c = 0; c < usable; c += shape.chunk) {
            const int64_t n = std::min<int64_t>(shape.chunk, length - c);
            const bool chunkHeld = looks && c + n <= region.got &&
                                   std::memcmp(package + c, region.bytes + c, size_t(n)) == 0;
            if (!chunkHeld) {
                const int rc = WriteDiffering(parts, at + c, package + c, n,
                                              looks ? region.bytes + c : nullptr,
                                              looks ? std::min(n, region.got - c) : 0);
                if (rc != res::kOk) return rc;
                wrote = true;
            }
            anyChunkHeld = anyChunkHeld || chunkHeld;
            parts.Progress(at + c, n);
        }
        if (looks && !shape.sourced) {
            look.Note(anyChunkHeld);
            if (look.Blind() > 0 && at + length < shape.size)
                parts.WillRead(at + length,
                               std::min(look.Blind() * unit, shape.size - (at + length)));
        }
        if (read != length) return parts.EndedEarly(at + std::max<int64_t>(read, 0), false);
        const int rc = parts.UnitDone(u, package, length, wrote);
        if (rc != res::kOk) return rc;
    }
    return res::kOk;
}

}  // namespace storage
