// A power cut late in a large image costs only the last stretch. The writer makes its writes
// durable in steps while a large image is written, so where the memory's cache loses every
// write no flush has made durable (the volatile model, as a real kernel's cache does), the
// retry writes little more than where every write is on the memory at once: here at most
// 16 MiB more, by the simulator's account of each run (sim/io.log).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "package/package_builder.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_images.h"

namespace {

constexpr char kOld[] = "/mnt/updatesd/old.pkg";
constexpr char kNew[] = "/mnt/updatesd/new.pkg";
constexpr size_t kMiB = 1 << 20;
constexpr size_t kImage = 40 * kMiB;
constexpr size_t kChunk = 262144;  // the main file system's writes

// What the last run recorded in sim/io.log: bytes written and write calls.
struct Account {
    uint64_t written = 0;
    uint64_t calls = 0;
};
Account LastRun(const SimDevice& dev) {
    const std::string io = dev.ReadFile("sim/io.log");
    static const std::regex line("written ([0-9]+) bytes in ([0-9]+) calls");
    Account last;
    for (std::sregex_iterator m(io.begin(), io.end(), line), end; m != end; ++m)
        last = {std::stoull((*m)[1]), std::stoull((*m)[2])};
    return last;
}

uint64_t Partition2Start(const SimDevice& dev) {
    const std::vector<uint8_t> e = dev.ReadImage(446 + 16 + 8, 4);
    return (uint64_t{e[0]} | uint64_t{e[1]} << 8 | uint64_t{e[2]} << 16 | uint64_t{e[3]} << 24) *
           512;
}

// A device that holds the old 40 MiB main file system, with both packages on its medium.
void Install(const SimDevice& dev) {
    dev.WriteFile(
        kOld, pkgbuild::ToString(pkgbuild::BuildPackage({{"fs", 1, testimg::Image(kImage, 1)}})));
    dev.WriteFile(
        kNew, pkgbuild::ToString(pkgbuild::BuildPackage({{"fs", 2, testimg::Image(kImage, 2)}})));
    ASSERT_EQ(RunUpdater(dev, {"0", kOld}).status, 1);
    ASSERT_EQ(dev.ReadImage(Partition2Start(dev), kImage), testimg::Image(kImage, 1));
}

// The new image cut right after write call `cutAfter`, then run again without a cut, in the
// given memory model: the bytes the retry wrote. The retry must leave the new image.
uint64_t RetryAfterCut(bool volatileCache, uint64_t cutAfter) {
    SimDevice dev;
    Install(dev);
    std::map<std::string, std::string> env;
    if (volatileCache) env["UPDATER_SIM_CACHE"] = "volatile";
    std::map<std::string, std::string> cut = env;
    cut["UPDATER_SIM_POWER_CUT_AFTER"] = std::to_string(cutAfter);
    EXPECT_EQ(RunUpdater(dev, {"0", kNew}, cut).status, 128 + SIGKILL);
    const RunResult retry = RunUpdater(dev, {"0", kNew}, env);
    EXPECT_EQ(retry.status, 1) << retry.err;
    EXPECT_NE(retry.out.find("The End"), std::string::npos) << retry.out;
    EXPECT_EQ(dev.ReadImage(Partition2Start(dev), kImage), testimg::Image(kImage, 2));
    return LastRun(dev).written;
}

TEST(LateCut, ARetryInTheVolatileModelWritesAtMost16MiBMoreThanInTheDurableOne) {
    // Where the write calls of the new image end: the image's chunks, then the version
    // block's one call.
    uint64_t calls = 0;
    {
        SimDevice dev;
        Install(dev);
        ASSERT_EQ(RunUpdater(dev, {"0", kNew}).status, 1);
        calls = LastRun(dev).calls;
        ASSERT_GT(calls, kImage / kChunk);
    }
    // The cut after 30 of the 40 MiB.
    const uint64_t cutAfter = calls - 1 - 10 * kMiB / kChunk;
    const uint64_t durable = RetryAfterCut(false, cutAfter);
    const uint64_t lost = RetryAfterCut(true, cutAfter);
    // The durable retry writes the last 10 MiB and the version block.
    EXPECT_GE(durable, 10 * kMiB);
    EXPECT_LE(durable, 10 * kMiB + 1024);
    // The volatile cache lost what the cut run wrote since its last durable step, no more.
    EXPECT_GT(lost, durable);
    EXPECT_LE(lost, durable + 16 * kMiB) << "durable " << durable << ", volatile " << lost;
}

}  // namespace
