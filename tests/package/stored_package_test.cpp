// Packages stored block by block, as the check reads them: compressed and raw blocks found as
// signed, a delta's left-out blocks not looked for in the package, and every way a stored
// block or the layout around it can lie refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "package/package_builder.h"
#include "package/signature.h"
#include "platform/results.h"
#include "tests/support/resign.h"
#include "tests/support/test_images.h"

namespace {

using Bytes = std::vector<uint8_t>;

pkgsig::SecretKey Key() {
    pkgsig::SecretKey key;
    for (size_t i = 0; i < sizeof key.seed; ++i) key.seed[i] = uint8_t(i * 7 + 1);
    return key;
}

// A kernel that compresses well, a logo that does not, a main file system of several blocks.
Bytes Kernel() {
    Bytes b(300000);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t((i / 512) % 5);
    return b;
}
Bytes Noise(size_t n, uint32_t seed) {
    Bytes b(n);
    for (uint8_t& x : b) x = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
    return b;
}
std::vector<pkgbuild::SectionSpec> Sections() {
    Bytes oem = testimg::OemImage("PRJ", 3, 400);
    return {{"oem", 1, oem},
            {"kn", 2, Kernel()},
            {"logo", 2, Noise(5000, 9)},
            {"fs", 3, Noise(3 * 65536 + 100, 11)}};
}

Bytes Store(const Bytes& plain, const pkgsig::StoreOptions& options = {}) {
    pkgsig::SecretKeySigner signer(Key());
    std::string error;
    Bytes out = pkgsig::StorePackageBytes(plain, signer, options, &error, {}, 65536, 4);
    EXPECT_FALSE(out.empty()) << error;
    return out;
}

int Verify(Bytes bytes, pkgsig::SignatureInfo* info) {
    bytes.push_back(0);
    FILE* f = fmemopen(bytes.data(), bytes.size() - 1, "rb");
    const pkgsig::PublicKey key = pkgsig::PublicKeyOf(Key());
    const int rc = pkgsig::VerifyPackage(f, &key, 1, info);
    std::fclose(f);
    return rc;
}

// The digests of a package's images in blocks of 64 KiB, per kind, for a delta's base.
pkgsig::StoreOptions DeltaFrom(const std::vector<pkgbuild::SectionSpec>& base) {
    pkgsig::StoreOptions o;
    o.delta = true;
    for (const auto& section : base) {
        ModuleKind kind;
        ASSERT_TRUE(KindFromName(section.tag.c_str(), &kind)), o;
        std::vector<uint8_t>& digests = o.baseDigests[static_cast<int>(kind)];
        for (size_t at = 0; at < section.data.size(); at += 65536) {
            uint8_t d[pkgsig::kDigestSize];
            pkgsig::DigestOf(section.data.data() + at,
                             std::min<size_t>(65536, section.data.size() - at), d);
            digests.insert(digests.end(), d, d + sizeof d);
        }
    }
    return o;
}

TEST(StoredPackage, CompressedBlocksAreFoundAsSignedAndTheLayoutIsAsStored) {
    const Bytes plain = pkgbuild::BuildPackage(Sections());
    const Bytes stored = Store(plain);
    EXPECT_LT(stored.size(), plain.size());
    pkgsig::SignatureInfo info;
    ASSERT_EQ(Verify(stored, &info), res::kOk) << info.reason;
    EXPECT_TRUE(pkgsig::StoredAsBlocks(info));
    EXPECT_FALSE(pkgsig::LeavesBlocksOut(info));
    EXPECT_EQ(info.level, 4u);
    // The OEM bytes the project comparison reads come out of the expanded block.
    ASSERT_TRUE(info.oemHeld);
    EXPECT_EQ(Bytes(info.oemData, info.oemData + info.oemSize), Sections()[0].data);
    // The kernel's blocks are frames, the noise's raw.
    uint32_t n = 0;
    int64_t at = 0;
    ASSERT_TRUE(pkgsig::StoredBlock(info, &info.sections[1], 0, &n, &at));
    EXPECT_LT(n, 65536u);
    ASSERT_TRUE(pkgsig::StoredBlock(info, &info.sections[2], 0, &n, &at));
    EXPECT_EQ(n, 5000u);
    EXPECT_EQ(Bytes(stored.begin() + at, stored.begin() + at + n), Sections()[2].data);
    // The guard head, where every reader that does not know the layout stops.
    const int64_t guard = info.sections[0].dataOffset.i32() - 12;
    EXPECT_EQ(std::string(stored.begin() + guard, stored.begin() + guard + 4), "fsBK");
}

TEST(StoredPackage, ADeltaLeavesOutWhatItsBaseHoldsAndNothingElse) {
    std::vector<pkgbuild::SectionSpec> base = Sections();
    std::vector<pkgbuild::SectionSpec> next = Sections();
    next[3].data[65536 + 10] ^= 1;  // one block of the main file system changed
    next[3].version = 4;
    const Bytes delta = Store(pkgbuild::BuildPackage(next), DeltaFrom(base));
    pkgsig::SignatureInfo info;
    ASSERT_EQ(Verify(delta, &info), res::kOk) << info.reason;
    EXPECT_TRUE(pkgsig::LeavesBlocksOut(info));
    int leftOut = 0, kept = 0;
    for (int32_t i = 0; i < info.sectionCount; ++i) {
        for (int64_t b = 0; b < pkgsig::BlockCount(info.sections[i].size.i32(), 65536); ++b) {
            uint32_t n = 0;
            int64_t at = 0;
            ASSERT_TRUE(pkgsig::StoredBlock(info, &info.sections[i], b, &n, &at));
            (n == 0 ? leftOut : kept) += 1;
        }
    }
    // The OEM info is never left out; of the rest only the changed block is stored.
    EXPECT_EQ(kept, 2);
    EXPECT_EQ(leftOut, 5 + 1 + 3);
}

// Block `b` (over all sections) left out, as a signer would write it.
void LeaveOut(resign::Parts& p, size_t b) {
    p.stored[b] = 0;
    std::fill_n(p.storedDigests.begin() + long(32 * b), 32, 0);
}

// Every way a stored package can lie: its stored bytes, and its block signed anew with a lie.
TEST(StoredPackage, StoredBlocksAndTheirLayoutThatLieAreRefused) {
    const Bytes stored = Store(pkgbuild::BuildPackage(Sections()));
    pkgsig::SignatureInfo info;
    ASSERT_EQ(Verify(stored, &info), res::kOk);
    uint32_t kn = 0;
    int64_t knAt = 0;
    ASSERT_TRUE(pkgsig::StoredBlock(info, &info.sections[1], 0, &kn, &knAt));
    const int64_t guard = info.sections[0].dataOffset.i32() - 12;
    struct Case {
        const char* name;
        Bytes bytes;
        int code;
        const char* reason;
    };
    auto edit = [&stored](int64_t at, uint8_t x) {
        Bytes b = stored;
        b[size_t(at)] ^= x;
        return b;
    };
    auto resign = [&stored](const std::function<void(resign::Parts&)>& change) {
        return resign::Resign(stored, change, Key());
    };
    Bytes cut(stored.begin(), stored.end() - 1);
    Bytes grown = stored;
    grown.push_back(0);
    const Case cases[] = {
        {"a byte of a frame changed", edit(knAt + kn / 2, 0x10), res::kBadSignature, "block 0"},
        {"a frame's first byte changed (no longer zstd)", edit(knAt, 0xFF), res::kBadSignature,
         "the stored bytes of block 0 of section 2"},
        {"a raw block's byte changed", edit(info.sections[2].dataOffset.i32() + 7, 1),
         res::kBadSignature, "not as signed"},
        {"the guard's size changed", edit(guard + 8, 0x01), res::kBadSignatureBlock, "guard"},
        {"the guard's tag changed", edit(guard, 0x20), res::kBadSignatureBlock, "guard"},
        {"the package cut short", cut, res::kBadSignatureBlock, "the stored blocks end at"},
        {"a byte appended", grown, res::kBadSignatureBlock, "the stored blocks end at"},
        // Lies in the block itself, validly signed. Stored lengths: the OEM info's block, the
        // kernel's five, the logo's, the file system's four.
        {"a block left out without the delta flag", resign([](auto& p) { LeaveOut(p, 1); }),
         res::kBadSignatureBlock, "but its stored blocks start at"},
        {"a delta leaving out the OEM info", resign([](auto& p) {
             p.flags |= pkgsig::kFlagDelta;
             LeaveOut(p, 0);
         }),
         res::kBadSignatureBlock, "the OEM info is left out"},
        {"a stored length past the block size", resign([](auto& p) { p.stored[2] = 65537; }),
         res::kBadSignatureBlock, "stored in 65537 bytes, more than its 65536"},
        {"two stored lengths of a section swapped",
         resign([](auto& p) { std::swap(p.stored[1], p.stored[5]); }), res::kBadSignature,
         "block 0"},
        {"the delta flag without the stored flag", resign([](auto& p) {
             p.flags = pkgsig::kFlagDelta;
             p.stored.clear();
         }),
         res::kBadSignatureBlock, "leaves blocks out of images it does not store"},
        {"a stored length table one short", resign([](auto& p) { p.stored.pop_back(); }),
         res::kBadSignatureBlock, "does not match its contents"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pkgsig::SignatureInfo got;
        EXPECT_EQ(Verify(c.bytes, &got), c.code) << got.reason;
        EXPECT_NE(std::string(got.reason).find(c.reason), std::string::npos) << got.reason;
    }
}

}  // namespace
