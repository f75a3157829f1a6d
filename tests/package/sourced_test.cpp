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
    // Blocks 0 and 1 start as exact copies of the region, so only the two flips below set block 1
    // apart and block 0 can be left out.
    s.image.assign(s.base.begin(), s.base.begin() + 2 * kB);
    // One flipped bit is enough to make a whole sector count as changed: byte 7 of sector 3 here,
    // the first byte of sector 100 below.
    s.image[kB + 3 * 512 + 7] ^= 0x40;
    s.image[kB + 100 * 512] ^= 0x40;
    // The last block gets kImage - 2 * kB = 261144 bytes, which is 510 full sectors and 24 bytes,
    // so its last sector is 510. The 700 byte shift means none of its sectors lines up with a
    // sector of the source.
    s.image.insert(s.image.end(), s.base.begin() + 3 * kB + 700,
                   s.base.begin() + 3 * kB + 700 + (kImage - 2 * kB));
    s.order = {1, 2, 0};
    // Listed by block number, not by write order. Block 2's second range covers sectors 0 and 1 of
    // block 1's place; since block 1 is written first, block 2 may read only sectors there that
    // block 1 keeps.
    s.sources = {{}, {{4 * kB, 4096}}, {{3 * kB, kB + 1400}, {kB, 1024}}};
    return s;
}

struct Read {
    int rc;
    std::string reason;
};

// Runs only the structural reading of the signature block, with no key. The reason is copied into
// a string because `info` ends with this call.
Read ReadBlock(Bytes bytes) {
    pkgsig::SignatureInfo info;
    // The added byte stays outside the file: the stream is opened over size() - 1 bytes, so its
    // length is that of the package given.
    bytes.push_back(0);
    FILE* f = fmemopen(bytes.data(), bytes.size() - 1, "rb");
    const int rc = pkgsig::ReadSignatureBlock(f, &info);
    std::fclose(f);
    return {rc, info.reason};
}

// Checks the whole package against the test key alone. `info` is the caller's and is still used
// after the file is closed.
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
    // The scene has three blocks and three source ranges: none for block 0, one for block 1, two
    // for block 2.
    EXPECT_EQ(info.blockLength,
              pkgsig::BlockLength(1, 3, 0, pkgsig::kFormatVersion, true, true, 3));

    // The order, and each block's stored bytes where the order puts them.
    int64_t at = e->dataOffset.i32();
    const int64_t order[] = {1, 2, 0};
    // Follows the stored bytes by adding up lengths in write order, starting at the entry's data
    // offset. Block 0 comes last and adds 0, so its expected offset is the end of the package.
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
    // With a single section nothing may follow its last stored block.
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
        // The digest tables hold 32 bytes for each block, in block order and not in write order,
        // so block b starts at 32 * b. Block 0 has its place in them too.
        EXPECT_EQ(0, std::memcmp(pkgsig::SourceDigest(info, e, b),
                                 parts.fields.sourceDigests.data() + 32 * b, 32));
        EXPECT_EQ(0, std::memcmp(pkgsig::KeptDigest(info, e, b),
                                 parts.fields.keptDigests.data() + 32 * b, 32));
    }
    // A map is 64 bytes for 512 sectors, lowest bit first: sector j is bit j % 8 of byte j / 8. So
    // byte 9 with 0x10 is sector 76, and byte 63 with 0x80 is sector 511, as two cases of the next
    // test use them.
    const uint8_t* map = pkgsig::WrittenMap(info, e, 1);
    for (int64_t j = 0; j < pkgsig::kSectorsPerBlock; ++j)
        EXPECT_EQ(pkgsig::SectorWritten(map, j), j == 3 || j == 100) << j;

    // Out of range, or a package without sources: nothing.
    std::vector<SourceRange> ranges;
    EXPECT_EQ(pkgsig::WriteOrderAt(info, e, 3), -1);
    EXPECT_FALSE(pkgsig::BlockSources(info, e, 3, &ranges));
    EXPECT_EQ(pkgsig::WrittenMap(info, e, -1), nullptr);
    // The package has one section, so e + 1 is an entry past those in use.
    EXPECT_EQ(pkgsig::KeptDigest(info, e + 1, 0), nullptr);
}

// Each rule a validly signed block can break, as one change to the scene's parts; the reason
// names the block. Sectors are counted in the region: block 1's sector 3 is 515.
TEST(Sourced, EveryStructuralRuleIsRefusedWithTheBlockItNames) {
    // The case that uses this starts a 4096 byte range at 2^40 - 4095, so it ends at 2^40 + 1, a
    // single byte too far.
    const uint64_t kPast = uint64_t(1) << 40;
    sourced::Section withOem = Scene();
    // Here the scene itself breaks the rule, so its case changes nothing afterwards. It is put
    // before the file system's section and is therefore entry 1 in the reason.
    sourced::Section oem;
    oem.tag = "oem";
    oem.base = sourced::Text(4096, 7);
    oem.image = sourced::Text(2048, 8);
    oem.sources = {{{0, 1024}}};
    struct Case {
        const char* name;
        std::vector<sourced::Section> scene;
        std::function<void(sourced::Parts&)> change;
        const char* reason;
    };
    using P = sourced::Parts;
    const std::vector<Case> cases = {
        {"without stored digests",
         {Scene()},
         [](P& p) { p.flags &= ~pkgsig::kFlagStoredDigests; },
         "does not store its images block by block with their stored bytes' digests"},
        {"blocks of 128 KiB",
         {Scene()},
         [](P& p) { p.blockSize = 131072; },
         "need a block size of 262144, not 131072"},
        {"a block written twice",
         {Scene()},
         [](P& p) {
             // Block 1 takes two places, which leaves block 2 with none.
             p.fields.order = {1, 1, 0};
         },
         "entry 1 (fs) is not one of its 3 blocks (place 1 names block 1 a second time)"},
        {"a block that is not there",
         {Scene()},
         [](P& p) {
             p.fields.order = {1, 2, 3};
         },
         "(place 2 names block 3)"},
        {"a source past 2^40",
         {Scene()},
         [&](P& p) { p.fields.ranges[0].offset = kPast - 4095; },
         "source range 0 of block 1 of manifest entry 1 (fs) ends past 2^40 bytes"},
        {"a source of no bytes",
         {Scene()},
         [](P& p) { p.fields.ranges[2].length = 0; },
         "source range 1 of block 2 of manifest entry 1 (fs) is empty"},
        {"more sources for a block than allowed",
         {Scene()},
         [](P& p) {
             // Block 1 already has one range, so 1024 more make 1025. They are 16 bytes each to
             // keep the sum at 20480 bytes, well under the byte limit, so that only the count is
             // broken.
             for (int k = 0; k < 1024; ++k) sourced::AddRange(&p, 1, {4 * kB + 16u * k, 16});
         },
         "block 1 of manifest entry 1 (fs) has 1025 sources, more than 1024"},
        {"more sources in all than allowed",
         {Scene()},
         [](P& p) {
             // The counts still add up to 3, so the expected reason also shows that the total is
             // judged before the counts are summed.
             p.fields.ranges.resize(65537, {4 * kB, 16});
         },
         "leaves room for 65537 source ranges, more than 65536"},
        {"counts that do not add up",
         {Scene()},
         [](P& p) { p.fields.counts[1] = 2; },
         "the source counts add up to 4 ranges, the block holds 3"},
        {"more source bytes than allowed",
         {Scene()},
         [](P& p) {
             // Block 2 already has kB + 1400 + 1024 bytes of sources; this adds 784009 and lands
             // one byte over the limit. The range also crosses written sectors, so the byte limit
             // has to be reported ahead of that rule.
             sourced::AddRange(&p, 2, {0, 1048576 - 1024 - kB - 1400 + 1});
         },
         "block 2 of manifest entry 1 (fs) has 1048577 bytes of sources, more than 1048576"},
        {"a raw block with sources",
         {Scene()},
         [](P& p) {
             // A stored length equal to the block's own length marks it as raw. The stored digest
             // is then the plain digest, and the stored bytes must be as many as the length says,
             // so all three change together.
             p.stored[1] = kB;
             std::memcpy(p.storedDigests.data() + 32, p.digests.data() + 32, 32);
             p.storedBytes[1].assign(kB, 0);
         },
         "block 1 of manifest entry 1 (fs) has sources, but is not stored as a frame"},
        {"a left-out block with sources",
         {Scene()},
         [](P& p) {
             sourced::AddRange(&p, 0, {4 * kB, 512});
         },
         "block 0 of manifest entry 1 (fs) has sources, but is not stored as a frame"},
        {"the OEM info with sources",
         {oem, withOem},
         [](P&) {},
         "block 0 of manifest entry 1 (oem) is the OEM info's and has sources"},
        {"a source digest without sources",
         {Scene()},
         [](P& p) { p.fields.sourceDigests[5] = 1; },
         "block 0 of manifest entry 1 (fs) has no sources, but a source digest"},
        {"a left-out block with a written sector",
         {Scene()},
         [](P& p) { p.fields.writtenMaps[9] = 0x10; },
         "block 0 of manifest entry 1 (fs) is left out, but has written sectors"},
        {"a left-out block with a kept digest",
         {Scene()},
         [](P& p) { p.fields.keptDigests[31] = 1; },
         "block 0 of manifest entry 1 (fs) is left out, but has a kept digest"},
        {"a written sector past the block's end",
         {Scene()},
         [](P& p) { p.fields.writtenMaps[2 * 64 + 63] |= 0x80; },
         "block 2 of manifest entry 1 (fs) writes sector 511, past its last (510)"},
        {"a source in the block's own written sector",
         {Scene()},
         [](P& p) {
             // Bytes 100 to 109 of block 2's place lie in sector 1024, its first. The range is
             // number 2 because the block already has ranges 0 and 1.
             sourced::AddRange(&p, 2, {2 * kB + 100, 10});
         },
         "source range 2 of block 2 of manifest entry 1 (fs) reads sector 1024, which it writes "
         "itself"},
        {"a source in an earlier block's written sector",
         {Scene()},
         [](P& p) {
             // These 1025 bytes touch sectors 514, 515 and 516. Block 1 keeps 514, so the reason
             // must name the sector that collides and not the one where the range starts.
             sourced::AddRange(&p, 2, {kB + 2 * 512, 1025});
         },
         "source range 2 of block 2 of manifest entry 1 (fs) reads sector 515, which block 1 "
         "writes before it"},
        {"a cycle, block 1 first",
         {Scene()},
         [](P& p) {
             // Block 1 now reads sector 1029, which block 2 writes, and block 2 reads sector 612,
             // which block 1 writes. With block 1 first its own read is still good, and block 2's
             // comes too late.
             sourced::AddRange(&p, 1, {2 * kB + 5 * 512, 512});
             sourced::AddRange(&p, 2, {kB + 100 * 512, 1});
         },
         "source range 2 of block 2 of manifest entry 1 (fs) reads sector 612, which block 1 "
         "writes before it"},
        {"the same cycle, block 2 first",
         {Scene()},
         [](P& p) {
             sourced::AddRange(&p, 1, {2 * kB + 5 * 512, 512});
             sourced::AddRange(&p, 2, {kB + 100 * 512, 1});
             // With the order turned round, block 2's read is good and block 1's fails, so neither
             // order of the two can work.
             p.fields.order = {2, 1, 0};
         },
         "source range 1 of block 1 of manifest entry 1 (fs) reads sector 1029, which block 2 "
         "writes before it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sourced::Parts parts = sourced::Make(c.scene);
        // The change is made before Encode signs, so the signature covers the broken field and the
        // refusal has to come from the rule itself.
        c.change(parts);
        const Read r = ReadBlock(sourced::Encode(parts, TestKey()));
        EXPECT_EQ(r.rc, res::kBadSignatureBlock) << r.reason;
        EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
    }
    // The scene itself, and a source beside a written sector, in a sector kept: well-formed.
    sourced::Parts parts = sourced::Make({Scene()});
    // This is sector 516, directly after the written sector 515. It shows that the rule goes by
    // sector and does not bar the whole block.
    sourced::AddRange(&parts, 2, {kB + 4 * 512, 512});
    EXPECT_EQ(ReadBlock(sourced::Encode(parts, TestKey())).rc, res::kOk);
}

// A region in memory, as the check reads the device's.
struct MemoryRegion : pkgsig::RegionReader {
    Bytes bytes;
    int64_t reads = 0;
    // Gives 0 bytes outside the region and a short count across its end. With the region cut to 4
    // * kB + 2048, block 1's source of 4096 bytes at 4 * kB yields only 2048, which the check must
    // treat as missing.
    int64_t Read(int64_t at, uint8_t* out, size_t n) override {
        ++reads;
        if (at < 0 || at >= int64_t(bytes.size())) return 0;
        // The guard above keeps `at` below the size, so this subtraction cannot wrap.
        const size_t got = std::min(n, bytes.size() - size_t(at));
        std::memcpy(out, bytes.data() + at, got);
        return int64_t(got);
    }
    int64_t Size() override { return int64_t(bytes.size()); }
};

// The check before writing, over the scene's region as each case leaves it: the first block in
// write order (1, 2, 0) that neither finds what it is made from nor is already written.
TEST(Sourced, TheCheckBeforeWritingFindsTheFirstBlockThatCannotBeMade) {
    const sourced::Section scene = Scene();
    struct Case {
        const char* name;
        std::function<void(Bytes&)> region;
        std::function<void(sourced::Parts&)> change;
        int rc;
        int64_t bad;
    };
    auto none = [](sourced::Parts&) {};
    // The offset is captured by value because the returned function runs after this call has
    // ended.
    auto flip = [](size_t at) { return [at](Bytes& r) { r[at] ^= 1; }; };
    const std::vector<Case> cases = {
        {"at its base", [](Bytes&) {}, none, res::kOk, -1},
        {"every block written",
         [&](Bytes& r) { std::copy(scene.image.begin(), scene.image.end(), r.begin()); }, none,
         res::kOk, -1},
        {"a source digest that lies", [](Bytes&) {},
         [](sourced::Parts& p) { p.fields.sourceDigests[32 + 4] ^= 1; }, res::kBaseMissing, 1},
        {"a kept sector changed", flip(kB + 50 * 512 + 9), none, res::kBaseMissing, 1},
        {"a source changed", flip(3 * kB + 800), none, res::kBaseMissing, 2},
        {"a source past the region's end", [](Bytes& r) { r.resize(4 * kB + 2048); }, none,
         res::kBaseMissing, 1},
        {"a left-out block not held", flip(10), none, res::kBaseMissing, 0},
        {"two blocks broken: the first written",
         [](Bytes& r) {
             // Byte 10 breaks block 0 and the other byte breaks block 2's source. Block 2 is
             // written before block 0, so it is the one reported, although its number is higher.
             r[10] ^= 1;
             r[3 * kB + 800] ^= 1;
         },
         none, res::kBaseMissing, 2},
        {"a source changed, its block already written",
         [&](Bytes& r) {
             r[3 * kB + 800] ^= 1;
             // Block 2's place already holds its image bytes, so its damaged source is no longer
             // needed. This is the state of a run stopped after that block was written.
             std::copy(scene.image.begin() + 2 * kB, scene.image.end(), r.begin() + 2 * kB);
         },
         none, res::kOk, -1},
        {"a sector the block writes, torn: written again", flip(kB + 3 * 512 + 100), none, res::kOk,
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sourced::Parts parts = sourced::Make({scene});
        c.change(parts);
        pkgsig::SignatureInfo info;
        // The package has to verify in every case, even with the altered source digest: that
        // digest describes bytes of the region, which only CheckSources compares.
        ASSERT_EQ(Verify(sourced::Encode(parts, TestKey()), &info), res::kOk) << info.reason;
        MemoryRegion region;
        // Each case starts again from the full base, so changes to the region do not carry over.
        region.bytes = scene.base;
        c.region(region.bytes);
        // Neither a block number nor the -1 expected on success, so the comparison below fails if
        // CheckSources leaves it unset.
        int64_t bad = -7;
        EXPECT_EQ(pkgsig::CheckSources(info, &info.sections[0], region, &bad), c.rc);
        EXPECT_EQ(bad, c.bad);
    }
}

}  // namespace
