// devsim sweep on a small signed release with the keyed updater: the write calls it counts
// against the simulator's own account, what becomes of the device after each cut, the
// device itself left alone; and, with a stand-in updater that leaves a torn system, the
// failing sweep: exit status 1, the point kept with its run page and linked from the page.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "package/package_builder.h"
#include "package/signature.h"
#include "platform/sim/events.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_images.h"

namespace fs = std::filesystem;

namespace {

const std::string kKeyed = UPDATER_BIN "_testkeys";
const char kPackage[] = "/mnt/updatesd/u.pkg";

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A point as the JSON gives it, one per line.
struct JsonPoint {
    std::string cache, cut, outcome, kept;
    unsigned long long write = 0, run = 0, call = 0;
};

std::vector<JsonPoint> Points(const std::string& json) {
    const std::regex re(
        "\\{\"cache\": \"(\\w+)\", \"cut\": \"(\\w+)\", \"write\": (\\d+), \"run\": (\\d+), "
        "\"call\": (\\d+), \"outcome\": \"([\\w-]+)\", .*\"kept\": \"([^\"]*)\"\\}");
    std::vector<JsonPoint> out;
    for (const std::string& line : Lines(json)) {
        std::smatch m;
        if (!std::regex_search(line, m, re)) continue;
        out.push_back(
            {m[1], m[2], m[6], m[7], std::stoull(m[3]), std::stoull(m[4]), std::stoull(m[5])});
    }
    return out;
}

// Every file of the device with its size and time of change, and the bytes of the small
// ones, to see that the sweep left it alone (the memory's image is a sparse GiB).
std::map<std::string, std::string> Snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        struct stat st;
        if (::stat(e.path().c_str(), &st) != 0) continue;
        std::string& v = out[e.path().string()];
        v = std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
            std::to_string(st.st_mtim.tv_nsec);
        if (st.st_size < (1 << 20)) v += " " + ReadHostFile(e.path().string());
    }
    return out;
}

std::vector<uint8_t> SignedRelease() {
    const std::vector<uint8_t> plain =
        pkgbuild::BuildPackage({{"boot", 2, testimg::Image(1700, 1)},
                                {"kn", 2, testimg::Image(3000, 2)},
                                {"logo", 2, testimg::Image(900, 3)},
                                {"fs", 2, testimg::Image(300000, 4)}});
    pkgsig::SecretKey key;
    EXPECT_TRUE(pkgsig::ParseSecretKeyFile(
        ReadHostFile(std::string(TEST_DATA_DIR) + "/keys/test-only-DO-NOT-SHIP.key"), &key));
    std::string error;
    std::vector<uint8_t> out = pkgsig::SignPackageBytes(plain, key, &error);
    EXPECT_FALSE(out.empty()) << error;
    return out;
}

DeviceOptions Small() {
    DeviceOptions o;
    o.sectors = kTableMinSectors;  // the smallest memory with a table, sparse on the host
    return o;
}

TEST(DevsimSweep, ASignedReleaseCutAtSampledWriteCalls) {
    SimDevice dev(Small());
    const std::vector<uint8_t> pkg = SignedRelease();
    WriteHostFile(dev.Path(kPackage), std::string(pkg.begin(), pkg.end()));

    // The write calls of each run, as the simulator's account has them for an uncut update.
    std::vector<unsigned long long> calls;
    {
        SimDevice uncut(Small());
        WriteHostFile(uncut.Path(kPackage), std::string(pkg.begin(), pkg.end()));
        RunResult r = RunProgram({DEVSIM_BIN, "boot", uncut.root(), "--updater", kKeyed, kPackage});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        for (const std::string& line : Lines(uncut.ReadFile("sim/io.log"))) {
            unsigned long long n, w, c, e, rd, m, f;
            ASSERT_EQ(std::sscanf(line.c_str(), simev::kAccountFormat, &n, &w, &c, &e, &rd, &m, &f),
                      7);
            calls.push_back(c);
        }
    }
    ASSERT_EQ(calls.size(), 2u) << "the boot loader takes the mid-way reboot";
    const unsigned long long total = calls[0] + calls[1];

    const std::map<std::string, std::string> before = Snapshot(dev.root());
    const std::string tmp = MakeTempDir();
    const std::string page = MakeTempDir() + "/sweep.html";
    const unsigned kPoints = 7;
    RunResult r = RunProgram({DEVSIM_BIN, "sweep", dev.root(), kPackage, "--updater", kKeyed,
                              "--points", std::to_string(kPoints), "--json", "-o", page},
                             {{"TMPDIR", tmp}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\"run_calls\": [" + std::to_string(calls[0]) + ", " +
                         std::to_string(calls[1]) + "]"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"ok\": true"), std::string::npos);
    EXPECT_EQ(Snapshot(dev.root()), before) << "the sweep works on copies only";
    EXPECT_TRUE(fs::is_empty(tmp)) << "no copy left behind in the temporary folder";

    const std::vector<JsonPoint> points = Points(r.out);
    std::map<std::string, std::vector<JsonPoint>> byKind;
    for (const JsonPoint& p : points) byKind[p.cache + " " + p.cut].push_back(p);
    for (const char* kind : {"durable torn", "durable after", "volatile torn", "volatile after",
                             "durable garble", "volatile garble"}) {
        SCOPED_TRACE(kind);
        const std::vector<JsonPoint>& ps = byKind[kind];
        ASSERT_EQ(ps.size(), kPoints);
        // An even sample from the first write call to the last, each placed in its run.
        EXPECT_EQ(ps.front().write, 1u);
        EXPECT_EQ(ps.back().write, total);
        for (const JsonPoint& p : ps) {
            EXPECT_EQ(p.run == 1 ? p.call : calls[0] + p.call, p.write);
            if (p.outcome == "unsupported") continue;  // an updater without garbling cuts
            // The run that writes the main system marks it unfinished from its start: every
            // cut in it must end with the package installed by the start-up alone.
            if (p.run == 2) {
                EXPECT_EQ(p.outcome, "resumed") << p.write;
            }
            EXPECT_NE(p.outcome, "stranded") << p.write;
            EXPECT_NE(p.outcome, "no-cut") << p.write;
            // A torn boot loader starts nothing: its device and run page are kept, linked.
            if (p.outcome == "nothing") {
                ASSERT_FALSE(p.kept.empty());
                const std::string kept = fs::path(page).parent_path().string() + "/" + p.kept;
                EXPECT_TRUE(fs::exists(kept + "/report.html")) << kept;
                EXPECT_NE(ReadHostFile(page).find("href=\"" + p.kept + "/report.html\""),
                          std::string::npos);
            } else {
                EXPECT_TRUE(p.kept.empty());
            }
        }
    }
    // The garbling cut is all or nothing: either every point saw it or the kind is named
    // as not supported.
    for (const char* kind : {"durable garble", "volatile garble"}) {
        int unsupported = 0;
        for (const JsonPoint& p : byKind[kind]) unsupported += p.outcome == "unsupported";
        EXPECT_TRUE(unsupported == 0 || unsupported == int(kPoints)) << kind;
    }
    // The torn and after-write cuts are the simulator's own: they happen at every point.
    for (const char* kind : {"durable torn", "volatile after"}) {
        for (const JsonPoint& p : byKind[kind]) EXPECT_NE(p.outcome, "unsupported");
    }
}

// An updater that leaves its kernel unfinished with the flag clear when the power is cut (the
// simulator's lines written by hand), and that ends well otherwise on a device that already
// holds the package: every cut starts a torn system. It knows no garbling cut.
const char kTornUpdater[] = R"(#!/bin/sh
R="$UPDATER_SIM_ROOT"
n=$(( $(cat "$R/sim/runs" 2>/dev/null || echo 0) + 1 ))
echo $n > "$R/sim/runs"
echo "run $n: written 1024 bytes in 2 calls, erase blocks 1, read 0 bytes (medium 0), flushes 0" >> "$R/sim/io.log"
if [ -n "$UPDATER_SIM_POWER_CUT$UPDATER_SIM_POWER_CUT_AFTER" ]; then
  printf 'image kn begin\npower cut at write 1\n' >> "$R/sim/events.log"
  kill -9 $$
fi
printf 'image kn begin\nimage kn done\nend 1 end\nsh 0\treboot\n' >> "$R/sim/events.log"
exit 1
)";

// A release that carries some kinds only, on a device that records others: a garbled version
// block loses the versions the package does not carry (they count as none, and the next update
// that carries them writes them again), which leaves the device working and the package
// installed, not stranded.
TEST(DevsimSweep, AGarbledVersionBlockOfAPartialReleaseIsNotStranded) {
    SimDevice dev(Small());
    const std::vector<uint8_t> full = SignedRelease();
    WriteHostFile(dev.Path(kPackage), std::string(full.begin(), full.end()));
    RunResult r = RunProgram({DEVSIM_BIN, "boot", dev.root(), "--updater", kKeyed, kPackage});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    pkgsig::SecretKey key;
    ASSERT_TRUE(pkgsig::ParseSecretKeyFile(
        ReadHostFile(std::string(TEST_DATA_DIR) + "/keys/test-only-DO-NOT-SHIP.key"), &key));
    std::string error;
    const std::vector<uint8_t> partial = pkgsig::SignPackageBytes(
        pkgbuild::BuildPackage({{"kn", 3, testimg::Image(3000, 5)}}), key, &error);
    ASSERT_FALSE(partial.empty()) << error;
    WriteHostFile(dev.Path(kPackage), std::string(partial.begin(), partial.end()));

    r = RunProgram({DEVSIM_BIN, "sweep", dev.root(), kPackage, "--updater", kKeyed, "--json"},
                   {{"TMPDIR", MakeTempDir()}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<JsonPoint> points = Points(r.out);
    ASSERT_FALSE(points.empty()) << r.out;
    bool lastGarbled = false;
    for (const JsonPoint& p : points) {
        EXPECT_EQ(p.outcome, "resumed") << p.cache << " " << p.cut << " write " << p.write;
        lastGarbled = lastGarbled || (p.cut == "garble" && p.write == points.back().write);
    }
    EXPECT_TRUE(lastGarbled) << "the version block, the update's last write, garbled";
}

TEST(DevsimSweep, ATornSystemFailsTheSweepAndIsKept) {
    SimDevice dev(Small());
    const std::vector<uint8_t> pkg = SignedRelease();
    WriteHostFile(dev.Path(kPackage), std::string(pkg.begin(), pkg.end()));
    RunResult r = RunProgram({DEVSIM_BIN, "boot", dev.root(), "--updater", kKeyed, kPackage});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string bin = MakeTempDir() + "/torn-updater";
    WriteHostFile(bin, kTornUpdater);
    ASSERT_EQ(::chmod(bin.c_str(), 0755), 0);

    const std::string page = MakeTempDir() + "/sweep.html";
    // A shell stand-in runs as it is, behind no emulator.
    r = RunProgram({DEVSIM_BIN, "sweep", dev.root(), kPackage, "--updater", bin, "-o", page},
                   {{"UPDATER_EXEC_WRAPPER", ""}});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::vector<std::string> said = Lines(r.out);
    ASSERT_GE(said.size(), 3u) << r.out;
    EXPECT_EQ(said[0].find("sweep of /mnt/updatesd/u.pkg on " + dev.root() +
                           ": 1 run, 2 write calls; 2 points"),
              0u)
        << said[0];
    EXPECT_NE(r.out.find("durable torn            0        0        0        0        2"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("durable garble   not supported by this updater"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("stranded: volatile after write 2 (run 1, call 2); the board starts a "
                         "torn system: the kernel unfinished"),
              std::string::npos)
        << r.out;

    const std::string html = ReadHostFile(page);
    EXPECT_NE(html.find("data-ok=\"false\""), std::string::npos);
    const std::string link = "sweep-points/volatile-after-2/device/report.html";
    EXPECT_NE(html.find("href=\"" + link + "\""), std::string::npos);
    ASSERT_TRUE(fs::exists(fs::path(page).parent_path() / link));
    // The kept run's own page calls the cut run stranded at a glance.
    const std::string run = ReadHostFile((fs::path(page).parent_path() / link).string());
    EXPECT_NE(run.find("data-outcome=\"stranded\""), std::string::npos);
}

TEST(DevsimSweep, RefusesBadArgumentsAndTouchesNothing) {
    SimDevice dev(Small());
    const std::map<std::string, std::string> before = Snapshot(dev.root());
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string error;
    } cases[] = {
        {{dev.root()}, 2, "devsim sweep: needs DEVICE and PACKAGE (try --help)\n"},
        {{dev.root(), kPackage, "--points", "0"},
         2,
         "devsim sweep: --points must be a count of 1 or more, not '0'\n"},
        {{dev.root(), kPackage, "--points", "x"},
         2,
         "devsim sweep: --points must be a count of 1 or more, not 'x'\n"},
        {{dev.root(), kPackage, "--points"},
         2,
         "devsim sweep: --points needs a count (try --help)\n"},
        {{dev.root(), kPackage, "--fast"},
         2,
         "devsim sweep: unknown option '--fast' (try --help)\n"},
        {{dev.root(), kPackage, "-o", dev.root() + "/sim/sweep.html"},
         2,
         "devsim sweep: the page must be outside the device, not in " + dev.root() + "/sim\n"},
        {{"/nonexistent", kPackage},
         2,
         "devsim sweep: /nonexistent is not a simulated device (make one with devsim create)\n"},
        {{dev.root(), kPackage, "--updater", "/nonexistent/updater"},
         1,
         "devsim sweep: cannot start /nonexistent/updater: No such file or directory\n"},
        // No package on the medium: the uncut update already fails, and says why.
        {{dev.root(), kPackage, "--updater", kKeyed},
         1,
         "devsim sweep: the update does not succeed on the device even without a cut: update "
         "refused: the package cannot be opened"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {DEVSIM_BIN, "sweep"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = RunProgram(argv);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.substr(0, c.error.size()), c.error);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_EQ(Snapshot(dev.root()), before);
}

// An updater that, cut, changes a byte of the kernel behind its own back and sets the flag;
// its next run ends well, records nothing wrong and leaves the byte: the update's end state
// is only believed after the bytes are compared.
const char kSilentUpdater[] = R"(#!/bin/sh
R="$UPDATER_SIM_ROOT"
n=$(( $(cat "$R/sim/runs" 2>/dev/null || echo 0) + 1 ))
echo $n > "$R/sim/runs"
echo "factoryMode : $1"
echo "updateFile : $2"
echo "run $n: written 1024 bytes in 2 calls, erase blocks 1, read 0 bytes (medium 0), flushes 0" >> "$R/sim/io.log"
if [ -n "$UPDATER_SIM_POWER_CUT$UPDATER_SIM_POWER_CUT_AFTER" ]; then
  size=$(cat "$R/sys/block/mmcblk0/size")
  printf 'X' | dd of="$R/dev/mmcblk0" bs=1 seek=$(( size * 512 - 22024192 + 100 )) conv=notrunc 2>/dev/null
  printf '1' > "$R/sys/class/misc/reboot-flag/reboot"
  printf 'power cut at write 1\n' >> "$R/sim/events.log"
  kill -9 $$
fi
printf 'image kn begin\nimage kn done\nend 1 end\nsh 0\treboot\n' >> "$R/sim/events.log"
printf '0' > "$R/sys/class/misc/reboot-flag/reboot"
exit 1
)";

TEST(DevsimSweep, AnUpdateThatEndsWellOverWrongBytesIsStranded) {
    SimDevice dev(Small());
    const std::vector<uint8_t> pkg = SignedRelease();
    WriteHostFile(dev.Path(kPackage), std::string(pkg.begin(), pkg.end()));
    RunResult r = RunProgram({DEVSIM_BIN, "boot", dev.root(), "--updater", kKeyed, kPackage});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string bin = MakeTempDir() + "/silent-updater";
    WriteHostFile(bin, kSilentUpdater);
    ASSERT_EQ(::chmod(bin.c_str(), 0755), 0);

    r = RunProgram({DEVSIM_BIN, "sweep", dev.root(), kPackage, "--updater", bin, "--json"},
                   {{"TMPDIR", MakeTempDir()}, {"UPDATER_EXEC_WRAPPER", ""}});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::vector<JsonPoint> points = Points(r.out);
    ASSERT_EQ(points.size(), 12u) << r.out;
    for (const JsonPoint& p : points) {
        EXPECT_EQ(p.outcome, p.cut == "garble" ? "unsupported" : "stranded") << p.cut;
    }
    EXPECT_NE(r.out.find("\"detail\": \"the update ended well, but the kernel does not hold what "
                         "the uncut update left there\""),
              std::string::npos)
        << r.out;
}

}  // namespace
