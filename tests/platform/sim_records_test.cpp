// The run records: every write call to the memory in sim/writes.bin with what became of
// it, and every refresh in sim/panel-frames.bin, from which each frame is rebuilt.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/fb.h"
#include "platform/platform.h"
#include "platform/sim/events.h"
#include "platform/sim/records.h"
#include "tests/platform/sim_small.h"
#include "tests/support/sim_device.h"
#include "tools/devsim/run_records.h"

namespace {

constexpr uint64_t kSector = 512;

// Runs body in a child started on the device as the updater starts; its wait status.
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

// The write calls of sim/writes.bin as they are read back, a line each: run, call, path,
// position, bytes asked, bytes stored, state, and "lost" when the cache lost it.
std::string Calls(const SimDevice& dev) {
    std::string out;
    for (const auto& [run, calls] : runrec::ReadWrites(dev.root())) {
        for (const runrec::WriteCall& c : calls) {
            out += std::to_string(run) + " " + std::to_string(c.call) + " " + c.path + " " +
                   std::to_string(c.at) + " " + std::to_string(c.length) + " " +
                   std::to_string(c.stored) + " " + c.state + (c.lost ? " lost" : "") + "\n";
        }
    }
    return out;
}

// Partition 1 at sectors 8..15. Calls: two on the image, one through the window, a flush
// of the window, an empty call, one past the window's end, and a last one of 2048 bytes
// that each case cuts its own way.
TEST(SimRecords, EveryWriteCallWithWhereItWentAndWhatBecameOfIt) {
    const std::string one = "1 1 /dev/mmcblk0 512 512 512 ok";
    const std::string two = "1 2 /dev/mmcblk0 1024 1024 1024 ok";
    const std::string rest =
        "1 3 /dev/mmcblk0p1 4608 512 512 ok\n"
        "1 4 /dev/mmcblk0p1 4096 0 0 ok\n"
        "1 5 /dev/mmcblk0p1 8192 512 -1 ok\n";
    const struct {
        const char* name;
        std::map<std::string, std::string> vars;
        std::string lost1, lost2, last;  // what became of calls 1, 2 and 6
        unsigned long long written;
    } cases[] = {
        {"no cut", {}, "", "", "2048 ok", 4096},
        {"torn", {{"UPDATER_SIM_POWER_CUT", "6"}}, "", "", "1024 torn", 3072},
        {"after", {{"UPDATER_SIM_POWER_CUT_AFTER", "6"}}, "", "", "2048 cut-after", 4096},
        // Nothing good stored: the bytes it covered, every sector of them garbled.
        {"garbling", {{"UPDATER_SIM_POWER_CUT_GARBLE", "6"}}, "", "", "2048 garbled", 4096},
        {"garbling, volatile",
         {{"UPDATER_SIM_POWER_CUT_GARBLE", "6"}, {"UPDATER_SIM_CACHE", "volatile"}},
         " lost",
         "",
         "2048 garbled",
         4096},
        // Call 3 was flushed, call 2 is the most recent of the others and kept.
        {"torn, volatile",
         {{"UPDATER_SIM_POWER_CUT", "6"}, {"UPDATER_SIM_CACHE", "volatile"}},
         " lost",
         "",
         "1024 torn",
         3072},
        // The cut write itself is the one kept: 2 and 1 are lost.
        {"after, volatile",
         {{"UPDATER_SIM_POWER_CUT_AFTER", "6"}, {"UPDATER_SIM_CACHE", "volatile"}},
         " lost",
         " lost",
         "2048 cut-after",
         4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimDevice dev(Small());
        dev.WritePartitionTable({{8, 8}});
        RunOn(dev, c.vars, [] {
            int image = plat::Open("/dev/mmcblk0", O_RDWR);
            int p1 = plat::Open("/dev/mmcblk0p1", O_RDWR);
            WriteAt(image, kSector, 512);
            WriteAt(image, 2 * kSector, 1024);
            WriteAt(p1, kSector, 512);
            (void)plat::Flush(p1);
            WriteAt(p1, 0, 0);
            WriteAt(p1, 8 * kSector, 512);
            WriteAt(image, 40 * kSector, 2048);
        });
        EXPECT_EQ(Calls(dev), one + c.lost1 + "\n" + two + c.lost2 + "\n" + rest +
                                  "1 6 /dev/mmcblk0 20480 2048 " + c.last + "\n");
        // Whole records only: the file ends at the last one.
        EXPECT_EQ(dev.ReadFile("sim/writes.bin").size(), 6 * sizeof(simrec::WriteRecord) +
                                                             (c.lost1.empty() ? 0 : 40) +
                                                             (c.lost2.empty() ? 0 : 40));
        // The record and the account agree: a record per call, the stored bytes are W.
        EXPECT_EQ(dev.ReadFile("sim/io.log")
                      .rfind(simev::Line("run 1: written %llu bytes in 6 calls, erase blocks 1,",
                                         c.written)),
                  0u);
    }
}

// Runs recorded one after another, one of them ended abruptly (its mapped window of the
// file left at full length): every run's calls are read back, and nothing else.
TEST(SimRecords, ARunThatCrashedLeavesTheOthersReadable) {
    SimDevice dev(Small());
    auto writes = [](int n) {
        int image = plat::Open("/dev/mmcblk0", O_RDWR);
        for (int i = 0; i < n; ++i) WriteAt(image, kSector * uint64_t(i % 60), 512);
    };
    RunOn(dev, {}, [&] { writes(3); });
    int ws = RunOn(dev, {}, [&] {
        writes(5);
        ::_exit(3);  // no exit handlers: the file keeps its window's zeros after the records
    });
    ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 3) << ws;
    EXPECT_GT(dev.ReadFile("sim/writes.bin").size(), 8 * sizeof(simrec::WriteRecord));
    RunOn(dev, {}, [&] { writes(30000); });  // more than one window holds
    const auto runs = runrec::ReadWrites(dev.root());
    std::vector<size_t> counts;
    for (const auto& [run, calls] : runs) {
        counts.push_back(calls.size());
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].call, i + 1) << run;
            EXPECT_EQ(calls[i].at, kSector * (i % 60)) << run;
        }
    }
    EXPECT_EQ(counts, std::vector<size_t>({3, 5, 30000}));
    EXPECT_EQ(dev.ReadFile("sim/writes.bin").size() % sizeof(simrec::WriteRecord), 0u);
}

std::vector<uint16_t> GlassOf(const SimDevice& dev) {
    const std::string raw = dev.ReadFile("sim/panel.raw");
    std::vector<uint16_t> px(raw.size() / 2);
    for (size_t i = 0; i < px.size(); ++i) {
        px[i] = uint16_t(uint8_t(raw[2 * i]) | uint8_t(raw[2 * i + 1]) << 8);
    }
    return px;
}

struct Refreshed {
    unsigned request;
    int x, y, w, h;
    std::vector<uint16_t> glass;  // sim/panel.raw right after it
};

// Random refreshes of every kind on an odd-sized panel, over pixel memory of flat runs,
// noise and repeated rows; a glass spoilt half-way must start white again. Each frame
// rebuilt from the record is the glass as it stood right after that refresh.
TEST(SimRecords, EveryFrameRebuiltIsTheGlassAfterItsRefresh) {
    constexpr int W = 37, H = 23;
    DeviceOptions o = Small();
    o.width = W;
    o.height = H;
    SimDevice dev(o);
    dev.Activate();
    int fd = plat::Open("/dev/fb0", O_RDWR);
    ASSERT_GE(fd, 0);
    uint16_t* map = static_cast<uint16_t*>(plat::MapShared(fd, W * H * 2));
    ASSERT_NE(map, nullptr);

    std::mt19937 rng(20261221);
    auto below = [&rng](int n) { return int(rng() % unsigned(n)); };
    const uint16_t palette[] = {0x0000, 0xFFFF, 0x7BEF, 0x8000};
    std::vector<Refreshed> made;
    for (int i = 0; i < 120; ++i) {
        for (int y = 0; y < H; ++y) {
            uint16_t* row = map + y * W;
            const int kind = below(4);
            if (kind == 0 && y > 0) {
                std::copy(row - W, row, row);  // the row above again
            } else if (kind == 1) {
                for (int x = 0; x < W; ++x) row[x] = uint16_t(rng());  // noise
            } else {
                for (int x = 0; x < W;) {  // runs of a few values
                    const int n = 1 + below(12);
                    const uint16_t v = palette[below(4)];
                    for (int k = 0; k < n && x < W; ++k) row[x++] = v;
                }
            }
        }
        if (i == 60) dev.WriteFile("sim/panel.raw", "spoilt");
        const unsigned long requests[] = {fbreq::kFullRefresh, fbreq::kAreaRefresh,
                                          fbreq::kDuAreaRefresh, fbreq::kLutAreaRefresh};
        const unsigned long req = requests[below(4)];
        int x = below(W), y = below(H), w = 1 + below(W - x), h = 1 + below(H - y);
        if (i % 17 == 5) w = W + 1;  // refused: no refresh, no record
        int r = 0;
        if (req == fbreq::kFullRefresh) {
            x = y = 0;
            w = W;
            h = H;
            r = plat::IoctlArg(fd, req, 1);
        } else if (req == fbreq::kLutAreaRefresh) {
            EinkRectLut rect = {x, y, w, h, 3};
            r = plat::IoctlPtr(fd, req, &rect);
        } else {
            EinkRect rect = {x, y, w, h};
            r = plat::IoctlPtr(fd, req, &rect);
        }
        ASSERT_EQ(r, w > W - x ? -1 : 0) << i;
        if (r == 0) made.push_back({unsigned(req), x, y, w, h, GlassOf(dev)});
    }
    plat::Unmap(map, W * H * 2);
    plat::Close(fd);

    size_t n = 0;
    double before = 0;
    std::string error;
    ASSERT_TRUE(runrec::ReplayFrames(
        dev.root(),
        [&](const runrec::Frame& f) {
            ASSERT_LT(n, made.size());
            const Refreshed& m = made[n++];
            SCOPED_TRACE(n);
            EXPECT_EQ(f.run, 1u);
            EXPECT_EQ(f.request, m.request);
            EXPECT_EQ(f.lut, m.request == fbreq::kLutAreaRefresh ? 3 : 0);
            EXPECT_EQ(std::vector<int>({f.x, f.y, f.width, f.height}),
                      std::vector<int>({m.x, m.y, m.w, m.h}));
            EXPECT_EQ(*f.glass, m.glass);
            EXPECT_GE(f.seconds, before);
            before = f.seconds;
        },
        &error))
        << error;
    EXPECT_EQ(n, made.size());
    EXPECT_GT(made.size(), 100u);
}

// A damaged record gives the frames before it, then a one-line reason; nothing is read
// past the file or past a rectangle.
TEST(SimRecords, ADamagedRecordStopsTheReplayAtItsFrame) {
    SimDevice dev(Small());
    dev.Activate();
    int fd = plat::Open("/dev/fb0", O_RDWR);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(plat::IoctlArg(fd, fbreq::kFullRefresh, 1), 0);
    plat::Close(fd);
    const std::string good = dev.ReadFile("sim/panel-frames.bin");
    const size_t one = good.size() / 3;
    ASSERT_EQ(good.size(), 3 * one);
    const struct {
        const char* name;
        std::string data;
        const char* reason;
    } cases[] = {
        {"cut short", good.substr(0, 2 * one + 30), "is cut short"},
        {"rows cut short", good.substr(0, 3 * one - 1), "is cut short"},
        {"no magic", good.substr(0, 2 * one) + "X" + good.substr(2 * one + 1),
         "does not start a record"},
        {"rectangle outside",
         good.substr(0, 2 * one + 40) + std::string("\xFF\xFF\xFF\x7F", 4) +
             good.substr(2 * one + 44),
         "has a rectangle outside its panel"},
        {"rows longer",
         good.substr(0, 2 * one + 52) + std::string("\x10\x00\x00\x00", 4) +
             good.substr(2 * one + 56) + std::string(12, '\0'),
         "holds rows that do not make up its rectangle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev.WriteFile("sim/panel-frames.bin", c.data);
        int frames = 0;
        std::string error;
        EXPECT_FALSE(runrec::ReplayFrames(
            dev.root(), [&](const runrec::Frame&) { ++frames; }, &error));
        EXPECT_EQ(frames, 2);
        EXPECT_NE(error.find(std::string("refresh record 3 (byte ") + std::to_string(2 * one) +
                             ") " + c.reason),
                  std::string::npos)
            << error;
    }
}

}  // namespace
