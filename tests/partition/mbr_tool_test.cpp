// The partition-table tool: the encoder byte for byte, and the tool's command line run
// through `devsim mbr` on host image files (exact console output, image before/after).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "partition/mbr.h"
#include "tests/partition/test_util.h"
#include "tests/support/sim_device.h"

namespace fs = std::filesystem;
using partition_test::FindTool;
using partition_test::kSetLines;
using partition_test::Table;

namespace {

std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> bytes;
    std::istringstream in(text);
    unsigned v;
    while (in >> std::hex >> v) bytes.push_back(uint8_t(v));
    return bytes;
}

std::string Expected(const std::string& name) {
    return ReadHostFile(std::string(TEST_DATA_DIR) + "/partition/" + name);
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

RunResult DevsimMbr(const std::vector<std::string>& args) {
    std::vector<std::string> argv{DEVSIM_BIN, "mbr"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
}

const char kBadSize[] = "sd size is error\n";
const char kReadDiag[] = "\xC2\xBF\xC2\xBF\xC2\xBF\xC2\xBF\xC2\xBF\xC2\xBF\xC2\xBF ' r '!\n";
const char kUnknownDiag[] = "\xC2\xBF\xC2\xBF\xC2\xBF\xC2\xBF\xC2\xBF\xC2\xBF\xC2\xBF ' x '!\n";

class MbrTool : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = MakeTempDir();
        image_ = dir_ + "/disk.img";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Two sectors: a pattern in sector 0 and a marker in sector 1 that no run may touch.
    std::vector<uint8_t> MarkedImage() const {
        std::vector<uint8_t> bytes(1024, 0xA5);
        std::fill(bytes.begin() + 512, bytes.end(), 0x5A);
        WriteBytes(image_, bytes);
        return bytes;
    }

    std::string dir_;
    std::string image_;
};

}  // namespace

TEST(MbrBuildSector, FixedLayoutByteForByte) {
    struct Case {
        uint32_t sectors;
        const char* entries;  // bytes 446..511
    };
    const Case cases[] = {
        {3862528,
         "00 01 01 00 83 1F E0 FF 20 00 00 00 E0 2F 28 00  00 00 C1 E8 83 1F E0 FF 00 30 28 00 "
         "00 80 0C 00  00 00 C1 FF 83 1F E0 FF 00 B0 34 00 00 90 01 00  00 1F E0 FF 83 1F E0 FF "
         "00 40 36 00 00 90 01 00  55 AA"},
        // 1 GiB, the smallest size accepted: partition 1 has 848 cylinders.
        {2097152,
         "00 01 01 00 83 1F E0 FF 20 00 00 00 E0 3F 0D 00  00 00 C1 E8 83 1F E0 FF 00 40 0D 00 "
         "00 80 0C 00  00 00 C1 FF 83 1F E0 FF 00 C0 19 00 00 90 01 00  00 1F E0 FF 83 1F E0 FF "
         "00 50 1B 00 00 90 01 00  55 AA"},
        // The 1023 sectors beyond a whole cylinder join the tail: same table as 1 GiB.
        {2098175,
         "00 01 01 00 83 1F E0 FF 20 00 00 00 E0 3F 0D 00  00 00 C1 E8 83 1F E0 FF 00 40 0D 00 "
         "00 80 0C 00  00 00 C1 FF 83 1F E0 FF 00 C0 19 00 00 90 01 00  00 1F E0 FF 83 1F E0 FF "
         "00 50 1B 00 00 90 01 00  55 AA"},
        // The largest size: every start and length still fits 32 bits.
        {4294967295,
         "00 01 01 00 83 1F E0 FF 20 00 00 00 E0 3B ED FF  00 00 C1 E8 83 1F E0 FF 00 3C ED FF "
         "00 80 0C 00  00 00 C1 FF 83 1F E0 FF 00 BC F9 FF 00 90 01 00  00 1F E0 FF 83 1F E0 FF "
         "00 4C FB FF 00 90 01 00  55 AA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sectors);
        // Whatever the buffer held before, the boot-code area comes out zero.
        std::vector<uint8_t> sector(512, 0xEE);
        mbr_build_sector(c.sectors, sector.data());
        EXPECT_EQ(std::vector<uint8_t>(sector.begin(), sector.begin() + 446),
                  std::vector<uint8_t>(446, 0));
        EXPECT_EQ(std::vector<uint8_t>(sector.begin() + 446, sector.end()), Hex(c.entries));
    }
}

// The tool's own table never lies over anything a run needs: over every size it accepts,
// partitions 1 and 2 miss sector 0, each other, partitions 3 and 4 and the raw regions at
// the end. The table depends only on the whole cylinders, and the sectors beyond them only
// lengthen the tail, so the smallest memory of each cylinder count is the hardest case.
TEST(MbrBuildSector, ItsTableOverlapsNothingTheRunNeeds) {
    const uint32_t kRawSectors = 47112;
    uint64_t refused = 0;
    for (uint64_t cylinders = 2048; cylinders <= 0x3FFFFF; ++cylinders) {
        const uint32_t sectors = uint32_t(cylinders << 10);
        ptable::MbrSector table;
        mbr_build_sector(sectors, reinterpret_cast<uint8_t*>(&table));
        ptable::Window parts[ptable::kEntries];
        for (int k = 0; k < ptable::kEntries; ++k)
            parts[k] = ptable::WindowOf(table, sectors, k + 1);
        if (mbr_find_overlap(parts, sectors, kRawSectors).partition != 0) ++refused;
    }
    EXPECT_EQ(refused, 0u);
}

// Every command line is run as `devsim mbr ARGS` on a marked two-sector image. IMG stands
// for the image's path. `table` is the size whose table must then be in sector 0, or 0
// when the image must be left exactly as it was.
TEST_F(MbrTool, CommandLines) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        uint32_t table;
        const char* err = nullptr;  // part of the parser's diagnostic; else stderr is empty
    };
    const std::string readA5 = Expected("read_a5.txt");
    const std::string noTarget = "open out file() is error.\n";
    const std::vector<Case> cases = {
        {{"-f", "IMG", "-s", "3862528", "-w"}, kSetLines, 3862528},
        {{"-f", "IMG", "-s", "2097152", "-w"}, kSetLines, 2097152},
        {{"-f", "IMG", "-s", "4294967295", "-w"}, kSetLines, 4294967295u},
        {{"--size=3862528", "--file=IMG", "--write=x"}, kSetLines, 3862528},
        {{"--size", "3862528", "--file", "IMG", "--dpt", "x", "--write", "x"}, kSetLines, 3862528},
        // The last of -r/-w, -s and -f counts.
        {{"-s", "3862528", "-f", "IMG", "-r", "-w"}, kSetLines, 3862528},
        {{"-s", "3862528", "-f", "IMG", "-w", "-r"}, readA5, 0},
        {{"-s", "abc", "-s", "3862528", "-f", "IMG", "-w"}, kSetLines, 3862528},
        {{"-s", "3862528", "-s", "12", "-f", "IMG", "-w"}, kBadSize, 0},
        {{"-f", "/nonexistent/disk", "-f", "IMG", "-s", "3862528", "-w"}, kSetLines, 3862528},
        // Accepted and ignored: -d, arguments that are no options; -1 only complains.
        {{"-d", "junk", "-f", "IMG", "-s", "3862528", "-w"}, kSetLines, 3862528},
        {{"-1", "-f", "IMG", "-s", "3862528", "-w"},
         std::string("error, on opt\n") + kSetLines,
         3862528},
        // The parser reports, the tool names the letter, the run goes on in write mode.
        {{"-f", "IMG", "-s", "3862528", "-w", "--read"},
         kReadDiag + std::string(kSetLines),
         3862528,
         "requires an argument"},
        {{"-x", "-f", "IMG", "-s", "3862528", "-w"},
         kUnknownDiag + std::string(kSetLines),
         3862528,
         "invalid option"},
        // Sizes that are no size, or below 1 GiB, in read mode too.
        {{"-f", "IMG", "-s", "2097151", "-w"}, kBadSize, 0},
        {{"-f", "IMG", "-s", "0", "-w"}, kBadSize, 0},
        {{"-f", "IMG", "-s", "-1", "-w"}, kBadSize, 0},
        {{"-f", "IMG", "-s", "+3862528", "-w"}, kBadSize, 0},
        {{"-f", "IMG", "-s", "abc", "-w"}, kBadSize, 0},
        {{"-f", "IMG", "-s", "3862528x", "-w"}, kBadSize, 0},
        {{"-f", "IMG", "-s", " 3862528", "-w"}, kBadSize, 0},
        {{"-f", "IMG", "-s", "", "-w"}, kBadSize, 0},
        {{"-f", "IMG", "-s", "4294967296", "-w"}, kBadSize, 0},
        {{"-f", "IMG", "-s", "18446744073709551617", "-w"}, kBadSize, 0},
        {{"-f", "IMG", "-w"}, kBadSize, 0},
        {{"-f", "IMG", "-r"}, kBadSize, 0},
        // Size first, then the target, then the mode.
        {{"-s", "12"}, kBadSize, 0},
        {{"-s", "3862528", "-w"}, noTarget, 0},
        {{"-s", "3862528"}, noTarget, 0},
        {{"-s", "3862528", "-f", "IMG"}, "no mode given: use -r or -w\n", 0},
    };

    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        std::string shown;
        for (std::string& a : args) {
            for (const char* word : {"IMG", "--file=IMG"}) {
                if (a == word) a.replace(a.size() - 3, 3, image_);
            }
            shown += " " + a;
        }
        SCOPED_TRACE("devsim mbr" + shown);
        const std::vector<uint8_t> before = MarkedImage();

        const RunResult r = DevsimMbr(args);

        // The tool's refusals touch nothing and make devsim mbr exit 1.
        const bool refused =
            c.out == kBadSize || c.out == noTarget || c.out.rfind("no mode given", 0) == 0;
        EXPECT_EQ(r.status, refused ? 1 : 0);
        EXPECT_EQ(r.out, c.out);
        if (c.err != nullptr) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
        std::vector<uint8_t> expected = before;
        if (c.table != 0) {
            const std::vector<uint8_t> table = Table(c.table);
            std::copy(table.begin(), table.end(), expected.begin());
        }
        EXPECT_TRUE(ReadBytes(image_) == expected) << "image content";
    }
}

// The target buffer holds 255 characters: a longer path is refused before any open, even
// when the file exists; a missing target is never created.
TEST_F(MbrTool, TargetPaths) {
    const std::string file = "/i";
    const size_t dirLength = 255 - file.size() - dir_.size() - 1;
    ASSERT_LT(dirLength, 250u);
    const std::string longest = dir_ + "/" + std::string(dirLength, 'd') + file;
    const std::string tooLong = dir_ + "/" + std::string(dirLength + 1, 'd') + file;
    ASSERT_EQ(longest.size(), 255u);
    ASSERT_EQ(tooLong.size(), 256u);
    fs::create_directory(fs::path(longest).parent_path());
    fs::create_directory(fs::path(tooLong).parent_path());
    const std::vector<uint8_t> marked(512, 0xA5);
    WriteBytes(longest, marked);
    WriteBytes(tooLong, marked);

    RunResult r = DevsimMbr({"-s", "3862528", "-w", "-f", longest});
    EXPECT_EQ(r.out, kSetLines);
    EXPECT_EQ(ReadBytes(longest), Table(3862528));

    r = DevsimMbr({"-s", "3862528", "-w", "-f", tooLong});
    EXPECT_EQ(r.out, "open out file(" + tooLong + ") is error.\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ReadBytes(tooLong), marked);

    const std::string missing = dir_ + "/missing.img";
    r = DevsimMbr({"-s", "3862528", "-w", "-f", missing});
    EXPECT_EQ(r.out, "open out file(" + missing + ") is error.\n");
    EXPECT_FALSE(fs::exists(missing));
}

// Read mode on a table that write mode made: the full listing, and the image unchanged.
TEST_F(MbrTool, ReadsBackWhatItWrote) {
    MarkedImage();
    ASSERT_EQ(DevsimMbr({"-f", image_, "-s", "3862528", "-w"}).out, kSetLines);
    const std::vector<uint8_t> written = ReadBytes(image_);

    const RunResult r = DevsimMbr({"--read", "x", "-f", image_, "-s", "3862528"});
    EXPECT_EQ(r.out, Expected("read_3862528.txt"));
    EXPECT_EQ(ReadBytes(image_), written);
}

// A target shorter than a sector: the bytes not read print as zero, and nothing grows.
TEST_F(MbrTool, ReadsShortTargetAsZeros) {
    WriteBytes(image_, std::vector<uint8_t>(458, 0xA5));  // ends inside entry 1
    const RunResult r = DevsimMbr({"-r", "-f", image_, "-s", "3862528"});
    EXPECT_EQ(r.out, Expected("read_short.txt"));
    EXPECT_EQ(fs::file_size(image_), 458u);
}

// The host's own partitioning tools read the table as the layout intends.
TEST_F(MbrTool, HostToolsAgreeWithLayout) {
    const std::string sfdisk = FindTool("sfdisk");
    const std::string partx = FindTool("partx");
    if (sfdisk.empty() && partx.empty()) GTEST_SKIP() << "sfdisk and partx not installed";
    WriteBytes(image_, {});
    fs::resize_file(image_, uint64_t(3862528) * 512);  // sparse
    ASSERT_EQ(DevsimMbr({"-f", image_, "-s", "3862528", "-w"}).out, kSetLines);

    const std::vector<std::vector<uint64_t>> expected = {
        {32, 2633696}, {2633728, 819200}, {3452928, 102400}, {3555328, 102400}};
    if (!sfdisk.empty()) {
        const RunResult r = RunProgram({sfdisk, "--dump", image_});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("label: dos\n"), std::string::npos) << r.out;
        const std::regex line(R"(start=\s*(\d+), size=\s*(\d+), type=(\w+))");
        std::vector<std::vector<uint64_t>> found;
        for (std::sregex_iterator it(r.out.begin(), r.out.end(), line), end; it != end; ++it) {
            EXPECT_EQ((*it)[3], "83");
            found.push_back({std::stoull((*it)[1]), std::stoull((*it)[2])});
        }
        EXPECT_EQ(found, expected) << r.out;
    }
    if (!partx.empty()) {
        const RunResult r = RunProgram({partx, "--show", "-g", "-o", "START,SECTORS,TYPE", image_});
        ASSERT_EQ(r.status, 0) << r.err;
        std::istringstream in(r.out);
        std::vector<std::vector<uint64_t>> found;
        uint64_t start, sectors;
        std::string type;
        while (in >> start >> sectors >> type) {
            EXPECT_EQ(type, "0x83");
            found.push_back({start, sectors});
        }
        EXPECT_EQ(found, expected) << r.out;
    }
}

// devsim never hands the tool a device: device files, links to them, and /dev or /sys
// paths in any spelling of the option are refused before anything is opened.
TEST_F(MbrTool, DevsimRefusesDevices) {
    const std::string link = dir_ + "/null-link";
    fs::create_symlink("/dev/null", link);
    MarkedImage();
    const std::vector<std::vector<std::string>> cases = {
        {"-f", "/dev/null", "-s", "3862528", "-w"},
        {"-s", "3862528", "-w", "-f", link},
        {"--file=/dev/mmcblk0", "-s", "3862528", "-w"},
        {"-f/sys/block/x", "-s", "3862528", "-r"},
        // Refused even when a later -f names a harmless image.
        {"-f", "/dev/sdz", "-f", image_, "-s", "3862528", "-w"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const RunResult r = DevsimMbr(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.rfind("devsim mbr: ", 0), 0u) << r.err;
    }
    std::vector<uint8_t> marked(1024, 0xA5);
    std::fill(marked.begin() + 512, marked.end(), 0x5A);
    EXPECT_EQ(ReadBytes(image_), marked);

    const RunResult help = DevsimMbr({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: devsim mbr", 0), 0u) << help.out;
}
