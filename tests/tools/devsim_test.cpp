// devsim create, status and boot, and the stand-in commands of a new device.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "nlohmann/json.hpp"
#include "package/package_builder.h"
#include "package/signature.h"
#include "platform/sim/events.h"
#include "tests/support/region_layout.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_images.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Json = nlohmann::json;

// Asks the kernel with the real user's permissions, so a path that does not exist and a file
// without execute permission both give false. A directory the user may search passes as well,
// because X_OK means search permission there.
bool Executable(const std::string& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

// Searches a fixed list of directories in order instead of PATH, since tools such as mkfs.fat and
// fsck.fat often sit in an sbin directory that an ordinary user's PATH leaves out. The first hit
// wins. An empty string means the tool is not installed, and callers use it to skip the checks
// that need it.
std::string FindHostTool(const char* name) {
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin", "/usr/local/bin"}) {
        std::string p = std::string(dir) + "/" + name;
        if (Executable(p)) return p;
    }
    return std::string();
}

// Creates one device with the defaults and one with every size option set, and reads the results
// from the host's file system instead of asking devsim about its own work.
TEST(DevsimCreate, MakesTheWholeLayout) {
    std::string base = MakeTempDir();
    // This path does not exist yet: create has to make the directory itself as well as what goes
    // in it.
    std::string root = base + "/dev1";
    RunResult r = RunProgram({DEVSIM_BIN, "create", root});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "created a simulated device in " + root +
                         ": 3862528 sectors, panel 600x800 at 16 bpp\n");
    struct stat st;
    ASSERT_EQ(::stat((root + "/dev/mmcblk0").c_str(), &st), 0);
    // 3862528 sectors of 512 bytes are 1977614336 bytes. This is the apparent size; the next check
    // looks at the space the file really takes.
    EXPECT_EQ(st.st_size, 3862528LL * 512);
    // On Linux st_blocks counts units of 512 bytes whatever the file system's block size is, hence
    // the factor. Staying under 1 MiB for an image of almost 2 GB means the sectors nobody wrote
    // are holes. An image filled with real zeros would fail here and make every test that creates
    // a device slow.
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the image is sparse";
    std::string fb = ReadHostFile(root + "/dev/fb0");
    // 600 x 800 pixels at 2 bytes each (16 bpp) make 960000 bytes, each of them 0xFF on a new
    // device.
    EXPECT_EQ(fb, std::string(960000, '\xFF'));
    // The exact bytes count here, down to the newline: the size and geometry files end in one,
    // while the reboot flag is a bare "0". The LED's brightness starts empty, which is the state
    // devsim status reports as "not set", and the event log exists from the start with nothing in
    // it.
    struct {
        const char* file;
        const char* content;
    } files[] = {
        {"/sys/block/mmcblk0/size", "3862528\n"},
        {"/sys/class/graphics/fb0/virtual_size", "600,800\n"},
        {"/sys/class/graphics/fb0/bits_per_pixel", "16\n"},
        {"/sys/class/misc/reboot-flag/reboot", "0"},
        {"/sys/devices/platform/nelko-leds/leds/axp192-led-classdev/brightness", ""},
        {"/sim/events.log", ""},
    };
    for (const auto& f : files) {
        EXPECT_TRUE(std::filesystem::is_regular_file(root + f.file)) << f.file;
        EXPECT_EQ(ReadHostFile(root + f.file), f.content) << f.file;
    }
    EXPECT_TRUE(std::filesystem::is_directory(root + "/mnt/updatesd"));
    EXPECT_TRUE(std::filesystem::is_empty(root + "/mnt/updatesd"));
    // These are the commands other tests reach by putting the device's bin directory first in
    // PATH, so they must be executable files under these exact names. Comparing rfind(text, 0)
    // with 0 is the "starts with" test used all through these tests.
    for (const char* tool : {"reboot", "mkdosfs", "update-wf"}) {
        std::string p = root + "/bin/" + tool;
        EXPECT_TRUE(Executable(p)) << tool;
        EXPECT_EQ(ReadHostFile(p).rfind("#!/bin/sh\n", 0), 0u) << tool << " is a shell script";
    }
    // Options, and a second create over a device refused.
    std::string other = base + "/dev2";
    // Both ways of writing an option are used, a separate word for --sectors and --bpp and an
    // equals sign for --panel. At 8 bpp a pixel is one byte, so the 16x8 panel needs 128 bytes.
    r = RunProgram(
        {DEVSIM_BIN, "create", other, "--sectors", "47112", "--panel=16x8", "--bpp", "8"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::filesystem::file_size(other + "/dev/mmcblk0"), 47112u * 512);
    EXPECT_EQ(std::filesystem::file_size(other + "/dev/fb0"), 16u * 8);
    EXPECT_EQ(ReadHostFile(other + "/sys/class/graphics/fb0/virtual_size"), "16,8\n");
    EXPECT_EQ(ReadHostFile(other + "/sys/class/graphics/fb0/bits_per_pixel"), "8\n");
    // The refusal depends on what the directory holds, not on the options: the same path was
    // accepted a moment ago when it did not exist.
    r = RunProgram({DEVSIM_BIN, "create", other});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("already holds a simulated device"), std::string::npos) << r.err;
    std::filesystem::remove_all(base);
}

TEST(DevsimCreate, RefusesBadArgumentsAndCreatesNothing) {
    std::string base = MakeTempDir();
    std::string root = base + "/d";
    // Each entry breaks one rule: no directory at all, a count of zero, trailing characters after
    // a number, 4294967296 (2^32, one more than 32 bits hold), an option without its value, a
    // panel without a height, a panel of zero width, a depth devsim does not take, an unknown
    // option, two directories, and a directory name with a space in it.
    std::vector<std::vector<std::string>> cases = {
        {},
        {root, "--sectors", "0"},
        {root, "--sectors", "12x"},
        {root, "--sectors", "4294967296"},
        {root, "--sectors"},
        {root, "--panel", "600"},
        {root, "--panel", "0x800"},
        {root, "--bpp", "12"},
        {root, "--colour"},
        {root, base + "/e"},
        {base + "/bad name"},
    };
    // The loop copies each entry because the program and the verb are inserted in front of it.
    for (auto args : cases) {
        args.insert(args.begin(), {DEVSIM_BIN, "create"});
        RunResult r = RunProgram(args);
        // After the insertion args[2] is the first word of the case itself. The empty case has
        // just two elements, so the sizes are tested before anything is indexed.
        SCOPED_TRACE(args.size() > 2 ? args[2] + " " + (args.size() > 3 ? args[3] : "") : "");
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("devsim create: ", 0), 0u) << r.err;
        // Counting newlines holds the message to one line: usage text printed after the error
        // would raise the count above 1.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(std::filesystem::exists(root + "/dev"));
    }
    // A request for help is no error, so unlike the refusals above it ends with status 0.
    EXPECT_EQ(RunProgram({DEVSIM_BIN, "create", "--help"}).status, 0);
    std::filesystem::remove_all(base);
}

// Every verb refuses a bad command line the same way: one line on standard error, nothing
// on standard output, status 2.
TEST(Devsim, EveryVerbRefusesBadArgumentsWithOneLine) {
    // Sixty-four sectors make an image of 32 KiB. No case here gets as far as using the memory, so
    // the size has no other meaning.
    DeviceOptions o;
    o.sectors = 64;
    SimDevice dev(o);
    const std::string missing = dev.Path("no-such-device");
    // Taken together the entries cover no verb, an unknown verb, a path that holds no device, an
    // option the verb does not know, an option without its value and one operand too many. A new
    // verb needs rows here as well as a place in the list of verbs further down.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frob"},
        {"create", dev.root()},  // already a device
        {"status", missing},
        {"status", dev.root(), "--all"},
        {"show", missing},
        {"show", dev.root(), "-o"},
        {"show", dev.root(), "--png"},
        {"boot", missing, "p.pkg"},
        {"report", missing},
        {"report", dev.root(), "-o"},
        {"report", dev.root(), dev.root()},
        {"mbr"},
        {"mbr", "-f", "/dev/null", "-s", "3862528", "-w"},
    };
    for (std::vector<std::string> args : cases) {
        std::string shown;
        for (const std::string& a : args) shown += " " + a;
        // Puts the whole command line in the failure text, so a failing row can be rerun by hand
        // from the report.
        SCOPED_TRACE("devsim" + shown);
        args.insert(args.begin(), DEVSIM_BIN);
        RunResult r = RunProgram(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // The check stops at "devsim" without a verb because the first two cases have no valid
        // verb the message could name.
        EXPECT_EQ(r.err.rfind("devsim", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // The general help is fetched once and then searched for each verb's usage line, so the two
    // texts cannot drift apart unnoticed.
    const std::string help = RunProgram({DEVSIM_BIN, "--help"}).out;
    for (const char* verb : {"create", "boot", "start", "status", "show", "report", "mbr"}) {
        RunResult r = RunProgram({DEVSIM_BIN, verb, "--help"});
        EXPECT_EQ(r.status, 0) << verb;
        EXPECT_EQ(r.out.rfind(std::string("usage: devsim ") + verb, 0), 0u) << r.out;
        // devsim --help shows each verb's own usage line (mbr's options are its tool's).
        if (std::string(verb) == "mbr") continue;
        // "usage: devsim " is 14 characters long, so this cuts it off and keeps the rest of the
        // first line, which begins with the verb. The same 14 is taken from the newline's position
        // to turn it into a length.
        const std::string usage = r.out.substr(14, r.out.find('\n') - 14);
        // In the general help a usage line starts a line of its own after two spaces. What follows
        // depends on its length: over 50 characters the line ends there, and up to 50 a space
        // follows on the same line. Moving that limit in devsim's help means moving the 50 here.
        EXPECT_NE(help.find("\n  " + usage + (usage.size() > 50 ? "\n" : " ")), std::string::npos)
            << usage << "\n"
            << help;
    }
    // -w and -r take no value; the help must not say they do.
    EXPECT_EQ(RunProgram({DEVSIM_BIN, "mbr", "--help"}).out.find("-w X"), std::string::npos);
}

// A memory the updater or the partition-table tool refuses is still made (to try the
// refusal on), with a note of what a run on it will do.
TEST(DevsimCreate, SaysWhatARunOnASmallMemoryDoes) {
    const std::string base = MakeTempDir();
    // The rows stand on both sides of two limits. 47111 is one below the updater's minimum, 47112
    // just meets it but is far below the table tool's, 2097151 is one below that tool's, and
    // 2097152 sectors (1 GiB) satisfy both. The first row is under both limits and yet gets one
    // note, the updater's.
    const struct {
        const char* sectors;
        const char* note;
    } cases[] = {
        {"47111", "the updater refuses a memory of 47111 sectors"},
        {"47112", "the partition-table tool refuses fewer than 2097152 sectors"},
        {"2097151", "the partition-table tool refuses fewer than 2097152 sectors"},
        {"2097152", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sectors);
        const std::string root = base + "/d" + c.sectors;
        RunResult r = RunProgram({DEVSIM_BIN, "create", root, "--sectors", c.sectors});
        // A note is not a refusal: the status stays 0 and the image is there, whichever row it is.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(std::filesystem::exists(root + "/dev/mmcblk0"));
        // A null note stands for a memory that needs no remark, so standard error has to be
        // completely empty.
        if (c.note == nullptr) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.err.rfind(std::string("devsim create: note: ") + c.note, 0), 0u) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
    }
    std::filesystem::remove_all(base);
}

// The mkdosfs stand-in formats exactly its partition inside the image, with nothing else.
TEST(DevsimStandIns, MkdosfsFormatsOnlyAPartitionOfTheDevice) {
    // The device's mkdosfs hands the work to the host's mkfs.fat, so without that program there is
    // nothing to test. The test is then skipped, not failed.
    if (FindHostTool("mkfs.fat").empty()) GTEST_SKIP() << "mkfs.fat is not installed";
    DeviceOptions o;
    o.sectors = 131072;
    SimDevice dev(o);
    // Partition 1 covers sectors 32 to 100031. The table's second entry starts right behind it
    // with length 0, which makes it an empty partition; it serves further down as a target that
    // has to be refused.
    const uint32_t start = 32, length = 100000;
    dev.WritePartitionTable({{start, length}, {start + length, 0}});
    // The markers lie in sectors 31 and 100032, the last one before the partition and the first
    // one after it. A format that starts too early or runs too long overwrites one of them.
    const std::vector<uint8_t> marker(512, 0x5C);
    dev.WriteImage(31 * 512, marker.data(), 512);
    dev.WriteImage(uint64_t(start + length) * 512, marker.data(), 512);
    const std::map<std::string, std::string> env = {
        {"PATH", dev.root() + "/bin:/usr/local/bin:/usr/bin:/bin"},
        {"UPDATER_SIM_ROOT", dev.root()}};
    // Kept without the partition's number, so that "1", "2", "5" and "1x" can each be added where
    // they are needed.
    const std::string p = dev.Path("/dev/mmcblk0p");

    // Running it through a shell makes the name mkdosfs resolve by PATH, and the device's bin
    // directory comes first there. UPDATER_SIM_ROOT tells the script which device it belongs to.
    RunResult r = RunProgram({"sh", "-c", "mkdosfs -F 32 " + p + "1"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "") << "stand-ins write nothing to the console";
    // Nor mkfs.fat's version banner on every format, nor its warning that the image is larger
    // than the partition.
    EXPECT_EQ(r.err, "");
    // The image keeps its 131072 sectors. Formatting may neither cut the file at the end of the
    // partition nor make it longer.
    EXPECT_EQ(std::filesystem::file_size(dev.Path("/dev/mmcblk0")), 131072u * 512);
    EXPECT_EQ(dev.ReadImage(31 * 512, 512), marker);
    EXPECT_EQ(dev.ReadImage(uint64_t(start + length) * 512, 512), marker);
    // The partition's own first sector, at byte 32 * 512 = 16384 of the image, is where a FAT file
    // system keeps its boot sector.
    std::vector<uint8_t> boot = dev.ReadImage(uint64_t(start) * 512, 512);
    // On FAT32 the eight bytes from offset 82 hold the type's name padded with spaces. A smaller
    // FAT variant would keep its name at another offset, so this also shows that -F 32 took
    // effect.
    EXPECT_EQ(std::string(boot.begin() + 82, boot.begin() + 90), "FAT32   ");
    // Hidden sectors = the partition's start, total sectors = its length.
    EXPECT_EQ(boot[28] | boot[29] << 8 | boot[30] << 16 | boot[31] << 24, int(start));
    // The fields are 32 bits wide with the low byte first: 100000 is 0x186A0, stored as A0 86 01
    // 00. A format that took its size from the file would give 131040 or 131072 here instead.
    EXPECT_EQ(boot[32] | boot[33] << 8 | boot[34] << 16 | boot[35] << 24, int(length));

    std::string fsck = FindHostTool("fsck.fat");
    // The check by fsck.fat is an extra that runs where the tool exists. The partition is copied
    // to a file of its own because the tool expects the file system at byte 0, and -n makes it
    // look without repairing.
    if (!fsck.empty()) {
        std::string copy = dev.Path("p1.img");
        std::vector<uint8_t> bytes = dev.ReadImage(uint64_t(start) * 512, uint64_t(length) * 512);
        WriteHostFile(copy, std::string(bytes.begin(), bytes.end()));
        RunResult c = RunProgram({fsck, "-n", copy});
        EXPECT_EQ(c.status, 0) << c.out << c.err;
    }
    std::string mdir = FindHostTool("mdir");
    if (!mdir.empty()) {
        // mtools can read a file system inside a larger file when "@@" and a byte offset follow
        // the name, here 32 * 512 = 16384. That tests the format in place, without copying it out
        // as for fsck.fat.
        RunResult m = RunProgram(
            {mdir, "-i", dev.Path("/dev/mmcblk0") + "@@" + std::to_string(start * 512), "::"},
            {{"MTOOLS_SKIP_CHECK", "1"}});
        EXPECT_EQ(m.status, 0) << m.out << m.err;
    }

    // Anything but a partition of this device is refused before mkfs.fat runs.
    const std::vector<uint8_t> before = dev.ReadImage(0, 64 * 1024);
    // In order: a partition of another disk, the empty second partition, a number beyond the four
    // of the table, a valid name with a character too many, the whole memory instead of a
    // partition, and a relative path that does not begin at the device's root.
    for (std::string target : {std::string("/dev/sda1"), p + "2", p + "5", p + "1x",
                               dev.Path("/dev/mmcblk0"), std::string("../mmcblk0p1")}) {
        // The single quotes hand each target to the script as one word, exactly as written.
        RunResult bad = RunProgram({"sh", "-c", "mkdosfs -F 32 '" + target + "'"}, env);
        EXPECT_EQ(bad.status, 1) << target;
        EXPECT_NE(bad.err.find("mkdosfs (simulated): "), std::string::npos) << bad.err;
    }
    // mkfs.fat's own warnings still reach stderr: a partition too small for a proper FAT32.
    SimDevice small(o);
    // A FAT32 file system needs at least 65525 clusters, and 2000 sectors cannot hold that many
    // even at one sector per cluster. mkfs.fat warns about it but formats all the same, hence the
    // status 0 below.
    small.WritePartitionTable({{32, 2000}});
    const std::map<std::string, std::string> smallEnv = {
        {"PATH", small.root() + "/bin:/usr/local/bin:/usr/bin:/bin"},
        {"UPDATER_SIM_ROOT", small.root()}};
    RunResult warned =
        RunProgram({"sh", "-c", "mkdosfs -F 32 " + small.Path("/dev/mmcblk0p") + "1"}, smallEnv);
    EXPECT_EQ(warned.status, 0) << warned.err;
    EXPECT_EQ(warned.out, "");
    // The two checks belong together: the warning has to come through while the version banner is
    // held back. Dropping the tool's whole standard error would satisfy the second check and fail
    // the first.
    EXPECT_NE(warned.err.find("Number of clusters"), std::string::npos) << warned.err;
    EXPECT_EQ(warned.err.find("mkfs.fat 4"), std::string::npos) << warned.err;

    // Partition 1 is a good target, so the refusal here comes from the missing "-F 32".
    RunResult usage = RunProgram({"sh", "-c", "mkdosfs " + p + "1"}, env);
    EXPECT_EQ(usage.status, 1);
    // The first 64 KiB cover the table, the marker in sector 31 and the start of partition 1 with
    // its boot sector. Comparing them with the copy taken before the refusals shows that none of
    // the refused calls wrote there.
    EXPECT_EQ(dev.ReadImage(0, 64 * 1024), before);
}

TEST(DevsimStatus, ReportsWhatTheDeviceHolds) {
    DeviceOptions o;
    // With 47112 sectors the version block lies at 47112 - 2053 = 45059, the number both reports
    // below print.
    o.sectors = 47112;
    SimDevice dev(o);
    // The first two lines are the same before and after the memory is filled, so both expected
    // texts start from this string.
    const std::string header = "device: " + dev.root() + "\nbuilt-in memory: 47112 sectors\n";
    RunResult r = RunProgram({DEVSIM_BIN, "status", dev.root()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The whole output is compared, so the order of the lines and the wording for each absent item
    // are fixed by this test.
    EXPECT_EQ(r.out, header +
                         "info block: absent (version block at sector 45059)\n"
                         "project: (none)\n"
                         "serial number: none\n"
                         "rollback floor: no floor record\n"
                         "partition table: none\n"
                         "reboot flag: 0 (clear)\n"
                         "LED: not set\n");

    // A hand-made info block: version slots, OEM record and one serial byte.
    uint8_t versions[64] = {};
    // One version for each of the eight slots, in the order of layout::kRegions. The -1 shows that
    // versions are signed, and 20240101 needs all four bytes, so a reader that takes fewer is
    // caught.
    const int32_t values[] = {7, 2, 3, 4, 5, 6, -1, 20240101};
    // A slot is eight bytes: a tag of up to four characters and then the version with its low byte
    // first. Shorter tags such as "kn" keep zeros behind them from the cleared array. 20240101 is
    // 0x0134D6E5 and is stored as E5 D6 34 01. The cast to uint32_t makes the shift of -1 well
    // defined and gives four times FF.
    for (int k = 0; k < 8; ++k) {
        std::memcpy(versions + 8 * k, layout::kRegions[k].tag,
                    std::strlen(layout::kRegions[k].tag));
        for (int i = 0; i < 4; ++i) versions[8 * k + 4 + i] = uint8_t(uint32_t(values[k]) >> 8 * i);
    }
    versions[8 * 5 + 2] = 'X';  // a slot whose tag is not the kind's
    dev.WriteImage(uint64_t(47112 - 2053) * 512, versions, sizeof versions);
    const char oem[] = "\x01\x02\x03\x04PRJ-7";
    // sizeof includes the closing zero byte, so ten bytes are written: four that are not part of
    // the project's name, "PRJ-7" and its terminator. The record starts at sector 45056.
    dev.WriteImage(uint64_t(47112 - 2056) * 512, oem, sizeof oem);
    // This sets the last of the serial number's 128 bytes and leaves the others zero. The report
    // has to look at the whole range to call the number present.
    dev.WriteImage(uint64_t(47112 - 2054) * 512 + 127, "\x01", 1);
    // The second entry is empty by its length of 0 and the fourth because it is not given at all.
    // Both have to read "empty" in the report.
    dev.WritePartitionTable({{32, 100}, {132, 0}, {200, 50}});
    // Flag and brightness are written with a newline here, as a shell's echo would leave them,
    // while a new device holds "0" without one. The report shows the bare values "1" and "6" all
    // the same.
    dev.WriteFile("/sys/class/misc/reboot-flag/reboot", "1\n");
    dev.WriteFile("/sys/devices/platform/nelko-leds/leds/axp192-led-classdev/brightness", "6\n");
    r = RunProgram({DEVSIM_BIN, "status", dev.root()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, header +
                         "info block: present (version block at sector 45059)\n"
                         "recorded versions:\n"
                         "  boot  7\n"
                         "  hard  2\n"
                         "  oem   3\n"
                         "  rckn  4\n"
                         "  rcfs  5\n"
                         "  kn    6  (slot tagged 'knX')\n"
                         "  logo  -1\n"
                         "  fs    20240101\n"
                         "project: PRJ-7\n"
                         "serial number: present\n"
                         "rollback floor: no floor record\n"
                         "partition table:\n"
                         "  p1: start 32, 100 sectors, type 0x83\n"
                         "  p2: empty\n"
                         "  p3: start 200, 50 sectors, type 0x83\n"
                         "  p4: empty\n"
                         "reboot flag: 1 (set)\n"
                         "LED: flashing 4 Hz (6)\n");

    // --json: the same facts as one object, nothing else on standard output.
    r = RunProgram({DEVSIM_BIN, "status", dev.root(), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The object is written out by hand, so every key, null and number type is fixed by this test.
    // The partition type is 131, the decimal form of the 0x83 in the text report, and the missing
    // floor record becomes null instead of a phrase.
    Json expected = Json::parse(R"({
      "device": "", "memory": {"sectors": 47112, "from_image": false},
      "info_block": "present", "version_block_sector": 45059,
      "versions": [{"kind": "boot", "version": 7, "slot_tag": "boot"},
                   {"kind": "hard", "version": 2, "slot_tag": "hard"},
                   {"kind": "oem", "version": 3, "slot_tag": "oem"},
                   {"kind": "rckn", "version": 4, "slot_tag": "rckn"},
                   {"kind": "rcfs", "version": 5, "slot_tag": "rcfs"},
                   {"kind": "kn", "version": 6, "slot_tag": "knX"},
                   {"kind": "logo", "version": -1, "slot_tag": "logo"},
                   {"kind": "fs", "version": 20240101, "slot_tag": "fs"}],
      "project": "PRJ-7", "serial_number": true, "rollback_floor": null,
      "partition_table": [{"partition": 1, "start": 32, "sectors": 100, "type": 131},
                          {"partition": 2, "empty": true},
                          {"partition": 3, "start": 200, "sectors": 50, "type": 131},
                          {"partition": 4, "empty": true}],
      "kernel_partitions": null, "reboot_flag": {"value": "1", "set": true},
      "led": {"mode": "flashing 4 Hz", "value": "6"}})");
    // The device's path is a temporary directory that differs on each run, so it is filled in
    // afterwards.
    expected["device"] = dev.root();
    // Comparing parsed values leaves the order of keys and the spacing free. Anything printed
    // beside the one object would make the parse throw and the test fail.
    EXPECT_EQ(Json::parse(r.out), expected) << r.out;

    EXPECT_EQ(RunProgram({DEVSIM_BIN, "status"}).status, 2);
    // The directory exists but holds no device. It is refused with the same status as a missing
    // argument.
    EXPECT_EQ(RunProgram({DEVSIM_BIN, "status", dev.Path("mnt")}).status, 2);
}

// devsim boot driven by a stand-in updater that leaves what a real run would.
class DevsimBoot : public testing::Test {
protected:
    // body: shell lines run with $n = the run's number (1, 2, ...), $R = the root.
    RunResult Boot(const std::string& body, std::vector<std::string> args,
                   const std::map<std::string, std::string>& extraEnv = {}) {
        // Writes the script afresh on each call. Its opening lines add 1 to the number in
        // $R/count, taking a missing file as 0, and that file outlives both a run and a call. A
        // test that wants $n to start at 1 again has to remove it first. The echoed "run $n: $*"
        // leaves the arguments devsim passed in the console log.
        std::string script = dev_.Path("fake-updater");
        WriteHostFile(script,
                      "#!/bin/sh\n"
                      "R=$UPDATER_SIM_ROOT\n"
                      "n=$(( $(cat \"$R/count\" 2>/dev/null || echo 0) + 1 )); echo $n > "
                      "\"$R/count\"\n"
                      "flag=\"$R/sys/class/misc/reboot-flag/reboot\"\n"
                      "led=\"$R/sys/devices/platform/nelko-leds/leds/axp192-led-classdev/"
                      "brightness\"\n"
                      "ev=\"$R/sim/events.log\"\n"
                      "echo \"run $n: $*\"\n" +
                          body);
        ::chmod(script.c_str(), 0755);
        // The emulator prefix is cleared because the program started here is a shell script, which
        // an emulator for the built programs could not run.
        std::map<std::string, std::string> env = {{"UPDATER_BIN", script},
                                                  {"UPDATER_EXEC_WRAPPER", ""}};
        // Applied after the defaults, so a test can replace either of them.
        for (const auto& kv : extraEnv) env[kv.first] = kv.second;
        // The verb and the device go in front. The caller's args therefore begin with boot's own
        // options, if there are any, and end with the package.
        args.insert(args.begin(), {DEVSIM_BIN, "boot", dev_.root()});
        return RunProgram(args, env);
    }
    // What the device records and the package carries after a good run: kn 5, fs 7.
    void Versions(int32_t kn) {
        // Builds a version block with just two slots different from zero: kn as asked for and fs
        // at 7. The package written below carries kn 5 and fs 7 whatever the argument is, so
        // Versions(5) gives a device that matches its package and Versions(4) one that does not.
        uint8_t block[64] = {};
        const int32_t values[] = {0, 0, 0, 0, 0, kn, 0, 7};
        for (int k = 0; k < 8; ++k) {
            std::memcpy(block + 8 * k, layout::kRegions[k].tag,
                        std::strlen(layout::kRegions[k].tag));
            for (int i = 0; i < 4; ++i)
                block[8 * k + 4 + i] = uint8_t(uint32_t(values[k]) >> 8 * i);
        }
        dev_.WriteImage(uint64_t(kSectors - 2053) * 512, block, sizeof block);
        // And a boot loader: the board starts what the memory holds.
        dev_.WriteImage(layout::RegionStart(layout::kBoot, kSectors), "\x5a", 1);
        dev_.WriteFile(
            "/mnt/updatesd/p.pkg",
            pkgbuild::ToString(pkgbuild::BuildPackage({{"kn", 5, {1, 2, 3}}, {"fs", 7, {4}}})));
    }
    // The smallest memory the updater accepts, and too small for the partition-table tool.
    static constexpr uint32_t kSectors = 47112;
    // An entry for a shell command in the event log: "sh", the command's exit status, a tab and
    // the command. The backslashes are doubled so that the script's printf turns them into the tab
    // and the newline. With a status other than 0 the same line means a reboot that failed.
    const char* kReboot = "printf 'sh 0\\treboot\\n' >> \"$ev\"\n";
    // The line a run leaves at its one way out: its code and the step it was in.
    static std::string End(int code, const char* step) {
        // End(3, "versions") gives a shell line that appends "end 3 versions" to the event log. It
        // records the end without ending anything, so a body still needs its own exit where the
        // status matters.
        return "printf 'end " + std::to_string(code) + " " + step + "\\n' >> \"$ev\"\n";
    }
    // The console lines a real run prints on its way (the updater's header, the memory, the
    // package read) and at its end.
    const std::string kStart =
        "echo \"updateFile : $2\"\necho '[Built-in Memory]'\necho '...read end...'\n";
    const std::string kEnd = "echo '------               The End         ---------'\n";
    // The lambda fills in the options one at a time, because the member has to be initialised in a
    // single expression. GoogleTest builds a new fixture for each test, so the device is new for a
    // test but shared by all Boot calls inside it.
    SimDevice dev_{[] {
        DeviceOptions o;
        o.sectors = kSectors;
        o.width = 8;
        o.height = 4;
        return o;
    }()};
};

TEST_F(DevsimBoot, RunsAgainAfterAMidWayReboot) {
    Versions(5);
    // Run 1 sets the flag and ends with code 3, so devsim must start the script again. Run 2
    // clears the flag, sets the LED to 5 and ends with code 1. Each run also logs a wait of one
    // second, which adds up to the 2 s in the expected output.
    const std::string body =
        kStart +
        "echo \"instant=$UPDATER_SIM_INSTANT cut=$UPDATER_SIM_POWER_CUT\"\n"
        "echo 'wait 1' >> \"$ev\"\n"
        "if [ $n = 1 ]; then printf 1 > \"$flag\"; else printf 0 > \"$flag\"; echo 5 > \"$led\"; "
        "fi\n"
        "[ $n = 2 ] && echo '------               The End         ---------'\n" +
        kReboot + "[ $n = 1 ] && " + End(3, "versions") + "[ $n = 1 ] && exit 0\n" + End(1, "end") +
        "exit 1\n";
    RunResult r = Boot(body, {"/mnt/updatesd/p.pkg"}, {{"UPDATER_SIM_POWER_CUT", "99"}});
    EXPECT_EQ(r.status, 0) << r.err;
    // Run 2 leaves with exit status 1 and is still a success: the verdict comes from its end line
    // and from the versions on the device, not from the exit status.
    EXPECT_EQ(r.out,
              "run 1: exit 0, rebooted, reboot flag 1: update continues [sim/console-1.log]\n"
              "run 2: exit 1, rebooted, reboot flag 0 [sim/console-2.log]\n"
              "waits recorded in sim/events.log, not slept: 2 s (--real-waits sleeps them)\n"
              "update over after 2 runs: device rebooted into its system, which runs boot 0, "
              "hard 0, oem 0, rckn 0, rcfs 0, kn 5, logo 0, fs 7, every kind of the package "
              "current; the LED flashed slowly (1 Hz) until that reboot: a finished update, not "
              "one still running\n");
    // The waits are skipped for every run; the faults reach every run unchanged.
    EXPECT_NE(dev_.ReadFile("sim/console-1.log").find("instant=1 cut=99\n"), std::string::npos);
    // The 0 in front of the package is the argument devsim adds when --factory is not given.
    EXPECT_NE(dev_.ReadFile("sim/console-2.log").find("run 2: 0 /mnt/updatesd/p.pkg\n"),
              std::string::npos);
    // Consoles count on across invocations; --real-waits leaves the waits to be slept, and a
    // run that failed on the way is told even when the device went on.
    ::unlink(dev_.Path("count").c_str());
    // With the count removed $n is 1 again, while the logs go on at 3 and 4 because devsim numbers
    // them by what the device already holds. The caller sets UPDATER_SIM_INSTANT to 1 on purpose:
    // --real-waits has to take it away, so the script sees it empty.
    r = Boot(kStart +
                 "echo \"instant=$UPDATER_SIM_INSTANT\"\n"
                 "if [ $n = 1 ]; then printf 1 > \"$flag\"; " +
                 End(-21, "versions") + "else printf 0 > \"$flag\"; echo 5 > \"$led\"; " +
                 End(1, "end") + kEnd + "fi\n" + kReboot,
             {"--real-waits", "/mnt/updatesd/p.pkg"}, {{"UPDATER_SIM_INSTANT", "1"}});
    EXPECT_EQ(r.status, 0) << r.err;
    // Cuts the output in front of the verdict, so this compares the lines about the runs and
    // nothing after them. The failure in run 1 is told although the status of the whole is 0.
    EXPECT_EQ(r.out.substr(0, r.out.find("update over")),
              "run 1: exit 0, rebooted, reboot flag 1: update continues [sim/console-3.log]\n"
              "run 1 ended: update failed: the version block could not be written (-21)\n"
              "run 2: exit 0, rebooted, reboot flag 0 [sim/console-4.log]\n");
    EXPECT_NE(dev_.ReadFile("sim/console-3.log").find("instant=\n"), std::string::npos);
}

// Every ending devsim boot tells apart, one run each, from the end line a stand-in leaves
// (tests/tools of the real updater end it in every way it can: RealRunsEndAsTheyTell). The
// updater's exit status is 1 at both ends, so the stand-in exits 1 unless the case is about
// the status.
TEST_F(DevsimBoot, TheLastLineNamesWhatHappened) {
    // A run killed by a power cut leaves no end line. This heading is then the one thing in its
    // console that says the kernel was being written, and the cases below expect "in the kernel"
    // from it.
    const std::string heading = "echo '[ Kernel  ]'\n";
    // Used by cases that end with a reboot and want the flag written by the run itself. Others
    // rely on the loop below, which resets it to 0. A reboot with the flag at 1 would start a
    // second run.
    const std::string flag0 = "printf 0 > \"$flag\"\n";
    // body is what the run does after the script's opening lines, factory adds --factory, and
    // status is what devsim itself must return. last is compared as a prefix of the last line, so
    // a case may stop as soon as its own part of the sentence is covered.
    struct Case {
        std::string body;
        bool factory;
        int status;
        std::string last;
    } cases[] = {
        {kStart + kEnd + "echo 3 > \"$led\"\n" + End(1, "end") + "exit 1\n", true, 0,
         "LED lit: factory update succeeded (lit steadily means success); the device holds "
         "boot 0, hard 0, oem 0, rckn 0, rcfs 0, kn 5, logo 0, fs 7, every kind of the package "
         "current"},
        {kStart + heading + "echo 6 > \"$led\"\n" + End(-16, "kn"), true, 1,
         "update failed: read-back mismatch in the kernel (-16); the LED flashes fast (4 Hz): "
         "the factory update failed"},
        {kStart + heading + "printf 'power cut at write 5\\n' >> \"$ev\"\nkill -9 $$\n", false, 1,
         "update interrupted: power cut at write 5 in the kernel; reboot flag 0: a real board "
         "starts its system"},
        // The images a run began and did not finish decide what a real board starts.
        {kStart + heading +
             "printf 'image kn begin\\npower cut at write 5\\n' >> \"$ev\"\nkill -9 $$\n",
         false, 1,
         "update interrupted: power cut at write 5 in the kernel; unfinished: the kernel; reboot "
         "flag 0: a real board starts a torn system: the kernel unfinished"},
        {kStart + "echo '[ Boot ]'\n" +
             "printf 'image boot begin\\npower cut at write 2\\n' >> \"$ev\"\nkill -9 $$\n",
         false, 1,
         "update interrupted: power cut at write 2 in the boot loader; unfinished: the boot "
         "loader; reboot flag 0: a real board starts nothing: its boot loader is unfinished"},
        {kStart +
             "printf 1 > \"$flag\"\nprintf 'power cut after write 9\\n' >> \"$ev\"\nkill -9 $$\n",
         false, 1,
         "update interrupted: power cut after write 9 before the first image; reboot flag 1: "
         "the next start runs the update again"},
        {kStart + "kill -SEGV $$\n", false, 1, "update interrupted: run 1 was killed by signal 11"},
        {"echo 'updater: UPDATER_SIM_ROOT ...' >&2\nexit 2\n", false, 1,
         "update not started: the updater stopped before its first line (exit 2: it refused "
         "its arguments, see its message above)"},
        {kStart + kEnd + "echo 5 > \"$led\"\n" + End(1, "end") + "exit 0\n", false, 1,
         "updater ended without a reboot (exit 0, LED flashing 1 Hz): device stays in the "
         "update environment"},
        // A reboot command that failed is no reboot.
        {kStart + kEnd + "printf 'sh 1\\treboot\\n' >> \"$ev\"\n" + End(1, "end"), false, 1,
         "updater ended without a reboot (exit 0, LED not set): device stays in the update "
         "environment"},
        // The end reached, but the version block does not say what the package carries.
        {kStart + kEnd + flag0 + "printf 'sh 0\\treboot\\n' >> \"$ev\"\n" + End(1, "end") +
             "exit 1\n",
         false, 1, "update failed: the device records kn 4 where the package carries 5"},
        {kStart + kReboot + End(-21, "versions"), false, 1,
         "update failed: the version block could not be written (-21)"},
        {kStart + kReboot + End(-22, "storage"), false, 1,
         "update failed: the new partition table is not in use yet, the device must restart "
         "(-22)"},
        {kStart + kReboot + End(-28, "storage"), false, 1,
         "update failed: the partition table could not be written (-28)"},
        {kStart + kReboot + End(-31, "start"), false, 1,
         "update refused: the device does not hold the images this delta package was made for "
         "(-31)"},
        {kStart + kReboot + End(-32, "storage"), false, 1,
         "update refused: the package's images are stored as compressed or left-out blocks, "
         "which only an updater with keys installs (-32)"},
        {kStart + kReboot + End(-33, "start"), false, 1,
         "update failed: the reboot flag cannot be written, so no image of the main system is "
         "written (-33)"},
        {kStart +
             "echo 'Partition 2 overlaps the raw regions at the end of the memory: nothing is "
             "written.'\n" +
             kReboot + End(-29, "storage"),
         false, 1,
         "update refused: a partition overlaps another region (-29): partition 2 overlaps the raw "
         "regions at the end of the memory"},
        // The partition-table tool refuses every memory below 1 GiB: that alone is no failure.
        {kStart + "echo 'mbr -f /dev/mmcblk0 -s 47112 -wsd size is error'\n" + kEnd + flag0 +
             kReboot + End(1, "end"),
         false, 0,
         "update over after 1 run: device rebooted into its system, which runs boot 0, hard 0, "
         "oem 0, rckn 0, rcfs 0, kn 5, logo 0, fs 7, every kind of the package current; LED not "
         "set"},
        {kStart + kReboot + End(-1, "fs"), false, 1,
         "update failed in the main file system: the memory is too small for the partition "
         "table, so partition 2 cannot be opened (-1)"},
        {kStart + kReboot + End(-23, "start"), false, 1,
         "update refused: the package carries no signature (-23)"},
        {kStart + kReboot + End(-24, "start"), false, 1,
         "update refused: the package's signature block is malformed (-24)"},
        {kStart + kReboot + End(-25, "start"), false, 1,
         "update refused: the package is signed by a key that is not trusted (-25)"},
        {kStart + kReboot + End(-26, "start"), false, 1,
         "update refused: the package's contents do not match its signature (-26)"},
        {kStart + "echo 'Package refused: the signature cannot be checked on this device.'\n" +
             kReboot + End(-26, "start"),
         false, 1,
         "update refused: the package's contents do not match its signature (-26): the "
         "signature cannot be checked on this device"},
        {kStart + kReboot + End(-15, "start"), false, 1,
         "update refused: the package cannot be opened to check its signature (-15)"},
        {kStart + kReboot + End(-27, "fs"), false, 1,
         "update failed: the package changed during the update, in the main file system (-27)"},
        {kStart + kReboot + End(-27, "package"), false, 1,
         "update failed: the package changed during the update, before the first image (-27)"},
        {kStart + kReboot + End(-17, "kn"), false, 1,
         "update failed: the package ended early in the kernel (-17)"},
        {kStart + kReboot + End(-20, "logo"), false, 1,
         "update failed: out of memory in the logo (-20)"},
        {kStart + kReboot + End(-14, "start"), false, 1, "update failed: no built-in memory (-14)"},
        {kStart + kReboot + End(2, "oem"), false, 1,
         "update stopped: the package is for another project"},
        {kStart + End(4, "start") + "exit 0\n", false, 1,
         "update stopped: voltage adjustment (chvolt.txt is on the update medium), nothing "
         "written"},
        // The console no longer decides: a line that reads like a failure in a run that
        // ended well is only text.
        {kStart + "echo '!!!!!!!!!  ERROR : data not same !!!!!'\n" + kEnd + flag0 + kReboot +
             End(1, "end"),
         false, 0, "update over after 1 run: device rebooted into its system, which runs boot 0"},
        // A silent failure of a device that cannot be opened.
        {kStart + kReboot + End(-1, "logo"), false, 1,
         "update failed in the logo without a message: a device could not be opened (-1)"},
    };
    // The device is kept for all the cases and each case makes one run, so the log's number rises
    // by one per case. A case that ran twice would throw off the check of the log's name for all
    // later ones.
    int console = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.last);
        ::unlink(dev_.Path("count").c_str());
        // Everything a verdict is drawn from is put back: events, flag, LED and, below, the
        // version block. Without this an "image kn begin" left by one case would count as an
        // unfinished kernel in the next.
        dev_.WriteFile("sim/events.log", "");
        dev_.WriteFile("/sys/class/misc/reboot-flag/reboot", "0");
        dev_.WriteFile("/sys/devices/platform/nelko-leds/leds/axp192-led-classdev/brightness", "");
        // The expected text itself selects the device's state: the case that expects "records kn
        // 4" gets version 4 and all the others get 5, the package's version.
        Versions(c.last.find("records kn 4") != std::string::npos ? 4 : 5);
        std::vector<std::string> args = {"/mnt/updatesd/p.pkg"};
        // The option is inserted before the package, giving "boot <root> --factory <package>".
        if (c.factory) args.insert(args.begin(), "--factory");
        RunResult r = Boot(c.body, args);
        ++console;
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        std::string out = r.out;
        // Stops here on empty output, because pop_back on an empty string is undefined.
        ASSERT_FALSE(out.empty());
        out.pop_back();
        // With the final newline removed, the last remaining one marks the start of the last line:
        // "run 1\nover" has it at 5, so the line starts at 6. The cut to the expected length makes
        // this a prefix test whose failure shows the text that was found.
        EXPECT_EQ(out.substr(out.rfind('\n') + 1, c.last.size()), c.last) << r.out;
        EXPECT_EQ(r.out.rfind("run 1: ", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("[sim/console-" + std::to_string(console) + ".log]"),
                  std::string::npos)
            << r.out;
    }
}

// A run that records a good end is called good only when the device records the versions the
// package carries, whatever its layout: a compressed or delta package has no section table, and
// its versions are those of its signature block.
TEST_F(DevsimBoot, HoldsTheRecordedVersionsAgainstEveryLayout) {
    // One package serves as the source of all three layouts, so they carry the same versions, kn 5
    // and fs 7, and differ just in how they are stored.
    const Bytes plain =
        pkgbuild::BuildPackage({{"kn", 5, testimg::Image(70000, 2)}, {"fs", 7, {4}}});
    pkgsig::PublicKey pub;
    pkgsig::SecretKey secret;
    ASSERT_TRUE(pkgsig::MakeKeyPair(&pub, &secret));
    pkgsig::SecretKeySigner signer(secret);
    // compressed keeps the options' defaults, while delta also needs the block digests of the
    // kernel that is taken to be on the device.
    pkgsig::StoreOptions compressed, delta;
    delta.delta = true;
    // The base kernel is made with the same size and seed as the one in the package, so the delta
    // is made against an identical image. The digests are fetched after Update and Final have gone
    // through the whole image; entry receives the final digest and is not used further.
    pkgsig::SectionDigest base(pkgsig::kDigestBlockSize);
    const Bytes kernel = testimg::Image(70000, 2);
    ASSERT_TRUE(base.Update(kernel.data(), kernel.size()));
    uint8_t entry[pkgsig::kDigestSize];
    ASSERT_TRUE(base.Final(entry));
    delta.baseDigests[int(ModuleKind::kKernel)] = base.BlockDigests();
    std::string error;
    // The members are built in order and share the one error string. An empty result stands for a
    // failed store, and the loop checks that before using the bytes.
    const struct {
        const char* layout;
        Bytes bytes;
    } layouts[] = {
        {"plain", plain},
        {"compressed", pkgsig::StorePackageBytes(plain, signer, compressed, &error)},
        {"delta", pkgsig::StorePackageBytes(plain, signer, delta, &error)},
    };
    // The run always claims a good end and a reboot. Whatever differs between the results below
    // therefore comes from comparing the device's versions with the package's.
    const std::string body = kStart + kReboot + End(1, "end");
    for (const auto& l : layouts) {
        ASSERT_FALSE(l.bytes.empty()) << error;
        for (int32_t kn : {4, 5}) {
            SCOPED_TRACE(std::string(l.layout) + " kn " + std::to_string(kn));
            // This has to come before the package is written, because Versions also writes its own
            // plain p.pkg to the same path and would replace the layout under test.
            Versions(kn);
            dev_.WriteFile("/mnt/updatesd/p.pkg", pkgbuild::ToString(l.bytes));
            dev_.WriteFile("/sys/class/misc/reboot-flag/reboot", "0");
            RunResult r = Boot(body, {"/mnt/updatesd/p.pkg"});
            // The output ends in a newline, so the search starts one character before it and finds
            // the end of the line above. If there is just one line, npos + 1 is 0 and the whole
            // output is taken. The newline stays in the result, as the comparison below expects.
            std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
            if (kn == 4) {
                EXPECT_EQ(r.status, 1) << r.out;
                EXPECT_EQ(last,
                          "update failed: the device records kn 4 where the package carries "
                          "5\n");
            } else {
                EXPECT_EQ(r.status, 0) << r.out;
                EXPECT_NE(last.find("kn 5, logo 0, fs 7, every kind of the package current"),
                          std::string::npos)
                    << last;
            }
        }
    }
}

// The script sets the flag and reboots on every run, so nothing in it would ever end the loop.
// devsim gives up after the eighth run, and the check for "run 9" makes sure that no further one
// is started.
TEST_F(DevsimBoot, StopsAnEndlessRebootLoop) {
    RunResult r = Boot(kStart + "printf 1 > \"$flag\"\n" + kReboot, {"p.pkg"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("run 8: exit 0, rebooted, reboot flag 1 [sim/console-8.log]\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("run 9"), std::string::npos);
    EXPECT_NE(r.out.find("update did not finish: the device still reboots into the update "
                         "after 8 runs\n"),
              std::string::npos);
}

TEST_F(DevsimBoot, RefusesBadArguments) {
    // The cases are a missing device, a missing package, an unknown option, two packages and a
    // directory that holds no device. All are refused as bad arguments with status 2, before any
    // updater is started.
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{DEVSIM_BIN, "boot"},
                                               {DEVSIM_BIN, "boot", dev_.root()},
                                               {DEVSIM_BIN, "boot", dev_.root(), "--fast", "p"},
                                               {DEVSIM_BIN, "boot", dev_.root(), "p", "q"},
                                               {DEVSIM_BIN, "boot", dev_.Path("mnt"), "p"}}) {
        RunResult r = RunProgram(args);
        EXPECT_EQ(r.status, 2) << args.back();
        EXPECT_EQ(r.err.rfind("devsim boot: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // The arguments are fine here and the program is what is missing, so the status is 1, for an
    // update that failed, and not the 2 of a bad command line.
    RunResult r = RunProgram({DEVSIM_BIN, "boot", dev_.root(), "p"},
                             {{"UPDATER_BIN", dev_.Path("no-such-updater")}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot start"), std::string::npos) << r.err;
}

// The real updater on real packages: what each kind of update leaves as the last line.
TEST(DevsimBootRuns, TellsHowTheUpdateEnded) {
    // 3000 bytes go to the memory in six chunks: five of 512 bytes and one of 440. The cases that
    // cut the power at a given write depend on this size.
    const std::vector<uint8_t> small(3000, 0x5A);
    const std::vector<uint8_t> good = pkgbuild::BuildPackage(
        {{"boot", 2, small}, {"kn", 3, small}, {"fs", 4, std::vector<uint8_t>(70000, 0x33)}});
    // The first section's data begins at offset 52 (a 40-byte header and a 12-byte section head)
    // and would end at 3052. Cutting the file to 2000 bytes leaves the header whole and the
    // section short, which is what the "damaged" case expects to be told.
    std::vector<uint8_t> cut = good;
    cut.resize(2000);
    const std::string oem = std::string("\x01\x02\x03\x04") + "OTHER";
    const std::vector<uint8_t> other =
        pkgbuild::BuildPackage({{"oem", 2, std::vector<uint8_t>(oem.begin(), oem.end())}});
    // One byte more than the 2097152 the logo's region holds, to hit the limit exactly.
    const std::vector<uint8_t> huge =
        pkgbuild::BuildPackage({{"logo", 1, std::vector<uint8_t>(2097153, 0)}});
    // The kernel's region starts 22024192 bytes before the end of the memory.
    const std::string kernelSector = std::to_string(3862528 - 22024192 / 512);
    // Signed with the test key, which the keyed build trusts, and ways of not being so.
    const std::string kKeyed = UPDATER_BIN "_testkeys";
    // key is read from the test data and is the one the keyed build trusts. stranger is made on
    // the spot, so a package signed with it has a correct signature by a key that build does not
    // know.
    pkgsig::SecretKey key, stranger;
    pkgsig::PublicKey strangerPublic;
    ASSERT_TRUE(pkgsig::ParseSecretKeyFile(
        ReadHostFile(std::string(TEST_DATA_DIR) + "/keys/test-only-DO-NOT-SHIP.key"), &key));
    ASSERT_TRUE(pkgsig::MakeKeyPair(&strangerPublic, &stranger));
    std::string error;
    const std::vector<uint8_t> signedGood = pkgsig::SignPackageBytes(good, key, &error);
    const std::vector<uint8_t> foreign = pkgsig::SignPackageBytes(good, stranger, &error);
    // An empty result means that signing failed. Without this check the code below would index
    // into an empty vector.
    ASSERT_FALSE(signedGood.empty() || foreign.empty()) << error;
    // Both copies start as a correctly signed package. Flipping bits with XOR changes a byte
    // whatever its value is, which assigning a constant would not guarantee.
    std::vector<uint8_t> malformed = signedGood, tampered = signedGood;
    malformed[40 + 12] ^= 0x01;  // the block's length
    tampered.back() ^= 0x80;     // the last byte of the main file system
    // The boot loader's data in the signed package: the first section, after the block.
    const int64_t bootData = 40 +
                             int64_t(signedGood[36] | signedGood[37] << 8 | signedGood[38] << 16 |
                                     signedGood[39] << 24) +
                             12;
    // The name is more than a label: the loop below looks at it to set up the "other project", "no
    // memory" and voltage cases. Renaming such a row without changing the loop would quietly turn
    // it into a different test.
    struct Case {
        const char* name;
        uint32_t sectors;
        std::vector<uint8_t> package;  // empty: none on the medium
        // The path given to the updater. The loop writes the package as u.pkg, so v.pkg stands for
        // a file that is not there and /mnt/updatesd for a folder in the package's place.
        std::string path;
        // The faults the simulation is to produce, by variable: a bad or lost sector, a power cut,
        // or a change to the package on the medium after the run has started.
        std::map<std::string, std::string> env;
        bool factory;
        int status;
        std::string last;                   // the start of the last line
        // Rows that end before this field get the ordinary build, and the keyed rows name the
        // other one.
        std::string updater = UPDATER_BIN;  // the build that runs
    } cases[] = {
        {"field",
         3862528,
         good,
         "/mnt/updatesd/u.pkg",
         {},
         false,
         0,
         "update over after 2 runs: device rebooted into its system, which runs boot 2, hard 0, "
         "oem 0, rckn 0, rcfs 0, kn 3, logo 0, fs 4, every kind of the package current; the LED "
         "flashed slowly"},
        {"factory",
         3862528,
         good,
         "/mnt/updatesd/u.pkg",
         {},
         true,
         0,
         "LED lit: factory update succeeded (lit steadily means success); the device holds boot "
         "2,"},
        {"missing",
         3862528,
         good,
         "/mnt/updatesd/v.pkg",
         {},
         false,
         1,
         "update failed: the package cannot be opened (-15): no such file "},
        {"folder",
         3862528,
         good,
         "/mnt/updatesd",
         {},
         false,
         1,
         "update failed: the package cannot be opened (-15): "},
        {"damaged",
         3862528,
         cut,
         "/mnt/updatesd/u.pkg",
         {},
         false,
         1,
         "update refused: damaged package (-17): section \"boot\" at offset 52 runs past the end "},
        {"mismatch",
         3862528,
         good,
         "/mnt/updatesd/u.pkg",
         {{"UPDATER_SIM_BAD_SECTOR", kernelSector}},
         false,
         1,
         "update failed: read-back mismatch in the kernel (-16)"},
        {"too small",
         40000,
         good,
         "/mnt/updatesd/u.pkg",
         {},
         false,
         1,
         "update failed: unusable size of the built-in memory (-19): 40000 sectors, fewer than "
         "the 47112 the updater needs"},
        {"no table",
         100000,
         good,
         "/mnt/updatesd/u.pkg",
         {},
         false,
         1,
         "update refused: image too large (-18): fs is 70000 bytes, its region holds 0"},
        {"too large",
         3862528,
         huge,
         "/mnt/updatesd/u.pkg",
         {},
         false,
         1,
         "update refused: image too large (-18): logo is 2097153 bytes, its region holds "
         "2097152"},
        {"other project",
         3862528,
         other,
         "/mnt/updatesd/u.pkg",
         {},
         false,
         1,
         "update stopped: the package is for another project"},
        {"power cut",
         3862528,
         good,
         "/mnt/updatesd/u.pkg",
         {{"UPDATER_SIM_POWER_CUT", "2"}},
         false,
         1,
         "update interrupted: power cut at write 2 in the boot loader; unfinished: the boot "
         "loader; reboot flag 0: a real board starts nothing: its boot loader is unfinished"},

        {"voltage",
         3862528,
         good,
         "/mnt/updatesd/u.pkg",
         {},
         false,
         1,
         "update stopped: voltage adjustment (chvolt.txt is on the update medium), nothing "
         "written"},
        {"no memory",
         3862528,
         good,
         "/mnt/updatesd/u.pkg",
         {},
         false,
         1,
         "update failed: no built-in memory (-14)"},
        {"version block lost",
         3862528,
         good,
         "/mnt/updatesd/u.pkg",
         {{"UPDATER_SIM_LOST_WRITE", std::to_string(3862528 - 2053)}},
         false,
         1,
         "update failed: the version block could not be written (-21)"},
        {"re-read refused",
         3862528,
         good,
         "/mnt/updatesd/u.pkg",
         {{"UPDATER_SIM_RRPART_FAIL", "1"}},
         false,
         1,
         "update failed: the new partition table is not in use yet, the device must restart "
         "(-22)"},
        {"table not durable",
         3862528,
         good,
         "/mnt/updatesd/u.pkg",
         {{"UPDATER_SIM_FLUSH_FAIL", "1"}},
         false,
         1,
         "update failed: the partition table could not be written (-28)"},
        // The keyed build, on packages signed with the test key, and on others.
        {"keyed",
         3862528,
         signedGood,
         "/mnt/updatesd/u.pkg",
         {},
         false,
         0,
         "update over after 2 runs: device rebooted into its system, which runs boot 2, hard 0, "
         "oem 0, rckn 0, rcfs 0, kn 3, logo 0, fs 4, every kind of the package current, "
         "signature good (key 2d04f8228c5b34b1)",
         kKeyed},
        {"keyed unsigned",
         3862528,
         good,
         "/mnt/updatesd/u.pkg",
         {},
         false,
         1,
         "update refused: the package carries no signature (-23)",
         kKeyed},
        {"keyed malformed",
         3862528,
         malformed,
         "/mnt/updatesd/u.pkg",
         {},
         false,
         1,
         "update refused: the package's signature block is malformed (-24)",
         kKeyed},
        {"keyed foreign key",
         3862528,
         foreign,
         "/mnt/updatesd/u.pkg",
         {},
         false,
         1,
         "update refused: the package is signed by a key that is not trusted (-25)",
         kKeyed},
        {"keyed tampered",
         3862528,
         tampered,
         "/mnt/updatesd/u.pkg",
         {},
         false,
         1,
         "update refused: the package's contents do not match its signature (-26)",
         kKeyed},
        {"keyed missing",
         3862528,
         signedGood,
         "/mnt/updatesd/v.pkg",
         {},
         false,
         1,
         "update refused: the package cannot be opened to check its signature (-15)",
         kKeyed},
        {"keyed folder",
         3862528,
         signedGood,
         "/mnt/updatesd",
         {},
         false,
         1,
         "update refused: the package cannot be opened to check its signature (-15)",
         kKeyed},
        {"keyed card cut short",
         3862528,
         signedGood,
         "/mnt/updatesd/u.pkg",
         {{"UPDATER_SIM_CARD_CHANGE", "cut:1"}},
         false,
         1,
         "update failed: the package changed during the update, before the first image (-27)",
         kKeyed},
        {"keyed card grown",
         3862528,
         signedGood,
         "/mnt/updatesd/u.pkg",
         {{"UPDATER_SIM_CARD_CHANGE", "append:12"}},
         false,
         1,
         "update failed: the package changed during the update, before the first image (-27)",
         kKeyed},
        {"keyed head turned to filler",
         3862528,
         signedGood,
         "/mnt/updatesd/u.pkg",
         {{"UPDATER_SIM_CARD_CHANGE", "write:" + std::to_string(bootData - 12) + ":00000000"}},
         false,
         1,
         "update failed: the package changed during the update, before the first image (-27)",
         kKeyed},
        {"keyed block rewritten",
         3862528,
         signedGood,
         "/mnt/updatesd/u.pkg",
         {{"UPDATER_SIM_CARD_CHANGE", "write:" + std::to_string(bootData + 100) + ":00"}},
         false,
         1,
         "update failed: the package changed during the update, in the boot loader (-27)",
         kKeyed},
        {"keyed voltage",
         3862528,
         good,
         "/mnt/updatesd/u.pkg",
         {},
         false,
         1,
         "update stopped: voltage adjustment (chvolt.txt is on the update medium), nothing "
         "written",
         kKeyed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceOptions o;
        o.sectors = c.sectors;
        // A new device for each row, so no partition table, version or flag is carried over from
        // the row before.
        SimDevice dev(o);
        const std::string name = c.name;
        if (name == "other project") {
            // A device of project MINE (the OEM record's text from byte 4).
            const char record[] = "\x01\x02\x03\x04MINE";
            // The record belongs at sector sectors - 2056, here 3860472. The package's own record
            // says OTHER, and the update has to stop because the two names differ.
            dev.WriteImage(uint64_t(c.sectors - 2056) * 512, record, sizeof record);
        }
        // Searching for the word catches both "voltage" and "keyed voltage". The file is empty:
        // its presence alone is what stops the update.
        if (name.find("voltage") != std::string::npos)
            dev.WriteFile("/mnt/updatesd/chvolt.txt", "");
        // The image is removed after the device has been created, so the rest of the layout is
        // there and just the memory is missing.
        if (name == "no memory") ::unlink(dev.Path("/dev/mmcblk0").c_str());
        dev.WriteFile("/mnt/updatesd/u.pkg", pkgbuild::ToString(c.package));
        std::vector<std::string> args = {DEVSIM_BIN, "boot", dev.root(), c.path};
        // Position 3 is behind the program, "boot" and the root, which puts the option in front of
        // the package's path.
        if (c.factory) args.insert(args.begin() + 3, "--factory");
        std::map<std::string, std::string> env = c.env;
        // Set after the row's own environment has been copied, so the build named by the row is
        // the one that runs.
        env["UPDATER_BIN"] = c.updater;
        RunResult r = RunProgram(args, env);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        ASSERT_FALSE(r.out.empty());
        std::string out = r.out;
        // Drops the final newline, so that rfind below finds the start of the last line and not
        // its end.
        out.pop_back();
        EXPECT_EQ(out.substr(out.rfind('\n') + 1, c.last.size()), c.last) << r.out;
        // devsim boot skips the waits, and says so (a memory too small stops before any).
        EXPECT_EQ(r.out.find("not slept") != std::string::npos,
                  dev.Events().find("wait ") != std::string::npos)
            << r.out;
    }
}

// Power comes back with no one at hand: devsim start runs the update again while the flag asks
// for it, and otherwise tells what the board starts.
TEST(DevsimStart, GoesOnWithAnUnfinishedUpdateOrTellsWhatTheBoardStarts) {
    // The package has a boot loader as well as a kernel and a main file system, which makes the
    // update take two runs. A cut in the second run then leaves the reboot flag set.
    const std::vector<uint8_t> small(3000, 0x5A);
    const std::vector<uint8_t> package = pkgbuild::BuildPackage(
        {{"boot", 2, small}, {"kn", 3, small}, {"fs", 4, std::vector<uint8_t>(300000, 0x33)}});
    SimDevice dev;
    dev.WriteFile("/mnt/updatesd/u.pkg", pkgbuild::ToString(package));
    // No package is named and no power cut is passed on. The start has to find the last run's
    // arguments on the device, and the run it makes goes through undisturbed.
    auto start = [&dev] {
        return RunProgram({DEVSIM_BIN, "start", dev.root()}, {{"UPDATER_BIN", UPDATER_BIN}});
    };
    // A device that never took an update holds no boot loader: the board starts nothing.
    RunResult r = start();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "the board starts nothing: the memory holds no boot loader\n");

    // A two-run update whose run 2 is cut at its ninth write (run 1 makes eight: the table,
    // six sectors of boot loader and the version block; run 2's ninth is its version block):
    // the flag is still set, and the start runs the update again with the last run's
    // arguments.
    r = RunProgram({DEVSIM_BIN, "boot", dev.root(), "/mnt/updatesd/u.pkg"},
                   {{"UPDATER_BIN", UPDATER_BIN}, {"UPDATER_SIM_POWER_CUT", "9"}});
    // This and the check of the flag are assertions because they are the starting point for the
    // next step: if the cut fell anywhere else, the start below would test a different situation.
    ASSERT_NE(r.out.find("update interrupted: power cut at write 9 in the version block"),
              std::string::npos)
        << r.out;
    ASSERT_EQ(dev.ReadFile("/sys/class/misc/reboot-flag/reboot").substr(0, 1), "1");
    r = start();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("the reboot flag is set: the start-up runs 'updater 0 "
                          "/mnt/updatesd/u.pkg' again\nrun 1: ",
                          0),
              0u)
        << r.out;
    // The count begins anew with the start command, so finishing what was the second run is told
    // as "1 run".
    EXPECT_NE(r.out.find("update over after 1 run"), std::string::npos) << r.out;

    // A new boot loader cut half-way in a factory run: the board starts nothing.
    dev.WriteFile("/mnt/updatesd/new.pkg", pkgbuild::ToString(pkgbuild::BuildPackage(
                                               {{"boot", 5, std::vector<uint8_t>(3000, 0x77)}})));
    // The result is not looked at here, because the start that follows shows the state it left.
    // The boot loader takes six writes, so a cut at the third leaves it begun and unfinished.
    RunProgram({DEVSIM_BIN, "boot", dev.root(), "--factory", "/mnt/updatesd/new.pkg"},
               {{"UPDATER_BIN", UPDATER_BIN}, {"UPDATER_SIM_POWER_CUT", "3"}});
    r = start();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "the board starts nothing: its boot loader is unfinished\n");
    // Without a device there is nothing to start, and the status is that of any bad command line.
    EXPECT_EQ(RunProgram({DEVSIM_BIN, "start"}).status, 2);
}

// What a board starts from the memory as it is: a boot loader and an info block are needed
// before anything else counts, and with neither the flag does not make the update go on.
TEST(DevsimStart, StartsNothingWithoutABootLoaderOrAnInfoBlock) {
    constexpr uint32_t kSectors = 47112;
    // bootLoader and infoBlock say what the memory is given, and events is the log as an earlier
    // run would have left it. status is 0 in the one row where the board reaches a whole system.
    struct Case {
        const char* name;
        bool bootLoader, infoBlock;
        const char* flag;
        const char* events;
        int status;
        const char* line;
    } cases[] = {
        {"blank", false, false, "0", "", 1,
         "the board starts nothing: the memory holds no boot loader"},
        {"blank, flag set", false, false, "1", "", 1,
         "the board starts nothing: the memory holds no boot loader"},
        {"info block only", false, true, "0", "", 1,
         "the board starts nothing: the memory holds no boot loader"},
        {"boot loader only", true, false, "0", "", 1,
         "the board starts nothing: the memory holds no info block"},
        {"both", true, true, "0", "", 0, "the board starts its system"},
        {"both, kernel torn", true, true, "0", "image kn begin\n", 1,
         "the board starts a torn system: the kernel unfinished"},
        {"both, boot loader torn", true, true, "0", "image boot begin\n", 1,
         "the board starts nothing: its boot loader is unfinished"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceOptions o;
        o.sectors = kSectors;
        SimDevice dev(o);
        // A single byte that is not zero, nine bytes into the region, has to count as a boot
        // loader. A check of the region's first byte alone would miss it.
        if (c.bootLoader)
            dev.WriteImage(layout::RegionStart(layout::kBoot, kSectors) + 9, "\x01", 1);
        // The tag "boot" in the first slot of the version block is enough for the info block to
        // count as present; the versions all stay 0.
        if (c.infoBlock) dev.WriteImage(uint64_t(kSectors - 2053) * 512, "boot", 4);
        dev.WriteFile("/sys/class/misc/reboot-flag/reboot", c.flag);
        // An "image kn begin" that no later event completes marks the kernel as torn. An empty
        // string leaves the log without any unfinished image.
        dev.WriteFile("sim/events.log", c.events);
        RunResult r = RunProgram({DEVSIM_BIN, "start", dev.root()}, {{"UPDATER_BIN", UPDATER_BIN}});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // The whole output is compared, so a start that ran the updater as well would fail here.
        // That matters most for the blank device whose flag is set.
        EXPECT_EQ(r.out, std::string(c.line) + "\n");
    }

    // A blank device cut at its first write in a factory run: boot's verdict and the start
    // after it agree that nothing starts.
    SimDevice dev;
    // On a new device the first write is the partition table's, so a cut there comes before any
    // image. The memory then still holds no boot loader.
    dev.WriteFile("/mnt/updatesd/u.pkg",
                  pkgbuild::ToString(pkgbuild::BuildPackage(
                      {{"boot", 2, testimg::Image(3000, 1)}, {"kn", 2, testimg::Image(3000, 2)}})));
    RunResult r = RunProgram({DEVSIM_BIN, "boot", dev.root(), "--factory", "/mnt/updatesd/u.pkg"},
                             {{"UPDATER_BIN", UPDATER_BIN}, {"UPDATER_SIM_POWER_CUT", "1"}});
    // The verdict is checked in two pieces because the value of the flag between them does not
    // matter to this test.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("power cut at write 1 before the first image; reboot flag "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(": a real board starts nothing: the memory holds no boot loader\n"),
              std::string::npos)
        << r.out;
    r = RunProgram({DEVSIM_BIN, "start", dev.root()}, {{"UPDATER_BIN", UPDATER_BIN}});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "the board starts nothing: the memory holds no boot loader\n");
}

// A cut asked for beyond a run's write calls never fires: boot says so with the counts, which
// are where a cut can be put. A two-run update counts each run's calls from 1.
TEST(DevsimBootCut, ACutThatNeverFiredIsToldWithTheWriteCalls) {
    const std::vector<uint8_t> small(3000, 0x5A);
    SimDevice dev;
    dev.WriteFile("/mnt/updatesd/one.pkg",
                  pkgbuild::ToString(pkgbuild::BuildPackage({{"kn", 3, small}})));
    dev.WriteFile(
        "/mnt/updatesd/two.pkg",
        pkgbuild::ToString(pkgbuild::BuildPackage({{"boot", 2, small}, {"kn", 3, small}})));
    // The name of the variable is a parameter because two kinds of cut are tried, one at a write
    // and one after it.
    auto boot = [&dev](const char* package, const char* variable, const char* k) {
        return RunProgram({DEVSIM_BIN, "boot", dev.root(), package},
                          {{"UPDATER_BIN", UPDATER_BIN}, {variable, k}});
    };
    // Steps through the run lines by the text " bytes in ", which is 10 characters long, and reads
    // the number behind it: "wrote 4608 bytes in 10 write calls" gives 10. stoul stops at the
    // first character that is no digit. The text occurs once in a run line, so run 2 takes the
    // second match.
    auto calls = [](const std::string& out, size_t run) {
        size_t at = 0;
        for (size_t i = 0; i < run; ++i) at = out.find(" bytes in ", at) + 10;
        return std::stoul(out.substr(at));
    };
    // One run: the table, six kernel chunks, the version block.
    RunResult r = boot("/mnt/updatesd/one.pkg", "UPDATER_SIM_POWER_CUT", "1000");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The number is taken from devsim's own output, so the later steps use what it reports; the
    // next line then pins it to 1 + 6 + 1 = 8.
    const unsigned long one = calls(r.out, 1);
    EXPECT_EQ(one, 8u) << r.out;
    // The newlines at both ends of the pattern fix the message's place, on a line of its own
    // directly in front of the verdict. An unfired cut changes nothing else: the update is still a
    // success.
    EXPECT_NE(r.out.find("\npower cut never fired: UPDATER_SIM_POWER_CUT=1000, but the run made " +
                         std::to_string(one) + " write calls\nupdate over after 1 run"),
              std::string::npos)
        << r.out;
    // Two runs, a cut after a write: each run's count.
    r = boot("/mnt/updatesd/two.pkg", "UPDATER_SIM_POWER_CUT_AFTER", "500");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\npower cut never fired: UPDATER_SIM_POWER_CUT_AFTER=500, but run 1 "
                         "made " +
                         std::to_string(calls(r.out, 1)) + " write calls and run 2 made " +
                         std::to_string(calls(r.out, 2)) + "\nupdate over after 2 runs"),
              std::string::npos)
        << r.out;
    // On a device as the first run found it, a cut at that run's last write call fires, and
    // nothing is said of a cut that did not.
    SimDevice fresh;
    // The first device already holds the table and the kernel, so another run there would make
    // fewer writes and the cut would not be reached. A new device repeats the eight calls.
    fresh.WriteFile("/mnt/updatesd/one.pkg", dev.ReadFile("/mnt/updatesd/one.pkg"));
    r = RunProgram({DEVSIM_BIN, "boot", fresh.root(), "/mnt/updatesd/one.pkg"},
                   {{"UPDATER_BIN", UPDATER_BIN}, {"UPDATER_SIM_POWER_CUT", std::to_string(one)}});
    EXPECT_NE(r.out.find("(power cut at write " + std::to_string(one) + ")"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("never fired"), std::string::npos) << r.out;
}

// --json: one object whose lines are the ones devsim boot prints, with each run's numbers, on
// two devices in the same state (a whole two-run update, then one cut).
TEST(DevsimBootJson, OneObjectWithTheRunsAndTheOutcome) {
    const std::vector<uint8_t> small(3000, 0x5A);
    const std::string package =
        pkgbuild::ToString(pkgbuild::BuildPackage({{"boot", 2, small}, {"kn", 3, small}}));
    // The empty string stands for the run without a cut that fires, and "5" for a cut at the fifth
    // write.
    for (const char* cut : {"", "5"}) {
        SCOPED_TRACE(cut);
        // Two devices are needed because a boot changes its device: a second one on the same
        // device would start from a finished update and print other numbers.
        SimDevice text, json;
        for (SimDevice* d : {&text, &json}) d->WriteFile("/mnt/updatesd/u.pkg", package);
        std::map<std::string, std::string> env = {{"UPDATER_BIN", UPDATER_BIN},
                                                  {"UPDATER_SIM_POWER_CUT", cut}};
        // A cut far beyond the last write is asked for instead of none, so the list of cuts asked
        // for has an entry in both rounds and can be checked for "fired" either way.
        if (*cut == '\0') env["UPDATER_SIM_POWER_CUT"] = "9999";
        RunResult t = RunProgram({DEVSIM_BIN, "boot", text.root(), "/mnt/updatesd/u.pkg"}, env);
        RunResult r =
            RunProgram({DEVSIM_BIN, "boot", json.root(), "--json", "/mnt/updatesd/u.pkg"}, env);
        EXPECT_EQ(r.status, t.status) << r.out << r.err;
        const Json doc = Json::parse(r.out);
        // Joining the object's lines with newlines has to give exactly what the other device's
        // boot printed. The two roots differ, so this also means that no line may contain the
        // device's path.
        std::string lines;
        for (const Json& l : doc["lines"]) lines += l.get<std::string>() + "\n";
        EXPECT_EQ(lines, t.out);
        ASSERT_FALSE(t.out.empty());
        const std::string out = t.out.substr(0, t.out.size() - 1);
        EXPECT_EQ(doc["outcome"], out.substr(out.rfind('\n') + 1));
        EXPECT_EQ(doc["device"], json.root());
        EXPECT_EQ(doc["package"], "/mnt/updatesd/u.pkg");
        EXPECT_EQ(doc["succeeded"], t.status == 0);
        EXPECT_EQ(doc["exit_status"], t.status);
        // Each run's write calls are those of its line in sim/io.log.
        const std::string io = json.ReadFile("sim/io.log");
        // Each run leaves one line in the log, so the number of newlines is the number of runs.
        // This is asserted first because the loop below reads one line for each run.
        ASSERT_EQ(doc["runs"].size(), size_t(std::count(io.begin(), io.end(), '\n')));
        unsigned long long total = 0;
        size_t at = 0;
        for (const Json& run : doc["runs"]) {
            unsigned long long n, w, c, e, rd, m, f;
            // The format that writes the line also reads it back, so the test follows any change
            // to it that keeps seven numbers. Fewer than seven converted means the line is missing
            // or damaged.
            ASSERT_EQ(
                std::sscanf(io.c_str() + at, simev::kAccountFormat, &n, &w, &c, &e, &rd, &m, &f),
                7);
            // Moves to the start of the next run's line. The numbers of a run and its entry in the
            // object thus stay in step by their order.
            at = io.find('\n', at) + 1;
            EXPECT_EQ(run["run"], n);
            EXPECT_EQ(run["write_calls"], c);
            EXPECT_EQ(run["written"], w);
            EXPECT_EQ(run["erase_blocks"], e);
            EXPECT_EQ(run["read"], rd);
            total += c;
        }
        EXPECT_EQ(doc["write_calls"], total);
        const Json& last = doc["runs"].back();
        // Both rounds ask for exactly one cut, so the first entry is the one to look at.
        EXPECT_EQ(doc["power_cuts_asked"][0]["variable"], "UPDATER_SIM_POWER_CUT");
        if (*cut == '\0') {
            EXPECT_EQ(doc["runs"].size(), 2u);
            EXPECT_EQ(doc["runs"][0]["continues"], true);
            // nlohmann's initialiser list becomes an object here because each element is a pair
            // that begins with a string. An updater that reached its end reports code 1 at step
            // "end" and also exits with 1.
            EXPECT_EQ(last["end"], Json({{"code", 1}, {"step", "end"}}));
            EXPECT_EQ(last["exit"], 1);
            EXPECT_EQ(last["power_cut"], nullptr);
            EXPECT_EQ(doc["power_cuts_asked"][0]["fired"], false);
        } else {
            // A cut kills the updater with signal 9. It therefore has no exit status and wrote no
            // end line, and both have to appear as null instead of an invented value.
            EXPECT_EQ(last["power_cut"], "at write 5");
            EXPECT_EQ(last["signal"], 9);
            EXPECT_EQ(last["exit"], nullptr);
            EXPECT_EQ(last["end"], nullptr);
            EXPECT_EQ(doc["power_cuts_asked"][0]["fired"], true);
        }
    }
}

// What each run cost the memory: sim/io.log after a known run, and on devsim's run lines.
// A kernel of 100077 bytes on a new device: the table's sector, the kernel in 512-byte
// chunks (the last one short), then the 64-byte version block. The same package again
// writes the version block alone.
TEST(DevsimBootRuns, ShowWhatEachRunCostTheMemory) {
    constexpr uint32_t kSectors = 3862528;
    // kImage is deliberately no multiple of 512 or 4096, so the rounding shows in every count.
    // kBlock is the 512 KiB erase block used for counting the blocks a run touches.
    constexpr uint64_t kImage = 100077, kBlock = 512 * 1024;
    auto device = [] {
        DeviceOptions o;
        o.sectors = kSectors;
        return o;
    };
    const std::string package =
        pkgbuild::ToString(pkgbuild::BuildPackage({{"kn", 5, testimg::Image(kImage, 3)}}));
    SimDevice dev(device());
    dev.WriteFile("/mnt/updatesd/u.pkg", package);
    // Both positions are byte offsets into the image. They are needed for counting erase blocks,
    // which depends on where the data lies and not just on its size.
    const uint64_t kernel = layout::RegionStart(layout::kKn, kSectors);
    const uint64_t version = uint64_t(kSectors - 2053) * 512;
    // 512 bytes of table, 100077 of kernel and 64 of version block make 100653. The short last
    // chunk is counted with its real length, not as a full sector.
    const uint64_t written = 512 + kImage + 64;
    // Rounded up, 100077 bytes need 196 chunks: 195 full ones and a last one of 237 bytes. With
    // the table's write and the version block's that makes 198 calls.
    const uint64_t calls = 1 + (kImage + 511) / 512 + 1;
    // Block 0 (the table), the kernel's blocks, the version block's.
    const uint64_t blocks = 1 + ((kernel + kImage - 1) / kBlock - kernel / kBlock + 1) + 1;
    // The sum above counts the version block's erase block separately, which is right as long as
    // the kernel's last block is another one. The kernel starts 4096 bytes before a block boundary
    // and so touches two blocks, giving four in all.
    ASSERT_NE(version / kBlock, (kernel + kImage - 1) / kBlock);
    // From the medium: sector 0 before and after the table is written; the kernel's region
    // before it is written and again after the flush, each in whole 4096-byte pieces (its
    // region starts on one); the version block's 64 bytes.
    ASSERT_EQ(kernel % 4096, 0u);
    // 100077 bytes rounded up to whole pieces of 4096 are 25 pieces or 102400 bytes, which makes
    // medium 1024 + 204800 + 64 = 205888.
    const uint64_t region = (kImage + 4095) / 4096 * 4096;
    const uint64_t medium = 512 + 512 + 2 * region + 64;
    // Also read: the version block and the OEM record at the start, and every chunk read back.
    const uint64_t read = 64 + 68 + kImage + medium;
    // The arguments stand in the order of kAccountFormat, so expected lines are built with the
    // format that the log itself uses and carry no copy of its wording.
    auto account = [](unsigned long long run, unsigned long long w, unsigned long long c,
                      unsigned long long e, unsigned long long r, unsigned long long m,
                      unsigned long long f) {
        return simev::Line(simev::kAccountFormat, run, w, c, e, r, m, f);
    };
    RunResult r = RunProgram({DEVSIM_BIN, "boot", dev.root(), "/mnt/updatesd/u.pkg"},
                             {{"UPDATER_BIN", UPDATER_BIN}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(dev.ReadFile("sim/io.log"),
              account(1, written, calls, blocks, read, medium, 3) + "\n");
    // Just the first line is compared, newline included. It repeats the numbers of the log in
    // words, so the two accounts of a run are held to the same values.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              "run 1: exit 1, rebooted, reboot flag 0, wrote " + std::to_string(written) +
                  " bytes in " + std::to_string(calls) + " write calls (" + std::to_string(blocks) +
                  " erase blocks), read " + std::to_string(read) + " bytes [sim/console-1.log]\n");

    // Again: the table and the kernel are there; only the version block is written. The info
    // block is there now, so its OEM record (68 bytes) and serial number (128) are read too.
    r = RunProgram({DEVSIM_BIN, "boot", dev.root(), "/mnt/updatesd/u.pkg"},
                   {{"UPDATER_BIN", UPDATER_BIN}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string io = dev.ReadFile("sim/io.log");
    // The log grows by a line for each run, so the first run's line is skipped. One write of 64
    // bytes in one erase block is left, although the kernel's region is still read once in full to
    // find that it is already right.
    EXPECT_EQ(io.substr(io.find('\n') + 1),
              account(2, 64, 1, 1, 64 + 68 + 128 + 512 + region + 64, 512 + region + 64, 1) + "\n");

    // On a new device, cut at the 10th write: the table and 8 whole chunks, then a chunk torn
    // to nothing (half of 512 bytes holds no whole sector). The line is there all the same.
    SimDevice cut(device());
    // A new device again, because on the first one the run would write nothing but the version
    // block and never reach a tenth call.
    cut.WriteFile("/mnt/updatesd/u.pkg", package);
    r = RunProgram({DEVSIM_BIN, "boot", cut.root(), "/mnt/updatesd/u.pkg"},
                   {{"UPDATER_BIN", UPDATER_BIN}, {"UPDATER_SIM_POWER_CUT", "10"}});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The numbers are parsed here and not compared as a line: the total read is taken from the log
    // as it is and only has to reappear in devsim's output below.
    unsigned long long n, w, c, e, rd, m, f;
    ASSERT_EQ(std::sscanf(cut.ReadFile("sim/io.log").c_str(), simev::kAccountFormat, &n, &w, &c, &e,
                          &rd, &m, &f),
              7);
    // Read from the medium before the cut: sector 0 twice and the kernel's region once.
    EXPECT_EQ(std::vector<unsigned long long>({n, w, c, e, m, f}),
              std::vector<unsigned long long>({1, 512 + 8 * 512, 10, 2, 512 + 512 + region, 1}));
    // 4608 bytes are the table's 512 and eight chunks of 512. The call that was cut counts as the
    // tenth although it added no bytes. The eight chunks end exactly at the kernel's first block
    // boundary, so with the table's block just two are touched.
    EXPECT_EQ(r.out.rfind("run 1: killed by signal 9 (power cut at write 10), wrote 4608 bytes "
                          "in 10 write calls (2 erase blocks), read " +
                              std::to_string(rd) + " bytes [",
                          0),
              0u)
        << r.out;
}

// The emulator prefix goes in front of our own programs only, in tests and in devsim boot.
TEST(ExecWrapper, PrefixesOnlyTheBuiltPrograms) {
    const char* old = std::getenv("UPDATER_EXEC_WRAPPER");
    // Copied at once, because a later setenv may invalidate the pointer getenv returned. Whether
    // the variable was set at all is kept in old, so that "unset" and "empty" can be told apart
    // when it is restored.
    const std::string saved = old != nullptr ? old : "";
    ::setenv("UPDATER_EXEC_WRAPPER", "/bin/echo  wrapped", 1);
    // The wrapper is /bin/echo, so a prefixed program is not run: its command line is printed
    // instead. The two spaces inside the prefix have to act as one separator, or echo would print
    // an extra blank.
    RunResult built = RunProgram({UPDATER_BIN, "0", "p.pkg"});
    RunResult plain = RunProgram({"/bin/echo", "plain"});
    // The variable is put back before the results are checked, and the tests that run later in
    // this process find it as it was.
    if (old != nullptr) {
        ::setenv("UPDATER_EXEC_WRAPPER", saved.c_str(), 1);
    } else {
        ::unsetenv("UPDATER_EXEC_WRAPPER");
    }
    EXPECT_EQ(built.out, std::string("wrapped ") + UPDATER_BIN + " 0 p.pkg\n");
    EXPECT_EQ(plain.out, "plain\n");

    DeviceOptions o;
    o.sectors = 64;
    SimDevice dev(o);
    // Here the prefix is passed in the environment of devsim and not set in the test's own, so
    // devsim itself runs normally and applies it to the updater it starts.
    RunResult r =
        RunProgram({DEVSIM_BIN, "boot", dev.root(), "p.pkg"},
                   {{"UPDATER_EXEC_WRAPPER", "/bin/echo wrapped"}, {"UPDATER_BIN", UPDATER_BIN}});
    EXPECT_EQ(r.status, 1) << r.err;
    // The echo ends without any of the updater's console lines, which devsim takes as an update
    // that never began.
    EXPECT_NE(r.out.find("update not started"), std::string::npos) << r.out;
    // The log of the run holds the command line as devsim put it together: the prefix, the
    // updater, the 0 of an ordinary run and the package.
    EXPECT_EQ(dev.ReadFile("sim/console-1.log"),
              std::string("wrapped ") + UPDATER_BIN + " 0 p.pkg\n");
}

}  // namespace
