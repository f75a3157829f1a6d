// The run records of the simulated device (platform/sim/records.h): each refresh of the
// panel with the pixels it left on the glass, and each write call to the built-in memory.
// Only the process that started a run writes them, as for its line of sim/io.log.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/sim/records.h"
#include "platform/sim/sim_internal.h"

using namespace simdev;

namespace {

// Bytes of sim/writes.bin mapped at a time: some 26000 records.
constexpr size_t kWindow = 1 << 20;

struct Records {
    pid_t pid = 0;  // 0: no run is being recorded
    unsigned long long run = 0;
    timespec start = {};
    int writesFd = -1;          // sim/writes.bin, open for the run
    uint8_t* window = nullptr;  // its bytes [windowAt, windowAt + kWindow), once mapped
    uint64_t windowAt = 0;
    size_t used = 0;  // bytes of the window that hold records
};
Records rec;

// The recording process's own id, asked once: getpid() is a system call, and Recording() is
// asked at every write call. A forked child, which must not record as its parent, asks again.
pid_t g_self = 0;
void ForgetSelf() {
    g_self = 0;
}
pid_t Self() {
    static const bool hooked = pthread_atfork(nullptr, nullptr, ForgetSelf) == 0;
    if (g_self == 0 || !hooked) g_self = ::getpid();
    return g_self;
}

bool Recording() {
    return rec.pid != 0 && rec.pid == Self();
}

// Maps the window that holds byte `end` of the file, the next record's place.
bool MapWindow(uint64_t end) {
    if (rec.window != nullptr) ::munmap(rec.window, kWindow);
    rec.window = nullptr;
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const uint64_t at = end / page * page;
    if (::ftruncate(rec.writesFd, static_cast<off_t>(at + kWindow)) != 0) return false;
    void* p = ::mmap(nullptr, kWindow, PROT_READ | PROT_WRITE, MAP_SHARED, rec.writesFd,
                     static_cast<off_t>(at));
    if (p == MAP_FAILED) return false;
    rec.window = static_cast<uint8_t*>(p);
    rec.windowAt = at;
    rec.used = static_cast<size_t>(end - at);
    return true;
}

void Append(const simrec::WriteRecord& r) {
    if (!Recording() || rec.writesFd < 0) return;
    if (rec.window == nullptr || rec.used + sizeof r > kWindow) {
        if (!MapWindow(rec.windowAt + rec.used)) {
            // No room for the record: the run goes on without it.
            ::close(rec.writesFd);
            rec.writesFd = -1;
            return;
        }
    }
    std::memcpy(rec.window + rec.used, &r, sizeof r);
    rec.used += sizeof r;
}

void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// Pixel i of a row of the glass (little-endian 16-bit).
uint16_t PixelAt(const uint8_t* row, size_t i) {
    return uint16_t(row[2 * i] | (row[2 * i + 1] << 8));
}

// One row in the smaller of its two forms, after its tag byte; the bytes put at out.
size_t EncodeRow(const uint8_t* row, const uint8_t* above, size_t width, uint8_t* out) {
    const size_t bytes = width * 2;
    if (above != nullptr && std::memcmp(row, above, bytes) == 0) {
        out[0] = simrec::kRowSame;
        return 1;
    }
    size_t runs = 1;
    for (size_t i = 1; i < width; ++i) runs += PixelAt(row, i) != PixelAt(row, i - 1);
    if (runs * 4 >= bytes) {
        out[0] = simrec::kRowPixels;
        std::memcpy(out + 1, row, bytes);
        return 1 + bytes;
    }
    out[0] = simrec::kRowRuns;
    size_t n = 1;
    for (size_t i = 0; i < width;) {
        size_t j = i + 1;
        while (j < width && PixelAt(row, j) == PixelAt(row, i)) ++j;
        PutLe16(out + n, static_cast<uint16_t>(j - i));
        PutLe16(out + n + 2, PixelAt(row, i));
        n += 4;
        i = j;
    }
    return n;
}

}  // namespace

namespace simdev {

void StartRecords(unsigned long long run) {
    EndRecords();
    rec.run = run;
    rec.pid = Self();
    ::clock_gettime(CLOCK_MONOTONIC, &rec.start);
    char path[PATH_MAX];
    if (!Join(path, sizeof path, g.root, simrec::kWritesRecord)) return;
    rec.writesFd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct stat st;
    if (rec.writesFd >= 0 && ::fstat(rec.writesFd, &st) == 0) {
        // After the records there; a run that ended abruptly left zeros up to its
        // window's end, and the records stay whole ones from the file's start.
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        const uint64_t one = sizeof(simrec::WriteRecord);
        rec.windowAt = (size + one - 1) / one * one;
    }
}

void EndRecords() {
    if (!Recording()) {
        // A forked child's copy: the parent still writes through the descriptor.
        rec = Records();
        return;
    }
    if (rec.window != nullptr) {
        ::munmap(rec.window, kWindow);
        // The file ends at its last record again.
        int r = ::ftruncate(rec.writesFd, static_cast<off_t>(rec.windowAt + rec.used));
        (void)r;
    }
    if (rec.writesFd >= 0) ::close(rec.writesFd);
    rec = Records();
}

void RecordWrite(uint64_t call, int window, uint64_t at, uint64_t length, int64_t stored,
                 uint8_t state) {
    simrec::WriteRecord r = {};
    r.kind = simrec::kKindWrite;
    r.state = state;
    r.path = static_cast<uint8_t>(window);
    r.run.set(static_cast<uint32_t>(rec.run));
    r.call.set(call);
    r.at.set(at);
    r.length.set(length);
    r.stored.set(static_cast<uint64_t>(stored));
    Append(r);
}

void RecordLost(uint64_t call) {
    simrec::WriteRecord r = {};
    r.kind = simrec::kKindLost;
    r.run.set(static_cast<uint32_t>(rec.run));
    r.call.set(call);
    Append(r);
}

void RecordRefresh(int glassFd, int panelWidth, int panelHeight, unsigned long request, int lut,
                   int x, int y, int width, int height, bool madeWhite) {
    if (!Recording()) return;
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    long long us =
        (now.tv_sec - rec.start.tv_sec) * 1000000LL + (now.tv_nsec - rec.start.tv_nsec) / 1000;
    if (us < 0) us = 0;

    // The rectangle as the glass holds it now, read back in one span.
    const size_t stride = size_t(panelWidth) * 2;
    const size_t rowBytes = size_t(width) * 2;
    const size_t span = size_t(height - 1) * stride + rowBytes;
    const size_t most = sizeof(simrec::RefreshRecord) + size_t(height) * (1 + rowBytes);
    uint8_t* pixels = static_cast<uint8_t*>(std::malloc(span));
    uint8_t* out = static_cast<uint8_t*>(std::malloc(most));
    const off_t at = (off_t(y) * panelWidth + x) * 2;
    if (pixels != nullptr && out != nullptr &&
        ::pread(glassFd, pixels, span, at) == static_cast<ssize_t>(span)) {
        size_t n = sizeof(simrec::RefreshRecord);
        for (int r = 0; r < height; ++r) {
            const uint8_t* row = pixels + size_t(r) * stride;
            n += EncodeRow(row, r > 0 ? row - stride : nullptr, size_t(width), out + n);
        }
        simrec::RefreshRecord head;
        std::memcpy(head.magic, simrec::kRefreshMagic, sizeof head.magic);
        head.run.set(static_cast<uint32_t>(rec.run));
        head.seconds.set(static_cast<uint32_t>(us / 1000000));
        head.microseconds.set(static_cast<uint32_t>(us % 1000000));
        head.request.set(static_cast<uint32_t>(request));
        head.lut.set(static_cast<int32_t>(lut));
        head.panelWidth.set(static_cast<int32_t>(panelWidth));
        head.panelHeight.set(static_cast<int32_t>(panelHeight));
        head.x.set(static_cast<int32_t>(x));
        head.y.set(static_cast<int32_t>(y));
        head.width.set(static_cast<int32_t>(width));
        head.height.set(static_cast<int32_t>(height));
        head.flags.set(madeWhite ? uint32_t(simrec::kMadeWhite) : 0u);
        head.dataBytes.set(static_cast<uint32_t>(n - sizeof head));
        std::memcpy(out, &head, sizeof head);
        char path[PATH_MAX];
        int fd = Join(path, sizeof path, g.root, simrec::kPanelFrames)
                     ? ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)
                     : -1;
        if (fd >= 0) {
            // One write, so a record is never split by another writer's.
            ssize_t w = ::write(fd, out, n);
            (void)w;
            ::close(fd);
        }
    }
    std::free(out);
    std::free(pixels);
}

}  // namespace simdev
