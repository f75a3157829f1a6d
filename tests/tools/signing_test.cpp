// Signing end to end: updpkg keygen, sign, verify, build --sign and list, and whole runs of
// the updater built with the test key (updater_testkeys) on simulated devices.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "package/package_builder.h"
#include "package/signature.h"
#include "tests/support/image_digest.h"
#include "tests/support/region_layout.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_images.h"
#include "tests/tools/updpkg_folder.h"

namespace {

using testimg::Image;

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Strings at namespace scope in one file are constructed in the order of their definitions, so
// this folder has to stay above the two key paths that are built from it.
const std::string kKeys = std::string(TEST_DATA_DIR) + "/keys/";
const std::string kTestSecret = kKeys + "test-only-DO-NOT-SHIP.key";
const std::string kTestPublic = kKeys + "test-only-DO-NOT-SHIP.pub";
// This is the id the tools print for the test key, 16 hex digits. It belongs to the pair of key
// files above: replace the files and this must change with them, since most expected output lines
// of the tests contain it.
const std::string kTestKeyId = "2d04f8228c5b34b1";
// UPDATER_BIN is a string literal, so the compiler joins the suffix to it and gives the path of
// the updater build that trusts the test key.
const std::string kKeyedUpdater = UPDATER_BIN "_testkeys";
// At 512 bytes a sector this is 1 GiB. The tests also count back from it to places near the end of
// the memory, such as sector kSectors - 2053 for the version block.
constexpr uint32_t kSectors = 2097152;  // the smallest memory the partition tool takes
constexpr const char kPackage[] = "/mnt/updatesd/update.pkg";

// Order and sizes both matter to the tests: index 2 is the kernel and index 4 the main file
// system. The 300000 bytes of fs are more than one digest block of 262144, so fs has two blocks
// while each other section has one. The data offsets expected in error messages follow from these
// sizes too.
std::vector<pkgbuild::SectionSpec> Sections() {
    Bytes oem = Image(300, 3);
    std::memset(oem.data() + 4, 0, 64);
    return {{"boot", 2, Image(1000, 1)},
            {"oem", 1, oem},
            {"kn", 2, Image(3000, 6)},
            {"logo", 2, Image(777, 7)},
            {"fs", 2, Image(300000, 8)}};
}

// Signs with the library inside the test process, which gives the bytes that updpkg's output is
// compared with. A function that returns a value cannot use ASSERT, so a bad key file or a failed
// signing marks the test as failed and the caller goes on, in the latter case with an empty
// package.
Bytes Sign(const Bytes& plain, const std::string& keyFile = kTestSecret, uint32_t level = 0) {
    pkgsig::SecretKey key;
    EXPECT_TRUE(pkgsig::ParseSecretKeyFile(ReadHostFile(keyFile), &key));
    std::string error;
    // No medium files and the standard digest block size: the byte comparisons with updpkg sign
    // hold as long as these arguments agree with what the tool uses when it is given no such
    // options.
    Bytes out = pkgsig::SignPackageBytes(plain, key, &error, {}, pkgsig::kDigestBlockSize, level);
    EXPECT_FALSE(out.empty()) << error;
    return out;
}

using Signing = UpdpkgFolder;

// The pair is judged by parsing both files and deriving the public key from the secret one. A
// second keygen with the same name must then fail and leave the secret key file as it was.
TEST_F(Signing, KeygenWritesAPrivateSecretKeyAndAPublicKey) {
    RunResult r = Updpkg({"keygen", "-o", P("maker")});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(::stat(P("maker.key").c_str(), &st), 0);
    // st_mode also carries the file type, so the mask keeps just the permission bits. 0600 lets
    // the owner read and write and gives nobody else access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    pkgsig::PublicKey pub;
    pkgsig::SecretKey secret;
    ASSERT_TRUE(pkgsig::ParsePublicKeyFile(ReadHostFile(P("maker.pub")), &pub));
    ASSERT_TRUE(pkgsig::ParseSecretKeyFile(ReadHostFile(P("maker.key")), &secret));
    EXPECT_EQ(std::memcmp(pkgsig::PublicKeyOf(secret).bytes, pub.bytes, 32), 0);
    // Room for 16 hex digits and the terminating zero.
    char id[17];
    pkgsig::FormatKeyId(pkgsig::KeyIdOf(pub), id);
    EXPECT_NE(r.out.find(std::string("key id ") + id), std::string::npos) << r.out;
    // The secret key file from byte 100 on must not turn up in what keygen prints. The file has to
    // be longer than 100 bytes for this check: substr throws for a shorter one, and an empty tail
    // would be found at position 0 and fail the test.
    EXPECT_EQ(r.out.find(ReadHostFile(P("maker.key")).substr(100)), std::string::npos);

    // An existing key is never overwritten.
    const std::string before = ReadHostFile(P("maker.key"));
    r = Updpkg({"keygen", "-o", P("maker")});
    EXPECT_EQ(r.status, 1);
    // Both files exist by now, and the message expected is the one that names the public file.
    EXPECT_EQ(r.err, "updpkg: " + P("maker.pub") + " exists: not overwritten\n");
    EXPECT_EQ(ReadHostFile(P("maker.key")), before);
}

// The steps share one folder and build on each other: u.pkg is the unsigned package, s.pkg the
// signed one and l.pkg the one with a rollback level. The table of cases further down reads the
// first two again, so these steps must come before it.
TEST_F(Signing, SignVerifyBuildAndList) {
    const Bytes plain = pkgbuild::BuildPackage(Sections());
    WriteHostFile(P("u.pkg"), pkgbuild::ToString(plain));
    // This pair plays the foreign key in the verify cases below: a valid key that did not sign
    // s.pkg.
    ASSERT_EQ(Updpkg({"keygen", "-o", P("other")}).status, 0);

    // -o leaves the input alone; in place replaces it; both give the encoder's bytes.
    RunResult r = Updpkg({"sign", P("u.pkg"), "--key", kTestSecret, "-o", P("s.pkg")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              P("s.pkg") + ": signed by key " + kTestKeyId + ", rollback level 0, 5 sections\n");
    EXPECT_EQ(ReadHostFile(P("u.pkg")), pkgbuild::ToString(plain));
    // Whole files can be compared because Ed25519 signatures are deterministic: the same key over
    // the same bytes gives the same signature each time, whether the tool or the library makes it.
    EXPECT_EQ(ReadHostFile(P("s.pkg")), pkgbuild::ToString(Sign(plain)));
    WriteHostFile(P("inplace.pkg"), pkgbuild::ToString(plain));
    ASSERT_EQ(Updpkg({"sign", P("inplace.pkg"), "--key", kTestSecret}).status, 0);
    EXPECT_EQ(ReadHostFile(P("inplace.pkg")), ReadHostFile(P("s.pkg")));

    // build --sign gives the same package as build and sign.
    std::vector<std::string> build = {"build", "-o", P("b.pkg"), "--sign", kTestSecret};
    // Each section goes to a file of its own and is named to build as tag=file:version, so the
    // first one becomes boot=(folder)/image0:2. The arguments keep the order of Sections(), which
    // the byte comparison with s.pkg depends on.
    int n = 0;
    for (const auto& s : Sections()) {
        const std::string image = P("image" + std::to_string(n++));
        WriteHostFile(image, pkgbuild::ToString(s.data));
        build.push_back(s.tag + "=" + image + ":" + std::to_string(s.version));
    }
    r = Updpkg(build);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadHostFile(P("b.pkg")), ReadHostFile(P("s.pkg")));
    EXPECT_EQ(r.out, P("b.pkg") + ": 5 sections, " + std::to_string(fs::file_size(P("b.pkg"))) +
                         " bytes, signed by key " + kTestKeyId + ", rollback level 0\n");

    // A level goes into the signed block the same way by both verbs, and every view names it.
    r = Updpkg(
        {"sign", P("u.pkg"), "--key", kTestSecret, "-o", P("l.pkg"), "--level", "4294967295"});
    ASSERT_EQ(r.status, 0) << r.err;
    // 4294967295 is the largest value of an unsigned 32-bit level. It would show up as -1 or be
    // refused if any step on the way treated it as signed.
    EXPECT_EQ(ReadHostFile(P("l.pkg")), pkgbuild::ToString(Sign(plain, kTestSecret, 4294967295u)));
    // Index 2 is the output name, after the verb and -o.
    build[2] = P("lb.pkg");
    // The first five arguments are build, -o, the output, --sign and the key, so position 5 lies
    // just after the key and before the first image.
    build.insert(build.begin() + 5, {"--level", "4294967295"});
    ASSERT_EQ(Updpkg(build).status, 0);
    EXPECT_EQ(ReadHostFile(P("lb.pkg")), ReadHostFile(P("l.pkg")));
    EXPECT_NE(
        Updpkg({"verify", P("l.pkg"), "--key", kTestPublic})
            .out.find(": good signature by key " + kTestKeyId + ", rollback level 4294967295\n"),
        std::string::npos);
    EXPECT_NE(Updpkg({"verify", P("l.pkg"), "--key", kTestPublic, "--json"})
                  .out.find("\n  \"level\": 4294967295,\n"),
              std::string::npos);
    r = Updpkg({"list", P("l.pkg"), "--json"});
    EXPECT_NE(r.out.find("\"sections_named\": 5, \"level\": 4294967295, \"format\": 3}"),
              std::string::npos)
        << r.out;

    r = Updpkg({"list", P("s.pkg")});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("signed by key " + kTestKeyId + ", 5 sections named, rollback level 0 ("),
              std::string::npos)
        << r.out;
    // The search is for the bare word anywhere in the listing, so "unsigned" would fail it as
    // well.
    EXPECT_EQ(Updpkg({"list", P("u.pkg")}).out.find("signed"), std::string::npos);

    Bytes tampered = Sign(plain);
    // fs is the last section, so ten bytes from the end of the file is inside its second block.
    // That is why the case below expects block 1, counted from 0, in section 5, counted from 1.
    tampered[tampered.size() - 10] ^= 1;
    WriteHostFile(P("tampered.pkg"), pkgbuild::ToString(tampered));
    Bytes malformed = Sign(plain);
    // The signature block starts at byte 40 of the package and its format version is at byte 8 of
    // the block. An unknown version is reported as a malformed block, not as a bad signature.
    malformed[40 + 8] = 9;  // format version
    WriteHostFile(P("malformed.pkg"), pkgbuild::ToString(malformed));
    // Two hex digits make one byte where a public key needs 32, so the keyword is right and the
    // file is still refused.
    WriteHostFile(P("not-a-key.pub"), "ed25519-public 12\n");

    // Status 1 stands for a refusal or an unreadable file, status 2 for a wrong command line,
    // whose message also points to the verb's --help.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string line;  // the first line of standard output (0) or error
    };
    const std::string pub = kTestPublic;
    // The offset 5757 in the tampered case can be worked out: 40 bytes up to the block, a block of
    // 84 + 5 * 48 + 6 * 32 + 64 = 580 bytes (fixed part, entries, digests, signature), five
    // section heads of 12 bytes, and the 5077 bytes of the four sections before fs. Changing
    // Sections() or the block's layout changes this number.
    const Case cases[] = {
        {{"verify", P("s.pkg"), "--key", pub},
         0,
         P("s.pkg") + ": good signature by key " + kTestKeyId + ", rollback level 0"},
        {{"verify", P("s.pkg"), "--key", P("other.pub"), "--key", pub},
         0,
         P("s.pkg") + ": good signature by key " + kTestKeyId + ", rollback level 0"},
        {{"verify", P("u.pkg"), "--key", pub},
         1,
         "updpkg: " + P("u.pkg") + ": no signature: the package has no extension block"},
        {{"verify", P("s.pkg"), "--key", P("other.pub")},
         1,
         "updpkg: " + P("s.pkg") + ": signed by a foreign key: key " + kTestKeyId +
             " is not among the given keys"},
        {{"verify", P("tampered.pkg"), "--key", pub},
         1,
         "updpkg: " + P("tampered.pkg") +
             ": bad signature: the data of section 5 (fs at offset 5757) is not as signed (block "
             "1)"},
        {{"verify", P("malformed.pkg"), "--key", pub},
         1,
         "updpkg: " + P("malformed.pkg") +
             ": malformed signature block: unknown signature format version 9"},
        {{"verify", P("none.pkg"), "--key", pub},
         1,
         "updpkg: cannot read " + P("none.pkg") + ": No such file or directory"},
        {{"verify", P("s.pkg"), "--key", kTestSecret},
         1,
         "updpkg: " + kTestSecret +
             " is not a public key file (one line 'ed25519-public HEX', or an Ed25519 public "
             "key in PEM or DER)"},
        {{"verify", P("s.pkg"), "--key", P("not-a-key.pub")},
         1,
         "updpkg: " + P("not-a-key.pub") +
             " is not a public key file (one line 'ed25519-public HEX', or an Ed25519 public "
             "key in PEM or DER)"},
        {{"sign", P("u.pkg"), "--key", pub},
         1,
         "updpkg: " + pub +
             " is a public key: it cannot sign (give the secret key NAME.key, a pkcs11: URI, or "
             "the two steps --to-sign and --signature)"},
        {{"sign", P("u.pkg"), "--key", P("not-a-key.pub")},
         1,
         "updpkg: " + P("not-a-key.pub") +
             " is not a secret key file (one line 'ed25519-secret HEX')"},
        {{"verify", P("s.pkg")},
         2,
         "updpkg: verify: missing --key NAME.pub (try 'updpkg verify --help')"},
        {{"verify", "--key", pub},
         2,
         "updpkg: verify: missing PACKAGE (try 'updpkg verify --help')"},
        {{"sign", P("u.pkg")}, 2, "updpkg: sign: missing --key KEY (try 'updpkg sign --help')"},
        {{"keygen"}, 2, "updpkg: keygen: missing -o NAME (try 'updpkg keygen --help')"},
        {{"build", "-o", P("x.pkg"), "--sign", kTestSecret, "--extension", P("u.pkg")},
         2,
         "updpkg: build: --sign and --extension both fill the extension block (try 'updpkg build "
         "--help')"},
        {{"build", "-o", P("x.pkg"), "--sign", pub},
         1,
         "updpkg: " + pub +
             " is a public key: it cannot sign (give the secret key NAME.key, a pkcs11: URI, or "
             "the two steps --to-sign and --signature)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        r = Updpkg(c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // The whole stream is compared, so a second line of output fails the case as much as a
        // wrong first one.
        EXPECT_EQ(c.status == 0 ? r.out : r.err, c.line + "\n");
    }
    // The build cases name x.pkg as their output, and a refused command must not leave a file
    // there.
    EXPECT_FALSE(fs::exists(P("x.pkg")));

    // --json: the verdict on standard output, the status as without it.
    r = Updpkg({"verify", P("s.pkg"), "--key", pub, "--json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\n  \"package\": \"" + P("s.pkg") +
                         "\",\n  \"result\": \"good\",\n  \"key_id\": \"" + kTestKeyId +
                         "\",\n  \"level\": 0,\n  \"reason\": \"\",\n  \"good\": true\n}\n");
    r = Updpkg({"verify", P("s.pkg"), "--key", P("other.pub"), "--json"});
    EXPECT_EQ(r.status, 1);
    // With --json the refusal itself goes to standard output as well, and standard error stays
    // empty. Scripts still get status 1.
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("\"result\": \"signed by a foreign key\",\n  \"key_id\": \"" + kTestKeyId +
                         "\""),
              std::string::npos)
        << r.out;
    r = Updpkg({"verify", P("none.pkg"), "--key", pub, "--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\"result\": \"cannot read\""), std::string::npos) << r.out;
}

// The tool's output is compared with a package the library signs over the same two entries, then
// build is held to the same bytes, and last come the names and counts that are refused.
TEST_F(Signing, MediumFilesAreSignedUnderTheirWfconfNames) {
    const Bytes plain = pkgbuild::BuildPackage(Sections());
    WriteHostFile(P("u.pkg"), pkgbuild::ToString(plain));
    WriteHostFile(P("panel.wbf"), "waveform");
    WriteHostFile(P("info.bin"), "info");
    // FILE is signed under its base name, NAME=FILE under NAME.
    RunResult r = Updpkg({"sign", P("u.pkg"), "--key", kTestSecret, "-o", P("s.pkg"), "--medium",
                          P("panel.wbf"), "--medium=wf/panel.info=" + P("info.bin")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, P("s.pkg") + ": signed by key " + kTestKeyId +
                         ", rollback level 0, 5 sections, 2 medium files\n");
    // The entries stand in the order of the command line. The lengths 8 and 4 are those of the
    // texts without their terminating zero, which is what WriteHostFile put into the two files.
    std::vector<pkgsig::MediumFileEntry> medium(2);
    std::string error;
    ASSERT_TRUE(pkgsig::MakeMediumFileEntry(
        "panel.wbf", reinterpret_cast<const uint8_t*>("waveform"), 8, &medium[0], &error));
    ASSERT_TRUE(pkgsig::MakeMediumFileEntry(
        "wf/panel.info", reinterpret_cast<const uint8_t*>("info"), 4, &medium[1], &error));
    pkgsig::SecretKey key;
    ASSERT_TRUE(pkgsig::ParseSecretKeyFile(ReadHostFile(kTestSecret), &key));
    EXPECT_EQ(ReadHostFile(P("s.pkg")),
              pkgbuild::ToString(pkgsig::SignPackageBytes(plain, key, &error, medium)));

    // wf/panel.info=FILE shows that the signed name is free of the file's own name: the data comes
    // from info.bin, the name is the one the medium will use.
    std::vector<std::string> build = {
        "build",        "-o",        P("b.pkg"),
        "--sign",       kTestSecret, "--medium",
        P("panel.wbf"), "--medium",  "wf/panel.info=" + P("info.bin")};
    int n = 0;
    for (const auto& sec : Sections()) {
        const std::string image = P("image" + std::to_string(n++));
        WriteHostFile(image, pkgbuild::ToString(sec.data));
        build.push_back(sec.tag + "=" + image + ":" + std::to_string(sec.version));
    }
    r = Updpkg(build);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadHostFile(P("b.pkg")), ReadHostFile(P("s.pkg")));

    // Wrong names and counts are command line errors, so they carry this hint and status 2. A file
    // that cannot be read is status 1 and has no hint.
    const std::string hint = " (try 'updpkg sign --help')";
    // One character over the limit of 63.
    const std::string longName(64, 'n');
    struct Case {
        std::vector<std::string> medium;  // the --medium values
        int status;
        std::string err;
    };
    // The case with nine equal files breaks two rules, too many files and a name given twice. The
    // expected line is the one about the count, so that check has to win.
    const Case cases[] = {
        {{longName + "=" + P("panel.wbf")},
         2,
         "updpkg: sign: the medium file name '" + longName + "' is longer than 63 characters" +
             hint},
        {{"/mnt/updatesd/panel.wbf=" + P("panel.wbf")},
         2,
         "updpkg: sign: the medium file name '/mnt/updatesd/panel.wbf' starts with '/'" + hint},
        {{"wf/../panel.wbf=" + P("panel.wbf")},
         2,
         "updpkg: sign: the medium file name 'wf/../panel.wbf' has a '..' component" + hint},
        {{P("panel.wbf"), "panel.wbf=" + P("info.bin")},
         2,
         "updpkg: sign: the medium file name 'panel.wbf' is given twice" + hint},
        {{"x="}, 2, "updpkg: sign: --medium 'x=' names no FILE" + hint},
        {std::vector<std::string>(9, P("panel.wbf")), 2,
         "updpkg: sign: more than 8 --medium files" + hint},
        {{P("none.wbf")},
         1,
         "updpkg: cannot read " + P("none.wbf") + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.medium[0]);
        std::vector<std::string> args = {"sign",      P("u.pkg"), "--key",
                                         kTestSecret, "-o",       P("x.pkg")};
        for (const std::string& m : c.medium) {
            args.push_back("--medium");
            args.push_back(m);
        }
        r = Updpkg(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err + "\n");
    }
    r = Updpkg({"build", "-o", P("x.pkg"), "--medium", P("panel.wbf")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "updpkg: build: --medium names files for the signature: it needs --sign (try 'updpkg "
              "build --help')\n");
    // Neither the refused sign cases nor the refused build may have created their output.
    EXPECT_FALSE(fs::exists(P("x.pkg")));
}

// A signing service's key as the maker meets it: openssl holds the key (the test key, so that
// the keyed updater trusts it) and hands out its public key as PEM or DER.
class ServiceKey : public UpdpkgFolder {
protected:
    // The base class is set up first, before the first use of P(). A skip here also keeps the test
    // body from running, so the tests of this class need no check for openssl of their own. The
    // files left for them are service.pem, the private key, and pub.pem and pub.der, its public
    // half.
    void SetUp() override {
        UpdpkgFolder::SetUp();
        if (RunProgram({"openssl", "version"}).status != 0) GTEST_SKIP() << "no openssl";
        // The test key's seed as PKCS#8 DER (RFC 8410), then as openssl's PEM.
        pkgsig::SecretKey seed;
        ASSERT_TRUE(pkgsig::ParseSecretKeyFile(ReadHostFile(kTestSecret), &seed));
        // The length 16 has to be given because the prefix contains a zero byte, at which a string
        // built from the bare literal would end. The 32 bytes of the seed follow the prefix
        // directly.
        std::string der =
            std::string("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16);
        der.append(reinterpret_cast<const char*>(seed.seed), sizeof seed.seed);
        WriteHostFile(P("service.der"), der);
        ASSERT_EQ(
            Openssl({"pkey", "-inform", "DER", "-in", P("service.der"), "-out", P("service.pem")}),
            0);
        ASSERT_EQ(Openssl({"pkey", "-in", P("service.pem"), "-pubout", "-out", P("pub.pem")}), 0);
        ASSERT_EQ(Openssl({"pkey", "-in", P("service.pem"), "-pubout", "-outform", "DER", "-out",
                           P("pub.der")}),
                  0);
    }
    // The argument list is taken by value, so putting the program's name in front does not touch
    // the caller's. The check inside prints openssl's error text, and the returned status lets the
    // caller stop with ASSERT.
    int Openssl(std::vector<std::string> args) const {
        args.insert(args.begin(), "openssl");
        RunResult r = RunProgram(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.status;
    }
};

// updpkg pubkey turns the service's public key into the key file the build takes, and the two
// steps with the signature made by openssl give the package a key file signs, which the keyed
// updater installs.
TEST_F(ServiceKey, PublicKeyFromPemOrDerAndTheTwoStepFlow) {
    // The key parsed from the repository's public key file is the measure for both forms openssl
    // hands out.
    pkgsig::PublicKey expected;
    ASSERT_TRUE(pkgsig::ParsePublicKeyFile(ReadHostFile(kTestPublic), &expected));
    // The output names are pub.pem.pub and pub.der.pub. The first of them is used again below, as
    // the key of the --to-sign step.
    for (const char* form : {"pub.pem", "pub.der"}) {
        SCOPED_TRACE(form);
        const std::string out = P(std::string(form) + ".pub");
        RunResult r = Updpkg({"pubkey", "--key", P(form), "-o", out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, out + ": public key, key id " + kTestKeyId + "\n");
        pkgsig::PublicKey got;
        ASSERT_TRUE(pkgsig::ParsePublicKeyFile(ReadHostFile(out), &got));
        EXPECT_EQ(std::memcmp(got.bytes, expected.bytes, sizeof got.bytes), 0);
    }

    const Bytes plain = pkgbuild::BuildPackage(Sections());
    WriteHostFile(P("u.pkg"), pkgbuild::ToString(plain));
    // The first step needs just the public key: it writes out the bytes that are to be signed and
    // leaves the signing to whoever holds the secret half.
    RunResult r =
        Updpkg({"sign", P("u.pkg"), "--key", P("pub.pem.pub"), "--to-sign", P("u.tosign")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Ed25519 signs the message itself and not a digest made beforehand, which is what -rawin
    // tells openssl.
    ASSERT_EQ(Openssl({"pkeyutl", "-sign", "-rawin", "-inkey", P("service.pem"), "-in",
                       P("u.tosign"), "-out", P("u.sig")}),
              0);
    // The service's PEM serves as the key of the second step as well.
    r = Updpkg(
        {"sign", P("u.pkg"), "--key", P("pub.pem"), "--signature", P("u.sig"), "-o", P("s.pkg")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The service holds the same key as the test key file and the signature is deterministic, so
    // the two-step package equals the one signed in one go, byte for byte.
    EXPECT_EQ(ReadHostFile(P("s.pkg")), pkgbuild::ToString(Sign(plain)));
    EXPECT_EQ(Updpkg({"verify", P("s.pkg"), "--key", P("pub.der")}).status, 0);

    // The last link: the updater that trusts the test key accepts the package whose signature
    // openssl made.
    SimDevice device;
    device.WriteFile(kPackage, ReadHostFile(P("s.pkg")));
    r = RunProgram({DEVSIM_BIN, "boot", device.root(), "--updater", kKeyedUpdater, kPackage});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("signature good (key " + kTestKeyId + ")"), std::string::npos) << r.out;
}

// What pubkey refuses, each with its cause; nothing is written.
TEST_F(ServiceKey, KeysOfOtherFormsAreRefusedByName) {
    // A well-formed key of another algorithm. It must be told apart from a damaged file, so it
    // gets a message of its own.
    ASSERT_EQ(Openssl({"genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                       P("ec.pem")}),
              0);
    ASSERT_EQ(Openssl({"pkey", "-in", P("ec.pem"), "-pubout", "-out", P("ec.pub.pem")}), 0);
    std::string pem = ReadHostFile(P("pub.pem"));
    // The fifth character after the first line break is within the base64 text, so the PEM frame
    // stays intact and just the contents fail to decode.
    pem[pem.find('\n') + 5] = '*';  // not a base64 character
    WriteHostFile(P("broken.pem"), pem);
    std::string der = ReadHostFile(P("pub.der"));
    // One byte short, the file no longer parses as DER, and it is not text of a known form either,
    // so it gets the same message as a file that is no key at all.
    WriteHostFile(P("short.der"), der.substr(0, der.size() - 1));
    WriteHostFile(P("text"), "hello\n");
    struct Case {
        std::string file, line;
    } cases[] = {
        {"service.pem", " holds a private key: give its public key (openssl pkey -in " +
                            P("service.pem") +
                            " -pubout), and keep the private key where it signs"},
        {"ec.pub.pem", " is a public key of another kind: packages are signed with Ed25519"},
        {"broken.pem", " is a PEM file but not a readable PUBLIC KEY"},
        {"short.der",
         " is not a key file: give a secret key NAME.key, a public key file NAME.pub, "
         "or an Ed25519 public key in PEM or DER"},
        {"text",
         " is not a key file: give a secret key NAME.key, a public key file NAME.pub, or "
         "an Ed25519 public key in PEM or DER"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        RunResult r = Updpkg({"pubkey", "--key", P(c.file), "-o", P("out.pub")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "updpkg: " + P(c.file) + c.line + "\n");
        EXPECT_FALSE(fs::exists(P("out.pub")));
    }
}

// ---- the updater with the test key built in ----

class KeyedRun : public testing::Test {
protected:
    // Options() is static, so it can be called before any member exists. The tests also use it to
    // make further devices of the same size.
    KeyedRun() : device_(Options()) {}
    static DeviceOptions Options() {
        DeviceOptions o;
        o.sectors = kSectors;
        return o;
    }
    // The package is named by its path on the device, which the updater resolves below
    // UPDATER_SIM_ROOT. The program is a parameter so that keyed and unkeyed builds run in the
    // same way, and mode "0" is a run outside factory mode.
    RunResult Run(SimDevice& device, const std::string& program, const std::string& mode = "0",
                  const std::string& package = kPackage) {
        return RunProgram({program, mode, package},
                          {{"UPDATER_SIM_ROOT", device.root()}, {"UPDATER_SIM_INSTANT", "1"}});
    }
    // The digest is taken over the device's whole memory image, so comparing two of them notices a
    // write in any region.
    std::string Stored() const { return ImageDigest(device_.Path("/dev/mmcblk0")); }
    std::string Panel() const {
        return RunProgram({DEVSIM_BIN, "show", device_.root(), "--text"}).out;
    }
    SimDevice device_;
};

// Everything but the program's name is the same in both programs' transcripts.
std::string Named(std::string out, const std::string& program) {
    // The search starts from the beginning each time and ends because the short name does not
    // contain the program's path. Each transcript must be given its own program: the keyed path
    // begins with the unkeyed one, so the wrong name would leave "updater_testkeys" behind.
    for (size_t at; (at = out.find(program)) != std::string::npos;)
        out.replace(at, program.size(), "updater");
    return out;
}

// The keyed transcript is not written out here. It is built from the unkeyed run's output by
// adding the lines about the keys and the signature, so other changes to the updater's messages do
// not touch this test.
TEST_F(KeyedRun, GoodSignatureAddsOneLineAndWritesWhatAnUnkeyedUpdaterWrites) {
    const Bytes package = Sign(pkgbuild::BuildPackage(Sections()));
    SimDevice plain(Options());
    // Both devices are of the same size and get the same signed package, so a difference in output
    // or memory can come only from the program that ran.
    for (SimDevice* d : {&device_, &plain}) d->WriteFile(kPackage, pkgbuild::ToString(package));

    // Outside factory mode: no format, whose file system would differ by its creation time.
    const RunResult keyed = Run(device_, kKeyedUpdater, "0");
    const RunResult unkeyed = Run(plain, UPDATER_BIN, "0");
    EXPECT_EQ(keyed.status, unkeyed.status) << keyed.out << keyed.err;
    std::string expected = Named(unkeyed.out, UPDATER_BIN);
    const std::string header = "updateFile : " + std::string(kPackage) + "\n";
    const size_t at = expected.find(header);
    ASSERT_NE(at, std::string::npos);
    // The line goes right behind the one that names the package file, at an offset found before
    // anything was inserted. The next insertion therefore searches the text again.
    expected.insert(at + header.size(), "Signature good: key " + kTestKeyId + "\n");
    // Right after the banner, the keys the build trusts.
    expected.insert(expected.find("factoryMode : "), "Trusted keys: " + kTestKeyId + "\n");
    // The build stamps of the two programs may differ by a second.
    static const std::regex stamp(
        "[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}\\.[0-9]{2}:[0-9]{2}:[0-9]{2}");
    EXPECT_EQ(std::regex_replace(Named(keyed.out, kKeyedUpdater), stamp, "<STAMP>"),
              std::regex_replace(expected, stamp, "<STAMP>"));
    EXPECT_EQ(Stored(), ImageDigest(plain.Path("/dev/mmcblk0")));
}

// devsim boot runs whichever updater build it is given.
TEST_F(KeyedRun, DevsimBootRunsTheUpdaterItIsGiven) {
    device_.WriteFile(kPackage, pkgbuild::ToString(Sign(pkgbuild::BuildPackage(Sections()))));
    // The environment names the unkeyed updater and the option the keyed one. The signature line
    // in the output shows that the option wins.
    RunResult r =
        RunProgram({DEVSIM_BIN, "boot", device_.root(), "--updater", kKeyedUpdater, kPackage},
                   {{"UPDATER_BIN", UPDATER_BIN}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("signature good (key " + kTestKeyId + ")"), std::string::npos) << r.out;
    EXPECT_NE(device_.ReadFile("sim/console-1.log").find("Trusted keys: " + kTestKeyId + "\n"),
              std::string::npos);
    r = RunProgram(
        {DEVSIM_BIN, "boot", device_.root(), "--updater", device_.Path("none"), kPackage});
    // An updater that does not exist is reported by devsim itself, with the system's reason.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "devsim boot: cannot start " + device_.Path("none") +
                         ": No such file or directory\n");
}

// One device serves all cases: a refused package must change nothing, so each case starts from the
// state the one before it found.
TEST_F(KeyedRun, RefusedPackagesLeaveTheImageAndTheRebootFlagAlone) {
    const Bytes plain = pkgbuild::BuildPackage(Sections());
    const Bytes good = Sign(plain);
    Bytes tampered = good, malformed = good;
    // The last byte of the file is data of fs, so the block is still well formed and only the
    // comparison with the signed digest fails.
    tampered[good.size() - 1] ^= 0x80;
    // The lowest byte of the length field at byte 12 of the block. The length then disagrees with
    // the block's contents, which is found as a malformed block.
    malformed[40 + 12] ^= 0x01;  // block length
    const std::string dir = MakeTempDir();
    pkgsig::SecretKey other;
    // A fixed seed makes a valid second key that is the same on each run. It is written to a file
    // because Sign() takes its key from one.
    std::memset(other.seed, 0x42, sizeof(other.seed));
    WriteHostFile(dir + "/other.key", pkgsig::FormatSecretKeyFile(other));
    struct Case {
        const char* name;
        Bytes bytes;
        std::string line;
        std::string panel;
    };
    const Case cases[] = {
        {"unsigned", plain, "Package refused: no signature.", "Error: Package not signed!"},
        {"malformed", malformed, "Package refused: malformed signature block.",
         "Error: Bad signature block!"},
        {"foreign key", Sign(plain, dir + "/other.key"),
         "Package refused: signed by a key that is not trusted.", "Error: Untrusted signing key!"},
        {"tampered", tampered, "Package refused: its contents do not match its signature.",
         "Error: Bad package signature!"},
    };
    // The flag stands at 1 before each run and is read again after it, so a refusal that cleared
    // the flag would be noticed.
    device_.WriteFile("/sys/class/misc/reboot-flag/reboot", "1\n");
    // With the waveform files named here the run has a reason to start the waveform tool. The
    // tool's empty log then shows that the refusal came before that step.
    device_.WriteFile("/mnt/updatesd/wfconf.ini", "wf_wbf=panel.wbf\r\nwf_info=panel.info\r\n");
    const std::string before = Stored();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device_.WriteFile(kPackage, pkgbuild::ToString(c.bytes));
        const RunResult r = Run(device_, kKeyedUpdater);
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string header = "updateFile : " + std::string(kPackage) + "\n";
        EXPECT_NE(r.out.find(header + c.line + "\n"), std::string::npos) << r.out;
        // This heading belongs to the work on the memory, so its absence shows that the run ended
        // at the check.
        EXPECT_EQ(r.out.find("[Built-in Memory]"), std::string::npos) << r.out;
        EXPECT_NE(Panel().find(c.panel), std::string::npos) << Panel();
        EXPECT_EQ(Stored(), before);
        EXPECT_EQ(device_.ReadFile("/sys/class/misc/reboot-flag/reboot"), "1\n");
        EXPECT_EQ(device_.ReadFile("sim/update-wf.log"), "");  // the hook never ran
    }
    // A package that cannot be opened for the check is refused the same way: it may be there
    // by the time the images would be written. Here the waveform tool's stand-in would put a
    // package there (an unsigned one), had the run gone on.
    device_.WriteFile("/mnt/updatesd/late.pkg", pkgbuild::ToString(plain));
    // If the script ran, it would create none.pkg, the very package the updater was asked for. The
    // test therefore also checks at the end that this file does not exist.
    WriteHostFile(device_.Path("bin/update-wf"),
                  "#!/bin/sh\ncp \"$UPDATER_SIM_ROOT/mnt/updatesd/late.pkg\" "
                  "\"$UPDATER_SIM_ROOT/mnt/updatesd/none.pkg\"\n");
    ASSERT_EQ(::chmod(device_.Path("bin/update-wf").c_str(), 0755), 0);
    const RunResult r = Run(device_, kKeyedUpdater, "0", "/mnt/updatesd/none.pkg");
    EXPECT_NE(r.out.find("Package refused: it cannot be opened to check its signature.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("[Built-in Memory]"), std::string::npos) << r.out;
    EXPECT_NE(Panel().find("Error: Package cannot be opened!"), std::string::npos) << Panel();
    EXPECT_EQ(Stored(), before);
    EXPECT_EQ(device_.ReadFile("/sys/class/misc/reboot-flag/reboot"), "1\n");
    EXPECT_NE(access(device_.Path("/mnt/updatesd/none.pkg").c_str(), F_OK), 0);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// The package changes on the medium after it was checked: the waveform tool's stand-in,
// which runs after the check and before the images, rewrites it.
// A stored package's bytes as a hand-made one may hold them, signed again with the test key:
// the block's fields and stored blocks changed, the offsets, lengths and package length made to
// agree again (unless the case is about them).
class StoredBytes {
public:
    explicit StoredBytes(Bytes bytes) : b_(std::move(bytes)) {}
    // Fields are 32-bit little-endian at any byte position, so they are put together byte by byte.
    // Neither this nor Set() checks its range: at + 4 must not pass the end.
    uint32_t Get(size_t at) const {
        return uint32_t(b_[at]) | uint32_t(b_[at + 1]) << 8 | uint32_t(b_[at + 2]) << 16 |
               uint32_t(b_[at + 3]) << 24;
    }
    void Set(size_t at, uint32_t v) {
        // The lowest byte comes first: 0x01020304 is stored as 04 03 02 01.
        for (int i = 0; i < 4; ++i) b_[at + i] = uint8_t(v >> (8 * i));
    }
    size_t Block() const { return 40; }
    // The word just before the block holds the block's length, its signature included.
    uint32_t Length() const { return Get(36); }
    uint32_t Count() const { return Get(Block() + 28); }
    // A fixed part of 84 bytes is followed by 48 bytes for each section. Entry(1) is 40 + 84 + 48
    // = 172, and Entry(Count()) is the first byte after the entries.
    size_t Entry(uint32_t i) const { return Block() + 84 + 48 * i; }
    // Rounds up the image's length, at byte 8 of its entry, to whole blocks. With blocks of 262144
    // bytes, 300000 gives 562143 / 262144 = 2 and 300 gives 1. It counts the image's blocks, not
    // the stored bytes, so Put() does not change it.
    uint32_t BlocksOf(uint32_t i) const {
        const uint32_t bs = Get(Block() + 68);
        return (Get(Entry(i) + 8) + bs - 1) / bs;
    }
    // Behind the entries lies one 32-byte digest for each image block, and behind those the table
    // of stored lengths. For two sections with 1 and 2 blocks that is 220 + 3 * 32 = 316.
    size_t StoredAt() const {
        uint32_t d = 0;
        for (uint32_t i = 0; i < Count(); ++i) d += BlocksOf(i);
        return Entry(Count()) + 32 * d;
    }
    // Every section's stored blocks, in order.
    std::vector<std::vector<Bytes>> Blocks() const {
        std::vector<std::vector<Bytes>> out;
        // Two positions move side by side: length steps through the 4-byte table, at through the
        // data, which begins 12 bytes after the end of the block. The stored data must lie in
        // section order without gaps for this to read the right bytes.
        size_t length = StoredAt(), at = Block() + Length() + 12;
        for (uint32_t i = 0; i < Count(); ++i) {
            out.emplace_back();
            for (uint32_t k = 0; k < BlocksOf(i); ++k, length += 4) {
                const uint32_t n = Get(length);
                out.back().emplace_back(b_.begin() + long(at), b_.begin() + long(at + n));
                at += n;
            }
        }
        return out;
    }
    // The stored blocks replaced: their lengths and stored digests (zeros for a left-out
    // block), the data offsets, the file and its length.
    void Put(const std::vector<std::vector<Bytes>>& blocks) {
        // The file is cut back to where the data begins and the blocks are appended anew. The
        // tables keep their size, so blocks[i] must hold exactly BlocksOf(i) blocks, with an empty
        // one for a block left out. The old signature no longer fits afterwards, so Signed() has
        // to follow.
        const size_t guardEnd = Block() + Length() + 12;
        b_.resize(guardEnd);
        // The stored digests come after the whole table of lengths. With three blocks and the
        // table at 316 they begin at 316 + 3 * 4 = 328.
        size_t length = StoredAt(), digests = StoredAt();
        for (uint32_t i = 0; i < Count(); ++i) digests += 4 * BlocksOf(i);
        for (uint32_t i = 0; i < Count(); ++i) {
            // The section's data offset is the file's size at this moment, before its first block
            // is appended.
            Set(Entry(i) + 12, uint32_t(b_.size()));
            for (const Bytes& block : blocks[i]) {
                Set(length, uint32_t(block.size()));
                length += 4;
                uint8_t digest[pkgsig::kDigestSize] = {};
                if (!block.empty()) {
                    EXPECT_TRUE(pkgsig::StoredDigestOf(block.data(), block.size(), digest));
                }
                std::copy(digest, digest + sizeof digest, b_.begin() + long(digests));
                digests += sizeof digest;
                b_.insert(b_.end(), block.begin(), block.end());
            }
        }
        // The package length can be set only now that all blocks are in. A case that wants a wrong
        // length has to set it after Put().
        Set(Block() + 24, uint32_t(b_.size()));
    }
    Bytes Signed() {
        pkgsig::SecretKey key;
        EXPECT_TRUE(pkgsig::ParseSecretKeyFile(ReadHostFile(kTestSecret), &key));
        pkgsig::SecretKeySigner signer(key);
        // The signature fills the last bytes of the block and covers the part of the block before
        // it, so it must be made after the last change to any field or table.
        const size_t signedLength = Length() - pkgsig::kSignatureSize;
        EXPECT_TRUE(
            signer.Sign(b_.data() + Block(), signedLength, b_.data() + Block() + signedLength));
        return b_;
    }

private:
    Bytes b_;
};

// The mistakes a hand-made stored package can hold, each validly signed: what the keyed updater
// and updpkg verify say of them (docs/package-format.md names the same codes and lines).
TEST_F(KeyedRun, StoredPackagesThatLieAreRefusedByTheirCode) {
    // Each value is repeated seven times before the next, which compresses well. The dictionary
    // case needs a first block stored as a compressed frame and asserts it further down. At 300000
    // bytes the kernel has two blocks.
    Bytes kernel(300000);
    for (size_t i = 0; i < kernel.size(); ++i) kernel[i] = uint8_t(i / 7 % 251);
    Bytes oem(300, 0);
    const Bytes plain = pkgbuild::BuildPackage({{"oem", 1, oem}, {"kn", 2, kernel}});
    pkgsig::SecretKey key;
    ASSERT_TRUE(pkgsig::ParseSecretKeyFile(ReadHostFile(kTestSecret), &key));
    pkgsig::SecretKeySigner signer(key);
    std::string error;
    // This one good package is the start of all four cases. Each case copies it, changes one thing
    // and signs again, so the signature over the block is valid and the refusal has to come from
    // the contents.
    const Bytes stored = pkgsig::StorePackageBytes(plain, signer, pkgsig::StoreOptions{}, &error);
    ASSERT_FALSE(stored.empty()) << error;
    const StoredBytes base(stored);
    // The tag at the first entry confirms that the offsets in StoredBytes fit the real layout, and
    // that section 0 is the OEM info and section 1 the kernel, as the cases below assume.
    ASSERT_EQ(
        std::string(stored.begin() + long(base.Entry(0)), stored.begin() + long(base.Entry(0)) + 3),
        "oem");

    StoredBytes flags0(stored);
    // The flags word says plain layout while the tables of stored lengths and digests are still
    // there, so the block is longer than its flags allow.
    flags0.Set(flags0.Block() + 80, 0);
    StoredBytes longer(stored);
    longer.Set(longer.Block() + 24, uint32_t(stored.size() + 1));
    StoredBytes oemOut(stored);
    std::vector<std::vector<Bytes>> blocks = oemOut.Blocks();
    // One empty block and not an empty list: the OEM info still counts as one block, and Put() has
    // to fill its length and digest.
    blocks[0] = {Bytes()};
    oemOut.Put(blocks);
    // The package is declared a delta, the form in which blocks may be left out, so that the
    // refusal is about the OEM info and not about an empty block as such.
    oemOut.Set(oemOut.Block() + 80,
               pkgsig::kFlagStoredAsBlocks | pkgsig::kFlagDelta | pkgsig::kFlagStoredDigests);
    // The kernel's first frame with a dictionary id: bits 0-1 of its header descriptor, and the
    // one-byte id after the window descriptor.
    StoredBytes dictionary(stored);
    blocks = dictionary.Blocks();
    Bytes frame = blocks[1][0];
    // The first and last bytes of the four-byte frame magic, and a size below the full block, show
    // that this block is stored compressed. The next check makes sure that the frame has no
    // dictionary id yet.
    ASSERT_EQ(frame.size() < 262144 && frame[0] == 0x28 && frame[3] == 0xFD, true);
    ASSERT_EQ(frame[4] & 3, 0);
    // Four bytes of magic and one descriptor byte come first. When bit 0x20 of the descriptor is
    // set there is no window descriptor, so the id belongs at byte 5, otherwise at byte 6.
    const size_t id = (frame[4] & 0x20) != 0 ? 5 : 6;
    frame[4] |= 1;
    frame.insert(frame.begin() + long(id), 7);
    blocks[1][0] = frame;
    // Put() computes the length and stored digest again for the changed frame. Both are then
    // right, which leaves the dictionary id itself as the cause of the refusal.
    dictionary.Put(blocks);

    struct Case {
        const char* name;
        Bytes bytes;
        int code;
        std::string verify;
    } cases[] = {
        {"flags 0 on the stored layout", flags0.Signed(), -24,
         "malformed signature block: the block length "},
        {"a package length one more than the file's", longer.Signed(), -26,
         "bad signature: the package is " + std::to_string(stored.size()) + " bytes, " +
             std::to_string(stored.size() + 1) + " were signed"},
        {"a delta leaving out the OEM info", oemOut.Signed(), -24,
         "malformed signature block: the OEM info is left out (its bytes are what the project "
         "comparison reads)"},
        {"a frame with a dictionary id", dictionary.Signed(), -26,
         "bad signature: block 0 of section 2 (kn at offset "},
    };
    // Each case gets a fresh device, and the package is judged twice: by the keyed updater,
    // through the code in devsim boot's last words, and by updpkg verify, through its message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDevice device(Options());
        device.WriteFile(kPackage, pkgbuild::ToString(c.bytes));
        const std::string before = ImageDigest(device.Path("/dev/mmcblk0"));
        RunResult r =
            RunProgram({DEVSIM_BIN, "boot", device.root(), "--updater", kKeyedUpdater, kPackage});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("(" + std::to_string(c.code) + ")\n"), std::string::npos) << r.out;
        EXPECT_EQ(ImageDigest(device.Path("/dev/mmcblk0")), before);
        WriteHostFile(device.Path("p.pkg"), pkgbuild::ToString(c.bytes));
        r = RunProgram({UPDPKG_BIN, "verify", device.Path("p.pkg"), "--key", kTestPublic});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.verify), std::string::npos) << r.err;
    }
}

// The logo is bytes: a shorter one leaves the older one's tail in its region.
TEST_F(KeyedRun, AShorterLogoLeavesTheRestOfItsRegionAsItWas) {
    const uint64_t region = layout::RegionStart(layout::kLogo, kSectors);
    // The two logos are installed one after the other on the same device, first 3000 bytes and
    // then 1000.
    for (const auto& logo :
         {std::make_pair(1, Bytes(3000, 0xAA)), std::make_pair(2, Bytes(1000, 0x55))}) {
        device_.WriteFile(
            kPackage,
            pkgbuild::ToString(Sign(pkgbuild::BuildPackage({{"logo", logo.first, logo.second}}))));
        RunResult r =
            RunProgram({DEVSIM_BIN, "boot", device_.root(), "--updater", kKeyedUpdater, kPackage});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    // Growing the vector fills just the new bytes: 0 to 999 are the new logo, 1000 to 2999 the
    // rest of the old one, and the last 100 show that nothing was written past the longer logo.
    Bytes expected(1000, 0x55);
    expected.resize(3000, 0xAA);
    expected.resize(3100, 0);
    EXPECT_EQ(device_.ReadImage(region, 3100), expected);
}

// The package is good when its signature is checked. The run then starts the waveform tool, here a
// script that overwrites a few bytes of the package, and goes on to the images. The expectations
// follow how far the run may get before it meets the changed place.
TEST_F(KeyedRun, PackageChangedDuringTheRunIsCaughtBeforeItsVersionIsRecorded) {
    // The waveform files are signed too, or the keyed updater would not start the tool.
    std::vector<pkgsig::MediumFileEntry> medium(2);
    std::string error;
    for (size_t i = 0; i < medium.size(); ++i) {
        const std::string name = i == 0 ? "panel.wbf" : "panel.info";
        ASSERT_TRUE(pkgsig::MakeMediumFileEntry(name, reinterpret_cast<const uint8_t*>("w"), 1,
                                                &medium[i], &error))
            << error;
    }
    pkgsig::SecretKey key;
    ASSERT_TRUE(pkgsig::ParseSecretKeyFile(ReadHostFile(kTestSecret), &key));
    const Bytes good =
        pkgsig::SignPackageBytes(pkgbuild::BuildPackage(Sections()), key, &error, medium);
    ASSERT_FALSE(good.empty()) << error;
    pkgsig::SignatureInfo info;
    {
        // The bytes are opened as a file because the reader takes one. The mode is read-only, so
        // casting the const away does not lead to a write.
        FILE* f = fmemopen(const_cast<uint8_t*>(good.data()), good.size(), "rb");
        ASSERT_EQ(pkgsig::ReadSignatureBlock(f, &info), 1);
        std::fclose(f);
    }
    // The offsets are read from the signed block, so they follow by themselves when the sizes in
    // Sections() change.
    const int64_t kernelData = info.sections[2].dataOffset.i32();  // boot, oem, kn, logo, fs
    const int64_t logoData = info.sections[3].dataOffset.i32();
    const int64_t fsData = info.sections[4].dataOffset.i32();
    // In this test the name means the main file system's image and hides the std::filesystem alias
    // of the same name.
    const Bytes fs = Sections()[4].data;
    // The position counts from the start of the package file. The bytes are text for the shell's
    // printf, so a zero byte is written as an octal escape whose backslash is doubled for C++.
    struct Case {
        const char* name;
        int64_t at;
        const char* bytes;   // printf text
        bool reachesKernel;  // the run gets as far as the kernel
        bool reachesFs;      // and as far as the main file system
    };
    const Case cases[] = {
        // The kernel's one block fails its check: nothing of it is written.
        {"a kernel byte", kernelData + 100, "Z", true, false},
        // The logo's head now names the kernel: the package is not the one checked any more,
        // which the run sees when it opens it for its images, before the first of them.
        {"the logo's tag", logoData - 12, "kn\\000\\000", false, false},
        // The second 256 KiB block of the main file system: the first is written, no byte of
        // the second.
        {"a byte of the second block", fsData + 262144 + 100, "Z", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDevice device(Options());
        device.WriteFile(kPackage, pkgbuild::ToString(good));
        device.WriteFile("/mnt/updatesd/wfconf.ini", "wf_wbf=panel.wbf\r\nwf_info=panel.info\r\n");
        device.WriteFile("/mnt/updatesd/panel.wbf", "w");
        device.WriteFile("/mnt/updatesd/panel.info", "w");
        // With bs=1 the seek value counts bytes, and conv=notrunc keeps the rest of the file.
        // Without it dd would cut the package off at the changed place, and the test would be
        // about a short file instead.
        WriteHostFile(device.Path("bin/update-wf"),
                      "#!/bin/sh\nprintf '" + std::string(c.bytes) +
                          "' | dd of=\"$UPDATER_SIM_ROOT/mnt/updatesd/update.pkg\" bs=1 seek=" +
                          std::to_string(c.at) + " conv=notrunc 2>/dev/null\n");
        ASSERT_EQ(::chmod(device.Path("bin/update-wf").c_str(), 0755), 0);
        // The version block as it is before the run. It must read the same afterwards, so an
        // interrupted update is not recorded as installed.
        const Bytes versions = device.ReadImage(uint64_t{kSectors - 2053} * 512, 64);

        const RunResult r = Run(device, kKeyedUpdater, "1");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("Signature good: key " + kTestKeyId), std::string::npos);
        // The search result is turned into a yes or no and compared with the case, so a kernel
        // step that appears when it should not fails as well as one that is missing.
        EXPECT_EQ(r.out.find("........Updating Kernel...\n") != std::string::npos, c.reachesKernel)
            << r.out;
        EXPECT_NE(r.out.find("Package changed during the update!\n"), std::string::npos) << r.out;
        // The logo is written after the kernel and before the main file system, so its line
        // appears just in the case that gets as far as fs.
        EXPECT_EQ(r.out.find("[ LOGO  ]") != std::string::npos, c.reachesFs) << r.out;
        EXPECT_EQ(r.out.find("Updating Version"), std::string::npos) << r.out;
        EXPECT_EQ(device.ReadImage(uint64_t{kSectors - 2053} * 512, 64), versions);
        // Every region holds only bytes of the signed package, or what it held before.
        const Bytes kernelRegion =
            device.ReadImage(layout::RegionStart(layout::kKn, kSectors), 3000);
        // In the first case the kernel's single block fails its check and in the second the run
        // stops before the first image, so on a new device the region is still zero in both.
        EXPECT_EQ(kernelRegion, c.reachesFs ? Sections()[2].data : Bytes(3000, 0));
        if (c.reachesFs) {
            // Partition 2's start is read from the table on the device: the entries begin at byte
            // 446, each has 16 bytes, and the first sector is a little-endian word at byte 8 of
            // the entry.
            const Bytes entry = device.ReadImage(446 + 16 + 8, 4);
            const uint64_t p2 =
                uint64_t(entry[0] | entry[1] << 8 | entry[2] << 16 | uint32_t(entry[3]) << 24) *
                512;
            // The first 262144 bytes are the signed image's. The remaining 37856 belong to the
            // changed second block and must still be zero.
            Bytes expected(fs.begin(), fs.begin() + 262144);
            expected.resize(fs.size(), 0);
            EXPECT_EQ(device.ReadImage(p2, fs.size()), expected);
        } else {
            EXPECT_EQ(device.ReadImage(layout::RegionStart(layout::kLogo, kSectors), 16),
                      Bytes(16, 0));
        }
        EXPECT_NE(RunProgram({DEVSIM_BIN, "show", device.root(), "--text"})
                      .out.find("Error: Package changed during the update!"),
                  std::string::npos);
    }
}

TEST(TrustedKeys, AMalformedKeyFileFailsTheConfigure) {
    // Under an emulator (a cross build) host programs cannot be started from the test.
    const char* wrapper = std::getenv("UPDATER_EXEC_WRAPPER");
    if (wrapper != nullptr && *wrapper != '\0') GTEST_SKIP() << "cross build: no host cmake";
    if (RunProgram({"cmake", "--version"}).status != 0) GTEST_SKIP() << "no cmake";
    const std::string dir = MakeTempDir();
    // The key is cut to 8 hex digits of the 64 it needs.
    WriteHostFile(dir + "/bad.pub", "# a key cut short\ned25519-public 6fdb6f10\n");
    // A separate configure in a temporary folder, with tests and tools switched off, so that the
    // key file is what makes it fail.
    const RunResult r =
        RunProgram({"cmake", "-S", SOURCE_DIR, "-B", dir + "/build", "-DUPDATER_BUILD_TESTS=OFF",
                    "-DUPDATER_BUILD_TOOLS=OFF", "-DUPDATER_TRUSTED_KEYS=" + dir + "/bad.pub"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("UPDATER_TRUSTED_KEYS: " + dir + "/bad.pub is not a public key file"),
              std::string::npos)
        << r.err;
    std::error_code ec;
    fs::remove_all(dir, ec);
}

TEST(TrustedKeys, KeyPathsCountFromTheFolderCmakeStartsInAndConfigureNamesTheKeys) {
    const char* wrapper = std::getenv("UPDATER_EXEC_WRAPPER");
    if (wrapper != nullptr && *wrapper != '\0') GTEST_SKIP() << "cross build: no host cmake";
    if (RunProgram({"cmake", "--version"}).status != 0) GTEST_SKIP() << "no cmake";
    // Symbolic links in the temporary path are resolved first, because the error message checked
    // below contains the absolute path and has to match it letter by letter.
    const std::string dir = fs::canonical(MakeTempDir()).string();
    fs::create_directory(dir + "/keys");
    fs::copy_file(kTestPublic, dir + "/keys/maker.pub");
    // cmake is started from the given folder, since relative key paths count from there. The
    // folder stands in single quotes in the shell command, so its name must not contain one.
    auto configure = [&](const std::string& in, const std::string& args) {
        return RunProgram({"sh", "-c",
                           "cd '" + in + "' && exec cmake " + args +
                               " -DUPDATER_BUILD_TESTS=OFF -DUPDATER_BUILD_TOOLS=OFF"});
    };
    // The leading dashes are what cmake puts before a status message. The key's id in this line
    // shows that the file was found and parsed, not merely accepted as a path.
    const std::string named = "-- updater: trusted keys " + kTestKeyId + "\n";
    RunResult r = configure(
        dir, "-S " + std::string(SOURCE_DIR) + " -B build -DUPDATER_TRUSTED_KEYS=keys/maker.pub");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(named), std::string::npos) << r.out;
    // The cache holds the absolute path: the configure the build tool starts again, from
    // the build folder, finds the same file.
    r = configure(dir + "/build", ".");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(named), std::string::npos) << r.out;
    // A missing key: the error names the path it looked at.
    r = configure(
        dir, "-S " + std::string(SOURCE_DIR) + " -B other -DUPDATER_TRUSTED_KEYS=keys/none.pub");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("UPDATER_TRUSTED_KEYS: " + dir + "/keys/none.pub: no such key file"),
              std::string::npos)
        << r.err;
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
