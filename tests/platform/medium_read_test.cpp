// Reads past the cache: the shared code of the board and of UPDATER_SIM_MEDIUM=direct.
#include "platform/medium_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/support/sim_device.h"

namespace {

std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 31 + i / 4096);
    return v;
}

// Every offset and length, aligned or not, in and past the bounce buffer, up to and past
// the end of the file, gives what pread of the same range gives; with O_DIRECT and with
// the dropped-pages fallback alike.
TEST(MediumRead, AnyRangeReadsWhatTheFileHolds) {
    const std::string dir = MakeTempDir();
    const std::string path = dir + "/image";
    const std::vector<uint8_t> data = Pattern(600 * 1024 + 123);
    WriteHostFile(path, std::string(data.begin(), data.end()));
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int direct = medium::OpenDirect(path.c_str());
    if (direct < 0) std::fprintf(stderr, "no O_DIRECT in %s: fallback only\n", dir.c_str());
    const size_t size = data.size();
    struct Case {
        size_t offset, count, misalign;
    } cases[] = {
        {0, 4096, 0},        {0, 256 * 1024, 0},    {1, 10, 0},
        {4095, 2, 3},        {5000, 256 * 1024, 1}, {100, 520 * 1024, 7},
        {0, size + 1000, 0}, {size - 5, 100, 0},    {size - 4096 - 123, 8192, 0},
        {size, 10, 0},       {size + 5000, 10, 0},  {12288, 0, 0},
    };
    for (int useDirect = 0; useDirect < 2; ++useDirect) {
        if (useDirect && direct < 0) continue;
        for (const Case& c : cases) {
            SCOPED_TRACE((useDirect ? "direct " : "fallback ") + std::to_string(c.offset) + "+" +
                         std::to_string(c.count) + " misaligned " + std::to_string(c.misalign));
            // An aligned allocation, then shifted: both buffer cases are met.
            void* raw = nullptr;
            ASSERT_EQ(::posix_memalign(&raw, medium::kAlign, c.count + 8 + medium::kAlign), 0);
            uint8_t* buf = static_cast<uint8_t*>(raw) + c.misalign;
            std::memset(buf, 0xEE, c.count);
            ssize_t r = medium::Read(useDirect ? direct : -1, fd, buf, c.count,
                                     static_cast<int64_t>(c.offset));
            const size_t want = c.offset >= size ? 0 : std::min(c.count, size - c.offset);
            EXPECT_EQ(r, static_cast<ssize_t>(want));
            if (r > 0) {
                EXPECT_EQ(std::memcmp(buf, data.data() + c.offset, static_cast<size_t>(r)), 0);
            }
            std::free(raw);
        }
    }
    uint8_t b = 0;
    errno = 0;
    EXPECT_EQ(medium::Read(direct, fd, &b, 1, -1), -1);
    EXPECT_EQ(errno, EINVAL);
    if (direct >= 0) ::close(direct);
    ::close(fd);
    std::remove(path.c_str());
    ::rmdir(dir.c_str());
}

// UPDATER_SIM_MEDIUM=direct changes how the medium is read, not what is found there:
// windows, a lost write and a bad sector read as with the plain medium read.
TEST(MediumRead, TheSimulatorsDirectReadsAgreeWithThePlainOnes) {
    DeviceOptions o;
    o.sectors = 2048;
    o.width = 8;
    o.height = 4;
    SimDevice dev(o);
    dev.WritePartitionTable({{8, 1500}});
    const std::vector<uint8_t> data = Pattern(1500 * 512);
    dev.WriteImage(8 * 512, data.data(), data.size());
    std::vector<std::vector<uint8_t>> seen;
    for (const char* mode : {"plain", "direct"}) {
        SCOPED_TRACE(mode);
        ::setenv("UPDATER_SIM_MEDIUM", mode, 1);
        ::setenv("UPDATER_SIM_LOST_WRITE", "20", 1);
        ::setenv("UPDATER_SIM_BAD_SECTOR", "700", 1);
        dev.Activate();
        ::unsetenv("UPDATER_SIM_MEDIUM");
        ::unsetenv("UPDATER_SIM_LOST_WRITE");
        ::unsetenv("UPDATER_SIM_BAD_SECTOR");
        int fd = plat::Open("/dev/mmcblk0p1", O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(plat::Seek(fd, 12 * 512, SEEK_SET), 12 * 512);  // image sector 20
        ASSERT_EQ(plat::Write(fd, std::vector<uint8_t>(512, 0x5A).data(), 512), 512);
        ASSERT_EQ(plat::Flush(fd), 0);
        std::vector<uint8_t> all;
        for (int64_t at : {int64_t(0), int64_t(12 * 512 - 3), int64_t(691 * 512 + 1),
                           int64_t(1500 * 512 - 700)}) {
            std::vector<uint8_t> buf(300 * 1024 + 5, 0);
            ssize_t r = plat::ReadMedium(fd, buf.data(), buf.size(), at);
            ASSERT_GE(r, 0);
            buf.resize(static_cast<size_t>(r));
            all.insert(all.end(), buf.begin(), buf.end());
        }
        plat::Close(fd);
        seen.push_back(all);
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].size(), size_t(300 * 1024 + 5) * 3 + 700);
    EXPECT_TRUE(seen[0] == seen[1]);
    // The lost sector reads as it was, the bad sector's first byte flipped.
    EXPECT_EQ(seen[1][12 * 512], data[12 * 512]);
    EXPECT_EQ(seen[1][300 * 1024 + 5 + 3], data[12 * 512]);
    EXPECT_EQ(seen[1][2 * (300 * 1024 + 5) + 511], data[692 * 512] ^ 1);
}

// Which of the file's first `pages` pages the kernel holds in its cache.
std::vector<bool> Resident(int fd, size_t pages) {
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    void* map = ::mmap(nullptr, pages * page, PROT_READ, MAP_SHARED, fd, 0);
    std::vector<bool> out;
    if (map == MAP_FAILED) return out;
    std::vector<unsigned char> v(pages);
    if (::mincore(map, pages * page, v.data()) == 0)
        for (unsigned char c : v) out.push_back((c & 1) != 0);
    ::munmap(map, pages * page);
    return out;
}

// Without O_DIRECT a short record in the middle of a page (the version block's 64 bytes)
// must still be read from the medium: the pages it touches leave the cache, none other.
TEST(MediumRead, FallbackDropsEveryPageTheRangeTouches) {
    const std::string path = MakeTempDir() + "/image";
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    WriteHostFile(path, std::string(4 * page, 'x'));
    int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<char> all(4 * page);
    ASSERT_EQ(::pread(fd, all.data(), all.size(), 0), ssize_t(all.size()));
    // A file system whose cache cannot be dropped (tmpfs) cannot show it.
    medium::DropCached(fd, 0, 4 * page);
    std::vector<bool> probe = Resident(fd, 4);
    if (probe.size() != 4 || probe[0]) {
        ::close(fd);
        GTEST_SKIP() << "the cache of " << path << " cannot be dropped here";
    }
    ASSERT_EQ(::pread(fd, all.data(), all.size(), 0), ssize_t(all.size()));
    // 64 bytes that end 10 bytes into page 2, from the middle of page 1.
    medium::DropCached(fd, int64_t(2 * page - 54), 64);
    EXPECT_EQ(Resident(fd, 4), (std::vector<bool>{true, false, false, true}));
    ::close(fd);
}

}  // namespace
