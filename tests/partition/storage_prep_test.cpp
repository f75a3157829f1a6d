// The storage preparation step on simulated devices: what it prints, the events it leaves,
// and a partition 1 that the host's FAT tools accept after a format.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "partition/mbr.h"
#include "platform/paths.h"
#include "platform/results.h"
#include "tests/partition/test_util.h"
#include "tests/support/sim_device.h"

namespace fs = std::filesystem;
using partition_test::FindTool;
using partition_test::kSetLines;
using partition_test::Table;

namespace {

const char kFormat[] = "mkdosfs -F 32 /dev/mmcblk0p1";
const char kTableEvents[] = "sync\nflush /dev/mmcblk0 -> 0\nBLKRRPART /dev/mmcblk0 -> 0\nwait 1\n";

DeviceOptions Sectors(uint32_t n) {
    DeviceOptions o;
    o.sectors = n;
    return o;
}

// Runs the step in this process on a device of `sectors` sectors; returns what it printed.
std::string RunStep(const SimDevice& device, uint32_t sectors, int factoryMode,
                    int packageCheck = 1, int result = 1) {
    device.Activate();
    g_mmcblk = int32_t(sectors);
    testing::internal::CaptureStdout();
    EXPECT_EQ(MBR(factoryMode, packageCheck, 47112), result);
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Copies bytes [offset, offset + length) of src into a new file dst, skipping the holes of
// the sparse image so a copy of a mostly empty partition costs next to nothing.
bool CopySparse(const std::string& src, off_t offset, off_t length, const std::string& dst) {
    const int in = ::open(src.c_str(), O_RDONLY);
    const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool ok = in >= 0 && out >= 0 && ::ftruncate(out, length) == 0;
    const off_t end = offset + length;
    std::vector<char> buf(1 << 20);
    for (off_t pos = offset; ok && pos < end;) {
        off_t data = ::lseek(in, pos, SEEK_DATA);
        if (data < 0 || data >= end) break;  // only holes are left
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0 || hole > end) hole = end;
        for (pos = data; ok && pos < hole;) {
            const size_t n = size_t(std::min<off_t>(hole - pos, off_t(buf.size())));
            const ssize_t got = ::pread(in, buf.data(), n, pos);
            ok = got > 0 && ::pwrite(out, buf.data(), size_t(got), pos - offset) == got;
            pos += got;
        }
    }
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    return ok;
}

}  // namespace

// The table is rewritten on every run; partition 1 is formatted in factory mode or when
// the flag file exists (empty or not), and no command runs otherwise.
TEST(StoragePrep, FormatsOnlyWhenAsked) {
    if (FindTool("mkfs.fat").empty()) GTEST_SKIP() << "mkfs.fat not installed";
    struct Case {
        const char* name;
        int factory;
        const char* flagFile;  // content of the flag file, or nullptr for none
        bool formats;
    };
    const Case cases[] = {
        {"factory", 1, nullptr, true},    {"factory with flag", 1, "x", true},
        {"empty flag file", 0, "", true}, {"flag file", 0, "format please\n", true},
        {"neither", 0, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDevice device(Sectors(2097152));
        if (c.flagFile != nullptr) device.WriteFile(paths::kFormatFlagFile, c.flagFile);

        const std::string out = RunStep(device, 2097152, c.factory);

        EXPECT_EQ(out, "mbr -f /dev/mmcblk0 -s 2097152 -w" + std::string(kSetLines));
        std::string events = kTableEvents;
        if (c.formats) events += std::string("sh 0\t") + kFormat + "\n";
        EXPECT_EQ(device.Events(), events);
        EXPECT_EQ(device.ReadImage(0, 512), Table(2097152));
        if (c.flagFile != nullptr) {
            EXPECT_EQ(device.ReadFile(paths::kFormatFlagFile), c.flagFile);
        }
    }
}

// A package that cannot be used: the format that was asked for is withheld with one line
// saying why; the table is written as ever. Without a format asked for, nothing is said.
TEST(StoragePrep, NoFormatForAnUnusablePackage) {
    struct Case {
        int packageCheck;
        const char* reason;
    };
    const Case cases[] = {
        {-15, "the package cannot be opened."},
        {-17, "the package is damaged."},
        {-18, "an image does not fit its region."},
        {res::kWrongPackageFound, "the package is for another project."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        for (bool asked : {true, false}) {
            SimDevice device(Sectors(2097152));
            const std::string out = RunStep(device, 2097152, asked ? 1 : 0, c.packageCheck);
            std::string expected = "mbr -f /dev/mmcblk0 -s 2097152 -w" + std::string(kSetLines);
            if (asked) expected += "Partition 1 is not formatted: " + std::string(c.reason) + "\n";
            EXPECT_EQ(out, expected);
            EXPECT_EQ(device.Events(), kTableEvents);
            EXPECT_EQ(device.ReadImage(0, 512), Table(2097152));
        }
    }
}

// The kernel refuses to re-read the table: what counts is whether its view of partitions 1
// and 2 (sysfs) is the table's, whether or not this step wrote sector 0. Where it is not, one
// line, -22 and no format even in factory mode; where it is, one line and the step goes on.
// A view that cannot be read counts as the table's only when sector 0 did not change.
TEST(StoragePrep, RefusedReRead) {
    if (FindTool("mkfs.fat").empty()) GTEST_SKIP() << "mkfs.fat not installed";
    enum class View { kAsStarted, kOlderTable, kUnreadable };
    struct Case {
        const char* name;
        bool tableBefore;    // sector 0 holds the step's table already
        bool otherBootCode;  // ... but one byte of its boot code differs
        View view;
        bool notInUse;
    };
    const Case cases[] = {
        {"a new table, the kernel knows no partitions", false, false, View::kAsStarted, true},
        {"the table in place, the kernel knows it", true, false, View::kAsStarted, false},
        {"the table in place, the kernel knows an older one", true, false, View::kOlderTable, true},
        {"the table in place, the view unreadable", true, false, View::kUnreadable, false},
        {"sector 0 rewritten, partitions 1 and 2 as the kernel knows them", true, true,
         View::kAsStarted, false},
    };
    const char kNotInUse[] =
        "The new partition table is not in use yet: the device must restart.\n";
    const char kGoesOn[] =
        "The partition table could not be re-read; it is unchanged, the update goes on.\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDevice device(Sectors(2097152));
        if (c.view == View::kOlderTable) {
            device.WritePartitionTable({{32, 500000}, {500032, 819200}});
            device.Restart();
        }
        std::vector<uint8_t> before(512, 0);
        if (c.tableBefore) before = Table(2097152);
        if (c.otherBootCode) before[17] = 0x5A;
        device.WriteImage(0, before.data(), before.size());
        if (c.view != View::kOlderTable) device.Restart();
        if (c.view == View::kUnreadable) {
            for (const char* f : {"start", "size"})
                for (int k = 1; k <= 2; ++k)
                    fs::remove(
                        device.Path("/sys/block/mmcblk0/mmcblk0p" + std::to_string(k) + "/" + f));
        }
        setenv("UPDATER_SIM_RRPART_FAIL", "1", 1);
        const std::string out = RunStep(device, 2097152, 1, 1, c.notInUse ? -22 : 1);
        unsetenv("UPDATER_SIM_RRPART_FAIL");
        EXPECT_EQ(out, "mbr -f /dev/mmcblk0 -s 2097152 -w" + std::string(kSetLines) +
                           (c.notInUse ? kNotInUse : kGoesOn));
        // A sector that already holds the table is not written again.
        std::string events = before == Table(2097152) ? "" : "sync\nflush /dev/mmcblk0 -> 0\n";
        events += "BLKRRPART /dev/mmcblk0 -> -1\nwait 1\n";
        if (!c.notInUse) events += std::string("sh 0\t") + kFormat + "\n";
        EXPECT_EQ(device.Events(), events);
        EXPECT_EQ(device.ReadImage(0, 512), Table(2097152));
    }
}

// The command line carries no line end: the tool's first message continues it.
TEST(StoragePrep, CommandLineRunsIntoToolOutput) {
    SimDevice device;  // the default 3862528 sectors
    const std::string out = RunStep(device, 3862528, 0);
    EXPECT_EQ(out,
              "mbr -f /dev/mmcblk0 -s 3862528 -wset mbr dpt1\nset mbr dpt2\n"
              "set mbr dpt3\nset mbr dpt4\n");
    EXPECT_EQ(device.ReadImage(0, 512), Table(3862528));
}

// A memory below 1 GiB keeps its old sector 0, and a format that was asked for still runs.
TEST(StoragePrep, SmallMemoryKeepsTableButStillFormats) {
    SimDevice device(Sectors(2097151));
    const std::vector<uint8_t> marked(512, 0xA5);
    device.WriteImage(0, marked.data(), marked.size());
    device.WriteFile(paths::kFormatFlagFile, "");

    const std::string out = RunStep(device, 2097151, 0);

    EXPECT_EQ(out.rfind("mbr -f /dev/mmcblk0 -s 2097151 -wsd size is error\n", 0), 0u) << out;
    EXPECT_EQ(device.ReadImage(0, 512), marked);
    const std::string events = device.Events();
    EXPECT_EQ(events.rfind("wait 1\nsh ", 0), 0u) << events;
    EXPECT_NE(events.find(std::string("\t") + kFormat + "\n"), std::string::npos) << events;
}

// Below 1 GiB the run writes through the partitions sector 0 holds: partition 1 or 2 over
// sector 0, the other of the two, partition 3 or 4 or the raw regions at the end is refused
// with one line and -29, before the wait and the format. Partitions 3 and 4 may overlap what
// they like, and a partition that ends where the raw regions begin, or starts past the end
// of the memory, is no overlap.
TEST(StoragePrep, APartitionOverWhatTheMemoryNeedsIsRefused) {
    const uint32_t kSectors = 1000000;
    const uint32_t kRawStart = kSectors - 47112;
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, uint32_t>> table;
        const char* line;  // nullptr: the step goes on
    };
    const Case cases[] = {
        {"partition 1 from sector 0",
         {{0, 1000}},
         "Partition 1 overlaps sector 0, which holds the "
         "partition table: nothing is written."},
        {"partitions 1 and 2 over each other",
         {{32, 1000}, {1000, 1000}},
         "Partition 1 overlaps partition 2: nothing is written."},
        {"partition 2 over partition 3",
         {{32, 1000}, {2000, 1000}, {2999, 10}},
         "Partition 2 overlaps partition 3: nothing is written."},
        {"partition 1 over partition 4",
         {{32, 1000}, {2000, 1000}, {0, 0}, {1031, 1}},
         "Partition 1 overlaps partition 4: nothing is written."},
        {"partition 2 one sector into the raw regions",
         {{32, 1000}, {2000, kRawStart - 1999}},
         "Partition 2 overlaps the raw regions at the end of the memory: nothing is written."},
        {"partition 2 past the end, cut there",
         {{32, 1000}, {kRawStart + 10, 100000}},
         "Partition 2 overlaps the raw regions at the end of the memory: nothing is written."},
        {"partition 2 up to the raw regions", {{32, 1000}, {2000, kRawStart - 2000}}, nullptr},
        {"partitions 3 and 4 over each other and the raw regions",
         {{32, 1000}, {2000, 1000}, {kRawStart - 10, 200000}, {kRawStart, 5}},
         nullptr},
        {"partition 2 starts past the end", {{32, 1000}, {kSectors, 10}}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDevice device(Sectors(kSectors));
        device.WritePartitionTable(c.table);
        const std::vector<uint8_t> before = device.ReadImage(0, 512);
        const std::string out = RunStep(device, kSectors, 1, 1, c.line ? -29 : 1);
        std::string expected = "mbr -f /dev/mmcblk0 -s 1000000 -wsd size is error\n";
        if (c.line) expected += std::string(c.line) + "\n";
        EXPECT_EQ(out, expected);
        const std::string events = device.Events();
        if (c.line) {
            EXPECT_EQ(events, "");
        } else {
            EXPECT_EQ(events.rfind("wait 1\nsh ", 0), 0u) << events;
        }
        EXPECT_EQ(device.ReadImage(0, 512), before);
    }
}

// A format command that the shell cannot run: two attempts, two waits, one error line.
TEST(StoragePrep, ReportsFormatThatCannotRun) {
    SimDevice device(Sectors(2097152));
    // Replace the stand-in (never write through it: it may be a link to a shared program).
    const std::string standIn = device.Path("bin/mkdosfs");
    fs::remove(standIn);
    device.WriteFile("bin/mkdosfs", "#!/bin/sh\nexit 127\n");
    ::chmod(standIn.c_str(), 0755);

    const std::string out = RunStep(device, 2097152, 1);

    EXPECT_EQ(out, "mbr -f /dev/mmcblk0 -s 2097152 -w" + std::string(kSetLines) + "run " + kFormat +
                       " error\n");
    const std::string failed = std::string("sh 127\t") + kFormat + "\n";
    EXPECT_EQ(device.Events(), kTableEvents + failed + "wait 1\n" + failed + "wait 1\n");
}

// After a factory run partition 1 is a FAT32 file system that the host's tools accept,
// and the format stayed inside its window.
TEST(StoragePrep, FormattedPartitionIsFat32) {
    const std::string mkfs = FindTool("mkfs.fat");
    const std::string fsck = FindTool("fsck.fat");
    const std::string minfo = FindTool("minfo");
    const std::string mdir = FindTool("mdir");
    if (mkfs.empty() || (fsck.empty() && minfo.empty())) {
        GTEST_SKIP() << "mkfs.fat and fsck.fat or mtools not installed";
    }
    const uint64_t start = 32, length = 868320;  // partition 1 of a 1 GiB memory
    SimDevice device(Sectors(2097152));
    const std::vector<uint8_t> marker(512, 0x5A);
    device.WriteImage((start + length) * 512, marker.data(), marker.size());

    RunStep(device, 2097152, 1);

    ASSERT_NE(device.Events().find(std::string("sh 0\t") + kFormat), std::string::npos)
        << device.Events();
    EXPECT_EQ(device.ReadImage(0, 512), Table(2097152));
    EXPECT_EQ(device.ReadImage((start + length) * 512, 512), marker);
    const std::vector<uint8_t> boot = device.ReadImage(start * 512, 512);
    EXPECT_EQ(std::string(boot.begin() + 82, boot.begin() + 90), "FAT32   ");

    const std::string image = device.Path("/dev/mmcblk0");
    if (!fsck.empty()) {
        const std::string copy = device.Path("p1.img");
        ASSERT_TRUE(CopySparse(image, start * 512, length * 512, copy));
        const RunResult r = RunProgram({fsck, "-n", copy});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        fs::remove(copy);
    }
    if (!minfo.empty()) {
        const std::string at = image + "@@" + std::to_string(start * 512);
        const std::map<std::string, std::string> env = {{"MTOOLS_SKIP_CHECK", "1"}};
        const RunResult info = RunProgram({minfo, "-i", at}, env);
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_NE(info.out.find("FAT32"), std::string::npos) << info.out;
        if (!mdir.empty()) {
            const RunResult dir = RunProgram({mdir, "-i", at, "::"}, env);
            EXPECT_EQ(dir.status, 0) << dir.err;
        }
    }
}
