// A power cut that garbles the sectors in flight, on the shipping configuration (the keyed
// updater, a signed package): devsim names the garbled region, the garbled sectors hold neither
// the old bytes nor the new ones, and the start-up's run (the reboot flag is set while the
// kernel is written) installs the package, in both cache models.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "package/package_builder.h"
#include "package/signature.h"
#include "platform/sim/records.h"
#include "tests/support/region_layout.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_images.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kKeyed = UPDATER_BIN "_testkeys";
constexpr const char kPackage[] = "/mnt/updatesd/update.pkg";

Bytes SignedPackage() {
    pkgsig::SecretKey key;
    EXPECT_TRUE(pkgsig::ParseSecretKeyFile(
        ReadHostFile(std::string(TEST_DATA_DIR) + "/keys/test-only-DO-NOT-SHIP.key"), &key));
    std::string error;
    Bytes out =
        pkgsig::SignPackageBytes(pkgbuild::BuildPackage({{"kn", 2, testimg::Image(3000, 7)},
                                                         {"fs", 2, testimg::Image(300000, 8)}}),
                                 key, &error);
    EXPECT_FALSE(out.empty()) << error;
    return out;
}

RunResult Boot(const SimDevice& d, const std::map<std::string, std::string>& env) {
    return RunProgram({DEVSIM_BIN, "boot", d.root(), kPackage, "--updater", kKeyed}, env);
}

// The write records of the device's runs, in order.
std::vector<simrec::WriteRecord> Writes(const SimDevice& d) {
    const std::string data = d.ReadFile("sim/writes.bin");
    std::vector<simrec::WriteRecord> out;
    for (size_t at = 0; at + sizeof(simrec::WriteRecord) <= data.size();
         at += sizeof(simrec::WriteRecord)) {
        simrec::WriteRecord r;
        std::memcpy(&r, data.data() + at, sizeof r);
        if (r.kind == simrec::kKindWrite) out.push_back(r);
    }
    return out;
}

TEST(GarblingCut, DevsimNamesTheGarbledKernelAndTheStartUpInstallsThePackage) {
    const Bytes package = SignedPackage();
    const Bytes kernel = testimg::Image(3000, 7);
    for (const char* cache : {"durable", "volatile"}) {
        SCOPED_TRACE(cache);
        // The first write that lands in the kernel: the cut at each write in turn until devsim
        // says so.
        bool found = false;
        for (int k = 1; k <= 8 && !found; ++k) {
            SimDevice d;
            // A device in use holds a boot loader and an info block: a board without them
            // starts nothing, not the updater again.
            const uint32_t sectors = DeviceOptions().sectors;
            d.WriteImage(layout::RegionStart(layout::kBoot, sectors) + 9, "\x01", 1);
            d.WriteImage(uint64_t(sectors - 2053) * 512, "boot", 4);
            d.WriteFile(kPackage, pkgbuild::ToString(package));
            const RunResult cut = Boot(d, {{"UPDATER_SIM_POWER_CUT_GARBLE", std::to_string(k)},
                                           {"UPDATER_SIM_CACHE", cache}});
            const std::string named =
                "update interrupted: power cut garbling write " + std::to_string(k) +
                " in the kernel; unfinished: the kernel; reboot flag 1: the next start runs the "
                "update again\n";
            if (cut.out.find(named) == std::string::npos) continue;
            found = true;
            EXPECT_NE(cut.out.find("(power cut garbling write " + std::to_string(k) + ")"),
                      std::string::npos)
                << cut.out;
            EXPECT_NE(d.Events().find("power cut garbling write " + std::to_string(k) + "\n"),
                      std::string::npos);
            // Its record, and every sector it covered: neither the kernel's old bytes (none:
            // zeros) nor its new ones.
            const std::vector<simrec::WriteRecord> writes = Writes(d);
            ASSERT_FALSE(writes.empty());
            const simrec::WriteRecord& last = writes.back();
            EXPECT_EQ(last.state, simrec::kStateGarbled);
            EXPECT_EQ(last.call.u64(), uint64_t(k));
            ASSERT_GT(last.stored.u64(), 0u);
            const uint64_t at = last.at.u64(), n = last.stored.u64();
            const std::vector<uint8_t> held =
                d.ReadImage(at / 512 * 512, size_t(n + 511) / 512 * 512);
            for (size_t s = 0; s < held.size(); s += 512) {
                const std::vector<uint8_t> sector(held.begin() + long(s),
                                                  held.begin() + long(s + 512));
                EXPECT_NE(sector, std::vector<uint8_t>(512, 0)) << "sector " << s / 512;
            }
            const RunResult report =
                RunProgram({DEVSIM_BIN, "report", d.root(), "-o", d.Path("sim/report.html")});
            EXPECT_EQ(report.status, 0) << report.err;
            EXPECT_NE(d.ReadFile("sim/report.html").find("The cut garbled <b>the kernel"),
                      std::string::npos);
            // The start-up runs the update again and it ends with the package installed.
            const RunResult again = Boot(d, {{"UPDATER_SIM_CACHE", cache}});
            EXPECT_NE(again.out.find("update over after 1 run: device rebooted into its system"),
                      std::string::npos)
                << again.out;
            const RunResult status = RunProgram({DEVSIM_BIN, "status", d.root()});
            EXPECT_NE(status.out.find("  kn    2\n"), std::string::npos) << status.out;
        }
        EXPECT_TRUE(found) << "no write of the first eight lands in the kernel";
    }
}

}  // namespace
