// The account of each run in sim/io.log: what a process wrote, read and flushed on the
// built-in memory, and which erase blocks its writes touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/events.h"
#include "tests/platform/sim_small.h"
#include "tests/support/sim_device.h"

namespace {

constexpr uint64_t kSector = 512;
constexpr uint64_t kBlock = 512 * 1024;

// Runs body in a child process started on the device as the updater starts, which then
// ends with std::exit as the updater does; gives back its wait status.
int RunOn(const SimDevice& dev, const std::map<std::string, std::string>& vars,
          const std::function<void()>& body) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        for (const auto& kv : vars) ::setenv(kv.first.c_str(), kv.second.c_str(), 1);
        ::setenv("UPDATER_SIM_ROOT", dev.root().c_str(), 1);
        ::setenv("UPDATER_SIM_INSTANT", "1", 1);
        if (plat::Init() != 0) std::exit(10);
        body();
        std::exit(0);
    }
    int ws = -1;
    ::waitpid(pid, &ws, 0);
    return ws;
}

void WriteAt(int fd, uint64_t at, size_t n) {
    std::vector<uint8_t> data = Fill(n, 0x5A);
    (void)plat::Seek(fd, static_cast<int64_t>(at), SEEK_SET);
    (void)plat::Write(fd, data.data(), data.size());
}

std::string Line(unsigned long long run, unsigned long long written, unsigned long long calls,
                 unsigned long long blocks, unsigned long long read, unsigned long long medium,
                 unsigned long long flushes) {
    return simev::Line(simev::kAccountFormat, run, written, calls, blocks, read, medium, flushes) +
           "\n";
}

// A memory of 8 erase blocks, partition 1 from block 2 to block 6.
TEST(SimAccount, EachRunAppendsWhatItCostTheMemory) {
    DeviceOptions o = Small();
    o.sectors = 8 * kBlock / kSector;
    SimDevice dev(o);
    dev.WritePartitionTable({{2 * kBlock / kSector, 4 * kBlock / kSector}});
    std::string expected;

    int ws = RunOn(dev, {}, [] {
        int image = plat::Open("/dev/mmcblk0", O_RDWR);
        int window = plat::Open("/dev/mmcblk0p1", O_RDWR);
        int size = plat::Open("/sys/block/mmcblk0/size", O_RDONLY);
        WriteAt(image, 512, 512);            // block 0, after the table
        WriteAt(image, kBlock - 512, 1024);  // blocks 0 and 1
        WriteAt(window, 0, 4096);            // block 2: the window's start is added
        WriteAt(window, 100, 512);           // block 2 again
        WriteAt(window, 0, 0);               // a call, no bytes
        WriteAt(window, 4 * kBlock, 512);    // past the window's end: fails, a call
        std::vector<uint8_t> buf(8192);
        (void)plat::ReadAt(image, buf.data(), 1000, 0);  // ordinary
        (void)plat::Seek(window, 0, SEEK_SET);
        (void)plat::Read(window, buf.data(), 300);               // ordinary
        (void)plat::ReadMedium(window, buf.data(), 4096, 0);     // medium
        (void)plat::ReadAt(image, buf.data(), 512, 8 * kBlock);  // at the end: nothing
        (void)plat::Read(size, buf.data(), buf.size());          // not the memory
        (void)plat::Flush(image);
        (void)plat::Flush(window);
        plat::Sync();  // not a descriptor's flush
    });
    ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
    expected += Line(1, 6144, 6, 3, 5396, 4096, 2);
    EXPECT_EQ(dev.ReadFile("sim/io.log"), expected);

    // A power cut: the torn write counts with the half it stored, and the line is there.
    ws = RunOn(dev, {{"UPDATER_SIM_POWER_CUT", "2"}}, [] {
        int image = plat::Open("/dev/mmcblk0", O_RDWR);
        WriteAt(image, 8 * kBlock - 512, 512);  // block 7
        WriteAt(image, 5 * kBlock, 2048);       // block 5: cut, 1024 bytes stored
        std::exit(20);
    });
    EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL) << ws;
    expected += Line(2, 1536, 2, 2, 0, 0, 0);
    EXPECT_EQ(dev.ReadFile("sim/io.log"), expected);

    // A cut after a write, and a run that does nothing; a start refused for a bad setting
    // is no run.
    ws = RunOn(dev, {{"UPDATER_SIM_POWER_CUT_AFTER", "1"}}, [] {
        int window = plat::Open("/dev/mmcblk0p1", O_RDWR);
        WriteAt(window, 3 * kBlock, 8192);  // block 5
        std::exit(20);
    });
    EXPECT_TRUE(WIFSIGNALED(ws)) << ws;
    EXPECT_EQ(WEXITSTATUS(RunOn(dev, {{"UPDATER_SIM_CACHE", "sometimes"}}, [] {})), 10);
    ws = RunOn(dev, {}, [] {});
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
    expected += Line(3, 8192, 1, 1, 0, 0, 0) + Line(4, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(dev.ReadFile("sim/io.log"), expected);
    EXPECT_EQ(dev.ReadFile("sim/runs"), "4\n");
}

// The largest memory a sector count describes (2 TiB, 4 Mi erase blocks, the last one a
// sector short): its first and last blocks both count.
TEST(SimAccount, TheLastBlockOfTheLargestMemoryCounts) {
    DeviceOptions o = Small();
    o.sectors = 4294967295u;
    SimDevice dev(o);
    int ws = RunOn(dev, {}, [] {
        int image = plat::Open("/dev/mmcblk0", O_RDWR);
        WriteAt(image, 0, 512);
        WriteAt(image, 4294967294ull * kSector, 512);
        WriteAt(image, 4294967295ull * kSector, 512);  // at the end: fails
    });
    ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
    EXPECT_EQ(dev.ReadFile("sim/io.log"), Line(1, 1024, 3, 2, 0, 0, 0));
}

// A process that starts the platform again starts another run; a forked child that did
// not start one never reports its parent's.
TEST(SimAccount, OnlyTheProcessThatStartedARunEndsIt) {
    SimDevice dev(Small());
    dev.Activate();
    int image = plat::Open("/dev/mmcblk0", O_RDWR);
    WriteAt(image, 0, 1024);
    plat::Close(image);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) std::exit(0);
    int ws = -1;
    ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
    EXPECT_EQ(dev.ReadFile("sim/io.log"), "");
    dev.Activate();
    EXPECT_EQ(dev.ReadFile("sim/io.log"), Line(1, 1024, 1, 1, 0, 0, 0));
    dev.Activate();
    EXPECT_EQ(dev.ReadFile("sim/io.log"), Line(1, 1024, 1, 1, 0, 0, 0) + Line(2, 0, 0, 0, 0, 0, 0));
}

}  // namespace
