// The region writer's parts: the package source, the region sink and the read-back.
#include "storage/region_parts.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <new>

#include "display/eink.h"
#include "platform/platform.h"
#include "platform/results.h"
#include "storage/same_bytes.h"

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
    // A stream on a file of its own is read by position from its descriptor: after a seek the
    // stream's buffer is refilled at its own block boundaries, and every unit would be copied
    // once more on its way. Any other stream is read as a stream.
    const int fd = fileno(stream_);
    const off_t at = fd >= 0 ? ftello(stream_) : -1;
    fd_ = at >= 0 ? fd : -1;
    base_ = at >= 0 ? int64_t(at) : 0;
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

bool PackageSource::IsFree(const uint8_t* buffer) const {
    if (buffer == nullptr || buffer == current_) return false;
    for (int k = 0; k < aheadCount_; ++k) {
        if (ahead_[k].bytes == buffer) return false;
    }
    return true;
}

uint8_t* PackageSource::FreeBuffer() const {
    for (int i = 0; i < buffers_; ++i) {
        if (IsFree(buffer_[i].get())) return buffer_[i].get();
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
    if (fd_ >= 0) {
        // By position, straight into the unit's buffer.
        next_ += passed_;
        passed_ = 0;
        int64_t got = 0;
        while (got < length) {
            const ssize_t n =
                pread(fd_, to + got, size_t(length - got), off_t(base_ + next_ + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += n;
        }
        next_ += got;
        return got;
    }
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

bool RegionSink::Allocate(int32_t chunk, int windows, bool aside) {
    readBack_.reset(new (std::nothrow) uint8_t[size_t(chunk)]);
    bool ok = readBack_ != nullptr;
    // The region's bytes are read from aligned positions, so one alignment unit more either
    // side.
    for (int w = 0; w < std::clamp(windows, 1, 2); ++w) {
        windows_[w].buffer.reset(NewAligned(size_t(kWindow) + 2 * size_t(kAlign)));
        ok = ok && windows_[w].buffer != nullptr;
    }
    if (aside) {
        aside_.reset(NewAligned(size_t(kAside) + 2 * size_t(kAlign)));
        ok = ok && aside_ != nullptr;
    }
    return ok;
}

RegionBytes RegionSink::ReadInto(uint8_t* buffer, int64_t at, int64_t length) {
    assert(length <= kWindow);
    const int64_t lo = (start_ + at) / kAlign * kAlign;
    const int64_t hi = (start_ + at + length + kAlign - 1) / kAlign * kAlign;
    const ssize_t n = ReadAllAt(fd_, buffer, size_t(hi - lo), lo, true);
    const int64_t lead = start_ + at - lo;
    // Bytes the memory does not give (past its end, a failed read) are missing.
    return {buffer + lead, std::max<int64_t>(0, std::min<int64_t>(int64_t(n) - lead, length))};
}

RegionBytes RegionSink::ReadRegion(int64_t at, int64_t length) {
    return ReadInto(windows_[0].buffer.get(), at, length);
}

bool RegionSink::ReadAside(int64_t at, uint8_t* to, int64_t n) {
    if (aside_ == nullptr) return false;
    for (int64_t done = 0; done < n;) {
        const int64_t piece = std::min(kAside, n - done);
        const RegionBytes got = ReadInto(aside_.get(), at + done, piece);
        if (got.got != piece) return false;
        std::memcpy(to + done, got.bytes, size_t(piece));
        done += piece;
    }
    return true;
}

RegionBytes RegionSink::ReadWindow(int w, int64_t at, int64_t length) {
    Slot& win = windows_[w];
    win.at = at;
    win.length = length;
    win.bytes = ReadInto(win.buffer.get(), at, length);
    return win.bytes;
}

int RegionSink::Holding(int64_t at, int64_t length) const {
    for (int w = 0; w < 2; ++w) {
        const Slot& win = windows_[w];
        if (win.bytes.bytes != nullptr && at >= win.at && at + length <= win.at + win.length)
            return w;
    }
    return -1;
}

RegionBytes RegionSink::Region(int64_t at, int64_t length, bool stretch) {
    int w = Holding(at, length);
    if (w < 0) {
        w = 0;
        ReadWindow(w, at, std::min<int64_t>(stretch ? length : kWindow, size_ - at));
    }
    const Slot& win = windows_[w];
    const int64_t into = at - win.at;
    return {win.bytes.bytes + into,
            std::max<int64_t>(0, std::min<int64_t>(win.bytes.got - into, length))};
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
        !SameBytes(bytes, readBack_.get(), size_t(length))) {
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
    touched_.reset(new (std::nothrow) int32_t[size_t(std::max<int64_t>(units, 1))]);
    return touched_ != nullptr;
}

void ReadBack::Unit(int64_t unit, const uint8_t* bytes, int64_t length, bool wrote) {
    if (!wrote) return;
    assert(unit >= 0 && unit < units_ && count_ < units_);
    touched_[count_++] = int32_t(unit);
    written_.Add(bytes, size_t(length));
}

int ReadBack::Verify(RegionSink& sink, const ImageShape& shape) {
    if (count_ == 0) return res::kOk;
    if (!sink.Flush()) {
        ShowMismatch();
        return res::kMismatch;
    }
    // Runs of units that took a write one after the other and lie side by side are read back
    // together, up to a window a read, in the order their digest was taken.
    const int64_t unit = shape.Unit();
    RunningDigest medium;
    for (int64_t i = 0; i < count_;) {
        const int64_t u = touched_[i];
        int64_t end = i;
        while (end + 1 < count_ && touched_[end + 1] == touched_[end] + 1 &&
               (end + 2 - i) * unit <= RegionSink::kWindow)
            ++end;
        const int64_t at = u * unit;
        const int64_t length = std::min<int64_t>((u + end - i + 1) * unit, shape.size) - at;
        const RegionBytes held = sink.ReadRegion(at, length);
        if (held.got != length) {
            ShowMismatch();
            return res::kMismatch;
        }
        medium.Add(held.bytes, size_t(length));
        i = end + 1;
    }
    if (medium.Value() != written_.Value()) {
        ShowMismatch();
        return res::kMismatch;
    }
    count_ = 0;
    written_ = RunningDigest();
    return res::kOk;
}

}  // namespace storage
