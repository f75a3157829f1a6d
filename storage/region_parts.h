// The region writer's parts, each with one job: the source of the package's bytes, the
// sink that compares with the memory and writes, and the read-back from the memory itself
// after the flush. The writer (region_writer.cpp) walks an image with them
// (storage/image_walk.h). Internal to the storage module.
#pragma once

#include <algorithm>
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
// read every passed unit after all. Units the walk has said it will read (a stretch written
// blind) may be read ahead into buffers of their own, while the unit before them is written.
class PackageSource {
public:
    static constexpr int kMaxBuffers = 8;

    explicit PackageSource(FILE* stream) : stream_(stream) {}
    // `buffers` units of `unit` bytes: the unit being written and the ones read ahead.
    bool Allocate(int32_t unit, int buffers);
    // The walk reads [at, at + length) next, unit by unit.
    void Expect(int64_t at, int64_t length);
    // Takes expected units into the free buffers: `ahead(at, bytes, length, from)` is called
    // for each and gives a number kept with it. With `from` >= 0 the bytes are not read yet:
    // the caller reads them from Descriptor(), file byte `from` on; otherwise `length` bytes
    // are read (fewer when the package ends).
    template <class Ahead>
    void ReadAhead(Ahead ahead);
    int Descriptor() const { return fd_; }
    FILE* Stream() const { return stream_; }
    void Pass(int64_t at, int64_t length);
    // The package's bytes of [at, at + length) of the image in one of the source's buffers,
    // which stays as it is until the next Read or Pass; the count read (fewer when the
    // package ends, or the passed bytes cannot be skipped). `*tag`: the number ReadAhead kept
    // with the unit, or kNotAhead.
    int64_t Read(int64_t at, int64_t length, uint8_t** bytes, int* tag);
    void Release();

    static constexpr int kNotAhead = -1000;

private:
    struct Held {
        uint8_t* bytes = nullptr;
        int64_t at = 0;
        int64_t got = 0;
        int tag = kNotAhead;
    };
    // Reads [next_ + passed_, + length) into `to`; the count read.
    int64_t ReadNext(int64_t length, uint8_t* to);
    uint8_t* FreeBuffer() const;
    bool IsFree(const uint8_t* buffer) const;

    FILE* stream_;
    int fd_ = -1;       // the stream's descriptor, when it is read by position
    int64_t base_ = 0;  // where the image starts in it
    int32_t unit_ = 0;
    int buffers_ = 0;
    std::unique_ptr<uint8_t[]> buffer_[kMaxBuffers];
    int64_t next_ = 0;         // the image byte the stream stands at, less what was passed over
    int64_t passed_ = 0;       // bytes passed over since the last read
    Held ahead_[kMaxBuffers];  // units read ahead, in order
    int aheadCount_ = 0;
    uint8_t* current_ = nullptr;  // the buffer the walk was given last
    int64_t expectedTo_ = 0;      // the walk reads up to here without a look
    bool ended_ = false;          // a read ahead came short: the package ends there
};

template <class Ahead>
void PackageSource::ReadAhead(Ahead ahead) {
    while (!ended_ && aheadCount_ < kMaxBuffers) {
        const int64_t at = next_ + passed_;
        uint8_t* to = FreeBuffer();
        if (at >= expectedTo_ || to == nullptr) return;
        const int64_t length = std::min<int64_t>(unit_, expectedTo_ - at);
        if (fd_ >= 0) {
            // Read by whoever takes the unit, by position.
            next_ += passed_ + length;
            passed_ = 0;
            ahead_[aheadCount_++] = {to, at, length, ahead(at, to, length, base_ + at)};
            continue;
        }
        const int64_t got = ReadNext(length, to);
        ended_ = got != length;
        ahead_[aheadCount_++] = {to, at, got, ahead(at, to, got, int64_t(-1))};
    }
}

// The region on the memory: what it holds, read from the memory itself (never the cache) in
// windows, and each chunk written, read back and compared at once.
class RegionSink {
public:
    // The device stands at `start` (the caller has positioned it there).
    RegionSink(int fd, int64_t start, int64_t size)
        : fd_(fd), start_(start), size_(size), devicePos_(start) {}
    // `windows`: 1, or 2 to read one window while the caller works on the other; `aside`: a
    // small buffer of its own for ReadAside.
    bool Allocate(int32_t chunk, int windows = 1, bool aside = false);
    // What the region holds at [at, at + length) of the image, from a window read ahead of at
    // most kWindow bytes (only the unit itself inside a stretch the memory holds nothing of:
    // the window would mostly be units written without a look).
    RegionBytes Region(int64_t at, int64_t length, bool stretch);
    // Reads [at, at + length) of the image (at most kWindow bytes) from the memory itself,
    // whatever a window holds.
    RegionBytes ReadRegion(int64_t at, int64_t length);
    // Reads `n` bytes of the region from byte `at` on into `to`, from the memory itself (never
    // a window), in pieces of at most kAside bytes: false when the memory gives fewer.
    bool ReadAside(int64_t at, uint8_t* to, int64_t n);
    // res::kOk, or res::kMismatch (with its two messages) when the device does not take the
    // chunk whole or gives back other bytes.
    [[nodiscard]] int Write(int64_t at, const uint8_t* bytes, int32_t length);
    // Makes what was written durable; false on a write-back error.
    bool Flush();
    void ReleaseChunk() { readBack_.reset(); }

    // The windows one by one, for a caller that reads ahead: window `w` (0 or 1) read anew
    // from [at, at + length) of the image; the window that holds [at, at + length), or -1;
    // where a window starts and what it holds.
    RegionBytes ReadWindow(int w, int64_t at, int64_t length);
    int Holding(int64_t at, int64_t length) const;
    int64_t WindowAt(int w) const { return windows_[w].at; }
    int64_t WindowLength(int w) const { return windows_[w].length; }
    RegionBytes Window(int w) const { return windows_[w].bytes; }
    // No window is used any more: their buffers are about to be read into for something else.
    void Forget() {
        for (Slot& w : windows_) w.bytes = RegionBytes();
    }

    // What the region holds is read in windows of this size (a whole number of units): large
    // reads keep the extra pass close to the speed of the medium.
    static constexpr int64_t kWindow = 1 << 20;
    static constexpr int64_t kAside = 64 * 1024;

private:
    struct Slot {
        std::unique_ptr<uint8_t[], AlignedDelete> buffer;
        RegionBytes bytes;  // the region's bytes read ahead, from `at` on
        int64_t at = 0;
        int64_t length = 0;
    };
    RegionBytes ReadInto(uint8_t* buffer, int64_t at, int64_t length);

    int fd_;
    int64_t start_;  // of the region on the device
    int64_t size_;   // of the image
    int64_t devicePos_;
    std::unique_ptr<uint8_t[]> readBack_;
    Slot windows_[2];
    std::unique_ptr<uint8_t[], AlignedDelete> aside_;
};

// After the last chunk, and in steps while a large image is written: every unit that took a
// write since the last step is read back from the memory itself (a chunk's own read-back
// may have been answered from the kernel's cache) and compared, by digest, with the
// package's bytes of those units.
class ReadBack {
public:
    bool Allocate(int64_t units);
    // A unit read from the package, whole; `wrote`: at least one of its chunks was written.
    // Units come in the walk's order, each once.
    void Unit(int64_t unit, const uint8_t* bytes, int64_t length, bool wrote);
    bool Any() const { return count_ > 0; }
    // Flushes the sink and compares the units written since the last call: res::kOk, or
    // res::kMismatch with its two messages. Nothing to compare: no flush either.
    [[nodiscard]] int Verify(RegionSink& sink, const ImageShape& shape);

private:
    std::unique_ptr<int32_t[]> touched_;  // the units written since the last call, in order
    int64_t units_ = 0;
    int64_t count_ = 0;
    RunningDigest written_;  // the package's bytes of the touched units, in the same order
};

// The two messages of a read-back that differs.
void ShowMismatch();

}  // namespace storage
