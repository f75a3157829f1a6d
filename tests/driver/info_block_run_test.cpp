// The info block in whole runs of the updater built with the test key, on signed packages: a
// version block or an OEM record the memory garbled (a power cut while it was written) never
// strands the device. Each state of the info block is set on a device that a factory run
// installed, and the same field update is run over it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "package/package_builder.h"
#include "package/signature.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_images.h"
#include "tests/support/test_key.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kKeyed = UPDATER_BIN "_testkeys";
constexpr const char kPackage[] = "/mnt/updatesd/update.pkg";
constexpr uint64_t kSectors = 3862528;  // the simulated device's default size
constexpr uint64_t kRecordAt = (kSectors - 2056) * 512;
constexpr uint64_t kBlockAt = (kSectors - 2053) * 512;

using testkey::TestKey;

Bytes Signed(const std::vector<pkgbuild::SectionSpec>& sections) {
    std::string error;
    Bytes out = pkgsig::SignPackageBytes(pkgbuild::BuildPackage(sections), TestKey(), &error);
    EXPECT_FALSE(out.empty()) << error;
    return out;
}

RunResult Keyed(const SimDevice& d, const std::string& mode) {
    return RunProgram({kKeyed, mode, kPackage},
                      {{"UPDATER_SIM_ROOT", d.root()}, {"UPDATER_SIM_INSTANT", "1"}});
}

// The versions the slots hold, in module-kind order.
std::vector<int32_t> Versions(const Bytes& block) {
    std::vector<int32_t> v;
    for (int k = 0; k < 8; ++k) {
        uint32_t x = 0;
        for (int i = 0; i < 4; ++i) x |= uint32_t(block[8 * k + 4 + i]) << (8 * i);
        v.push_back(int32_t(x));
    }
    return v;
}

// What a garbling cut leaves in a sector: bytes that are neither the old nor the new ones.
Bytes Garbage(uint8_t seed) {
    Bytes b = testimg::Image(512, seed);
    b[4] = 0x9C;  // the project's first byte, if this is the record: no printable name
    return b;
}

Bytes Record(const char* project) {
    Bytes r(512, 0);
    std::memcpy(r.data() + 4, project, std::strlen(project));
    return r;
}

TEST(InfoBlockRun, EachStateOfTheInfoBlockAndTheFieldUpdate) {
    const Bytes oemA = testimg::OemImage("PAPYRUS", 3, 400);
    const Bytes oemB = testimg::OemImage("PAPYRUS", 9, 400);
    const Bytes factory = Signed({{"hard", 4, testimg::Image(700, 1)},
                                  {"oem", 1, oemA},
                                  {"kn", 1, testimg::Image(3000, 2)},
                                  {"fs", 1, testimg::Image(300000, 3)}});
    // The field update: the same project, its OEM info at the recorded version, no hard info.
    const Bytes field = Signed({{"oem", 1, oemB},
                                {"kn", 2, testimg::Image(3000, 5)},
                                {"fs", 2, testimg::Image(300000, 6)}});
    enum Outcome { kInstalled, kWrongPackage };
    struct Case {
        const char* name;
        Bytes record;  // the OEM record's sector before the field run; empty: as installed
        Bytes block;   // the version block's sector; empty: as installed
        Outcome outcome;
        bool oemWritten;
        int32_t hard;        // the hard info's version recorded afterwards
        const char* reason;  // the OEM info's reason in `updpkg plan` beforehand
    };
    const Case cases[] = {
        {"as installed", {}, {}, kInstalled, false, 4, "skip: same version"},
        // No slot holds its tag: no version, so the OEM info is written again, and the hard
        // info's slot goes back as 0, not as the garbage's bytes.
        {"a garbled version block",
         {},
         Garbage(41),
         kInstalled,
         true,
         0,
         "write in run 1: version differs"},
        // No project's record: the package's OEM info is taken.
        {"a garbled OEM record",
         Garbage(42),
         {},
         kInstalled,
         true,
         4,
         "write in run 1: the recorded OEM info is unreadable"},
        {"both garbled", Garbage(43), Garbage(44), kInstalled, true, 0,
         "write in run 1: the recorded OEM info is unreadable"},
        {"the line's record",
         Record("FACTORY_SMT"),
         {},
         kInstalled,
         true,
         4,
         "write in run 1: device made for the line"},
        {"a printable name of another project",
         Record("CODEX"),
         {},
         kWrongPackage,
         false,
         4,
         "skip: the run stops first"},
        {"a blank record and block", Bytes(512, 0), Bytes(512, 0), kWrongPackage, false, 0,
         "skip: the run stops first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDevice d;
        d.WriteFile(kPackage, pkgbuild::ToString(factory));
        RunResult r = Keyed(d, "1");
        ASSERT_NE(r.out.find("The End"), std::string::npos) << r.out;
        if (!c.record.empty()) d.WriteImage(kRecordAt, c.record.data(), c.record.size());
        if (!c.block.empty()) d.WriteImage(kBlockAt, c.block.data(), c.block.size());
        const Bytes recordBefore = d.ReadImage(kRecordAt, 512);
        const Bytes blockBefore = d.ReadImage(kBlockAt, 64);

        d.WriteFile(kPackage, pkgbuild::ToString(field));
        // The host tool reads the device as the updater does and says the same beforehand.
        const RunResult plan =
            RunProgram({UPDPKG_BIN, "plan", d.Path(kPackage), d.root(), "--key",
                        std::string(TEST_DATA_DIR) + "/keys/test-only-DO-NOT-SHIP.pub"});
        const size_t row = plan.out.find("\noem ");
        ASSERT_NE(row, std::string::npos) << plan.out;
        const std::string line = plan.out.substr(row + 1, plan.out.find('\n', row + 1) - row - 1);
        EXPECT_NE(line.find(c.reason), std::string::npos) << line;
        // The project it names is the record's, whatever the version block holds.
        if (c.record.empty()) {
            EXPECT_NE(plan.out.find("device project 'PAPYRUS'"), std::string::npos) << plan.out;
        }
        EXPECT_NE(plan.out.find(c.outcome == kInstalled ? "verdict: the update would succeed"
                                                        : "wrong-package stop"),
                  std::string::npos)
            << plan.out;
        r = Keyed(d, "0");
        // Whatever the record holds, the console gets one printable line of it.
        const size_t project = r.out.find("project:");
        if (project != std::string::npos) {
            const std::string shown = r.out.substr(project, r.out.find('\n', project) - project);
            for (const char ch : shown) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << shown;
        }
        if (c.outcome == kWrongPackage) {
            EXPECT_NE(r.out.find("Wrong update package!"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("[ Kernel  ]"), std::string::npos) << r.out;
            EXPECT_EQ(d.ReadImage(kRecordAt, 512), recordBefore);
            EXPECT_EQ(d.ReadImage(kBlockAt, 64), blockBefore);
            continue;
        }
        EXPECT_NE(r.out.find("The End"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Wrong update package!"), std::string::npos) << r.out;
        EXPECT_EQ(d.ReadImage(kRecordAt, oemB.size()), c.oemWritten ? oemB : oemA);
        // The block is whole again, every slot tagged, the versions the package's.
        const Bytes block = d.ReadImage(kBlockAt, 64);
        EXPECT_EQ(std::string(block.begin(), block.begin() + 4), "boot");
        EXPECT_EQ(std::string(block.begin() + 8, block.begin() + 12), "hard");
        const std::vector<int32_t> v = Versions(block);
        EXPECT_EQ(v, (std::vector<int32_t>{0, c.hard, 1, 0, 0, 2, 0, 2}));
        // And the next start finds the update done: nothing but the kernel and the main file
        // system, which every run writes, and the record stays.
        r = Keyed(d, "0");
        EXPECT_NE(r.out.find("The End"), std::string::npos) << r.out;
        EXPECT_EQ(d.ReadImage(kRecordAt, oemB.size()), c.oemWritten ? oemB : oemA);
        EXPECT_EQ(Versions(d.ReadImage(kBlockAt, 64)), v);
    }
}

}  // namespace
