// Signing a package with its images stored block by block: each block compressed (or kept
// raw when that does not shrink it), and in a delta left out where the base holds it.
#include <sys/types.h>
#include <zstd.h>

#include <cstring>
#include <memory>
#include <string>

#include "package/block_codec.h"
#include "package/signature.h"
#include "package/signature_internal.h"

namespace pkgsig {

using namespace detail;

namespace {

struct FileCloser {
    void operator()(FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using TempFile = std::unique_ptr<FILE, FileCloser>;

// A zero length succeeds without using bytes, which may be null when it comes from an empty
// vector.
bool WriteAll(FILE* out, const void* bytes, size_t length) {
    return length == 0 || std::fwrite(bytes, 1, length, out) == length;
}

// One frame of the block made against `prefix`, as the layout says: a new context, only the
// level and the content size flag set. Empty when the library fails.
std::vector<uint8_t> PrefixFrame(const uint8_t* block, size_t length, int level,
                                 const std::vector<uint8_t>& prefix) {
    std::vector<uint8_t> frame(ZSTD_compressBound(length));
    ZSTD_CCtx* c = ZSTD_createCCtx();
    if (c == nullptr) return {};
    size_t n = ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
    if (!ZSTD_isError(n)) n = ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1);
    if (!ZSTD_isError(n)) n = ZSTD_CCtx_refPrefix(c, prefix.data(), prefix.size());
    if (!ZSTD_isError(n)) n = ZSTD_compress2(c, frame.data(), frame.size(), block, length);
    ZSTD_freeCCtx(c);
    if (ZSTD_isError(n)) return {};
    frame.resize(n);
    return frame;
}

// Whether `frame` expands against `prefix` to exactly the n bytes of `block`.
bool ExpandsTo(const std::vector<uint8_t>& frame, const std::vector<uint8_t>& prefix,
               const uint8_t* block, size_t n) {
    if (ZSTD_getFrameContentSize(frame.data(), frame.size()) != n) return false;
    std::vector<uint8_t> out(n);
    ZSTD_DCtx* d = ZSTD_createDCtx();
    if (d == nullptr) return false;
    size_t r = ZSTD_DCtx_refPrefix(d, prefix.data(), prefix.size());
    if (!ZSTD_isError(r)) r = ZSTD_decompressDCtx(d, out.data(), n, frame.data(), frame.size());
    ZSTD_freeDCtx(d);
    return !ZSTD_isError(r) && r == n && std::memcmp(out.data(), block, n) == 0;
}

// What a sourced section adds, per block in index order, and where its stored bytes lie in
// the file of stored blocks.
struct SourcedSection {
    std::vector<uint32_t> order;
    std::vector<int64_t> tempAt;
};

// A sourced section's blocks walked in write order: no source may read a sector written by
// its block or one before it. `maps` holds the section's written maps, `ranges` its blocks'
// ranges. A bit per sector of the section.
bool KeepsOrderRule(const std::vector<uint32_t>& order, const uint8_t* maps,
                    const std::vector<std::vector<SourceRange>>& ranges, int64_t size,
                    int64_t* badBlock) {
    const int64_t sectors = (size + kSectorSize - 1) / kSectorSize;
    std::vector<bool> written(size_t(sectors), false);
    for (uint32_t b : order) {
        const uint8_t* map = maps + size_t(b) * kWrittenMapBytes;
        for (int64_t j = 0; j < kSectorsPerBlock; ++j) {
            if (SectorWritten(map, j)) written[size_t(int64_t(b) * kSectorsPerBlock + j)] = true;
        }
        for (const SourceRange& r : ranges[b]) {
            const uint64_t first = r.offset / uint64_t(kSectorSize);
            const uint64_t last = (r.offset + r.length - 1) / uint64_t(kSectorSize);
            for (uint64_t s = first; s <= last && s < uint64_t(sectors); ++s) {
                if (written[size_t(s)]) {
                    *badBlock = b;
                    return false;
                }
            }
        }
    }
    return true;
}

}  // namespace

namespace {

// One block of a sourced section of `kind` (`block`, `n` bytes, index `b`): its
// written map and kept digest from the base, left out when the base holds it at its place
// (never the OEM info's), else stored with the planner's sources as one frame against them
// (or, with none, as one frame alone or raw); its fields appended and its stored bytes written
// to `temp`.
bool StoreSourcedBlock(const StoreOptions& options, SectionSources& plan, ModuleKind kind,
                       int64_t b, const uint8_t* block, size_t n, bool hasBase, uint64_t baseSize,
                       bool oem, FILE* temp, int64_t* tempAt, SourcedFields* fields,
                       std::vector<uint32_t>* stored, std::vector<uint8_t>* storedDigests,
                       SourcedSection* section, bool* leftOut, std::string* error) {
    const uint64_t place = uint64_t(b) * kDigestBlockSize;
    // What the base holds at the block's place (as far as it goes).
    std::vector<uint8_t> held;
    if (hasBase && place < baseSize) {
        held.resize(size_t(std::min<uint64_t>(n, baseSize - place)));
        if (!options.readBase(kind, place, held.data(), held.size())) {
            *error = "the base's bytes cannot be read";
            return false;
        }
    }
    uint8_t map[kWrittenMapBytes] = {};
    Digest kept;
    bool anyKept = false, anyWritten = false;
    for (size_t j = 0; j * size_t(kSectorSize) < n; ++j) {
        const size_t from = j * size_t(kSectorSize);
        const size_t length = std::min(size_t(kSectorSize), n - from);
        const bool same = from + length <= held.size() &&
                          std::memcmp(held.data() + from, block + from, length) == 0;
        if (same) {
            anyKept = true;
            if (!kept.Update(block + from, length)) {
                *error = "a digest cannot be made";
                return false;
            }
        } else {
            anyWritten = true;
            map[j / 8] |= uint8_t(1u << (j % 8));
        }
    }
    const uint8_t zeros[kDigestSize] = {};
    if (!anyWritten && !oem) {
        // Held at its place: left out, nothing else said of it.
        stored->push_back(0);
        storedDigests->insert(storedDigests->end(), zeros, zeros + kDigestSize);
        fields->counts.push_back(0);
        fields->sourceDigests.insert(fields->sourceDigests.end(), zeros, zeros + kDigestSize);
        fields->writtenMaps.insert(fields->writtenMaps.end(), kWrittenMapBytes, 0);
        fields->keptDigests.insert(fields->keptDigests.end(), zeros, zeros + kDigestSize);
        *leftOut = true;
        plan.ranges[size_t(b)].clear();
        return true;
    }
    uint8_t keptDigest[kDigestSize] = {};
    if (anyKept && !kept.Final(keptDigest)) {
        *error = "a digest cannot be made";
        return false;
    }
    std::vector<SourceRange> ranges = oem ? std::vector<SourceRange>() : plan.ranges[size_t(b)];
    uint64_t total = 0;
    for (const SourceRange& r : ranges) {
        if (r.length == 0 || r.offset > baseSize || r.length > baseSize - r.offset) {
            *error = "a source range of block " + std::to_string(b) +
                     " does not lie in the base's bytes";
            return false;
        }
        total += r.length;
    }
    if (int64_t(ranges.size()) > kMaxSourcesPerBlock || total > uint64_t(kMaxSourceBytes)) {
        *error = "block " + std::to_string(b) + " has more sources than a block may have";
        return false;
    }
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> prefix;
    if (!ranges.empty()) {
        prefix.resize(size_t(total));
        size_t at = 0;
        for (const SourceRange& r : ranges) {
            if (!options.readBase(kind, r.offset, prefix.data() + at, r.length)) {
                *error = "the base's bytes cannot be read";
                return false;
            }
            at += r.length;
        }
        bytes = plan.frames[size_t(b)];
        // A frame the planner made is taken only when it expands, against the prefix, to the
        // block: what a device would refuse (-27) is made again here.
        if (!bytes.empty() && !ExpandsTo(bytes, prefix, block, n)) bytes.clear();
        if (bytes.empty()) bytes = PrefixFrame(block, n, options.level, prefix);
        // A frame against sources is one frame shorter than the block; otherwise none.
        if (bytes.empty() || bytes.size() >= n) {
            ranges.clear();
            prefix.clear();
        }
    }
    if (ranges.empty()) {
        // The planner's frame made alone (it gave no sources), when it expands to the block,
        // is the one pkgblk::Compress makes; otherwise it is made here.
        const std::vector<uint8_t>& given = plan.frames[size_t(b)];
        if (!oem && plan.ranges[size_t(b)].empty() && !given.empty() && given.size() < n &&
            ExpandsTo(given, {}, block, n)) {
            bytes = given;
        } else if (!pkgblk::Compress(block, n, options.level, &bytes)) {
            *error = "a block cannot be compressed";
            return false;
        }
    }
    plan.ranges[size_t(b)] = ranges;
    uint8_t sourceDigest[kDigestSize] = {};
    uint8_t digestOfStored[kDigestSize];
    if ((!ranges.empty() && !DigestOf(prefix.data(), prefix.size(), sourceDigest)) ||
        !StoredDigestOf(bytes.data(), bytes.size(), digestOfStored)) {
        *error = "a digest cannot be made";
        return false;
    }
    if (!WriteAll(temp, bytes.data(), bytes.size())) {
        *error = "the stored blocks cannot be written";
        return false;
    }
    section->tempAt[size_t(b)] = *tempAt;
    *tempAt += int64_t(bytes.size());
    stored->push_back(uint32_t(bytes.size()));
    storedDigests->insert(storedDigests->end(), digestOfStored, digestOfStored + kDigestSize);
    fields->counts.push_back(uint32_t(ranges.size()));
    fields->sourceDigests.insert(fields->sourceDigests.end(), sourceDigest,
                                 sourceDigest + kDigestSize);
    fields->writtenMaps.insert(fields->writtenMaps.end(), map, map + kWrittenMapBytes);
    fields->keptDigests.insert(fields->keptDigests.end(), keptDigest, keptDigest + kDigestSize);
    fields->ranges.insert(fields->ranges.end(), ranges.begin(), ranges.end());
    return true;
}

}  // namespace

bool StorePackage(FILE* in, FILE* out, BlockSigner& signer, const StoreOptions& options,
                  std::string* error, const std::vector<MediumFileEntry>& mediumFiles,
                  uint32_t blockSize, uint32_t level) {
    Unsigned plain;
    if (!ReadUnsigned(in, mediumFiles, blockSize, &plain, error)) return false;
    const pkgfmt::Header& header = plain.header;
    const Walked* walked = plain.walked.get();

    // The stored blocks go to a file of their own first: the block before them says how long
    // each is. One block in memory at a time.
    TempFile blocks(std::tmpfile());
    if (!blocks) {
        *error = "no temporary file for the stored blocks";
        return false;
    }
    std::vector<ManifestEntry> sections(walked->sections, walked->sections + walked->count);
    std::vector<uint8_t> digests;
    std::vector<uint32_t> stored;
    std::vector<uint8_t> storedDigests;  // of each block's stored bytes, as the card holds them
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[blockSize]);
    std::vector<uint8_t> frame;
    bool leftOut = false;
    const bool sourced = options.delta && options.planner != nullptr;
    if (sourced && blockSize != kDigestBlockSize) {
        *error = "blocks made from the device's bytes need a block size of " +
                 std::to_string(kDigestBlockSize);
        return false;
    }
    SourcedFields fields;
    std::vector<SourcedSection> sourcedSections;
    int64_t tempAt = 0;
    for (ManifestEntry& e : sections) {
        ModuleKind kind;
        KindOfTag(e.tag, &kind);
        const std::vector<uint8_t>& base = options.baseDigests[static_cast<int>(kind)];
        SectionDigest digest(blockSize);
        const int64_t size = e.size.i32();
        const int64_t count = BlockCount(size, blockSize);
        // A sourced section: the planner's order and sources, checked here before they are
        // written into a block the device trusts.
        const bool hasBase = sourced && options.hasBase[static_cast<int>(kind)];
        const uint64_t baseSize = hasBase ? options.baseSize[static_cast<int>(kind)] : 0;
        const bool oem = kind == ModuleKind::kOEMInfo;
        SectionSources plan;
        if (sourced) {
            if (hasBase && !oem && count > 0 &&
                !options.planner->PlanSection(kind, in, e.dataOffset.i32(), size, &plan, error))
                return false;
            if (plan.order.empty())
                for (int64_t b = 0; b < count; ++b) plan.order.push_back(uint32_t(b));
            std::vector<bool> seen(size_t(count), false);
            bool good = int64_t(plan.order.size()) == count &&
                        (plan.ranges.empty() || int64_t(plan.ranges.size()) == count) &&
                        (plan.frames.empty() || int64_t(plan.frames.size()) == count);
            for (size_t k = 0; good && k < plan.order.size(); ++k) {
                good = plan.order[k] < uint64_t(count) && !seen[plan.order[k]];
                if (good) seen[plan.order[k]] = true;
            }
            if (!good) {
                *error =
                    "the plan of the blocks made from the device's bytes is not one of the "
                    "section's blocks";
                return false;
            }
            plan.ranges.resize(size_t(count));
            plan.frames.resize(size_t(count));
            sourcedSections.push_back({plan.order, std::vector<int64_t>(size_t(count), -1)});
        }
        const size_t firstMap = fields.writtenMaps.size();
        if (fseeko(in, off_t(e.dataOffset.i32()), SEEK_SET) != 0) {
            *error = "the package cannot be read";
            return false;
        }
        for (int64_t b = 0, done = 0; done < size; ++b) {
            const size_t n = size_t(size - done < int64_t(blockSize) ? size - done : blockSize);
            if (std::fread(buffer.get(), 1, n, in) != n || !digest.Update(buffer.get(), n)) {
                *error = "the package cannot be read";
                return false;
            }
            done += int64_t(n);
            uint8_t mine[kDigestSize];
            if (!DigestOf(buffer.get(), n, mine)) {
                *error = "a digest cannot be made";
                return false;
            }
            if (sourced) {
                if (!StoreSourcedBlock(options, plan, kind, b, buffer.get(), n, hasBase, baseSize,
                                       oem, blocks.get(), &tempAt, &fields, &stored, &storedDigests,
                                       &sourcedSections.back(), &leftOut, error))
                    return false;
                continue;
            }
            // A delta leaves out a block the base holds with the same bytes at the same place;
            // never the OEM info's, whose bytes the run's project comparison reads.
            if (options.delta && kind != ModuleKind::kOEMInfo &&
                size_t(b + 1) * kDigestSize <= base.size() &&
                std::memcmp(base.data() + size_t(b) * kDigestSize, mine, kDigestSize) == 0) {
                stored.push_back(0);
                storedDigests.insert(storedDigests.end(), kDigestSize, 0);
                leftOut = true;
                continue;
            }
            if (!pkgblk::Compress(buffer.get(), n, options.level, &frame)) {
                *error = "a block cannot be compressed";
                return false;
            }
            if (!WriteAll(blocks.get(), frame.data(), frame.size())) {
                *error = "the stored blocks cannot be written";
                return false;
            }
            stored.push_back(uint32_t(frame.size()));
            uint8_t digestOfStored[kDigestSize];
            if (!StoredDigestOf(frame.data(), frame.size(), digestOfStored)) {
                *error = "a digest cannot be made";
                return false;
            }
            storedDigests.insert(storedDigests.end(), digestOfStored, digestOfStored + kDigestSize);
        }
        if (sourced) {
            int64_t bad = -1;
            if (!KeepsOrderRule(plan.order, fields.writtenMaps.data() + firstMap, plan.ranges, size,
                                &bad)) {
                *error =
                    "the plan of the blocks made from the device's bytes breaks the order "
                    "rule (block " +
                    std::to_string(bad) + ")";
                return false;
            }
            for (uint32_t b : plan.order) fields.order.push_back(b);
        }
        if (!digest.Final(e.digest)) {
            *error = "a digest cannot be made";
            return false;
        }
        digests.insert(digests.end(), digest.BlockDigests().begin(), digest.BlockDigests().end());
    }

    // Where each section's stored blocks start: right after the guard, one after the other.
    const int64_t extension =
        BlockLength(int64_t(sections.size()), int64_t(stored.size()), int64_t(mediumFiles.size()),
                    kFormatVersion, true, sourced, int64_t(fields.ranges.size()));
    if (sourced && int64_t(fields.ranges.size()) > kMaxSources) {
        *error = "the blocks made from the device's bytes have more than " +
                 std::to_string(kMaxSources) + " source ranges";
        return false;
    }
    int64_t at = kHeaderSize + extension + kHeadSize;
    size_t next = 0;
    for (ManifestEntry& e : sections) {
        e.dataOffset.set(uint32_t(at));
        for (int64_t b = 0; b < BlockCount(e.size.i32(), blockSize); ++b) at += stored[next++];
    }
    if (at > pkgfmt::kMaxPackageSize) {
        *error = "the stored package would be 2 GiB or larger";
        return false;
    }
    const uint32_t flags = kFlagStoredAsBlocks | kFlagStoredDigests | (leftOut ? kFlagDelta : 0) |
                           (sourced ? kFlagSources : 0);
    const std::vector<uint8_t> block =
        EncodeSignatureBlock(header.body, at, blockSize, sections, digests, mediumFiles, signer,
                             level, flags, stored, storedDigests, sourced ? &fields : nullptr);
    if (block.empty()) {
        *error = "the signature cannot be made";
        return false;
    }
    pkgfmt::Header newHeader = header;
    newHeader.extensionLength.set(static_cast<uint32_t>(block.size()));
    pkgfmt::SectionHead guard;
    std::memcpy(guard.tag, pkgfmt::kStoredGuardTag, sizeof(guard.tag));
    guard.version.set(uint32_t(pkgfmt::kStoredGuardVersion));
    guard.size.set(uint32_t(pkgfmt::kStoredGuardSize));
    bool ok = WriteAll(out, &newHeader, sizeof(newHeader)) &&
              WriteAll(out, block.data(), block.size()) && WriteAll(out, &guard, sizeof(guard));
    if (sourced) {
        // Each section's stored blocks in its write order.
        size_t first = 0;
        for (const SourcedSection& section : sourcedSections) {
            for (uint32_t b : section.order) {
                const int64_t from = section.tempAt[b];
                const uint32_t length = stored[first + b];
                if (!ok || length == 0) continue;
                ok = fseeko(blocks.get(), off_t(from), SEEK_SET) == 0 &&
                     std::fread(buffer.get(), 1, length, blocks.get()) == length &&
                     WriteAll(out, buffer.get(), length);
            }
            first += section.order.size();
        }
    } else {
        std::rewind(blocks.get());
        for (size_t got; ok && (got = std::fread(buffer.get(), 1, blockSize, blocks.get())) > 0;)
            ok = WriteAll(out, buffer.get(), got);
    }
    if (!ok || std::ferror(blocks.get())) {
        *error = "the stored package cannot be written";
        return false;
    }
    return true;
}

std::vector<uint8_t> StorePackageBytes(const std::vector<uint8_t>& package, BlockSigner& signer,
                                       const StoreOptions& options, std::string* error,
                                       const std::vector<MediumFileEntry>& mediumFiles,
                                       uint32_t blockSize, uint32_t level) {
    std::vector<uint8_t> copy = package;
    copy.push_back(0);  // fmemopen needs a buffer even for an empty package
    FILE* in = fmemopen(copy.data(), package.size(), "rb");
    TempFile out(std::tmpfile());
    if (in == nullptr || !out) {
        if (in != nullptr) std::fclose(in);
        *error = "no memory";
        return {};
    }
    const bool ok =
        StorePackage(in, out.get(), signer, options, error, mediumFiles, blockSize, level);
    // Closed before the result is looked at, so both outcomes release it; out closes itself.
    std::fclose(in);
    if (!ok) return {};
    // out was written from its start, so its position is the length, which has to be taken before
    // rewinding.
    std::vector<uint8_t> bytes(size_t(ftello(out.get())));
    std::rewind(out.get());
    if (!bytes.empty() && std::fread(bytes.data(), 1, bytes.size(), out.get()) != bytes.size()) {
        *error = "the stored package cannot be read back";
        return {};
    }
    return bytes;
}

}  // namespace pkgsig
