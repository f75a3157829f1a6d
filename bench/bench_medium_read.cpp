// Reading back what was written, past the cache: O_DIRECT against dropped pages.
//
//   bench_medium_read [DIR] [MIB] [RUNS]
//
// Writes a file of MIB MiB (default 64) in DIR (default $TMPDIR or /tmp; it must not be
// tmpfs, which refuses O_DIRECT) in 256 KiB chunks, flushes it, and reads it back in each
// way below, the ways alternating over RUNS rounds (default 7). Prints, per way and read
// size, minimum, median and maximum MiB/s and how much of the file was still in the page
// cache after the read set-up (an honest read starts from 0 %). A regular file only: the
// benchmark never opens a block device.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/medium_read.h"

namespace {

constexpr size_t kChunk = 256 * 1024;

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Share of the file's pages in the page cache.
double Resident(int fd, size_t size) {
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return -1;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> vec((size + page - 1) / page);
    double share = -1;
    if (::mincore(map, size, vec.data()) == 0) {
        size_t in = 0;
        for (unsigned char v : vec) in += v & 1;
        share = double(in) / double(vec.size());
    }
    ::munmap(map, size);
    return share;
}

struct Way {
    const char* name;
    size_t readSize;
    // 0 cached pread, 1 O_DIRECT aligned buffer, 2 O_DIRECT unaligned buffer (bounce),
    // 3 pages dropped per read, 4 pages of the whole file dropped once after the flush
    int kind;
    std::vector<double> mibs;
    double resident = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = argc > 1 ? argv[1] : (tmp != nullptr && *tmp ? tmp : "/tmp");
    size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
    int runs = argc > 3 ? std::atoi(argv[3]) : 7;
    if (mib == 0 || runs < 1) {
        std::fprintf(stderr, "usage: bench_medium_read [DIR] [MIB] [RUNS]\n");
        return 2;
    }
    const size_t size = mib << 20;
    const std::string path = dir + "/bench-medium-read.img";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "bench_medium_read: cannot make a regular file %s\n", path.c_str());
        return 1;
    }
    void* raw = nullptr;
    if (::posix_memalign(&raw, medium::kAlign, 4 * kChunk + medium::kAlign) != 0) return 1;
    unsigned char* aligned = static_cast<unsigned char*>(raw);
    for (size_t i = 0; i < kChunk; ++i) aligned[i] = static_cast<unsigned char>(i * 7);
    for (size_t at = 0; at < size; at += kChunk) {
        if (::pwrite(fd, aligned, kChunk, static_cast<off_t>(at)) != ssize_t(kChunk)) return 1;
    }
    if (::fdatasync(fd) != 0) return 1;
    int direct = medium::OpenDirect(path.c_str());
    if (direct < 0) std::fprintf(stderr, "O_DIRECT refused in %s\n", dir.c_str());

    std::vector<Way> ways = {
        {"cached pread (not past the cache)", kChunk, 0, {}, 0},
        {"O_DIRECT, aligned buffer", kChunk, 1, {}, 0},
        {"O_DIRECT, aligned buffer", 4 * kChunk, 1, {}, 0},
        {"O_DIRECT, unaligned buffer (bounce)", kChunk, 2, {}, 0},
        {"drop the read's pages, pread", kChunk, 3, {}, 0},
        {"drop the file's pages once, pread", kChunk, 4, {}, 0},
        {"O_DIRECT, unaligned buffer (bounce)", 512, 2, {}, 0},
        {"drop the read's pages, pread", 512, 3, {}, 0},
        {"drop the file's pages once, pread", 512, 4, {}, 0},
    };
    for (int run = 0; run < runs; ++run) {
        for (Way& w : ways) {
            if ((w.kind == 1 || w.kind == 2) && direct < 0) continue;
            // Every way starts with the file in the cache, as right after the writes.
            for (size_t at = 0; at < size; at += kChunk) {
                if (::pread(fd, aligned, kChunk, static_cast<off_t>(at)) < 0) return 1;
            }
            const double t0 = Now();
            if (w.kind == 4) ::posix_fadvise(fd, 0, static_cast<off_t>(size), POSIX_FADV_DONTNEED);
            if (run == 0 && (w.kind == 3 || w.kind == 4)) {
                if (w.kind == 3) {
                    ::posix_fadvise(fd, 0, static_cast<off_t>(size), POSIX_FADV_DONTNEED);
                }
                w.resident = Resident(fd, size);
            }
            unsigned char* buf = w.kind == 2 ? aligned + 1 : aligned;
            for (size_t at = 0; at < size; at += w.readSize) {
                ssize_t r = 0;
                switch (w.kind) {
                    case 0:
                    case 4:
                        r = ::pread(fd, buf, w.readSize, static_cast<off_t>(at));
                        break;
                    case 1:
                    case 2:
                        r = medium::Read(direct, fd, buf, w.readSize, static_cast<int64_t>(at));
                        break;
                    default:
                        r = medium::Read(-1, fd, buf, w.readSize, static_cast<int64_t>(at));
                        break;
                }
                if (r != static_cast<ssize_t>(w.readSize)) {
                    std::fprintf(stderr, "bench_medium_read: short read at %zu\n", at);
                    return 1;
                }
            }
            w.mibs.push_back(double(mib) / (Now() - t0));
        }
    }
    std::printf(
        "%zu MiB file in %s, %d runs, MiB/s (min / median / max), share of the file cached when "
        "the reads start\n",
        mib, dir.c_str(), runs);
    for (Way& w : ways) {
        if (w.mibs.empty()) continue;
        std::sort(w.mibs.begin(), w.mibs.end());
        char cached[32];
        if (w.kind == 1 || w.kind == 2) {
            std::snprintf(cached, sizeof cached, "bypassed");
        } else {
            std::snprintf(cached, sizeof cached, "%.0f %%", w.kind == 0 ? 100.0 : 100 * w.resident);
        }
        std::printf("%-38s %6zu B reads: %8.0f / %8.0f / %8.0f   %s\n", w.name, w.readSize,
                    w.mibs.front(), w.mibs[w.mibs.size() / 2], w.mibs.back(), cached);
    }
    if (direct >= 0) ::close(direct);
    ::close(fd);
    std::remove(path.c_str());
    std::free(raw);
    return 0;
}
