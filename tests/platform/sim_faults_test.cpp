// Faults of the simulated memory, card and shell: lost writes, failing flushes and re-reads,
// the volatile cache at a power cut, cuts after a write, garbling cuts, card reads that fail
// or a card pulled out, and commands without stand-ins.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/events.h"
#include "platform/sim/sim.h"
#include "tests/platform/sim_small.h"
#include "tests/support/sim_device.h"

namespace {

constexpr uint64_t kSector = 512;

const char* const kFaultVariables[] = {
    "UPDATER_SIM_POWER_CUT",    "UPDATER_SIM_POWER_CUT_AFTER",  "UPDATER_SIM_BAD_SECTOR",
    "UPDATER_SIM_LOST_WRITE",   "UPDATER_SIM_FLUSH_FAIL",       "UPDATER_SIM_RRPART_FAIL",
    "UPDATER_SIM_CACHE",        "UPDATER_SIM_MEDIUM",           "UPDATER_SIM_CARD_EIO",
    "UPDATER_SIM_CARD_REMOVED", "UPDATER_SIM_POWER_CUT_GARBLE", "UPDATER_SIM_GARBLE_ERASE_BLOCK",
};

// Starts the platform on the device with the given variables set; the fault variables
// not given are unset, and all of them are unset again when the scope ends.
class Faults {
public:
    Faults(const SimDevice& dev, const std::map<std::string, std::string>& vars) {
        for (const char* v : kFaultVariables) ::unsetenv(v);
        for (const auto& kv : vars) ::setenv(kv.first.c_str(), kv.second.c_str(), 1);
        dev.Activate();
    }
    ~Faults() {
        for (const char* v : kFaultVariables) ::unsetenv(v);
    }
};

// Runs body in a child process on the device with the variables set, and gives back its
// wait status; the child exits 0 when body returns.
int InChild(const SimDevice& dev, const std::map<std::string, std::string>& vars,
            const std::function<void()>& body) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        for (const char* v : kFaultVariables) ::unsetenv(v);
        for (const auto& kv : vars) ::setenv(kv.first.c_str(), kv.second.c_str(), 1);
        ::setenv("UPDATER_SIM_ROOT", dev.root().c_str(), 1);
        ::setenv("UPDATER_SIM_INSTANT", "1", 1);
        if (plat::Init() != 0) ::_exit(10);
        body();
        ::_exit(0);
    }
    int ws = -1;
    ::waitpid(pid, &ws, 0);
    return ws;
}

bool KilledByCut(int ws) {
    return WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL;
}

int OpenOrDie(const char* path) {
    int fd = plat::Open(path, O_RDWR);
    if (fd < 0) ::_exit(11);
    return fd;
}

void WriteAtOrDie(int fd, uint64_t at, const std::vector<uint8_t>& data) {
    if (plat::Seek(fd, static_cast<int64_t>(at), SEEK_SET) < 0 ||
        plat::Write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        ::_exit(12);
    }
}

TEST(SimSettings, BadValuesStopTheStartWithOneLine) {
    SimDevice dev(Small());
    struct Case {
        const char* name;
        const char* value;
    } cases[] = {
        {"UPDATER_SIM_POWER_CUT_AFTER", "0"},  {"UPDATER_SIM_POWER_CUT_AFTER", "2k"},
        {"UPDATER_SIM_LOST_WRITE", "-3"},      {"UPDATER_SIM_FLUSH_FAIL", "yes"},
        {"UPDATER_SIM_RRPART_FAIL", "2"},      {"UPDATER_SIM_CACHE", "write-back"},
        {"UPDATER_SIM_MEDIUM", "odirect"},     {"UPDATER_SIM_INSTANT", "true"},
        {"UPDATER_SIM_CARD_EIO", "-1"},        {"UPDATER_SIM_CARD_REMOVED", "0"},
        {"UPDATER_SIM_POWER_CUT_GARBLE", "0"}, {"UPDATER_SIM_GARBLE_ERASE_BLOCK", "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        ::setenv("UPDATER_SIM_ROOT", dev.root().c_str(), 1);
        ::setenv(c.name, c.value, 1);
        testing::internal::CaptureStderr();
        int status = plat::Init();
        std::string err = testing::internal::GetCapturedStderr();
        ::unsetenv(c.name);
        EXPECT_EQ(status, 2);
        EXPECT_EQ(err.rfind(std::string("updater: ") + c.name + " must be ", 0), 0u) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
        EXPECT_STREQ(sim::Root(), "");
    }
    ::setenv("UPDATER_SIM_INSTANT", "1", 1);
}

// The lost sector: this process reads what it wrote; the memory, medium reads and every
// later run keep the old bytes. Its neighbours are written as usual.
TEST(SimLostWrite, OnlyTheCacheSeesTheWrite) {
    SimDevice dev(Small());
    dev.WritePartitionTable({{8, 8}});
    dev.WriteImage(9 * kSector, Fill(kSector, 0x11).data(), kSector);
    {
        Faults f(dev, {{"UPDATER_SIM_LOST_WRITE", "9"}});
        int window = plat::Open("/dev/mmcblk0p1", O_RDWR);  // sector 9 is its sector 1
        ASSERT_GE(window, 0);
        // One write over sectors 8..10, then a short one inside sector 9.
        ASSERT_EQ(plat::Write(window, Fill(3 * kSector, 0xAB).data(), 3 * kSector),
                  ssize_t(3 * kSector));
        ASSERT_EQ(plat::Seek(window, kSector + 100, SEEK_SET), int64_t(kSector + 100));
        ASSERT_EQ(plat::Write(window, Fill(10, 0xCD).data(), 10), 10);
        std::vector<uint8_t> cached = Fill(3 * kSector, 0xAB);
        std::fill(cached.begin() + kSector + 100, cached.begin() + kSector + 110, 0xCD);
        std::vector<uint8_t> medium = cached;
        std::fill(medium.begin() + kSector, medium.begin() + 2 * kSector, 0x11);

        std::vector<uint8_t> buf(3 * kSector);
        ASSERT_EQ(plat::ReadAt(window, buf.data(), buf.size(), 0), ssize_t(buf.size()));
        EXPECT_EQ(buf, cached) << "ordinary reads see the write";
        ASSERT_EQ(plat::ReadMedium(window, buf.data(), buf.size(), 0), ssize_t(buf.size()));
        EXPECT_EQ(buf, medium) << "medium reads see what the memory holds";
        EXPECT_EQ(plat::Flush(window), 0) << "the loss is silent";
        ASSERT_EQ(plat::ReadMedium(window, buf.data(), buf.size(), 0), ssize_t(buf.size()));
        EXPECT_EQ(buf, medium);
        // The whole image sees the same through its own descriptor.
        int image = plat::Open("/dev/mmcblk0", O_RDONLY);
        ASSERT_GE(image, 0);
        ASSERT_EQ(plat::ReadAt(image, buf.data(), kSector, 9 * kSector), ssize_t(kSector));
        EXPECT_EQ(buf[100], 0xCD);
        EXPECT_EQ(buf[0], 0xAB);
        plat::Close(image);
        plat::Close(window);
        EXPECT_EQ(dev.ReadImage(8 * kSector, 3 * kSector), medium);
    }
    // A later run reads the old bytes.
    dev.Activate();
    int image = plat::Open("/dev/mmcblk0", O_RDONLY);
    ASSERT_GE(image, 0);
    std::vector<uint8_t> buf(kSector);
    ASSERT_EQ(plat::ReadAt(image, buf.data(), kSector, 9 * kSector), ssize_t(kSector));
    EXPECT_EQ(buf, Fill(kSector, 0x11));
    plat::Close(image);
}

// Flushes of the memory's descriptors are logged with their logical path; a failing one
// reports EIO and leaves the bytes written. Other files are not the memory's.
TEST(SimFlush, LoggedPerLogicalPathAndFailsOnDemand) {
    struct Case {
        bool fail;
        int result;
    } cases[] = {{false, 0}, {true, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail ? "failing" : "working");
        SimDevice dev(Small());
        dev.WritePartitionTable({{8, 4}, {16, 4}});
        std::map<std::string, std::string> vars;
        if (c.fail) vars["UPDATER_SIM_FLUSH_FAIL"] = "1";
        Faults f(dev, vars);
        int image = plat::Open("/dev/mmcblk0", O_RDWR);
        int p2 = plat::Open("/dev/mmcblk0p2", O_RDWR);
        int plain = plat::Open("/mnt/updatesd/file", O_RDWR | O_CREAT, 0644);
        ASSERT_GE(image, 0);
        ASSERT_GE(p2, 0);
        ASSERT_GE(plain, 0);
        ASSERT_EQ(plat::Write(p2, Fill(kSector, 0x22).data(), kSector), ssize_t(kSector));
        errno = 0;
        EXPECT_EQ(plat::Flush(p2), c.result);
        if (c.fail) {
            EXPECT_EQ(errno, EIO);
        }
        EXPECT_EQ(plat::Flush(image), c.result);
        EXPECT_EQ(plat::Flush(plain), 0);
        plat::Close(image);
        plat::Close(p2);
        plat::Close(plain);
        EXPECT_EQ(dev.ReadImage(16 * kSector, kSector), Fill(kSector, 0x22));
        EXPECT_EQ(dev.Events(),
                  simev::Line(simev::kFlushFormat, "/dev/mmcblk0p2", c.result) + "\n" +
                      simev::Line(simev::kFlushFormat, "/dev/mmcblk0", c.result) + "\n");
    }
}

// A refused re-read leaves the windows on the table sector 0 held at start; a working
// one lets them follow the new table.
TEST(SimRrPart, AFailedReReadKeepsTheOldWindows) {
    struct Case {
        bool fail;
        int64_t p1Length;  // bytes, after the new table is written
        bool p2Opens;
    } cases[] = {{false, 2 * kSector, true}, {true, 4 * kSector, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail ? "failing" : "working");
        SimDevice dev(Small());
        dev.WritePartitionTable({{8, 4}});
        std::map<std::string, std::string> vars;
        if (c.fail) vars["UPDATER_SIM_RRPART_FAIL"] = "1";
        Faults f(dev, vars);
        SimDevice other(Small());
        other.WritePartitionTable({{20, 2}, {30, 6}});
        std::vector<uint8_t> table = other.ReadImage(0, kSector);
        int image = plat::Open("/dev/mmcblk0", O_RDWR);
        ASSERT_GE(image, 0);
        ASSERT_EQ(plat::Write(image, table.data(), table.size()), ssize_t(kSector));
        errno = 0;
        EXPECT_EQ(plat::IoctlArg(image, plat::kBlkRrPart, 0), c.fail ? -1 : 0);
        if (c.fail) {
            EXPECT_EQ(errno, EBUSY);
        }
        plat::Close(image);
        int p1 = plat::Open("/dev/mmcblk0p1", O_RDONLY);
        ASSERT_GE(p1, 0);
        EXPECT_EQ(plat::Seek(p1, 0, SEEK_END), c.p1Length);
        plat::Close(p1);
        EXPECT_EQ(plat::Exists("/dev/mmcblk0p2"), c.p2Opens);
        EXPECT_EQ(dev.ReadImage(0, kSector), table) << "the table itself is written";
        EXPECT_EQ(dev.Events(),
                  simev::Line(simev::kRrPartFormat, "/dev/mmcblk0", c.fail ? -1 : 0) + "\n");
    }
}

// Every write call counts and can be cut, an empty or failing one too; a torn write
// logs first and stores whole sectors of its first half, a cut after a write stores it
// all. The process always dies by SIGKILL and writes nothing more.
TEST(SimPowerCut, EveryKindOfWriteCanBeCut) {
    struct Case {
        const char* name;
        const char* variable;
        size_t bytes;  // of the second write, at the image's last 2 sectors
        const char* format;
        size_t stored;  // bytes of it that reach the image
    } cases[] = {
        {"torn", "UPDATER_SIM_POWER_CUT", 1536, simev::kPowerCutAtFormat, 512},
        {"torn empty", "UPDATER_SIM_POWER_CUT", 0, simev::kPowerCutAtFormat, 0},
        {"torn failing", "UPDATER_SIM_POWER_CUT", 9999, simev::kPowerCutAtFormat, 0},
        {"after", "UPDATER_SIM_POWER_CUT_AFTER", 1024, simev::kPowerCutAfterFormat, 1024},
        {"after empty", "UPDATER_SIM_POWER_CUT_AFTER", 0, simev::kPowerCutAfterFormat, 0},
        {"after failing", "UPDATER_SIM_POWER_CUT_AFTER", 9999, simev::kPowerCutAfterFormat, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDevice dev(Small());
        int ws = InChild(dev, {{c.variable, "2"}}, [&] {
            int image = OpenOrDie("/dev/mmcblk0");
            WriteAtOrDie(image, 0, Fill(kSector, 0x01));  // write 1
            // A failing write starts at the end, the others 3 sectors before it.
            const uint64_t at = c.bytes == 9999 ? 64 * kSector : 61 * kSector;
            (void)plat::Seek(image, static_cast<int64_t>(at), SEEK_SET);
            std::vector<uint8_t> data = Fill(c.bytes, 0x02);
            (void)plat::Write(image, data.data(), data.size());  // write 2: cut
            plat::Sync();
            ::_exit(20);
        });
        EXPECT_TRUE(KilledByCut(ws)) << ws;
        EXPECT_EQ(dev.ReadImage(0, kSector), Fill(kSector, 0x01));
        std::vector<uint8_t> tail = Fill(3 * kSector, 0x00);
        if (c.bytes != 9999) std::fill(tail.begin(), tail.begin() + long(c.stored), 0x02);
        EXPECT_EQ(dev.ReadImage(61 * kSector, 3 * kSector), tail);
        EXPECT_EQ(dev.Events(), simev::Line(c.format, 2ull) + "\n") << "and nothing after";
    }
}

// A garbling cut leaves every sector the write call would have written (with the erase-block
// option, the rest of each erase block it touches too) holding neither the old bytes nor the
// new ones, the same filler at every run; the volatile cache then loses what a torn write
// would lose, but never takes back a garbled sector.
TEST(SimPowerCut, AGarblingCutLeavesNeitherOldNorNewBytes) {
    constexpr uint64_t kBlock = simev::kEraseBlock / kSector;  // sectors
    struct Case {
        const char* name;
        bool eraseBlock;
        bool volatileCache;
        uint64_t firstGarbled, endGarbled;  // sectors
        uint8_t sector1;                    // what write 1's sector holds afterwards
    } cases[] = {
        {"sectors", false, false, kBlock - 1, kBlock + 2, 0x01},
        {"sectors, volatile", false, true, kBlock - 1, kBlock + 2, 0x01},
        {"erase blocks", true, false, 0, 2 * kBlock, 0},
        {"erase blocks, volatile", true, true, 0, 2 * kBlock, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> first;
        for (int run = 0; run < 2; ++run) {
            DeviceOptions o = Small();
            o.sectors = 3 * kBlock;
            SimDevice dev(o);
            std::map<std::string, std::string> vars = {{"UPDATER_SIM_POWER_CUT_GARBLE", "3"}};
            if (c.eraseBlock) vars["UPDATER_SIM_GARBLE_ERASE_BLOCK"] = "1";
            if (c.volatileCache) vars["UPDATER_SIM_CACHE"] = "volatile";
            int ws = InChild(dev, vars, [&] {
                int image = OpenOrDie("/dev/mmcblk0");
                WriteAtOrDie(image, 1 * kSector, Fill(kSector, 0x01));
                WriteAtOrDie(image, 2 * kBlock * kSector, Fill(kSector, 0x03));
                // Write 3: the last sector of erase block 0 and two of block 1.
                WriteAtOrDie(image, (kBlock - 1) * kSector, Fill(3 * kSector, 0x02));
                ::_exit(20);
            });
            EXPECT_TRUE(KilledByCut(ws)) << ws;
            EXPECT_EQ(dev.Events(), simev::Line(simev::kPowerCutGarbleFormat, 3ull) + "\n");
            const std::vector<uint8_t> all = dev.ReadImage(0, 3 * kBlock * kSector);
            auto sector = [&](uint64_t s) {
                return std::vector<uint8_t>(all.begin() + long(s * kSector),
                                            all.begin() + long((s + 1) * kSector));
            };
            for (uint64_t s = 0; s < 3 * kBlock; ++s) {
                const bool garbled = s >= c.firstGarbled && s < c.endGarbled;
                const std::vector<uint8_t> now = sector(s);
                if (garbled) {
                    ASSERT_NE(now, Fill(kSector, 0)) << "sector " << s;
                    ASSERT_NE(now, Fill(kSector, 0x02)) << "sector " << s;
                    ASSERT_NE(now, Fill(kSector, 0x01)) << "sector " << s;
                    continue;
                }
                // Write 2, the last one before the cut, is kept in either model; write 1 is
                // lost in the volatile one unless garbled.
                uint8_t want = 0;
                if (s == 1) want = c.volatileCache ? 0 : c.sector1;
                if (s == 2 * kBlock) want = 0x03;
                ASSERT_EQ(now, Fill(kSector, want)) << "sector " << s;
            }
            // The same cut garbles the same way.
            if (run == 0) {
                first = all;
            } else {
                EXPECT_EQ(all, first);
            }
        }
    }
}

// The volatile cache: at a cut, the writes not yet durable are lost except the most
// recent, which is kept whole; flushes (per logical path) and syncs make writes
// durable, and a torn write keeps what it stored.
TEST(SimVolatileCache, ACutLosesTheWritesNotYetDurableButTheLast) {
    // Writes in order: A image s1, B window p1 (sectors 8..15) s8, flush p1, C image s2,
    // D image s3, E image s4 (1024 bytes: s4 and s5), with the cut at or after E.
    struct Case {
        const char* name;
        const char* variable;
        bool syncAfterC;
        std::vector<uint8_t> want;  // first byte of sectors 1..5, 8 afterwards
    } cases[] = {
        // A and C were never durable: lost. D, the last whole write before the torn E,
        // is kept; E keeps its first half (sector 4).
        {"torn", "UPDATER_SIM_POWER_CUT", false, {0, 0, 0xD, 0xE, 0, 0xB}},
        // E is the last write: kept whole; D and the rest lost.
        {"after", "UPDATER_SIM_POWER_CUT_AFTER", false, {0, 0, 0, 0xE, 0xE, 0xB}},
        // A sync after C makes A and C durable too.
        {"after, sync", "UPDATER_SIM_POWER_CUT_AFTER", true, {0xA, 0xC, 0, 0xE, 0xE, 0xB}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDevice dev(Small());
        dev.WritePartitionTable({{8, 8}});
        int ws = InChild(dev, {{c.variable, "5"}, {"UPDATER_SIM_CACHE", "volatile"}}, [&] {
            int image = OpenOrDie("/dev/mmcblk0");
            int p1 = OpenOrDie("/dev/mmcblk0p1");
            WriteAtOrDie(image, 1 * kSector, Fill(kSector, 0xA));
            WriteAtOrDie(p1, 0, Fill(kSector, 0xB));
            if (plat::Flush(p1) != 0) ::_exit(13);
            WriteAtOrDie(image, 2 * kSector, Fill(kSector, 0xC));
            if (c.syncAfterC) plat::Sync();
            WriteAtOrDie(image, 3 * kSector, Fill(kSector, 0xD));
            WriteAtOrDie(image, 4 * kSector, Fill(2 * kSector, 0xE));
            ::_exit(20);
        });
        EXPECT_TRUE(KilledByCut(ws)) << ws;
        std::vector<uint8_t> got;
        for (uint64_t s : {1, 2, 3, 4, 5, 8}) got.push_back(dev.ReadImage(s * kSector, 1)[0]);
        EXPECT_EQ(got, c.want);
    }
}

// An older write that is undone never takes back bytes a newer durable write put there,
// through another logical path.
TEST(SimVolatileCache, UndoingAnOlderWriteSparesNewerDurableBytes) {
    SimDevice dev(Small());
    dev.WritePartitionTable({{8, 8}});
    int ws = InChild(dev, {{"UPDATER_SIM_POWER_CUT_AFTER", "4"}, {"UPDATER_SIM_CACHE", "volatile"}},
                     [&] {
                         int image = OpenOrDie("/dev/mmcblk0");
                         int p1 = OpenOrDie("/dev/mmcblk0p1");
                         WriteAtOrDie(image, 8 * kSector, Fill(2 * kSector, 0x1));  // lost
                         WriteAtOrDie(p1, kSector, Fill(kSector, 0x2));             // durable
                         if (plat::Flush(p1) != 0) ::_exit(13);
                         WriteAtOrDie(image, 20 * kSector, Fill(kSector, 0x3));  // lost
                         WriteAtOrDie(image, 30 * kSector, Fill(kSector, 0x4));  // kept, cut
                         ::_exit(20);
                     });
    EXPECT_TRUE(KilledByCut(ws)) << ws;
    EXPECT_EQ(dev.ReadImage(8 * kSector, kSector), Fill(kSector, 0));
    EXPECT_EQ(dev.ReadImage(9 * kSector, kSector), Fill(kSector, 0x2));
    EXPECT_EQ(dev.ReadImage(20 * kSector, kSector), Fill(kSector, 0));
    EXPECT_EQ(dev.ReadImage(30 * kSector, kSector), Fill(kSector, 0x4));
}

// A failing card: reads reaching the given byte fail with EIO after returning the bytes
// before it, through streams and descriptors alike; files off the card are not affected.
TEST(SimCard, ReadsFromTheFailingOffsetOnFailWithEio) {
    SimDevice dev(Small());
    std::string bytes(3000, 'p');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char('a' + i % 26);
    dev.WriteFile("/mnt/updatesd/u.pkg", bytes);
    dev.WriteFile("/sys/other", bytes);
    Faults f(dev, {{"UPDATER_SIM_CARD_EIO", "1000"}});
    FILE* s = plat::FOpen("/mnt/updatesd/u.pkg", "rb");
    ASSERT_NE(s, nullptr);
    std::vector<char> got(4096);
    EXPECT_EQ(std::fread(got.data(), 1, got.size(), s), 1000u);
    EXPECT_EQ(std::string(got.data(), 1000), bytes.substr(0, 1000));
    EXPECT_TRUE(std::ferror(s));
    // Below the offset the card still reads.
    ASSERT_EQ(std::fseek(s, 990, SEEK_SET), 0);
    std::clearerr(s);
    EXPECT_EQ(std::fread(got.data(), 1, 10, s), 10u);
    EXPECT_EQ(std::fseek(s, 0, SEEK_END), 0);
    EXPECT_EQ(std::ftell(s), 3000);
    std::fclose(s);

    const int fd = plat::Open("/mnt/updatesd/u.pkg", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(plat::ReadAt(fd, got.data(), 200, 900), 100);
    errno = 0;
    EXPECT_EQ(plat::ReadAt(fd, got.data(), 200, 1000), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(plat::Read(fd, got.data(), 4096), 1000);
    EXPECT_EQ(plat::Read(fd, got.data(), 4096), -1);
    plat::Close(fd);

    FILE* other = plat::FOpen("/sys/other", "rb");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(std::fread(got.data(), 1, got.size(), other), 3000u);
    std::fclose(other);
}

// A card pulled out after its N-th read call: the N reads work, every read after fails with
// EIO, and nothing on the card opens or is there any more.
TEST(SimCard, APulledCardFailsEveryReadAndOpenAfterIt) {
    SimDevice dev(Small());
    dev.WriteFile("/mnt/updatesd/u.pkg", std::string(3000, 'p'));
    dev.WriteFile("/mnt/updatesd/wfconf.ini", "x");
    Faults f(dev, {{"UPDATER_SIM_CARD_REMOVED", "2"}});
    EXPECT_TRUE(plat::Exists("/mnt/updatesd/wfconf.ini"));
    const int fd = plat::Open("/mnt/updatesd/u.pkg", O_RDONLY);
    ASSERT_GE(fd, 0);
    FILE* s = plat::FOpen("/mnt/updatesd/u.pkg", "rb");
    ASSERT_NE(s, nullptr);
    char b[100];
    EXPECT_EQ(plat::ReadAt(fd, b, sizeof b, 0), 100);
    EXPECT_EQ(std::fread(b, 1, sizeof b, s), sizeof b);
    errno = 0;
    EXPECT_EQ(plat::ReadAt(fd, b, sizeof b, 0), -1);
    EXPECT_EQ(errno, EIO);
    // Past what the stream's one refill holds.
    ASSERT_EQ(std::fseek(s, 2900, SEEK_SET), 0);
    EXPECT_EQ(std::fread(b, 1, sizeof b, s), 0u);
    EXPECT_TRUE(std::ferror(s));
    std::fclose(s);
    plat::Close(fd);
    errno = 0;
    EXPECT_EQ(plat::FOpen("/mnt/updatesd/u.pkg", "rb"), nullptr);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_LT(plat::Open("/mnt/updatesd/u.pkg", O_RDONLY), 0);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_FALSE(plat::Exists("/mnt/updatesd/wfconf.ini"));
    // The built-in memory is not the card.
    EXPECT_TRUE(plat::Exists("/dev/mmcblk0"));
}

// Without a stand-in in ROOT/bin, a command that could reboot the host or format a disk
// fails as the shell would (127) and nothing of it runs; with one, the stand-in runs.
TEST(SimCommands, GuardedCommandsNeverReachTheHost) {
    SimDevice dev(Small());
    dev.Activate();
    ASSERT_EQ(::unlink(dev.Path("bin/reboot").c_str()), 0);
    ASSERT_EQ(::unlink(dev.Path("bin/update-wf").c_str()), 0);
    const char* refused[] = {
        "reboot; echo ran > /mnt/updatesd/ran",
        "  poweroff -f",
        "halt",
        "mkfs.ext4 /dev/mmcblk0p1 && echo ran > /mnt/updatesd/ran",
        "update-wf a b",
        "/sbin/reboot",
        "/bin/mkdosfs -F 32 /dev/mmcblk0p1",
    };
    std::string want;
    for (const char* command : refused) {
        int st = plat::System(command);
        ASSERT_TRUE(WIFEXITED(st)) << command;
        EXPECT_EQ(WEXITSTATUS(st), 127) << command;
        want += simev::Line(simev::kShellFormat, 127, command) + "\n";
    }
    EXPECT_FALSE(plat::Exists("/mnt/updatesd/ran"));
    EXPECT_NE(::access(dev.Path("sim/update-wf.log").c_str(), F_OK), 0);
    // Not the first word, or a name that only begins like one: run as usual.
    EXPECT_EQ(plat::System("echo reboot > /mnt/updatesd/said"), 0);
    want += simev::Line(simev::kShellFormat, 0, "echo reboot > /mnt/updatesd/said") + "\n";
    EXPECT_EQ(dev.Events(), want);
}

}  // namespace
