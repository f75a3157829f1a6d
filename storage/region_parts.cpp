// The region writer's parts: the package source, the region sink and the read-back.
#include "storage/region_parts.h"

#include <sys/types.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

#include "display/eink.h"
#include "platform/platform.h"
#include "platform/results.h"

namespace storage {

namespace {
constexpr int64_t kAlign = int64_t(plat::kMediumAlign);
}  // namespace

void ShowMismatch() {
    std::puts("\n\n!!!!!!!!!  ERROR : data not same !!!!!\n\n!!!!!!!!!!!!!!!!!!\n");
    epd_display(
        "!!!!!!!!!!!!!!!!!!!!!!!!!!!\n!  ERROR: data not same!  !\n"
        "!!!!!!!!!!!!!!!!!!!!!!!!!!!\n");
}

// ---- The package source ----

bool PackageSource::Allocate(int32_t unit, int buffers) {
    unit_ = unit;
    buffers_ = std::clamp(buffers, 1, kMaxBuffers);
    for (int i = 0; i < buffers_; ++i) {
        buffer_[i].reset(new (std::nothrow) uint8_t[size_t(unit)]);
        if (buffer_[i] == nullptr) return false;
    }
    return true;
}

void PackageSource::Release() {
    for (std::unique_ptr<uint8_t[]>& b : buffer_) b.reset();
    aheadCount_ = 0;
    current_ = nullptr;
}

uint8_t* PackageSource::FreeBuffer() const {
    for (int i = 0; i < buffers_; ++i) {
        uint8_t* b = buffer_[i].get();
        bool used = b == current_;
        for (int k = 0; k < aheadCount_ && !used; ++k) used = ahead_[k].bytes == b;
        if (!used) return b;
    }
    return nullptr;
}

void PackageSource::Expect(int64_t at, int64_t length) {
    // The walk says so right after the unit before them, once those it said before are read.
    assert(aheadCount_ == 0 && at == next_ + passed_);
    expectedTo_ = at + length;
}

void PackageSource::Pass(int64_t at, int64_t length) {
    // Units are taken in order, each once; none that is passed over was read ahead.
    assert(at == next_ + passed_ && aheadCount_ == 0);
    (void)at;
    current_ = nullptr;
    passed_ += length;
}

int64_t PackageSource::ReadNext(int64_t length, uint8_t* to) {
    if (passed_ > 0) {
        if (fseeko(stream_, off_t(passed_), SEEK_CUR) != 0) return 0;
        next_ += passed_;
        passed_ = 0;
    }
    const size_t got = std::fread(to, 1, size_t(length), stream_);
    next_ += int64_t(got);
    return int64_t(got);
}

int64_t PackageSource::Read(int64_t at, int64_t length, uint8_t** bytes, int* tag) {
    (void)at;  // for the asserts
    current_ = nullptr;
    if (aheadCount_ > 0) {
        // Read ahead: the walk takes the units in the order they were read.
        const Held held = ahead_[0];
        assert(held.at == at && (held.got == length || ended_));
        std::copy(ahead_ + 1, ahead_ + aheadCount_, ahead_);
        --aheadCount_;
        current_ = *bytes = held.bytes;
        *tag = held.tag;
        return std::min(held.got, length);
    }
    assert(at == next_ + passed_);
    *tag = kNotAhead;
    current_ = *bytes = FreeBuffer();
    return ended_ ? 0 : ReadNext(length, current_);
}

// ---- The region sink ----

bool RegionSink::Allocate(int32_t chunk) {
    readBack_.reset(new (std::nothrow) uint8_t[size_t(chunk)]);
    // The region's bytes are read from aligned positions, so one alignment unit more either
    // side.
    medium_.reset(NewAligned(size_t(kWindow) + 2 * size_t(kAlign)));
    return readBack_ != nullptr && medium_ != nullptr;
}

RegionBytes RegionSink::ReadRegion(int64_t at, int64_t length) {
    assert(length <= kWindow);
    const int64_t lo = (start_ + at) / kAlign * kAlign;
    const int64_t hi = (start_ + at + length + kAlign - 1) / kAlign * kAlign;
    const ssize_t n = ReadAllAt(fd_, medium_.get(), size_t(hi - lo), lo, true);
    const int64_t lead = start_ + at - lo;
    // Bytes the memory does not give (past its end, a failed read) are missing.
    return {medium_.get() + lead,
            std::max<int64_t>(0, std::min<int64_t>(int64_t(n) - lead, length))};
}

RegionBytes RegionSink::Region(int64_t at, int64_t length, bool stretch) {
    if (at < windowAt_ || at + length > windowAt_ + windowLength_ || window_.bytes == nullptr) {
        windowAt_ = at;
        windowLength_ = std::min<int64_t>(stretch ? length : kWindow, size_ - at);
        window_ = ReadRegion(at, windowLength_);
    }
    const int64_t into = at - windowAt_;
    return {window_.bytes + into,
            std::max<int64_t>(0, std::min<int64_t>(window_.got - into, length))};
}

int RegionSink::Write(int64_t at, const uint8_t* bytes, int32_t length) {
    // The read-back is positional, so the device's position stays right after the chunk for
    // the next one, and a run of chunks costs no seek.
    const int64_t pos = start_ + at;
    if (pos != devicePos_ && plat::Seek(fd_, pos, SEEK_SET) != pos) {
        ShowMismatch();
        return res::kMismatch;
    }
    devicePos_ = pos + length;
    // Anything the device does not do in full counts as a mismatch.
    if (WriteAll(fd_, bytes, size_t(length)) != length ||
        ReadAllAt(fd_, readBack_.get(), size_t(length), pos) != length ||
        std::memcmp(bytes, readBack_.get(), size_t(length)) != 0) {
        ShowMismatch();
        return res::kMismatch;
    }
    return res::kOk;
}

bool RegionSink::Flush() {
    return plat::Flush(fd_) == 0;
}

// ---- The read-back ----

bool ReadBack::Allocate(int64_t units) {
    units_ = units;
    touched_.reset(new (std::nothrow) uint8_t[size_t(units + 7) / 8]());
    return touched_ != nullptr;
}

void ReadBack::Unit(int64_t unit, const uint8_t* bytes, int64_t length, bool wrote) {
    if (!wrote) return;
    assert(unit >= from_ && unit > last_ && unit < units_ && !Touched(unit));
    touched_[size_t(unit / 8)] |= uint8_t(1u << (unit % 8));
    written_.Add(bytes, size_t(length));
    last_ = unit;
    any_ = true;
}

int ReadBack::Verify(RegionSink& sink, const ImageShape& shape) {
    if (!any_) return res::kOk;
    if (!sink.Flush()) {
        ShowMismatch();
        return res::kMismatch;
    }
    // Runs of units that took a write are read back together, up to a window a read, in the
    // order their digest was taken.
    const int64_t unit = shape.Unit();
    RunningDigest medium;
    for (int64_t u = from_; u <= last_;) {
        if (!Touched(u)) {
            ++u;
            continue;
        }
        int64_t end = u;
        while (end + 1 <= last_ && Touched(end + 1) && (end + 2 - u) * unit <= RegionSink::kWindow)
            ++end;
        const int64_t at = u * unit;
        const int64_t length = std::min<int64_t>((end + 1) * unit, shape.size) - at;
        const RegionBytes held = sink.ReadRegion(at, length);
        if (held.got != length) {
            ShowMismatch();
            return res::kMismatch;
        }
        medium.Add(held.bytes, size_t(length));
        u = end + 1;
    }
    if (medium.Value() != written_.Value()) {
        ShowMismatch();
        return res::kMismatch;
    }
    from_ = last_ + 1;
    written_ = RunningDigest();
    any_ = false;
    return res::kOk;
}

}  // namespace storage
