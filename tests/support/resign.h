// A signed package's signature block taken apart, changed and signed again: a valid signature
// over a block that may lie, for the tests that attack the check.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "package/signature.h"

namespace resign {

using Bytes = std::vector<uint8_t>;

struct Parts {
    uint32_t level = 0;  // format 3's; the block signed again is of format 3
    uint32_t flags = 0;
    uint32_t blockSize;
    std::vector<pkgsig::ManifestEntry> entries;
    Bytes digests;                 // every section's block digests, one after the other
    std::vector<uint32_t> stored;  // with flag bit 0: every block's stored length, in that order
    Bytes storedDigests;           // with flag bit 2: every block's stored bytes' digest
    std::vector<pkgsig::MediumFileEntry> medium;
};

inline uint32_t Le32At(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

// The package with its block's parts as `change` leaves them, signed again with `key`. The
// data offsets move with the block's length, as the signer's do.
inline Bytes Resign(const Bytes& signedBytes, const std::function<void(Parts&)>& change,
                    const pkgsig::SecretKey& key) {
    constexpr size_t kBlock = 40;
    const uint32_t format = Le32At(signedBytes, kBlock + 8);
    const size_t kEntries = kBlock + size_t(pkgsig::HeadLength(format));
    Parts p;
    if (format == pkgsig::kFormatVersion) {
        p.level = Le32At(signedBytes, kBlock + 76);
        p.flags = Le32At(signedBytes, kBlock + 80);
    }
    const uint32_t count = Le32At(signedBytes, kBlock + 28);
    const uint32_t files = Le32At(signedBytes, kBlock + 72);
    const size_t length = Le32At(signedBytes, kBlock + 12);
    p.blockSize = Le32At(signedBytes, kBlock + 68);
    p.entries.resize(count);
    std::memcpy(p.entries.data(), signedBytes.data() + kEntries, count * 48);
    const size_t digestsAt = kEntries + count * 48;
    const size_t mediumAt = kBlock + length - 64 - files * 96;
    // Images stored block by block: the digests, then a stored length for each, then (flag bit
    // 2) a digest of each one's stored bytes.
    const bool stored = (p.flags & pkgsig::kFlagStoredAsBlocks) != 0;
    const bool storedDigests = (p.flags & pkgsig::kFlagStoredDigests) != 0;
    const size_t perBlock =
        pkgsig::kDigestSize + (stored ? 4 : 0) + (storedDigests ? pkgsig::kDigestSize : 0);
    const size_t blocks = (mediumAt - digestsAt) / perBlock;
    const size_t digestsEnd = digestsAt + blocks * pkgsig::kDigestSize;
    p.digests.assign(signedBytes.begin() + digestsAt, signedBytes.begin() + digestsEnd);
    const size_t lengthsEnd = stored ? digestsEnd + 4 * blocks : digestsEnd;
    for (size_t at = digestsEnd; at < lengthsEnd; at += 4)
        p.stored.push_back(Le32At(signedBytes, at));
    if (storedDigests)
        p.storedDigests.assign(signedBytes.begin() + lengthsEnd, signedBytes.begin() + mediumAt);
    p.medium.resize(files);
    if (files > 0) std::memcpy(p.medium.data(), signedBytes.data() + mediumAt, files * 96);
    change(p);
    const int64_t shift =
        pkgsig::BlockLength(int64_t(p.entries.size()), 0, int64_t(p.medium.size())) +
        int64_t(p.digests.size()) +
        ((p.flags & pkgsig::kFlagStoredAsBlocks) ? 4 * int64_t(p.stored.size()) : 0) +
        ((p.flags & pkgsig::kFlagStoredDigests) ? int64_t(p.storedDigests.size()) : 0) -
        int64_t(length);
    for (pkgsig::ManifestEntry& e : p.entries)
        e.dataOffset.set(uint32_t(int64_t(e.dataOffset.u32()) + shift));
    const Bytes block = pkgsig::EncodeSignatureBlock(
        signedBytes.data(), int64_t(Le32At(signedBytes, kBlock + 24)) + shift, p.blockSize,
        p.entries, p.digests, p.medium, key, p.level, p.flags, p.stored, p.storedDigests);
    Bytes out(signedBytes.begin(), signedBytes.begin() + kBlock);
    const uint32_t n = uint32_t(block.size());
    for (int i = 0; i < 4; ++i) out[36 + i] = uint8_t(n >> (8 * i));
    out.insert(out.end(), block.begin(), block.end());
    out.insert(out.end(), signedBytes.begin() + kBlock + Le32At(signedBytes, 36),
               signedBytes.end());
    return out;
}

// The package signed again in format 2, as packages were signed before there were levels (no
// level, no flags, the manifest at byte 76): the same sections, 8 bytes earlier.
inline Bytes AsFormat2(const Bytes& signedBytes, const pkgsig::SecretKey& key) {
    constexpr size_t kBlock = 40, kLevel = 76, kMore = 8;
    auto put = [](Bytes& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
    };
    const uint32_t length = Le32At(signedBytes, kBlock + 12);
    const uint32_t count = Le32At(signedBytes, kBlock + 28);
    Bytes block(signedBytes.begin() + kBlock, signedBytes.begin() + kBlock + length - 64);
    block.erase(block.begin() + kLevel, block.begin() + kLevel + kMore);
    put(block, 8, pkgsig::kOldFormatVersion);
    put(block, 12, length - kMore);
    put(block, 24, Le32At(block, 24) - kMore);
    for (uint32_t i = 0; i < count; ++i)
        put(block, kLevel + 48 * i + 12, Le32At(block, kLevel + 48 * i + 12) - kMore);
    pkgsig::SecretKeySigner signer(key);
    uint8_t signature[pkgsig::kSignatureSize];
    if (!signer.Sign(block.data(), block.size(), signature)) return {};
    Bytes out(signedBytes.begin(), signedBytes.begin() + kBlock);
    put(out, 36, length - kMore);
    out.insert(out.end(), block.begin(), block.end());
    out.insert(out.end(), signature, signature + sizeof signature);
    out.insert(out.end(), signedBytes.begin() + kBlock + length, signedBytes.end());
    return out;
}

}  // namespace resign
