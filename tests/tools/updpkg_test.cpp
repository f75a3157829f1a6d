// The updpkg host tool: round trips, listings against checked-in transcripts, refusals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "package/module_kind.h"
#include "package/package_builder.h"
#include "storage/builtin_info.h"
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

void MakeSparse(const std::string& path, int64_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(::ftruncate(fileno(f), size), 0);
    std::fclose(f);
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

TEST_F(UpdpkgTest, RefusalsWriteNothing) {
    WriteHostFile(P("a.img"), "abc");
    WriteHostFile(P("out"), "old contents");
    {
        // Sparse: only its size matters, the refusal comes before any reading.
        FILE* f = std::fopen(P("big.img").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(::ftruncate(fileno(f), 2147483647LL - 40 - 12 - 12 - 2), 0);
        std::fclose(f);
    }
    Bytes damaged = pkgbuild::BuildPackage({});
    pkgbuild::AppendSectionHead(damaged, "boot", 1, 50);
    WriteHostFile(P("damaged.pkg"), pkgbuild::ToString(damaged));
    WriteHostFile(P("good.pkg"), pkgbuild::ToString(pkgbuild::BuildPackage({{"kn", 1, {}}})));

    const std::string a = "=" + P("a.img") + ":1";
    struct Case {
        std::vector<std::string> args;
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
            args.insert(args.end(),
                        {std::string(verb) == "build" ? "--sign" : "--key", P("k.key")});
            if (std::string(verb) == "sign") args.push_back(P("good.pkg"));
            cases.push_back({args, 2,
                             "updpkg: " + std::string(verb) + ": bad --level '" + level +
                                 "' (a decimal number from 0 to 4294967295) (try 'updpkg " + verb +
                                 " --help')"});
        }
    }

    // The digest block size: signing only, a power of two in the range.
    cases.push_back({{"build", "-o", P("out"), "--block-size", "65536", "kn" + a},
                     2,
                     "updpkg: build: --block-size is the signature's digest block size: it needs "
                     "--sign (try 'updpkg build --help')"});
    for (const std::string size : {"", "x", "32768", "100000", "524288", "065536x"}) {
        for (const char* verb : {"build", "sign"}) {
            std::vector<std::string> args = {verb, "-o", P("out"), "--block-size", size};
            args.insert(args.end(),
                        {std::string(verb) == "build" ? "--sign" : "--key", P("k.key")});
            if (std::string(verb) == "sign") args.push_back(P("good.pkg"));
            cases.push_back({args, 2,
                             "updpkg: " + std::string(verb) + ": bad --block-size '" + size +
                                 "' (a power of two from 65536 to 262144) (try 'updpkg " + verb +
                                 " --help')"});
        }
    }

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

// Images that cannot be read by position are read whole first: a pipe, and a file that says
// 0 bytes but holds some (as those of /proc do).
TEST_F(UpdpkgTest, ImagesThatAreNoRegularFilesAreReadWhole) {
    const std::string text = ReadHostFile("/proc/version");
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(::mkfifo(P("pipe").c_str(), 0600), 0);
    const Bytes piped = Pattern(300000, 5);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        WriteHostFile(P("pipe"), pkgbuild::ToString(piped));
        written = true;
    });
    const RunResult r =
        Updpkg({"build", "-o", P("u.pkg"), "kn=" + P("pipe") + ":1", "logo=/proc/version:2"});
    // A run that failed before reading it all must not leave the writer waiting for ever.
    if (!written) {
        std::signal(SIGPIPE, SIG_IGN);
        const int fd = ::open(P("pipe").c_str(), O_RDONLY | O_NONBLOCK);
        char buffer[65536];
        while (!written) {
            if (::read(fd, buffer, sizeof buffer) <= 0) ::usleep(1000);
        }
        ::close(fd);
    }
    writer.join();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadHostFile(P("u.pkg")),
              pkgbuild::ToString(pkgbuild::BuildPackage(
                  {{"kn", 1, piped}, {"logo", 2, Bytes(text.begin(), text.end())}})));
}

// An image (or a package to sign) is read twice, once for its digests and once to write it:
// one that changes in between would give a package that is not as signed, and is refused
// with nothing written. The change here is a new modification time, set again and again
// while the run goes on.
TEST_F(UpdpkgTest, AnInputThatChangesWhileSignedIsRefused) {
    MakeSparse(P("fs.img"), 40 << 20);
    const std::string key = std::string(TEST_DATA_DIR) + "/keys/test-only-DO-NOT-SHIP.key";
    ASSERT_EQ(Updpkg({"build", "-o", P("u.pkg"), "fs=" + P("fs.img") + ":1"}).status, 0);
    struct Case {
        std::vector<std::string> args;
        std::string changing, err;
    };
    const std::vector<Case> cases = {
        {{"build", "-o", P("x.pkg"), "--sign", key, "fs=" + P("fs.img") + ":1"},
         P("fs.img"),
         "updpkg: cannot read " + P("fs.img") + ": it changed while read\n"},
        {{"sign", P("u.pkg"), "--key", key, "-o", P("x.pkg")},
         P("u.pkg"),
         "updpkg: cannot sign " + P("u.pkg") + ": it changed while read\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::atomic<bool> stop{false};
        std::thread toucher([&] {
            for (long n = 1; !stop; ++n) {
                const struct timespec times[2] = {{n, 0}, {n, 0}};
                ::utimensat(AT_FDCWD, c.changing.c_str(), times, 0);
                ::usleep(200);
            }
        });
        const RunResult r = Updpkg(c.args);
        stop = true;
        toucher.join();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(fs::exists(P("x.pkg")));
    }
}

// The streaming layout gives BuildPackage's bytes, read in pieces of any length from any
// offset (a seeded walk over every piece boundary).
TEST(PackageLayout, ReadsTheEncodersBytesFromAnyOffset) {
    std::mt19937 random(1234);
    const std::vector<pkgbuild::SectionSpec> specs = {{"boot", 3, Pattern(1000, 1)},
                                                      {"kn", -1, {}},
                                                      {"logo", 7, Pattern(1, 2)},
                                                      {"fsXYZ", 2, Pattern(70001, 3)}};
    for (const Bytes& extension : {Bytes(), Pattern(13, 9)}) {
        const Bytes expected = pkgbuild::BuildPackage(specs, extension);
        std::vector<pkgbuild::SectionLayout> layout;
        for (const auto& s : specs) layout.push_back({s.tag, s.version, int64_t(s.data.size())});
        const pkgbuild::PackageLayout package(layout, extension);
        ASSERT_EQ(package.Size(), int64_t(expected.size()));
        auto image = [&](size_t i, int64_t at, uint8_t* out, size_t length) {
            EXPECT_LE(at + int64_t(length), int64_t(specs[i].data.size()));
            std::memcpy(out, specs[i].data.data() + at, length);
            return true;
        };
        for (int trial = 0; trial < 2000; ++trial) {
            const int64_t at = random() % (expected.size() + 10);
            Bytes got(random() % 300 + 1, 0xEE);
            const int64_t n = package.Read(at, got.data(), got.size(), image);
            const int64_t want =
                std::max<int64_t>(0, std::min<int64_t>(got.size(), expected.size() - at));
            ASSERT_EQ(n, want) << "at " << at;
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + n, expected.begin() + at))
                << "at " << at;
        }
        // A reader that fails fails the read.
        Bytes one(2000);
        EXPECT_EQ(package.Read(0, one.data(), one.size(),
                               [](size_t, int64_t, uint8_t*, size_t) { return false; }),
                  -1);
    }
}

// Every kind: an image one byte larger than its region is refused by build before anything
// is written, naming the region's size; one that fills it exactly is built, and list marks
// the larger one in a package made another way.
TEST_F(UpdpkgTest, AnImageLargerThanItsRegionIsRefusedAndListed) {
    const std::set<std::string> before = Listing();
    for (int k = 0; k < kModuleKindCount; ++k) {
        const ModuleKind kind = static_cast<ModuleKind>(k);
        const std::string tag = KindInfo(kind).tag;
        SCOPED_TRACE(tag);
        const int64_t room = int64_t(BuiltinInfoGetter::RegionOf(kind).room);
        const std::string image = P(tag + ".img");
        ASSERT_EQ(::truncate(image.c_str(), 0) == 0 || errno == ENOENT, true);
        {
            FILE* f = std::fopen(image.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(::ftruncate(fileno(f), room + 1), 0);
            std::fclose(f);
        }
        const std::string key = std::string(TEST_DATA_DIR) + "/keys/test-only-DO-NOT-SHIP.key";
        for (const bool sign : {false, true}) {
            std::vector<std::string> args = {"build", "-o", P("x.pkg"), tag + "=" + image + ":1"};
            if (sign) args.insert(args.end(), {"--sign", key, "--compress"});
            const RunResult r = Updpkg(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "updpkg: " + tag + " image " + image + " is " +
                                 std::to_string(room + 1) + " bytes, its region holds " +
                                 std::to_string(room) +
                                 ": the updater refuses the package (-18) before writing "
                                 "anything\n");
            EXPECT_EQ(r.out, "");
        }
        ::unlink(image.c_str());
        EXPECT_EQ(Listing(), before);

        // Exactly the region's size is what the updater takes (small regions only: the main
        // file system's 400 MiB is left to the streaming test).
        if (room <= (16 << 20)) {
            WriteHostFile(image, std::string(size_t(room), 'x'));
            const RunResult r = Updpkg({"build", "-o", P("fits.pkg"), tag + "=" + image + ":1"});
            EXPECT_EQ(r.status, 0) << r.err;
            ::unlink(image.c_str());
            ::unlink(P("fits.pkg").c_str());
        }
    }

    // list marks the section the updater would use (not one a later section replaces) and
    // ends with the refusal, the package itself being intact.
    const size_t logoRoom = BuiltinInfoGetter::RegionOf(ModuleKind::kLogo).room;
    WriteHostFile(P("big.pkg"), pkgbuild::ToString(
                                    pkgbuild::BuildPackage({{"kn", 1, Bytes(8, 1)},
                                                            {"logo", 1, Bytes(logoRoom + 1, 2)},
                                                            {"logo", 2, Bytes(logoRoom + 5, 3)}})));
    const RunResult r = Updpkg({"list", P("big.pkg")});
    EXPECT_EQ(r.status, 0);
    const std::string lines = Portable(r.out);
    EXPECT_NE(lines.find("  replaced by a later section of this kind\n"), std::string::npos)
        << lines;
    EXPECT_NE(lines.find(" 2097157     2097237  larger than its region of 2097152 bytes: the "
                         "updater refuses the package (-18)\n"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("package intact\nthe updater refuses it (-18): logo is 2097157 bytes, "
                         "its region holds 2097152\n"),
              std::string::npos)
        << lines;
    const RunResult json = Updpkg({"list", P("big.pkg"), "--json"});
    EXPECT_NE(json.out.find("\"note\": \"larger than its region of 2097152 bytes"),
              std::string::npos)
        << json.out;
}

// What a run of updpkg used: its exit status, standard error, and its peak resident memory.
struct Measured {
    int status = -1;
    std::string err;
    long maxRssKiB = 0;
};
// Runs updpkg with standard error on a pipe, or with standard output and error on a terminal
// (a pseudo-terminal) when `tty`, whose text `err` then holds.
Measured RunMeasured(const std::vector<std::string>& args, bool tty) {
    Measured m;
    int readEnd = -1, writeEnd = -1;
    if (tty) {
        if (::openpty(&readEnd, &writeEnd, nullptr, nullptr, nullptr) != 0) return m;
    } else {
        int fds[2];
        if (::pipe(fds) != 0) return m;
        readEnd = fds[0];
        writeEnd = fds[1];
    }
    // Under an emulator (the ARM suite) the program runs inside it, and its memory is the
    // emulator's.
    std::vector<std::string> all = ExecWrapper();
    all.push_back(UPDPKG_BIN);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // The environment, made before the fork (the child only calls what is safe there).
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
#ifdef __SANITIZE_ADDRESS__
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0) continue;
#endif
        environment.push_back(*e);
    }
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer keeps freed memory a while (256 MiB by default): a small quarantine, so
    // that what is measured is what the program holds.
    const char* options = std::getenv("ASAN_OPTIONS");
    environment.push_back(std::string("ASAN_OPTIONS=") + (options != nullptr ? options : "") +
                          ":quarantine_size_mb=4:thread_local_quarantine_size_kb=64");
#endif
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        // On a terminal the output shares it, as at a prompt.
        ::dup2(tty ? writeEnd : null, 1);
        ::dup2(writeEnd, 2);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(writeEnd);
    char buffer[4096];
    for (ssize_t got; (got = ::read(readEnd, buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;  // a terminal whose other end is closed: EIO
        m.err.append(buffer, size_t(got));
    }
    ::close(readEnd);
    int status = 0;
    struct rusage usage;
    if (::wait4(pid, &status, 0, &usage) == pid) {
        m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        m.maxRssKiB = usage.ru_maxrss;
    }
    return m;
}

// build, sign and delta read the images a block at a time: a 400 MiB main file system (its
// region's whole room) signed, plain and stored block by block, in a few MiB, the package
// good.
TEST_F(UpdpkgTest, BuildAndSignOfALargeImageRunInFlatMemory) {
    // Under an emulator 2 GiB of hashing and copying take most of a minute, and measure the
    // emulator: the host build measures the tool.
    if (!ExecWrapper().empty()) GTEST_SKIP() << "measured in the host build";
    const int64_t size = int64_t(BuiltinInfoGetter::RegionOf(ModuleKind::kFileSystem).room);
    MakeSparse(P("fs.img"), size);
    const std::string key = std::string(TEST_DATA_DIR) + "/keys/test-only-DO-NOT-SHIP";
    constexpr long kBoundKiB = 64 << 10;
    struct Case {
        std::vector<std::string> args;
        const char* output;
    };
    const std::vector<Case> cases = {
        {{"build", "-o", P("signed.pkg"), "--sign", key + ".key", "fs=" + P("fs.img") + ":1"},
         "signed.pkg"},
        {{"build", "-o", P("stored.pkg"), "--sign", key + ".key", "--compress",
          "fs=" + P("fs.img") + ":1"},
         "stored.pkg"},
        {{"build", "-o", P("plain.pkg"), "fs=" + P("fs.img") + ":1"}, "plain.pkg"},
        {{"sign", P("plain.pkg"), "--key", key + ".key", "-o", P("resigned.pkg")}, "resigned.pkg"},
        {{"delta", "--from", P("plain.pkg"), P("plain.pkg"), "-o", P("delta.pkg"), "--key",
          key + ".key"},
         "delta.pkg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        const Measured m = RunMeasured(c.args, false);
        EXPECT_EQ(m.status, 0) << m.err;
        EXPECT_EQ(m.err, "");  // no progress without a terminal
        EXPECT_GT(m.maxRssKiB, 0);
        EXPECT_LT(m.maxRssKiB, kBoundKiB) << "a " << (size >> 20) << " MiB image";
    }
    for (const char* pkg : {"signed.pkg", "resigned.pkg"}) {
        const RunResult v = Updpkg({"verify", P(pkg), "--key", key + ".pub"});
        EXPECT_EQ(v.status, 0) << pkg << ": " << v.out << v.err;
        ::unlink(P(pkg).c_str());
    }
    EXPECT_EQ(fs::file_size(P("plain.pkg")), uint64_t(size + 40 + 12));
}

// On a terminal, long work shows one line rewritten in place (carriage returns, no new
// lines) and clears it at the end; small work shows nothing.
TEST_F(UpdpkgTest, ProgressIsOneLineOnATerminalOnly) {
    MakeSparse(P("fs.img"), 40 << 20);
    WriteHostFile(P("kn.img"), "small");
    const std::string key = std::string(TEST_DATA_DIR) + "/keys/test-only-DO-NOT-SHIP.key";
    struct Case {
        const char* verb;
        std::vector<std::string> args;
        const char* size;  // as the line shows it
    };
    const std::vector<Case> cases = {
        {"build", {"build", "-o", P("u.pkg"), "--sign", key, "fs=" + P("fs.img") + ":1"}, "40"},
        {"sign", {"sign", P("u.pkg"), "--key", key}, "40"},
        {"delta",
         {"delta", "--from", P("u.pkg"), P("u.pkg"), "-o", P("d.pkg"), "--key", key},
         "80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verb);
        const Measured m = RunMeasured(c.args, true);
        ASSERT_EQ(m.status, 0) << m.err;
        // The progress, cleared, then the verb's own line (the terminal ends it "\r\n").
        const size_t cleared = m.err.rfind("\r\033[K");
        ASSERT_NE(cleared, std::string::npos) << m.err;
        const std::string progress = m.err.substr(0, cleared), line = m.err.substr(cleared + 4);
        EXPECT_EQ(progress.find('\n'), std::string::npos) << m.err;
        const std::string head = std::string("\rupdpkg ") + c.verb + ": ";
        const std::string of = std::string("% of ") + c.size + " MiB";
        EXPECT_EQ(progress.rfind(head + "  0" + of, 0), 0u) << m.err;
        EXPECT_NE(progress.find(head + " 99" + of), std::string::npos) << m.err;
        EXPECT_EQ(line.rfind(dir_ + "/", 0), 0u) << m.err;
        EXPECT_EQ(line.find('\n'), line.size() - 1) << m.err;
    }
    const Measured small =
        RunMeasured({"build", "-o", P("small.pkg"), "kn=" + P("kn.img") + ":1"}, true);
    EXPECT_EQ(small.status, 0);
    EXPECT_EQ(small.err, P("small.pkg") + ": 1 section, 57 bytes\r\n");
}

}  // namespace
