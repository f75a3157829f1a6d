// Signing with a key in a real PKCS#11 token: a SoftHSM2 token made afresh in a temporary
// folder, its Ed25519 key generated inside it. updpkg signs through the token, and the same
// package signed in the two steps (the bytes to sign out, the token's signature back in) is
// the same file byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "package/package_builder.h"
#include "package/signature.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_images.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const char* const kModules[] = {"/usr/lib/softhsm/libsofthsm2.so",
                                "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"};

std::string Found(const std::vector<std::string>& candidates) {
    for (const std::string& c : candidates) {
        if (::access(c.c_str(), R_OK) == 0) return c;
    }
    return "";
}

class Token : public testing::Test {
protected:
    void SetUp() override {
        const char* wrapper = std::getenv("UPDATER_EXEC_WRAPPER");
        if (wrapper != nullptr && *wrapper != '\0') GTEST_SKIP() << "cross build: no tokens";
        module_ = Found({kModules[0], kModules[1]});
        util_ = Found({"/usr/bin/softhsm2-util"});
        tool_ = Found({"/usr/bin/pkcs11-tool"});
        if (module_.empty() || util_.empty() || tool_.empty()) {
            const char* ci = std::getenv("CI");
            if (ci != nullptr && std::strcmp(ci, "true") == 0)
                FAIL() << "SoftHSM2 or pkcs11-tool missing (packages softhsm2, opensc)";
            GTEST_SKIP() << "SoftHSM2 or pkcs11-tool missing (packages softhsm2, opensc)";
        }
        dir_ = MakeTempDir();
        fs::create_directory(P("tokens"));
        WriteHostFile(P("softhsm2.conf"), "directories.tokendir = " + P("tokens") +
                                              "\nobjectstore.backend = file\nlog.level = ERROR\n");
        // SoftHSM2's signing leaks 37 bytes of OpenSSL's per call, which the sanitizer build's
        // leak check would count against updpkg (only SoftHSM2 brings OpenSSL in).
        WriteHostFile(P("lsan.supp"), "leak:libcrypto.so\n");
        env_ = {{"SOFTHSM2_CONF", P("softhsm2.conf")},
                {"LSAN_OPTIONS", "suppressions=" + P("lsan.supp")}};
        RunResult r = RunProgram({util_, "--init-token", "--free", "--label", "release", "--pin",
                                  "1234", "--so-pin", "5678"},
                                 env_);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // The key pair is made inside the token; the secret half never leaves it.
        r = Tool(
            {"--keypairgen", "--key-type", "EC:edwards25519", "--label", "pkg-2026", "--id", "01"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        WriteHostFile(P("pin"), "1234\n");
        uri_ = "pkcs11:token=release;object=pkg-2026?module-path=" + module_ +
               "&pin-source=file:" + P("pin");
        const Bytes plain = pkgbuild::BuildPackage(
            {{"boot", 2, testimg::Image(1000, 1)}, {"kn", 3, testimg::Image(300000, 2)}});
        WriteHostFile(P("u.pkg"), pkgbuild::ToString(plain));
        WriteHostFile(P("panel.wbf"), "waveform");
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    std::string P(const std::string& name) const { return dir_ + "/" + name; }
    RunResult Updpkg(std::vector<std::string> args,
                     std::map<std::string, std::string> env = {}) const {
        args.insert(args.begin(), UPDPKG_BIN);
        env.insert(env_.begin(), env_.end());
        return RunProgram(args, env);
    }
    // pkcs11-tool, logged in to the token.
    RunResult Tool(std::vector<std::string> args) const {
        std::vector<std::string> argv = {tool_,     "--module", module_, "--token-label",
                                         "release", "--login",  "--pin", "1234"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv, env_);
    }

    std::string module_, util_, tool_, dir_, uri_;
    std::map<std::string, std::string> env_;
};

TEST_F(Token, SignsInTheTokenAsTheTwoStepsDo) {
    // The token's public key as the file the updater's build takes (no PIN needed).
    RunResult r = Updpkg({"pubkey", "--key", "pkcs11:token=release;object=pkg-2026",
                          "--pkcs11-module", module_, "-o", P("release.pub")});
    ASSERT_EQ(r.status, 0) << r.err;
    pkgsig::PublicKey pub;
    ASSERT_TRUE(pkgsig::ParsePublicKeyFile(ReadHostFile(P("release.pub")), &pub));
    char id[17];
    pkgsig::FormatKeyId(pkgsig::KeyIdOf(pub), id);
    EXPECT_EQ(r.out, P("release.pub") + ": public key, key id " + id + "\n");

    // Every form of signing takes the rollback level into the block it signs.
    r = Updpkg({"sign", P("u.pkg"), "--key", uri_, "-o", P("token.pkg"), "--medium", P("panel.wbf"),
                "--level", "5"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, P("token.pkg") + ": signed by key " + id +
                         ", rollback level 5, 2 sections, 1 medium file\n");
    r = Updpkg({"verify", P("token.pkg"), "--key", P("release.pub")});
    EXPECT_EQ(r.status, 0) << r.err;

    // The two steps, the token standing for any signing service.
    r = Updpkg({"sign", P("u.pkg"), "--key", P("release.pub"), "--to-sign", P("block.bin"),
                "--medium", P("panel.wbf"), "--level", "5"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(P("two.pkg")));
    r = Tool({"--sign", "--mechanism", "EDDSA", "--label", "pkg-2026", "-i", P("block.bin"), "-o",
              P("block.sig")});
    ASSERT_EQ(r.status, 0) << r.err;
    r = Updpkg({"sign", P("u.pkg"), "--key", P("release.pub"), "--signature", P("block.sig"), "-o",
                P("two.pkg"), "--medium", P("panel.wbf"), "--level", "5"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Ed25519 signatures are deterministic: the whole files agree, signed part and all.
    EXPECT_EQ(ReadHostFile(P("two.pkg")), ReadHostFile(P("token.pkg")));
    // Step 2 at another level builds other bytes, which the signature is not of.
    r = Updpkg({"sign", P("u.pkg"), "--key", P("release.pub"), "--signature", P("block.sig"), "-o",
                P("six.pkg"), "--medium", P("panel.wbf"), "--level", "6"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(P("block.sig") + " is not the signature of key "), std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(P("six.pkg")));
    // The bytes to sign are the block less its signature, as it stands in the package.
    const std::string token = ReadHostFile(P("token.pkg")), block = ReadHostFile(P("block.bin"));
    EXPECT_EQ(token.substr(40, block.size()), block);
    EXPECT_EQ(token.substr(40 + block.size(), 64), ReadHostFile(P("block.sig")));

    // build --sign through the token, the PIN from the environment, gives the same package.
    WriteHostFile(P("boot.img"), pkgbuild::ToString(testimg::Image(1000, 1)));
    WriteHostFile(P("kn.img"), pkgbuild::ToString(testimg::Image(300000, 2)));
    r = Updpkg({"build", "-o", P("b.pkg"), "--sign", "pkcs11:token=release;object=pkg-2026",
                "--pkcs11-module", module_, "--pin-env", "RELEASE_PIN", "--medium", P("panel.wbf"),
                "--level", "5", "boot=" + P("boot.img") + ":2", "kn=" + P("kn.img") + ":3"},
               {{"RELEASE_PIN", "1234"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(std::string(", signed by key ") + id + ", rollback level 5\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(ReadHostFile(P("b.pkg")), token);

    // Stored block by block, the same: in the token at once, and in two steps, the second
    // making the stored blocks again.
    r = Updpkg({"sign", P("u.pkg"), "--key", uri_, "-o", P("token-c.pkg"), "--compress"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(", stored block by block: images in "), std::string::npos) << r.out;
    r = Updpkg(
        {"sign", P("u.pkg"), "--key", P("release.pub"), "--compress", "--to-sign", P("c.bin")});
    ASSERT_EQ(r.status, 0) << r.err;
    r = Tool({"--sign", "--mechanism", "EDDSA", "--label", "pkg-2026", "-i", P("c.bin"), "-o",
              P("c.sig")});
    ASSERT_EQ(r.status, 0) << r.err;
    r = Updpkg({"sign", P("u.pkg"), "--key", P("release.pub"), "--compress", "--signature",
                P("c.sig"), "-o", P("two-c.pkg")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadHostFile(P("two-c.pkg")), ReadHostFile(P("token-c.pkg")));
    // The plain package's signature is not the stored one's.
    r = Updpkg({"sign", P("u.pkg"), "--key", P("release.pub"), "--compress", "--signature",
                P("block.sig"), "-o", P("wrong-c.pkg"), "--medium", P("panel.wbf"), "--level",
                "5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(P("wrong-c.pkg")));
}

TEST_F(Token, RefusalsSayWhyAndWriteNothing) {
    const std::string key = "pkcs11:token=release;object=pkg-2026?module-path=" + module_;
    WriteHostFile(P("wrong-pin"), "0000\n");
    ASSERT_EQ(Updpkg({"pubkey", "--key", key, "-o", P("release.pub")}).status, 0);
    // A signature of other bytes: those of another package.
    const Bytes other = pkgbuild::BuildPackage({{"logo", 1, testimg::Image(500, 3)}});
    WriteHostFile(P("other.pkg"), pkgbuild::ToString(other));
    ASSERT_EQ(
        Updpkg({"sign", P("other.pkg"), "--key", P("release.pub"), "--to-sign", P("o.bin")}).status,
        0);
    ASSERT_EQ(Tool({"--sign", "--mechanism", "EDDSA", "--label", "pkg-2026", "-i", P("o.bin"), "-o",
                    P("other.sig")})
                  .status,
              0);
    WriteHostFile(P("short.sig"), std::string(63, 's'));
    struct Case {
        const char* name;
        std::vector<std::string> args;  // after "sign u.pkg"
        int status;
        std::string message;  // in the one line on standard error
    };
    const Case cases[] = {
        {"wrong PIN",
         {"--key", key + "&pin-source=file:" + P("wrong-pin")},
         1,
         "token 'release' refused the login: "},
        {"PIN in the URI", {"--key", key + "&pin-value=1234"}, 2, "holds the PIN (pin-value)"},
        {"no PIN and no terminal",
         {"--key", key},
         1,
         "token 'release' needs its PIN: give pin-source=file:PATH"},
        {"PIN variable unset",
         {"--key", key, "--pin-env", "NO_SUCH_PIN_VARIABLE"},
         1,
         "NO_SUCH_PIN_VARIABLE (--pin-env) is not set"},
        {"no such key",
         {"--key", "pkcs11:token=release;object=other?module-path=" + module_ +
                       "&pin-source=file:" + P("pin")},
         1,
         "no private key in token 'release' matches pkcs11:token=release;object=other"},
        {"no such token",
         {"--key", "pkcs11:token=spare?module-path=" + module_},
         1,
         "no token matches pkcs11:token=spare"},
        {"unknown attribute",
         {"--key", "pkcs11:token=release;label=pkg-2026"},
         2,
         "has an attribute updpkg does not know"},
        {"no such module",
         {"--key", "pkcs11:token=release?module-path=" + P("none.so")},
         1,
         "cannot load the PKCS#11 module " + P("none.so")},
        {"a signature of other bytes",
         {"--key", P("release.pub"), "--signature", P("other.sig")},
         1,
         P("other.sig") + " is not the signature of key "},
        {"not a signature",
         {"--key", P("release.pub"), "--signature", P("short.sig")},
         1,
         P("short.sig") + " is not a detached signature (64 bytes, not 63)"},
        {"both steps at once",
         {"--key", P("release.pub"), "--signature", P("other.sig"), "--to-sign", P("x.bin")},
         2,
         "--to-sign and --signature are the two steps"},
        {"token options with a key file",
         {"--key", P("release.pub"), "--pin-env", "X"},
         2,
         "--pkcs11-module and --pin-env are for a key in a token"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"sign", P("u.pkg"), "-o", P("x.pkg")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = Updpkg(args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_EQ(r.err.find("1234"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(P("x.pkg")));
        EXPECT_FALSE(fs::exists(P("x.bin")));
    }
}

}  // namespace
