// bench_yardstick: the region writer's work on one image done by a plain program, with
// nothing else around it: the yardstick the whole-run benchmark measures the updater
// against. Only regular host files, never a device.
//
//   bench_yardstick [--honest] [--drop none|fadvise|direct] [--against package|digest]
//                   [--verify-chunk N] CHUNK PACKAGE PKG_OFFSET SIZE TARGET TARGET_OFFSET
//
// Both forms take SIZE bytes from PACKAGE at PKG_OFFSET in whole reads of 256 KiB (the
// cheapest way to read the package) and write them to TARGET at TARGET_OFFSET in
// CHUNK-byte chunks, each read back at once from the same descriptor and compared, as the
// region writer does.
//
// --honest then does what it takes to know that the medium holds the image: the target is
// flushed (fdatasync), its cached pages of the range are dropped (--drop fadvise, the
// default: posix_fadvise POSIX_FADV_DONTNEED) or bypassed (--drop direct: a second
// descriptor with O_DIRECT and an aligned buffer), and the whole range is read from the
// medium in CHUNK-byte reads (or N bytes with --verify-chunk, a multiple of 512 up to
// 16 MiB: the region writer reads its check in pieces of its own length) and compared:
// with a running digest of what was written and of what is read back (the default: memory
// that does not grow with the image, the package read once), or with the package's bytes
// read a second time (--against package: the cheapest check there is). --drop none keeps
// the flush and the second pass but reads through the cache: the updater's work when its
// medium reads are answered from the host's cache.
//
// Prints "loop=S flush=S verify=S digest=S" (seconds; digest is the time the digests of
// both passes take, measured apart after the run on bytes already in memory) and ends 0
// when every byte matched, 1 when one differs, 2 when it cannot run.
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "storage/running_digest.h"

namespace {

constexpr size_t kPackageRead = 262144;
constexpr size_t kAlign = 4096;
constexpr size_t kLargestVerifyRead = 16u << 20;

struct Options {
    bool honest = false;
    bool direct = false;
    bool keepCache = false;
    bool againstPackage = false;
    size_t chunk = 0;
    size_t verifyChunk = 0;
    const char* package = nullptr;
    int64_t packageOffset = 0;
    int64_t size = 0;
    const char* target = nullptr;
    int64_t targetOffset = 0;
};

double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Aligned {
    void operator()(uint8_t* p) const { free(p); }
};
using Buffer = std::unique_ptr<uint8_t[], Aligned>;

Buffer Allocate(size_t n) {
    void* p = nullptr;
    if (posix_memalign(&p, kAlign, n < kAlign ? kAlign : n) != 0) return Buffer();
    std::memset(p, 0, n);
    return Buffer(static_cast<uint8_t*>(p));
}

bool ReadFull(int fd, uint8_t* buf, size_t n, int64_t pos) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = pread(fd, buf + done, n - done, off_t(pos + int64_t(done)));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += size_t(r);
    }
    return true;
}

bool WriteFull(int fd, const uint8_t* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = write(fd, buf + done, n - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += size_t(r);
    }
    return true;
}

// The package's bytes of the image, one chunk at a time, from whole 256 KiB reads.
class PackageReader {
public:
    PackageReader(int fd, int64_t offset, int64_t size)
        : fd_(fd), next_(offset), left_(size), buf_(Allocate(kPackageRead)) {}
    bool ok() const { return buf_ != nullptr; }
    // A pointer to the next n bytes (n divides the read length or ends the image).
    const uint8_t* Next(size_t n) {
        if (used_ == have_) {
            size_t want = left_ < int64_t(kPackageRead) ? size_t(left_) : kPackageRead;
            if (!ReadFull(fd_, buf_.get(), want, next_)) return nullptr;
            next_ += int64_t(want);
            left_ -= int64_t(want);
            have_ = want;
            used_ = 0;
        }
        if (have_ - used_ < n) return nullptr;
        const uint8_t* p = buf_.get() + used_;
        used_ += n;
        return p;
    }

private:
    int fd_;
    int64_t next_, left_;
    Buffer buf_;
    size_t have_ = 0, used_ = 0;
};

bool ParseInt(const char* s, int64_t* out) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < 0) return false;
    *out = v;
    return true;
}

bool Parse(int argc, char** argv, Options* o) {
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        if (std::strcmp(argv[i], "--honest") == 0) {
            o->honest = true;
        } else if (std::strcmp(argv[i], "--drop") == 0 && i + 1 < argc) {
            const char* v = argv[++i];
            if (std::strcmp(v, "direct") == 0) {
                o->direct = true;
            } else if (std::strcmp(v, "none") == 0) {
                o->keepCache = true;
            } else if (std::strcmp(v, "fadvise") != 0) {
                return false;
            }
        } else if (std::strcmp(argv[i], "--against") == 0 && i + 1 < argc) {
            const char* v = argv[++i];
            if (std::strcmp(v, "package") == 0) {
                o->againstPackage = true;
            } else if (std::strcmp(v, "digest") != 0) {
                return false;
            }
        } else if (std::strcmp(argv[i], "--verify-chunk") == 0 && i + 1 < argc) {
            int64_t v = 0;
            if (!ParseInt(argv[++i], &v) || v <= 0 || v % 512 != 0 ||
                v > int64_t(kLargestVerifyRead))
                return false;
            o->verifyChunk = size_t(v);
        } else {
            return false;
        }
    }
    if (argc - i != 6) return false;
    int64_t chunk = 0;
    if (!ParseInt(argv[i], &chunk) || chunk <= 0 || chunk > int64_t(kPackageRead) ||
        kPackageRead % size_t(chunk) != 0)
        return false;
    o->chunk = size_t(chunk);
    if (o->verifyChunk == 0) o->verifyChunk = o->chunk;
    o->package = argv[i + 1];
    o->target = argv[i + 4];
    return ParseInt(argv[i + 2], &o->packageOffset) && ParseInt(argv[i + 3], &o->size) &&
           ParseInt(argv[i + 5], &o->targetOffset);
}

// The time one digest pass over `size` bytes in `chunk`-byte pieces takes, on bytes that
// are already in the processor's reach: the digest's own share of a pass.
double DigestPass(size_t chunk, int64_t size) {
    const size_t length = chunk > kPackageRead ? chunk : kPackageRead;
    Buffer data = Allocate(length);
    if (!data) return 0;
    for (size_t i = 0; i < length; ++i) data[i] = uint8_t(i * 131u + 7u);
    RunningDigest d;
    double t0 = Now();
    for (int64_t done = 0; done < size;) {
        size_t n = size - done < int64_t(chunk) ? size_t(size - done) : chunk;
        size_t at = size_t(done) % length;
        if (at + n > length) at = 0;
        d.Add(data.get() + at, n);
        done += int64_t(n);
    }
    volatile uint64_t sink = d.Value();
    (void)sink;
    return Now() - t0;
}

int Run(const Options& o) {
    int pkg = open(o.package, O_RDONLY);
    if (pkg < 0) {
        std::perror(o.package);
        return 2;
    }
    int fd = open(o.target, O_RDWR);
    if (fd < 0 || lseek(fd, off_t(o.targetOffset), SEEK_SET) != off_t(o.targetOffset)) {
        std::perror(o.target);
        return 2;
    }
    Buffer back = Allocate(o.chunk > o.verifyChunk ? o.chunk : o.verifyChunk);
    PackageReader reader(pkg, o.packageOffset, o.size);
    if (!back || !reader.ok()) {
        std::fputs("bench_yardstick: no memory\n", stderr);
        return 2;
    }
    const bool withDigest = o.honest && !o.againstPackage;
    RunningDigest written;

    double t0 = Now();
    int64_t pos = o.targetOffset;
    for (int64_t done = 0; done < o.size;) {
        size_t n = o.size - done < int64_t(o.chunk) ? size_t(o.size - done) : o.chunk;
        const uint8_t* image = reader.Next(n);
        if (image == nullptr) {
            std::fputs("bench_yardstick: the package ended early\n", stderr);
            return 2;
        }
        if (withDigest) written.Add(image, n);
        if (!WriteFull(fd, image, n) || !ReadFull(fd, back.get(), n, pos) ||
            std::memcmp(image, back.get(), n) != 0) {
            std::printf("differs near byte %" PRId64 "\n", pos);
            return 1;
        }
        pos += int64_t(n);
        done += int64_t(n);
    }
    double t1 = Now(), t2 = t1, t3 = t1;

    if (o.honest) {
        if (fdatasync(fd) != 0) {
            std::perror("fdatasync");
            return 2;
        }
        t2 = Now();
        int medium = fd;
        if (o.direct) {
            medium = open(o.target, O_RDONLY | O_DIRECT);
            if (medium < 0) {
                std::perror("O_DIRECT");
                return 2;
            }
        } else if (!o.keepCache && posix_fadvise(fd, off_t(o.targetOffset), off_t(o.size),
                                                 POSIX_FADV_DONTNEED) != 0) {
            std::fputs("bench_yardstick: posix_fadvise failed\n", stderr);
            return 2;
        }
        RunningDigest read;
        PackageReader again(pkg, o.packageOffset, o.size);
        pos = o.targetOffset;
        for (int64_t done = 0; done < o.size;) {
            size_t n =
                o.size - done < int64_t(o.verifyChunk) ? size_t(o.size - done) : o.verifyChunk;
            // O_DIRECT reads whole sectors; a short last piece is read as one.
            size_t whole = o.direct ? (n + 511) / 512 * 512 : n;
            if (!ReadFull(medium, back.get(), whole, pos)) {
                std::printf("medium read failed near byte %" PRId64 "\n", pos);
                return 1;
            }
            if (o.againstPackage) {
                const uint8_t* image = again.Next(n);
                if (image == nullptr || std::memcmp(image, back.get(), n) != 0) {
                    std::printf("medium differs near byte %" PRId64 "\n", pos);
                    return 1;
                }
            } else {
                read.Add(back.get(), n);
            }
            pos += int64_t(n);
            done += int64_t(n);
        }
        if (withDigest && read.Value() != written.Value()) {
            std::puts("medium differs (digest)");
            return 1;
        }
        if (medium != fd) close(medium);
        t3 = Now();
    }
    close(fd);
    close(pkg);
    double digest =
        withDigest ? DigestPass(o.chunk, o.size) + DigestPass(o.verifyChunk, o.size) : 0;
    std::printf("loop=%.6f flush=%.6f verify=%.6f digest=%.6f\n", t1 - t0, t2 - t1, t3 - t2,
                digest);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!Parse(argc, argv, &o)) {
        std::fputs(
            "usage: bench_yardstick [--honest] [--drop none|fadvise|direct] "
            "[--against package|digest]\n"
            "       [--verify-chunk N] "
            "CHUNK PACKAGE PKG_OFFSET SIZE TARGET TARGET_OFFSET\n",
            stderr);
        return 2;
    }
    return Run(o);
}
