// The rollback floor in whole runs of the updater built with the test key: a package below the
// floor is refused before anything is written, in both modes and whatever its signature's
// format; an equal level installs; a higher one raises the floor only once the update has
// ended; a floor the memory does not keep leaves the update installed; the floor's sectors stay
// clear of every region; and the tools say all of it beforehand and afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "package/package_builder.h"
#include "package/signature.h"
#include "storage/rollback_floor.h"
#include "tests/support/image_digest.h"
#include "tests/support/resign.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_images.h"
#include "tests/support/test_key.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kKeyed = UPDATER_BIN "_testkeys";
const std::string kTestPublic = std::string(TEST_DATA_DIR) + "/keys/test-only-DO-NOT-SHIP.pub";
constexpr const char kPackage[] = "/mnt/updatesd/update.pkg";
constexpr const char kFlag[] = "/sys/class/misc/reboot-flag/reboot";

using testkey::TestKey;

// A package of `version` at rollback level `level`: with the boot loader it takes the mid-way
// reboot, without it one run.
Bytes Package(int32_t version, uint32_t level, bool boot = false) {
    std::vector<pkgbuild::SectionSpec> sections;
    if (boot) sections.push_back({"boot", version, testimg::Image(1500, uint8_t(version))});
    sections.push_back({"kn", version, testimg::Image(3000, uint8_t(version + 1))});
    sections.push_back({"fs", version, testimg::Image(300000, uint8_t(version + 2))});
    std::string error;
    Bytes out = pkgsig::SignPackageBytes(pkgbuild::BuildPackage(sections), TestKey(), &error, {},
                                         pkgsig::kDigestBlockSize, level);
    EXPECT_FALSE(out.empty()) << error;
    return out;
}

RunResult Keyed(const SimDevice& d, const std::string& mode = "0",
                const std::string& program = kKeyed,
                const std::map<std::string, std::string>& env = {}) {
    std::map<std::string, std::string> all = {{"UPDATER_SIM_ROOT", d.root()},
                                              {"UPDATER_SIM_INSTANT", "1"}};
    for (const auto& kv : env) all[kv.first] = kv.second;
    return RunProgram({program, mode, kPackage}, all);
}

RollbackFloor FloorOf(const SimDevice& d) {
    RollbackFloor floor;
    floor.Take(d.ReadImage(512, 1024).data());
    return floor;
}

// A device whose factory run of a level-3 package left it a floor of 3.
void InstallAtLevel3(const SimDevice& d) {
    d.WriteFile(kPackage, pkgbuild::ToString(Package(1, 3, true)));
    const RunResult r = Keyed(d, "1");
    ASSERT_NE(r.out.find("The End"), std::string::npos) << r.out;
    ASSERT_EQ(FloorOf(d).Floor(), 3u);
}

RunResult Tool(const std::vector<std::string>& args, const std::string& program = UPDPKG_BIN) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
}

TEST(Rollback, APackageBelowTheFloorIsRefusedBeforeAnythingIsWritten) {
    SimDevice d;
    InstallAtLevel3(d);
    const RunResult status = Tool({"status", d.root()}, DEVSIM_BIN);
    EXPECT_NE(status.out.find("rollback floor: 3\n"
                              "  copy 1 (sector 1): level 3, generation 1\n"
                              "  copy 2 (sector 2): level 3, generation 1\n"),
              std::string::npos)
        << status.out;

    // Newer versions at a lower level, signed now or in format 2 (read as level 0); the
    // waveform files would run the tool, the flag is set: none of it may move.
    const Bytes lower = Package(2, 2);
    struct Case {
        const char* name;
        Bytes bytes;
        std::string mode;
        uint32_t level;
    };
    const Case cases[] = {
        {"level 2, field", lower, "0", 2},
        {"level 2, factory mode", lower, "1", 2},
        {"format 2, field", resign::AsFormat2(Package(2, 0), TestKey()), "0", 0},
    };
    d.WriteFile("/mnt/updatesd/wfconf.ini", "wf_wbf=panel.wbf\nwf_info=panel.info\n");
    d.WriteFile(kFlag, "1\n");
    const std::string before = ImageDigest(d.Path("/dev/mmcblk0"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d.WriteFile(kPackage, pkgbuild::ToString(c.bytes));
        // The plan says so beforehand.
        RunResult plan = Tool({"plan", d.Path(kPackage), d.root(), "--key", kTestPublic, "--json"});
        EXPECT_EQ(plan.status, 1);
        EXPECT_NE(plan.out.find("\n  \"level\": " + std::to_string(c.level) +
                                ",\n  \"floor\": 3,\n  \"raises_floor\": false,\n  \"stop\": "
                                "\"below the rollback floor\",\n  \"stop_run\": 1,\n  \"code\": "
                                "-30,\n"),
                  std::string::npos)
            << plan.out;
        plan = Tool({"plan", d.Path(kPackage), d.root(), "--key", kTestPublic});
        EXPECT_NE(plan.out.find("rollback: package level " + std::to_string(c.level) +
                                ", device floor 3 (copy 1 level 3, generation 1; copy 2 level 3, "
                                "generation 1): below it, the package is refused (-30)\n"),
                  std::string::npos)
            << plan.out;
        EXPECT_NE(plan.out.find("verdict: the update would be refused in run 1: below the "
                                "rollback floor\n"),
                  std::string::npos)
            << plan.out;
        const RunResult audit = Tool({"audit", d.Path(kPackage), d.root()});
        EXPECT_NE(audit.out.find("package level: " + std::to_string(c.level) +
                                 " (from its signature block, not checked here): below the "
                                 "floor, a keyed updater refuses the package (-30)\n"),
                  std::string::npos)
            << audit.out;

        const RunResult r = Keyed(d, c.mode);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("Signature good: key 2d04f8228c5b34b1\nPackage refused: its rollback "
                             "level " +
                             std::to_string(c.level) + " is below the device's floor 3.\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("[Built-in Memory]"), std::string::npos) << r.out;
        EXPECT_NE(Tool({"show", d.root(), "--text"}, DEVSIM_BIN)
                      .out.find("Error: Package below the rollback floor!"),
                  std::string::npos);
        EXPECT_NE(d.Events().find("\nend -30 start\n"), std::string::npos) << d.Events();
        EXPECT_EQ(ImageDigest(d.Path("/dev/mmcblk0")), before);
        EXPECT_EQ(d.ReadFile(kFlag), "1\n");
        EXPECT_EQ(d.ReadFile("sim/update-wf.log"), "");
    }
    // devsim boot names the refusal from the run's end.
    d.WriteFile(kFlag, "0\n");
    d.WriteFile(kPackage, pkgbuild::ToString(lower));
    const RunResult boot = RunProgram({DEVSIM_BIN, "boot", d.root(), kPackage},
                                      {{"UPDATER_BIN", kKeyed}, {"UPDATER_SIM_INSTANT", "1"}});
    EXPECT_EQ(boot.status, 1);
    EXPECT_NE(boot.out.find("update refused: the package is older than the device's rollback "
                            "floor (-30): level 2, floor 3\n"),
              std::string::npos)
        << boot.out;
    EXPECT_EQ(ImageDigest(d.Path("/dev/mmcblk0")), before);

    // An updater without keys neither reads nor writes the floor: it installs the package.
    const RunResult plain = Keyed(d, "0", UPDATER_BIN);
    EXPECT_EQ(plain.status, 1);
    EXPECT_NE(plain.out.find("The End"), std::string::npos) << plain.out;
    EXPECT_EQ(FloorOf(d).Floor(), 3u);
    EXPECT_EQ(FloorOf(d).CopyOf(1).generation, 1u);
}

TEST(Rollback, TheFloorRisesOnlyOnceTheUpdateHasEnded) {
    SimDevice d;
    InstallAtLevel3(d);
    const Bytes floor3 = d.ReadImage(512, 1024);

    // An equal level installs and writes no floor.
    d.WriteFile(kPackage, pkgbuild::ToString(Package(2, 3)));
    RunResult r = Keyed(d);
    EXPECT_NE(r.out.find("The End"), std::string::npos) << r.out;
    EXPECT_EQ(d.ReadImage(512, 1024), floor3);

    // A higher level over two runs: the mid-way reboot leaves the floor, the end raises it,
    // after the version block and before the flag is cleared.
    d.WriteFile(kPackage, pkgbuild::ToString(Package(3, 5, true)));
    RunResult plan = Tool({"plan", d.Path(kPackage), d.root(), "--key", kTestPublic});
    EXPECT_NE(plan.out.find("rollback: package level 5, device floor 3 (copy 1 level 3, "
                            "generation 1; copy 2 level 3, generation 1): the floor rises to 5 at "
                            "the end of run 2\n"),
              std::string::npos)
        << plan.out;
    EXPECT_NE(plan.out.find(", version block 64, rollback floor 1024)\n"), std::string::npos)
        << plan.out;
    r = Keyed(d);
    EXPECT_EQ(r.out.find("The End"), std::string::npos) << r.out;
    EXPECT_EQ(d.ReadFile(kFlag), "1\n");
    EXPECT_EQ(d.ReadImage(512, 1024), floor3);
    const size_t events = d.Events().size();
    r = Keyed(d);
    EXPECT_NE(r.out.find("The End"), std::string::npos) << r.out;
    EXPECT_EQ(FloorOf(d).Floor(), 5u);
    EXPECT_EQ(FloorOf(d).CopyOf(0).generation, 2u);
    EXPECT_EQ(FloorOf(d).CopyOf(1).generation, 2u);
    // After the last image: the version block's flush, then one per copy, then the flag.
    const std::string run2 = d.Events().substr(events);
    const size_t done = run2.find("image fs done\n");
    const size_t cleared = run2.find("echo 0 > /sys/class/misc/reboot-flag/reboot");
    ASSERT_LT(done, cleared) << run2;
    EXPECT_EQ(run2.substr(done, cleared - done),
              "image fs done\nflush /dev/mmcblk0 -> 0\nflush /dev/mmcblk0 -> 0\nflush "
              "/dev/mmcblk0 -> 0\nsh 0\t")
        << run2;
    // The same package again: at the floor, accepted, nothing of the floor written.
    const Bytes floor5 = d.ReadImage(512, 1024);
    r = Keyed(d);
    EXPECT_NE(r.out.find("The End"), std::string::npos) << r.out;
    EXPECT_EQ(d.ReadImage(512, 1024), floor5);
    const RunResult audit = Tool({"audit", d.Path(kPackage), d.root(), "--json"});
    EXPECT_NE(audit.out.find("\n  \"floor\": 5,\n  \"floor_record\": true,\n  \"level\": 5,\n  "
                             "\"below_floor\": false,\n"),
              std::string::npos)
        << audit.out;
}

// The memory drops the raise's first write: the images and versions are in, so the update
// stands, with one line; the next run of the package raises the floor.
TEST(Rollback, AFloorTheMemoryDoesNotKeepLeavesTheUpdateInstalled) {
    SimDevice d;
    InstallAtLevel3(d);
    d.WriteFile(kPackage, pkgbuild::ToString(Package(2, 4)));
    RunResult r = Keyed(d, "0", kKeyed, {{"UPDATER_SIM_LOST_WRITE", "1"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("......Updating Version...\nseek ret = "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Rollback floor not raised to 4: the memory did not keep it.\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("The End"), std::string::npos) << r.out;
    EXPECT_NE(d.Events().find("sh 0\treboot\n"), std::string::npos);
    EXPECT_EQ(d.ReadFile(kFlag).substr(0, 1), "0");
    EXPECT_EQ(FloorOf(d).Floor(), 3u);
    r = Keyed(d);
    EXPECT_EQ(r.out.find("Rollback floor not raised"), std::string::npos) << r.out;
    EXPECT_EQ(FloorOf(d).Floor(), 4u);
}

// No region and no partition a keyed run writes through may reach sectors 1 and 2.
TEST(Rollback, TheFloorsSectorsStayClearOfEveryRegion) {
    const Bytes package = Package(1, 1);
    // On the smallest memories the logo region reaches down to them.
    for (uint32_t sectors : {47112u, 47114u, 47115u}) {
        SCOPED_TRACE(sectors);
        DeviceOptions o;
        o.sectors = sectors;
        SimDevice d(o);
        d.WriteFile(kPackage, pkgbuild::ToString(package));
        const RunResult r = Keyed(d);
        const bool refused = sectors < RollbackFloor::kMinSectors;
        EXPECT_EQ(r.out.find("bad size of the built-in memory: '" + std::to_string(sectors) +
                             "'\n") != std::string::npos,
                  refused)
            << r.out;
        EXPECT_EQ(Keyed(d, "0", UPDATER_BIN).out.find("bad size"), std::string::npos);
    }
    // Below 1 GiB the table is the device's own: a partition 1 from sector 2 would be written
    // through by the format.
    DeviceOptions o;
    o.sectors = 100000;
    SimDevice d(o);
    d.WritePartitionTable({{2, 1000}, {2000, 1000}});
    d.WriteFile(kPackage, pkgbuild::ToString(package));
    const std::string before = ImageDigest(d.Path("/dev/mmcblk0"));
    const RunResult r = Keyed(d, "1");
    EXPECT_NE(r.out.find("Partition 1 overlaps the rollback floor in sectors 1 and 2: nothing is "
                         "written.\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(d.Events().find("\nend -29 storage\n"), std::string::npos) << d.Events();
    EXPECT_NE(Tool({"show", d.root(), "--text"}, DEVSIM_BIN)
                  .out.find("Error: Partition 1 overlaps the rollback floor!"),
              std::string::npos);
    EXPECT_EQ(ImageDigest(d.Path("/dev/mmcblk0")), before);
    const RunResult plan =
        Tool({"plan", d.Path(kPackage), d.root(), "--factory", "--key", kTestPublic});
    EXPECT_NE(plan.out.find("partition overlap: partition 1 overlaps the rollback floor in sectors "
                            "1 and 2, nothing is written (-29)\n"),
              std::string::npos)
        << plan.out;
    // Without keys there is no floor there: the same table is taken.
    EXPECT_EQ(Keyed(d, "1", UPDATER_BIN).out.find("overlaps"), std::string::npos);
}

}  // namespace
