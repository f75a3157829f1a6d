// Reads past the kernel's cache: O_DIRECT with aligned buffers, or dropped pages.
#include "platform/medium_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace medium {

namespace {

// The bounce buffer: one whole chunk of the region writer and an aligned block either
// side, so a chunk at any offset takes a single read.
constexpr size_t kBounce = 256 * 1024 + 2 * kAlign;
alignas(kAlign) unsigned char g_bounce[kBounce];

bool Aligned(uint64_t v) {
    return v % kAlign == 0;
}

// Whole positional reads; fewer bytes only at the end, -1 when nothing could be read.
// `direct`: a read that ends off a block boundary has met the end of the file.
ssize_t ReadAll(int fd, void* buf, size_t count, int64_t offset, bool direct = true) {
    char* p = static_cast<char*>(buf);
    size_t done = 0;
    while (done < count) {
        ssize_t r = ::pread(fd, p + done, count - done, static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        if (r == 0) break;
        done += static_cast<size_t>(r);
        if (direct && !Aligned(static_cast<uint64_t>(r))) break;
    }
    return static_cast<ssize_t>(done);
}

ssize_t ReadDirect(int directFd, void* buf, size_t count, int64_t offset) {
    const uint64_t at = static_cast<uint64_t>(offset);
    if (Aligned(reinterpret_cast<uintptr_t>(buf)) && Aligned(at) && Aligned(count)) {
        return ReadAll(directFd, buf, count, offset);
    }
    char* out = static_cast<char*>(buf);
    size_t done = 0;
    while (done < count) {
        const uint64_t from = at + done;
        const uint64_t base = from / kAlign * kAlign;
        const size_t lead = static_cast<size_t>(from - base);
        size_t want = count - done;
        if (want > kBounce - lead) want = kBounce - lead;
        const size_t span = (lead + want + kAlign - 1) / kAlign * kAlign;
        ssize_t r = ReadAll(directFd, g_bounce, span, static_cast<int64_t>(base));
        if (r < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
        if (static_cast<size_t>(r) <= lead) break;
        size_t got = static_cast<size_t>(r) - lead;
        if (got > want) got = want;
        std::memcpy(out + done, g_bounce + lead, got);
        done += got;
        if (got < want) break;
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

int OpenDirect(const char* path) {
    return ::open(path, O_RDONLY | O_DIRECT | O_CLOEXEC);
}

ssize_t Read(int directFd, int fd, void* buf, size_t count, int64_t offset) {
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    if (directFd >= 0) {
        ssize_t r = ReadDirect(directFd, buf, count, offset);
        // EINVAL: this file or offset takes no direct read after all; drop pages instead.
        if (r >= 0 || errno != EINVAL) return r;
    }
    DropCached(fd, offset, count);
    return ReadAll(fd, buf, count, offset, false);
}

void DropCached(int fd, int64_t offset, size_t count) {
    // The kernel drops whole pages only: a range that starts or ends inside a page would
    // keep that page, and a short record such as the version block would be answered from
    // the cache. Round out to whole pages.
    static const int64_t page = [] {
        long p = ::sysconf(_SC_PAGESIZE);
        return p > 0 ? int64_t(p) : int64_t(4096);
    }();
    const int64_t from = offset / page * page;
    const int64_t to = (offset + int64_t(count) + page - 1) / page * page;
    // Dirty pages are not dropped: write the range back first, then drop it.
    ::sync_file_range(
        fd, from, static_cast<off_t>(to - from),
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    ::posix_fadvise(fd, from, static_cast<off_t>(to - from), POSIX_FADV_DONTNEED);
}

}  // namespace medium
