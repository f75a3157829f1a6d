// The updpkg host tool: round trips, listings against checked-in transcripts, refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "package/package_builder.h"
#include "tests/support/sim_device.h"
#include "tests/tools/updpkg_folder.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The base fixture plus two things: a skip when the program was not built, and a look at which
// files the folder holds. Paths go through P() and runs through Updpkg(), so a test touches only
// its own temporary folder.
class UpdpkgTest : public UpdpkgFolder {
protected:
    // GTEST_SKIP returns from here before the base makes the folder, so dir_ stays empty, and the
    // base TearDown removes nothing when it is empty.
    void SetUp() override {
        if (!fs::exists(UPDPKG_BIN)) GTEST_SKIP() << "updpkg not built";
        UpdpkgFolder::SetUp();
    }

    // Names only, of the top level only. A set, because directory_iterator gives no fixed order
    // and two listings must compare equal when the same files are there.
    std::set<std::string> Listing() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename());
        return names;
    }
};

// The checked-in transcripts have DIR where the temporary folder stood, so the output must pass
// through Portable() before it is compared with one.
std::string Expected(const std::string& name) {
    return ReadHostFile(std::string(TEST_DATA_DIR) + "/package/" + name);
}

// Byte i is seed + 7 * i modulo 256: Pattern(10, 0xE0) starts E0 E7 EE F5 FC 03. As 7 is odd, no
// value repeats within 256 bytes, so lost or shifted bytes show up in a comparison.
Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// Three checks on one package: the file the program builds equals the one built in this process,
// its listing equals the transcript, and each section extracts to the bytes that went in.
TEST_F(UpdpkgTest, RoundTripOfEveryKind) {
    struct Item {
        const char* kind;
        const char* file;  // names with ':' and '=' too: FILE is split at the last ':'
        int32_t version;
        size_t size;
    };
    // The versions include both ends of int32_t and the sizes include 0 and 1. The lowest version
    // is written as a subtraction because 2147483648 does not fit an int. The logo comes first and
    // the boot loader second, so the sections are not in the order in which the program lists its
    // kinds.
    const std::vector<Item> items = {
        {"logo", "logo.bmp", 4, 300},
        {"boot", "u:boot=1.bin", -1, 100},
        {"hard", "hard.bin", 2147483647, 0},
        {"oem", "oem.bin", 12, 68},
        {"rckn", "rckn.img", -2147483647 - 1, 4096},
        {"rcfs", "rcfs.img", 0, 513},
        {"kn", "kn.img", 7, 1},
        {"fs", "fs.img", 1, 70000},
    };
    std::vector<std::string> args = {"build", "-o", P("update.pkg"), "--extension", P("ext")};
    // Runs parallel to items: specs[i] holds the data written to items[i].file, and the extraction
    // loop below relies on the same index.
    std::vector<pkgbuild::SectionSpec> specs;
    const Bytes extension = Pattern(10, 0xE0);
    WriteHostFile(P("ext"), pkgbuild::ToString(extension));
    for (size_t i = 0; i < items.size(); ++i) {
        const Item& it = items[i];
        // The seeds 0, 31, 62 up to 217 differ for each item, so a section stored or extracted
        // under another kind does not pass for the right one.
        specs.push_back({it.kind, it.version, Pattern(it.size, static_cast<uint8_t>(i * 31))});
        WriteHostFile(P(it.file), pkgbuild::ToString(specs.back().data));
        // For the boot item this gives boot=DIR/u:boot=1.bin:-1. Only a split at the first '=' and
        // the last ':' finds the kind, the file and the version in it.
        args.push_back(std::string(it.kind) + "=" + P(it.file) + ":" + std::to_string(it.version));
    }

    RunResult built = Updpkg(args);
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(built.err, "");
    EXPECT_EQ(ReadHostFile(P("update.pkg")),
              pkgbuild::ToString(pkgbuild::BuildPackage(specs, extension)));

    RunResult listed = Updpkg({"list", P("update.pkg")});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(Portable(listed.out), Expected("list_all_kinds.txt"));

    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(items[i].kind);
        // The kind in the name keeps the extracted file apart from the inputs, which lie in the
        // same folder.
        const std::string out = P(std::string("out.") + items[i].kind);
        RunResult r = Updpkg({"extract", P("update.pkg"), items[i].kind, "-o", out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadHostFile(out), pkgbuild::ToString(specs[i].data));
    }
}

TEST_F(UpdpkgTest, ListShowsDuplicatesFillerAndDamage) {
    // Two logo sections, a size 0 kernel with a prefixed tag, zero filler, then a section
    // that claims more than is left.
    Bytes b = pkgbuild::BuildPackage(
        {{"logo", 1, Bytes(20, 1)}, {"knXY", 3, {}}, {"logo", 2, Bytes(5, 2)}}, Bytes(4, 0));
    pkgbuild::AppendBytes(b, Bytes(12, 0));
    pkgbuild::AppendSectionHead(b, "fs", 9, 1000);
    pkgbuild::AppendBytes(b, Bytes(10, 3));
    WriteHostFile(P("odd.pkg"), pkgbuild::ToString(b));

    RunResult listed = Updpkg({"list", P("odd.pkg")});
    // Damage makes the status 1, but the listing still goes to standard output, the damaged
    // section included, and standard error stays empty.
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.err, "");
    EXPECT_EQ(Portable(listed.out), Expected("list_odd.txt"));
    listed = Updpkg({"list", P("odd.pkg"), "--json"});
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(Portable(listed.out), Expected("list_odd.json"));

    // Header only: no sections is a valid package.
    RunResult built = Updpkg({"build", "-o", P("empty.pkg")});
    ASSERT_EQ(built.status, 0) << built.err;
    // The note goes to standard error while the status stays 0: an empty package is worth a word
    // but is no failure.
    EXPECT_EQ(built.err, "updpkg: note: " + P("empty.pkg") +
                             " is empty: no sections, the updater writes nothing from it\n");
    EXPECT_EQ(ReadHostFile(P("empty.pkg")), pkgbuild::ToString(pkgbuild::BuildPackage({})));
    RunResult empty = Updpkg({"list", P("empty.pkg")});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(Portable(empty.out), Expected("list_empty.txt"));
}

// A file that does not even start as a package gets one verdict line, not a header line
// and a table that the damage line then contradicts.
TEST_F(UpdpkgTest, ListOfAFileThatIsNoPackageIsOneVerdict) {
    Bytes negative = pkgbuild::BuildPackage({});
    // The extension length is the last four bytes of the 40-byte header, lowest byte first. It is
    // 0 here, so 0x80 in the top byte makes it 0x80000000, which reads as -2147483648.
    negative[39] = 0x80;  // extension length below zero
    // One case for each way the start can fail: too short for the header, an extension longer than
    // the rest, and a negative length. Forty letters 'A' put 0x41414141 in the length field, which
    // is the 1094795585 of the message.
    const struct {
        std::string bytes;
        std::string why;
    } cases[] = {
        {"hello\n", "the header runs past the end of the file (40 bytes, 6 in the file)"},
        {std::string(40, 'A') + "rest",
         "the extension block runs past the end of the file (length 1094795585, 4 bytes left)"},
        {pkgbuild::ToString(negative), "the extension length is negative (-2147483648)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        WriteHostFile(P("odd"), c.bytes);
        RunResult r = Updpkg({"list", P("odd")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "");
        // The whole output is compared, so a header line or a table before the verdict would fail
        // the test.
        EXPECT_EQ(r.out, "package " + P("odd") + ": " + std::to_string(c.bytes.size()) +
                             " bytes, damaged or not a package: " + c.why + "\n");
    }
}

// Every refusal is run in the same folder, and the folder is checked once at the end. The table
// gives the exact line for standard error, so a change of wording in the program must be made here
// too.
TEST_F(UpdpkgTest, RefusalsWriteNothing) {
    WriteHostFile(P("a.img"), "abc");
    // Stands where the refused builds and extractions would write, so that one which truncates its
    // output before it has checked its input is caught.
    WriteHostFile(P("out"), "old contents");
    {
        // Sparse: only its size matters, the refusal comes before any reading.
        FILE* f = std::fopen(P("big.img").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // With the 40-byte header, two 12-byte section heads and the 3 bytes of a.img, the package
        // comes to 2147483648 bytes, exactly 2 GiB and one more than an int32_t holds.
        ASSERT_EQ(::ftruncate(fileno(f), 2147483647LL - 40 - 12 - 12 - 2), 0);
        std::fclose(f);
    }
    Bytes damaged = pkgbuild::BuildPackage({});
    // The head claims 50 bytes and none follow. The data would start at 40 + 12 = 52, the offset
    // in the expected message.
    pkgbuild::AppendSectionHead(damaged, "boot", 1, 50);
    WriteHostFile(P("damaged.pkg"), pkgbuild::ToString(damaged));
    WriteHostFile(P("good.pkg"), pkgbuild::ToString(pkgbuild::BuildPackage({{"kn", 1, {}}})));

    // The tail of a good argument: "kn" + a is kn=DIR/a.img:1.
    const std::string a = "=" + P("a.img") + ":1";
    struct Case {
        std::vector<std::string> args;
        // 2 is for a wrong command line, whose message ends by pointing to --help; 1 is for a good
        // command line that fails on its files.
        int status;
        std::string err;
    };
    std::vector<Case> cases = {
        {{},
         2,
         "updpkg: missing verb: build, list, extract, keygen, pubkey, sign, delta, verify, plan or "
         "audit "
         "(try 'updpkg --help')"},
        {{"pack"}, 2, "updpkg: unknown verb 'pack' (try 'updpkg --help')"},
        {{"build", "boot" + a}, 2, "updpkg: build: missing -o PACKAGE (try 'updpkg build --help')"},
        {{"build", "-o"}, 2, "updpkg: option -o needs a value (try 'updpkg build --help')"},
        {{"build", "-o", P("out"), "--level", "9"},
         2,
         "updpkg: build: --level is the signature's rollback level: it needs --sign (try "
         "'updpkg build --help')"},
        {{"build", "-o", P("out"), "boot"},
         2,
         "updpkg: build: 'boot' is not KIND=FILE:VERSION (try 'updpkg build --help')"},
        {{"build", "-o", P("out"), "boot=:1"},
         2,
         "updpkg: build: 'boot=:1' names no FILE (try 'updpkg build --help')"},
        {{"build", "-o", P("out"), "root" + a},
         2,
         "updpkg: unknown module kind 'root' (one of boot hard oem rckn rcfs kn logo fs) "
         "(try 'updpkg build --help')"},
        {{"build", "-o", P("out"), "kn" + a, "fs" + a, "kn" + a},
         2,
         "updpkg: module kind 'kn' given twice (try 'updpkg build --help')"},
        {{"build", "-o", P("out"), "fs=" + P("none.img") + ":1"},
         1,
         "updpkg: cannot read " + P("none.img") + ": No such file or directory"},
        {{"build", "-o", P("out"), "fs=" + dir_ + ":1"},
         1,
         "updpkg: cannot read " + dir_ + ": is a directory"},
        {{"build", "-o", P("out"), "fs=" + P("big.img") + ":1", "kn" + a},
         1,
         "updpkg: the package would be 2 GiB or larger"},
        {{"list"}, 2, "updpkg: list: missing PACKAGE (try 'updpkg list --help')"},
        {{"list", P("good.pkg"), P("good.pkg")},
         2,
         "updpkg: list: unexpected argument '" + P("good.pkg") + "' (try 'updpkg list --help')"},
        {{"list", P("none.pkg")},
         1,
         "updpkg: cannot read " + P("none.pkg") + ": No such file or directory"},
        {{"extract", P("good.pkg"), "kn"},
         2,
         "updpkg: extract: missing -o FILE (try 'updpkg extract --help')"},
        {{"extract", P("good.pkg"), "-o", P("out")},
         2,
         "updpkg: extract: needs PACKAGE and KIND (try 'updpkg extract --help')"},
        {{"extract", P("good.pkg"), "kernel", "-o", P("out")},
         2,
         "updpkg: unknown module kind 'kernel' (one of boot hard oem rckn rcfs kn logo fs) "
         "(try 'updpkg extract --help')"},
        {{"extract", P("good.pkg"), "fs", "-o", P("out")},
         1,
         "updpkg: " + P("good.pkg") + " has no fs section"},
        {{"extract", P("damaged.pkg"), "boot", "-o", P("out")},
         1,
         "updpkg: " + P("damaged.pkg") +
             ": damaged package: section \"boot\" at offset 52 runs past the end of the file "
             "(size 50, 0 bytes left)"},
    };
    // A bad version is a bad argument, as an unknown or repeated kind is.
    for (const std::string version : {"", "x", "1.5", "12a", "+", "2147483648", "-2147483649"}) {
        // The two long numbers lie just outside int32_t, one at each end; the round trip above
        // takes the last good ones.
        cases.push_back({{"build", "-o", P("out"), "fs=" + P("a.img") + ":" + version},
                         2,
                         "updpkg: bad version '" + version + "' in 'fs=" + P("a.img") + ":" +
                             version +
                             "' (a decimal 32-bit signed integer) (try 'updpkg build --help')"});
    }

    // So is a bad rollback level, in both verbs that sign (before any key is read).
    for (const std::string level : {"", "x", "-1", "+1", "1.5", "4294967296", "99999999999"}) {
        for (const char* verb : {"build", "sign"}) {
            std::vector<std::string> args = {verb, "-o", P("out"), "--level", level};
            // k.key is never written, so a program that opened the key before checking the level
            // would give another message.
            args.insert(args.end(),
                        {std::string(verb) == "build" ? "--sign" : "--key", P("k.key")});
            // Only sign takes a package to work on; build needs no sections to get as far as the
            // level.
            if (std::string(verb) == "sign") args.push_back(P("good.pkg"));
            cases.push_back({args, 2,
                             "updpkg: " + std::string(verb) + ": bad --level '" + level +
                                 "' (a decimal number from 0 to 4294967295) (try 'updpkg " + verb +
                                 " --help')"});
        }
    }

    // Taken after the inputs are written, so that only what the runs add or remove makes a
    // difference.
    const std::set<std::string> before = Listing();
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& s : c.args) shown += " " + s;
        SCOPED_TRACE("updpkg" + shown);
        RunResult r = Updpkg(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err + "\n");
        EXPECT_EQ(r.out, "");
    }
    // Nothing written: no new or temporary files, the old output untouched.
    EXPECT_EQ(Listing(), before);
    // The listing compares names alone, so the contents need a check of their own.
    EXPECT_EQ(ReadHostFile(P("out")), "old contents");
}

TEST_F(UpdpkgTest, HelpOnEveryVerb) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--help"},
                                               {"-h"},
                                               {"build", "--help"},
                                               {"list", "-h"},
                                               {"extract", "--help"},
                                               {"pubkey", "--help"},
                                               {"sign", "--help"}}) {
        SCOPED_TRACE(args[0]);
        RunResult r = Updpkg(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // rfind with position 0 can match only at the start, so this tests a prefix: "usage:
        // updpkg list" for list -h, and "usage: updpkg " when --help stands alone.
        EXPECT_EQ(r.out.rfind("usage: updpkg " + (args.size() > 1 ? args[0] : std::string()), 0),
                  0u)
            << r.out;
    }
}

// Every program gives one version line with its build stamp.
TEST(Versions, OneLineWithTheBuildStamp) {
    for (const char* program : {UPDPKG_BIN, DEVSIM_BIN}) {
        SCOPED_TRACE(program);
        const RunResult r = RunProgram({program, "--version"});
        EXPECT_EQ(r.status, 0);
        // The part after the last '/'. Without a slash, npos + 1 wraps to 0 and the whole string
        // is the name.
        const std::string name = std::string(program).substr(std::string(program).rfind('/') + 1);
        // regex_match must cover the whole output, so a second line fails. A day below 10 may be
        // padded with a space.
        EXPECT_TRUE(std::regex_match(
            r.out, std::regex(name + " [0-9]+\\.[0-9]+\\.[0-9]+ \\(build [A-Z][a-z]{2} [ 0-9][0-9] "
                                     "[0-9]{4}\\.[0-9]{2}:[0-9]{2}:[0-9]{2}\\)\n")))
            << r.out;
    }
}

}  // namespace
