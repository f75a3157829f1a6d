// The signature check on arbitrary bytes. Each input is checked twice: as it is, against the
// test key (the seeds signed with it pass), and with its block signed afresh by
// a key of the target's own, so that the checks behind the signature (the manifest against
// the section table, the digests, a format 3 block's flags and level) are reached too. Whatever the
// bytes, the check ends with one of its codes, and a package it calls good has every section of its
// table, byte for byte, as the manifest and its block digests say (images stored block by block:
// every stored block's stored bytes are as signed, and each frame one of its block's length).
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "package/block_codec.h"
#include "package/signature.h"
#include "platform/results.h"

namespace {

// The test key's public half (tests/data/keys/test-only-DO-NOT-SHIP.pub).
const pkgsig::PublicKey kTestKey = {{0x6f, 0xdb, 0x6f, 0x10, 0xf4, 0x54, 0x85, 0x57,
                                     0x3e, 0x1c, 0x37, 0x82, 0x52, 0x5c, 0x0d, 0x36,
                                     0xc8, 0xc8, 0x2a, 0x21, 0x42, 0x9d, 0x2f, 0xc1,
                                     0x9c, 0xda, 0x2e, 0xb1, 0x34, 0xf2, 0x5a, 0x01}};
pkgsig::SecretKey g_own;
pkgsig::PublicKey g_ownPublic;

int Check(std::vector<uint8_t>& bytes, size_t size, const pkgsig::PublicKey& key,
          pkgsig::SignatureInfo* info) {
    bytes.push_back(0);
    FILE* stream = fmemopen(bytes.data(), size, "rb");
    bytes.pop_back();
    if (stream == nullptr) return 0;
    const int rc = pkgsig::VerifyPackage(stream, &key, 1, info);
    std::fclose(stream);
    FUZZ_CHECK(rc == res::kOk || (rc <= res::kUnsigned && rc >= res::kBadSignature), "code %d", rc);
    FUZZ_CHECK(std::memchr(info->reason, '\n', sizeof(info->reason)) == nullptr,
               "reason of more than one line");
    return rc;
}

uint32_t Le32At(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A package found good whose images are stored block by block: every stored block lies in the
// file, its stored bytes as signed and, a frame, one frame of its block's length; a block is left
// out only of a delta, never of the OEM info.
void ExpectStored(const pkgsig::SignatureInfo& info, const uint8_t* data, size_t size) {
    pkgblk::Expander expander;
    FUZZ_CHECK(expander.Ok(), "no expander");
    std::vector<uint8_t> block(info.blockSize);
    for (int32_t i = 0; i < info.sectionCount; ++i) {
        const pkgsig::ManifestEntry& e = info.sections[i];
        const int64_t length = e.size.i32();
        for (int64_t b = 0; b < pkgsig::BlockCount(length, info.blockSize); ++b) {
            uint32_t stored = 0;
            int64_t at = 0;
            FUZZ_CHECK(pkgsig::StoredBlock(info, &e, b, &stored, &at), "entry %d: no block %lld", i,
                       (long long)b);
            if (stored == 0) {
                ModuleKind kind;
                FUZZ_CHECK(pkgsig::LeavesBlocksOut(info), "entry %d: left out of no delta", i);
                FUZZ_CHECK(!pkgsig::KindOfTag(e.tag, &kind) || kind != ModuleKind::kOEMInfo,
                           "the OEM info left out");
                continue;
            }
            FUZZ_CHECK(at >= 52 && at + int64_t(stored) <= int64_t(size),
                       "entry %d: block %lld outside the file", i, (long long)b);
            const size_t n = size_t(pkgsig::BlockLengthAt(info, length, b));
            FUZZ_CHECK(pkgsig::StoredAsSigned(info, &e, b, data + at, stored),
                       "entry %d: block %lld: stored bytes not as signed", i, (long long)b);
            FUZZ_CHECK(stored == n || pkgblk::IsFrameOf(data + at, stored, n),
                       "entry %d: block %lld: not one frame of its length", i, (long long)b);
            // What the frame expands to is the signer's word, checked by the writer before each
            // write; here it is only expanded, for what the expander does with signed bytes.
            (void)(pkgsig::ExpandAsSigned(info, &e, b, expander, data + at, stored, block.data(),
                                          n) &&
                   pkgsig::BlockAsSigned(info, &e, b, block.data(), n));
        }
    }
}

// The input's bytes as a region, for the check before writing.
struct BytesRegion : pkgsig::RegionReader {
    const uint8_t* data;
    size_t size;
    BytesRegion(const uint8_t* d, size_t n) : data(d), size(n) {}
    int64_t Read(int64_t at, uint8_t* out, size_t n) override {
        if (at < 0 || uint64_t(at) >= size) return 0;
        n = std::min(n, size - size_t(at));
        std::memcpy(out, data + at, n);
        return int64_t(n);
    }
    int64_t Size() override { return int64_t(size); }
};

// A package found good whose blocks are made from the device's bytes: each section's blocks lie
// in the file in its write order, a permutation; a block with sources is a frame and not the
// OEM info's, every range within 2^40 and the limits; no range reads a sector its block or one
// written before it writes; and the check before writing, over any bytes, ends with one of its
// codes.
void ExpectSourced(const pkgsig::SignatureInfo& info, const uint8_t* data, size_t size) {
    int64_t sources = 0;
    for (int32_t i = 0; i < info.sectionCount; ++i) {
        const pkgsig::ManifestEntry& e = info.sections[i];
        const int64_t length = e.size.i32();
        const int64_t blocks = pkgsig::BlockCount(length, info.blockSize);
        std::vector<bool> seen(size_t(blocks), false);
        int64_t at = e.dataOffset.i32();
        for (int64_t k = 0; k < blocks; ++k) {
            const int64_t b = pkgsig::WriteOrderAt(info, &e, k);
            FUZZ_CHECK(b >= 0 && b < blocks && !seen[size_t(b)], "entry %d: order", i);
            seen[size_t(b)] = true;
            uint32_t stored = 0;
            int64_t offset = 0;
            FUZZ_CHECK(pkgsig::StoredBlock(info, &e, b, &stored, &offset) && offset == at,
                       "entry %d: block %lld not in write order", i, (long long)b);
            at += stored;
            const uint8_t* map = pkgsig::WrittenMap(info, &e, b);
            std::vector<pkgsig::SourceRange> ranges;
            FUZZ_CHECK(map != nullptr && pkgsig::BlockSources(info, &e, b, &ranges), "entry %d", i);
            ModuleKind kind;
            const bool oem = pkgsig::KindOfTag(e.tag, &kind) && kind == ModuleKind::kOEMInfo;
            const int64_t n = pkgsig::BlockLengthAt(info, length, b);
            FUZZ_CHECK(ranges.empty() || (!oem && stored > 0 && int64_t(stored) < n),
                       "entry %d: block %lld: sources on a block that is no frame", i,
                       (long long)b);
            FUZZ_CHECK(int64_t(ranges.size()) <= pkgsig::kMaxSourcesPerBlock, "too many sources");
            sources += int64_t(ranges.size());
            uint64_t bytes = 0;
            for (const pkgsig::SourceRange& r : ranges) {
                FUZZ_CHECK(r.length > 0 && r.offset + r.length <= pkgsig::kMaxSourceEnd,
                           "a range out of bounds");
                bytes += r.length;
                // Every sector the range reads, against the sectors written so far.
                for (uint64_t s = r.offset / 512; s <= (r.offset + r.length - 1) / 512; ++s) {
                    const uint64_t owner = s / pkgsig::kSectorsPerBlock;
                    if (owner >= uint64_t(blocks)) break;
                    const bool before =
                        seen[size_t(owner)] &&
                        pkgsig::SectorWritten(pkgsig::WrittenMap(info, &e, int64_t(owner)),
                                              int64_t(s % 512));
                    FUZZ_CHECK(!before, "entry %d: block %lld reads sector %llu, written before", i,
                               (long long)b, (unsigned long long)s);
                }
            }
            FUZZ_CHECK(bytes <= uint64_t(pkgsig::kMaxSourceBytes), "too many source bytes");
        }
        int64_t bad = 0;
        BytesRegion region(data, size);
        const int rc = pkgsig::CheckSources(info, &e, region, &bad);
        FUZZ_CHECK(rc == res::kOk || (rc == res::kBaseMissing && bad >= 0 && bad < blocks),
                   "entry %d: check before writing %d, block %lld", i, rc, (long long)bad);
    }
    FUZZ_CHECK(sources <= pkgsig::kMaxSources, "too many sources in all");
}

// A package found good: the manifest describes the file exactly, and its level is the one a
// format 3 block holds (with no flag set), 0 for format 2.
void ExpectExact(const pkgsig::SignatureInfo& info, const uint8_t* data, size_t size) {
    FUZZ_CHECK(info.packageLength == int64_t(size), "good, but %lld bytes signed of %zu",
               (long long)info.packageLength, size);
    const uint32_t format = Le32At(data + 40 + 8);
    FUZZ_CHECK(info.formatVersion == format, "good, but format %u read as %u", format,
               info.formatVersion);
    if (format == pkgsig::kFormatVersion) {
        FUZZ_CHECK(info.level == Le32At(data + 40 + 76),
                   "good, but the level read is not the block's");
        const uint32_t flags = Le32At(data + 40 + 80);
        const uint32_t stored = pkgsig::kFlagStoredAsBlocks | pkgsig::kFlagStoredDigests;
        const uint32_t sourced = stored | pkgsig::kFlagSources;
        FUZZ_CHECK(flags == 0 || flags == stored || flags == (stored | pkgsig::kFlagDelta) ||
                       flags == sourced || flags == (sourced | pkgsig::kFlagDelta),
                   "good, with flags %x", flags);
        if (flags & pkgsig::kFlagSources) ExpectSourced(info, data, size);
        if (flags != 0) return ExpectStored(info, data, size);
    } else {
        FUZZ_CHECK(format == pkgsig::kOldFormatVersion && info.level == 0,
                   "good, format %u of level %u", format, info.level);
    }
    for (int32_t i = 0; i < info.sectionCount; ++i) {
        const pkgsig::ManifestEntry& e = info.sections[i];
        const int64_t offset = e.dataOffset.i32(), length = e.size.i32();
        FUZZ_CHECK(offset >= 52 && length >= 0 && offset + length <= int64_t(size),
                   "entry %d outside the file", i);
        FUZZ_CHECK(std::memcmp(data + offset - 12, e.tag, 4) == 0, "entry %d: tag", i);
        pkgsig::SectionDigest d(info.blockSize);
        uint8_t digest[pkgsig::kDigestSize];
        FUZZ_CHECK(d.Update(data + offset, size_t(length)) && d.Final(digest),
                   "entry %d: no digest", i);
        FUZZ_CHECK(std::memcmp(digest, e.digest, sizeof(digest)) == 0, "entry %d: digest", i);
        const std::vector<uint8_t>& blocks = d.BlockDigests();
        for (size_t b = 0; b < blocks.size() / pkgsig::kDigestSize; ++b) {
            const uint8_t* want = pkgsig::BlockDigest(info, &e, int64_t(b));
            FUZZ_CHECK(want != nullptr && std::memcmp(want, &blocks[b * pkgsig::kDigestSize],
                                                      pkgsig::kDigestSize) == 0,
                       "entry %d: block %zu", i, b);
        }
        FUZZ_CHECK(
            pkgsig::BlockDigest(info, &e, int64_t(blocks.size() / pkgsig::kDigestSize)) == nullptr,
            "entry %d: a block digest past the end", i);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::memset(g_own.seed, 0x17, sizeof(g_own.seed));
    g_ownPublic = pkgsig::PublicKeyOf(g_own);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    pkgsig::SignatureInfo info;
    if (Check(bytes, size, kTestKey, &info) == res::kOk) ExpectExact(info, data, size);

    // Sign the block afresh, as long as its length field says: key id and signature of the
    // target's own key. The shortest block of any format is format 2's.
    const size_t shortest = size_t(pkgsig::BlockLength(0, 0, 0, pkgsig::kOldFormatVersion));
    if (size < 40 + shortest) return 0;
    const size_t block = Le32At(data + 40 + 12);
    if (block < shortest || size - 40 < block ||
        std::memcmp(data + 40, pkgsig::kMagic, sizeof(pkgsig::kMagic)) != 0)
        return 0;
    const pkgsig::KeyId own = pkgsig::KeyIdOf(g_ownPublic);
    std::memcpy(bytes.data() + 40 + 16, own.bytes, sizeof(own.bytes));
    std::vector<uint8_t> signedPart(bytes.begin() + 40, bytes.begin() + 40 + block - 64);
    unsigned char pk[32], sk[64];
    crypto_sign_ed25519_seed_keypair(pk, sk, g_own.seed);
    crypto_sign_ed25519_detached(bytes.data() + 40 + block - 64, nullptr, signedPart.data(),
                                 signedPart.size(), sk);
    const int resigned = Check(bytes, size, g_ownPublic, &info);

    if (resigned == res::kOk) ExpectExact(info, data, size);
    return 0;
}
