// Packages whose blocks are made from the device's bytes, laid out by hand from the format's
// description (not by the tools' builder), so that the reader, the check before writing and the
// tools are each held to the format rather than to one another. Make() takes the regions as the
// device holds them and the new images; a test may change the parts (a lying order, a source
// past the region) and Encode() signs them again as given.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "package/package_builder.h"
#include "package/signature.h"

namespace sourced {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kB = pkgsig::kDigestBlockSize;

struct Section {
    std::string tag;  // "fs", "kn", ...
    int32_t version = 1;
    Bytes base;   // the kind's region as the device holds it, from its first byte
    Bytes image;  // the new image
    // Block indexes in the order they are written; empty: 0, 1, ...
    std::vector<uint32_t> order;
    // Per block index (missing: none), its source ranges in the region. A block with sources is
    // always stored as its frame, even one no shorter than the block (which the reader refuses).
    std::vector<std::vector<pkgsig::SourceRange>> sources;
    // Whether a block without sources that the base holds at its place is left out.
    bool leaveOut = true;
};

// Everything the signature block and the file say, in digests' order.
struct Parts {
    uint32_t flags = 0;
    uint32_t blockSize = kB;
    Bytes headerBody;
    std::vector<pkgsig::ManifestEntry> entries;
    Bytes digests;
    std::vector<uint32_t> stored;
    Bytes storedDigests;
    pkgsig::SourcedFields fields;
    std::vector<Bytes> storedBytes;  // per block in digests' order
};

// Text-like bytes that compress but repeat nowhere: words drawn by a seeded generator.
inline Bytes Text(size_t size, uint32_t seed) {
    static const char* const kWords[] = {
        "block ",  "region ", "sector ", "frame ", "update ", "kernel ", "image ", "device ",
        "source ", "order ",  "write ",  "keep ",  "flag ",   "card ",   "panel ", "bytes\n"};
    Bytes out;
    uint32_t x = seed * 2654435761u + 1;
    while (out.size() < size) {
        x = x * 1664525u + 1013904223u;
        const char* w = kWords[x >> 28];
        out.insert(out.end(), w, w + std::strlen(w));
    }
    out.resize(size);
    return out;
}

inline Bytes Digest(const uint8_t* bytes, size_t n) {
    Bytes d(pkgsig::kDigestSize);
    pkgsig::DigestOf(bytes, n, d.data());
    return d;
}

// One frame of `block`, made against `prefix` when it is not empty.
inline Bytes Frame(const Bytes& block, const Bytes& prefix) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1);
    if (!prefix.empty()) ZSTD_CCtx_refPrefix(c, prefix.data(), prefix.size());
    Bytes out(ZSTD_compressBound(block.size()));
    const size_t n = ZSTD_compress2(c, out.data(), out.size(), block.data(), block.size());
    ZSTD_freeCCtx(c);
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
}

// The bytes of `ranges` in `region`, concatenated (zeros past its end).
inline Bytes SourceBytes(const Bytes& region, const std::vector<pkgsig::SourceRange>& ranges) {
    Bytes out;
    for (const pkgsig::SourceRange& r : ranges) {
        for (uint64_t k = 0; k < r.length; ++k)
            out.push_back(r.offset + k < region.size() ? region[size_t(r.offset + k)] : 0);
    }
    return out;
}

inline Parts Make(const std::vector<Section>& sections) {
    Parts p;
    std::vector<pkgbuild::SectionSpec> specs;
    for (const Section& s : sections) specs.push_back({s.tag, s.version, s.image});
    const Bytes plain = pkgbuild::BuildPackage(specs);
    p.headerBody.assign(plain.begin(), plain.begin() + 36);
    bool leftOut = false;
    for (const Section& s : sections) {
        pkgsig::ManifestEntry e;
        std::memset(&e, 0, sizeof e);
        std::memcpy(e.tag, s.tag.data(), std::min<size_t>(4, s.tag.size()));
        e.version.set(uint32_t(s.version));
        e.size.set(uint32_t(s.image.size()));
        const size_t n = (s.image.size() + kB - 1) / kB;
        Bytes list;
        for (size_t b = 0; b < n; ++b) {
            if (s.order.empty()) p.fields.order.push_back(uint32_t(b));
            const size_t at = b * kB, length = std::min<size_t>(kB, s.image.size() - at);
            const Bytes block(s.image.begin() + long(at), s.image.begin() + long(at + length));
            const Bytes digest = Digest(block.data(), length);
            list.insert(list.end(), digest.begin(), digest.end());
            const std::vector<pkgsig::SourceRange> ranges =
                b < s.sources.size() ? s.sources[b] : std::vector<pkgsig::SourceRange>{};
            // The written map: the sectors whose new bytes the base does not hold.
            Bytes map(pkgsig::kWrittenMapBytes, 0);
            Bytes kept;
            for (size_t j = 0; j * 512 < length; ++j) {
                const size_t from = at + j * 512, to = std::min(at + length, from + 512);
                const bool same =
                    to <= s.base.size() &&
                    std::memcmp(s.base.data() + from, s.image.data() + from, to - from) == 0;
                if (same)
                    kept.insert(kept.end(), s.image.begin() + long(from),
                                s.image.begin() + long(to));
                else
                    map[j / 8] |= uint8_t(1u << (j % 8));
            }
            const bool held =
                ranges.empty() && s.leaveOut && kept.size() == length && s.tag != "oem";
            Bytes stored;
            if (!held) {
                stored = Frame(block, SourceBytes(s.base, ranges));
                if (ranges.empty() && (stored.empty() || stored.size() >= length)) stored = block;
            }
            leftOut = leftOut || held;
            p.stored.push_back(uint32_t(stored.size()));
            const Bytes storedDigest = held ? Bytes(32, 0)
                                       : stored.size() == length
                                           ? digest
                                           : Digest(stored.data(), stored.size());
            p.storedDigests.insert(p.storedDigests.end(), storedDigest.begin(), storedDigest.end());
            p.storedBytes.push_back(stored);
            p.fields.counts.push_back(uint32_t(ranges.size()));
            const Bytes sourceDigest = ranges.empty() ? Bytes(32, 0) : [&] {
                const Bytes src = SourceBytes(s.base, ranges);
                return Digest(src.data(), src.size());
            }();
            p.fields.sourceDigests.insert(p.fields.sourceDigests.end(), sourceDigest.begin(),
                                          sourceDigest.end());
            if (held) map.assign(map.size(), 0);
            p.fields.writtenMaps.insert(p.fields.writtenMaps.end(), map.begin(), map.end());
            const Bytes keptDigest =
                held || kept.empty() ? Bytes(32, 0) : Digest(kept.data(), kept.size());
            p.fields.keptDigests.insert(p.fields.keptDigests.end(), keptDigest.begin(),
                                        keptDigest.end());
            p.fields.ranges.insert(p.fields.ranges.end(), ranges.begin(), ranges.end());
        }
        for (uint32_t b : s.order) p.fields.order.push_back(b);
        const Bytes entryDigest = Digest(list.data(), list.size());
        std::memcpy(e.digest, entryDigest.data(), pkgsig::kDigestSize);
        p.entries.push_back(e);
        p.digests.insert(p.digests.end(), list.begin(), list.end());
    }
    p.flags = pkgsig::kFlagStoredAsBlocks | pkgsig::kFlagStoredDigests | pkgsig::kFlagSources |
              (leftOut ? pkgsig::kFlagDelta : 0);
    return p;
}

// Gives block `g` (in digests' order) one more source range, after its others; its digests
// and stored bytes stay as they are.
inline void AddRange(Parts* p, size_t g, pkgsig::SourceRange range) {
    size_t at = 0;
    for (size_t k = 0; k <= g; ++k) at += p->fields.counts[k];
    p->fields.ranges.insert(p->fields.ranges.begin() + long(at), range);
    ++p->fields.counts[g];
}

// The package file of the parts: the header, the block, the guard head and each section's
// stored blocks in its write order (in index order where the order is not a permutation), the
// data offsets and the package length as they then are.
inline Bytes Encode(Parts p, const pkgsig::SecretKey& key) {
    const int64_t ranges = int64_t(p.fields.ranges.size());
    const int64_t length = pkgsig::BlockLength(int64_t(p.entries.size()), int64_t(p.stored.size()),
                                               0, pkgsig::kFormatVersion, true, true, ranges);
    Bytes data;
    const int64_t first = 40 + length + 12;
    size_t g = 0;
    for (pkgsig::ManifestEntry& e : p.entries) {
        const size_t n = (size_t(e.size.u32()) + kB - 1) / kB;
        e.dataOffset.set(uint32_t(first + int64_t(data.size())));
        std::vector<uint32_t> order(p.fields.order.begin() + long(g),
                                    p.fields.order.begin() + long(g + n));
        std::vector<bool> seen(n, false);
        bool permutation = true;
        for (uint32_t b : order) {
            permutation = permutation && b < n && !seen[b];
            if (b < n) seen[b] = true;
        }
        for (size_t k = 0; k < n; ++k) {
            const Bytes& stored = p.storedBytes[g + (permutation ? order[k] : k)];
            data.insert(data.end(), stored.begin(), stored.end());
        }
        g += n;
    }
    const Bytes block = pkgsig::EncodeSignatureBlock(
        p.headerBody.data(), first + int64_t(data.size()), p.blockSize, p.entries, p.digests, {},
        key, 0, p.flags, p.stored, p.storedDigests, &p.fields);
    Bytes out(p.headerBody.begin(), p.headerBody.end());
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(block.size() >> (8 * i)));
    out.insert(out.end(), block.begin(), block.end());
    pkgbuild::AppendSectionHead(out, std::string(pkgfmt::kStoredGuardTag, 4),
                                pkgfmt::kStoredGuardVersion, pkgfmt::kStoredGuardSize);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

}  // namespace sourced
