// A package the run refuses from its own reading (damaged, an image too large, another
// project's in field mode, stored block by block on an updater without keys) is refused
// before the storage step: on a device whose sector 0 is not the table the run would write,
// every byte of the memory and the reboot flag are as they were, nothing is formatted, the
// table is not re-read and the waveform tool is not started. Both builds, signed packages for
// the keyed one.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "package/package_builder.h"
#include "package/signature.h"
#include "tests/support/image_digest.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_images.h"
#include "tests/support/test_key.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testimg::Image;
using testimg::OemImage;

const std::string kPlain = UPDATER_BIN;
const std::string kKeyed = UPDATER_BIN "_testkeys";
constexpr const char kPackage[] = "/mnt/updatesd/update.pkg";

using testkey::TestKey;

// The package as the build takes it: signed for the keyed one.
Bytes ForBuild(const std::vector<pkgbuild::SectionSpec>& sections, bool keyed) {
    const Bytes plain = pkgbuild::BuildPackage(sections);
    if (!keyed) return plain;
    std::string error;
    Bytes out = pkgsig::SignPackageBytes(plain, TestKey(), &error);
    EXPECT_FALSE(out.empty()) << error;
    return out;
}

Bytes StoredPackage() {
    pkgsig::SecretKeySigner signer(TestKey());
    std::string error;
    Bytes out =
        pkgsig::StorePackageBytes(pkgbuild::BuildPackage({{"kn", 2, Image(600000, 1)}}), signer,
                                  pkgsig::StoreOptions(), &error, {}, pkgsig::kDigestBlockSize);
    EXPECT_FALSE(out.empty()) << error;
    return out;
}

// A logo section that claims 100 bytes more than the file holds.
Bytes ShortPackage() {
    Bytes b = pkgbuild::BuildPackage({{"logo", 2, Image(900, 7)}});
    b.resize(b.size() - 100);
    return b;
}

RunResult RunOn(const SimDevice& d, const std::string& program, const std::string& mode,
                const std::map<std::string, std::string>& env = {}) {
    std::map<std::string, std::string> all = {{"UPDATER_SIM_ROOT", d.root()},
                                              {"UPDATER_SIM_INSTANT", "1"}};
    for (const auto& kv : env) all[kv.first] = kv.second;
    return RunProgram({program, mode, kPackage}, all);
}

struct Case {
    const char* name;
    bool keyed;
    Bytes package;
    std::map<std::string, std::string> env;
    int status;
    std::string says;  // a console line the refusal prints
    std::string end;   // the run's end in the event log
};

TEST(RefusedRun, ARefusedPackageLeavesTheMemoryAndTheFlagAsTheyWere) {
    const std::vector<pkgbuild::SectionSpec> otherProject = {{"oem", 2, OemImage("CODEX", 9)},
                                                             {"kn", 2, Image(4096, 6)}};
    const std::vector<pkgbuild::SectionSpec> tooLarge = {{"kn", 2, Image(100, 1)},
                                                         {"logo", 2, Bytes(2097153)}};
    const std::string tooLargeLine =
        "Image too large: logo is 2097153 bytes, its region holds 2097152. Nothing is written.";
    const Case cases[] = {
        {"damaged",
         false,
         ShortPackage(),
         {},
         1,
         "Damaged update package! Nothing is written.",
         "end -17 package"},
        {"image too large",
         false,
         ForBuild(tooLarge, false),
         {},
         1,
         tooLargeLine,
         "end -18 package"},
        {"image too large, keyed",
         true,
         ForBuild(tooLarge, true),
         {},
         1,
         tooLargeLine,
         "end -18 start"},
        {"another project",
         false,
         ForBuild(otherProject, false),
         {},
         0,
         "update pacakage has oeminfo\nbuiltin oeminfo\nproject:PAPYRUS\nWrong update package!",
         "end 2 oem"},
        {"another project, keyed",
         true,
         ForBuild(otherProject, true),
         {},
         0,
         "update pacakage has oeminfo\nbuiltin oeminfo\nproject:PAPYRUS\nWrong update package!",
         "end 2 oem"},
        {"stored block by block, no keys",
         false,
         StoredPackage(),
         {},
         1,
         "Package refused: its images are stored as compressed or left-out blocks",
         "end -32 package"},
        // Damaged at the look before the storage step, whole at the second read: the package
        // changed, and nothing is written without the table.
        {"damaged, then whole",
         false,
         ShortPackage(),
         {{"UPDATER_SIM_CARD_CHANGE", "append:100"}},
         1,
         "Package changed during the update!",
         "end -27 package"},
    };
    for (const Case& c : cases) {
        for (const std::string flag : {"0\n", "1\n"}) {
            SCOPED_TRACE(std::string(c.name) + ", flag " + flag.substr(0, 1));
            const std::string program = c.keyed ? kKeyed : kPlain;
            SimDevice d;
            // Installed first: an info block with its project, and the tool's table.
            d.WriteFile(kPackage, pkgbuild::ToString(ForBuild({{"oem", 1, OemImage("PAPYRUS", 3)},
                                                               {"kn", 1, Image(4096, 6)},
                                                               {"logo", 1, Image(777, 7)}},
                                                              c.keyed)));
            const RunResult install = RunOn(d, program, "1");
            ASSERT_EQ(install.status, 1) << install.out << install.err;
            ASSERT_EQ(d.ReadImage(510, 2), (Bytes{0x55, 0xAA}));
            // A sector 0 that is not the table the run would write.
            const Bytes marker(16, 0xA5);
            d.WriteImage(0, marker.data(), marker.size());
            d.WriteFile("/sys/class/misc/reboot-flag/reboot", flag);
            d.WriteFile("/mnt/updatesd/quorvel-update-flag-format", "");
            d.WriteFile("/mnt/updatesd/wfconf.ini", "wf_wbf=panel.wbf\nwf_info=panel.info\n");
            d.WriteFile("/mnt/updatesd/panel.wbf", "waveform");
            d.WriteFile("/mnt/updatesd/panel.info", "info");
            d.WriteFile(kPackage, pkgbuild::ToString(c.package));
            std::remove(d.Path("sim/events.log").c_str());
            const Bytes sector0 = d.ReadImage(0, 512);
            const std::string before = ImageDigest(d.Path("/dev/mmcblk0"));

            const RunResult r = RunOn(d, program, "0", c.env);
            EXPECT_EQ(r.status, c.status) << r.out << r.err;
            EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
            EXPECT_EQ(d.ReadImage(0, 512), sector0);
            EXPECT_EQ(ImageDigest(d.Path("/dev/mmcblk0")), before);
            EXPECT_EQ(d.ReadFile("/sys/class/misc/reboot-flag/reboot"), flag);
            const std::string events = d.Events();
            EXPECT_NE(events.find(c.end), std::string::npos) << events;
            for (const char* never : {"BLKRRPART", "mkdosfs", "update-wf"})
                EXPECT_EQ(events.find(never), std::string::npos) << never << "\n" << events;
            EXPECT_EQ(r.out.find("mbr -f"), std::string::npos) << r.out;
            EXPECT_EQ(d.ReadFile("sim/update-wf.log"), "");
            // A set flag is an update left unfinished: no reboot into the same refusal.
            EXPECT_EQ(events.find("reboot") != std::string::npos, flag == "0\n") << events;
        }
    }
}

}  // namespace
