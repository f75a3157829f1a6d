// The module region writer: where each kind's image lands, chunking, read-back,
// the file system's percentage, and how failures end a write.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "display/display.h"
#include "display/eink.h"
#include "display/font_sun12-22.h"
#include "platform/results.h"
#include "storage/builtin_info.h"
#include "tests/storage/storage_util.h"
#include "tests/support/region_layout.h"
#include "tests/support/sim_device.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using namespace storage_test;

namespace {

constexpr uint32_t kFsStart = 100000;  // sector of partition 2 in the tests' tables
constexpr uint64_t kFsPos = uint64_t(kFsStart) * 512;
constexpr int32_t kFsChunk = int32_t(layout::kFsChunk);
const char kMismatchLine[] = "\n\n!!!!!!!!!  ERROR : data not same !!!!!\n\n!!!!!!!!!!!!!!!!!!\n\n";

using Writer = int (BuiltinInfoGetter::*)(FILE*, int32_t);
// Where a kind's image lands on a memory of kSectors sectors, by the tests' own layout.
constexpr uint64_t Start(layout::Kind kind) {
    return layout::RegionStart(kind, kSectors, kFsPos);
}

struct KindCase {
    ModuleKind kind;
    Writer write;
    uint64_t start;  // where the image lands on a memory of kSectors sectors
};
const KindCase kKinds[] = {
    {ModuleKind::kBoot, &BuiltinInfoGetter::UpdateBoot, Start(layout::kBoot)},
    {ModuleKind::kHardInfo, &BuiltinInfoGetter::UpdateHardInfo, Start(layout::kHard)},
    {ModuleKind::kOEMInfo, &BuiltinInfoGetter::UpdateOEMInfo, Start(layout::kOem)},
    {ModuleKind::kRecKernel, &BuiltinInfoGetter::UpdateRecKernel, Start(layout::kRckn)},
    {ModuleKind::kRecFileSystem, &BuiltinInfoGetter::UpdateRecFileSystem, Start(layout::kRcfs)},
    {ModuleKind::kKernel, &BuiltinInfoGetter::UpdateKernel, Start(layout::kKn)},
    {ModuleKind::kLogo, &BuiltinInfoGetter::UpdateLogo, Start(layout::kLogo)},
    {ModuleKind::kFileSystem, &BuiltinInfoGetter::UpdateFileSystem, Start(layout::kFs)},
};
const KindCase& Kind(ModuleKind k) {
    return kKinds[static_cast<int>(k)];
}

// The console lines before the chunks of a kind's write.
std::string Head(const KindCase& c) {
    const BuiltinInfoGetter::Region& r = BuiltinInfoGetter::RegionOf(c.kind);
    if (r.distance == 0) return "open  /dev/mmcblk0p2\noffset = 0\n";
    return "open  /dev/mmcblk0\nlseek ret = " + std::to_string(c.start) +
           " \noffset = " + std::to_string(r.distance) + "\n";
}

// A device with partition 2 in its table and a getter loaded from it.
struct Rig {
    explicit Rig(const DeviceOptions& o = DeviceOptions()) : dev(o) {
        dev.WritePartitionTable({{0, 0}, {kFsStart, 819200}});
        dev.Activate();
        CaptureStdout();
        EXPECT_EQ(info.Init(o.sectors), res::kOk);
        GetCapturedStdout();
    }
    // Writes `image` (of which the stream holds only the first `available` bytes) with
    // the kind's operation; returns the result, the console in *out.
    int Write(const KindCase& c, std::vector<uint8_t> image, size_t available, std::string* out) {
        FILE* f = available && !fromFile ? fmemopen(image.data(), available, "rb") : std::tmpfile();
        if (fromFile && f != nullptr) {
            std::fwrite(image.data(), 1, available, f);
            std::rewind(f);
        }
        CaptureStdout();
        int rc = (info.*c.write)(f, int32_t(image.size()));
        *out = GetCapturedStdout();
        fclose(f);
        return rc;
    }
    int Write(const KindCase& c, const std::vector<uint8_t>& image, std::string* out) {
        return Write(c, image, image.size(), out);
    }
    SimDevice dev;
    BuiltinInfoGetter info;
    // The package is a file (read by position, a signed image ahead on threads) rather than a
    // stream in memory (read as a stream).
    bool fromFile = false;
};

// Marker bytes right before and right after where an image goes.
const std::vector<uint8_t> kMark(16, 0xEE);
void PutMarkers(const SimDevice& dev, uint64_t start, size_t size) {
    dev.WriteImage(start - kMark.size(), kMark.data(), kMark.size());
    if (start + size + kMark.size() <= uint64_t(kSectors) * 512)
        dev.WriteImage(start + size, kMark.data(), kMark.size());
}
void ExpectMarkers(const SimDevice& dev, uint64_t start, size_t size) {
    EXPECT_EQ(dev.ReadImage(start - kMark.size(), kMark.size()), kMark) << "before " << start;
    if (start + size + kMark.size() <= uint64_t(kSectors) * 512) {
        EXPECT_EQ(dev.ReadImage(start + size, kMark.size()), kMark) << "after " << start;
    }
}

// The text of cells [column, column + count) of a console row in the panel's pixel
// memory: each cell matched exactly against the console font, blank as ' ', '?' unknown.
std::string CellsText(const SimDevice& dev, int column, int row, int count) {
    const int width = 600;
    std::string fb = dev.ReadFile("/dev/fb0");
    auto pixel = [&](int x, int y) {
        size_t at = (size_t(y) * width + size_t(x)) * 2;
        return uint16_t(uint8_t(fb[at]) | uint8_t(fb[at + 1]) << 8);
    };
    std::string text;
    for (int c = column; c < column + count; ++c) {
        char found = '?';
        for (int b = 255; b >= 0; --b) {
            bool same = true;
            for (int i = 0; i < 22 && same; ++i) {
                const unsigned char* g = fontdata_sun12x22 + b * 44 + i * 2;
                unsigned bits = unsigned(g[0]) * 16 + g[1] / 16;
                for (int j = 0; j < 12 && same; ++j) {
                    bool ink = bits & (1u << (11 - j));
                    same = pixel(12 * c + j, 22 * row + i) == (ink ? 0x0000 : 0xFFFF);
                }
            }
            if (same) found = b == 0 || b == 255 ? ' ' : char(b);
        }
        text += found;
    }
    return text;
}

TEST(RegionWriter, EveryKindLandsInItsRegion) {
    Rig rig;
    for (const KindCase& c : kKinds) {
        const BuiltinInfoGetter::Region& r = BuiltinInfoGetter::RegionOf(c.kind);
        // Whole chunks and a remainder.
        const size_t size = 3 * size_t(r.chunk) + 100;
        std::vector<uint8_t> image = Pattern(size, uint8_t(c.kind));
        PutMarkers(rig.dev, c.start, size);
        std::string out;
        EXPECT_EQ(rig.Write(c, image, &out), 1) << KindInfo(c.kind).tag;
        EXPECT_EQ(out, Head(c)) << KindInfo(c.kind).tag;
        // Over the OEM info image's bytes 1536 to 1599 the version block's sector keeps what
        // it held (a fresh device's zeros: still no block, no kind recorded at version 0).
        if (c.kind == ModuleKind::kOEMInfo)
            std::fill(image.begin() + 1536, image.begin() + 1600, uint8_t(0));
        EXPECT_EQ(rig.dev.ReadImage(c.start, size), image) << KindInfo(c.kind).tag;
        ExpectMarkers(rig.dev, c.start, size);
    }
}

TEST(RegionWriter, RegionTable) {
    // Each region's room reaches the next region towards the end; the boot loader's
    // reaches the end of the memory; partition 2 takes 819200 sectors.
    uint64_t end = 0;
    for (ModuleKind k :
         {ModuleKind::kBoot, ModuleKind::kHardInfo, ModuleKind::kOEMInfo, ModuleKind::kRecKernel,
          ModuleKind::kRecFileSystem, ModuleKind::kKernel, ModuleKind::kLogo}) {
        const BuiltinInfoGetter::Region& r = BuiltinInfoGetter::RegionOf(k);
        EXPECT_STREQ(r.device, "/dev/mmcblk0");
        EXPECT_EQ(r.chunk, 512);
        EXPECT_EQ(r.distance - r.room, end) << KindInfo(k).tag;
        end = r.distance;
    }
    EXPECT_EQ(end, BuiltinInfoGetter::kMinSectors * 512ull);
    const BuiltinInfoGetter::Region& fs = BuiltinInfoGetter::RegionOf(ModuleKind::kFileSystem);
    EXPECT_STREQ(fs.device, "/dev/mmcblk0p2");
    EXPECT_EQ(fs.distance, 0u);
    EXPECT_EQ(fs.room, 819200ull * 512);
    EXPECT_EQ(fs.chunk, kFsChunk);

    // Every entry as the tests' own copy of the layout has it.
    for (int k = 0; k < layout::kKindCount; ++k) {
        const BuiltinInfoGetter::Region& r = BuiltinInfoGetter::RegionOf(ModuleKind(k));
        const layout::Region& want = layout::kRegions[k];
        SCOPED_TRACE(want.tag);
        EXPECT_STREQ(KindInfo(ModuleKind(k)).tag, want.tag);
        EXPECT_EQ(r.distance, want.distance);
        EXPECT_EQ(r.room, want.room);
        EXPECT_EQ(uint32_t(r.chunk), want.chunk);
    }
}

// Sizes around the chunk length: only a remainder, whole chunks only, both. A remainder
// step that wrote a whole chunk would overwrite the marker after the image.
TEST(RegionWriter, ChunksAndRemainder) {
    Rig rig;
    for (ModuleKind k : {ModuleKind::kKernel, ModuleKind::kFileSystem}) {
        const KindCase& c = Kind(k);
        const size_t chunk = size_t(BuiltinInfoGetter::RegionOf(k).chunk);
        for (size_t size : {size_t(1), chunk - 1, chunk, 2 * chunk, 2 * chunk + 1}) {
            std::vector<uint8_t> image = Pattern(size, uint8_t(size));
            PutMarkers(rig.dev, c.start, size);
            std::string out;
            EXPECT_EQ(rig.Write(c, image, &out), 1) << KindInfo(k).tag << " " << size;
            EXPECT_EQ(rig.dev.ReadImage(c.start, size), image) << KindInfo(k).tag << " " << size;
            ExpectMarkers(rig.dev, c.start, size);
        }
    }
}

// An OEM info image of up to 1024 bytes covers the OEM record only.
TEST(RegionWriter, SmallOEMImageKeepsSerialAndVersionBlock) {
    Rig rig;
    const uint64_t start = Kind(ModuleKind::kOEMInfo).start;
    std::vector<uint8_t> serial = Pattern(128, 9), block = Pattern(64, 10);
    rig.dev.WriteImage(start + 1024, serial.data(), serial.size());
    rig.dev.WriteImage(start + 1536, block.data(), block.size());
    std::vector<uint8_t> image = Pattern(1024, 11);
    std::string out;
    EXPECT_EQ(rig.Write(Kind(ModuleKind::kOEMInfo), image, &out), 1);
    EXPECT_EQ(rig.dev.ReadImage(start, 1024), image);
    EXPECT_EQ(rig.dev.ReadImage(start + 1024, 128), serial);
    EXPECT_EQ(rig.dev.ReadImage(start + 1536, 64), block);
}

TEST(RegionWriter, ReadBackMismatchStopsTheWrite) {
    struct Case {
        ModuleKind kind;
        size_t size;
        uint64_t badSector;  // counted from the image's first sector
    };
    const Case cases[] = {
        {ModuleKind::kKernel, 3 * 512 + 100, 1},                 // a whole chunk
        {ModuleKind::kKernel, 3 * 512 + 100, 3},                 // the remainder
        {ModuleKind::kFileSystem, 3 * kFsChunk + 100, 512 + 3},  // the second whole chunk
        {ModuleKind::kFileSystem, 3 * kFsChunk + 100, 1536},     // the remainder
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(std::string(KindInfo(t.kind).tag) + " bad sector " +
                     std::to_string(t.badSector));
        const KindCase& c = Kind(t.kind);
        const size_t chunk = size_t(BuiltinInfoGetter::RegionOf(t.kind).chunk);
        setenv("UPDATER_SIM_BAD_SECTOR", std::to_string(c.start / 512 + t.badSector).c_str(), 1);
        Rig rig;
        unsetenv("UPDATER_SIM_BAD_SECTOR");
        ASSERT_EQ(eink_init(), 0);
        std::vector<uint8_t> image = Pattern(t.size, 3);
        std::string out;
        EXPECT_EQ(rig.Write(c, image, &out), -16);
        EXPECT_EQ(out, Head(c) + kMismatchLine);
        EXPECT_EQ(CellsText(rig.dev, 0, 0, 27), "!!!!!!!!!!!!!!!!!!!!!!!!!!!");
        EXPECT_EQ(CellsText(rig.dev, 0, 1, 27), "!  ERROR: data not same!  !");
        // Everything up to the failing chunk is on the device, nothing after it.
        const size_t failing = size_t(t.badSector) * 512 / chunk * chunk;
        const size_t written = std::min(failing + chunk, t.size);
        EXPECT_EQ(rig.dev.ReadImage(c.start, written),
                  std::vector<uint8_t>(image.begin(), image.begin() + long(written)));
        if (written < t.size) {
            EXPECT_EQ(rig.dev.ReadImage(c.start + written, t.size - written),
                      std::vector<uint8_t>(t.size - written, 0));
        }
        eink_deinit();
    }
}

// After the last chunk the image is flushed and read back from the memory itself: a write
// the memory dropped (the chunk's own read-back is answered from the cache and matches) and
// a flush that reports a write-back error both take the mismatch end. Every chunk has been
// written by then, and the panel shows the error.
TEST(RegionWriter, TheMemoryItselfIsCheckedAfterTheLastChunk) {
    struct Case {
        const char* what;
        ModuleKind kind;
        size_t size;
        const char* variable;
        uint64_t sector;  // counted from the image's first sector (LOST_WRITE only)
    };
    const Case cases[] = {
        {"lost write in a whole chunk", ModuleKind::kRecKernel, 5 * 512 + 7,
         "UPDATER_SIM_LOST_WRITE", 2},
        {"lost write in the remainder", ModuleKind::kRecKernel, 5 * 512 + 7,
         "UPDATER_SIM_LOST_WRITE", 5},
        {"lost write in the file system", ModuleKind::kFileSystem, 3 * kFsChunk + 100,
         "UPDATER_SIM_LOST_WRITE", 512 + 9},
        {"failing flush", ModuleKind::kLogo, 1636, "UPDATER_SIM_FLUSH_FAIL", 0},
        {"failing flush of the file system", ModuleKind::kFileSystem, kFsChunk,
         "UPDATER_SIM_FLUSH_FAIL", 0},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.what);
        const KindCase& c = Kind(t.kind);
        const bool lost = std::strcmp(t.variable, "UPDATER_SIM_LOST_WRITE") == 0;
        setenv(t.variable, lost ? std::to_string(c.start / 512 + t.sector).c_str() : "1", 1);
        Rig rig;
        unsetenv(t.variable);
        ASSERT_EQ(eink_init(), 0);
        std::vector<uint8_t> image = Pattern(t.size, 5);
        std::string out;
        EXPECT_EQ(rig.Write(c, image, &out), -16);
        EXPECT_EQ(out, Head(c) + kMismatchLine);
        EXPECT_EQ(CellsText(rig.dev, 0, 1, 27), "!  ERROR: data not same!  !");
        if (!lost) {
            // The bytes are written all the same; only their write-back was reported failed.
            EXPECT_EQ(rig.dev.ReadImage(c.start, t.size), image);
            EXPECT_NE(
                rig.dev.Events().find(std::string("flush ") +
                                      BuiltinInfoGetter::RegionOf(t.kind).device + " -> -1\n"),
                std::string::npos)
                << rig.dev.Events();
        }
        eink_deinit();
    }
}

// A sound image is flushed once, after its last chunk: one flush line per image, of the
// device it was written through.
TEST(RegionWriter, OneFlushPerImage) {
    Rig rig;
    std::string out;
    std::vector<uint8_t> kernel = Pattern(3 * 512 + 1, 6), fs = Pattern(2 * kFsChunk + 3, 7);
    EXPECT_EQ(rig.Write(Kind(ModuleKind::kKernel), kernel, &out), 1);
    EXPECT_EQ(rig.Write(Kind(ModuleKind::kFileSystem), fs, &out), 1);
    // Each image between its marks: begun, then done once it is read back from the memory.
    EXPECT_EQ(rig.dev.Events(),
              "image kn begin\nflush /dev/mmcblk0 -> 0\nimage kn done\n"
              "image fs begin\nflush /dev/mmcblk0p2 -> 0\nimage fs done\n");
}

// A device write that fails or is cut short counts as a mismatch, and the write stops.
TEST(RegionWriter, RefusedDeviceWriteIsAMismatch) {
    struct Case {
        ModuleKind kind;
        size_t size;
        uint32_t window;  // sectors of partition 2
    };
    const Case cases[] = {
        {ModuleKind::kBoot, layout::kRegions[layout::kBoot].room + 1024,
         819200},                                      // past the end of the memory
        {ModuleKind::kFileSystem, 2 * kFsChunk, 600},  // past the end of partition 2
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(KindInfo(t.kind).tag);
        SimDevice dev;
        dev.WritePartitionTable({{0, 0}, {kFsStart, t.window}});
        dev.Activate();
        BuiltinInfoGetter info;
        CaptureStdout();
        ASSERT_EQ(info.Init(kSectors), res::kOk);
        GetCapturedStdout();
        std::vector<uint8_t> image = Pattern(t.size);
        FILE* f = StreamOf(image);
        CaptureStdout();
        EXPECT_EQ((info.*Kind(t.kind).write)(f, int32_t(t.size)), -16);
        EXPECT_EQ(GetCapturedStdout(), Head(Kind(t.kind)) + kMismatchLine);
        fclose(f);
    }
}

// The package ends before the image does: the short chunk is not written, so nothing
// stale (an earlier chunk's bytes or zeros) reaches the region.
TEST(RegionWriter, PackageEndingEarlyWritesNothingStale) {
    struct Case {
        ModuleKind kind;
        size_t size, available;
    };
    const Case cases[] = {
        {ModuleKind::kLogo, 1636, 1200},  // inside a whole chunk
        {ModuleKind::kLogo, 1636, 1600},  // inside the remainder
        {ModuleKind::kLogo, 1636, 0},     // nothing at all
        {ModuleKind::kFileSystem, 2 * kFsChunk + 10, kFsChunk + 1},
    };
    Rig rig;
    for (const Case& t : cases) {
        SCOPED_TRACE(std::string(KindInfo(t.kind).tag) + " " + std::to_string(t.available));
        const KindCase& c = Kind(t.kind);
        const size_t chunk = size_t(BuiltinInfoGetter::RegionOf(t.kind).chunk);
        const std::vector<uint8_t> before(t.size, 0xEE);
        rig.dev.WriteImage(c.start, before.data(), before.size());
        std::vector<uint8_t> image = Pattern(t.size, 4);
        std::string out;
        EXPECT_EQ(rig.Write(c, image, t.available, &out), -17);
        EXPECT_EQ(out, Head(c) + "ERROR : the package ended early: " + std::to_string(t.available) +
                           " of " + std::to_string(t.size) + " bytes of the image read\n");
        const size_t whole = t.available / chunk * chunk;
        std::vector<uint8_t> expected = before;
        std::copy(image.begin(), image.begin() + long(whole), expected.begin());
        EXPECT_EQ(rig.dev.ReadImage(c.start, t.size), expected);
    }
}

TEST(RegionWriter, MissingDeviceIsSilent) {
    SimDevice dev;  // no partition table: partition 2 cannot be opened either
    dev.Activate();
    BuiltinInfoGetter info;
    CaptureStdout();
    ASSERT_EQ(info.Init(kSectors), res::kOk);
    GetCapturedStdout();
    std::vector<uint8_t> image = Pattern(600);
    for (ModuleKind k : {ModuleKind::kFileSystem, ModuleKind::kBoot}) {
        if (k == ModuleKind::kBoot) RemoveMemory(dev);
        FILE* f = StreamOf(image);
        CaptureStdout();
        EXPECT_EQ((info.*Kind(k).write)(f, int32_t(image.size())), -1) << KindInfo(k).tag;
        EXPECT_EQ(GetCapturedStdout(), "") << KindInfo(k).tag;
        EXPECT_EQ(ftell(f), 0) << "nothing taken from the package";
        fclose(f);
    }
}

TEST(RegionWriter, MemoryAbove4GiB) {
    DeviceOptions big;
    big.sectors = 8388608 + 4096;
    Rig rig(big);
    const uint64_t start = layout::RegionStart(layout::kBoot, big.sectors);  // 4296776704
    std::vector<uint8_t> image = Pattern(1000);
    std::string out;
    EXPECT_EQ(rig.Write(Kind(ModuleKind::kBoot), image, &out), 1);
    EXPECT_EQ(out, "open  /dev/mmcblk0\nlseek ret = 4296776704 \noffset = 287744\n");
    EXPECT_EQ(rig.dev.ReadImage(start, image.size()), image);
    EXPECT_EQ(rig.dev.ReadImage(start & 0xFFFFFFFFu, 1000), std::vector<uint8_t>(1000, 0));
}

// ---- The file system's percentage on the panel ----

// A package stream that calls back before it hands out the start of a chunk, to look
// at the panel between two chunks.
struct WatchedStream {
    std::vector<uint8_t> data;
    size_t pos = 0;
    std::function<void()> beforeRead;

    static ssize_t Read(void* cookie, char* buf, size_t n) {
        WatchedStream* s = static_cast<WatchedStream*>(cookie);
        if (s->pos % kFsChunk == 0 && s->pos < s->data.size()) s->beforeRead();
        n = std::min(n, s->data.size() - s->pos);
        std::memcpy(buf, s->data.data() + s->pos, n);
        s->pos += n;
        return ssize_t(n);
    }
    FILE* Open() {
        cookie_io_functions_t io = {&WatchedStream::Read, nullptr, nullptr, nullptr};
        return fopencookie(this, "rb", io);
    }
};

std::vector<std::string> Fb0LogLines(const SimDevice& dev) {
    std::vector<std::string> lines;
    std::string log = dev.ReadFile("sim/fb0.log"), line;
    for (char ch : log) {
        if (ch != '\n') {
            line += ch;
            continue;
        }
        lines.push_back(line);
        line.clear();
    }
    return lines;
}

// The texts the percentage cells showed while a file-system image of `chunks` chunks was
// written (each change once), and the panel refreshes the write made.
struct Progress {
    std::vector<std::string> shown;
    std::string final;
    std::vector<std::string> refreshes;
};
Progress WatchFileSystem(Rig& rig, int chunks) {
    Progress p;
    const int x = epd_get_xpoint(), y = epd_get_ypoint();
    WatchedStream s;
    s.data = Pattern(size_t(chunks) * kFsChunk);
    s.beforeRead = [&] {
        std::string now = CellsText(rig.dev, x, y, 3);
        if (p.shown.empty() || p.shown.back() != now) p.shown.push_back(now);
    };
    const size_t logged = Fb0LogLines(rig.dev).size();
    FILE* f = s.Open();
    CaptureStdout();
    EXPECT_EQ(rig.info.UpdateFileSystem(f, int32_t(s.data.size())), 1);
    GetCapturedStdout();
    fclose(f);
    p.final = CellsText(rig.dev, x, y, 5);
    std::vector<std::string> lines = Fb0LogLines(rig.dev);
    p.refreshes.assign(lines.begin() + long(logged), lines.end());
    EXPECT_EQ(epd_get_xpoint(), 0);
    EXPECT_EQ(epd_get_ypoint(), y + 1);
    return p;
}

TEST(RegionWriter, FileSystemPercentageRedrawnInPlace) {
    Rig rig;
    ASSERT_EQ(eink_init(), 0);
    epd_display("FS: ");  // the percentage starts at column 4, row 0
    // The percentage last shown lives for the whole process; a one-chunk image leaves
    // it at 0 whatever ran before.
    WatchFileSystem(rig, 1);
    epd_display("FS: ");

    Progress four = WatchFileSystem(rig, 4);
    // The stream sees the cells before each chunk; 75 is drawn after the last read.
    EXPECT_EQ(four.shown, (std::vector<std::string>{"   ", "25%", "50%"}));
    EXPECT_EQ(four.final, "100%!");
    // 25, 50 and 75 over the same three cells, then "100%!\n" across the row.
    EXPECT_EQ(four.refreshes,
              (std::vector<std::string>{"260 48 22 36 22 -> 0", "260 48 22 36 22 -> 0",
                                        "260 48 22 36 22 -> 0", "260 0 22 600 22 -> 0"}));

    Progress one = WatchFileSystem(rig, 1);  // after "75" the first chunk's 0 is new
    EXPECT_EQ(one.refreshes,
              (std::vector<std::string>{"260 0 44 24 22 -> 0", "260 0 44 600 22 -> 0"}));
    Progress again = WatchFileSystem(rig, 1);  // now 0 is not new: only "100%!"
    EXPECT_EQ(again.shown, (std::vector<std::string>{"   "}));
    EXPECT_EQ(again.final, "100%!");
    EXPECT_EQ(again.refreshes, (std::vector<std::string>{"260 0 66 600 22 -> 0"}));
    eink_deinit();
}

// The first progress step of a process only notes its 0. Seen in a fresh process (the
// percentage last shown lives as long as the process does).
TEST(RegionWriterDeathTest, FirstPercentageOfTheProcessIsNotShown) {
    GTEST_FLAG_SET(death_test_style, std::getenv("UPDATER_EXEC_WRAPPER") ? "fast" : "threadsafe");
    auto firstWrite = [] {
        std::vector<std::string> refreshes;
        {
            Rig rig;
            if (eink_init() != 0) return 2;
            refreshes = WatchFileSystem(rig, 4).refreshes;
            eink_deinit();
        }
        const std::vector<std::string> expected = {"260 0 0 36 22 -> 0", "260 0 0 36 22 -> 0",
                                                   "260 0 0 36 22 -> 0", "260 0 0 600 22 -> 0"};
        for (const std::string& r : refreshes) std::fprintf(stderr, "%s\n", r.c_str());
        return refreshes == expected ? 0 : 1;
    };
    EXPECT_EXIT(std::exit(firstWrite()), testing::ExitedWithCode(0), "");
}

// Runs the kind's writer on the rig's device in a child process, with the power cut right
// after write call `cutAfter` (0: none): "cut" when the cut came, else the writer's result.
std::string WriteInChild(Rig& rig, const KindCase& c, std::vector<uint8_t> image, int cutAfter,
                         BuiltinInfoGetter::ImageCheck* check = nullptr, size_t available = 0) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        if (cutAfter > 0)
            setenv("UPDATER_SIM_POWER_CUT_AFTER", std::to_string(cutAfter).c_str(), 1);
        rig.dev.Activate();
        rig.info.SetImageCheck(check);
        std::string out;
        const int rc = rig.Write(c, image, available ? available : image.size(), &out);
        _exit(rc + 64);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGKILL ? "cut" : "signal";
    return std::to_string(WEXITSTATUS(status) - 64);
}

// The write calls the writer makes: exactly `writes` when a cut after the last of them
// comes and a cut after one more does not.
void ExpectWrites(Rig& rig, const KindCase& c, const std::vector<uint8_t>& before,
                  const std::vector<uint8_t>& image, int writes) {
    if (writes > 0) {
        rig.dev.WriteImage(c.start, before.data(), before.size());
        EXPECT_EQ(WriteInChild(rig, c, image, writes), "cut") << "fewer than " << writes;
    }
    rig.dev.WriteImage(c.start, before.data(), before.size());
    EXPECT_EQ(WriteInChild(rig, c, image, writes + 1), "1") << "more than " << writes;
    EXPECT_EQ(rig.dev.ReadImage(c.start, image.size()), image);
}

// A region that already holds the image but for a byte here and there takes exactly the
// runs of sectors that differ, each one write call (a 256 KiB chunk is not rewritten whole
// around them); a region that holds all of it takes no write and no flush. Messages stay
// those of a whole write.
TEST(RegionWriter, OnlyTheSectorsThatDifferAreWritten) {
    struct Case {
        ModuleKind kind;
        size_t size;
        std::vector<size_t> changed;  // bytes of the image the region holds otherwise
        int writes;
    };
    const Case cases[] = {
        {ModuleKind::kKernel, 5 * 512 + 7, {}, 0},
        {ModuleKind::kKernel, 5 * 512 + 7, {2 * 512 + 100}, 1},
        {ModuleKind::kKernel, 5 * 512 + 7, {0, 511, 5 * 512 + 6}, 2},  // first, remainder
        {ModuleKind::kBoot, 300 * 1024, {1000, 280 * 1024}, 2},        // in two units
        {ModuleKind::kFileSystem, 3 * kFsChunk + 100, {kFsChunk + 5}, 1},
        {ModuleKind::kFileSystem, 3 * kFsChunk + 100, {3 * kFsChunk + 99}, 1},
        // Two sectors of one chunk with held sectors between them: two writes; two sectors
        // side by side: one; the first and last sector of two chunks: one write each.
        {ModuleKind::kFileSystem, 3 * kFsChunk + 100, {kFsChunk + 5, kFsChunk + 9000}, 2},
        {ModuleKind::kFileSystem, 3 * kFsChunk + 100, {kFsChunk + 5, kFsChunk + 600}, 1},
        {ModuleKind::kFileSystem, 3 * kFsChunk + 100, {kFsChunk - 1, kFsChunk}, 2},
    };
    Rig rig;
    for (const Case& t : cases) {
        const KindCase& c = Kind(t.kind);
        SCOPED_TRACE(std::string(KindInfo(t.kind).tag) + " " + std::to_string(t.writes));
        const std::vector<uint8_t> image = Pattern(t.size, 9);
        std::vector<uint8_t> before = image;
        for (size_t at : t.changed) before[at] ^= 0x40;
        ExpectWrites(rig, c, before, image, t.writes);
    }
    {
        // A unit of 256 KiB of which the memory holds no 512-byte chunk: the next unit is
        // written without reading the region first (here it held the image already), the
        // one after is read and compared again (it differs wholly too), and then four are
        // written without a look. The eighth unit is compared again.
        SCOPED_TRACE("a whole new stretch");
        const KindCase& c = Kind(ModuleKind::kKernel);
        const size_t unit = 256 * 1024;
        const std::vector<uint8_t> image = Pattern(7 * unit + 512, 4);
        std::vector<uint8_t> before = image;
        for (size_t at = 0; at < unit; at += 512) before[at] ^= 1;
        for (size_t at = 2 * unit; at < 3 * unit; at += 512) before[at] ^= 1;
        before[7 * unit] ^= 1;
        ExpectWrites(rig, c, before, image, 7 * 512 + 1);
    }
    // Nothing to write: not even a flush, and the console is a whole write's.
    const KindCase& kn = Kind(ModuleKind::kKernel);
    std::vector<uint8_t> image = Pattern(3000, 2);
    rig.dev.WriteImage(kn.start, image.data(), image.size());
    rig.dev.WriteFile("sim/events.log", "");
    std::string out;
    EXPECT_EQ(rig.Write(kn, image, &out), 1);
    EXPECT_EQ(out, Head(kn));
    EXPECT_EQ(rig.dev.Events(), "image kn begin\nimage kn done\n");
}

// A retry after a cut writes only what had not landed: cut after the third of six chunk
// writes, then the same image again takes the other three.
TEST(RegionWriter, ARetryAfterACutWritesOnlyWhatHadNotLanded) {
    Rig rig;
    const KindCase& c = Kind(ModuleKind::kLogo);
    const std::vector<uint8_t> image = Pattern(6 * 512, 3);
    EXPECT_EQ(WriteInChild(rig, c, image, 3), "cut");
    EXPECT_EQ(rig.dev.ReadImage(c.start, 3 * 512),
              std::vector<uint8_t>(image.begin(), image.begin() + 3 * 512));
    ExpectWrites(rig, c, rig.dev.ReadImage(c.start, image.size()), image, 3);
}

// A check of the package's blocks as a signature gives it: each block of 64 KiB must be the
// expected image's block.
struct BlockCheck : BuiltinInfoGetter::ImageCheck {
    explicit BlockCheck(std::vector<uint8_t> image) : expected(std::move(image)) {}
    int32_t BlockSize() const override { return 65536; }
    bool Holds(int64_t index, const uint8_t* bytes, size_t length) override {
        const size_t at = size_t(index) * 65536;
        return at + length <= expected.size() &&
               length == std::min<size_t>(65536, expected.size() - at) &&
               std::memcmp(expected.data() + at, bytes, length) == 0;
    }
    std::vector<uint8_t> expected;
};

// With a check, no byte of a block that fails it reaches the region: the writer stops at
// -27 before the block's unit, and every byte written before is a checked one. A region that
// already holds the checked bytes is not written, and the package is not read for it.
TEST(RegionWriter, ACheckedImageWritesNoByteOfABlockThatFailsTheCheck) {
    struct Case {
        ModuleKind kind;
        size_t size;
        size_t tampered;  // byte of the package that differs from the checked image
        size_t written;   // bytes of the image that reach the region before the stop
    };
    const Case cases[] = {
        {ModuleKind::kKernel, 10 * 65536 + 300, 5 * 65536 + 7, 5 * 65536},
        {ModuleKind::kKernel, 10 * 65536 + 300, 10 * 65536 + 299, 10 * 65536},  // last block
        {ModuleKind::kKernel, 10 * 65536 + 300, 0, 0},
        // Deep in a stretch written without a look: its units are read and checked ahead.
        {ModuleKind::kKernel, 40 * 65536, 30 * 65536 + 9, 30 * 65536},
        // 256 KiB chunks: a unit is one chunk of four blocks, refused whole.
        {ModuleKind::kFileSystem, 3 * kFsChunk, kFsChunk + 3 * 65536 + 1, size_t(kFsChunk)},
        {ModuleKind::kFileSystem, 12 * kFsChunk, 9 * kFsChunk + 5, 9 * size_t(kFsChunk)},
    };
    Rig rig;
    for (int i = 0; i < 2 * int(std::size(cases)); ++i) {
        const Case& t = cases[i / 2];
        rig.fromFile = i % 2 == 1;
        SCOPED_TRACE(std::string(KindInfo(t.kind).tag) + " " + std::to_string(t.tampered) +
                     (rig.fromFile ? " from a file" : " from memory"));
        const KindCase& c = Kind(t.kind);
        const std::vector<uint8_t> image = Pattern(t.size, 11);
        const std::vector<uint8_t> old(t.size, 0xA5);
        rig.dev.WriteImage(c.start, old.data(), old.size());
        std::vector<uint8_t> package = image;
        package[t.tampered] ^= 1;
        BlockCheck check(image);
        EXPECT_EQ(WriteInChild(rig, c, package, 0, &check), "-27");
        std::vector<uint8_t> expected = old;
        std::copy(image.begin(), image.begin() + long(t.written), expected.begin());
        EXPECT_EQ(rig.dev.ReadImage(c.start, t.size), expected);
    }
    // The region holds the checked image already: a package of other bytes is never read.
    for (ModuleKind k : {ModuleKind::kKernel, ModuleKind::kFileSystem}) {
        const KindCase& c = Kind(k);
        const std::vector<uint8_t> image = Pattern(2 * kFsChunk + 77, 12);
        rig.dev.WriteImage(c.start, image.data(), image.size());
        BlockCheck check(image);
        EXPECT_EQ(WriteInChild(rig, c, std::vector<uint8_t>(image.size(), 0), 1, &check), "1");
        EXPECT_EQ(rig.dev.ReadImage(c.start, image.size()), image);
    }
}

}  // namespace
