// The check before writing a section made from the device's bytes: every block finds what it
// is made from (its kept sectors and its sources) as the package was made for, or is already
// written whole. Pure over a region reader, so the updater and the planner share it.
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "package/signature.h"
#include "platform/results.h"

namespace pkgsig {

namespace {

// Sources are hashed as they are read, a piece at a time.
constexpr size_t kPieceSize = 65536;

bool ReadWhole(RegionReader& region, int64_t at, uint8_t* out, size_t n) {
    while (n > 0) {
        const int64_t got = region.Read(at, out, n);
        if (got <= 0 || size_t(got) > n) return false;
        at += got;
        out += got;
        n -= size_t(got);
    }
    return true;
}

// Whether every sector of a block of `length` bytes is written: it keeps nothing.
bool AllWritten(const uint8_t* map, int64_t length) {
    for (int64_t j = 0; j * kSectorSize < length; ++j) {
        if (!SectorWritten(map, j)) return false;
    }
    return true;
}

// Whether the place's bytes (`length` of them) in the sectors whose bit is 0 have the kept
// digest.
bool KeptHeld(const uint8_t* place, int64_t length, const uint8_t* map, const uint8_t* want) {
    Digest digest;
    for (int64_t j = 0; j * kSectorSize < length; ++j) {
        if (SectorWritten(map, j)) continue;
        const int64_t from = j * kSectorSize;
        if (!digest.Update(place + from, size_t(std::min(kSectorSize, length - from))))
            return false;
    }
    uint8_t got[kDigestSize];
    return digest.Final(got) && sodium_memcmp(got, want, kDigestSize) == 0;
}

// Whether the region's bytes of the ranges, concatenated, have the source digest.
bool SourcesHeld(RegionReader& region, int64_t regionSize, const std::vector<SourceRange>& ranges,
                 const uint8_t* want, uint8_t* piece) {
    if (ranges.empty()) return true;
    Digest digest;
    for (const SourceRange& r : ranges) {
        if (r.offset > uint64_t(regionSize) || r.length > uint64_t(regionSize) - r.offset)
            return false;  // past the region's end: nothing there to read
        for (uint64_t done = 0; done < r.length;) {
            const size_t n = size_t(std::min<uint64_t>(kPieceSize, r.length - done));
            if (!ReadWhole(region, int64_t(r.offset + done), piece, n) || !digest.Update(piece, n))
                return false;
            done += n;
        }
    }
    uint8_t got[kDigestSize];
    return digest.Final(got) && sodium_memcmp(got, want, kDigestSize) == 0;
}

}  // namespace

int CheckSources(const SignatureInfo& info, const ManifestEntry* entry, RegionReader& region,
                 int64_t* badBlock, HeldBlocks* held) {
    *badBlock = -1;
    if (!HasSources(info) || BlockDigest(info, entry, 0) == nullptr) return res::kOk;
    const int64_t size = entry->size.i32();
    const int64_t blocks = BlockCount(size, info.blockSize);
    std::unique_ptr<uint8_t[]> place(new (std::nothrow) uint8_t[info.blockSize]);
    std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[kPieceSize]);
    if (!place || !piece) return res::kNoBuffer;
    const int64_t regionSize = region.Size();
    std::vector<SourceRange> ranges;
    ranges.reserve(size_t(kMaxSourcesPerBlock));
    for (int64_t k = 0; k < blocks; ++k) {
        const int64_t b = WriteOrderAt(info, entry, k);
        uint32_t stored = 0;
        int64_t fileAt = 0;
        if (b < 0 || !StoredBlock(info, entry, b, &stored, &fileAt) ||
            !BlockSources(info, entry, b, &ranges)) {
            *badBlock = b < 0 ? k : b;
            return res::kBaseMissing;
        }
        const int64_t at = b * int64_t(info.blockSize);
        const int64_t length = BlockLengthAt(info, size, b);
        const bool readable =
            at + length <= regionSize && ReadWhole(region, at, place.get(), size_t(length));
        bool good = false;
        if (stored != 0) {
            // What the block is made from: the sectors it keeps, then its sources.
            const uint8_t* map = WrittenMap(info, entry, b);
            const bool kept =
                AllWritten(map, length) ||
                (readable && KeptHeld(place.get(), length, map, KeptDigest(info, entry, b)));
            good = kept && SourcesHeld(region, regionSize, ranges, SourceDigest(info, entry, b),
                                       piece.get());
        }
        // Left out, or a run cut short that already wrote it: the whole place as signed.
        if (!good && readable && BlockAsSigned(info, entry, b, place.get(), size_t(length))) {
            good = true;
            if (held != nullptr) held->Held(b, place.get(), size_t(length));
        }
        if (!good) {
            *badBlock = b;
            return res::kBaseMissing;
        }
    }
    return res::kOk;
}

}  // namespace pkgsig
