// The signature block's codec: reading and checking its structure, encoding it, and looking
// up what it names.
#include <sodium.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>

#include "package/signature.h"
#include "package/signature_internal.h"
#include "platform/results.h"

namespace pkgsig {

using namespace detail;

namespace detail {

// Formats the reason into info->reason, cut to that buffer's size, and hands `code` back, so a
// check can refuse in one statement: `return Refuse(...)`. The arguments must not point into
// info->reason, which is being overwritten while they are read.
int Refuse(SignatureInfo* info, int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(info->reason, sizeof(info->reason), format, args);
    va_end(args);
    return code;
}

// Seeks from the start of the file each time, so callers need not care where the last read left
// the stream. A short read counts as failure; a length of 0 succeeds once the seek does, which is
// how an empty manifest gets through.
bool ReadAt(FILE* stream, int64_t at, void* out, size_t length) {
    return fseeko(stream, static_cast<off_t>(at), SEEK_SET) == 0 &&
           std::fread(out, 1, length, stream) == length;
}

// Finds the length by seeking to the end, then puts the stream back at the start. It returns -1 on
// any failure, which ReadSignatureBlock catches with the same test that catches a file shorter
// than the header.
int64_t FileLength(FILE* stream) {
    if (fseeko(stream, 0, SEEK_END) != 0) return -1;
    const off_t end = ftello(stream);
    if (end < 0 || fseeko(stream, 0, SEEK_SET) != 0) return -1;
    return static_cast<int64_t>(end);
}

namespace {

// The observer WalkSections hands to the reader: `context` is the caller's Walked, and each entry
// reported is appended to it in the order it arrives.
void RecordSection(void* context, const UpdatePackageInfoGetter::TableEntry& entry) {
    Walked* w = static_cast<Walked*>(context);
    if (entry.kind < 0)
        return;  // filler: never written, and cannot turn into a section
                 // without the table differing from the manifest
    if (w->count == kMaxSections) {
        // The table is a fixed array, so a section too many is dropped and only flagged. A caller
        // must look at tooMany before it takes the list as complete.
        w->tooMany = true;
        return;
    }
    ManifestEntry& e = w->sections[w->count++];
    // Clearing first leaves any byte of the entry that is not set below at zero instead of at what
    // the array held before.
    std::memset(&e, 0, sizeof(e));
    std::memcpy(e.tag, entry.tag, sizeof(e.tag));
    e.version.set(entry.version);
    e.size.set(entry.size);
    e.dataOffset.set(entry.offset);
}

}  // namespace

// Runs the package reader over the whole stream and collects its sections through RecordSection.
// Entries are added after walked->count, so the caller passes a Walked that is already empty.
// `damage` is filled from the reader even when the result is true.
bool WalkSections(FILE* stream, Walked* walked, char* damage, size_t damageSize) {
    UpdatePackageInfoGetter reader;
    reader.SetQuiet(true);
    // The observer has to be in place before Init, since Init is the call that reads the stream
    // and nothing is walked after it.
    reader.SetObserver(RecordSection, walked);
    if (fseeko(stream, 0, SEEK_SET) != 0) {
        std::snprintf(damage, damageSize, "the package cannot be read");
        return false;
    }
    reader.Init(stream);
    std::snprintf(damage, damageSize, "%s", reader.GetDamage());
    return reader.IsIntact();
}

}  // namespace detail

// The three pointers are set to null before Reset runs, because Reset begins by deleting them and
// would otherwise free garbage.
SignatureInfo::SignatureInfo() : block(nullptr), storedAt(nullptr), rangeStart(nullptr) {
    Reset();
}

SignatureInfo::~SignatureInfo() {
    delete[] block;
    delete[] storedAt;
    delete[] rangeStart;
}

// Only the pointers need a value before the assignment, which deletes them; all other members are
// overwritten by its copy of the whole object.
SignatureInfo::SignatureInfo(SignatureInfo&& other) noexcept
    : block(nullptr), storedAt(nullptr), rangeStart(nullptr) {
    *this = static_cast<SignatureInfo&&>(other);
}

// Takes over the other object's three arrays by copying its bytes, after freeing its own. The self
// test comes first: without it, an object assigned to itself would free the arrays it is about to
// keep.
SignatureInfo& SignatureInfo::operator=(SignatureInfo&& other) noexcept {
    if (this == &other) return *this;
    delete[] block;
    delete[] storedAt;
    delete[] rangeStart;
    // Every member but the block and the two tables is plain bytes.
    std::memcpy(static_cast<void*>(this), &other, sizeof(*this));
    // Both objects point at the same arrays at this moment. The other's pointers must be cleared
    // before its Reset, which would otherwise delete what was just taken over.
    other.block = nullptr;
    other.storedAt = nullptr;
    other.rangeStart = nullptr;
    other.Reset();
    return *this;
}

// Returns the object to the empty state: no sections, no medium files, no block. Clearing it as
// raw bytes works only while the members besides these three pointers are plain data; a member
// with a constructor or memory of its own would need separate handling here and in the move
// assignment.
void SignatureInfo::Reset() {
    delete[] block;
    delete[] storedAt;
    delete[] rangeStart;
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    // Set by hand because the language does not promise that a pointer of all zero bytes is a null
    // pointer.
    block = nullptr;
    storedAt = nullptr;
    rangeStart = nullptr;
}

namespace {

// A power of two has a single bit set, so clearing its lowest bit leaves nothing: 0x1000 & 0x0fff
// is 0, while 0x1800 & 0x17ff is 0x1000. Zero would pass that test alone, so the lower limit has
// to stay above it.
bool IsBlockSize(uint32_t size) {
    return size >= kMinDigestBlockSize && size <= kMaxDigestBlockSize && (size & (size - 1)) == 0;
}

// The medium file entries of a block whose structure is otherwise good.
int CheckMediumFiles(SignatureInfo* info, const uint8_t* at, int32_t count) {
    // Each entry is copied out of the block before it is looked at, as the bytes there need not be
    // aligned for the struct. The copies stay in info->mediumFiles, where FindMediumFile searches
    // them once mediumCount is set.
    for (int32_t i = 0; i < count; ++i) {
        MediumFileEntry& e = info->mediumFiles[i];
        std::memcpy(&e, at + size_t(i) * sizeof(e), sizeof(e));
        const void* end = std::memchr(e.name, '\0', sizeof(e.name));
        const size_t length = end ? size_t(static_cast<const char*>(end) - e.name) : 0;
        const char* why = "is not zero-terminated";
        bool good = end != nullptr;
        // Starts at the terminator and requires the rest of the field to be zero, so that a name
        // has exactly one encoding and no unseen bytes ride along behind it.
        for (size_t k = length; good && k < sizeof(e.name); ++k) {
            if (e.name[k] != '\0') {
                why = "is not zero-padded";
                good = false;
            }
        }
        // IsMediumFileName runs only for a name that is terminated and padded, and replaces `why`
        // only when it refuses, so the text always belongs to the test that failed.
        if (!good || !IsMediumFileName(e.name, length, &why)) {
            char shown[kMediumNameSize];
            // The name may have no terminator or hold control bytes, so the message shows a
            // printable copy made from the whole field.
            plat::Printable(e.name, sizeof(e.name), kReasonTag, shown, sizeof(shown));
            return Refuse(info, res::kBadSignatureBlock, "the name of medium file %d (\"%s\") %s",
                          i + 1, shown, why);
        }
        // Compares with the names already accepted, each of which is known to be terminated, so
        // strcmp stays inside the field. Duplicates are refused because FindMediumFile returns the
        // first match and would hide the second.
        for (int32_t j = 0; j < i; ++j) {
            if (std::strcmp(info->mediumFiles[j].name, e.name) == 0)
                return Refuse(info, res::kBadSignatureBlock,
                              "medium files %d and %d are both named \"%s\"", j + 1, i + 1, e.name);
        }
    }
    return res::kOk;
}

// Copies the four bytes into a Le32 first, as the fields of the block can lie at any address and a
// direct load could be misaligned.
uint32_t U32At(const uint8_t* at) {
    Le32 v;
    std::memcpy(&v, at, sizeof v);
    return v.u32();
}

// Builds a little-endian value from the highest byte down, whatever the machine's own byte order.
// The bytes 01 02 followed by six zeros stay 0 until k is 1, become 2, and end as 2 * 256 + 1 =
// 513.
uint64_t U64At(const uint8_t* at) {
    uint64_t v = 0;
    for (int k = 7; k >= 0; --k) v = (v << 8) | at[k];
    return v;
}

bool IsZero(const uint8_t* bytes, size_t length) {
    for (size_t k = 0; k < length; ++k) {
        if (bytes[k] != 0) return false;
    }
    return true;
}

// Reads the 12 bytes of a range field by field: the offset in the first eight, the length in the
// last four. The struct is not copied whole, since its layout in memory may have padding that the
// block lacks. EncodeSignatureBlock writes the same layout.
SourceRange RangeAt(const uint8_t* at) {
    SourceRange r;
    r.offset = U64At(at);
    r.length = U32At(at + 8);
    return r;
}

// What one sourced block says of itself, apart from the order rule: its sources only on a
// frame and never on the OEM info, a left-out block with nothing written, kept or sourced, no
// written bit past its last sector, its ranges within their bounds.
int CheckSourcedBlock(SignatureInfo* info, const uint8_t* block, int64_t g, int32_t section,
                      const char* tag, int64_t b, uint32_t storedLength, int64_t full, bool oem) {
    const int code = res::kBadSignatureBlock;
    const long long shown = static_cast<long long>(b);
    // `g` counts blocks across all sections, while `b` counts within one. The ranges of block g
    // run from rangeStart[g] up to, but not including, rangeStart[g + 1], so that table must be
    // complete, with its end entry, before this is called.
    const int64_t first = info->rangeStart[g];
    const int64_t sources = info->rangeStart[g + 1] - first;
    const uint8_t* sourceDigest = block + info->sourceDigestsAt + g * int64_t(kDigestSize);
    const uint8_t* map = block + info->writtenMapsAt + g * int64_t(kWrittenMapBytes);
    const uint8_t* kept = block + info->keptDigestsAt + g * int64_t(kDigestSize);
    if (sources > 0 && oem)
        return Refuse(info, code,
                      "block %lld of manifest entry %d (%s) is the OEM info's and has sources",
                      shown, section + 1, tag);
    // A frame is a block stored in fewer bytes than it has, but at least one. Length 0 means left
    // out and the full length means stored raw, and neither of those can have sources.
    if (sources > 0 && (storedLength == 0 || int64_t(storedLength) >= full))
        return Refuse(info, code,
                      "block %lld of manifest entry %d (%s) has sources, but is not stored as a "
                      "frame",
                      shown, section + 1, tag);
    // A field that does not apply must be zero, not merely ignored, so that each state of a block
    // has one accepted form. The next two tests ask the same of a left-out block's map and kept
    // digest.
    if (sources == 0 && !IsZero(sourceDigest, kDigestSize))
        return Refuse(info, code,
                      "block %lld of manifest entry %d (%s) has no sources, but a source digest",
                      shown, section + 1, tag);
    if (storedLength == 0 && !IsZero(map, kWrittenMapBytes))
        return Refuse(info, code,
                      "block %lld of manifest entry %d (%s) is left out, but has written sectors",
                      shown, section + 1, tag);
    if (storedLength == 0 && !IsZero(kept, kDigestSize))
        return Refuse(info, code,
                      "block %lld of manifest entry %d (%s) is left out, but has a kept digest",
                      shown, section + 1, tag);
    // Rounds up, so a partial last sector still counts as one. With sectors of 512 bytes, a last
    // block of 1300 bytes has (1300 + 511) / 512 = 3 sectors, and the map's bits from sector 3 on
    // must be clear.
    const int64_t sectors = (full + kSectorSize - 1) / kSectorSize;
    for (int64_t j = sectors; j < kSectorsPerBlock; ++j) {
        if (SectorWritten(map, j))
            return Refuse(info, code,
                          "block %lld of manifest entry %d (%s) writes sector %lld, past its last "
                          "(%lld)",
                          shown, section + 1, tag, static_cast<long long>(j),
                          static_cast<long long>(sectors - 1));
    }
    // The sum is 64 bits wide and adds 32-bit lengths, and CheckStoredBlocks has already limited
    // how many there are, so it cannot wrap before it is compared.
    uint64_t bytes = 0;
    for (int64_t r = 0; r < sources; ++r) {
        const SourceRange range = RangeAt(block + info->rangesAt + (first + r) * kSourceRangeSize);
        // CheckOrderRule depends on this: it takes offset + length - 1 as the range's last byte,
        // which for an empty range at offset 0 would wrap round to the largest value.
        if (range.length == 0)
            return Refuse(info, code,
                          "source range %lld of block %lld of manifest entry %d (%s) is empty",
                          static_cast<long long>(r), shown, section + 1, tag);
        // Subtracts from the limit instead of adding to the offset, since a huge 64-bit offset
        // could wrap in the sum and look small. At offset 2^40 - 100, a length of 100 passes,
        // ending exactly at the limit, and 101 is refused.
        if (range.offset > kMaxSourceEnd - range.length)
            return Refuse(info, code,
                          "source range %lld of block %lld of manifest entry %d (%s) ends past "
                          "2^40 bytes",
                          static_cast<long long>(r), shown, section + 1, tag);
        bytes += range.length;
    }
    if (bytes > uint64_t(kMaxSourceBytes))
        return Refuse(info, code,
                      "block %lld of manifest entry %d (%s) has %llu bytes of sources, more than "
                      "%lld",
                      shown, section + 1, tag, static_cast<unsigned long long>(bytes),
                      static_cast<long long>(kMaxSourceBytes));
    return res::kOk;
}

// A section's write order is a permutation of its block indexes.
int CheckWriteOrder(SignatureInfo* info, const uint8_t* block, int32_t section, const char* tag,
                    int64_t blocks) {
    // As many places as blocks, each naming a block in range and none named twice, leaves no block
    // out, so no separate search for missing ones is needed. For three blocks, the order 1, 0, 1
    // fails at place 2, which names block 1 a second time.
    std::vector<bool> seen(size_t(blocks), false);
    const uint8_t* order = block + info->orderAt + 4 * info->firstBlock[section];
    for (int64_t k = 0; k < blocks; ++k) {
        const uint32_t b = U32At(order + 4 * k);
        // The range test must come first, as it keeps seen[b] inside the vector. `b` is widened
        // before the comparison so that values of 2^31 and more stay positive and are refused.
        if (int64_t(b) >= blocks || seen[b])
            return Refuse(info, res::kBadSignatureBlock,
                          "the write order of manifest entry %d (%s) is not one of its %lld blocks "
                          "(place %lld names block %u%s)",
                          section + 1, tag, static_cast<long long>(blocks),
                          static_cast<long long>(k), b,
                          int64_t(b) < blocks ? " a second time" : "");
        seen[b] = true;
    }
    return res::kOk;
}

// Whether any bit from `from` to `to` (inclusive) is set.
bool AnySet(const std::vector<uint64_t>& bits, uint64_t from, uint64_t to) {
    // Looks at whole 64-bit words and masks off the ends. From 3 to 66, word 0 keeps bits 3 to 63
    // and word 1 keeps bits 0 to 2, its mask being (1 << 3) - 1 = 7. Needs from <= to, and `to`
    // inside the vector.
    for (uint64_t w = from / 64; w <= to / 64; ++w) {
        uint64_t word = bits[w];
        if (w == from / 64) word &= ~uint64_t(0) << (from % 64);
        // When `to` is the last bit of its word, the whole word counts and the mask is skipped: it
        // would need a shift by 64, which is undefined for a 64-bit value.
        if (w == to / 64 && to % 64 != 63) word &= (uint64_t(1) << (to % 64 + 1)) - 1;
        if (word != 0) return true;
    }
    return false;
}

// The order rule: walking the section's blocks in write order, no source range of a block lies
// in a sector that block or one before it writes, so a block not yet written finds its sources
// as the base left them, wherever a run was cut. Holds a bit per sector of the section (64
// bytes a block: at most 528 KiB for a section of 2 GiB), the section's written sectors so far.
int CheckOrderRule(SignatureInfo* info, const uint8_t* block, int32_t section, const char* tag,
                   int64_t blocks) {
    std::vector<uint64_t> written;
    // The bits are indexed by sector within the section, and each block has its own equal slice of
    // words. A block's slice is found from its index, not from its place in the write order.
    written.assign(size_t(blocks) * (kWrittenMapBytes / 8), 0);
    const uint64_t sectors = uint64_t(blocks) * uint64_t(kSectorsPerBlock);
    const int64_t first = info->firstBlock[section];
    const uint8_t* order = block + info->orderAt + 4 * first;
    // Relies on checks already passed for this section: the order is a permutation, so b is in
    // range, and no source range is empty. CheckStoredBlocks therefore calls it last for each
    // section.
    for (int64_t k = 0; k < blocks; ++k) {
        const int64_t b = U32At(order + 4 * k);
        const int64_t g = first + b;
        const uint8_t* map = block + info->writtenMapsAt + g * int64_t(kWrittenMapBytes);
        // The block's own map is added before its sources are tested, so a block that reads a
        // sector it writes itself is refused too. Taking eight map bytes as a little-endian word
        // puts bit j % 8 of byte j / 8 at bit j % 64 of word j / 64.
        for (size_t w = 0; w < kWrittenMapBytes / 8; ++w)
            written[size_t(b) * (kWrittenMapBytes / 8) + w] |= U64At(map + 8 * w);
        for (int64_t r = info->rangeStart[g]; r < info->rangeStart[g + 1]; ++r) {
            const SourceRange range = RangeAt(block + info->rangesAt + r * kSourceRangeSize);
            const uint64_t from = range.offset / uint64_t(kSectorSize);
            if (from >= sectors) continue;  // past the section: nothing of it is written there
            // The last sector the range touches, taken from its last byte and cut to the section's
            // end so that AnySet stays inside the vector. With 512-byte sectors, offset 1000 and
            // length 100 cover bytes 1000 to 1099, which is sectors 1 to 2.
            const uint64_t to = std::min<uint64_t>(
                (range.offset + range.length - 1) / uint64_t(kSectorSize), sectors - 1);
            if (!AnySet(written, from, to)) continue;
            // Finds the first sector that clashes, for the message. The search needs no upper
            // limit, because AnySet has just found a set bit between `from` and `to`.
            uint64_t hit = from;
            while (!AnySet(written, hit, hit)) ++hit;
            // A bit in a block's slice can come only from that block's own map, so dividing the
            // sector by the sectors per block gives the block that writes it.
            const int64_t writer = int64_t(hit / uint64_t(kSectorsPerBlock));
            char who[64];
            if (writer == b)
                std::snprintf(who, sizeof who, "which it writes itself");
            else
                std::snprintf(who, sizeof who, "which block %lld writes before it",
                              static_cast<long long>(writer));
            return Refuse(info, res::kBadSignatureBlock,
                          "source range %lld of block %lld of manifest entry %d (%s) reads sector "
                          "%llu, %s",
                          static_cast<long long>(r - info->rangeStart[g]),
                          static_cast<long long>(b), section + 1, tag,
                          static_cast<unsigned long long>(hit), who);
        }
    }
    return res::kOk;
}

// The stored part of a block read whole: the guard, each block's stored length and stored
// digest, with flag bit 3 the sources' fields, and where each block's stored bytes lie (each
// section's blocks in its write order, back to back). Sets info's tables on success.
int CheckStoredBlocks(FILE* stream, SignatureInfo* info, const uint8_t* block, uint32_t format,
                      int32_t count, uint32_t blockSize, int64_t digests, int64_t ranges,
                      int64_t extension, int64_t fileLength, uint32_t flags) {
    const int code = res::kBadSignatureBlock;
    const bool sourced = (flags & kFlagSources) != 0;
    // A block with no medium files and no stored fields would end its digests right before the
    // signature. Taking the signature's length off that total gives the place after the block
    // digests, where the stored lengths begin; their digests follow after 4 bytes per block.
    const int64_t storedAt = BlockLength(count, digests, 0, format) - int64_t(kSignatureSize);
    const int64_t storedDigestAt = storedAt + digests * 4;
    pkgfmt::SectionHead guard;
    // The guard is a section head directly behind the extension block. Its tag, version and size
    // must all match, and the stored bytes are counted from its end below.
    if (!ReadAt(stream, kHeaderSize + extension, &guard, sizeof(guard)) ||
        std::memcmp(guard.tag, pkgfmt::kStoredGuardTag, sizeof(guard.tag)) != 0 ||
        guard.version.i32() != pkgfmt::kStoredGuardVersion ||
        guard.size.i32() != pkgfmt::kStoredGuardSize)
        return Refuse(info, code,
                      "the images are stored block by block, but the guard head does not "
                      "follow the signature block");
    // Both tables are held by unique_ptr until the whole check has passed, so each refusal frees
    // them. The extra entry gives the last block's ranges an end, so that no reader of rangeStart
    // needs a special case for it.
    std::unique_ptr<int64_t[]> fileAt(new (std::nothrow) int64_t[size_t(digests) + 1]);
    std::unique_ptr<int64_t[]> firstRange(sourced ? new (std::nothrow) int64_t[size_t(digests) + 1]
                                                  : nullptr);
    if (!fileAt || (sourced && !firstRange))
        return Refuse(info, code, "no memory to read the signature block");
    // These offsets follow the order in which EncodeSignatureBlock appends the fields: order,
    // counts, source digests, written maps, kept digests, ranges. A change to one must be made in
    // the other. With 10 blocks, the counts start 40 bytes after the order and the source digests
    // 40 bytes after that.
    if (sourced) {
        info->orderAt = storedDigestAt + digests * int64_t(kDigestSize);
        info->countsAt = info->orderAt + 4 * digests;
        info->sourceDigestsAt = info->countsAt + 4 * digests;
        info->writtenMapsAt = info->sourceDigestsAt + digests * int64_t(kDigestSize);
        info->keptDigestsAt = info->writtenMapsAt + digests * int64_t(kWrittenMapBytes);
        info->rangesAt = info->keptDigestsAt + digests * int64_t(kDigestSize);
    }
    // The tables the checks below read.
    info->rangeStart = firstRange.get();
    // info->rangeStart only borrows the table while the checks run. On an early return this clears
    // it, before firstRange, which was declared earlier, frees the array; otherwise info would
    // keep a dangling pointer and delete it again in Reset.
    struct Release {
        SignatureInfo* info;
        ~Release() {
            if (info) info->rangeStart = nullptr;
        }
    } release{info};

    // The source counts: the ranges each block's start at, within both limits and adding up to
    // the ranges the block holds.
    int64_t g = 0;
    int64_t sum = 0;
    for (int32_t i = 0; i < count; ++i) {
        const ManifestEntry& e = info->sections[i];
        info->firstBlock[i] = g;
        const int64_t blocks = BlockCount(e.size.i32(), blockSize);
        // Without sources the body never runs, and `g` is moved on by the line after the loop
        // instead. firstBlock is needed in both cases, since storedAt is indexed through it.
        for (int64_t b = 0; sourced && b < blocks; ++b, ++g) {
            const uint32_t n = U32At(block + info->countsAt + 4 * g);
            // The table holds running totals, each stored before the block's own count is added.
            // Counts of 2, 0 and 3 give 0, 2, 2 and a final 5: block 1 then has the empty stretch
            // from 2 to 2, and block 2 has ranges 2 to 4.
            firstRange[g] = sum;
            if (int64_t(n) > kMaxSourcesPerBlock) {
                char tag[5];
                plat::Printable(e.tag, sizeof e.tag, kReasonTag, tag, sizeof tag);
                return Refuse(info, code,
                              "block %lld of manifest entry %d (%s) has %u sources, more than "
                              "%lld",
                              static_cast<long long>(b), i + 1, tag, n,
                              static_cast<long long>(kMaxSourcesPerBlock));
            }
            sum += n;
        }
        if (!sourced) g += blocks;
    }
    if (sourced) {
        // The end entry, followed by the test that the counts use up exactly the ranges the length
        // made room for. It keeps every range index taken from this table inside the block.
        firstRange[digests] = sum;
        if (sum != ranges)
            return Refuse(info, code,
                          "the source counts add up to %lld ranges, the block holds %lld",
                          static_cast<long long>(sum), static_cast<long long>(ranges));
    }

    // Stored bytes start right behind the guard's head. From here `at` grows by each stored
    // length, and the checks compare the manifest and the file's end with it.
    int64_t at = kHeaderSize + extension + kHeadSize;  // where the next stored block lies
    bool leftOut = false;
    for (int32_t i = 0; i < count; ++i) {
        const ManifestEntry& e = info->sections[i];
        char tag[5];
        plat::Printable(e.tag, sizeof e.tag, kReasonTag, tag, sizeof tag);
        // ReadSignatureBlock left these two relative to the start of their tables, and they become
        // offsets into the block here. The addition must happen once per read, and before the
        // tables are used below.
        info->firstStored[i] += storedAt;
        info->firstStoredDigest[i] += storedDigestAt;
        // Sections follow each other with no gap and no head between them. One that stores no
        // bytes leaves `at` unchanged, so the next has the same offset; FindSection allows for
        // that.
        if (e.dataOffset.i32() != at)
            return Refuse(info, code,
                          "manifest entry %d (%s) at offset %d, but its stored blocks start at "
                          "%lld",
                          i + 1, tag, e.dataOffset.i32(), static_cast<long long>(at));
        const int64_t blocks = BlockCount(e.size.i32(), blockSize);
        ModuleKind kind;
        const bool oem = KindOfTag(e.tag, &kind) && kind == ModuleKind::kOEMInfo;
        if (sourced) {
            const int rc = CheckWriteOrder(info, block, i, tag, blocks);
            if (rc != res::kOk) return rc;
        }
        // `k` is the place in the file and `b` the block found there. Without sources the two are
        // the same; with them the blocks lie in their write order, which CheckWriteOrder has just
        // shown to be a permutation.
        for (int64_t k = 0; k < blocks; ++k) {
            const int64_t b =
                sourced ? int64_t(U32At(block + info->orderAt + 4 * (info->firstBlock[i] + k))) : k;
            const uint32_t n = U32At(block + info->firstStored[i] + 4 * b);
            // The last block may be short. With a block size of 262144, an image of 600000 bytes
            // has a block 2 of 600000 - 524288 = 75712 bytes, and its stored length is held to
            // that.
            const int64_t full = e.size.i32() - b * int64_t(blockSize) < int64_t(blockSize)
                                     ? e.size.i32() - b * int64_t(blockSize)
                                     : int64_t(blockSize);
            if (int64_t(n) > full)
                return Refuse(info, code,
                              "block %lld of manifest entry %d (%s) is stored in %u bytes, more "
                              "than its %lld",
                              static_cast<long long>(b), i + 1, tag, n,
                              static_cast<long long>(full));
            if (n == 0 && oem)
                return Refuse(info, code,
                              "the OEM info is left out (its bytes are what the project "
                              "comparison reads)");
            // Where the stored bytes are the block's own bytes (or none), so is their digest.
            const uint8_t* storedDigest =
                block + info->firstStoredDigest[i] + b * int64_t(kDigestSize);
            const uint8_t* blockDigest = block + info->firstDigest[i] + b * int64_t(kDigestSize);
            // A left-out block has a stored digest of zeros, not the digest of empty input.
            // StoredDigestOf follows the same convention on the writing side.
            if (n == 0 && !IsZero(storedDigest, kDigestSize))
                return Refuse(info, code,
                              "block %lld of manifest entry %d (%s) is left out, but its stored "
                              "bytes have a digest",
                              static_cast<long long>(b), i + 1, tag);
            if (int64_t(n) == full && std::memcmp(storedDigest, blockDigest, kDigestSize) != 0)
                return Refuse(info, code,
                              "block %lld of manifest entry %d (%s) is stored raw, but its stored "
                              "bytes' digest is not the block's",
                              static_cast<long long>(b), i + 1, tag);
            if (sourced) {
                const int rc = CheckSourcedBlock(info, block, info->firstBlock[i] + b, i, tag, b, n,
                                                 full, oem);
                if (rc != res::kOk) return rc;
            }
            // Recorded under the block's index although the walk goes by place. If the order is 1,
            // 0 and the stored lengths are 100 for block 1 and 40 for block 0, block 1 lies at
            // `at` and block 0 at `at` + 100.
            fileAt[info->firstBlock[i] + b] = at;
            leftOut = leftOut || n == 0;
            at += n;
        }
        // Comes after the loop because it needs each block of the section to have passed
        // CheckSourcedBlock, which rules out empty ranges.
        if (sourced) {
            const int rc = CheckOrderRule(info, block, i, tag, blocks);
            if (rc != res::kOk) return rc;
        }
    }
    // The flag and the contents must agree in both directions: a delta leaves out at least one
    // block, and any other package leaves out none.
    if ((flags & kFlagDelta) != 0 && !leftOut)
        return Refuse(info, code, "the signature block says blocks are left out, and none is");
    if ((flags & kFlagDelta) == 0 && leftOut)
        return Refuse(info, code, "a block is left out of a package that is no delta");
    // No byte may be missing at the end and none may be left over, so the signed lengths account
    // for the file up to its last byte.
    if (at != fileLength)
        return Refuse(info, code, "the stored blocks end at %lld, the file at %lld",
                      static_cast<long long>(at), static_cast<long long>(fileLength));
    // Both tables now pass to info, which deletes them in Reset. Disarming `release` is part of
    // the handover: it would otherwise clear rangeStart on the way out and leak the table.
    info->storedAt = fileAt.release();
    info->rangeStart = firstRange.release();
    release.info = nullptr;
    return res::kOk;
}

}  // namespace

// Returns kUnsigned when the package makes no claim to be signed, kBadSignatureBlock when it does
// but the block is malformed, and kOk with `info` filled in. It checks structure alone: no
// signature is verified here and no image byte is compared with its digest, so kOk says nothing
// about who signed.
int ReadSignatureBlock(FILE* stream, SignatureInfo* info) {
    info->Reset();
    const int64_t fileLength = FileLength(stream);
    pkgfmt::Header header;
    if (fileLength < kHeaderSize || !ReadAt(stream, 0, &header, sizeof(header)))
        return Refuse(info, res::kUnsigned, "the package has no extension block");
    const int32_t extension = header.extensionLength.i32();
    if (extension == 0) return Refuse(info, res::kUnsigned, "the package has no extension block");
    // The one rule: signed when the extension block is at least as long as the magic and
    // begins with it. Bytes after the extension block never count, whatever they hold.
    char magic[sizeof(kMagic)];
    // The cast keeps the comparison signed. A negative extension length is then less than the
    // magic's length and the package is unsigned, where an unsigned comparison would take it for a
    // huge one.
    if (extension < int32_t(sizeof(magic)) || !ReadAt(stream, kHeaderSize, magic, sizeof(magic)) ||
        std::memcmp(magic, kMagic, sizeof(kMagic)) != 0)
        return Refuse(info, res::kUnsigned, "the extension block holds no signature block");

    // From here on the package claims to be signed: every flaw is a malformed block.
    const int code = res::kBadSignatureBlock;
    if (fileLength > pkgfmt::kMaxPackageSize)
        return Refuse(info, code, "the file is %lld bytes, a package must be smaller than 2 GiB",
                      static_cast<long long>(fileLength));
    // Once this has passed, a read that stays inside the extension block also stays inside the
    // file.
    if (extension > fileLength - kHeaderSize)
        return Refuse(info, code,
                      "the extension block runs past the end of the file (length %d, %lld bytes "
                      "left)",
                      extension, static_cast<long long>(fileLength - kHeaderSize));
    // The shortest block there is: format 2's, with nothing named.
    if (extension < BlockLength(0, 0, 0, kOldFormatVersion))
        return Refuse(info, code, "the extension block of %d bytes is too short for a signature",
                      extension);

    // Nothing is held on the strength of the extension length: the head and the manifest are
    // read first (a few KiB at most), and the block's length follows from them alone; only a
    // block of that length, within kMaxBlockLength, is read whole.
    BlockHead head;
    std::memset(&head, 0, sizeof(head));
    if (!ReadAt(stream, kHeaderSize, &head, sizeof(head)))
        return Refuse(info, code, "the signature block cannot be read");
    const uint32_t format = head.formatVersion.u32();
    if (format != kFormatVersion && format != kOldFormatVersion)
        return Refuse(info, code, "unknown signature format version %u", format);
    // A format 2 block, signed before there were levels, is of level 0 and has no flags.
    const int64_t headLength = HeadLength(format);
    // The read above took sizeof(head) bytes whatever the format, so in a format 2 block these two
    // fields hold bytes from beyond its head. They are zeroed before anything looks at them, or
    // the flag tests below would judge unrelated data.
    if (format == kOldFormatVersion) {
        head.rollbackLevel.set(0);
        head.flags.set(0);
    }
    {
        // A flag says how the package's bytes are to be read: one this reader does not know
        // would have it read them wrong.
        const uint32_t flags = head.flags.u32();
        if (flags & ~kKnownFlags)
            return Refuse(info, code,
                          "the signature block has flags 0x%08x, of which 0x%08x are not known",
                          flags, flags & ~kKnownFlags);
        if ((flags & kFlagDelta) && !(flags & kFlagStoredAsBlocks))
            return Refuse(info, code,
                          "the signature block leaves blocks out of images it does not store "
                          "block by block");
        // Together with the tests around it, this leaves few combinations: no flags at all, or
        // blocks and stored digests together, to which delta, sources or both may be added.
        // CheckStoredBlocks reads the stored digests without testing their flag, so it depends on
        // this.
        if ((flags & kFlagSources) && (flags & (kFlagStoredAsBlocks | kFlagStoredDigests)) !=
                                          (kFlagStoredAsBlocks | kFlagStoredDigests))
            return Refuse(info, code,
                          "the signature block makes blocks from the device's bytes, but does not "
                          "store its images block by block with their stored bytes' digests");
        if ((flags & kFlagStoredAsBlocks) && !(flags & kFlagStoredDigests))
            return Refuse(info, code,
                          "the images are stored block by block in an earlier layout, without "
                          "digests of the stored bytes: make the package again with this updpkg");
        if ((flags & kFlagStoredDigests) && !(flags & kFlagStoredAsBlocks))
            return Refuse(info, code,
                          "the signature block has digests of stored bytes for images it does "
                          "not store block by block");
    }
    const bool stored = (head.flags.u32() & kFlagStoredAsBlocks) != 0;
    const bool sourced = (head.flags.u32() & kFlagSources) != 0;
    // Filled in before the rest is checked, so a block refused further down still leaves its key
    // id in `info`.
    std::memcpy(info->keyId.bytes, head.keyId, sizeof(head.keyId));
    // The count must be limited before the manifest is read, since the entries go straight into
    // the fixed array info->sections. mediumCount is limited below for the same reason.
    const int32_t count = head.sectionCount.i32();
    if (count < 0 || count > kMaxSections)
        return Refuse(info, code, "the manifest names %d sections (0 to %d)", count,
                      int(kMaxSections));
    // Checked before the first use of BlockCount, which needs a sound block size to split an
    // image.
    const uint32_t blockSize = head.digestBlockSize.u32();
    if (!IsBlockSize(blockSize))
        return Refuse(info, code,
                      "the digest block size %u is not a power of two from %u to %u bytes",
                      blockSize, kMinDigestBlockSize, kMaxDigestBlockSize);
    // Every region's unit divides a block of this size, so a sourced block is one whole unit.
    if (sourced && blockSize != kDigestBlockSize)
        return Refuse(info, code,
                      "blocks made from the device's bytes need a block size of %u, not %u",
                      kDigestBlockSize, blockSize);
    const int32_t mediumCount = head.mediumCount.i32();
    if (mediumCount < 0 || mediumCount > kMaxMediumFiles)
        return Refuse(info, code, "the block names %d medium files (0 to %d)", mediumCount,
                      int(kMaxMediumFiles));
    // The number of digests is not known yet, so this takes the smallest length a block with these
    // counts can have. It makes sure that the manifest read next lies inside the extension block.
    if (BlockLength(count, 0, mediumCount, format, stored) > extension)
        return Refuse(info, code,
                      "the signature block (%lld bytes at least) runs past the extension block "
                      "(%d)",
                      static_cast<long long>(BlockLength(count, 0, mediumCount, format, stored)),
                      extension);
    if (!ReadAt(stream, kHeaderSize + headLength, info->sections,
                size_t(count) * sizeof(ManifestEntry)))
        return Refuse(info, code, "the signature block cannot be read");

    // The block's length follows from the entries' sizes alone.
    int64_t digests = 0;
    int64_t imageBytes = 0;
    for (int32_t i = 0; i < count; ++i) {
        const ManifestEntry& e = info->sections[i];
        char tag[5];
        plat::Printable(e.tag, sizeof e.tag, kReasonTag, tag, sizeof tag);
        const int64_t size = e.size.i32();
        ModuleKind kind;
        if (!KindOfTag(e.tag, &kind))
            return Refuse(info, code, "manifest entry %d names no module kind (tag \"%s\")", i + 1,
                          tag);
        if (size < 0)
            return Refuse(info, code, "manifest entry %d (%s) has a negative size (%lld)", i + 1,
                          tag, static_cast<long long>(size));
        // The block's length with the digests counted so far, less the signature, is where this
        // section's digests begin. If the first section has 3 blocks, the second one's digests
        // start 3 * kDigestSize further on, and its stored lengths at 3 * 4 = 12 from the start of
        // theirs.
        info->firstDigest[i] = BlockLength(count, digests, 0, format) - int64_t(kSignatureSize);
        info->firstStored[i] = digests * 4;  // from the stored lengths' start, set below
        info->firstStoredDigest[i] = digests * int64_t(kDigestSize);  // likewise
        digests += BlockCount(size, blockSize);
        imageBytes += size;
    }
    // Sections lie in the file apart, so their sizes together are less than the file's; stored
    // images are made from such a package. This bounds the block too (kMaxBlockLength).
    if (imageBytes > pkgfmt::kMaxPackageSize)
        return Refuse(info, code,
                      "the manifest's images take %lld bytes together, more than a package holds",
                      static_cast<long long>(imageBytes));

    // With sources, the block's length also counts its ranges: 12 bytes each, as many as the
    // length leaves room for (the counts must add up to that, below).
    const int64_t claimed = head.blockLength.u32();
    int64_t ranges = 0;
    if (sourced) {
        // Works back from the claimed length to the number of ranges. With a least length of 1000,
        // a claim of 1036 gives 36 / 12 = 3 ranges. A claim of 1037 is not a whole number of
        // ranges, so `ranges` stays 0, the length comes out as 1000, and the comparison below
        // refuses it.
        const int64_t least = BlockLength(count, digests, mediumCount, format, true, true, 0);
        if (claimed > least && (claimed - least) % kSourceRangeSize == 0)
            ranges = (claimed - least) / kSourceRangeSize;
        if (ranges > kMaxSources)
            return Refuse(info, code,
                          "the signature block's length %lld leaves room for %lld source ranges, "
                          "more than %lld",
                          static_cast<long long>(claimed), static_cast<long long>(ranges),
                          static_cast<long long>(kMaxSources));
    }
    const int64_t length =
        BlockLength(count, digests, mediumCount, format, stored, sourced, ranges);
    if (sourced && claimed != length)
        return Refuse(info, code,
                      "the block length %lld does not match its contents (%d sections in %lld "
                      "blocks of %u bytes with their sources and %d medium files take %lld and "
                      "12 bytes a source range)",
                      static_cast<long long>(claimed), count, static_cast<long long>(digests),
                      blockSize, mediumCount,
                      static_cast<long long>(
                          BlockLength(count, digests, mediumCount, format, true, true, 0)));
    // For a block without sources the length has no free part: it must be exactly what the counts,
    // the sizes and the flags give.
    if (claimed != length)
        return Refuse(info, code,
                      "the block length %lld does not match its contents (%d sections in %lld "
                      "blocks of %u bytes and %d medium files take %lld)",
                      static_cast<long long>(claimed), count, static_cast<long long>(digests),
                      blockSize, mediumCount, static_cast<long long>(length));
    if (length > extension)
        return Refuse(info, code,
                      "the signature block (%lld bytes) runs past the extension block (%d)",
                      static_cast<long long>(length), extension);
    // The signature block must fill the extension block exactly, as bytes behind it would be
    // covered by no signature. Looking for a second magic only chooses the clearer message; the
    // package is refused either way.
    if (length < extension) {
        char next[sizeof(kMagic)];
        const bool second = length + int64_t(sizeof(kMagic)) <= extension &&
                            ReadAt(stream, kHeaderSize + length, next, sizeof(next)) &&
                            std::memcmp(next, kMagic, sizeof(kMagic)) == 0;
        if (second) return Refuse(info, code, "the extension block holds two signature blocks");
        return Refuse(info, code, "%lld bytes follow the signature block in the extension block",
                      static_cast<long long>(extension - length));
    }
    // Last limit before memory is taken. By now the length has been derived from the counts and
    // matched with the claimed one.
    if (length > kMaxBlockLength) return Refuse(info, code, "the signature block cannot be held");
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size_t(length)]);
    if (!block) return Refuse(info, code, "no memory to read the signature block");
    if (!ReadAt(stream, kHeaderSize, block.get(), size_t(length)))
        return Refuse(info, code, "the signature block cannot be read");
    // What was checked above is what the block holds.
    if (std::memcmp(block.get(), &head, size_t(headLength)) != 0 ||
        std::memcmp(block.get() + headLength, info->sections,
                    size_t(count) * sizeof(ManifestEntry)) != 0)
        return Refuse(info, code, "the signature block changed while it was read");
    // The stored lengths: each at most its block's length, a left-out block only in a delta,
    // and the stored blocks back to back after the guard (each section's in its write order),
    // up to the end of the file.
    if (stored) {
        // Works on the copy in memory, which the comparison above tied to the head and manifest
        // already checked. It completes info's offsets and tables, so the code below may use them
        // only after it returns kOk.
        const int rc = CheckStoredBlocks(stream, info, block.get(), format, count, blockSize,
                                         digests, ranges, extension, fileLength, head.flags.u32());
        if (rc != res::kOk) return rc;
    }
    // Every section the manifest names lies in the file after the block, in file order,
    // heads and data apart.
    int64_t free = kHeaderSize + extension;  // first byte a section head may take
    // Stored images are skipped here, because they have no heads of their own and
    // CheckStoredBlocks has already placed them.
    for (int32_t i = 0; i < count && !stored; ++i) {
        const ManifestEntry& e = info->sections[i];
        char tag[5];
        plat::Printable(e.tag, sizeof e.tag, kReasonTag, tag, sizeof tag);
        const int64_t offset = e.dataOffset.i32();
        const int64_t size = e.size.i32();
        // A section's head lies directly before its data, so both must fit behind what came
        // before. If the previous data ends at 5000, the next offset must be at least 5000 +
        // kHeadSize. Larger gaps are accepted, but a manifest out of file order is not.
        if (offset - kHeadSize < free)
            return Refuse(info, code,
                          "manifest entry %d (%s) at offset %lld overlaps the block or the "
                          "section before it",
                          i + 1, tag, static_cast<long long>(offset));
        if (offset + size > fileLength)
            return Refuse(info, code,
                          "manifest entry %d (%s) at offset %lld runs past the end of the file "
                          "(size %lld, %lld bytes in the file)",
                          i + 1, tag, static_cast<long long>(offset), static_cast<long long>(size),
                          static_cast<long long>(fileLength));
        free = offset + size;
    }
    // The medium entries come last before the signature. The length computed without them, less
    // the signature, is therefore where they start, whichever optional fields the flags have
    // added.
    const int64_t mediumAt =
        BlockLength(count, digests, 0, format, stored, sourced, ranges) - int64_t(kSignatureSize);
    const int rc = CheckMediumFiles(info, block.get() + mediumAt, mediumCount);
    if (rc != res::kOk) return rc;

    // The counts and the block are set only now that every check has passed. After a refusal
    // sectionCount, mediumCount and block are still as Reset left them, so the lookups below find
    // nothing in a block that was refused.
    info->formatVersion = format;
    info->level = format == kFormatVersion ? head.rollbackLevel.u32() : 0;
    info->flags = format == kFormatVersion ? head.flags.u32() : 0;
    info->packageLength = head.packageLength.u32();
    info->sectionCount = count;
    info->blockSize = blockSize;
    info->mediumCount = mediumCount;
    info->blockLength = length;
    info->block = block.release();
    return res::kOk;
}

// The result points into info.sections, and the block lookups below accept only such a pointer. It
// is good for as long as `info` itself stays in place; a copy of the entry will not do.
const ManifestEntry* FindSection(const SignatureInfo& info, int32_t dataOffset, ModuleKind kind) {
    // Images stored block by block share an offset when one stores no bytes at all; the
    // reader takes the last section of a kind, and so does this.
    const ManifestEntry* found = nullptr;
    for (int32_t i = 0; i < info.sectionCount && i < kMaxSections; ++i) {
        ModuleKind k;
        if (info.sections[i].dataOffset.i32() == dataOffset &&
            KindOfTag(info.sections[i].tag, &k) && k == kind)
            found = &info.sections[i];
    }
    return found;
}

// The gate the other block lookups pass through: it tests that there is a block, that `entry` is
// one of this info's own entries, and that the index is within the image. The result points into
// info.block, so it must not be used after Reset or once `info` is gone.
const uint8_t* BlockDigest(const SignatureInfo& info, const ManifestEntry* entry,
                           int64_t blockIndex) {
    if (info.block == nullptr || entry < info.sections || entry >= info.sections + kMaxSections)
        return nullptr;
    const int64_t i = entry - info.sections;
    if (i >= info.sectionCount || blockIndex < 0 ||
        blockIndex >= BlockCount(entry->size.i32(), info.blockSize))
        return nullptr;
    return info.block + info.firstDigest[i] + blockIndex * int64_t(kDigestSize);
}

// Needs the whole block: `length` must be the block size or, for the last block, what is left. For
// 600000 bytes in blocks of 262144, block 2 is accepted only with 75712 bytes. A digest that
// cannot be computed counts as a mismatch.
bool BlockAsSigned(const SignatureInfo& info, const ManifestEntry* entry, int64_t blockIndex,
                   const uint8_t* bytes, size_t length) {
    const uint8_t* want = BlockDigest(info, entry, blockIndex);
    if (want == nullptr) return false;
    const int64_t from = blockIndex * int64_t(info.blockSize);
    const int64_t size = entry->size.i32();
    if (int64_t(length) != std::min<int64_t>(info.blockSize, size - from)) return false;
    uint8_t got[kDigestSize];
    return DigestOf(bytes, length, got) && sodium_memcmp(got, want, sizeof got) == 0;
}

// For a left-out block this succeeds with a stored length of 0, and the offset is then just where
// the next stored bytes lie. Callers must test the length before they read. On false, neither
// output is written.
bool StoredBlock(const SignatureInfo& info, const ManifestEntry* entry, int64_t blockIndex,
                 uint32_t* storedLength, int64_t* fileOffset) {
    if (!StoredAsBlocks(info) || info.storedAt == nullptr ||
        BlockDigest(info, entry, blockIndex) == nullptr)
        return false;
    // Two different indexes are at work: firstStored gives the section's place in the block's
    // table of lengths, while storedAt is one table over the blocks of all sections and is entered
    // through firstBlock.
    const int64_t i = entry - info.sections;
    *storedLength = U32At(info.block + info.firstStored[i] + 4 * blockIndex);
    *fileOffset = info.storedAt[info.firstBlock[i] + blockIndex];
    return true;
}

namespace {

// The index in digests' order of block `blockIndex` of the section of `entry`, or -1 outside
// flag bit 3 or out of range.
int64_t SourcedIndex(const SignatureInfo& info, const ManifestEntry* entry, int64_t blockIndex) {
    // BlockDigest is called for its checks of the entry and the index, not for the digest. With
    // those passed, firstBlock plus the index is a valid place in each of the tables kept per
    // block.
    if (!HasSources(info) || info.rangeStart == nullptr ||
        BlockDigest(info, entry, blockIndex) == nullptr)
        return -1;
    return info.firstBlock[entry - info.sections] + blockIndex;
}

}  // namespace

// `k` is a place in the write order, and the result is the block to write then, as an index within
// the section. The order table has one entry per block, so SourcedIndex can check a place just as
// it checks a block. Returns -1 past the end.
int64_t WriteOrderAt(const SignatureInfo& info, const ManifestEntry* entry, int64_t k) {
    const int64_t g = SourcedIndex(info, entry, k);
    if (g < 0) return -1;
    return int64_t(U32At(info.block + info.orderAt + 4 * g));
}

// True with an empty list means a block without sources; false means there is no such block or the
// package has no sources at all, and `ranges` is then left as it was. The ranges come in the order
// the block lists them.
bool BlockSources(const SignatureInfo& info, const ManifestEntry* entry, int64_t blockIndex,
                  std::vector<SourceRange>* ranges) {
    const int64_t g = SourcedIndex(info, entry, blockIndex);
    if (g < 0) return false;
    ranges->clear();
    for (int64_t r = info.rangeStart[g]; r < info.rangeStart[g + 1]; ++r)
        ranges->push_back(RangeAt(info.block + info.rangesAt + r * kSourceRangeSize));
    return true;
}

// Null outside a package with sources. For a block that has none of its own, the result is not
// null but points at zeros, as CheckSourcedBlock requires.
const uint8_t* SourceDigest(const SignatureInfo& info, const ManifestEntry* entry,
                            int64_t blockIndex) {
    const int64_t g = SourcedIndex(info, entry, blockIndex);
    return g < 0 ? nullptr : info.block + info.sourceDigestsAt + g * int64_t(kDigestSize);
}

// Points at kWrittenMapBytes bytes inside the block, one bit per sector. A left-out block's map is
// all zero, and bits past a short block's last sector are clear.
const uint8_t* WrittenMap(const SignatureInfo& info, const ManifestEntry* entry,
                          int64_t blockIndex) {
    const int64_t g = SourcedIndex(info, entry, blockIndex);
    return g < 0 ? nullptr : info.block + info.writtenMapsAt + g * int64_t(kWrittenMapBytes);
}

// A left-out block has zeros here, which are a marker and not a digest to compare with.
const uint8_t* KeptDigest(const SignatureInfo& info, const ManifestEntry* entry,
                          int64_t blockIndex) {
    const int64_t g = SourcedIndex(info, entry, blockIndex);
    return g < 0 ? nullptr : info.block + info.keptDigestsAt + g * int64_t(kDigestSize);
}

// Needs no table beside the block itself. For a left-out block it points at zeros, so callers must
// look at the stored length before they compare with it.
const uint8_t* StoredDigest(const SignatureInfo& info, const ManifestEntry* entry,
                            int64_t blockIndex) {
    if (!StoredAsBlocks(info) || BlockDigest(info, entry, blockIndex) == nullptr) return nullptr;
    return info.block + info.firstStoredDigest[entry - info.sections] +
           blockIndex * int64_t(kDigestSize);
}

// Compares bytes read from the package with their signed length and digest before anything
// interprets them. A left-out block always gives false: it has no stored bytes, and its digest
// field is only a marker.
bool StoredAsSigned(const SignatureInfo& info, const ManifestEntry* entry, int64_t blockIndex,
                    const uint8_t* stored, size_t storedLength) {
    uint32_t want = 0;
    int64_t at = 0;
    const uint8_t* digest = StoredDigest(info, entry, blockIndex);
    if (digest == nullptr || !StoredBlock(info, entry, blockIndex, &want, &at) || want == 0 ||
        storedLength != want)
        return false;
    uint8_t got[kDigestSize];
    return DigestOf(stored, storedLength, got) && sodium_memcmp(got, digest, sizeof got) == 0;
}

// The order matters: the expander sees the stored bytes only after they have matched their digest.
// The expanded result is not compared with the block's own digest here; BlockAsSigned does that.
bool ExpandAsSigned(const SignatureInfo& info, const ManifestEntry* entry, int64_t blockIndex,
                    pkgblk::Expander& expander, const uint8_t* stored, size_t storedLength,
                    uint8_t* out, size_t length) {
    return StoredAsSigned(info, entry, blockIndex, stored, storedLength) &&
           expander.Expand(stored, storedLength, out, length);
}

// The writer's counterpart to the check in CheckStoredBlocks: no stored bytes give a digest of
// zeros, where hashing an empty input would give something else and the block would be refused on
// reading.
bool StoredDigestOf(const uint8_t* stored, size_t storedLength, uint8_t out[kDigestSize]) {
    if (storedLength == 0) {
        std::memset(out, 0, kDigestSize);
        return true;
    }
    return DigestOf(stored, storedLength, out);
}

// The length test turns away a name that would not fit the field together with its terminator.
// Names are unique within a block that was read, so the first match is the only one.
const MediumFileEntry* FindMediumFile(const SignatureInfo& info, const char* name) {
    for (int32_t i = 0; i < info.mediumCount && i < kMaxMediumFiles; ++i) {
        if (std::strncmp(info.mediumFiles[i].name, name, kMediumNameSize) == 0 &&
            std::strlen(name) < kMediumNameSize)
            return &info.mediumFiles[i];
    }
    return nullptr;
}

// Compares only as many bytes as the kind's own tag has, so a kind with a shorter tag matches
// whatever follows it, and the first match in the table wins. `tag` is four bytes without a
// terminator. `*kind` is not written when nothing matches.
bool KindOfTag(const char tag[4], ModuleKind* kind) {
    for (const ModuleKindInfo& k : kModuleKinds) {
        if (std::memcmp(tag, k.tag, k.tagLength) == 0) {
            *kind = k.kind;
            return true;
        }
    }
    return false;
}

// The rule both sides share: MakeMediumFileEntry applies it when writing and CheckMediumFiles when
// reading. `why` is set only on refusal, as the end of a sentence that starts with the name. The
// length is passed in so that a zero byte inside the name can be noticed.
bool IsMediumFileName(const char* name, size_t length, const char** why) {
    if (length == 0) {
        *why = "is empty";
    } else if (length > kMediumNameSize - 1) {
        *why = "is longer than 63 characters";
    } else if (std::memchr(name, '\0', length) != nullptr) {
        *why = "holds a zero byte";
    } else if (name[0] == '/') {
        *why = "starts with '/'";
    } else {
        // Goes through the name one component at a time. In "a/../b" the first is 0 to 1, the
        // second 2 to 4, which is ".." and is refused; "..x" is three characters long and passes.
        // Without a further slash `end` is the length, and `at` moves past it to end the loop.
        for (size_t at = 0; at <= length;) {
            const void* slash = std::memchr(name + at, '/', length - at);
            const size_t end = slash ? size_t(static_cast<const char*>(slash) - name) : length;
            if (end - at == 2 && name[at] == '.' && name[at + 1] == '.') {
                *why = "has a '..' component";
                return false;
            }
            at = end + 1;
        }
        return true;
    }
    return false;
}

bool MakeMediumFileEntry(const std::string& name, const uint8_t* bytes, size_t length,
                         MediumFileEntry* entry, std::string* error) {
    const char* why = "";
    if (!IsMediumFileName(name.data(), name.size(), &why)) {
        *error = "the medium file name '" + name + "' " + why;
        return false;
    }
    // Clears the name's whole field before copying, since CheckMediumFiles refuses a name that is
    // not padded with zeros up to its end.
    std::memset(entry, 0, sizeof(*entry));
    std::memcpy(entry->name, name.data(), name.size());
    if (!DigestOf(bytes, length, entry->digest)) {
        *error = "the digest of " + name + " cannot be computed";
        return false;
    }
    return true;
}

// Lays the block out front to back in the order the reader computes its offsets, then signs it. It
// writes the current format and checks none of its inputs against each other, so lengths, digests
// and flags must already agree. An empty vector means that signing failed.
std::vector<uint8_t> EncodeSignatureBlock(
    const uint8_t headerBody[36], int64_t packageLength, uint32_t blockSize,
    const std::vector<ManifestEntry>& sections, const std::vector<uint8_t>& blockDigests,
    const std::vector<MediumFileEntry>& mediumFiles, BlockSigner& signer, uint32_t level,
    uint32_t flags, const std::vector<uint32_t>& storedLengths,
    const std::vector<uint8_t>& storedDigests, const SourcedFields* sourced) {
    BlockHead head;
    std::memcpy(head.magic, kMagic, sizeof(kMagic));
    head.formatVersion.set(kFormatVersion);
    // blockDigests.size() is already a number of bytes, so BlockLength is asked for no digests and
    // the bytes are added to it.
    const int64_t length = BlockLength(int64_t(sections.size()), 0, int64_t(mediumFiles.size())) +
                           int64_t(blockDigests.size());
    head.blockLength.set(static_cast<uint32_t>(length));
    const KeyId id = KeyIdOf(signer.Key());
    std::memcpy(head.keyId, id.bytes, sizeof(head.keyId));
    head.packageLength.set(static_cast<uint32_t>(packageLength));
    head.sectionCount.set(static_cast<uint32_t>(sections.size()));
    std::memcpy(head.headerBody, headerBody, sizeof(head.headerBody));
    head.digestBlockSize.set(blockSize);
    head.mediumCount.set(static_cast<uint32_t>(mediumFiles.size()));
    head.rollbackLevel.set(level);
    head.flags.set(flags);
    // Counts the optional fields for the head's length. Each condition here must match the one
    // that appends the field below, or the length will not fit the contents and ReadSignatureBlock
    // will refuse the block.
    int64_t more = (flags & kFlagStoredAsBlocks) ? 4 * int64_t(storedLengths.size()) : 0;
    if (flags & kFlagStoredDigests) more += int64_t(storedDigests.size());
    // Without the flag, sourced fields that were passed in anyway are dropped here, so the length
    // and the appending below make the same choice.
    if (!(flags & kFlagSources)) sourced = nullptr;
    if (sourced)
        more += 4 * int64_t(sourced->order.size() + sourced->counts.size()) +
                int64_t(sourced->sourceDigests.size() + sourced->writtenMaps.size() +
                        sourced->keptDigests.size()) +
                kSourceRangeSize * int64_t(sourced->ranges.size());
    head.blockLength.set(static_cast<uint32_t>(length + more));

    std::vector<uint8_t> block(reinterpret_cast<const uint8_t*>(&head),
                               reinterpret_cast<const uint8_t*>(&head) + sizeof(head));
    for (const ManifestEntry& e : sections) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&e);
        block.insert(block.end(), p, p + sizeof(e));
    }
    block.insert(block.end(), blockDigests.begin(), blockDigests.end());
    if (flags & kFlagStoredAsBlocks) {
        for (uint32_t n : storedLengths) {
            Le32 v;
            v.set(n);
            const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
            block.insert(block.end(), p, p + sizeof(v));
        }
    }
    if (flags & kFlagStoredDigests)
        block.insert(block.end(), storedDigests.begin(), storedDigests.end());
    if (sourced) {
        // Appends the lowest `bytes` bytes of a value, least significant first, whatever the
        // machine's byte order: put(0x0102, 4) adds 02 01 00 00.
        const auto put = [&block](uint64_t v, int bytes) {
            for (int k = 0; k < bytes; ++k) block.push_back(uint8_t(v >> (8 * k)));
        };
        for (uint32_t v : sourced->order) put(v, 4);
        for (uint32_t v : sourced->counts) put(v, 4);
        block.insert(block.end(), sourced->sourceDigests.begin(), sourced->sourceDigests.end());
        block.insert(block.end(), sourced->writtenMaps.begin(), sourced->writtenMaps.end());
        block.insert(block.end(), sourced->keptDigests.begin(), sourced->keptDigests.end());
        // Eight bytes of offset and four of length, written singly so that no struct padding gets
        // into the block; RangeAt reads them back at 0 and 8.
        for (const SourceRange& r : sourced->ranges) {
            put(r.offset, 8);
            put(r.length, 4);
        }
    }
    for (const MediumFileEntry& e : mediumFiles) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&e);
        block.insert(block.end(), p, p + sizeof(e));
    }
    // Everything up to here is signed, the optional fields and medium entries included. The room
    // for the signature is made first, because growing the vector can move its bytes; the pointers
    // handed to Sign are taken after that.
    const size_t signedLength = block.size();
    block.resize(signedLength + kSignatureSize);
    if (!signer.Sign(block.data(), signedLength, block.data() + signedLength)) return {};
    return block;
}

// For callers that hold the secret key itself: wraps it in a signer that lives for this call, and
// leaves all the encoding to the overload above, so both give the same layout.
std::vector<uint8_t> EncodeSignatureBlock(
    const uint8_t headerBody[36], int64_t packageLength, uint32_t blockSize,
    const std::vector<ManifestEntry>& sections, const std::vector<uint8_t>& blockDigests,
    const std::vector<MediumFileEntry>& mediumFiles, const SecretKey& secret, uint32_t level,
    uint32_t flags, const std::vector<uint32_t>& storedLengths,
    const std::vector<uint8_t>& storedDigests, const SourcedFields* sourced) {
    SecretKeySigner signer(secret);
    return EncodeSignatureBlock(headerBody, packageLength, blockSize, sections, blockDigests,
                                mediumFiles, signer, level, flags, storedLengths, storedDigests,
                                sourced);
}

}  // namespace pkgsig
