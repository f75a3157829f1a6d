// The built-in memory of the simulated device: the disk image, its partition windows,
// power cuts and a failing sector.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "tests/platform/sim_small.h"
#include "tests/support/sim_device.h"

namespace {

TEST(SimWindows, OpenOnlyEntriesOfAValidTable) {
    SimDevice dev(Small());
    dev.Activate();
    // No signature yet: no partition exists.
    for (const char* p : {"/dev/mmcblk0p1", "/dev/mmcblk0p4"}) {
        errno = 0;
        EXPECT_LT(plat::Open(p, O_RDONLY), 0) << p;
        EXPECT_EQ(errno, ENOENT) << p;
    }
    dev.WritePartitionTable({{8, 4}, {0, 0}, {12, 0}, {60, 100}});
    dev.Restart();  // the kernel reads the table when the device starts
    struct Case {
        const char* path;
        bool opens;
    } cases[] = {
        {"/dev/mmcblk0p1", true}, {"/dev/mmcblk0p2", false}, {"/dev/mmcblk0p3", false},
        {"/dev/mmcblk0p4", true}, {"/dev/mmcblk0p5", false}, {"/dev/mmcblk0p0", false},
    };
    for (const Case& c : cases) {
        errno = 0;
        int fd = plat::Open(c.path, O_RDONLY);
        EXPECT_EQ(fd >= 0, c.opens) << c.path;
        EXPECT_EQ(plat::Exists(c.path), c.opens) << c.path;
        if (fd >= 0) {
            plat::Close(fd);
        } else {
            EXPECT_EQ(errno, ENOENT) << c.path;
        }
    }
    // Entry 4 reaches past the end of the 64-sector image: it is cut at the end.
    int fd = plat::Open("/dev/mmcblk0p4", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(plat::Seek(fd, 0, SEEK_END), 4 * 512);
    plat::Close(fd);
    // A rewritten table takes effect at the next start.
    dev.WritePartitionTable({{8, 4}, {20, 2}});
    dev.Restart();
    fd = plat::Open("/dev/mmcblk0p2", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(plat::Seek(fd, 0, SEEK_END), 2 * 512);
    plat::Close(fd);
}

// Partition 2 as this process finds it: its window's length and what sysfs shows.
std::string Partition2(const SimDevice& dev) {
    std::string seen = "no window";
    int fd = plat::Open("/dev/mmcblk0p2", O_RDONLY);
    if (fd >= 0) {
        seen = std::to_string(plat::Seek(fd, 0, SEEK_END) / 512) + " sectors";
        plat::Close(fd);
    }
    std::ifstream start(dev.Path("/sys/block/mmcblk0/mmcblk0p2/start"));
    std::ifstream size(dev.Path("/sys/block/mmcblk0/mmcblk0p2/size"));
    std::string first, length;
    if (start >> first && size >> length) return seen + ", sysfs " + first + " " + length;
    return seen + ", no sysfs";
}

// The windows and the sysfs files follow the table the kernel read when the device started,
// or at the last re-read that succeeded, in every process of that boot: sector 0 written in
// between changes neither.
TEST(SimWindows, TheKernelKeepsItsViewForTheWholeBoot) {
    SimDevice dev(Small());
    dev.WritePartitionTable({{8, 4}, {20, 2}});
    struct Step {
        const char* what;
        std::function<void()> act;
        const char* partition2;
    } steps[] = {
        {"the first process of a device never started reads sector 0", [&] { dev.Activate(); },
         "2 sectors, sysfs 20 2"},
        {"a new table, then another process in the same boot",
         [&] {
             dev.WritePartitionTable({{8, 4}, {30, 6}});
             dev.Activate();
         },
         "2 sectors, sysfs 20 2"},
        {"a re-read that succeeds",
         [&] {
             int image = plat::Open("/dev/mmcblk0", O_RDONLY);
             ASSERT_EQ(plat::IoctlArg(image, plat::kBlkRrPart, 0), 0);
             plat::Close(image);
         },
         "6 sectors, sysfs 30 6"},
        {"a table without partition 2, then a restart",
         [&] {
             dev.WritePartitionTable({{8, 4}});
             dev.Restart();
         },
         "no window, no sysfs"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_EQ(Partition2(dev), step.partition2);
    }
}

TEST(SimWindows, ReadsAndWritesStayInsideTheWindow) {
    SimDevice dev(Small());
    dev.WritePartitionTable({{8, 4}});
    // Markers just outside partition 1 (sectors 8..11).
    dev.WriteImage(7 * 512, Fill(512, 0xA7).data(), 512);
    dev.WriteImage(12 * 512, Fill(512, 0xAC).data(), 512);
    dev.Activate();
    int fd = plat::Open("/dev/mmcblk0p1", O_RDWR);
    ASSERT_GE(fd, 0);

    std::vector<uint8_t> data(4 * 512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 1);
    EXPECT_EQ(plat::Write(fd, data.data(), data.size()), ssize_t(data.size()));
    EXPECT_EQ(dev.ReadImage(8 * 512, data.size()), data);

    // Seeks are relative to the window.
    EXPECT_EQ(plat::Seek(fd, 100, SEEK_SET), 100);
    EXPECT_EQ(plat::Seek(fd, -50, SEEK_CUR), 50);
    EXPECT_EQ(plat::Seek(fd, -10, SEEK_END), 2038);
    errno = 0;
    EXPECT_EQ(plat::Seek(fd, -3000, SEEK_CUR), -1);
    EXPECT_EQ(errno, EINVAL);

    // A read stops at the end, a write past it stores what fits and then fails.
    std::vector<uint8_t> buf(64, 0);
    EXPECT_EQ(plat::Seek(fd, -10, SEEK_END), 2038);
    EXPECT_EQ(plat::Read(fd, buf.data(), buf.size()), 10);
    EXPECT_EQ(plat::Read(fd, buf.data(), buf.size()), 0);
    EXPECT_EQ(plat::Seek(fd, -10, SEEK_END), 2038);
    EXPECT_EQ(plat::Write(fd, Fill(64, 0x5A).data(), 64), 10);
    errno = 0;
    EXPECT_EQ(plat::Write(fd, Fill(64, 0x5A).data(), 64), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(plat::Seek(fd, 5000, SEEK_SET), 5000);
    EXPECT_EQ(plat::Read(fd, buf.data(), buf.size()), 0);
    plat::Close(fd);

    EXPECT_EQ(dev.ReadImage(12 * 512 - 10, 10), Fill(10, 0x5A));
    EXPECT_EQ(dev.ReadImage(7 * 512, 512), Fill(512, 0xA7));
    EXPECT_EQ(dev.ReadImage(12 * 512, 512), Fill(512, 0xAC));
    EXPECT_EQ(dev.ReadFile("/dev/mmcblk0").size(), 64u * 512) << "the image never grows";
}

// A positional read sees what a read at that position would, and moves nothing.
TEST(SimWindows, ReadAtStaysInsideTheWindowAndKeepsThePosition) {
    SimDevice dev(Small());
    std::vector<uint8_t> image(64 * 512);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 13 + i / 512);
    dev.WriteImage(0, image.data(), image.size());
    dev.WritePartitionTable({{8, 4}});  // sector 0 differs from `image` from here on
    dev.Activate();
    int window = plat::Open("/dev/mmcblk0p1", O_RDONLY);  // sectors 8..11
    int whole = plat::Open("/dev/mmcblk0", O_RDONLY);
    ASSERT_GE(window, 0);
    ASSERT_GE(whole, 0);
    ASSERT_EQ(plat::Seek(window, 700, SEEK_SET), 700);
    ASSERT_EQ(plat::Seek(whole, 600, SEEK_SET), 600);
    struct Case {
        bool inWindow;
        int64_t offset;
        size_t count;
        ssize_t got;  // bytes, from image byte base + offset
    } cases[] = {
        {true, 0, 512, 512},     {true, 1500, 100, 100},     {true, 2000, 100, 48},
        {true, 2048, 10, 0},     {true, 1 << 20, 10, 0},     {false, 32000, 1000, 768},
        {false, 64 * 512, 1, 0}, {false, 5 * 512 + 1, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.inWindow ? "window " : "image ") + std::to_string(c.offset));
        std::vector<uint8_t> buf(c.count, 0xEE);
        const uint64_t writes = sim::WriteCount();
        ASSERT_EQ(plat::ReadAt(c.inWindow ? window : whole, buf.data(), c.count, c.offset), c.got);
        const size_t from = size_t(c.offset) + (c.inWindow ? 8 * 512 : 0);
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + c.got, image.begin() + long(from)));
        EXPECT_EQ(sim::WriteCount(), writes) << "a read is no write";
    }
    errno = 0;
    EXPECT_EQ(plat::ReadAt(window, image.data(), 1, -1), -1);
    EXPECT_EQ(errno, EINVAL);
    // Neither position moved: the next plain reads start where the seeks put them.
    uint8_t b = 0;
    ASSERT_EQ(plat::Read(window, &b, 1), 1);
    EXPECT_EQ(b, image[8 * 512 + 700]);
    ASSERT_EQ(plat::Read(whole, &b, 1), 1);
    EXPECT_EQ(b, image[600]);
    plat::Close(window);
    plat::Close(whole);
}

TEST(SimWindows, TheWholeImageIsBoundedLikeADevice) {
    SimDevice dev(Small());
    dev.Activate();
    int fd = plat::Open("/dev/mmcblk0", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(plat::Seek(fd, 0, SEEK_END), 64 * 512);
    EXPECT_EQ(plat::Seek(fd, -512, SEEK_END), 63 * 512);
    EXPECT_EQ(plat::Write(fd, Fill(1024, 0x11).data(), 1024), 512);
    EXPECT_EQ(plat::Write(fd, Fill(1, 0x11).data(), 1), -1);
    plat::Close(fd);
    EXPECT_EQ(dev.ReadFile("/dev/mmcblk0").size(), 64u * 512);
    EXPECT_EQ(dev.ReadImage(63 * 512, 512), Fill(512, 0x11));
}

TEST(SimWindows, StreamsOnTheMemoryUseTheWindows) {
    SimDevice dev(Small());
    dev.WritePartitionTable({{8, 4}, {16, 2}});
    dev.Activate();
    FILE* f = plat::FOpen("/dev/mmcblk0p2", "r+");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, 10, SEEK_SET), 0);
    ASSERT_EQ(std::fwrite("stream", 1, 6, f), 6u);
    ASSERT_EQ(std::fseek(f, 0, SEEK_END), 0);
    EXPECT_EQ(std::ftell(f), 1024);
    std::fclose(f);
    std::vector<uint8_t> want = {'s', 't', 'r', 'e', 'a', 'm'};
    EXPECT_EQ(dev.ReadImage(16 * 512 + 10, 6), want);
    EXPECT_EQ(plat::FOpen("/dev/mmcblk0p3", "r"), nullptr);
}

TEST(SimWindows, PartitionTableReReadIsRecorded) {
    SimDevice dev(Small());
    dev.WritePartitionTable({{8, 4}});
    dev.Activate();
    int image = plat::Open("/dev/mmcblk0", O_RDWR);
    ASSERT_GE(image, 0);
    EXPECT_EQ(plat::IoctlArg(image, plat::kBlkRrPart, 0), 0);
    errno = 0;
    EXPECT_EQ(plat::IoctlArg(image, 0x1234, 0), -1);
    EXPECT_EQ(errno, ENOTTY);
    int window = plat::Open("/dev/mmcblk0p1", O_RDWR);
    ASSERT_GE(window, 0);
    EXPECT_EQ(plat::IoctlArg(window, plat::kBlkRrPart, 0), -1);
    int plain = plat::Open("/sys/block/mmcblk0/size", O_RDONLY);
    ASSERT_GE(plain, 0);
    errno = 0;
    EXPECT_EQ(plat::IoctlArg(plain, plat::kBlkRrPart, 0), -1);
    EXPECT_EQ(errno, ENOTTY);
    plat::Sync();
    plat::Close(image);
    plat::Close(window);
    plat::Close(plain);
    EXPECT_EQ(dev.Events(), "BLKRRPART /dev/mmcblk0 -> 0\nsync\n");
}

// The K-th write in a child process: the child dies by SIGKILL after storing half.
TEST(SimPowerCut, CutsTheKthWriteToWholeSectorsOfItsFirstHalf) {
    SimDevice dev(Small());
    dev.WritePartitionTable({{8, 8}});
    ::setenv("UPDATER_SIM_ROOT", dev.root().c_str(), 1);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv("UPDATER_SIM_POWER_CUT", "3", 1);
        if (plat::Init() != 0) ::_exit(10);
        int image = plat::Open("/dev/mmcblk0", O_RDWR);
        int window = plat::Open("/dev/mmcblk0p1", O_RDWR);
        if (image < 0 || window < 0) ::_exit(11);
        std::vector<uint8_t> a = Fill(1024, 0xAA), b = Fill(1536, 0xBB);
        ASSERT_EQ(plat::Seek(image, 2 * 512, SEEK_SET), 2 * 512);
        if (plat::Write(image, a.data(), a.size()) != 1024) ::_exit(12);  // write 1
        if (plat::Write(window, b.data(), 0) != 0) ::_exit(13);           // write 2
        (void)plat::Write(window, b.data(), b.size());                    // write 3: cut
        ::_exit(14);
    }
    int ws = 0;
    ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(ws)) << "child exited with " << WEXITSTATUS(ws);
    EXPECT_EQ(WTERMSIG(ws), SIGKILL);
    EXPECT_EQ(dev.ReadImage(2 * 512, 1024), Fill(1024, 0xAA));
    // 1536 bytes: half is 768, rounded down to one whole sector.
    EXPECT_EQ(dev.ReadImage(8 * 512, 512), Fill(512, 0xBB));
    EXPECT_EQ(dev.ReadImage(9 * 512, 1024), Fill(1024, 0x00));
    EXPECT_EQ(dev.Events(), "power cut at write 3\n");
}

TEST(SimBadSector, ReadsOfTheSectorSeeItsFirstByteFlipped) {
    SimDevice dev(Small());
    dev.WritePartitionTable({{2, 8}});
    dev.WriteImage(3 * 512, Fill(512, 0x10).data(), 512);
    ::setenv("UPDATER_SIM_BAD_SECTOR", "3", 1);
    dev.Activate();
    ::unsetenv("UPDATER_SIM_BAD_SECTOR");

    std::vector<uint8_t> buf(1024);
    int image = plat::Open("/dev/mmcblk0", O_RDONLY);
    ASSERT_GE(image, 0);
    ASSERT_EQ(plat::Seek(image, 3 * 512, SEEK_SET), 3 * 512);
    ASSERT_EQ(plat::Read(image, buf.data(), 512), 512);
    EXPECT_EQ(buf[0], 0x11);
    EXPECT_EQ(buf[1], 0x10);
    // A read that starts inside the sector does not hold its first byte.
    ASSERT_EQ(plat::Seek(image, 3 * 512 + 1, SEEK_SET), 3 * 512 + 1);
    ASSERT_EQ(plat::Read(image, buf.data(), 16), 16);
    EXPECT_EQ(buf[0], 0x10);
    plat::Close(image);

    int window = plat::Open("/dev/mmcblk0p1", O_RDONLY);  // sectors 2..9
    ASSERT_GE(window, 0);
    ASSERT_EQ(plat::Read(window, buf.data(), 1024), 1024);
    EXPECT_EQ(buf[0], 0x00);
    EXPECT_EQ(buf[512], 0x11);
    // Every read sees it, and what is stored stays as it was.
    ASSERT_EQ(plat::Seek(window, 0, SEEK_SET), 0);
    ASSERT_EQ(plat::Read(window, buf.data(), 1024), 1024);
    EXPECT_EQ(buf[512], 0x11);
    // Positional reads too, only when they hold the sector's first byte.
    ASSERT_EQ(plat::ReadAt(window, buf.data(), 512, 512), 512);
    EXPECT_EQ(buf[0], 0x11);
    ASSERT_EQ(plat::ReadAt(window, buf.data(), 16, 513), 16);
    EXPECT_EQ(buf[0], 0x10);
    plat::Close(window);
    EXPECT_EQ(dev.ReadImage(3 * 512, 1)[0], 0x10);
}

TEST(SimWithoutInit, HostPathsWorkDeviceAndShellDoNot) {
    SimDevice dev(Small());
    ::unsetenv("UPDATER_SIM_ROOT");
    testing::internal::CaptureStderr();
    EXPECT_EQ(plat::Init(), 2);
    testing::internal::GetCapturedStderr();
    // A host tool works on an image file by its host path.
    std::string image = dev.Path("/dev/mmcblk0");
    int fd = plat::Open(image.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(plat::Write(fd, "x", 1), 1);
    EXPECT_EQ(plat::IoctlArg(fd, plat::kBlkRrPart, 0), -1);
    plat::Sync();
    plat::Close(fd);
    errno = 0;
    EXPECT_LT(plat::Open("/dev/mmcblk0", O_RDONLY), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(plat::Exists("/mnt/updatesd"));
    EXPECT_EQ(plat::System("true"), -1) << "no device command runs outside a device";
    EXPECT_EQ(dev.Events(), "");
}

}  // namespace
