// Packages whose blocks are made from the device's bytes: the signature block's fields as the
// reader finds them, every structural rule attacked by a validly signed block that breaks it,
// and the check before writing over a region that holds, or no longer holds, what they need.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "package/signature.h"
#include "platform/results.h"
#include "tests/package/sourced_package.h"
#include "tests/support/test_key.h"

namespace {

using Bytes = std::vector<uint8_t>;
using pkgsig::SourceRange;
using sourced::kB;
using testkey::TestKey;

// The main file system's region (five blocks) and a new image of three, the last one short:
// block 0 as the region holds it (left out); block 1 its own bytes with sectors 3 and 100
// changed, made against 4 KiB far off; block 2 bytes moved from the region's fourth block, and
// also made against the first two sectors of block 1's place, which block 1 keeps. Written
// 1, 2, 0.
constexpr size_t kImage = 3 * kB - 1000;
sourced::Section Scene() {
    sourced::Section s;
    s.tag = "fs";
    s.base = sourced::Text(5 * kB, 1);
    s.image.assign(s.base.begin(), s.base.begin() + 2 * kB);
    s.image[kB + 3 * 512 + 7] ^= 0x40;
    s.image[kB + 100 * 512] ^= 0x40;
    s.image.insert(s.image.end(), s.base.begin() + 3 * kB + 700,
                   s.base.begin() + 3 * kB + 700 + (kImage - 2 * kB));
    s.order = {1, 2, 0};
    s.sources = {{}, {{4 * kB, 4096}}, {{3 * kB, kB + 1400}, {kB, 1024}}};
    return s;
}

int Verify(Bytes bytes, pkgsig::SignatureInfo* info) {
    bytes.push_back(0);
    FILE* f = fmemopen(bytes.data(), bytes.size() - 1, "rb");
    const pkgsig::PublicKey key = pkgsig::PublicKeyOf(TestKey());
    const int rc = pkgsig::VerifyPackage(f, &key, 1, info);
    std::fclose(f);
    return rc;
}

TEST(Sourced, TheReaderFindsEachBlocksFieldsAndItsBytesInWriteOrder) {
    const sourced::Parts parts = sourced::Make({Scene()});
    ASSERT_EQ(parts.flags, 15u);
    const Bytes package = sourced::Encode(parts, TestKey());
    pkgsig::SignatureInfo info;
    ASSERT_EQ(Verify(package, &info), res::kOk) << info.reason;
    ASSERT_TRUE(pkgsig::HasSources(info));
    const pkgsig::ManifestEntry* e = &info.sections[0];
    EXPECT_EQ(info.blockLength,
              pkgsig::BlockLength(1, 3, 0, pkgsig::kFormatVersion, true, true, 3));

    // The order, and each block's stored bytes where the order puts them.
    int64_t at = e->dataOffset.i32();
    const int64_t order[] = {1, 2, 0};
    for (int64_t k = 0; k < 3; ++k) {
        const int64_t b = pkgsig::WriteOrderAt(info, e, k);
        EXPECT_EQ(b, order[k]);
        uint32_t n = 0;
        int64_t offset = 0;
        ASSERT_TRUE(pkgsig::StoredBlock(info, e, b, &n, &offset));
        EXPECT_EQ(n, parts.stored[size_t(b)]);
        EXPECT_EQ(offset, at) << "block " << b;
        EXPECT_TRUE(Bytes(package.begin() + offset, package.begin() + offset + n) ==
                    parts.storedBytes[size_t(b)]);
        at += n;
    }
    EXPECT_EQ(at, int64_t(package.size()));
    EXPECT_EQ(parts.stored[0], 0u);  // held at its place

    // Each block's sources, digests and written sectors as made.
    const sourced::Section scene = Scene();
    for (int64_t b = 0; b < 3; ++b) {
        std::vector<SourceRange> ranges;
        ASSERT_TRUE(pkgsig::BlockSources(info, e, b, &ranges));
        const std::vector<SourceRange>& want = scene.sources[size_t(b)];
        ASSERT_EQ(ranges.size(), want.size());
        for (size_t r = 0; r < want.size(); ++r) {
            EXPECT_EQ(ranges[r].offset, want[r].offset);
            EXPECT_EQ(ranges[r].length, want[r].length);
        }
        EXPECT_EQ(0, std::memcmp(pkgsig::SourceDigest(info, e, b),
                                 parts.fields.sourceDigests.data() + 32 * b, 32));
        EXPECT_EQ(0, std::memcmp(pkgsig::KeptDigest(info, e, b),
                                 parts.fields.keptDigests.data() + 32 * b, 32));
    }
    const uint8_t* map = pkgsig::WrittenMap(info, e, 1);
    for (int64_t j = 0; j < pkgsig::kSectorsPerBlock; ++j)
        EXPECT_EQ(pkgsig::SectorWritten(map, j), j == 3 || j == 100) << j;

    // Out of range, or a package without sources: nothing.
    std::vector<SourceRange> ranges;
    EXPECT_EQ(pkgsig::WriteOrderAt(info, e, 3), -1);
    EXPECT_FALSE(pkgsig::BlockSources(info, e, 3, &ranges));
    EXPECT_EQ(pkgsig::WrittenMap(info, e, -1), nullptr);
    EXPECT_EQ(pkgsig::KeptDigest(info, e + 1, 0), nullptr);
}

}  // namespace
