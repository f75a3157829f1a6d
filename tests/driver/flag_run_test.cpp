// The reboot flag in whole runs of the keyed updater on signed packages: a run that writes no
// image of the main system still keeps the flag set across its version block and the floor's
// raise, so a cut there is resumed by the next start and the floor rises; a retry after a cut
// between the floor's copies puts the lower copy right; and a flag that cannot be written stops
// the run before any image of the main system, with its own code, never rebooting into a run
// that would not resume.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "package/package_builder.h"
#include "package/signature.h"
#include "storage/rollback_floor.h"
#include "tests/support/region_layout.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_images.h"
#include "tests/support/test_key.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kKeyed = UPDATER_BIN "_testkeys";
constexpr const char kPackage[] = "/mnt/updatesd/update.pkg";
constexpr const char kFlag[] = "/sys/class/misc/reboot-flag/reboot";
constexpr uint32_t kSectors = 3862528;  // the default simulated memory

using testkey::TestKey;

Bytes Signed(const std::vector<pkgbuild::SectionSpec>& sections, uint32_t level) {
    std::string error;
    Bytes out = pkgsig::SignPackageBytes(pkgbuild::BuildPackage(sections), TestKey(), &error, {},
                                         pkgsig::kDigestBlockSize, level);
    EXPECT_FALSE(out.empty()) << error;
    return out;
}

// Version 1 of a boot loader, a hard info, a kernel and a main file system.
std::vector<pkgbuild::SectionSpec> Base() {
    return {{"boot", 1, testimg::Image(1500, 1)},
            {"hard", 1, testimg::Image(600, 2)},
            {"kn", 1, testimg::Image(3000, 3)},
            {"fs", 1, testimg::Image(300000, 4)}};
}

RunResult RunKeyed(const SimDevice& d, const std::string& mode = "0",
                   const std::map<std::string, std::string>& env = {}) {
    std::map<std::string, std::string> all = {{"UPDATER_SIM_ROOT", d.root()},
                                              {"UPDATER_SIM_INSTANT", "1"}};
    for (const auto& kv : env) all[kv.first] = kv.second;
    return RunProgram({kKeyed, mode, kPackage}, all);
}

RollbackFloor FloorOf(const SimDevice& d) {
    RollbackFloor floor;
    floor.Take(d.ReadImage(512, 1024).data());
    return floor;
}

// A device with the base installed in factory mode at level 3, the field package on its card.
void Install(const SimDevice& d, const Bytes& field) {
    d.WriteFile(kPackage, pkgbuild::ToString(Signed(Base(), 3)));
    ASSERT_NE(RunKeyed(d, "1").out.find("The End"), std::string::npos);
    ASSERT_EQ(FloorOf(d).Floor(), 3u);
    d.WriteFile(kFlag, "0\n");
    d.WriteFile(kPackage, pkgbuild::ToString(field));
}

// Releases whose last run writes no image: a boot loader alone (run 2 writes nothing but its
// versions), the same images at a higher level (one run). Cut after the version block or
// after the first floor copy, in both cache models: the flag is set at the cut, so the next
// start runs the updater again, and that run leaves the floor raised in both copies.
TEST(FlagRun, ALastRunWithoutMainSystemImagesKeepsTheFlagUntilItsVersionsAndFloor) {
    struct Release {
        const char* name;
        std::vector<pkgbuild::SectionSpec> sections;
        int runs;
    };
    const Release releases[] = {
        {"boot loader only", {{"boot", 2, testimg::Image(1500, 9)}}, 2},
        {"the same hard info at a higher level", {{"hard", 1, testimg::Image(600, 2)}}, 1},
    };
    for (const Release& rel : releases) {
        // The last run's writes: 1 the version block, 2 the first floor copy.
        for (int cutAfter : {1, 2}) {
            for (const char* cache : {"durable", "volatile"}) {
                SCOPED_TRACE(std::string(rel.name) + ", cut after write " +
                             std::to_string(cutAfter) + ", " + cache);
                SimDevice d;
                Install(d, Signed(rel.sections, 5));
                if (rel.runs == 2) {
                    const RunResult first = RunKeyed(d, "0", {{"UPDATER_SIM_CACHE", cache}});
                    ASSERT_NE(d.Events().find("end 3 versions"), std::string::npos) << first.out;
                }
                RunKeyed(d, "0",
                         {{"UPDATER_SIM_CACHE", cache},
                          {"UPDATER_SIM_POWER_CUT_AFTER", std::to_string(cutAfter)}});
                EXPECT_EQ(d.ReadFile(kFlag).substr(0, 1), "1") << d.Events();
                // The next start resumes and finishes the update.
                const RunResult again = RunKeyed(d);
                EXPECT_NE(again.out.find("The End"), std::string::npos) << again.out;
                EXPECT_EQ(d.ReadFile(kFlag).substr(0, 1), "0");
                const RollbackFloor floor = FloorOf(d);
                EXPECT_EQ(floor.Floor(), 5u);
                EXPECT_EQ(floor.CopiesShort(), 0);
            }
        }
    }
}

// The flag's commands as a run issues them: a run that writes no image sets it just before its
// version block and clears it only after the floor; nothing clears it at the mid-way point.
TEST(FlagRun, TheFlagIsSetBeforeTheVersionBlockOfARunWithoutImages) {
    SimDevice d;
    Install(d, Signed({{"hard", 1, testimg::Image(600, 2)}}, 5));
    d.WriteFile("sim/events.log", "");
    const RunResult r = RunKeyed(d);
    EXPECT_NE(r.out.find("The End"), std::string::npos) << r.out;
    const std::string events = d.Events();
    const size_t set = events.find("echo 1 > " + std::string(kFlag));
    const size_t clear = events.find("echo 0 > " + std::string(kFlag));
    ASSERT_NE(set, std::string::npos) << events;
    ASSERT_NE(clear, std::string::npos) << events;
    EXPECT_LT(set, clear);
    EXPECT_EQ(events.find("echo 0 > ", clear + 1), std::string::npos) << events;
    // The version block and both floor copies lie between the two.
    int flushes = 0;
    for (size_t at = events.find("flush /dev/mmcblk0", set); at != std::string::npos && at < clear;
         at = events.find("flush /dev/mmcblk0", at + 1))
        ++flushes;
    EXPECT_GE(flushes, 3) << events;
}

// A cut between the floor's two copies, then the update run again at the same level: the run
// writes no image but puts the lower copy right, so one damaged sector later cannot lower the
// floor.
TEST(FlagRun, ARetryAfterACutBetweenTheFloorCopiesRepairsTheLowerCopy) {
    SimDevice d;
    Install(d, Signed({{"hard", 1, testimg::Image(600, 2)}}, 5));
    RunKeyed(d, "0", {{"UPDATER_SIM_POWER_CUT_AFTER", "2"}});  // the version block, one copy
    RollbackFloor floor = FloorOf(d);
    ASSERT_EQ(floor.Floor(), 5u);
    ASSERT_EQ(floor.CopiesShort(), 1);
    const RunResult again = RunKeyed(d);
    EXPECT_NE(again.out.find("The End"), std::string::npos) << again.out;
    floor = FloorOf(d);
    EXPECT_EQ(floor.CopiesShort(), 0);
    EXPECT_TRUE(floor.CopyOf(0).valid && floor.CopyOf(1).valid);
    EXPECT_EQ(floor.CopyOf(0).level, 5u);
    EXPECT_EQ(floor.CopyOf(1).level, 5u);
    // Either copy damaged now still leaves 5.
    for (uint64_t sector : {1, 2}) {
        SimDevice copy;
        copy.WriteImage(512, d.ReadImage(512, 1024).data(), 1024);
        const uint8_t junk = 0xFF;
        copy.WriteImage(sector * 512 + 9, &junk, 1);
        EXPECT_EQ(FloorOf(copy).Floor(), 5u);
    }
}

// A flag that cannot be written (UPDATER_SIM_FLAG_FAIL): no image of the main system is
// written, the run ends with -33, one console line and one panel line, and the device is not
// rebooted (a person restarts it).
TEST(FlagRun, AFlagThatCannotBeWrittenStopsTheRunWithItsOwnCode) {
    std::vector<pkgbuild::SectionSpec> newer = Base();
    for (auto& s : newer) {
        s.version = 2;
        s.data[7] ^= 0x5A;
    }
    std::vector<pkgbuild::SectionSpec> oneRun = {newer[2], newer[3]};  // kn and fs
    struct Case {
        const char* name;
        std::vector<pkgbuild::SectionSpec> sections;
        const char* fail;
        const char* line;
        const char* panel;
        bool imagesWritten;  // the kernel and the main file system
        const char* step;
        const char* flagAfter;
    };
    const Case cases[] = {
        {"set before the kernel", oneRun, "set",
         "The reboot flag cannot be set: nothing more is written.\n",
         "Error: Reboot flag cannot be set!", false, "kn", "0\n"},
        {"cleared at the end", oneRun, "clear",
         "The reboot flag cannot be cleared: every start would run the updater again.\n",
         "Error: Reboot flag cannot be cleared!", true, "versions", "1\n"},
        {"set for the mid-way reboot", newer, "set",
         "The reboot flag cannot be set: the device does not restart into the rest of the "
         "update.\n",
         "Error: Reboot flag cannot be set!", false, "versions", "0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDevice d;
        Install(d, Signed(c.sections, 3));
        const Bytes kn = d.ReadImage(layout::RegionStart(layout::kKn, kSectors), 3000);
        d.WriteFile("sim/events.log", "");
        const RunResult r = RunKeyed(d, "0", {{"UPDATER_SIM_FLAG_FAIL", c.fail}});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        const std::string events = d.Events();
        EXPECT_NE(events.find("end -33 " + std::string(c.step) + "\n"), std::string::npos)
            << events;
        EXPECT_EQ(events.find("\treboot\n"), std::string::npos) << events;
        // The failing echo left the file as it was.
        EXPECT_EQ(d.ReadFile(kFlag), c.flagAfter);
        const RunResult glass = RunProgram({DEVSIM_BIN, "show", d.root(), "--text"});
        EXPECT_NE(glass.out.find(c.panel), std::string::npos) << glass.out;
        EXPECT_EQ(d.ReadImage(layout::RegionStart(layout::kKn, kSectors), 3000) == kn,
                  !c.imagesWritten);
    }
}

}  // namespace
