// A package whose blocks are made from the device's bytes, on a simulated device whose memory no
// longer holds what one block is made from: a keyed run refuses it before it writes anything
// (no table, no boot loader, no version, the flag as it was), naming the kind and the first
// block in write order that cannot be made, and `updpkg plan` says so beforehand; at its base
// the plan sees nothing missing.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "package/package_builder.h"
#include "package/signature.h"
#include "tests/package/sourced_package.h"
#include "tests/support/image_digest.h"
#include "tests/support/refused_run.h"
#include "tests/support/region_layout.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_images.h"
#include "tests/support/test_key.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sourced::kB;

const std::string kKeyed = UPDATER_BIN "_testkeys";
constexpr const char kPackage[] = "/mnt/updatesd/update.pkg";
constexpr uint32_t kSectors = 2097152;

DeviceOptions Options() {
    DeviceOptions o;
    o.sectors = kSectors;
    return o;
}

uint64_t Partition2At(const SimDevice& d) {
    const Bytes s = d.ReadImage(0, 512);
    return (uint64_t{s[470]} | uint64_t{s[471]} << 8 | uint64_t{s[472]} << 16 |
            uint64_t{s[473]} << 24) *
           512;
}

Bytes Boot(int32_t version) {
    Bytes boot = testimg::Image(1200, 3);
    boot[7] = uint8_t(version);
    return boot;
}

// Version 1 of a boot loader, a kernel of three blocks and a file system of eight, installed
// from a plain signed package.
void InstallBase(const SimDevice& d) {
    std::string error;
    const Bytes plain =
        pkgsig::SignPackageBytes(pkgbuild::BuildPackage({{"boot", 1, Boot(1)},
                                                         {"kn", 1, sourced::Text(600000, 1)},
                                                         {"fs", 1, sourced::Text(8 * kB, 2)}}),
                                 testkey::TestKey(), &error);
    ASSERT_FALSE(plain.empty()) << error;
    d.WriteFile(kPackage, pkgbuild::ToString(plain));
    ASSERT_EQ(RunProgram({kKeyed, "1", kPackage},
                         {{"UPDATER_SIM_ROOT", d.root()}, {"UPDATER_SIM_INSTANT", "1"}})
                  .status,
              1);
}

// Version 2 made from what the device holds: a new boot loader (so the kernel and the file
// system are written in run 2); the kernel with one byte of block 0 changed and block 2 made
// against block 0's first 4 KiB, written 2, 0, 1; the file system's block 0 moved from block 1's
// place, the others held (left out, or with `leaveOut` false stored as frames of their own:
// flags 13, no block left out); with `pastEnd` block 0 also made against 4 KiB from 100 bytes
// before partition 2's end (0x19000000 bytes).
Bytes Delta(const SimDevice& d, bool leaveOut, bool pastEnd) {
    sourced::Section boot, kn, fs;
    boot.tag = "boot";
    boot.version = 2;
    boot.base = d.ReadImage(layout::RegionStart(layout::kBoot, kSectors), 4096);
    boot.image = Boot(2);
    kn.tag = "kn";
    kn.version = 2;
    kn.base = d.ReadImage(layout::RegionStart(layout::kKn, kSectors), 1 << 20);
    kn.image.assign(kn.base.begin(), kn.base.begin() + 600000);
    kn.image[5000] ^= 1;
    std::copy(kn.base.begin() + 100, kn.base.begin() + 3000, kn.image.begin() + 2 * kB + 10);
    kn.order = {2, 0, 1};
    kn.sources = {{}, {}, {{0, 4096}}};
    fs.tag = "fs";
    fs.version = 2;
    fs.base = d.ReadImage(Partition2At(d), 9 * kB);
    fs.image.assign(fs.base.begin(), fs.base.begin() + 8 * kB);
    std::copy(fs.base.begin() + kB + 300, fs.base.begin() + 2 * kB + 300, fs.image.begin());
    fs.sources = {{{kB, kB + 600}}};
    if (pastEnd) fs.sources[0].push_back({0x19000000 - 100, 4096});
    boot.leaveOut = kn.leaveOut = fs.leaveOut = leaveOut;
    const sourced::Parts parts = sourced::Make({boot, kn, fs});
    EXPECT_EQ(parts.flags & pkgsig::kFlagDelta, leaveOut ? pkgsig::kFlagDelta : 0u);
    return sourced::Encode(parts, testkey::TestKey());
}

TEST(SourcedRun, ARegionThatNoLongerHoldsASourceIsRefusedBeforeRun1Writes) {
    struct Case {
        const char* name;
        bool leaveOut, pastEnd;
        layout::Kind kind;
        int64_t at;        // the byte of the kind's region changed, -1: none
        const char* line;  // what the refusal names; nullptr: not refused
    };
    const std::vector<Case> cases = {
        {"at its base", true, false, layout::kFs, -1, nullptr},
        // Also in block 0's kept sectors, but block 2 is written first.
        {"a kernel source changed", true, false, layout::kKn, 100, "(kn, block 2)"},
        {"a kept kernel sector changed", true, false, layout::kKn, 200000, "(kn, block 0)"},
        {"a file system source changed", true, false, layout::kFs, kB + 5000, "(fs, block 0)"},
        {"no block left out, a kernel source changed", false, false, layout::kKn, 100,
         "(kn, block 2)"},
        {"a source past the region's end", true, true, layout::kFs, -1, "(fs, block 0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDevice d(Options());
        InstallBase(d);
        const Bytes delta = Delta(d, c.leaveOut, c.pastEnd);
        d.WriteFile(kPackage, pkgbuild::ToString(delta));
        if (c.at >= 0) {
            const uint64_t at = layout::RegionStart(c.kind, kSectors, Partition2At(d)) + c.at;
            const uint8_t junk = uint8_t(d.ReadImage(at, 1)[0] ^ 0x5A);
            d.WriteImage(at, &junk, 1);
        }
        const std::string before = ImageDigest(d.Path("/dev/mmcblk0"));
        const std::string flag = d.ReadFile("/sys/class/misc/reboot-flag/reboot");
        const RunResult plan =
            RunProgram({UPDPKG_BIN, "plan", d.Path(kPackage), d.root(), "--key",
                        std::string(TEST_DATA_DIR) + "/keys/test-only-DO-NOT-SHIP.pub"});
        if (c.line == nullptr) {
            EXPECT_EQ(plan.out.find("the delta's base is not on the device"), std::string::npos)
                << plan.out;
            EXPECT_NE(plan.out.find("verdict: the update would succeed in 2 runs"),
                      std::string::npos)
                << plan.out;
            continue;
        }
        EXPECT_NE(plan.out.find(std::string("verdict: the update would be refused in run 1: the "
                                            "delta's base is not on the device ") +
                                c.line),
                  std::string::npos)
            << plan.out;
        const RunResult r = RunProgram({kKeyed, "0", kPackage}, {{"UPDATER_SIM_ROOT", d.root()},
                                                                 {"UPDATER_SIM_INSTANT", "1"}});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(std::string("Package refused: the device does not hold the images "
                                         "this delta package was made for ") +
                             c.line + ".\n"),
                  std::string::npos)
            << r.out;
        ExpectBaseRefusedUnwritten(d, r.out, before, flag);
        const RunResult panel = RunProgram({DEVSIM_BIN, "show", d.root(), "--text"});
        EXPECT_NE(panel.out.find("Error: Delta package for another base!"), std::string::npos)
            << panel.out << panel.err;
    }
}

}  // namespace
