// The region writer's parts, each with one job: the source of the package's bytes, the
// sink that compares with the memory and writes, and the read-back from the memory itself
// after the flush. The writer (region_writer.cpp) walks an image with them
// (storage/image_walk.h). Internal to the storage module.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "storage/image_walk.h"
#include "storage/running_digest.h"
#include "storage/storage_io.h"

namespace storage {

// The image's bytes from the package stream, taken in order, each once. A unit the memory
// already holds is passed over without being read: the stream is moved on only before the
// next read, since a seek of the C library refills its buffer at the new position and would
// read every passed unit after all.
class PackageSource {
public:
    explicit PackageSource(FILE* stream) : stream_(stream) {}
    bool Allocate(int32_t unit);
    void Pass(int64_t at, int64_t length);
    // The package's bytes of [at, at + length) of the image into the source's buffer; the
    // count read (fewer when the package ends, or the passed bytes cannot be skipped).
    int64_t Read(int64_t at, int64_t length, uint8_t** bytes);
    void Release() { buffer_.reset(); }

private:
    FILE* stream_;
    std::unique_ptr<uint8_t[]> buffer_;
    int64_t next_ = 0;    // the image byte the stream stands at, less what was passed over
    int64_t passed_ = 0;  // bytes passed over since the last read
};

// The region on the memory: what it holds, read from the memory itself (never the cache) in
// windows, and each chunk written, read back and compared at once.
class RegionSink {
public:
    // The device stands at `start` (the caller has positioned it there).
    RegionSink(int fd, int64_t start, int64_t size)
        : fd_(fd), start_(start), size_(size), devicePos_(start) {}
    bool Allocate(int32_t chunk);
    // What the region holds at [at, at + length) of the image, from a window read ahead of at
    // most kWindow bytes (only the unit itself inside a stretch the memory holds nothing of:
    // the window would mostly be units written without a look).
    RegionBytes Region(int64_t at, int64_t length, bool stretch);
    // Reads [at, at + length) of the image (at most kWindow bytes) from the memory itself,
    // whatever a window holds.
    RegionBytes ReadRegion(int64_t at, int64_t length);
    // res::kOk, or res::kMismatch (with its two messages) when the device does not take the
    // chunk whole or gives back other bytes.
    int Write(int64_t at, const uint8_t* bytes, int32_t length);
    // Makes what was written durable; false on a write-back error.
    bool Flush();
    void ReleaseChunk() { readBack_.reset(); }

    // What the region holds is read in windows of this size (a whole number of units): large
    // reads keep the extra pass close to the speed of the medium.
    static constexpr int64_t kWindow = 1 << 20;

private:
    int fd_;
    int64_t start_;  // of the region on the device
    int64_t size_;   // of the image
    int64_t devicePos_;
    std::unique_ptr<uint8_t[]> readBack_;
    std::unique_ptr<uint8_t[], AlignedDelete> medium_;
    RegionBytes window_;  // the region's bytes read ahead, from windowAt_ on
    int64_t windowAt_ = 0;
    int64_t windowLength_ = 0;
};

// After the last chunk: every unit that took a write is read back from the memory itself
// (a chunk's own read-back may have been answered from the kernel's cache) and compared, by
// digest, with the package's bytes of those units.
class ReadBack {
public:
    bool Allocate(int64_t units);
    // A unit read from the package, whole; `wrote`: at least one of its chunks was written.
    void Unit(int64_t unit, const uint8_t* bytes, int64_t length, bool wrote);
    bool Any() const { return any_; }
    // Flushes the sink and compares: res::kOk, or res::kMismatch with its two messages.
    int Verify(RegionSink& sink, const ImageShape& shape);

private:
    bool Touched(int64_t u) const { return (touched_[size_t(u / 8)] >> (u % 8)) & 1u; }

    std::unique_ptr<uint8_t[]> touched_;  // a bit per unit
    int64_t units_ = 0;
    bool any_ = false;
    RunningDigest written_;  // the package's bytes of the touched units, in order
};

// The two messages of a read-back that differs.
void ShowMismatch();

}  // namespace storage
