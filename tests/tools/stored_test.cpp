// updpkg on packages stored block by block: build and sign --compress, delta, and what list
// and extract make of them, against the encoder's bytes and a checked-in listing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "package/module_kind.h"
#include "package/package_builder.h"
#include "package/signature.h"
#include "tests/support/resign.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_images.h"
#include "tests/tools/updpkg_folder.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// TEST_DATA_DIR is a macro given by the build; adjacent use in std::string keeps the path
// independent of the folder the tests run in.
const std::string kKeys = std::string(TEST_DATA_DIR) + "/keys/";
const std::string kTestSecret = kKeys + "test-only-DO-NOT-SHIP.key";
// Enough for the two-step form of sign, where the tool first writes out the bytes to sign and
// later takes a finished signature.
const std::string kTestPublic = kKeys + "test-only-DO-NOT-SHIP.pub";
// 256 KiB, the block size the tests expect when no --block-size is given. The images, their
// digests and the expected block counts are all cut at it, so changing it changes the literal
// sizes further down too.
constexpr size_t kBlock = 262144;

// EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and do not compile
// in a function that returns one. A key that fails to parse marks the test failed, and the caller
// still goes on.
pkgsig::SecretKey TestKey() {
    pkgsig::SecretKey key;
    EXPECT_TRUE(pkgsig::ParseSecretKeyFile(ReadHostFile(kTestSecret), &key));
    return key;
}

// Text that shrinks, then bytes that do not.
Bytes Text(size_t n, char c) {
    Bytes b(n);
    // A newline at every 61st byte, else one of seven letters from `c` on: with 'k', byte 0 is
    // 'k', byte 60 the newline, byte 61 'p' (61 % 7 = 5). The pattern repeats after 427 bytes,
    // which is why it shrinks so well.
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i % 61 == 60 ? '\n' : c + i % 7);
    return b;
}
Bytes Noise(size_t n, uint32_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps at 2^32, so the sequence is the same on every run and host;
        // the byte comparisons rely on that.
        seed = seed * 1103515245u + 12345u;
        // Takes bits 23 to 30, as the low bits of such a generator repeat after short periods and
        // could compress. Seed 7 becomes 3429651764, and 3429651764 >> 23 = 408, kept as 152.
        b[i] = uint8_t(seed >> 23);
    }
    return b;
}

// The kernel (two blocks of text), the main file system: a block of zeros, one of noise, a
// short block of text.
Bytes Kernel() {
    // 523288 bytes: one full block and one of 261144, so the last block of an image is covered
    // when it is not full.
    return Text(2 * kBlock - 1000, 'k');
}
Bytes FileSystem() {
    // Blocks 0, 1 and 2 hold zeros, noise and 70000 bytes of text, 594288 bytes in all. Here `fs`
    // is a local that hides the filesystem alias.
    Bytes fs(kBlock, 0);
    const Bytes noise = Noise(kBlock, 7), text = Text(70000, 'r');
    fs.insert(fs.end(), noise.begin(), noise.end());
    fs.insert(fs.end(), text.begin(), text.end());
    return fs;
}

// Three decimals, as the tool prints it. Working the ratio out from the encoder's real output
// keeps the expected text right when the compressed size changes. `image` must not be zero.
std::string RatioOf(size_t stored, size_t image) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", double(stored) / double(image));
    return text;
}

class Stored : public UpdpkgFolder {
protected:
    void SetUp() override {
        UpdpkgFolder::SetUp();
        // An ASSERT that fails in the base SetUp returns from that function alone, so without this
        // check the files would be written into a folder that may not be ready.
        if (HasFatalFailure()) return;
        WriteHostFile(P("kn.img"), pkgbuild::ToString(Kernel()));
        WriteHostFile(P("fs.img"), pkgbuild::ToString(FileSystem()));
        Bytes newFs = FileSystem();
        // Byte 5 of block 1, the noise. Blocks 0 and 2 keep their digests, so a delta against
        // fs.img has one block of this image to carry.
        newFs[kBlock + 5] ^= 1;  // one block of three differs
        WriteHostFile(P("fs2.img"), pkgbuild::ToString(newFs));
        WriteHostFile(P("logo.img"), pkgbuild::ToString(testimg::Image(5000, 3)));
    }
    // What the encoder makes of the plain package `plain` with those options.
    Bytes Encoded(const Bytes& plain, const pkgsig::StoreOptions& options) const {
        // Signs with the same key as the command line. Comparing whole packages works because
        // equal input, key and options must give equal bytes, signature included.
        pkgsig::SecretKeySigner signer(TestKey());
        std::string error;
        const Bytes out = pkgsig::StorePackageBytes(plain, signer, options, &error);
        EXPECT_FALSE(out.empty()) << error;
        return out;
    }
};

TEST_F(Stored, BuildAndSignCompressGiveTheEncodersBytesInEveryForm) {
    const Bytes plain = pkgbuild::BuildPackage({{"kn", 2, Kernel()}, {"fs", 2, FileSystem()}});
    WriteHostFile(P("u.pkg"), pkgbuild::ToString(plain));
    const std::string stored = pkgbuild::ToString(Encoded(plain, pkgsig::StoreOptions()));
    // The signature block: two sections in five blocks, each with a stored length and digest.
    const size_t kSigned = size_t(pkgsig::BlockLength(2, 5, 0, pkgsig::kFormatVersion, true));

    RunResult r = Updpkg({"build", "-o", P("b.pkg"), "--sign", kTestSecret, "--compress",
                          "kn=" + P("kn.img") + ":2", "fs=" + P("fs.img") + ":2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadHostFile(P("b.pkg")), stored);
    EXPECT_EQ(Portable(r.out),
              "DIR/b.pkg: 2 sections, " + std::to_string(stored.size()) +
                  " bytes, signed by key 2d04f8228c5b34b1, rollback level 0, stored block by "
                  "block: images in " +
                  std::to_string(stored.size() - 40 - kSigned - 12) + " of 1117576 bytes (ratio " +
                  RatioOf(stored.size() - 40 - kSigned - 12, 1117576) +
                  "): 4 blocks compressed, 1 raw\n");

    // sign: into a new file, in place (also a package signed as it is), and in two steps.
    r = Updpkg({"sign", P("u.pkg"), "--key", kTestSecret, "--compress", "-o", P("s.pkg")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadHostFile(P("s.pkg")), stored);
    ASSERT_EQ(Updpkg({"sign", P("u.pkg"), "--key", kTestSecret, "-o", P("in.pkg")}).status, 0);
    ASSERT_EQ(Updpkg({"sign", P("in.pkg"), "--key", kTestSecret, "--compress"}).status, 0);
    EXPECT_EQ(ReadHostFile(P("in.pkg")), stored);
    r = Updpkg({"sign", P("u.pkg"), "--key", kTestPublic, "--compress", "--to-sign", P("tbs")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string tbs = ReadHostFile(P("tbs"));
    EXPECT_EQ(stored.substr(40, tbs.size()), tbs);
    WriteHostFile(P("sig"), stored.substr(40 + tbs.size(), 64));
    r = Updpkg({"sign", P("u.pkg"), "--key", kTestPublic, "--compress", "--signature", P("sig"),
                "-o", P("two.pkg")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadHostFile(P("two.pkg")), stored);
    // The same signature for blocks of another level is refused, and nothing written.
    r = Updpkg({"sign", P("u.pkg"), "--key", kTestPublic, "--compress=19", "--signature", P("sig"),
                "-o", P("other.pkg")});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(P("other.pkg")));

    // Another level, as the encoder makes it at that level.
    pkgsig::StoreOptions nine;
    nine.level = 9;
    ASSERT_EQ(
        Updpkg({"sign", P("u.pkg"), "--key", kTestSecret, "--compress=9", "-o", P("9.pkg")}).status,
        0);
    EXPECT_EQ(ReadHostFile(P("9.pkg")), pkgbuild::ToString(Encoded(plain, nine)));

    // Another digest block size, in every form that signs: the signer's bytes in that size.
    for (const bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "stored" : "plain");
        pkgsig::SecretKeySigner signer(TestKey());
        std::string error;
        const Bytes expected = compress
                                   ? pkgsig::StorePackageBytes(
                                         plain, signer, pkgsig::StoreOptions(), &error, {}, 65536)
                                   : pkgsig::SignPackageBytes(plain, signer, &error, {}, 65536);
        ASSERT_FALSE(expected.empty()) << error;
        std::vector<std::string> build = {"build",
                                          "-o",
                                          P("64.pkg"),
                                          "--sign",
                                          kTestSecret,
                                          "--block-size",
                                          "65536",
                                          "kn=" + P("kn.img") + ":2",
                                          "fs=" + P("fs.img") + ":2"};
        std::vector<std::string> sign = {
            "sign", P("u.pkg"), "--key", kTestSecret, "--block-size=65536", "-o", P("64s.pkg")};
        if (compress) {
            build.push_back("--compress");
            sign.push_back("--compress");
        }
        for (const auto& args : {build, sign}) {
            r = Updpkg(args);
            ASSERT_EQ(r.status, 0) << r.err;
        }
        EXPECT_EQ(ReadHostFile(P("64.pkg")), pkgbuild::ToString(expected));
        EXPECT_EQ(ReadHostFile(P("64s.pkg")), pkgbuild::ToString(expected));
        r = Updpkg({"verify", P("64.pkg"), "--key", kTestPublic});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }

    // extract writes each image as it goes to the memory.
    for (const char* kind : {"kn", "fs"}) {
        ASSERT_EQ(Updpkg({"extract", P("b.pkg"), kind, "-o", P("out.img")}).status, 0) << kind;
        EXPECT_EQ(ReadHostFile(P("out.img")), ReadHostFile(P(std::string(kind) + ".img")));
    }
}

TEST_F(Stored, DeltaStoresOnlyWhatTheOldPackageDoesNotHold) {
    const Bytes oldPlain = pkgbuild::BuildPackage({{"kn", 1, Kernel()}, {"fs", 1, FileSystem()}});
    WriteHostFile(P("old.pkg"), pkgbuild::ToString(oldPlain));
    ASSERT_EQ(
        Updpkg({"sign", P("old.pkg"), "--key", kTestSecret, "-o", P("old-signed.pkg")}).status, 0);
    ASSERT_EQ(
        Updpkg({"sign", P("old.pkg"), "--key", kTestSecret, "--compress", "-o", P("old-c.pkg")})
            .status,
        0);
    ASSERT_EQ(Updpkg({"build", "-o", P("new.pkg"), "kn=" + P("kn.img") + ":2",
                      "fs=" + P("fs2.img") + ":2", "logo=" + P("logo.img") + ":1"})
                  .status,
              0);
    // OLD plain, signed as it is, or stored block by block: the same bytes the device holds,
    // the same delta, its blocks made from those bytes.
    std::string delta;
    for (const char* old : {"old.pkg", "old-signed.pkg", "old-c.pkg"}) {
        SCOPED_TRACE(old);
        const RunResult r = Updpkg(
            {"delta", "--from", P(old), P("new.pkg"), "-o", P("d.pkg"), "--key", kTestSecret});
        ASSERT_EQ(r.status, 0) << r.err;
        if (delta.empty()) delta = ReadHostFile(P("d.pkg"));
        EXPECT_EQ(ReadHostFile(P("d.pkg")), delta);
        EXPECT_EQ(Portable(r.out).rfind("DIR/d.pkg: delta from DIR/" + std::string(old) +
                                            ", signed by key 2d04f8228c5b34b1, rollback level "
                                            "0, 3 sections, images in ",
                                        0),
                  0u)
            << r.out;
        EXPECT_NE(r.out.find(" made from the device's bytes\n"), std::string::npos) << r.out;
    }
    const uint32_t flags = uint32_t(uint8_t(delta[40 + 80])) | uint32_t(uint8_t(delta[40 + 81]))
                                                                   << 8;
    EXPECT_EQ(flags & pkgsig::kFlagSources, pkgsig::kFlagSources);

    // In the two steps for a signing service: step 1 writes only the bytes to sign, step 2
    // takes the same arguments with the signature and -o, and gives the same delta.
    RunResult step = Updpkg({"delta", "--from", P("old.pkg"), P("new.pkg"), "--key", kTestPublic,
                             "--to-sign", P("tbs")});
    ASSERT_EQ(step.status, 0) << step.err;
    const std::string tbs = ReadHostFile(P("tbs"));
    EXPECT_EQ(delta.substr(40, tbs.size()), tbs);
    WriteHostFile(P("sig"), delta.substr(40 + tbs.size(), 64));
    step = Updpkg({"delta", "--from", P("old.pkg"), P("new.pkg"), "--key", kTestPublic,
                   "--signature", P("sig"), "-o", P("two.pkg")});
    ASSERT_EQ(step.status, 0) << step.err;
    EXPECT_EQ(ReadHostFile(P("two.pkg")), delta);

    // The listing, and what extract makes of a kind stored whole and of a left-out block.
    RunResult r = Updpkg({"list", P("d.pkg")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Portable(r.out),
              ReadHostFile(std::string(TEST_DATA_DIR) + "/package/list_delta.txt"));
    ASSERT_EQ(Updpkg({"extract", P("d.pkg"), "logo", "-o", P("logo.out")}).status, 0);
    EXPECT_EQ(ReadHostFile(P("logo.out")), ReadHostFile(P("logo.img")));
    r = Updpkg({"extract", P("d.pkg"), "fs", "-o", P("fs.out")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "updpkg: block 0 of fs is left out of this delta package: the device holds it\n");
    EXPECT_FALSE(fs::exists(P("fs.out")));

    // A base that holds none of NEW's kinds makes a package stored whole, and says so.
    ASSERT_EQ(Updpkg({"build", "-o", P("logo.pkg"), "logo=" + P("logo.img") + ":1"}).status, 0);
    r = Updpkg({"delta", "--from", P("logo.pkg"), P("old.pkg"), "-o", P("whole.pkg"), "--key",
                kTestSecret, "--block-size", "65536"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("is stored whole, not a delta"), std::string::npos) << r.err;
}

// A stored package's sizes come from its signature block: an image larger than its region is
// marked there too, and the listing ends with the updater's refusal.
TEST_F(Stored, ListMarksAnImageLargerThanItsRegion) {
    const Bytes plain =
        pkgbuild::BuildPackage({{"kn", 1, Kernel()}, {"logo", 1, Bytes(2097152 + 1, 0)}});
    WriteHostFile(P("big.pkg"), pkgbuild::ToString(Encoded(plain, pkgsig::StoreOptions())));
    const RunResult r = Updpkg({"list", P("big.pkg")});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(" 2097153 ", 0), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  larger than its region of 2097152 bytes: the updater refuses the "
                         "package (-18)\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1),
              "the updater refuses it (-18): logo is 2097153 bytes, its region holds 2097152\n");
}

TEST_F(Stored, RefusalsAreOneLineAndWriteNothing) {
    WriteHostFile(
        P("u.pkg"),
        pkgbuild::ToString(pkgbuild::BuildPackage({{"kn", 1, Kernel()}, {"fs", 1, FileSystem()}})));
    ASSERT_EQ(
        Updpkg({"sign", P("u.pkg"), "--key", kTestSecret, "--compress", "-o", P("c.pkg")}).status,
        0);
    // The same package in blocks of 64 KiB, and one whose guard has no signature before it.
    ASSERT_EQ(Updpkg({"delta", "--from", P("u.pkg"), P("u.pkg"), "-o", P("c64.pkg"), "--key",
                      kTestSecret, "--block-size", "65536"})
                  .status,
              0);
    std::string bare = ReadHostFile(P("c.pkg"));
    const uint32_t extension = uint8_t(bare[36]) | uint8_t(bare[37]) << 8;
    bare.replace(40, 8, "NOTASIGN");
    WriteHostFile(P("bare.pkg"), bare);
    // A plain package whose signature block is of a format no reader knows: malformed.
    ASSERT_EQ(Updpkg({"sign", P("u.pkg"), "--key", kTestSecret, "-o", P("s.pkg")}).status, 0);
    std::string badBlock = ReadHostFile(P("s.pkg"));
    badBlock[40 + 8] = 7;
    WriteHostFile(P("badblock.pkg"), badBlock);
    std::string broken = ReadHostFile(P("c.pkg"));
    const size_t firstFrame = uint8_t(broken[40 + 84 + 2 * 48 + 5 * 32]);  // under 256 bytes
    broken[40 + extension + 12 + firstFrame / 2] ^= 0x55;  // inside the kernel's first frame
    WriteHostFile(P("broken.pkg"), broken);
    // The stored layout before the stored bytes had digests: refused, not read.
    WriteHostFile(P("earlier.pkg"), pkgbuild::ToString(resign::Resign(
                                        [&] {
                                            const std::string c = ReadHostFile(P("c.pkg"));
                                            return Bytes(c.begin(), c.end());
                                        }(),
                                        [](resign::Parts& p) {
                                            p.flags &= ~pkgsig::kFlagStoredDigests;
                                            p.storedDigests.clear();
                                        },
                                        TestKey())));
    const std::string earlier =
        "malformed signature block: the images are stored block by block in an earlier layout, "
        "without digests of the stored bytes: make the package again with this updpkg";

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string line;  // the whole of standard error, DIR for the folder
    };
    const std::string kn = "kn=" + P("kn.img") + ":1";
    const std::vector<Case> cases = {
        {{"build", "-o", P("x.pkg"), "--compress", kn},
         2,
         "updpkg: build: --compress puts the blocks' lengths in the signature block: it needs "
         "--sign (try 'updpkg build --help')"},
        {{"build", "-o", P("x.pkg"), "--sign", kTestSecret, "--compress=0", kn},
         2,
         "updpkg: build: bad --compress level '0' (a zstd level from 1 to 19) (try 'updpkg "
         "build --help')"},
        {{"sign", P("u.pkg"), "--key", kTestSecret, "--compress=20", "-o", P("x.pkg")},
         2,
         "updpkg: sign: bad --compress level '20' (a zstd level from 1 to 19) (try 'updpkg "
         "sign --help')"},
        {{"delta", P("u.pkg"), "-o", P("x.pkg"), "--key", kTestSecret},
         2,
         "updpkg: delta: missing --from OLD.pkg (try 'updpkg delta --help')"},
        {{"delta", "--from", P("u.pkg"), P("u.pkg"), "-o", P("x.pkg"), "--key", kTestSecret,
          "--block-size", "100000"},
         2,
         "updpkg: delta: bad --block-size '100000' (a power of two from 65536 to 262144) (try "
         "'updpkg delta --help')"},
        {{"delta", "--from", P("c64.pkg"), P("u.pkg"), "-o", P("x.pkg"), "--key", kTestSecret,
          "--block-size", "262144"},
         1,
         "updpkg: DIR/c64.pkg is stored in blocks of 65536 bytes: a delta from it takes "
         "--block-size 65536"},
        {{"delta", "--from", P("u.pkg"), P("c.pkg"), "-o", P("x.pkg"), "--key", kTestSecret},
         1,
         "updpkg: cannot make a delta of DIR/c.pkg: its images are stored block by block "
         "already (use the package they were made from)"},
        {{"delta", "--from", P("bare.pkg"), P("u.pkg"), "-o", P("x.pkg"), "--key", kTestSecret},
         1,
         "updpkg: DIR/bare.pkg: damaged package: the images are stored as compressed or "
         "left-out blocks, which only an updater with keys reads"},
        {{"delta", "--from", P("badblock.pkg"), P("u.pkg"), "-o", P("x.pkg"), "--key", kTestSecret},
         1,
         "updpkg: DIR/badblock.pkg: malformed signature block: unknown signature format "
         "version 7"},
        {{"delta", "--from", P("u.pkg"), P("u.pkg"), "-o", P("x.pkg"), "--key", kTestPublic,
          "--to-sign", P("x.tbs")},
         2,
         "updpkg: delta: --to-sign writes the bytes to sign, not a package: no -o (try "
         "'updpkg delta --help')"},
        {{"sign", P("c.pkg"), "--key", kTestSecret, "-o", P("x.pkg")},
         1,
         "updpkg: cannot sign DIR/c.pkg: its images are stored block by block already (use the "
         "package they were made from)"},
        {{"extract", P("broken.pkg"), "kn", "-o", P("x.pkg")},
         1,
         "updpkg: DIR/broken.pkg: block 0 of kn does not expand to its signed bytes: the "
         "package is damaged"},
        {{"extract", P("earlier.pkg"), "kn", "-o", P("x.pkg")},
         1,
         "updpkg: DIR/earlier.pkg: " + earlier},
        {{"verify", P("earlier.pkg"), "--key", kKeys + "test-only-DO-NOT-SHIP.pub"},
         1,
         "updpkg: DIR/earlier.pkg: " + earlier},
        {{"extract", P("bare.pkg"), "kn", "-o", P("x.pkg")},
         1,
         "updpkg: DIR/bare.pkg: damaged package: the images are stored as compressed or "
         "left-out blocks, which only an updater with keys reads"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const RunResult r = Updpkg(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(Portable(r.err), c.line + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(P("x.pkg")));
    }

    // list of the bare one: the reader's own line, not a bare "damaged".
    const RunResult r = Updpkg({"list", P("bare.pkg")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("the images are stored as compressed or left-out blocks, which only an "
                         "updater with keys reads"),
              std::string::npos)
        << r.out;
}

}  // namespace
