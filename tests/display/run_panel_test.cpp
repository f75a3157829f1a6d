// Whole updates as the e-paper panel sees them: the built updater runs on simulated devices,
// and the driver's request log (sim/fb0.log) and the glass read back as text (devsim show
// --text) are compared with checked-in files under tests/data/display/run_*.
//
// Every refresh in those files follows from the console's rules: a message that ends with a
// line feed refreshes whole rows across the panel, from its first row down to the row above
// the cursor's new row; a percentage redrawn in place refreshes exactly its own cells. After
// a deliberate change of what the updater shows, rewrite the files with
//     UPDATE_EXPECTED=1 build/sim/tests/display/display_test --gtest_filter='RunPanel*'
// and review every changed line against those rules before committing it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "package/package_builder.h"
#include "tests/support/region_layout.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_images.h"

namespace {

using testimg::Image;
using testimg::OemImage;

constexpr const char kPackage[] = "/mnt/updatesd/update.pkg";
constexpr size_t kChunk =
    layout::kFsChunk;  // the main file system is written in chunks of this size

using Bytes = std::vector<uint8_t>;

// All eight kinds. The main file system spans twelve whole chunks and a remainder, so its
// percentage is redrawn in place eleven times (8 % first, one digit narrower than the rest).
std::vector<pkgbuild::SectionSpec> CompletePackage() {
    return {
        {"boot", 1, Image(1000, 1)},        {"hard", 1, Image(512, 2)},
        {"oem", 1, OemImage("PAPYRUS", 3)}, {"rckn", 1, Image(2048, 4)},
        {"rcfs", 1, Image(1500, 5)},        {"kn", 1, Image(4096, 6)},
        {"logo", 1, Image(777, 7)},         {"fs", 1, Image(12 * kChunk + 1000, 8)},
    };
}

// For a device of project PAPYRUS with every kind at version 1: a newer boot loader (the
// mid-way reboot) and kernel, and a main file system of three chunks (33 % and 66 %).
std::vector<pkgbuild::SectionSpec> FieldPackage() {
    std::vector<pkgbuild::SectionSpec> sections = CompletePackage();
    sections[0] = {"boot", 2, Image(1200, 11)};
    sections[5] = {"kn", 2, Image(5000, 16)};
    sections[7] = {"fs", 1, Image(3 * kChunk, 18)};
    return sections;
}

void PutPackage(const SimDevice& device, const std::vector<pkgbuild::SectionSpec>& sections) {
    device.WriteFile(kPackage, pkgbuild::ToString(pkgbuild::BuildPackage(sections)));
}

// What a device of project PAPYRUS with every kind at version 1 has recorded: the OEM info
// record 2056 sectors from the end, the version block three sectors after it.
void InstallPapyrus(const SimDevice& device, uint32_t sectors = DeviceOptions().sectors) {
    Bytes record(68, 0);
    std::memcpy(record.data() + 4, "PAPYRUS", 7);
    device.WriteImage(uint64_t{sectors - 2056} * 512, record.data(), record.size());
    Bytes block(64, 0);
    for (int k = 0; k < 8; ++k) {
        std::memcpy(&block[8 * k], layout::kRegions[k].tag, std::strlen(layout::kRegions[k].tag));
        block[8 * k + 4] = 1;
    }
    device.WriteImage(uint64_t{sectors - 2053} * 512, block.data(), block.size());
}

RunResult Updater(const SimDevice& device, const char* factoryMode) {
    return RunUpdater(device, {factoryMode, kPackage});
}

// The glass as text. The build stamp that follows the version heading ("Mmm dd
// yyyy-hh:mm:ss", 20 characters) becomes that fixed text, character for character, also
// where the panel wraps it onto the next row.
std::string PanelText(const SimDevice& device) {
    RunResult r = RunProgram({DEVSIM_BIN, "show", device.root(), "--text"});
    EXPECT_EQ(r.status, 0) << r.err;
    static const std::string heading = "--Updater Version--:";
    static const std::string stamp = "Mmm dd yyyy-hh:mm:ss";
    std::string& text = r.out;
    for (size_t at = text.find(heading); at != std::string::npos; at = text.find(heading, at)) {
        at += heading.size();
        for (size_t i = 0; i < stamp.size() && at < text.size(); ++at) {
            if (text[at] != '\n') text[at] = stamp[i++];
        }
    }
    return text;
}

std::string DataPath(const std::string& name) {
    return std::string(TEST_DATA_DIR) + "/display/" + name;
}

// Compares text with tests/data/display/NAME, or rewrites the file under UPDATE_EXPECTED=1.
void ExpectFile(const std::string& name, const std::string& text) {
    const std::string path = DataPath(name);
    const char* update = std::getenv("UPDATE_EXPECTED");
    if (update != nullptr && std::strcmp(update, "1") == 0) {
        WriteHostFile(path, text);
        return;
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << "missing " << path << " (UPDATE_EXPECTED=1 writes it)";
    EXPECT_EQ(text, ReadHostFile(path)) << "differs from " << path;
}

// Every pixel the console drew has been refreshed: the glass equals the pixel memory.
void ExpectGlassShowsMemory(const SimDevice& device) {
    const std::string memory = device.ReadFile("/dev/fb0");
    ASSERT_FALSE(memory.empty());
    EXPECT_TRUE(device.ReadFile("sim/panel.raw") == memory) << "drawn pixels left unrefreshed";
}

// ---- whole runs on the 600 x 800 panel ----

TEST(RunPanel, FactoryRunOfACompletePackage) {
    SimDevice device;
    PutPackage(device, CompletePackage());
    RunResult r = Updater(device, "1");
    ASSERT_EQ(r.status, 1) << r.err;
    // Two opens, each with the open-time request and a full refresh; the second screen
    // carries the percentages at the top-left cell and the end banner.
    ExpectFile("run_factory_fb0.log", device.ReadFile("sim/fb0.log"));
    ExpectFile("run_factory_panel.txt", PanelText(device));
    ExpectGlassShowsMemory(device);
}

TEST(RunPanel, FieldUpdateAcrossTheMidwayReboot) {
    SimDevice device;
    InstallPapyrus(device);
    PutPackage(device, FieldPackage());

    RunResult first = Updater(device, "0");
    ASSERT_EQ(first.status, 0) << first.err;  // the mid-way reboot
    ExpectFile("run_field_1_panel.txt", PanelText(device));
    ExpectGlassShowsMemory(device);

    RunResult second = Updater(device, "0");
    ASSERT_EQ(second.status, 1) << second.err;
    ExpectFile("run_field_fb0.log", device.ReadFile("sim/fb0.log"));  // both runs
    ExpectFile("run_field_2_panel.txt", PanelText(device));
    ExpectGlassShowsMemory(device);
}

// ---- other panel sizes ----

// The log of the 600-wide panel with every full-width refresh made W wide: what a panel
// wide enough for every message without a wrap must log.
std::string WithFullWidth(const std::string& log, int width) {
    std::istringstream in(log);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string request, x, y, w;
        words >> request >> x >> y >> w;
        if (request == "260" && w == "600") {
            const size_t at = request.size() + x.size() + y.size() + 3;
            line.replace(at, w.size(), std::to_string(width));
        }
        out += line + "\n";
    }
    return out;
}

TEST(RunPanel, FieldUpdateOnPanelsOfOtherSizes) {
    struct Case {
        int width, height;
        // Expected files of their own, or none: then the 600 x 800 files with the full width.
        const char* own;
    } cases[] = {
        {800, 600, nullptr},
        {1024, 758, nullptr},
        {480, 800, "480x800"},  // 40 columns: the version line fills its row exactly
        // 26 columns: the longer lines wrap; the build stamp breaks after the day's digit,
        // never at a blank that devsim show would trim from the row's end.
        {312, 400, "312x400"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        DeviceOptions options;
        options.width = c.width;
        options.height = c.height;
        SimDevice device(options);
        InstallPapyrus(device);
        PutPackage(device, FieldPackage());

        ASSERT_EQ(Updater(device, "0").status, 0);
        const std::string panel1 = PanelText(device);
        ExpectGlassShowsMemory(device);
        ASSERT_EQ(Updater(device, "0").status, 1);
        const std::string log = device.ReadFile("sim/fb0.log");
        const std::string panel2 = PanelText(device);
        ExpectGlassShowsMemory(device);

        if (c.own != nullptr) {
            const std::string prefix = std::string("run_field_") + c.own;
            ExpectFile(prefix + "_fb0.log", log);
            ExpectFile(prefix + "_1_panel.txt", panel1);
            ExpectFile(prefix + "_2_panel.txt", panel2);
        } else {
            EXPECT_EQ(log, WithFullWidth(ReadHostFile(DataPath("run_field_fb0.log")), c.width));
            EXPECT_EQ(panel1, ReadHostFile(DataPath("run_field_1_panel.txt")));
            EXPECT_EQ(panel2, ReadHostFile(DataPath("run_field_2_panel.txt")));
        }
    }
}

// ---- runs without a usable panel ----

// The byte ranges of a sparse file that hold data; the whole file where the file system
// cannot tell.
std::vector<std::pair<off_t, off_t>> DataRanges(int fd, off_t size) {
    std::vector<std::pair<off_t, off_t>> ranges;
    for (off_t at = 0; at < size;) {
        const off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // only a hole is left
            return {{0, size}};
        }
        off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole < 0) hole = size;
        ranges.emplace_back(data, hole);
        at = hole;
    }
    return ranges;
}

// Where two disk images first differ: -1 when they are equal. Only the ranges that hold data
// in either one are read, so the sparse images of a whole device compare quickly.
off_t FirstDifference(const std::string& pathA, const std::string& pathB) {
    const int a = open(pathA.c_str(), O_RDONLY | O_CLOEXEC);
    const int b = open(pathB.c_str(), O_RDONLY | O_CLOEXEC);
    off_t result = -1;
    struct stat sa, sb;
    if (a < 0 || b < 0 || fstat(a, &sa) != 0 || fstat(b, &sb) != 0) {
        ADD_FAILURE() << "cannot open " << pathA << " or " << pathB;
        result = 0;
    } else if (sa.st_size != sb.st_size) {
        result = std::min(sa.st_size, sb.st_size);
    } else {
        std::vector<std::pair<off_t, off_t>> ranges = DataRanges(a, sa.st_size);
        for (const auto& r : DataRanges(b, sb.st_size)) ranges.push_back(r);
        std::vector<char> bufA(1 << 20), bufB(1 << 20);
        for (const auto& r : ranges) {
            for (off_t at = r.first; at < r.second && result < 0;) {
                const size_t n = size_t(std::min<off_t>(r.second - at, off_t(bufA.size())));
                if (pread(a, bufA.data(), n, at) != ssize_t(n) ||
                    pread(b, bufB.data(), n, at) != ssize_t(n)) {
                    result = at;
                    break;
                }
                for (size_t i = 0; i < n; ++i) {
                    if (bufA[i] != bufB[i]) {
                        result = at + off_t(i);
                        break;
                    }
                }
                at += off_t(n);
            }
        }
    }
    if (a >= 0) close(a);
    if (b >= 0) close(b);
    return result;
}

// The host's mkfs.fat draws the volume serial of the file system on partition 1 from the
// clock; it is the one thing two factory runs write differently. Cleared in the boot sector
// and its backup (sector 6) before two images are compared.
void ClearVolumeSerial(const SimDevice& device) {
    const Bytes entry = device.ReadImage(446 + 8, 4);
    ASSERT_EQ(entry.size(), 4u);
    const uint64_t start = (uint64_t{entry[0]} | uint64_t{entry[1]} << 8 |
                            uint64_t{entry[2]} << 16 | uint64_t{entry[3]} << 24) *
                           512;
    ASSERT_GT(start, 0u);
    const uint8_t zero[4] = {0, 0, 0, 0};
    device.WriteImage(start + 0x43, zero, sizeof zero);
    device.WriteImage(start + 6 * 512 + 0x43, zero, sizeof zero);
}

TEST(RunPanel, WithoutAUsablePanelTheRunGoesOnUnchanged) {
    // The same factory run on a device with a normal panel.
    SimDevice reference;
    PutPackage(reference, CompletePackage());
    const RunResult want = Updater(reference, "1");
    ASSERT_EQ(want.status, 1) << want.err;
    ASSERT_NE(reference.ReadFile("sim/fb0.log"), "");
    ClearVolumeSerial(reference);

    const std::string sizeFile = "/sys/class/graphics/fb0/virtual_size";
    const std::string depthFile = "/sys/class/graphics/fb0/bits_per_pixel";
    struct Case {
        const char* name;
        int bpp;
        std::function<void(const SimDevice&)> spoil;
    } cases[] = {
        {"32 bits per pixel", 32, nullptr},
        {"8 bits per pixel", 8, nullptr},
        {"size garbage", 16, [&](const SimDevice& d) { d.WriteFile(sizeFile, "garbage\n"); }},
        {"size empty", 16, [&](const SimDevice& d) { d.WriteFile(sizeFile, ""); }},
        {"size 0,0", 16, [&](const SimDevice& d) { d.WriteFile(sizeFile, "0,0\n"); }},
        {"depth garbage", 16, [&](const SimDevice& d) { d.WriteFile(depthFile, "sixteen\n"); }},
        {"pixel memory too short", 16,
         [](const SimDevice& d) { d.WriteFile("/dev/fb0", std::string(4096, '\x77')); }},
        {"no framebuffer", 16, [](const SimDevice& d) { std::remove(d.Path("/dev/fb0").c_str()); }},
    };
    // What the glass showed before the run: a pattern that no refresh would leave.
    std::string glass(600 * 800 * 2, '\0');
    for (size_t i = 0; i < glass.size(); ++i) glass[i] = char(i * 7 + (i >> 11));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceOptions options;
        options.bpp = c.bpp;
        SimDevice device(options);
        if (c.spoil) c.spoil(device);
        PutPackage(device, CompletePackage());
        device.WriteFile("sim/panel.raw", glass);
        const std::string memory = device.ReadFile("/dev/fb0");

        const RunResult r = Updater(device, "1");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, want.out);  // no line of the console comes from the panel
        EXPECT_EQ(r.err, want.err);
        EXPECT_EQ(device.Events(), reference.Events());
        EXPECT_EQ(device.ReadFile("sim/fb0.log"), "");
        EXPECT_TRUE(device.ReadFile("sim/panel.raw") == glass) << "the glass changed";
        EXPECT_TRUE(device.ReadFile("/dev/fb0") == memory) << "the pixel memory changed";
        ClearVolumeSerial(device);
        EXPECT_EQ(FirstDifference(device.Path("/dev/mmcblk0"), reference.Path("/dev/mmcblk0")), -1);
    }
}

}  // namespace
