// updpkg plan's byte count for a package whose blocks are made from the device's bytes, held to
// the keyed updater's run on the same simulated device: the count comes from the writer's own
// walk, in the write order, so the two agree to the byte, also on a device a cut left half
// written; and updpkg audit then finds the image on the device.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "partition/mbr.h"
#include "tests/storage/sourced_scene.h"
#include "tests/support/region_layout.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_key.h"

namespace {

using sourced_scene::Bytes;

constexpr const char kPackage[] = "/mnt/updatesd/update.pkg";
const std::string kKeyedUpdater = UPDATER_BIN "_testkeys";
const std::string kTestPublic = std::string(TEST_DATA_DIR) + "/keys/test-only-DO-NOT-SHIP.pub";

// The plan's bytes of run 1.
unsigned long long PlannedBytes(const SimDevice& d) {
    const RunResult r =
        RunProgram({UPDPKG_BIN, "plan", d.Path(kPackage), d.root(), "--key", kTestPublic});
    std::smatch m;
    static const std::regex bytes("run 1 bytes: ([0-9]+) ");
    EXPECT_TRUE(std::regex_search(r.out, m, bytes)) << r.out << r.err;
    return m.empty() ? 0 : std::stoull(m[1]);
}

// The bytes the last run wrote, by the simulator's account.
unsigned long long WrittenBytes(const SimDevice& d) {
    static const std::regex line("run [0-9]+: written ([0-9]+) bytes");
    const std::string io = d.ReadFile("sim/io.log");
    unsigned long long last = 0;
    for (std::sregex_iterator it(io.begin(), io.end(), line), end; it != end; ++it)
        last = std::stoull((*it)[1]);
    return last;
}

TEST(PlanSourced, TheBytesPlannedAreTheBytesTheRunWrites) {
    struct Case {
        const char* tag;
        const char* cut;  // the cut of a first run, or none
        int at;
    } cases[] = {
        {"kn", nullptr, 0},
        {"fs", nullptr, 0},
        {"fs", "UPDATER_SIM_POWER_CUT_AFTER", 2},
        {"fs", "UPDATER_SIM_POWER_CUT_GARBLE", 3},
        {"kn", "UPDATER_SIM_POWER_CUT", 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tag) + (c.cut ? std::string(" after ") + c.cut : ""));
        const sourced::Section s = sourced_scene::Scene(c.tag);
        SimDevice d;
        // The table the run writes, so that partition 2 lies where the base is.
        uint8_t table[512];
        mbr_build_sector(DeviceOptions().sectors, table);
        d.WriteImage(0, table, sizeof table);
        // Partition 2's first sector: the second entry's, little-endian at byte 8 of it.
        const uint8_t* p2 = table + 446 + 16 + 8;
        const uint64_t first = p2[0] | p2[1] << 8 | p2[2] << 16 | uint64_t(p2[3]) << 24;
        const uint64_t start = std::string(c.tag) == "fs"
                                   ? first * 512
                                   : layout::RegionStart(layout::kKn, DeviceOptions().sectors);
        d.WriteImage(start, s.base.data(), s.base.size());
        const Bytes package = sourced::Encode(sourced::Make({s}), testkey::TestKey());
        d.WriteFile(kPackage, std::string(package.begin(), package.end()));
        if (c.cut != nullptr) {
            const RunResult cut =
                RunProgram({kKeyedUpdater, "0", kPackage}, {{"UPDATER_SIM_ROOT", d.root()},
                                                            {"UPDATER_SIM_INSTANT", "1"},
                                                            {c.cut, std::to_string(c.at)}});
            ASSERT_NE(d.Events().find("power cut"), std::string::npos) << cut.out;
            ASSERT_NE(d.ReadImage(start, s.image.size()), s.image);  // the cut left work to do
        }
        const unsigned long long planned = PlannedBytes(d);
        const RunResult run =
            RunProgram({kKeyedUpdater, "0", kPackage},
                       {{"UPDATER_SIM_ROOT", d.root()}, {"UPDATER_SIM_INSTANT", "1"}});
        EXPECT_NE(run.out.find("Updating Version..."), std::string::npos) << run.out;
        EXPECT_EQ(WrittenBytes(d), planned) << run.out << d.ReadFile("sim/io.log");
        EXPECT_EQ(d.ReadImage(start, s.image.size()), s.image);
        // The audit finds the image on the device, its blocks made from old bytes included.
        const RunResult audit = RunProgram({UPDPKG_BIN, "audit", d.Path(kPackage), d.root()});
        EXPECT_EQ(audit.status, 0) << audit.out << audit.err;
        EXPECT_NE(audit.out.find("verdict: the device holds exactly the package"),
                  std::string::npos)
            << audit.out << audit.err;
    }
}

}  // namespace
