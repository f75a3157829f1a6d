// Whole runs of the built updater on simulated devices. The console of each run (and the
// device's timeline, sim/events.log) is compared with a checked-in file under
// tests/data/driver/; the device is inspected afterwards.
//
// After a deliberate change of the console texts, rewrite the expected files with
//     UPDATE_EXPECTED=1 build/sim/tests/driver/driver_run_test
// and review every changed line before committing it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "package/package_builder.h"
#include "tests/support/bad_size_files.h"
#include "tests/support/region_layout.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_images.h"

namespace {

using testimg::Image;
using testimg::OemImage;

constexpr uint32_t kSectors = 3862528;  // the default simulated device
constexpr const char kPackage[] = "/mnt/updatesd/update.pkg";
const std::string kLedFile = "/sys/devices/platform/nelko-leds/leds/axp192-led-classdev/brightness";

using namespace layout;  // the kinds and their regions

uint64_t RegionStart(Kind kind) {
    return layout::RegionStart(kind, kSectors);
}

using Bytes = std::vector<uint8_t>;

// Versions in module-kind order.
using Versions = std::vector<int32_t>;

using layout::VersionBlock;

std::string Normalise(const std::string& out) {
    std::string s = out;
    for (size_t at; (at = s.find(UPDATER_BIN)) != std::string::npos;)
        s.replace(at, std::strlen(UPDATER_BIN), "updater");
    static const std::regex stamp(
        "[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}\\.[0-9]{2}:[0-9]{2}:[0-9]{2}");
    return std::regex_replace(s, stamp, "<DATE>.<TIME>");
}

// Compares text with tests/data/driver/NAME, or rewrites the file under UPDATE_EXPECTED=1.
void ExpectFile(const std::string& name, const std::string& text) {
    std::string path = std::string(TEST_DATA_DIR) + "/driver/" + name;
    const char* update = std::getenv("UPDATE_EXPECTED");
    if (update && std::strcmp(update, "1") == 0) {
        WriteHostFile(path, text);
        return;
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << "missing " << path << " (UPDATE_EXPECTED=1 writes it)";
    EXPECT_EQ(text, ReadHostFile(path)) << "differs from " << path;
}

// The flush lines and the reboot-flag commands of an events log, in order.
std::string FlushesAndFlags(const std::string& events) {
    std::string kept;
    size_t at = 0;
    while (at < events.size()) {
        size_t end = events.find('\n', at);
        if (end == std::string::npos) end = events.size();
        std::string line = events.substr(at, end - at);
        if (line.rfind("flush ", 0) == 0 || line.find("/reboot-flag/reboot") != std::string::npos)
            kept += line + "\n";
        at = end + 1;
    }
    return kept;
}

class Run : public testing::Test {
protected:
    explicit Run(const DeviceOptions& options = DeviceOptions()) : device_(options) {}

    void PutPackage(const std::vector<pkgbuild::SectionSpec>& sections) {
        device_.WriteFile(kPackage, pkgbuild::ToString(pkgbuild::BuildPackage(sections)));
    }
    void PutPackageBytes(const Bytes& bytes) {
        device_.WriteFile(kPackage, pkgbuild::ToString(bytes));
    }

    RunResult Updater(const std::string& factoryMode, const std::string& package = kPackage,
                      const std::map<std::string, std::string>& env = {}) {
        return RunUpdater(device_, {factoryMode, package}, env);
    }

    // What the device recorded before a field update: OEM record and version block.
    void Install(const std::string& project, const Versions& v, uint32_t sectors = kSectors) {
        Bytes record(68, 0);
        std::memcpy(record.data() + 4, project.data(), project.size());
        device_.WriteImage(uint64_t{sectors - 2056} * 512, record.data(), record.size());
        Bytes block = VersionBlock(v);
        device_.WriteImage(uint64_t{sectors - 2053} * 512, block.data(), block.size());
    }

    Bytes Read(uint64_t offset, size_t size) const { return device_.ReadImage(offset, size); }
    Bytes Region(Kind kind, size_t size) const { return Read(RegionStart(kind), size); }
    Bytes VersionsOnDevice(uint32_t sectors = kSectors) const {
        return Read(uint64_t{sectors - 2053} * 512, 64);
    }
    // The first byte of partition 2, from the table in sector 0.
    uint64_t Partition2Start() const {
        Bytes entry = Read(446 + 16 + 8, 4);
        return (uint64_t{entry[0]} | uint64_t{entry[1]} << 8 | uint64_t{entry[2]} << 16 |
                uint64_t{entry[3]} << 24) *
               512;
    }
    char Flag() const {
        std::string f = device_.ReadFile("/sys/class/misc/reboot-flag/reboot");
        return f.empty() ? '\0' : f[0];
    }
    std::string Led() const { return device_.ReadFile(kLedFile); }
    // The glass as text.
    std::string Panel() const {
        RunResult r = RunProgram({DEVSIM_BIN, "show", device_.root(), "--text"});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    void ExpectRun(const std::string& name, const RunResult& r) {
        ExpectFile(name + ".out", Normalise(r.out));
    }
    void ExpectEvents(const std::string& name) { ExpectFile(name + ".events", device_.Events()); }

    SimDevice device_;
};

// A package of all eight kinds, every one version 1, for the project PAPYRUS.
std::vector<pkgbuild::SectionSpec> FullPackage() {
    return {
        {"boot", 1, Image(1000, 1)},        {"hard", 1, Image(512, 2)},
        {"oem", 1, OemImage("PAPYRUS", 3)}, {"rckn", 1, Image(2048, 4)},
        {"rcfs", 1, Image(1500, 5)},        {"kn", 1, Image(4096, 6)},
        {"logo", 1, Image(777, 7)},         {"fs", 1, Image(4 * kFsChunk, 8)},
    };
}

TEST_F(Run, FactoryInstallWritesEveryKindItsVersionsAndEndsWithTheLed) {
    std::vector<pkgbuild::SectionSpec> sections = FullPackage();
    PutPackage(sections);
    device_.WriteFile("/mnt/updatesd/wfconf.ini", "wf_wbf=panel.wbf\r\nwf_info=panel.info\r\n");
    // Markers just outside every raw image: nothing may be written past or before one.
    const uint8_t marker = 0xA5;
    for (int k = kBoot; k <= kLogo; ++k) {
        device_.WriteImage(RegionStart(Kind(k)) - 1, &marker, 1);
        device_.WriteImage(RegionStart(Kind(k)) + sections[k].data.size(), &marker, 1);
    }

    RunResult r = Updater("1");
    EXPECT_EQ(r.status, 1) << r.err;
    ExpectRun("factory_install", r);
    ExpectEvents("factory_install");

    for (int k = kBoot; k <= kLogo; ++k) {
        SCOPED_TRACE(kRegions[k].tag);
        EXPECT_EQ(Region(Kind(k), sections[k].data.size()), sections[k].data);
        EXPECT_EQ(Read(RegionStart(Kind(k)) - 1, 1), Bytes{marker});
        EXPECT_EQ(Read(RegionStart(Kind(k)) + sections[k].data.size(), 1), Bytes{marker});
    }
    ASSERT_GT(Partition2Start(), 0u);
    EXPECT_EQ(Read(Partition2Start(), sections[kFs].data.size()), sections[kFs].data);
    EXPECT_EQ(VersionsOnDevice(), VersionBlock({1, 1, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(Read(uint64_t{kSectors - 2056} * 512, 68),
              Bytes(sections[kOem].data.begin(), sections[kOem].data.begin() + 68));
    EXPECT_EQ(Flag(), '0');
    EXPECT_EQ(Led(), "3\n");
    EXPECT_NE(Panel().find("The End"), std::string::npos);
    // The durable order: one flush per written kind, in the order the kinds are visited,
    // then the version block's own flush, all before the run ends. The reboot flag marks the
    // main system unfinished from just before its first image (after the recovery images,
    // which the update environment may start from) until the version block is stored.
    EXPECT_EQ(FlushesAndFlags(device_.Events()),
              "flush /dev/mmcblk0 -> 0\n"  // partition table
              "flush /dev/mmcblk0 -> 0\n"  // OEM info
              "flush /dev/mmcblk0 -> 0\n"  // boot loader
              "flush /dev/mmcblk0 -> 0\n"  // hard info
              "flush /dev/mmcblk0 -> 0\n"  // recovery kernel
              "flush /dev/mmcblk0 -> 0\n"  // recovery file system
              "sh 0\techo 1 > /sys/class/misc/reboot-flag/reboot\n"
              "flush /dev/mmcblk0 -> 0\n"    // kernel
              "flush /dev/mmcblk0 -> 0\n"    // logo
              "flush /dev/mmcblk0p2 -> 0\n"  // main file system
              "flush /dev/mmcblk0 -> 0\n"    // version block
              "sh 0\techo 0 > /sys/class/misc/reboot-flag/reboot\n");
}

// A device of project PAPYRUS with everything at version 1, and a package with a newer
// boot loader and kernel.
std::vector<pkgbuild::SectionSpec> FieldUpdatePackage() {
    std::vector<pkgbuild::SectionSpec> sections = FullPackage();
    sections[kBoot] = {"boot", 2, Image(1200, 11)};
    sections[kKn] = {"kn", 2, Image(5000, 16)};
    sections[kFs] = {"fs", 1, Image(300000, 18)};
    return sections;
}

TEST_F(Run, FieldUpdateOfBootAndKernelTakesTheMidwayRebootAndASecondRun) {
    Install("PAPYRUS", {1, 1, 1, 1, 1, 1, 1, 1});
    const Bytes oldKernel = Image(4096, 6);
    device_.WriteImage(RegionStart(kKn), oldKernel.data(), oldKernel.size());
    std::vector<pkgbuild::SectionSpec> sections = FieldUpdatePackage();
    PutPackage(sections);

    RunResult first = Updater("0");
    EXPECT_EQ(first.status, 0) << first.err;
    ExpectRun("field_update_1", first);
    EXPECT_EQ(Flag(), '1');
    // The partition table's flush, the boot loader's, then the version block's, and only
    // then the flag.
    EXPECT_EQ(FlushesAndFlags(device_.Events()),
              "flush /dev/mmcblk0 -> 0\nflush /dev/mmcblk0 -> 0\nflush /dev/mmcblk0 -> 0\n"
              "sh 0\techo 1 > /sys/class/misc/reboot-flag/reboot\n");
    EXPECT_EQ(Region(kBoot, 1200), sections[kBoot].data);
    EXPECT_EQ(Region(kKn, 4096), oldKernel);  // the kernel waits for the second run
    EXPECT_EQ(VersionsOnDevice(), VersionBlock({2, 1, 1, 1, 1, 1, 1, 1}));

    // The start-up environment runs the updater again while the flag is set.
    RunResult second = Updater("0");
    EXPECT_EQ(second.status, 1) << second.err;
    ExpectRun("field_update_2", second);
    ExpectEvents("field_update");
    EXPECT_EQ(Flag(), '0');
    EXPECT_EQ(Region(kKn, 5000), sections[kKn].data);
    EXPECT_EQ(Read(Partition2Start(), 300000), sections[kFs].data);
    EXPECT_EQ(VersionsOnDevice(), VersionBlock({2, 1, 1, 1, 1, 2, 1, 1}));
    EXPECT_EQ(Led(), "5\n");
}

// The same update as the device's start-up runs it: devsim boot runs the updater again
// after the mid-way reboot, and each run's console is the one above.
TEST_F(Run, FieldUpdateThroughTheStartUpEnvironment) {
    Install("PAPYRUS", {1, 1, 1, 1, 1, 1, 1, 1});
    std::vector<pkgbuild::SectionSpec> sections = FieldUpdatePackage();
    PutPackage(sections);
    RunResult boot = RunProgram({DEVSIM_BIN, "boot", device_.root(), kPackage},
                                {{"UPDATER_BIN", UPDATER_BIN}, {"UPDATER_SIM_INSTANT", "1"}});
    EXPECT_EQ(boot.status, 0) << boot.out << boot.err;
    ExpectFile("field_update_1.out", Normalise(device_.ReadFile("sim/console-1.log")));
    ExpectFile("field_update_2.out", Normalise(device_.ReadFile("sim/console-2.log")));
    EXPECT_FALSE(std::ifstream(device_.Path("sim/console-3.log")).good());
    ExpectEvents("field_update");
    EXPECT_EQ(Region(kKn, 5000), sections[kKn].data);
    EXPECT_EQ(VersionsOnDevice(), VersionBlock({2, 1, 1, 1, 1, 2, 1, 1}));
}

TEST_F(Run, APackageOfAnotherProjectIsRefusedBeforeAnythingIsWritten) {
    Install("PAPYRUS", {1, 1, 1, 1, 1, 1, 1, 1});
    PutPackage({{"oem", 2, OemImage("QUILLON", 3)}, {"boot", 2, Image(1000, 1)}});
    RunResult r = Updater("0");
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectRun("wrong_package", r);
    ExpectEvents("wrong_package");
    EXPECT_EQ(Region(kBoot, 1000), Bytes(1000, 0));
    EXPECT_EQ(VersionsOnDevice(), VersionBlock({1, 1, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(Flag(), '0');
    EXPECT_NE(Panel().find("Warning: Wrong update package!"), std::string::npos);
}

// The format flag file asks for partition 1 to be formatted, but the package will stop at the
// wrong-package stop: the reader's documents are not wiped for it (on every retry).
TEST_F(Run, APackageOfAnotherProjectDoesNotFormatPartitionOne) {
    const std::string kFormatFlag = "/mnt/updatesd/quorvel-update-flag-format";
    Install("PAPYRUS", {1, 1, 1, 1, 1, 1, 1, 1});
    PutPackage({{"oem", 2, OemImage("QUILLON", 3)}, {"boot", 2, Image(1000, 1)}});
    device_.WriteFile(kFormatFlag, "");
    for (int retry = 0; retry < 2; ++retry) {
        RunResult r = Updater("0");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("Partition 1 is not formatted: the package is for another project.\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("Wrong update package!"), std::string::npos) << r.out;
    }
    EXPECT_EQ(device_.Events().find("mkdosfs"), std::string::npos) << device_.Events();
    EXPECT_EQ(access(device_.Path(kFormatFlag).c_str(), F_OK), 0);
}

TEST_F(Run, AFactorySmtDeviceTakesAnyOemInfoWhateverTheVersions) {
    Install("FACTORY_SMT", {1, 1, 5, 1, 1, 1, 1, 1});
    const Bytes oem = OemImage("PAPYRUS", 3);
    PutPackage({{"oem", 5, oem}, {"kn", 1, Image(700, 6)}});
    RunResult r = Updater("0");
    EXPECT_EQ(r.status, 1) << r.err;
    ExpectRun("factory_smt", r);
    EXPECT_EQ(Read(uint64_t{kSectors - 2056} * 512, oem.size()), oem);
    EXPECT_EQ(Region(kKn, 700), Image(700, 6));
}

TEST_F(Run, APackageWithNoSectionsOnAWriteProtectedCardStoresTheVersionsUnchanged) {
    PutPackageBytes(pkgbuild::BuildPackage({}));
    chmod(device_.Path(kPackage).c_str(), 0444);
    RunResult r = Updater("0");
    EXPECT_EQ(r.status, 1) << r.err;
    ExpectRun("no_sections", r);
    ExpectEvents("no_sections");
    EXPECT_EQ(VersionsOnDevice(), VersionBlock({0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Flag(), '0');
}

TEST_F(Run, AReadBackMismatchEndsTheRunWithoutStoringAnyVersion) {
    PutPackage(FullPackage());
    // The first sector of the hard info region reads back with one bit flipped.
    RunResult r =
        Updater("1", kPackage, {{"UPDATER_SIM_BAD_SECTOR", std::to_string(kSectors - 2052)}});
    EXPECT_EQ(r.status, 1) << r.err;
    ExpectRun("read_back_mismatch", r);
    EXPECT_EQ(Region(kBoot, 1000), Image(1000, 1));  // written before the mismatch
    EXPECT_EQ(Region(kRckn, 2048), Bytes(2048, 0));  // never reached
    EXPECT_EQ(VersionsOnDevice(), Bytes(64, 0));
    EXPECT_EQ(Led(), "6\n");
    EXPECT_EQ(device_.Events().find("reboot"), std::string::npos);
}

// What the memory itself holds is checked after every image and after the partition table: a
// write the memory drops (its read-back comes from the cache and matches), in a raw region,
// in the main file system and in sector 0, and a flush that reports a write-back error end
// the run at the failed end with no version stored: a read-back mismatch for an image, the
// table's own line (and nothing written to any region or partition) for the table.
TEST_F(Run, AnImageTheMemoryDoesNotHoldEndsTheRunWithoutStoringAnyVersion) {
    const uint32_t partition2 = 2633728;  // the first sector of partition 2 on this memory
    const char kMismatch[] = "\n\n!!!!!!!!!  ERROR : data not same !!!!!\n\n!!!!!!!!!!!!!!!!!!\n";
    const char kNoTable[] =
        "The partition table could not be written to the memory: nothing more is written.\n";
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        const char* line;
    };
    const Case cases[] = {
        {"lost write in the hard info",
         {{"UPDATER_SIM_LOST_WRITE", std::to_string(kSectors - 2052)}},
         kMismatch},
        {"lost write in the file system",
         {{"UPDATER_SIM_LOST_WRITE", std::to_string(partition2 + 3 * 512 + 17)}},
         kMismatch},
        // The first flush of the run is the partition table's.
        {"failing flush", {{"UPDATER_SIM_FLUSH_FAIL", "1"}}, kNoTable},
        {"lost write of the partition table", {{"UPDATER_SIM_LOST_WRITE", "0"}}, kNoTable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimDevice device;
        device.WriteFile(kPackage, pkgbuild::ToString(pkgbuild::BuildPackage(FullPackage())));
        RunResult r = RunUpdater(device, {"1", kPackage}, c.env);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        if (c.line == kNoTable) {
            // Nothing of any partition or region: the run ends right after the table.
            EXPECT_EQ(r.out.find("open  /dev/mmcblk0"), std::string::npos) << r.out;
            EXPECT_EQ(device.Events().find("mkdosfs"), std::string::npos);
            if (c.env.count("UPDATER_SIM_LOST_WRITE")) {
                EXPECT_EQ(device.ReadImage(0, 512), Bytes(512, 0));
            }
        }
        EXPECT_EQ(r.out.find("Updating Version"), std::string::npos) << r.out;
        EXPECT_EQ(device.ReadImage(uint64_t{kSectors - 2053} * 512, 64), Bytes(64, 0));
        EXPECT_EQ(device.ReadFile(kLedFile), "6\n");
    }
}

// A version block that does not reach the memory (here: the memory drops the write) ends the
// run at the failed end. In factory mode the LED shows the failure; at the mid-way reboot
// the reboot flag is not set, so the start-up does not run the update again and again.
TEST_F(Run, AVersionBlockThatCannotBeWrittenTakesTheFailedEnd) {
    const std::map<std::string, std::string> lost = {
        {"UPDATER_SIM_LOST_WRITE", std::to_string(kSectors - 2053)}};
    {
        SimDevice device;
        device.WriteFile(kPackage, pkgbuild::ToString(pkgbuild::BuildPackage(FullPackage())));
        RunResult r = RunUpdater(device, {"1", kPackage}, lost);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.out.find("......Updating Version...\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("update version failed.\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("The End"), std::string::npos) << r.out;
        EXPECT_EQ(device.ReadFile(kLedFile), "6\n");
    }
    Install("PAPYRUS", {1, 1, 1, 1, 1, 1, 1, 1});
    PutPackage(FieldUpdatePackage());
    std::map<std::string, std::string> env = lost;
    env["UPDATER_BIN"] = UPDATER_BIN;
    env["UPDATER_SIM_INSTANT"] = "1";
    RunResult boot = RunProgram({DEVSIM_BIN, "boot", device_.root(), kPackage}, env);
    EXPECT_NE(boot.out.find("run 1: exit 1, rebooted, reboot flag 0"), std::string::npos)
        << boot.out << boot.err;
    EXPECT_EQ(boot.out.find("run 2"), std::string::npos) << boot.out;
    const std::string console = device_.ReadFile("sim/console-1.log");
    EXPECT_NE(console.find("Updating Version...\n"), std::string::npos) << console;
    EXPECT_NE(console.find("update version failed.\n"), std::string::npos) << console;
    EXPECT_FALSE(std::ifstream(device_.Path("sim/console-2.log")).good()) << boot.out;
    EXPECT_EQ(Flag(), '0');
    EXPECT_EQ(device_.Events().find("echo 1 >"), std::string::npos) << device_.Events();
    EXPECT_EQ(VersionsOnDevice(), VersionBlock({1, 1, 1, 1, 1, 1, 1, 1}));
}

// The kernel refuses to re-read the partition table. On a fresh memory the table written
// is new: the run says that the device must restart and writes nothing more (no format, no
// image, no version). With the same table already in sector 0 the refusal is harmless: one
// line, and the update goes on to its successful end.
TEST_F(Run, ARefusedReReadOfANewTableWritesNothingMore) {
    const std::map<std::string, std::string> refused = {{"UPDATER_SIM_RRPART_FAIL", "1"}};
    PutPackage(FullPackage());
    RunResult r = Updater("1", kPackage, refused);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("set mbr dpt4\nThe new partition table is not in use yet: the device "
                         "must restart.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("[ OEM info ]"), std::string::npos) << r.out;
    EXPECT_EQ(device_.Events().find("mkdosfs"), std::string::npos) << device_.Events();
    EXPECT_EQ(device_.Events().find("update-wf"), std::string::npos) << device_.Events();
    EXPECT_EQ(Led(), "6\n");
    EXPECT_EQ(Read(510, 2), (Bytes{0x55, 0xAA}));
    ASSERT_GT(Partition2Start(), 0u);
    EXPECT_EQ(Read(32 * 512, 4096), Bytes(4096, 0));                           // partition 1
    EXPECT_EQ(Read(Partition2Start(), 4 * kFsChunk), Bytes(4 * kFsChunk, 0));  // partition 2
    EXPECT_EQ(Region(kBoot, 1000), Bytes(1000, 0));
    EXPECT_EQ(VersionsOnDevice(), Bytes(64, 0));

    // The restart: the next run finds the table in place, and a refused re-read changes
    // nothing.
    device_.Restart();
    RunResult again = Updater("1", kPackage, refused);
    EXPECT_EQ(again.status, 1) << again.err;
    EXPECT_NE(again.out.find("set mbr dpt4\nThe partition table could not be re-read; it is "
                             "unchanged, the update goes on.\n"),
              std::string::npos)
        << again.out;
    EXPECT_EQ(Read(Partition2Start(), 4 * kFsChunk), Image(4 * kFsChunk, 8));
    EXPECT_EQ(VersionsOnDevice(), VersionBlock({1, 1, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(Led(), "3\n");
}

// A refused re-read of a table that sector 0 already holds is not taken to mean the kernel
// uses it: after a -22 and the failed end (in factory mode no restart follows), a second
// start in the same boot finds the new table in sector 0, but the kernel still knows the
// partitions of the old one. It stops at -22 again and writes nothing, neither where the old
// partition 2 lies nor where the new one does. Only a restart lets the update through.
TEST_F(Run, ASecondStartInTheSameBootDoesNotWriteThroughTheOldPartitions) {
    const std::map<std::string, std::string> refused = {{"UPDATER_SIM_RRPART_FAIL", "1"}};
    const uint64_t oldPartition2 = uint64_t{1000032} * 512;
    device_.WritePartitionTable({{32, 1000000}, {1000032, 819200}});
    device_.Restart();
    PutPackage(FullPackage());
    const char kNotInUse[] =
        "set mbr dpt4\nThe new partition table is not in use yet: the device must restart.\n";

    RunResult first = Updater("1", kPackage, refused);
    EXPECT_NE(first.out.find(kNotInUse), std::string::npos) << first.out;
    RunResult second = Updater("1", kPackage, refused);
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_NE(second.out.find(kNotInUse), std::string::npos) << second.out;
    EXPECT_EQ(second.out.find("[ OEM info ]"), std::string::npos) << second.out;
    EXPECT_EQ(Led(), "6\n");
    const std::string io = device_.ReadFile("sim/io.log");
    EXPECT_NE(io.find("run 2: written 0 bytes"), std::string::npos) << io;
    EXPECT_EQ(Read(oldPartition2, 4 * kFsChunk), Bytes(4 * kFsChunk, 0));
    ASSERT_GT(Partition2Start(), 0u);
    EXPECT_NE(Partition2Start(), oldPartition2);
    EXPECT_EQ(Read(Partition2Start(), 4 * kFsChunk), Bytes(4 * kFsChunk, 0));
    EXPECT_EQ(VersionsOnDevice(), Bytes(64, 0));
    const RunResult status = RunProgram({DEVSIM_BIN, "status", device_.root()});
    EXPECT_NE(status.out.find("partitions the kernel uses until the device restarts:\n"
                              "  p1: start 32, 1000000 sectors\n"
                              "  p2: start 1000032, 819200 sectors\n"),
              std::string::npos)
        << status.out;

    device_.Restart();
    RunResult restarted = Updater("1", kPackage, refused);
    EXPECT_NE(restarted.out.find("The partition table could not be re-read; it is unchanged, "
                                 "the update goes on.\n"),
              std::string::npos)
        << restarted.out;
    EXPECT_EQ(Read(Partition2Start(), 4 * kFsChunk), Image(4 * kFsChunk, 8));
    EXPECT_EQ(Read(oldPartition2, 4 * kFsChunk), Bytes(4 * kFsChunk, 0));
    EXPECT_EQ(Led(), "3\n");
}

// Below 1 GiB the run writes through the partitions sector 0 holds. One that lies over the
// raw regions (here partition 2 over the start of the logo region) is refused before
// anything is written: one console line, one panel line and the failed end, with no format,
// no image and the reboot flag as it was.
TEST(RunOnASmallMemory, APartitionOverTheRawRegionsIsRefusedBeforeAnything) {
    const uint32_t kSmall = 1000000;
    DeviceOptions options;
    options.sectors = kSmall;
    SimDevice device(options);
    const uint32_t logo = uint32_t(layout::RegionStart(kLogo, kSmall) / 512);
    device.WritePartitionTable({{32, 1000}, {logo - 100, 200}});
    device.WriteFile("/sys/class/misc/reboot-flag/reboot", "1\n");
    device.WriteFile("/mnt/updatesd/quorvel-update-flag-format", "");
    // No OEM info: the blank device's project would stop the run as another project's first.
    std::vector<pkgbuild::SectionSpec> sections = FullPackage();
    sections.erase(sections.begin() + 2);
    device.WriteFile(kPackage, pkgbuild::ToString(pkgbuild::BuildPackage(sections)));

    RunResult r = RunUpdater(device, {"0", kPackage});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("-wsd size is error\nPartition 2 overlaps the raw regions at the end of "
                         "the memory: nothing is written.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("[ OEM info ]"), std::string::npos) << r.out;
    const RunResult glass = RunProgram({DEVSIM_BIN, "show", device.root(), "--text"});
    EXPECT_NE(glass.out.find("Error: Partition 2 overlaps the raw regions!"), std::string::npos)
        << glass.out;
    // No wait, no format; and with the flag set (an update left unfinished) no reboot either:
    // every start would meet the same refusal.
    EXPECT_EQ(device.Events(), "sh 0\techo 5 > " + kLedFile + "\nend -29 storage\n");
    EXPECT_NE(glass.out.find("Update not finished!"), std::string::npos) << glass.out;
    EXPECT_NE(device.ReadFile("sim/io.log").find("written 0 bytes"), std::string::npos);
    EXPECT_EQ(device.ReadFile("/sys/class/misc/reboot-flag/reboot"), "1\n");
    EXPECT_EQ(device.ReadImage(uint64_t{logo - 100} * 512, 200 * 512), Bytes(200 * 512, 0));
}

// Below 1 GiB the writes go through the partitions the kernel read when the device started,
// and so does the overlap check: a factory run refused for a partition 2 over the logo region,
// sector 0 then put right without a restart, and a second start in the same boot is refused
// again, the logo region untouched; after a restart the kernel uses the table put right and
// the package installs.
TEST(RunOnASmallMemory, TheOverlapCheckUsesThePartitionsTheKernelUses) {
    const uint32_t kSmall = 1000000;
    DeviceOptions options;
    options.sectors = kSmall;
    SimDevice device(options);
    const uint32_t logo = uint32_t(layout::RegionStart(kLogo, kSmall) / 512);
    device.WritePartitionTable({{32, 1000}, {logo - 100, 4000}});
    device.WriteFile(kPackage, pkgbuild::ToString(pkgbuild::BuildPackage(FullPackage())));
    const std::string refusal =
        "Partition 2 overlaps the raw regions at the end of the memory: nothing is written.\n";
    RunResult r = RunUpdater(device, {"1", kPackage});
    ASSERT_NE(r.out.find(refusal), std::string::npos) << r.out;

    device.WritePartitionTable({{32, 1000}, {2048, 4000}});
    const Bytes held = device.ReadImage(uint64_t{logo - 100} * 512, 4000 * 512);
    r = RunUpdater(device, {"1", kPackage});
    EXPECT_NE(r.out.find(refusal), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("[ OEM info ]"), std::string::npos) << r.out;
    EXPECT_NE(device.Events().find("end -29 storage"), std::string::npos) << device.Events();
    EXPECT_EQ(device.ReadImage(uint64_t{logo - 100} * 512, 4000 * 512), held);
    // The plan says the same of the device as it stands.
    const RunResult plan =
        RunProgram({UPDPKG_BIN, "plan", device.Path(kPackage), device.root(), "--factory"});
    EXPECT_NE(plan.out.find("partition overlap: partition 2 overlaps the raw regions at the end "
                            "of the memory, nothing is written (-29)\n"),
              std::string::npos)
        << plan.out;

    device.Restart();
    r = RunUpdater(device, {"1", kPackage});
    EXPECT_NE(r.out.find("The End"), std::string::npos) << r.out;
    EXPECT_EQ(device.ReadImage(uint64_t{2048} * 512, 4 * kFsChunk), Image(4 * kFsChunk, 8));
    EXPECT_EQ(device.ReadImage(uint64_t{logo - 100} * 512, 100 * 512),
              Bytes(held.begin(), held.begin() + 100 * 512));
}

TEST_F(Run, AMissingPackageFailsSilentlyAfterTheStoragePreparation) {
    RunResult r = Updater("0", "/mnt/updatesd/none.pkg");
    EXPECT_EQ(r.status, 1) << r.err;
    ExpectRun("missing_package", r);
    ExpectEvents("missing_package");
    EXPECT_EQ(Read(510, 2), (Bytes{0x55, 0xAA}));  // the table was still written
    EXPECT_EQ(Flag(), '0');
}

TEST_F(Run, TheVoltageFileStopsTheRunBeforeTheLedOrTheMemory) {
    PutPackage(FullPackage());
    device_.WriteFile("/mnt/updatesd/chvolt.txt", "");
    RunResult r = Updater("1");
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectRun("voltage", r);
    EXPECT_EQ(device_.Events(), "end 4 start\n");  // only how the run ended
    EXPECT_EQ(Read(0, 512), Bytes(512, 0));
    std::string panel = Panel();
    EXPECT_NE(panel.find("Adjusting the voltage !"), std::string::npos);
    EXPECT_NE(panel.find("I will not reboot!"), std::string::npos);
}

TEST_F(Run, WithoutBuiltInMemoryTheRunEndsAtOnce) {
    PutPackage(FullPackage());
    std::remove(device_.Path("/dev/mmcblk0").c_str());
    RunResult factory = Updater("1");
    EXPECT_EQ(factory.status, 1) << factory.err;
    RunResult normal = Updater("0");
    EXPECT_EQ(normal.status, 1) << normal.err;
    for (const RunResult* r : {&factory, &normal}) {
        EXPECT_EQ(r->out.find("[Built-in Memory]"), std::string::npos);
        EXPECT_EQ(r->out.find("mbr "), std::string::npos);
    }
    EXPECT_EQ(device_.Events(), "sh 0\techo 5 > " + kLedFile + "\nsh 0\techo 6 > " + kLedFile +
                                    "\nend -14 start\nsh 0\techo 5 > " + kLedFile +
                                    "\nsh 0\treboot\nend -14 start\n");
}

TEST_F(Run, TheFirstArgumentIsReadAsADecimalNumber) {
    device_.WriteFile("/mnt/updatesd/chvolt.txt", "");  // stops right after the two lines
    const std::pair<const char*, const char*> cases[] = {
        {"0", "0"},    {"", "0"},   {"abc", "0"},
        {"1", "1"},    {"2", "2"},  {"-1", "-1"},
        {"  7x", "7"}, {"+3", "3"}, {"99999999999", "2147483647"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        RunResult r = Updater(c.first);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(std::string("factoryMode : ") + c.second + "\n"), std::string::npos)
            << r.out;
    }
}

// ---- refused runs ----

TEST_F(Run, BadArgumentsGiveAUsageLineAndTouchNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {}, {"1"}, {"0", "/mnt/updatesd/" + std::string(242, 'p')}, {"--help"}, {"--version"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.empty() ? "none" : args[0]);
        RunResult r = RunUpdater(device_, args);
        if (args.size() == 1 && args[0].rfind("--", 0) == 0) {
            // Asked for: on standard output, status 0.
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            if (args[0] == "--help") {
                EXPECT_EQ(r.out.rfind("usage: ", 0), 0u) << r.out;
                EXPECT_NE(r.out.find("any other number: factory mode"), std::string::npos);
            } else {
                EXPECT_TRUE(std::regex_match(
                    r.out, std::regex("updater [0-9.]+ \\(build [A-Z][a-z]{2} [ 0-9][0-9] "
                                      "[0-9]{4}\\.[0-9:]{8}\\)\n")))
                    << r.out;
            }
        } else {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err.rfind("usage: ", 0), 0u) << r.err;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        }
        EXPECT_EQ(device_.Events(), "");
        // Not a run: the device's run count and io account do not see it.
        EXPECT_NE(access(device_.Path("sim/runs").c_str(), F_OK), 0);
        EXPECT_EQ(device_.ReadFile("sim/io.log"), "");
    }
    // 255 characters are still a path.
    RunResult r = RunUpdater(device_, {"0", "/mnt/updatesd/" + std::string(241, 'p')});
    EXPECT_EQ(r.status, 1) << r.err;
}

TEST_F(Run, AnUnusableSectorCountEndsTheRunBeforeTheMemoryIsTouched) {
    for (const bad_size::Case& c : bad_size::kCases) {
        SCOPED_TRACE(c.line);
        SimDevice device;
        Bytes package = pkgbuild::BuildPackage(FullPackage());
        device.WriteFile(kPackage, pkgbuild::ToString(package));
        if (c.content)
            device.WriteFile("/sys/block/mmcblk0/size", c.content);
        else
            std::remove(device.Path("/sys/block/mmcblk0/size").c_str());
        RunResult r = RunUpdater(device, {"0", kPackage});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(
            r.out.find("updateFile : /mnt/updatesd/update.pkg\n" + std::string(c.line) + "\n"),
            std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("[Built-in Memory]"), std::string::npos);
        EXPECT_EQ(r.out.find("mbr "), std::string::npos);
        EXPECT_EQ(device.ReadImage(0, 512), Bytes(512, 0));
        EXPECT_EQ(device.Events(),
                  "sh 0\techo 5 > " + kLedFile + "\nsh 0\treboot\nend -19 start\n");
        if (c.content && std::strcmp(c.content, "garbage\n") == 0) ExpectRun("bad_size", r);
    }
}

TEST_F(Run, ADamagedPackageIsRefusedOnTheConsoleAndThePanel) {
    Install("PAPYRUS", {1, 1, 1, 1, 1, 1, 1, 1});
    Bytes bytes;
    pkgbuild::AppendHeader(bytes, 0);
    pkgbuild::AppendSection(bytes, {"boot", 2, Image(1000, 1)});
    pkgbuild::AppendSectionHead(bytes, "logo", 2, 5000);  // claims more than the file holds
    pkgbuild::AppendBytes(bytes, Image(3000, 7));
    PutPackageBytes(bytes);
    RunResult r = Updater("0");
    EXPECT_EQ(r.status, 1) << r.err;
    ExpectRun("damaged_package", r);
    EXPECT_EQ(Region(kBoot, 1000), Bytes(1000, 0));
    EXPECT_EQ(VersionsOnDevice(), VersionBlock({1, 1, 1, 1, 1, 1, 1, 1}));
    EXPECT_NE(Panel().find("Error: Damaged update package!"), std::string::npos);
}

TEST_F(Run, AnImageLargerThanItsRegionIsRefusedBeforeAnyKindIsWritten) {
    PutPackage({{"boot", 1, Image(1000, 1)}, {"logo", 1, Image(2097152 + 1, 7)}});
    RunResult r = Updater("1");
    EXPECT_EQ(r.status, 1) << r.err;
    ExpectRun("image_too_large", r);
    EXPECT_EQ(Region(kBoot, 1000), Bytes(1000, 0));
    EXPECT_EQ(Led(), "6\n");
    EXPECT_NE(Panel().find("Error: logo image too large!"), std::string::npos);
}

TEST_F(Run, AnImageThatFillsItsRegionExactlyIsWrittenAndNothingBeyond) {
    const Bytes logo = Image(2097152, 7);
    PutPackage({{"logo", 1, logo}});
    const uint8_t marker = 0x5A;
    device_.WriteImage(RegionStart(kKn), &marker, 1);  // the next region's first byte
    RunResult r = Updater("1");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(Region(kLogo, logo.size()), logo);
    EXPECT_EQ(Read(RegionStart(kKn), 1), Bytes{marker});
}

// ---- packages that cannot be used: partition 1 is not formatted ----

// A host tool, also where the system keeps administrator tools; "" when not installed.
std::string HostTool(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin", "/usr/local/bin"}) {
        std::string path = std::string(dir) + "/" + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

TEST_F(Run, AnUnusablePackageLeavesPartition1AndItsFilesAlone) {
    const std::string mcopy = HostTool("mcopy"), mdir = HostTool("mdir");
    if (mcopy.empty() || mdir.empty() || HostTool("mkfs.fat").empty())
        GTEST_SKIP() << "mtools or mkfs.fat not installed";
    Bytes damaged;
    pkgbuild::AppendHeader(damaged, 0);
    pkgbuild::AppendSectionHead(damaged, "logo", 2, 5000);  // claims more than the file holds
    pkgbuild::AppendBytes(damaged, Image(3000, 7));
    struct Case {
        const char* name;
        const char* factoryMode;
        bool flagFile;
        Bytes package;  // empty: no package at all
        const char* reason;
    };
    const Case cases[] = {
        {"no package", "1", false, {}, "the package cannot be opened."},
        {"damaged, flag file", "0", true, damaged, "the package is damaged."},
        {"image too large", "1", false,
         pkgbuild::BuildPackage({{"logo", 1, Image(2097152 + 1, 7)}}),
         "an image does not fit its region."},
    };
    const std::map<std::string, std::string> mtools = {{"MTOOLS_SKIP_CHECK", "1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDevice device;
        // A factory install formats partition 1; the reader then keeps a document there.
        device.WriteFile(kPackage,
                         pkgbuild::ToString(pkgbuild::BuildPackage({{"kn", 1, Image(700, 6)}})));
        ASSERT_EQ(RunUpdater(device, {"1", kPackage}).status, 1);
        const std::string p1 = device.Path("/dev/mmcblk0") + "@@" + std::to_string(32 * 512);
        const std::string book = device.Path("book.txt");
        WriteHostFile(book, "a reader's document\n");
        RunResult copied = RunProgram({mcopy, "-i", p1, book, "::BOOK.TXT"}, mtools);
        ASSERT_EQ(copied.status, 0) << copied.err;
        std::remove(device.Path("sim/events.log").c_str());

        if (c.package.empty())
            std::remove(device.Path(kPackage).c_str());
        else
            device.WriteFile(kPackage, pkgbuild::ToString(c.package));
        if (c.flagFile) device.WriteFile("/mnt/updatesd/quorvel-update-flag-format", "");
        RunResult r = RunUpdater(device, {c.factoryMode, kPackage});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.out.find("\nPartition 1 is not formatted: " + std::string(c.reason) + "\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(device.Events().find("mkdosfs"), std::string::npos) << device.Events();
        EXPECT_EQ(device.ReadImage(510, 2), (Bytes{0x55, 0xAA}));  // the install's table is kept
        RunResult dir = RunProgram({mdir, "-b", "-i", p1, "::"}, mtools);
        EXPECT_EQ(dir.status, 0) << dir.err;
        EXPECT_NE(dir.out.find("BOOK.TXT"), std::string::npos) << dir.out;
    }
}

// ---- a launcher that leaves SIGCHLD ignored ----

// Runs the updater on a device from a parent that ignores SIGCHLD, as some launchers do
// (the setting is inherited across fork and exec). The console goes to *out.
int RunWithChildSignalIgnored(const SimDevice& device, const std::vector<std::string>& args,
                              std::string* out) {
    std::vector<std::string> argv = ExecWrapper();
    argv.push_back(UPDATER_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(&a[0]);
    pointers.push_back(nullptr);
    const std::string console = device.Path("sim/ignoring-parent.txt");
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        std::signal(SIGCHLD, SIG_IGN);
        setenv("UPDATER_SIM_ROOT", device.root().c_str(), 1);
        setenv("UPDATER_SIM_INSTANT", "1", 1);
        int in = open("/dev/null", O_RDONLY);
        int fd = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The stand-ins' own messages: kept out of the test's output.
        int err = open((console + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || fd < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(fd, 1);
        dup2(err, 2);
        execvp(pointers[0], pointers.data());
        _exit(127);
    }
    int ws = 0;
    if (pid < 0 || waitpid(pid, &ws, 0) != pid) return -1;
    *out = ReadHostFile(console);
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

TEST_F(Run, WithSigchldIgnoredByTheParentEveryCommandRunsOnce) {
    PutPackage(FullPackage());
    device_.WriteFile("/mnt/updatesd/wfconf.ini", "wf_wbf=panel.wbf\r\nwf_info=panel.info\r\n");
    std::string out;
    EXPECT_EQ(RunWithChildSignalIgnored(device_, {"1", kPackage}, &out), 1);
    // The very run of the factory install above: mkdosfs and update-wf once each, and every
    // status seen (0, not -1).
    ExpectEvents("factory_install");
    EXPECT_EQ(Normalise(out),
              ReadHostFile(std::string(TEST_DATA_DIR) + "/driver/factory_install.out"));
    EXPECT_EQ(Led(), "3\n");
}

// Memories at both ends of what the updater takes: the smallest that holds every region,
// and one of 4 GiB, whose byte count no longer fits 32 bits.
TEST(RunSizes, TheSmallestAndA4GiBMemoryAreUpdated) {
    struct Case {
        uint32_t sectors;
        const char* lines;
    };
    const Case cases[] = {
        {47112, "[Built-in Memory]\nblock :\t\t\t47112\nbytes(block*512) : 24121344\n"},
        {8388608, "[Built-in Memory]\nblock :\t\t\t8388608\nbytes(block*512) : 4294967296\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sectors);
        DeviceOptions options;
        options.sectors = c.sectors;
        SimDevice device(options);
        device.WriteFile(
            kPackage,
            pkgbuild::ToString(pkgbuild::BuildPackage({{"oem", 1, OemImage("PAPYRUS", 3)}})));
        RunResult r = RunUpdater(device, {"1", kPackage});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.out.find(c.lines), std::string::npos) << r.out;
        EXPECT_EQ(device.ReadImage(uint64_t{c.sectors - 2053} * 512, 64),
                  VersionBlock({0, 0, 1, 0, 0, 0, 0, 0}));
        EXPECT_EQ(device.ReadImage(uint64_t{c.sectors - 2056} * 512 + 4, 8),
                  (Bytes{'P', 'A', 'P', 'Y', 'R', 'U', 'S', 0}));
    }
}

}  // namespace
