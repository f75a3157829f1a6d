// Signed packages: the block's layout against a signer written here from the documented
// layout, refusals of packages and blocks that lie, key files, and re-signing.
#include "package/signature.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "package/package_builder.h"
#include "platform/results.h"
#include "tests/support/resign.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_images.h"

namespace {

using testimg::Image;

using Bytes = std::vector<uint8_t>;
using pkgbuild::SectionSpec;

// The key files are read while the globals below are being initialised, before the first test
// runs; a missing or malformed file is recorded by EXPECT_TRUE and leaves `key` as
// ParseSecretKeyFile left it.
pkgsig::SecretKey Secret(const std::string& name) {
    pkgsig::SecretKey key;
    EXPECT_TRUE(pkgsig::ParseSecretKeyFile(
        ReadHostFile(std::string(TEST_DATA_DIR) + "/keys/" + name + ".key"), &key));
    return key;
}
// The order of these two definitions matters: globals of one file are initialised from top to
// bottom, and the public key is derived from the secret one.
const pkgsig::SecretKey kTestKey = Secret("test-only-DO-NOT-SHIP");
const pkgsig::PublicKey kTestPublic = pkgsig::PublicKeyOf(kTestKey);
// A second key, made from a fixed seed, for "foreign" signatures.
pkgsig::SecretKey Foreign() {
    pkgsig::SecretKey k;
    // Each of the seed's bytes is set to the same fixed value, so a run signs with the same
    // foreign key as the run before it and failures can be repeated.
    std::memset(k.seed, 0x42, sizeof(k.seed));
    return k;
}

// Four sections: one block each, three blocks (the last one short), none.
const std::vector<SectionSpec> kSections = {{"boot", 3, Image(1000, 1)},
                                            {"kn", 9, Image(3000, 2)},
                                            {"fs", -2, Image(700000, 3)},
                                            {"logo", 1, {}}};
// Digests per section with blocks of 262144 bytes: 1000 and 3000 bytes take one block each, 700000
// bytes take three (262144 + 262144 + 175712), and the empty logo takes none. Change kSections and
// this sum must follow.
constexpr size_t kDigests = 1 + 1 + 3;
// The head, four manifest entries, the digests and the signature: 84 + 192 + 160 + 64 = 500 bytes.
// Medium files are not counted; a test that adds them adds 96 bytes for each.
constexpr size_t kBlockBytes = 84 + 4 * 48 + kDigests * 32 + 64;

// Signs with the test key and no medium files unless told otherwise. A refusal is recorded as a
// failure with the signer's message, but the empty result is still returned, so a caller goes on
// with empty bytes.
Bytes Signed(const Bytes& plain, const pkgsig::SecretKey& key = kTestKey,
             const std::vector<pkgsig::MediumFileEntry>& medium = {}) {
    std::string error;
    Bytes out = pkgsig::SignPackageBytes(plain, key, &error, medium);
    EXPECT_FALSE(out.empty()) << error;
    return out;
}

// Checks a package held in memory through a stdio stream. The caller picks the trusted keys and
// gets the full info back, whose `reason` explains a refusal.
int Verify(const Bytes& bytes, pkgsig::SignatureInfo* info, const pkgsig::PublicKey* keys,
           size_t count) {
    Bytes copy = bytes;
    // The extra byte gives even an empty package a buffer with an address, and the copy is needed
    // because fmemopen takes a writable pointer. The stream's length stays bytes.size(), so the
    // added byte is not part of the package.
    copy.push_back(0);
    FILE* f = fmemopen(copy.data(), bytes.size(), "rb");
    EXPECT_NE(f, nullptr);
    int rc = pkgsig::VerifyPackage(f, keys, count, info);
    std::fclose(f);
    return rc;
}
// The short form for tests that need only the code and perhaps the reason; it trusts the test key
// alone, so a package signed by Foreign() comes back as one of an unknown key.
int Verify(const Bytes& bytes, std::string* reason = nullptr) {
    pkgsig::SignatureInfo info;
    int rc = Verify(bytes, &info, &kTestPublic, 1);
    if (reason) *reason = info.reason;
    return rc;
}
// The same check of a package file: its blocks are read and hashed on several threads.
int VerifyFile(const Bytes& bytes, std::string* reason) {
    // Each call has its own directory, so packages of different cases do not meet on disk.
    const std::string dir = MakeTempDir(), path = dir + "/p.pkg";
    WriteHostFile(path, pkgbuild::ToString(bytes));
    pkgsig::SignatureInfo info;
    const int rc = pkgsig::VerifyPackageFile(path.c_str(), &kTestPublic, 1, &info);
    *reason = info.reason;
    // The file goes first, since std::remove takes a directory only when it is empty.
    std::remove(path.c_str());
    std::remove(dir.c_str());
    return rc;
}

// Overwrites four bytes in place, lowest byte first: 300 (0x12C) becomes 2C 01 00 00. There is no
// bounds check, so `at` + 4 must lie within `b`. Nothing is signed again, which is what separates
// these edits from those made through Resign.
void PutLe32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
using resign::Le32At;

// BLAKE2b with a 32-byte result and no key. It calls libsodium directly, so the expected digests
// do not depend on pkgsig's own digest code. A length of 0 is valid and gives the digest of no
// bytes, which an empty section's manifest entry carries.
Bytes Blake(const uint8_t* bytes, size_t length) {
    Bytes d(32);
    crypto_generichash(d.data(), 32, bytes, length, nullptr, 0);
    return d;
}

// A signature block as the documentation lays it out, field by field.
struct BlockByHand {
    // The block so far. Fields are only ever appended, so the calls must follow the layout's
    // order: Head, one Entry per section, the digest lists, any stored lengths and digests, then
    // MediumAndSignature. An index here is an offset within the block; in the package it lies 40
    // bytes further on.
    Bytes b;
    unsigned char pk[32], sk[64];

    // Expands the seed into libsodium's 32-byte public and 64-byte secret key, so blocks built
    // here are signed by the test key only. Head needs `pk` for the key id, MediumAndSignature
    // needs `sk`.
    BlockByHand() { crypto_sign_ed25519_seed_keypair(pk, sk, kTestKey.seed); }
    void Le32(uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    }
    void Append(const Bytes& bytes) { b.insert(b.end(), bytes.begin(), bytes.end()); }
    // From the magic to the medium file count, and in format 3 the level and the flags.
    void Head(uint32_t format, size_t length, size_t packageLength, size_t sections,
              const Bytes& header, uint32_t blockSize, size_t medium, uint32_t level,
              uint32_t flags) {
        // Written as eight single characters because the closing zero is part of the magic.
        const char magic[8] = {'P', 'K', 'G', 'S', 'I', 'G', 'N', 0};
        b.insert(b.end(), magic, magic + 8);
        Le32(format);
        // The block's own length has to be known before the block is built, since it stands in the
        // signed head; the callers work it out from their counts first.
        Le32(uint32_t(length));
        // The key id is the first 8 bytes of the public key's digest, by which the check finds the
        // key among the trusted ones.
        const Bytes id = Blake(pk, 32);
        b.insert(b.end(), id.begin(), id.begin() + 8);
        Le32(uint32_t(packageLength));
        Le32(uint32_t(sections));
        // Only the first 36 bytes of the package header are copied. Bytes 36 to 39, the extension
        // block's length, are left out of the copy.
        b.insert(b.end(), header.begin(), header.begin() + 36);
        Le32(blockSize);
        Le32(uint32_t(medium));
        // The head is 76 bytes up to here, as format 2 has it; the two fields of format 3 make it
        // 84, so the first entry moves by 8 bytes between the formats.
        if (format == 3) {
            Le32(level);
            Le32(flags);
        }
    }
    // A manifest entry: the tag, version, size, data offset and the digest of its list.
    void Entry(const SectionSpec& s, size_t offset, const Bytes& list) {
        // A tag shorter than four characters is filled with zeros: "kn" becomes k, n, 0, 0. A
        // longer one would overrun the array, so section tags here must have at most four
        // characters.
        char tag[4] = {};
        std::memcpy(tag, s.tag.data(), s.tag.size());
        b.insert(b.end(), tag, tag + 4);
        // A negative version keeps its bits through the cast: -2 is written as FE FF FF FF.
        Le32(uint32_t(s.version));
        Le32(uint32_t(s.data.size()));
        Le32(uint32_t(offset));
        // The entry does not digest the section's data but the concatenated digests of its blocks.
        // The signature thus covers the data through two steps, and each block can be checked by
        // itself.
        Append(Blake(list.data(), list.size()));
    }
    // The medium files' entries, then the signature over all before it.
    void MediumAndSignature(const std::vector<std::pair<std::string, Bytes>>& medium) {
        for (const auto& [name, bytes] : medium) {
            // The name is padded with zeros to 64 bytes and followed by a 32-byte digest, 96 bytes
            // for each file. The copy has no length check, so the name must fit the field.
            Bytes field(64, 0);
            std::copy(name.begin(), name.end(), field.begin());
            Append(field);
            Append(Blake(bytes.data(), bytes.size()));
        }
        unsigned char sig[64];
        // The signature covers everything appended before it and nothing after, so this must be
        // the last call on a block; a field added later would neither be signed nor stand where
        // the layout puts it.
        crypto_sign_ed25519_detached(sig, nullptr, b.data(), b.size(), sk);
        b.insert(b.end(), sig, sig + 64);
    }
};

// The signer of the documented layout, written from the documentation alone: the block
// size 262144, the entry digest over the section's block digests, then the medium files; format
// 3 with its level and flags after the medium file count, or format 2 (which has neither) as
// packages were signed before levels.
Bytes SignByHand(const std::vector<SectionSpec>& sections,
                 const std::vector<std::pair<std::string, Bytes>>& medium, uint32_t format = 3,
                 uint32_t level = 0) {
    const uint32_t blockSize = 262144;
    size_t digests = 0;
    // Rounds up to whole blocks: for 700000 bytes, 962143 / 262144 gives 3. A size of 0 gives
    // 262143 / 262144 = 0, so an empty section adds no digest.
    for (const SectionSpec& s : sections) digests += (s.data.size() + blockSize - 1) / blockSize;
    const size_t head = format == 3 ? 84 : 76;
    // The complete block length, needed before anything is written because it moves the sections
    // and stands in the head. For kSections without medium files it is 84 + 192 + 160 + 64 = 500,
    // with two of them 692.
    const size_t block = head + 48 * sections.size() + 32 * digests + 96 * medium.size() + 64;
    // The package is first built around a block of zeros of the right length. Its header, total
    // length and section offsets are then final and can be put into the signed block, which
    // replaces the zeros at the end.
    Bytes out = pkgbuild::BuildPackage(sections, Bytes(block, 0));
    BlockByHand h;
    h.Head(format, block, out.size(), sections.size(), out, blockSize, medium.size(), level, 0);
    std::vector<Bytes> lists;
    for (const SectionSpec& s : sections) {
        Bytes list;
        // The last block is cut to what remains, so a short block is digested at its real length
        // and not padded.
        for (size_t at = 0; at < s.data.size(); at += blockSize) {
            const Bytes d =
                Blake(s.data.data() + at, std::min<size_t>(blockSize, s.data.size() - at));
            list.insert(list.end(), d.begin(), d.end());
        }
        lists.push_back(list);
    }
    // The offsets are positions in the finished file, so they depend on the block's length: with
    // 500 bytes boot's data starts at 40 + 500 + 12 = 552.
    const std::vector<int64_t> offsets = pkgbuild::DataOffsets(sections, block);
    // The entries of all sections come before the first digest list, which is why the lists were
    // collected in a pass of their own.
    for (size_t i = 0; i < sections.size(); ++i) h.Entry(sections[i], size_t(offsets[i]), lists[i]);
    for (const Bytes& list : lists) h.Append(list);
    h.MediumAndSignature(medium);
    const Bytes& b = h.b;
    // The extension block starts right after the 40-byte header. What was built must be exactly
    // `block` bytes long: a shorter one would leave zeros behind it, a longer one would run into
    // the first section.
    std::copy(b.begin(), b.end(), out.begin() + 40);
    return out;
}

// Makes the entry from the name and the digest of the contents; only these go into the block, not
// the file itself. A refused name is recorded as a failure and the entry is still returned.
pkgsig::MediumFileEntry Medium(const std::string& name, const Bytes& bytes) {
    pkgsig::MediumFileEntry e;
    std::string error;
    EXPECT_TRUE(pkgsig::MakeMediumFileEntry(name, bytes.data(), bytes.size(), &e, &error)) << error;
    return e;
}

// The blocks' one-shot digest (the vector unit's code where the processor has one) against
// published values and against the piece-by-piece digest, at the lengths where BLAKE2b's
// 128-byte blocks and a digest block's end fall, and at an odd alignment.
TEST(Signature, OneShotDigestIsBlake2b256AtEveryLength) {
    auto hex = [](const uint8_t* d) {
        std::string s;
        char two[3];
        for (size_t i = 0; i < pkgsig::kDigestSize; ++i) {
            std::snprintf(two, sizeof two, "%02x", d[i]);
            s += two;
        }
        return s;
    };
    uint8_t got[pkgsig::kDigestSize];
    // Empty input with a null pointer has to give the proper digest of no bytes, not a failure.
    ASSERT_TRUE(pkgsig::DigestOf(nullptr, 0, got));
    EXPECT_EQ(hex(got), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
    ASSERT_TRUE(pkgsig::DigestOf(reinterpret_cast<const uint8_t*>("abc"), 3, got));
    EXPECT_EQ(hex(got), "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");

    // The longest tested length is one less than this size, because the tested range starts at the
    // second byte.
    Bytes bytes(256 * 1024 + 130);
    // The product alone repeats every 256 bytes; adding i >> 9 shifts the pattern every 512 bytes,
    // so neighbouring 128-byte blocks taken in the wrong order would be noticed.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 131 + (i >> 9));
    for (size_t length : {size_t(1), size_t(127), size_t(128), size_t(129), size_t(256),
                          size_t(4097), size_t(256 * 1024), bytes.size() - 1}) {
        const uint8_t* at = bytes.data() + 1;  // not word-aligned
        pkgsig::Digest pieces;
        for (size_t done = 0; done < length;) {
            // The pieces vary in size: 1, 2, 4 and so on up to 256, then 212 at byte 511. Some end
            // on a 128-byte boundary and others cross it, so the buffering between updates is used
            // in both ways. The minimum trims the last piece to the length.
            const size_t n = std::min<size_t>(length - done, 1 + done % 300);
            ASSERT_TRUE(pieces.Update(at + done, n));
            done += n;
        }
        uint8_t want[pkgsig::kDigestSize];
        ASSERT_TRUE(pieces.Final(want));
        ASSERT_TRUE(pkgsig::DigestOf(at, length, got));
        EXPECT_EQ(hex(got), hex(want)) << length << " bytes";
    }
}

// Compares whole packages byte for byte with those of SignByHand, in both formats and with a
// level, then reads them back through the check. Agreement of the two signers alone would not show
// that VerifyPackage finds each field at its place.
TEST(Signature, EncoderMatchesTheDocumentedLayoutAndVerifies) {
    // libsodium returns 0 on first initialisation and 1 when it was already done, so only a
    // negative value is a failure.
    ASSERT_GE(sodium_init(), 0);
    const Bytes wbf = Image(5000, 9), info = Image(30, 10);
    const Bytes byHand = SignByHand(kSections, {{"panel.wbf", wbf}, {"wf/panel.info", info}});
    const Bytes ours = Signed(pkgbuild::BuildPackage(kSections), kTestKey,
                              {Medium("panel.wbf", wbf), Medium("wf/panel.info", info)});
    EXPECT_EQ(ours, byHand);  // Ed25519 signatures are deterministic
    // Without medium files as well, where the signature follows directly on the digest lists.
    EXPECT_EQ(Signed(pkgbuild::BuildPackage(kSections)), SignByHand(kSections, {}));
    EXPECT_EQ(resign::AsFormat2(Signed(pkgbuild::BuildPackage(kSections)), kTestKey),
              SignByHand(kSections, {}, 2));
    std::string error;
    EXPECT_EQ(pkgsig::SignPackageBytes(pkgbuild::BuildPackage(kSections), kTestKey, &error, {},
                                       262144, 0xA1B2C3D4),
              SignByHand(kSections, {}, 3, 0xA1B2C3D4));

    // What the check reads of the level: format 3's, and 0 for a package signed in format 2.
    for (const auto& [format, level] :
         {std::pair<uint32_t, uint32_t>{3, 0xA1B2C3D4}, {3, 0}, {2, 0}}) {
        SCOPED_TRACE("format " + std::to_string(format) + ", level " + std::to_string(level));
        pkgsig::SignatureInfo info;
        const Bytes b = SignByHand(kSections, {{"panel.wbf", wbf}}, format, level);
        ASSERT_EQ(Verify(b, &info, &kTestPublic, 1), res::kOk) << info.reason;
        EXPECT_EQ(info.formatVersion, format);
        EXPECT_EQ(info.level, level);
        EXPECT_NE(pkgsig::FindMediumFile(info, "panel.wbf"), nullptr);
        // The third block of the file system starts at 524288 and holds the remaining 175712
        // bytes. A digest taken over a full block length here would not match.
        const Bytes last = Blake(kSections[2].data.data() + 2 * 262144, 700000 - 2 * 262144);
        ASSERT_NE(pkgsig::BlockDigest(info, &info.sections[2], 2), nullptr);
        EXPECT_EQ(Bytes(pkgsig::BlockDigest(info, &info.sections[2], 2),
                        pkgsig::BlockDigest(info, &info.sections[2], 2) + 32),
                  last);
    }

    pkgsig::SignatureInfo got;
    ASSERT_EQ(Verify(ours, &got, &kTestPublic, 1), res::kOk) << got.reason;
    // Eight bytes as sixteen hex digits and the terminating zero.
    char id[17];
    pkgsig::FormatKeyId(got.keyId, id);
    EXPECT_STREQ(id, "2d04f8228c5b34b1");  // the test key's id, as its file says
    EXPECT_EQ(got.sectionCount, 4);
    EXPECT_EQ(got.blockSize, 262144u);

    // The sections stay byte for byte; only their offsets move by the block's length.
    const size_t block = kBlockBytes + 2 * 96;
    const std::vector<int64_t> offsets = pkgbuild::DataOffsets(kSections, block);
    for (size_t i = 0; i < kSections.size(); ++i) {
        // For the empty logo both ranges are empty and compare equal, so that section is covered
        // only by the manifest.
        EXPECT_TRUE(std::equal(kSections[i].data.begin(), kSections[i].data.end(),
                               ours.begin() + offsets[i]));
    }

    // What the check keeps: each block's digest, the medium files by their names.
    const pkgsig::ManifestEntry* fs = &got.sections[2];
    const Bytes last = Blake(kSections[2].data.data() + 2 * 262144, 700000 - 2 * 262144);
    ASSERT_NE(pkgsig::BlockDigest(got, fs, 2), nullptr);
    EXPECT_EQ(Bytes(pkgsig::BlockDigest(got, fs, 2), pkgsig::BlockDigest(got, fs, 2) + 32), last);
    // Three blocks have the indices 0 to 2; an index past them or below zero gives null and not
    // some neighbouring section's digest.
    EXPECT_EQ(pkgsig::BlockDigest(got, fs, 3), nullptr);
    EXPECT_EQ(pkgsig::BlockDigest(got, fs, -1), nullptr);
    EXPECT_EQ(pkgsig::BlockDigest(got, &got.sections[3], 0), nullptr);  // size 0: no blocks
    // An equal copy is refused, so the entry is identified by its address in the info and not by
    // its contents. Callers must pass a pointer into `sections` of the same info.
    const pkgsig::ManifestEntry copy = *fs;
    EXPECT_EQ(pkgsig::BlockDigest(got, &copy, 0), nullptr);  // not an entry of this info
    const pkgsig::MediumFileEntry* m = pkgsig::FindMediumFile(got, "wf/panel.info");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Bytes(m->digest, m->digest + 32), Blake(info.data(), info.size()));
    // The lookup wants the full stored name: neither the last path component nor a shortened
    // beginning of a name finds an entry.
    EXPECT_EQ(pkgsig::FindMediumFile(got, "panel.info"), nullptr);
    EXPECT_EQ(pkgsig::FindMediumFile(got, "panel.wb"), nullptr);

    // An info moved keeps the block; the one moved from holds nothing.
    pkgsig::SignatureInfo moved = std::move(got);
    // The digests live in the block that the info owns. After the move the old info has no block
    // and no sections, so a lookup through it cannot reach memory that now belongs to `moved`.
    EXPECT_EQ(got.block, nullptr);
    EXPECT_EQ(got.sectionCount, 0);
    EXPECT_NE(pkgsig::BlockDigest(moved, &moved.sections[2], 2), nullptr);
}

// A package stored block by block, written from the documentation alone: the block as
// SignByHand's with flag bits 0 and 2 (and bit 1 when a block is left out), the stored lengths
// after the digest lists and the digests of the stored bytes after them, each block a zstd frame
// (level `level`, the content size in the frame) when that is shorter, else raw, or left out where
// `base` holds its digest at the same index; the guard head after the block, then the stored blocks
// back to back.
Bytes StoreByHand(const std::vector<SectionSpec>& sections, int level,
                  const std::map<std::string, Bytes>& base = {}, uint32_t rollback = 0,
                  const std::vector<std::pair<std::string, Bytes>>& medium = {}) {
    const uint32_t blockSize = 262144;
    std::vector<Bytes> lists, stored;
    std::vector<uint32_t> lengths;
    Bytes storedDigests;
    bool leftOut = false;
    for (const SectionSpec& s : sections) {
        Bytes list;
        Bytes data;
        // `at` is the byte position and `b` the block's index; the index is what the base is
        // looked up by.
        for (size_t at = 0, b = 0; at < s.data.size(); at += blockSize, ++b) {
            const size_t n = std::min<size_t>(blockSize, s.data.size() - at);
            const Bytes d = Blake(s.data.data() + at, n);
            // The digest of the plain bytes is listed for a left-out block too, so the entry
            // digest covers the whole image and the receiver can check the block it already holds.
            list.insert(list.end(), d.begin(), d.end());
            const auto held = base.find(s.tag);
            // The base's list must reach index `b` before it is read: it may belong to a shorter
            // image. Only the same index counts, so equal data that has moved to another block is
            // stored again.
            if (held != base.end() && held->second.size() >= 32 * (b + 1) &&
                std::equal(d.begin(), d.end(), held->second.begin() + 32 * b)) {
                // A left-out block keeps its places in both arrays, with length 0 and 32 zero
                // bytes for the stored digest. Skipping them would shift the values of every later
                // block.
                lengths.push_back(0);
                storedDigests.insert(storedDigests.end(), 32, 0);
                leftOut = true;
                continue;
            }
            Bytes frame(ZSTD_compressBound(n));
            // A fresh context for each block, so a frame depends on nothing but its own block and
            // the level, and each block can be expanded alone.
            ZSTD_CCtx* c = ZSTD_createCCtx();
            ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
            // The content size must be in the frame so that a reader can tell how much it expands
            // to before expanding it.
            ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1);
            const size_t got = ZSTD_compress2(c, frame.data(), frame.size(), s.data.data() + at, n);
            ZSTD_freeCCtx(c);
            EXPECT_FALSE(ZSTD_isError(got));
            // The frame has to be strictly shorter. A result of equal size is stored raw, so a
            // stored length equal to the block's length always means raw bytes and one below it a
            // frame.
            if (got < n)
                frame.resize(got);
            else
                frame.assign(s.data.begin() + at, s.data.begin() + at + n);
            lengths.push_back(uint32_t(frame.size()));
            // Over the bytes as stored, unlike `d` above, which is over the plain block; for a raw
            // block the two are equal.
            const Bytes sd = Blake(frame.data(), frame.size());
            storedDigests.insert(storedDigests.end(), sd.begin(), sd.end());
            data.insert(data.end(), frame.begin(), frame.end());
        }
        lists.push_back(list);
        stored.push_back(data);
    }
    // Each block costs 68 bytes: 32 for the plain digest, 4 for the stored length and 32 for the
    // stored digest. `lengths` also counts the left-out blocks, which need these fields as well.
    const size_t block = 84 + 48 * sections.size() + 68 * lengths.size() + 96 * medium.size() + 64;
    // The header, the block, one guard head of 12 bytes and the stored bytes. This total is
    // signed, so all blocks must be compressed before the head can be written.
    size_t length = 40 + block + 12;
    for (const Bytes& d : stored) length += d.size();

    // An empty package serves as the source of the header, of which only the first 36 bytes are
    // used; the extension length is written separately below.
    const Bytes header = pkgbuild::BuildPackage({});
    BlockByHand h;
    // 5 is bits 0 and 2; bit 1 makes it 7, and is set by what was really left out, not by whether
    // a base was given.
    h.Head(3, block, length, sections.size(), header, blockSize, medium.size(), rollback,
           leftOut ? 7 : 5);
    // Offsets count from the start of the file to the stored bytes. Unlike in a plain package, no
    // 12-byte head stands between the sections, so each offset is the one before plus the stored
    // size, while the entry's size field keeps the plain size.
    size_t offset = 40 + block + 12;
    for (size_t i = 0; i < sections.size(); ++i) {
        h.Entry(sections[i], offset, lists[i]);
        offset += stored[i].size();
    }
    for (const Bytes& list : lists) h.Append(list);
    // The stored lengths of all sections follow the digest lists of all sections, and the stored
    // digests come after them. These three arrays run over the blocks in the same order, so one
    // index serves them all.
    for (uint32_t n : lengths) h.Le32(n);
    h.Append(storedDigests);
    h.MediumAndSignature(medium);
    const Bytes& b = h.b;

    Bytes out(header.begin(), header.begin() + 36);
    // Completes the 40-byte header with the extension block's length, lowest byte first.
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(block >> (8 * i)));
    out.insert(out.end(), b.begin(), b.end());
    // It has the form of a section head: a tag, version 3 and a size field of -1.
    const uint8_t guard[12] = {'f', 's', 'B', 'K', 3, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
    out.insert(out.end(), guard, guard + 12);
    for (const Bytes& d : stored) out.insert(out.end(), d.begin(), d.end());
    return out;
}

// The signature block's structure, as ReadSignatureBlock checks it.
int ReadBlock(const Bytes& bytes, pkgsig::SignatureInfo* info) {
    // ReadSignatureBlock takes no keys, so this tells only whether the block is well formed, not
    // who signed it. The buffer is not padded as in Verify, so `bytes` must not be empty.
    Bytes copy = bytes;
    FILE* f = fmemopen(copy.data(), copy.size(), "rb");
    EXPECT_NE(f, nullptr);
    const int rc = pkgsig::ReadSignatureBlock(f, info);
    std::fclose(f);
    return rc;
}

// Block digests of an image, one after the other: a delta's base.
Bytes DigestList(const Bytes& image) {
    // The block size must be the one the packages are made with, otherwise no digest of the list
    // would be found at the same index and every block would be stored.
    Bytes list;
    for (size_t at = 0; at < image.size(); at += 262144) {
        const Bytes d = Blake(image.data() + at, std::min<size_t>(262144, image.size() - at));
        list.insert(list.end(), d.begin(), d.end());
    }
    return list;
}

// Holds StorePackageBytes against StoreByHand for whole packages, plain and as a delta. Both must
// use the same zstd library and level, since the frames themselves are compared byte for byte.
TEST(Signature, StoredAndDeltaPackagesMatchTheDocumentedLayout) {
    ASSERT_GE(sodium_init(), 0);
    // Blocks of every stored form: text that shrinks, random bytes that do not (raw), a block
    // of zeros, a short last block, and a section of size 0.
    Bytes text;
    while (text.size() < 600000) text.insert(text.end(), {'r', 'o', 'o', 't', 'f', 's', '\n'});
    // 600000 bytes make three blocks, the last one with 75712 bytes.
    text.resize(600000);
    Bytes noise(262144);
    // Generated from a fixed seed, so the raw block, and with it the expected package, is the same
    // in every run.
    randombytes_buf_deterministic(noise.data(), noise.size(), kTestKey.seed);
    // The file system is 262144 zeros, 262144 random bytes and 70000 bytes of text: three blocks
    // that are stored as a frame, raw and as a short last frame.
    Bytes fs(262144, 0);
    fs.insert(fs.end(), noise.begin(), noise.end());
    fs.insert(fs.end(), text.begin(), text.begin() + 70000);
    const std::vector<SectionSpec> sections = {
        {"boot", 3, Image(1000, 1)}, {"kn", 9, text}, {"fs", -2, fs}, {"logo", 1, {}}};
    const Bytes plain = pkgbuild::BuildPackage(sections);
    const Bytes wbf = Image(5000, 9);

    // The base of the delta: the kernel as it is, the file system with its middle block
    // changed, no boot loader (so it is stored whole).
    Bytes oldFs = fs;
    // Byte 262149 lies in the second block, so only the digest at index 1 differs from the new
    // image's. The delta has to store that block and may leave out the first and the third.
    oldFs[262144 + 5] ^= 1;
    pkgsig::StoreOptions delta;
    delta.delta = true;
    delta.baseDigests[static_cast<int>(ModuleKind::kKernel)] = DigestList(text);
    delta.baseDigests[static_cast<int>(ModuleKind::kFileSystem)] = DigestList(oldFs);
    // The same base as in `delta`, keyed by tag for StoreByHand. The two must be changed together.
    // Boot is missing from both.
    const std::map<std::string, Bytes> base = {{"kn", DigestList(text)}, {"fs", DigestList(oldFs)}};
    pkgsig::StoreOptions level9;
    level9.level = 9;
    pkgsig::StoreOptions nothingHeld = delta;
    // One base holds digests of other data, the other has none. Nothing can be left out, so the
    // package must equal the plain compressed one, with flags 5, although a delta was asked for.
    nothingHeld.baseDigests[static_cast<int>(ModuleKind::kKernel)] = DigestList(Image(600000, 4));
    nothingHeld.baseDigests[static_cast<int>(ModuleKind::kFileSystem)].clear();

    struct Case {
        const char* what;
        pkgsig::StoreOptions options;
        Bytes byHand;
        uint32_t flags;
    };
    const Case cases[] = {
        {"compressed, level 3", pkgsig::StoreOptions(), StoreByHand(sections, 3), 5},
        {"compressed, level 9, level 7, a medium file", level9,
         StoreByHand(sections, 9, {}, 7, {{"panel.wbf", wbf}}), 5},
        {"delta", delta, StoreByHand(sections, 3, base), 7},
        {"delta whose base holds nothing at the same place", nothingHeld, StoreByHand(sections, 3),
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case stored at level 9 also carries the medium file and rollback level 7, as its
        // expected bytes do; this picks those arguments by the option rather than by the case's
        // name.
        const bool extra = c.options.level == 9;
        std::string error;
        pkgsig::SecretKeySigner signer(kTestKey);
        const Bytes ours = pkgsig::StorePackageBytes(
            plain, signer, c.options, &error,
            extra ? std::vector<pkgsig::MediumFileEntry>{Medium("panel.wbf", wbf)}
                  : std::vector<pkgsig::MediumFileEntry>{},
            262144, extra ? 7 : 0);
        ASSERT_FALSE(ours.empty()) << error;
        EXPECT_EQ(ours, c.byHand);
        // The same from the package signed with its images as they are.
        EXPECT_EQ(pkgsig::StorePackageBytes(
                      Signed(plain), signer, c.options, &error,
                      extra ? std::vector<pkgsig::MediumFileEntry>{Medium("panel.wbf", wbf)}
                            : std::vector<pkgsig::MediumFileEntry>{},
                      262144, extra ? 7 : 0),
                  c.byHand);
        pkgsig::SignatureInfo info;
        // Reads the bytes written by hand, so the reader is held to the layout independently of
        // the library's own writer.
        ASSERT_EQ(ReadBlock(c.byHand, &info), res::kOk) << info.reason;
        EXPECT_EQ(info.flags, c.flags);
    }
    // What the delta stores: the boot loader whole, one frame of the file system, nothing of
    // the kernel.
    pkgsig::SignatureInfo info;
    ASSERT_EQ(ReadBlock(cases[2].byHand, &info), res::kOk) << info.reason;
    std::vector<uint32_t> lengths;
    for (int32_t i = 0; i < info.sectionCount; ++i) {
        // The empty logo has a block count of 0 and adds nothing, so the list below holds only the
        // blocks of boot, kn and fs.
        for (int64_t b = 0; b < pkgsig::BlockCount(info.sections[i].size.i32(), 262144); ++b) {
            uint32_t n = 0;
            int64_t at = 0;
            ASSERT_TRUE(pkgsig::StoredBlock(info, &info.sections[i], b, &n, &at));
            lengths.push_back(n);
        }
    }
    // One block for boot, three for the kernel and three for the file system, so kn has the
    // indices 1 to 3 and fs 4 to 6.
    ASSERT_EQ(lengths.size(), 1u + 3u + 3u);
    EXPECT_NE(lengths[0], 0u);  // boot: the base has none
    EXPECT_EQ(std::vector<uint32_t>(lengths.begin() + 1, lengths.begin() + 4),
              std::vector<uint32_t>(3, 0u));
    EXPECT_EQ(lengths[4], 0u);
    // Random bytes do not shrink, so the stored length is the full block length, which marks the
    // block as raw.
    EXPECT_EQ(lengths[5], 262144u);  // the changed random block: raw
    EXPECT_EQ(lengths[6], 0u);
}

TEST(Signature, SigningAgainReplacesTheSignatureAndKeepsTheSections) {
    const Bytes once =
        Signed(pkgbuild::BuildPackage(kSections), Foreign(), {Medium("a.wbf", Image(10, 1))});
    const Bytes twice = Signed(once);
    // Equality with a package signed directly shows that nothing of the first signature stays:
    // neither the other key, nor its medium file, nor the room that file took in the block.
    EXPECT_EQ(twice, Signed(pkgbuild::BuildPackage(kSections)));
    // Odd but sound packages sign too: filler, a kind twice, size 0, no sections at all.
    for (const Bytes& plain :
         {pkgbuild::BuildPackage({{"logo", 1, Image(10, 1)}, {"zzzz", 0, {}}, {"logo", 2, {}}}),
          pkgbuild::BuildPackage({}), Bytes()}) {
        std::string reason;
        // The last of these inputs has no bytes at all, not even a header, and still signs to a
        // package that passes the check.
        EXPECT_EQ(Verify(Signed(plain), &reason), res::kOk) << reason;
    }
}

TEST(Signature, SignerRefusesWhatItCannotSignWhole) {
    std::string error;
    Bytes damaged = pkgbuild::BuildPackage(kSections);
    // The last section is empty, so the lost byte belongs to its head, and the section can no
    // longer be read whole.
    damaged.pop_back();
    EXPECT_TRUE(pkgsig::SignPackageBytes(damaged, kTestKey, &error).empty());
    EXPECT_NE(error.find("damaged package"), std::string::npos) << error;
    // An extension block that is not a signature is refused and not replaced, so data of another
    // kind is not lost by signing.
    EXPECT_TRUE(
        pkgsig::SignPackageBytes(pkgbuild::BuildPackage(kSections, Bytes(20, 7)), kTestKey, &error)
            .empty());
    EXPECT_NE(error.find("other data than a signature"), std::string::npos) << error;
    // One more than the limit. The sections are empty, so it is their number and not their size
    // that is refused.
    std::vector<SectionSpec> many(65, {"logo", 1, {}});
    EXPECT_TRUE(pkgsig::SignPackageBytes(pkgbuild::BuildPackage(many), kTestKey, &error).empty());
    EXPECT_NE(error.find("more than 64 sections"), std::string::npos) << error;
    const Bytes plain = pkgbuild::BuildPackage(kSections);
    EXPECT_TRUE(pkgsig::SignPackageBytes(plain, kTestKey, &error,
                                         std::vector<pkgsig::MediumFileEntry>(9, Medium("a", {})))
                    .empty());
    EXPECT_NE(error.find("more than 8 medium files"), std::string::npos) << error;
    EXPECT_TRUE(
        pkgsig::SignPackageBytes(plain, kTestKey, &error, {Medium("a", {}), Medium("a", {1})})
            .empty());
    EXPECT_NE(error.find("given twice"), std::string::npos) << error;

    struct Name {
        std::string name;
        // For a refused name, a part of the expected message, so that a name refused for another
        // reason does not pass the test.
        const char* why;  // nullptr: a good name
    };
    // The limits in pairs: 63 characters fit a 64-byte field with its terminating zero, 64 do not;
    // "a..b" is allowed because ".." counts only as a whole path component. The name with a zero
    // byte is built with an explicit length, as the literal would otherwise end at the zero.
    const Name names[] = {
        {"panel.wbf", nullptr},
        {"wf/a..b/x.info", nullptr},
        {std::string(63, 'n'), nullptr},
        {std::string(64, 'n'), "is longer than 63 characters"},
        {"", "is empty"},
        {"/mnt/updatesd/panel.wbf", "starts with '/'"},
        {"..", "has a '..' component"},
        {"wf/../../etc/x", "has a '..' component"},
        {"wf/..", "has a '..' component"},
        {std::string("a\0b", 3), "holds a zero byte"},
    };
    for (const Name& n : names) {
        SCOPED_TRACE(n.name);
        pkgsig::MediumFileEntry e;
        // A null pointer with length 0 stands for an empty file, so only the name can be the cause
        // of a refusal.
        const bool ok = pkgsig::MakeMediumFileEntry(n.name, nullptr, 0, &e, &error);
        EXPECT_EQ(ok, n.why == nullptr);
        if (n.why) {
            EXPECT_NE(error.find(n.why), std::string::npos) << error;
        }
    }
}

// Block of a signed package: the head from byte 40, entries from 124.
constexpr size_t kBlock = 40, kEntries = 124;

using resign::Parts;

// Edits the parts of a block and has them signed again. Such a case gets past the signature check,
// so its refusal must come from the checks on structure or content; an edit by PutLe32 or `flip`
// leaves the old signature in place.
Bytes Resign(const Bytes& signedBytes, const std::function<void(Parts&)>& change,
             const pkgsig::SecretKey& key = kTestKey) {
    return resign::Resign(signedBytes, change, key);
}

// The entry digest of a digest list, as the signer makes it.
void SetEntryDigest(pkgsig::ManifestEntry& e, const uint8_t* list, size_t blocks) {
    // Needed after a change to a section's digests: without it the check would stop at the block
    // list that does not match its entry and not reach the data.
    const Bytes d = Blake(list, blocks * 32);
    std::memcpy(e.digest, d.data(), 32);
}

// Each case damages one thing and names both the code and the reason, which fixes the order of the
// checks: a malformed block is reported before a bad signature, and that before data that differs.
// Cases meant for the later steps are therefore signed again.
TEST(Signature, RefusalsOfPackagesAndBlocksThatLie) {
    const Bytes plain = pkgbuild::BuildPackage(kSections);
    const Bytes good = Signed(plain);
    const Bytes withMedium = Signed(plain, kTestKey, {Medium("a.wbf", {1}), Medium("b.info", {2})});
    const size_t block = kBlockBytes;
    // 40 + 500 + 12 = 552, behind boot's section head. The file system's data follows at 552 +
    // 1000 + 12 + 3000 + 12 = 4576, the offset that the expected reasons quote.
    const size_t firstData = 40 + block + 12;
    // 124 + 192 = 316, so boot's digest lies at 316, kn's at 348 and fs's three from 380 on.
    const size_t lists = kEntries + 4 * 48;  // boot's digest, kn's, then fs's three
    // Works on a copy, so the cases do not affect each other, and does not sign again.
    auto edit = [&good](const std::function<void(Bytes&)>& f) {
        Bytes b = good;
        f(b);
        return b;
    };
    // Flips the lowest bit, so the byte is sure to change whatever it held.
    auto flip = [&edit](size_t at) { return edit([at](Bytes& b) { b[at] ^= 0x01; }); };
    // A second block appended to the extension block, the extension length grown to match.
    Bytes twoBlocks(good.begin(), good.begin() + 40 + block);
    // Both blocks are complete and carry the same good signature, and the sections keep their
    // order behind them; the refusal must rest on there being two.
    twoBlocks.insert(twoBlocks.end(), good.begin() + 40, good.begin() + 40 + block);
    twoBlocks.insert(twoBlocks.end(), good.begin() + 40 + block, good.end());
    PutLe32(twoBlocks, 36, uint32_t(2 * block));
    // Where a package counts as signed: the magic must open an extension block of 8 bytes
    // or more; bytes after the extension block never count.
    Bytes magicAfterNoExtension, magicPastFourBytes, magicAlone;
    pkgbuild::AppendHeader(magicAfterNoExtension, 0);
    pkgbuild::AppendBytes(magicAfterNoExtension, pkgsig::kMagic, 8);
    pkgbuild::AppendHeader(magicPastFourBytes, 4);
    pkgbuild::AppendBytes(magicPastFourBytes, pkgsig::kMagic, 8);
    pkgbuild::AppendHeader(magicAlone, 8);
    pkgbuild::AppendBytes(magicAlone, pkgsig::kMagic, 8);
    auto withMediumName = [&withMedium](const char* name, size_t length) {
        return Resign(withMedium, [=](Parts& p) {
            // The whole field is cleared first, so no letters of the old name remain behind a
            // shorter one. With length 64 no zero is left at the end, which the case without a
            // terminator relies on.
            std::memset(p.medium[1].name, 0, 64);
            std::memcpy(p.medium[1].name, name, length);
        });
    };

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
        {"magic after an extension length of 0", magicAfterNoExtension, res::kUnsigned,
         "no extension block"},
        {"magic over a 4-byte extension block", magicPastFourBytes, res::kUnsigned,
         "holds no signature block"},
        {"extension length negative", edit([](Bytes& b) { PutLe32(b, 36, 0x80000000); }),
         res::kUnsigned, "holds no signature block"},
        {"an 8-byte extension block of the magic", magicAlone, res::kBadSignatureBlock,
         "too short"},
        {"format version 1", edit([](Bytes& b) { PutLe32(b, kBlock + 8, 1); }),
         res::kBadSignatureBlock, "format version 1"},
        {"format version 4", edit([](Bytes& b) { PutLe32(b, kBlock + 8, 4); }),
         res::kBadSignatureBlock, "format version 4"},
        // Read as format 2, the level and the flags are the first entry's tag and version.
        {"format 3 relabelled as format 2", edit([](Bytes& b) { PutLe32(b, kBlock + 8, 2); }),
         res::kBadSignatureBlock, "manifest entry 1 names no module kind"},
        {"an unknown flag, validly signed", Resign(good, [](Parts& p) { p.flags = 16; }),
         res::kBadSignatureBlock, "flags 0x00000010, of which 0x00000010 are not known"},
        {"stored bytes' digests without stored images, validly signed",
         Resign(good, [](Parts& p) { p.flags = pkgsig::kFlagStoredDigests; }),
         res::kBadSignatureBlock, "digests of stored bytes for images it does not store"},
        {"the delta flag without blocks, validly signed",
         Resign(good, [](Parts& p) { p.flags = 2; }), res::kBadSignatureBlock,
         "leaves blocks out of images it does not store block by block"},
        {"every flag, validly signed", Resign(good, [](Parts& p) { p.flags = 0xFFFFFFFF; }),
         res::kBadSignatureBlock, "flags 0xffffffff"},
        {"rollback level edited", edit([](Bytes& b) { PutLe32(b, kBlock + 76, 1); }),
         res::kBadSignature, "does not match"},
        {"flags edited", edit([](Bytes& b) { PutLe32(b, kBlock + 80, 16); }),
         res::kBadSignatureBlock, "flags 0x00000010"},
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
        {"digest list one short", Resign(good, [](Parts& p) { p.digests.resize(4 * 32); }),
         res::kBadSignatureBlock, "does not match its contents (4 sections in 5 blocks"},
        {"digest list one too long", Resign(good, [](Parts& p) { p.digests.resize(6 * 32); }),
         res::kBadSignatureBlock, "does not match its contents"},
        {"block size 0", Resign(good, [](Parts& p) { p.blockSize = 0; }), res::kBadSignatureBlock,
         "digest block size 0 is not a power of two"},
        {"block size 3", Resign(good, [](Parts& p) { p.blockSize = 3; }), res::kBadSignatureBlock,
         "digest block size 3"},
        {"block size 1 GiB", Resign(good, [](Parts& p) { p.blockSize = 1u << 30; }),
         res::kBadSignatureBlock, "digest block size 1073741824"},
        {"block size 32 KiB", Resign(good, [](Parts& p) { p.blockSize = 32768; }),
         res::kBadSignatureBlock, "digest block size 32768"},
        {"block size not a power of two", Resign(good, [](Parts& p) { p.blockSize = 196608; }),
         res::kBadSignatureBlock, "digest block size 196608"},
        {"a block size the lists were not made for",
         Resign(good, [](Parts& p) { p.blockSize = 65536; }), res::kBadSignatureBlock,
         "does not match its contents"},
        {"medium file count 9", edit([](Bytes& b) { PutLe32(b, kBlock + 72, 9); }),
         res::kBadSignatureBlock, "names 9 medium files"},
        {"medium file count negative", edit([](Bytes& b) { PutLe32(b, kBlock + 72, 0xFFFFFFFF); }),
         res::kBadSignatureBlock, "names -1 medium files"},
        {"medium file count one short of its entries",
         [&withMedium] {
             Bytes b = withMedium;
             // The block still has the length for two files, so a count of 1 makes the length
             // computed from the counts 96 bytes too small.
             PutLe32(b, kBlock + 72, 1);
             return b;
         }(),
         res::kBadSignatureBlock, "and 1 medium files take"},
        {"medium file name with '..'", withMediumName("wf/../x", 7), res::kBadSignatureBlock,
         "medium file 2 (\"wf/../x\") has a '..' component"},
        {"medium file name not zero-terminated", withMediumName(std::string(64, 'n').c_str(), 64),
         res::kBadSignatureBlock, "is not zero-terminated"},
        {"medium file name not zero-padded", withMediumName("b\0x", 3), res::kBadSignatureBlock,
         "is not zero-padded"},
        {"medium file name empty", withMediumName("", 0), res::kBadSignatureBlock, "is empty"},
        {"medium file name twice", withMediumName("a.wbf", 5), res::kBadSignatureBlock,
         "medium files 1 and 2 are both named \"a.wbf\""},
        {"entry offset past the end",
         Resign(good, [](Parts& p) { p.entries[2].dataOffset.set(uint32_t(0x7FFFFF00)); }),
         res::kBadSignatureBlock, "entry 3 (fs) at offset 2147483392 runs past the end"},
        {"entries overlap",
         Resign(good, [](Parts& p) { p.entries[1].dataOffset.set(p.entries[0].dataOffset.u32()); }),
         res::kBadSignatureBlock, "entry 2 (kn)"},
        {"entry inside the block",
         Resign(good, [](Parts& p) { p.entries[0].dataOffset.set(uint32_t(60)); }),
         res::kBadSignatureBlock, "overlaps the block"},
        {"entry of no kind",
         Resign(good, [](Parts& p) { std::memcpy(p.entries[0].tag, "zzzz", 4); }),
         res::kBadSignatureBlock, "names no module kind"},
        {"entry of negative size", Resign(good, [](Parts& p) { p.entries[0].size.set(-5); }),
         res::kBadSignatureBlock, "negative size"},
        {"signed by a foreign key", Signed(plain, Foreign()), res::kUnknownKey, "not trusted"},
        {"key id of another key", flip(kBlock + 16), res::kUnknownKey, "not trusted"},
        {"foreign signature under the trusted key's id", edit([&](Bytes& b) {
             const Bytes f = Signed(plain, Foreign());
             // Only the last 64 bytes of the block are replaced, bytes 476 to 539 of the file. The
             // key id still names the trusted key, so the check gets as far as the signature
             // itself.
             std::copy(f.begin() + 40 + block - 64, f.begin() + 40 + block,
                       b.begin() + 40 + block - 64);
         }),
         res::kBadSignature, "does not match"},
        {"signature flipped", flip(40 + block - 1), res::kBadSignature, "does not match"},
        {"manifest digest flipped", flip(kEntries + 20), res::kBadSignature, "does not match"},
        {"block digest flipped", flip(lists + 40), res::kBadSignature, "does not match"},
        {"block size changed to another good one",
         edit([](Bytes& b) { PutLe32(b, kBlock + 68, 131072); }), res::kBadSignatureBlock,
         "does not match its contents (4 sections in 8 blocks of 131072 bytes"},
        {"header body changed", flip(5), res::kBadSignature, "header differs"},
        {"data byte changed", flip(firstData + 500), res::kBadSignature,
         "section 1 (boot at offset 552) is not as signed (block 0)"},
        {"a byte of the middle block changed", flip(4576 + 262144 + 7), res::kBadSignature,
         "section 3 (fs at offset 4576) is not as signed (block 1)"},
        {"last data byte changed", flip(good.size() - 13), res::kBadSignature,
         "section 3 (fs at offset 4576) is not as signed (block 2)"},
        {"bytes of two blocks changed: the first in the file is named", edit([&](Bytes& b) {
             // The later byte is changed first and lies in another section, so the result must
             // follow the order in the file, also when several threads find the two faults in a
             // different order.
             b[4576 + 262144 + 7] ^= 1;
             b[firstData + 500] ^= 1;
         }),
         res::kBadSignature, "section 1 (boot at offset 552) is not as signed (block 0)"},
        {"section version changed", flip(firstData - 8), res::kBadSignature,
         "differs from the manifest"},
        {"byte appended", edit([](Bytes& b) { b.push_back(0); }), res::kBadSignature,
         "were signed"},
        {"valid signature, a section left out",
         Resign(good,
                [](Parts& p) {
                    // An empty section has no digests, so removing its entry leaves the digest
                    // lists correct and only the number of sections wrong.
                    p.entries.pop_back();  // logo, without blocks
                }),
         res::kBadSignature, "the package has 4 sections, the manifest 3"},
        {"valid signature, a version that differs",
         Resign(good, [](Parts& p) { p.entries[1].version.set(10); }), res::kBadSignature,
         "differs from the manifest"},
        {"valid signature, an entry digest that is not its list's",
         Resign(good, [](Parts& p) { p.entries[2].digest[0] ^= 1; }), res::kBadSignature,
         "block list of section 3 (fs"},
        {"valid signature, the lists of boot and kn swapped",
         Resign(good,
                [](Parts& p) {
                    // The entry digests stay as they were, so each list no longer fits its entry
                    // and the refusal names the list, not the data.
                    std::swap_ranges(p.digests.begin(), p.digests.begin() + 32,
                                     p.digests.begin() + 32);
                }),
         res::kBadSignature, "block list of section 1 (boot"},
        {"valid signature, lists and entry digests of boot and kn swapped",
         Resign(good,
                [](Parts& p) {
                    std::swap_ranges(p.digests.begin(), p.digests.begin() + 32,
                                     p.digests.begin() + 32);
                    // With the entry digests made anew, lists and entries agree with each other
                    // again. What remains wrong is the data: boot's block does not have kn's
                    // digest.
                    SetEntryDigest(p.entries[0], p.digests.data(), 1);
                    SetEntryDigest(p.entries[1], p.digests.data() + 32, 1);
                }),
         res::kBadSignature, "the data of section 1 (boot at offset 552) is not as signed"},
        {"valid signature, a wrong last block digest",
         Resign(good,
                [](Parts& p) {
                    // Digest 4 is the last of the five, the file system's block 2. Its list starts
                    // at digest 2, byte 64, and its entry digest is renewed so that the wrong
                    // block digest is found by reading the data.
                    p.digests[4 * 32] ^= 1;
                    SetEntryDigest(p.entries[2], p.digests.data() + 64, 3);
                }),
         res::kBadSignature, "section 3 (fs at offset 4576) is not as signed (block 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reason, fromFile;
        EXPECT_EQ(Verify(c.bytes, &reason), c.code) << reason;
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        // A file is checked block by block on several threads, a stream in memory on one:
        // the same answer.
        EXPECT_EQ(VerifyFile(c.bytes, &fromFile), c.code) << fromFile;
        // The reasons are compared whole, so the file check must also name the same section and
        // block as the stream check.
        EXPECT_EQ(fromFile, reason);
    }
    // Among several trusted keys, the one named by the block is taken.
    const pkgsig::PublicKey keys[] = {pkgsig::PublicKeyOf(Foreign()), kTestPublic};
    pkgsig::SignatureInfo info;
    EXPECT_EQ(Verify(good, &info, keys, 2), res::kOk) << info.reason;
    // With the count cut to 1 only the foreign key is offered, so the same good package is one of
    // an unknown key.
    EXPECT_EQ(Verify(good, &info, keys, 1), res::kUnknownKey);
}

// A stream over bytes whose reads fail with EIO from byte `failAt` on (those before it are
// returned), as a failing card's do.
struct FailingBytes {
    Bytes bytes;
    // An offset in `bytes`; at or past their end it has no effect, since the end of the data is
    // tested first.
    size_t failAt;
    size_t pos = 0;
};
// The stream keeps the pointer and does not own the object, so `c` must outlive it. It has no
// write or close function; closing the stream leaves the bytes alone.
FILE* OpenFailing(FailingBytes* c) {
    cookie_io_functions_t io = {};
    io.read = [](void* p, char* buf, size_t size) -> ssize_t {
        FailingBytes& f = *static_cast<FailingBytes*>(p);
        // Returning 0 means the end of the file, -1 with errno set means an error. The check must
        // tell the two apart, so they are kept apart here.
        if (f.pos >= f.bytes.size()) return 0;
        if (f.pos >= f.failAt) {
            errno = EIO;
            return -1;
        }
        // Cut at `failAt`, so the bytes before it are handed over first and only the next read
        // fails: with failAt 10, a read of 4096 at position 0 gives 10 bytes and the one after it
        // EIO.
        const size_t n = std::min({size, f.bytes.size() - f.pos, f.failAt - f.pos});
        std::memcpy(buf, f.bytes.data() + f.pos, n);
        f.pos += n;
        return ssize_t(n);
    };
    io.seek = [](void* p, off64_t* at, int whence) -> int {
        FailingBytes& f = *static_cast<FailingBytes*>(p);
        const off64_t base = whence == SEEK_SET   ? 0
                             : whence == SEEK_CUR ? off64_t(f.pos)
                                                  : off64_t(f.bytes.size());
        // A position before the start is refused; one past the end is allowed and makes the next
        // read return 0.
        if (base + *at < 0) return -1;
        // The new position counts from the start and must also be written back through `at`, as
        // fopencookie expects of a seek function.
        f.pos = size_t(base + *at);
        *at = off64_t(f.pos);
        return 0;
    };
    return fopencookie(c, "rb", io);
}

// A read that fails anywhere in the check makes the package unreadable (-15), never unsigned,
// malformed or forged; a package that merely ends early is still judged by its bytes.
TEST(Signature, AReadThatFailsIsAnUnreadablePackageNotABadOne) {
    const Bytes good = Signed(pkgbuild::BuildPackage(kSections));
    pkgsig::SignatureInfo info;
    ASSERT_EQ(Verify(good, &info, &kTestPublic, 1), res::kOk);
    // The offset is taken from the verified manifest, 4576 here, so the cases below follow the
    // layout if kSections changes.
    const size_t fsAt = size_t(info.sections[2].dataOffset.i32());
    const struct {
        const char* name;
        size_t failAt;
    } cases[] = {
        {"the header", 10},
        {"the signature block's head", 40 + 20},
        {"the manifest", 40 + 100},
        {"the signature itself", 40 + kBlockBytes - 10},
        {"the first section's head", 40 + kBlockBytes + 4},
        {"the main file system's first block", fsAt + 100},
        {"its last block", fsAt + 600000},
        {"its last byte", good.size() - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FailingBytes bytes{good, c.failAt};
        FILE* f = OpenFailing(&bytes);
        ASSERT_NE(f, nullptr);
        pkgsig::SignatureInfo got;
        // The same code wherever the fault lies, be it in the header, the block or the data,
        // although a short header or block would by itself count as unsigned or malformed.
        EXPECT_EQ(pkgsig::VerifyPackage(f, &kTestPublic, 1, &got), res::kPackageOpen) << got.reason;
        std::fclose(f);
    }
    // Cut short instead, read without a fault: a package that is not the signed one.
    const Bytes cut(good.begin(), good.end() - 1);
    // One byte is missing and no read fails. The empty last section's offset, 704588, now lies
    // past the 704587 bytes there are, and the answer is that of a malformed block, not of an
    // unreadable package.
    EXPECT_EQ(Verify(cut), res::kBadSignatureBlock);
}

TEST(Signature, KeyFiles) {
    // A key file holds 32 bytes as 64 hex digits; the cases below go to 62, 63 plus a letter that
    // is no hex digit, and 66.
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
        // Both parsers see every text, so a public key file must also be refused as a secret one
        // and the other way round; a secret can then not be passed off as a public key by mistake.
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
    // The public half follows from the seed alone, so a secret key file is enough to recover the
    // pair.
    EXPECT_EQ(std::memcmp(pkgsig::PublicKeyOf(secret).bytes, pub.bytes, 32), 0);
}

}  // namespace
