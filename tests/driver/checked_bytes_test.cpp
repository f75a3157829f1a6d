// The keep of a checked package's stored bytes: the check reads the stored blocks of the
// sections the reader takes into it, and it gives back exactly the file's bytes of each,
// only once the check found them good and only while they fit its budget.
#include "driver/checked_bytes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "package/package_builder.h"
#include "package/signature.h"
#include "platform/results.h"
#include "tests/support/test_images.h"

namespace {

using Bytes = std::vector<uint8_t>;

pkgsig::SecretKey Key() {
    pkgsig::SecretKey key;
    for (size_t i = 0; i < sizeof key.seed; ++i) key.seed[i] = uint8_t(i * 5 + 3);
    return key;
}

Bytes Noise(size_t n, uint32_t seed) {
    Bytes b(n);
    for (uint8_t& x : b) x = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
    return b;
}

// Two kernels (the reader takes the second), a main file system of raw and compressed blocks.
Bytes Package() {
    Bytes fs = Noise(3 * 65536 + 100, 4);
    for (size_t i = 65536; i < 2 * 65536; ++i) fs[i] = uint8_t(i % 3);
    const Bytes plain = pkgbuild::BuildPackage(
        {{"kn", 1, testimg::Image(70000, 1)}, {"kn", 2, testimg::Image(90000, 2)}, {"fs", 3, fs}});
    pkgsig::SecretKeySigner signer(Key());
    std::string error;
    Bytes out = pkgsig::StorePackageBytes(plain, signer, {}, &error, {}, 65536);
    EXPECT_FALSE(out.empty()) << error;
    return out;
}

// Checks the package from a file of its own (read by position, on the check's threads).
int Verify(const Bytes& bytes, pkgsig::SignatureInfo* info, StoredKeep* keep) {
    FILE* f = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fflush(f);
    const pkgsig::PublicKey key = pkgsig::PublicKeyOf(Key());
    const int rc = pkgsig::VerifyPackage(f, &key, 1, info, nullptr, keep);
    std::fclose(f);
    return rc;
}

// The stored bytes of every block of the sections the reader takes, the file's own.
int64_t TakenStoredBytes(const pkgsig::SignatureInfo& info) {
    int64_t n = 0;
    for (int32_t i = 1; i < info.sectionCount; ++i) {
        const pkgsig::ManifestEntry* e = &info.sections[i];
        for (int64_t b = 0; b < pkgsig::BlockCount(e->size.i32(), info.blockSize); ++b) {
            uint32_t length = 0;
            int64_t at = 0;
            EXPECT_TRUE(pkgsig::StoredBlock(info, e, b, &length, &at));
            n += length;
        }
    }
    return n;
}

TEST(StoredKeep, HoldsTheFilesStoredBytesOfTheTakenSectionsOnceChecked) {
    const Bytes package = Package();
    pkgsig::SignatureInfo info;
    StoredKeep keep;
    ASSERT_EQ(Verify(package, &info, &keep), res::kOk) << info.reason;
    EXPECT_EQ(keep.Kept(), TakenStoredBytes(info));
    // Not before the caller says the check was good.
    uint32_t length = 0;
    int64_t at = 0;
    ASSERT_TRUE(pkgsig::StoredBlock(info, &info.sections[2], 0, &length, &at));
    EXPECT_EQ(keep.Held(at, length), nullptr);
    keep.Seal();
    EXPECT_EQ(keep.Room(at, length), nullptr);  // nothing is read into it any more
    bool raw = false, frame = false;
    for (int32_t i = 0; i < info.sectionCount; ++i) {
        SCOPED_TRACE(i);
        const pkgsig::ManifestEntry* e = &info.sections[i];
        for (int64_t b = 0; b < pkgsig::BlockCount(e->size.i32(), info.blockSize); ++b) {
            ASSERT_TRUE(pkgsig::StoredBlock(info, e, b, &length, &at));
            const uint8_t* held = keep.Held(at, length);
            // The first kernel is checked but not taken by the reader: not kept.
            if (i == 0) {
                EXPECT_EQ(held, nullptr);
                continue;
            }
            ASSERT_NE(held, nullptr);
            EXPECT_TRUE(Bytes(held, held + length) ==
                        Bytes(package.begin() + at, package.begin() + at + length));
            const int64_t full = pkgsig::BlockLengthAt(info, e->size.i32(), b);
            (length == full ? raw : frame) = true;
        }
    }
    EXPECT_TRUE(raw && frame);
    // Nothing past a kept section, nor across its end.
    const pkgsig::ManifestEntry& fs = info.sections[2];
    EXPECT_EQ(keep.Held(int64_t(package.size()) - 10, 20), nullptr);
    EXPECT_EQ(keep.Held(fs.dataOffset.i32() - 1, 2), nullptr);
    keep.Reset();
    EXPECT_EQ(keep.Held(at, length), nullptr);
}

TEST(StoredKeep, KeepsNothingOverItsBudgetOrForImagesAsTheyAre) {
    const Bytes package = Package();
    pkgsig::SignatureInfo info;
    StoredKeep probe;
    ASSERT_EQ(Verify(package, &info, &probe), res::kOk) << info.reason;
    const int64_t total = probe.Kept();
    const struct {
        int64_t budget;
        bool kept;
    } cases[] = {{total, true}, {total - 1, false}, {0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.budget);
        StoredKeep keep(c.budget);
        ASSERT_EQ(Verify(package, &info, &keep), res::kOk) << info.reason;
        keep.Seal();
        uint32_t length = 0;
        int64_t at = 0;
        ASSERT_TRUE(pkgsig::StoredBlock(info, &info.sections[2], 1, &length, &at));
        EXPECT_EQ(keep.Kept(), c.kept ? total : 0);
        EXPECT_EQ(keep.Held(at, length) != nullptr, c.kept);
    }
    // A signed package with its images as they are has no stored blocks to keep.
    std::string error;
    const Bytes plain = pkgsig::SignPackageBytes(
        pkgbuild::BuildPackage({{"kn", 2, testimg::Image(90000, 2)}}), Key(), &error);
    ASSERT_FALSE(plain.empty()) << error;
    StoredKeep keep;
    ASSERT_EQ(Verify(plain, &info, &keep), res::kOk) << info.reason;
    EXPECT_EQ(keep.Kept(), 0);
}

}  // namespace
