// Signed packages: the block's layout against a signer written here from the documented
// layout, refusals of packages and blocks that lie, key files, and re-signing.
#include "package/signature.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "package/package_builder.h"
#include "platform/results.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_images.h"

namespace {

using testimg::Image;

using Bytes = std::vector<uint8_t>;
using pkgbuild::SectionSpec;

pkgsig::SecretKey Secret(const std::string& name) {
    pkgsig::SecretKey key;
    EXPECT_TRUE(pkgsig::ParseSecretKeyFile(
        ReadHostFile(std::string(TEST_DATA_DIR) + "/keys/" + name + ".key"), &key));
    return key;
}
const pkgsig::SecretKey kTestKey = Secret("test-only-DO-NOT-SHIP");
const pkgsig::PublicKey kTestPublic = pkgsig::PublicKeyOf(kTestKey);
// A second key, made from a fixed seed, for "foreign" signatures.
pkgsig::SecretKey Foreign() {
    pkgsig::SecretKey k;
    std::memset(k.seed, 0x42, sizeof(k.seed));
    return k;
}

const std::vector<SectionSpec> kSections = {
    {"boot", 3, Image(1000, 1)}, {"kn", 9, Image(3000, 2)}, {"fs", -2, Image(700000, 3)}};

Bytes Signed(const Bytes& plain, const pkgsig::SecretKey& key = kTestKey) {
    std::string error;
    Bytes out = pkgsig::SignPackageBytes(plain, key, &error);
    EXPECT_FALSE(out.empty()) << error;
    return out;
}

int Verify(const Bytes& bytes, pkgsig::SignatureInfo* info, const pkgsig::PublicKey* keys,
           size_t count) {
    Bytes copy = bytes;
    copy.push_back(0);
    FILE* f = fmemopen(copy.data(), bytes.size(), "rb");
    EXPECT_NE(f, nullptr);
    int rc = pkgsig::VerifyPackage(f, keys, count, info);
    std::fclose(f);
    return rc;
}
int Verify(const Bytes& bytes, std::string* reason = nullptr) {
    pkgsig::SignatureInfo info;
    int rc = Verify(bytes, &info, &kTestPublic, 1);
    if (reason) *reason = info.reason;
    return rc;
}

void PutLe32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
uint32_t Le32At(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

// The signer of the documented layout, written from the documentation alone.
Bytes SignByHand(const std::vector<SectionSpec>& sections) {
    const size_t block = 68 + 48 * sections.size() + 64;
    Bytes out = pkgbuild::BuildPackage(sections, Bytes(block, 0));
    unsigned char pk[32], sk[64];
    crypto_sign_ed25519_seed_keypair(pk, sk, kTestKey.seed);
    unsigned char id[32];
    crypto_generichash(id, 32, pk, 32, nullptr, 0);
    Bytes b;
    const char magic[8] = {'P', 'K', 'G', 'S', 'I', 'G', 'N', 0};
    b.insert(b.end(), magic, magic + 8);
    auto le32 = [&b](uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    };
    le32(1);
    le32(uint32_t(block));
    b.insert(b.end(), id, id + 8);
    le32(uint32_t(out.size()));
    le32(uint32_t(sections.size()));
    b.insert(b.end(), out.begin(), out.begin() + 36);
    const std::vector<int64_t> offsets = pkgbuild::DataOffsets(sections, block);
    for (size_t i = 0; i < sections.size(); ++i) {
        char tag[4] = {};
        std::memcpy(tag, sections[i].tag.data(), sections[i].tag.size());
        b.insert(b.end(), tag, tag + 4);
        le32(uint32_t(sections[i].version));
        le32(uint32_t(sections[i].data.size()));
        le32(uint32_t(offsets[i]));
        unsigned char digest[32];
        crypto_generichash(digest, 32, sections[i].data.data(), sections[i].data.size(), nullptr,
                           0);
        b.insert(b.end(), digest, digest + 32);
    }
    unsigned char sig[64];
    crypto_sign_ed25519_detached(sig, nullptr, b.data(), b.size(), sk);
    b.insert(b.end(), sig, sig + 64);
    std::copy(b.begin(), b.end(), out.begin() + 40);
    return out;
}

TEST(Signature, EncoderMatchesTheDocumentedLayoutAndVerifies) {
    ASSERT_GE(sodium_init(), 0);
    const Bytes byHand = SignByHand(kSections);
    const Bytes ours = Signed(pkgbuild::BuildPackage(kSections));
    EXPECT_EQ(ours, byHand);  // Ed25519 signatures are deterministic

    pkgsig::SignatureInfo info;
    ASSERT_EQ(Verify(ours, &info, &kTestPublic, 1), res::kOk) << info.reason;
    char id[17];
    pkgsig::FormatKeyId(info.keyId, id);
    EXPECT_STREQ(id, "2d04f8228c5b34b1");  // the test key's id, as its file says
    EXPECT_EQ(info.sectionCount, 3);

    // The sections stay byte for byte; only their offsets move by the block's length.
    const std::vector<int64_t> offsets = pkgbuild::DataOffsets(kSections, 68 + 3 * 48 + 64);
    for (size_t i = 0; i < kSections.size(); ++i) {
        EXPECT_TRUE(std::equal(kSections[i].data.begin(), kSections[i].data.end(),
                               ours.begin() + offsets[i]));
    }
}

TEST(Signature, SigningAgainReplacesTheSignatureAndKeepsTheSections) {
    const Bytes once = Signed(pkgbuild::BuildPackage(kSections), Foreign());
    const Bytes twice = Signed(once);
    EXPECT_EQ(twice, Signed(pkgbuild::BuildPackage(kSections)));
    // Odd but sound packages sign too: filler, a kind twice, size 0, no sections at all.
    for (const Bytes& plain :
         {pkgbuild::BuildPackage({{"logo", 1, Image(10, 1)}, {"zzzz", 0, {}}, {"logo", 2, {}}}),
          pkgbuild::BuildPackage({}), Bytes()}) {
        std::string reason;
        EXPECT_EQ(Verify(Signed(plain), &reason), res::kOk) << reason;
    }
}

TEST(Signature, SignerRefusesWhatItCannotSignWhole) {
    std::string error;
    Bytes damaged = pkgbuild::BuildPackage(kSections);
    damaged.pop_back();
    EXPECT_TRUE(pkgsig::SignPackageBytes(damaged, kTestKey, &error).empty());
    EXPECT_NE(error.find("damaged package"), std::string::npos) << error;
    EXPECT_TRUE(
        pkgsig::SignPackageBytes(pkgbuild::BuildPackage(kSections, Bytes(20, 7)), kTestKey, &error)
            .empty());
    EXPECT_NE(error.find("other data than a signature"), std::string::npos) << error;
    std::vector<SectionSpec> many(65, {"logo", 1, {}});
    EXPECT_TRUE(pkgsig::SignPackageBytes(pkgbuild::BuildPackage(many), kTestKey, &error).empty());
    EXPECT_NE(error.find("more than 64 sections"), std::string::npos) << error;
}

// Block of a signed package: the head from byte 40, entries from 108.
constexpr size_t kBlock = 40, kEntries = 108;

// Re-signs the package after `change` edited its manifest entries: a valid signature over
// a manifest that may lie.
Bytes Resign(const Bytes& signedBytes,
             const std::function<void(std::vector<pkgsig::ManifestEntry>&)>& change,
             const pkgsig::SecretKey& key = kTestKey) {
    const uint32_t count = Le32At(signedBytes, kBlock + 28);
    std::vector<pkgsig::ManifestEntry> entries(count);
    std::memcpy(entries.data(), signedBytes.data() + kEntries, count * 48);
    change(entries);
    const Bytes block = pkgsig::EncodeSignatureBlock(
        signedBytes.data(), Le32At(signedBytes, kBlock + 24), entries, key);
    Bytes out(signedBytes.begin(), signedBytes.begin() + 40);
    PutLe32(out, 36, uint32_t(block.size()));
    out.insert(out.end(), block.begin(), block.end());
    out.insert(out.end(), signedBytes.begin() + 40 + Le32At(signedBytes, 36), signedBytes.end());
    return out;
}

TEST(Signature, RefusalsOfPackagesAndBlocksThatLie) {
    const Bytes plain = pkgbuild::BuildPackage(kSections);
    const Bytes good = Signed(plain);
    const size_t block = 68 + 3 * 48 + 64;
    const size_t firstData = 40 + block + 12;
    auto edit = [&good](const std::function<void(Bytes&)>& f) {
        Bytes b = good;
        f(b);
        return b;
    };
    auto flip = [&edit](size_t at) { return edit([at](Bytes& b) { b[at] ^= 0x01; }); };
    // A second block appended to the extension block, the extension length grown to match.
    Bytes twoBlocks(good.begin(), good.begin() + 40 + block);
    twoBlocks.insert(twoBlocks.end(), good.begin() + 40, good.begin() + 40 + block);
    twoBlocks.insert(twoBlocks.end(), good.begin() + 40 + block, good.end());
    PutLe32(twoBlocks, 36, uint32_t(2 * block));

    struct Case {
        const char* name;
        Bytes bytes;
        int code;
        const char* reason;  // part of the reason line
    };
    const Case cases[] = {
        {"no extension block", plain, res::kUnsigned, "no extension block"},
        {"unknown extension bytes", pkgbuild::BuildPackage(kSections, Bytes(100, 'x')),
         res::kUnsigned, "holds no signature block"},
        {"empty file", Bytes(), res::kUnsigned, "no extension block"},
        {"magic flipped", flip(kBlock + 3), res::kUnsigned, "no signature block"},
        {"unknown format version", edit([](Bytes& b) { PutLe32(b, kBlock + 8, 2); }),
         res::kBadSignatureBlock, "format version 2"},
        {"block length lies", edit([](Bytes& b) { PutLe32(b, kBlock + 12, 300); }),
         res::kBadSignatureBlock, "block length 300"},
        {"section count huge", edit([](Bytes& b) { PutLe32(b, kBlock + 28, 0x7FFFFFFF); }),
         res::kBadSignatureBlock, "names 2147483647 sections"},
        {"section count negative", edit([](Bytes& b) { PutLe32(b, kBlock + 28, 0xFFFFFFFF); }),
         res::kBadSignatureBlock, "names -1 sections"},
        {"manifest cut by the extension length",
         edit([](Bytes& b) { PutLe32(b, 36, Le32At(b, 36) - 48); }), res::kBadSignatureBlock,
         "runs past the extension block"},
        {"extension shorter than a block head", edit([](Bytes& b) { PutLe32(b, 36, 20); }),
         res::kBadSignatureBlock, "too short"},
        {"extension past the end", edit([](Bytes& b) { PutLe32(b, 36, 0x7FFFFFF0); }),
         res::kBadSignatureBlock, "runs past the end of the file"},
        {"file cut inside the manifest", Bytes(good.begin(), good.begin() + 200),
         res::kBadSignatureBlock, "runs past the end of the file"},
        {"two signature blocks", twoBlocks, res::kBadSignatureBlock, "two signature blocks"},
        {"entry offset past the end",
         Resign(good, [](auto& e) { e[2].dataOffset.set(uint32_t(0x7FFFFF00)); }),
         res::kBadSignatureBlock, "entry 3 (fs) at offset 2147483392 runs past the end"},
        {"entries overlap",
         Resign(good, [](auto& e) { e[1].dataOffset.set(e[0].dataOffset.u32()); }),
         res::kBadSignatureBlock, "entry 2 (kn)"},
        {"entry inside the block", Resign(good, [](auto& e) { e[0].dataOffset.set(uint32_t(60)); }),
         res::kBadSignatureBlock, "overlaps the block"},
        {"entry of no kind", Resign(good, [](auto& e) { std::memcpy(e[0].tag, "zzzz", 4); }),
         res::kBadSignatureBlock, "names no module kind"},
        {"entry of negative size", Resign(good, [](auto& e) { e[0].size.set(-5); }),
         res::kBadSignatureBlock, "negative size"},
        {"signed by a foreign key", Signed(plain, Foreign()), res::kUnknownKey, "not trusted"},
        {"key id of another key", flip(kBlock + 16), res::kUnknownKey, "not trusted"},
        {"foreign signature under the trusted key's id", edit([&](Bytes& b) {
             const Bytes f = Signed(plain, Foreign());
             std::copy(f.begin() + 40 + block - 64, f.begin() + 40 + block,
                       b.begin() + 40 + block - 64);
         }),
         res::kBadSignature, "does not match"},
        {"signature flipped", flip(40 + block - 1), res::kBadSignature, "does not match"},
        {"manifest digest flipped", flip(kEntries + 20), res::kBadSignature, "does not match"},
        {"header body changed", flip(5), res::kBadSignature, "header differs"},
        {"data byte changed", flip(firstData + 500), res::kBadSignature,
         "section 1 (boot at offset 328) is not as signed"},
        {"last byte changed", flip(good.size() - 1), res::kBadSignature, "section 3 (fs"},
        {"section version changed", flip(firstData - 8), res::kBadSignature,
         "differs from the manifest"},
        {"byte appended", edit([](Bytes& b) { b.push_back(0); }), res::kBadSignature,
         "were signed"},
        {"valid signature, a section left out", Resign(good, [](auto& e) { e.pop_back(); }),
         res::kBadSignature, ""},
        {"valid signature, a version that differs",
         Resign(good, [](auto& e) { e[1].version.set(10); }), res::kBadSignature,
         "differs from the manifest"},
        {"valid signature, a wrong digest", Resign(good, [](auto& e) { e[2].digest[0] ^= 1; }),
         res::kBadSignature, "section 3 (fs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reason;
        EXPECT_EQ(Verify(c.bytes, &reason), c.code) << reason;
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
    // Among several trusted keys, the one named by the block is taken.
    const pkgsig::PublicKey keys[] = {pkgsig::PublicKeyOf(Foreign()), kTestPublic};
    pkgsig::SignatureInfo info;
    EXPECT_EQ(Verify(good, &info, keys, 2), res::kOk) << info.reason;
    EXPECT_EQ(Verify(good, &info, keys, 1), res::kUnknownKey);
}

TEST(Signature, KeyFiles) {
    const std::string hex(64, 'a');
    struct Case {
        std::string text;
        bool publicOk;
        bool secretOk;
    };
    const Case cases[] = {
        {"ed25519-public " + hex + "\n", true, false},
        {"# comment\r\n\r\ned25519-public " + std::string(64, 'F') + "\r\n# more\n", true, false},
        {"ed25519-public " + hex, true, false},  // no line end
        {"ed25519-secret " + hex + "\n", false, true},
        {"ed25519-public " + hex + "\ned25519-public " + hex + "\n", false, false},
        {"ed25519-public " + hex.substr(2) + "\n", false, false},
        {"ed25519-public " + hex + "00\n", false, false},
        {"ed25519-public " + hex.substr(1) + "g\n", false, false},
        {"ed25519-public  " + hex + "\n", false, false},
        {" ed25519-public " + hex + "\n", false, false},
        {"", false, false},
        {"# only a comment\n", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        pkgsig::PublicKey pub;
        pkgsig::SecretKey secret;
        EXPECT_EQ(pkgsig::ParsePublicKeyFile(c.text, &pub), c.publicOk);
        EXPECT_EQ(pkgsig::ParseSecretKeyFile(c.text, &secret), c.secretOk);
    }
    // What the formatters write reads back, and a new pair is a working pair.
    pkgsig::PublicKey pub, back;
    pkgsig::SecretKey secret, secretBack;
    ASSERT_TRUE(pkgsig::MakeKeyPair(&pub, &secret));
    ASSERT_TRUE(pkgsig::ParsePublicKeyFile(pkgsig::FormatPublicKeyFile(pub), &back));
    ASSERT_TRUE(pkgsig::ParseSecretKeyFile(pkgsig::FormatSecretKeyFile(secret), &secretBack));
    EXPECT_EQ(std::memcmp(back.bytes, pub.bytes, 32), 0);
    EXPECT_EQ(std::memcmp(secretBack.seed, secret.seed, 32), 0);
    EXPECT_EQ(std::memcmp(pkgsig::PublicKeyOf(secret).bytes, pub.bytes, 32), 0);
}

}  // namespace
