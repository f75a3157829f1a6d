// What the info block and the region writer share: whole transfers, positions counted from
// the end of the memory, the descriptor guard. Internal to the storage module.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <new>

#include "platform/platform.h"

namespace storage {

constexpr int64_t kSectorBytes = 512;

// Closes a descriptor when the function that opened it returns, on every path.
class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard() {
        if (fd_ >= 0) plat::Close(fd_);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Byte position of something that lies `back` bytes before the end of a memory of
// `sectors` sectors. Computed in 64 bits so memories of 4 GiB and more are addressed
// right; negative (a seek then fails) when the memory is too small to hold it.
inline int64_t FromEnd(uint32_t sectors, uint32_t back) {
    return int64_t(sectors) * kSectorBytes - int64_t(back);
}

// Seek and print the trace line with the position the seek returned.
inline int64_t SeekTraced(int fd, int64_t pos, const char* format) {
    int64_t got = plat::Seek(fd, pos, SEEK_SET);
    std::printf(format, static_cast<unsigned long long>(got));
    return got;
}

// Whole transfers: a device may take or give fewer bytes than asked and still be fine.
// The count done, or -1 when the device failed before anything was done.
[[nodiscard]] inline ssize_t ReadAll(int fd, void* buf, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = plat::Read(fd, static_cast<uint8_t*>(buf) + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done ? ssize_t(done) : -1;
        if (n == 0) break;
        done += size_t(n);
    }
    return ssize_t(done);
}

// The same from a position of its own; the descriptor's position stays where it is.
// `medium`: what the memory itself holds, not the cache.
[[nodiscard]] inline ssize_t ReadAllAt(int fd, void* buf, size_t count, int64_t pos,
                                       bool medium = false) {
    size_t done = 0;
    while (done < count) {
        uint8_t* to = static_cast<uint8_t*>(buf) + done;
        ssize_t n = medium ? plat::ReadMedium(fd, to, count - done, pos + int64_t(done))
                           : plat::ReadAt(fd, to, count - done, pos + int64_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done ? ssize_t(done) : -1;
        if (n == 0) break;
        done += size_t(n);
    }
    return ssize_t(done);
}

[[nodiscard]] inline ssize_t WriteAll(int fd, const void* buf, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = plat::Write(fd, static_cast<const uint8_t*>(buf) + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return done ? ssize_t(done) : n;
        done += size_t(n);
    }
    return ssize_t(done);
}

// A buffer aligned for the medium's reads, given back with the same alignment.
struct AlignedDelete {
    void operator()(uint8_t* p) const {
        ::operator delete[](p, std::align_val_t(plat::kMediumAlign));
    }
};
inline uint8_t* NewAligned(size_t bytes) {
    return new (std::align_val_t(plat::kMediumAlign), std::nothrow) uint8_t[bytes];
}

}  // namespace storage
