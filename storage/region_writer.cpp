// The module region writer: an image goes into its region in fixed chunks, each written,
// read back and compared; chunks the memory already holds are left alone.
//
// The image is walked a unit at a time (storage/image_walk.h): a unit of the package is read
// into memory once, checked block by block when the package is signed, and only then are its
// chunks written from that same buffer. Before a unit is written, what the region holds there
// is read from the memory itself (never the cache) and compared chunk by chunk: a chunk that is
// already there costs no write, and a unit whose signed blocks are all there is not even read
// from the package. A retry after a power cut therefore writes only what had not landed. After
// every step of a large image and after the last chunk the device is flushed and every unit
// that took a write since is read back from the memory itself and compared as a whole. A
// signed image is read and checked a few units ahead on threads of their own (check_lanes.h),
// so that the hashing goes on while the writer writes.
#include <fcntl.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "display/display.h"
#include "display/eink.h"
#include "package/signature.h"
#include "platform/platform.h"
#include "platform/results.h"
#include "storage/builtin_info.h"
#include "storage/check_lanes.h"
#include "storage/image_walk.h"
#include "storage/region_parts.h"
#include "storage/storage_io.h"

using namespace storage;

namespace {

constexpr int32_t kFileSystemChunk = BuiltinInfoGetter::kLargestChunk;

void ShowEndedEarly(int64_t read, int64_t size) {
    std::printf("ERROR : the package ended early: %lld of %lld bytes of the image read\n",
                static_cast<long long>(read), static_cast<long long>(size));
    epd_display("ERROR: the package ended early!\n");
}

// The percentage of the main file system, drawn over the previous one in place.
void ProgressStep(int32_t chunk, int32_t chunks) {
    static bool started = false;
    static int32_t lastPercent;
    int32_t p = chunk * 100 / chunks;
    if (!started) {
        started = true;
        lastPercent = p;
        return;
    }
    if (p == lastPercent) return;
    lastPercent = p;
    int x = epd_get_xpoint();
    int y = epd_get_ypoint();
    epd_display("%d%%", p);
    epd_set_xypoint(x, y);
}

// After this many bytes written a large image takes a step: the device is flushed and the
// units written since the last step are read back from the memory itself. A power cut then
// loses at most about a step of the image's writes, whatever the memory's cache kept, and a
// retry writes little more than the cut left undone. Images smaller than a step take none.
// 8 MiB measured against 4 and 16 (docs/performance.md; the benchmarks build the others with
// -DUPDATER_STEP_MIB=N).
#ifndef UPDATER_STEP_MIB
#define UPDATER_STEP_MIB 8
#endif
constexpr int64_t kStepBytes = int64_t(UPDATER_STEP_MIB) << 20;

// One image on its way into its region: the parts of the walk put together.
class RegionWrite {
public:
    // `overlay` (when given) is laid over the image's bytes from `overlayAt` on.
    // `room`: the region's bytes, which a block's sources may not pass.
    RegionWrite(int fd, int64_t start, int32_t size, int32_t chunk, uint64_t room, FILE* stream,
                BuiltinInfoGetter::ImageCheck* check, const Overlay& overlay)
        : shape_{size, chunk, check ? check->BlockSize() : 0, Sourced(check, size)},
          check_(check),
          room_(room),
          overlay_(overlay),
          source_(stream),
          sink_(fd, start, size),
          withProgress_(chunk == kFileSystemChunk),
          chunks_(size / chunk) {}

    int Run() {
        if (!shape_.Usable() || (check_ != nullptr && shape_.block <= 0)) {
            std::printf("ERROR : bad image size %lld (chunk %d)\n",
                        static_cast<long long>(shape_.size), shape_.chunk);
            return res::kDamagedPackage;
        }
        // Images stored block by block are read block by block, each expanded where it lies
        // (their stored lengths say where), so a unit the memory holds costs no read and no
        // decompression.
        uint32_t firstStored = 0;
        int64_t firstAt = 0;
        stored_ = check_ != nullptr && check_->StoredBlock(0, &firstStored, &firstAt);
        // A sourced image is never read ahead: the unit being written and the one before.
        storedBuffers_ = shape_.sourced ? 2 : kStoredBuffers;
        if (shape_.sourced && !stored_) {
            std::printf("ERROR : bad image size %lld (chunk %d)\n",
                        static_cast<long long>(shape_.size), shape_.chunk);
            return res::kDamagedPackage;
        }
        lastUnit_ = shape_.sourced ? check_->WriteOrderAt(shape_.Units() - 1) : shape_.Units() - 1;
        if (shape_.sourced) {
            unflushed_.reset(new (std::nothrow) int32_t[size_t(shape_.Units())]);
            sources_.reserve(size_t(pkgsig::kMaxSourcesPerBlock));
            aheadPrefix_.reset(new (std::nothrow) uint8_t[pkgblk::kMaxPrefix]);
            if (unflushed_ == nullptr || aheadPrefix_ == nullptr) {
                std::printf("ERROR : no memory for the buffers of %d bytes\n", shape_.Unit());
                return res::kNoBuffer;
            }
        }
        if (stored_) {
            bool made = true;
            for (int i = 0; i < storedBuffers_ && made; ++i) {
                storedUnit_[i].reset(new (std::nothrow) uint8_t[size_t(shape_.Unit())]);
                made = storedUnit_[i] != nullptr;
            }
            if (!made) {
                std::printf("ERROR : no memory for the buffers of %d bytes\n", shape_.Unit());
                return res::kNoBuffer;
            }
        }
        // A signed image is read and checked a few units ahead (as many as the lanes take to
        // check one unit while the writer writes a few); an unsigned one, or one stored block
        // by block, a unit at a time, as the walk asks for it.
        const int buffers = check_ == nullptr || stored_ ? 1 : PackageSource::kMaxBuffers;
        // The lanes only for a signed image, and off the stack (their jobs' table is large).
        if (check_ != nullptr) lanes_.reset(new (std::nothrow) CheckLanes());
        if (!source_.Allocate(shape_.Unit(), buffers) ||
            !sink_.Allocate(shape_.chunk, check_ == nullptr ? 1 : 2, shape_.sourced) ||
            !readBack_.Allocate(shape_.Units()) || (check_ != nullptr && lanes_ == nullptr)) {
            std::printf("ERROR : no memory for the buffers of %d bytes\n", shape_.Unit());
            return res::kNoBuffer;
        }
        // A stored image is expanded by the lanes (and, for the units not read ahead, with the
        // lanes' decompressor on this thread); on a file of its own it is read, expanded and
        // checked ahead by them, each unit where its blocks lie.
        if (lanes_ && !lanes_->Start(check_, shape_.block, CheckLanes::ThreadsHere(), stored_,
                                     shape_.sourced)) {
            std::printf("ERROR : no memory for the buffers of %d bytes\n", shape_.Unit());
            return res::kNoBuffer;
        }
        storedAhead_ = stored_ && source_.Descriptor() >= 0;
        int rc = WalkImage(shape_, *this);
        // No check runs on from here: the buffers may go.
        TakeHeldJobs();
        if (lanes_) lanes_->Stop();
        if (rc != res::kOk) return rc;
        // The package's buffers are not needed any more.
        source_.Release();
        sink_.ReleaseChunk();
        sink_.Forget();
        rc = readBack_.Verify(sink_, shape_);
        if (rc != res::kOk) return rc;
        if (withProgress_) epd_display("100%%!\n");
        return res::kOk;
    }

    // The parts, as WalkImage calls them.
    int64_t UnitAt(int64_t k) {
        walked_ = k;
        return check_->WriteOrderAt(k);
    }
    const uint8_t* WrittenMap(int64_t unit) {
        const uint8_t* map = check_->WrittenMap(unit);
        if (map == nullptr) return nullptr;
        std::memcpy(map_, map, sizeof map_);
        overlay_.MarkSectors(unit * shape_.Unit(), shape_.Unit(), map_);
        return map_;
    }
    RegionBytes Region(int64_t at, int64_t length, bool stretch) {
        if (check_ == nullptr) return sink_.Region(at, length, stretch);
        // A signed image: each window's units are checked side by side as soon as it is read,
        // ahead of the walk's asking, and in a stretch the memory holds some of, the next
        // window is read while the lanes check this one.
        int w = sink_.Holding(at, length);
        bool entered = w != window_;
        if (w < 0) {
            // Neither window holds it: both are behind the walk.
            w = 0;
            ReadWindow(w, at,
                       std::min<int64_t>(stretch ? length : RegionSink::kWindow, shape_.size - at));
            entered = true;
        }
        window_ = w;
        const int64_t next = sink_.WindowAt(w) + sink_.WindowLength(w);
        if (entered && !stretch && next < shape_.size)
            ReadWindow(1 - w, next, std::min<int64_t>(RegionSink::kWindow, shape_.size - next));
        const RegionBytes held = sink_.Window(w);
        const int64_t into = at - sink_.WindowAt(w);
        return {held.bytes + into,
                std::max<int64_t>(0, std::min<int64_t>(held.got - into, length))};
    }
    bool SignedHeld(int64_t at, const uint8_t* bytes, int64_t length) {
        for (HeldJob& h : held_) {
            if (h.job == kNoJob || h.at != at) continue;
            // The verdict is that of these very bytes.
            assert(h.bytes == bytes && h.length == length);
            const int job = h.job;
            h.job = kNoJob;
            return lanes_->Take(job);
        }
        return BlocksAsSigned(at, bytes, length);
    }
    void LeftAlone(int64_t at, int64_t length) {
        if (!stored_) source_.Pass(at, length);
    }
    bool MustLook(int64_t at, int64_t length) { return stored_ && LeavesOut(at, length); }
    bool LeavesOut(int64_t at, int64_t length) {
        for (int64_t b = at / shape_.block; b * shape_.block < at + length; ++b) {
            uint32_t n = 0;
            int64_t from = 0;
            if (check_->StoredBlock(b, &n, &from) && n == 0) return true;
        }
        return false;
    }
    void WillRead(int64_t at, int64_t length) {
        if (storedAhead_) {
            aheadNext_ = std::max(aheadNext_, at);
            aheadTo_ = std::max(aheadTo_, at + length);
            StoredReadAhead();
            return;
        }
        if (check_ == nullptr || stored_) return;
        source_.Expect(at, length);
        ReadAhead();
    }
    int64_t Read(int64_t at, int64_t length, const RegionBytes& region, uint8_t** bytes) {
        if (stored_) return ReadStored(at, length, region, bytes);
        int job = PackageSource::kNotAhead;
        int64_t got = source_.Read(at, length, bytes, &job);
        checked_ = nullptr;  // nothing of this unit is checked yet
        checkedAt_ = checkedUpTo_ = at;
        aheadVerdict_ = kNoVerdict;
        // A unit taken ahead: its job read it (as far as the package goes) and checked it.
        if (job != PackageSource::kNotAhead) aheadVerdict_ = lanes_->Take(job, &got) ? 1 : 0;
        // The buffer of the unit before is free again: the next units are read and checked
        // while this one is written.
        if (check_ != nullptr) ReadAhead();
        return got;
    }
    bool Checked(int64_t at, const uint8_t* bytes, int64_t length) {
        const bool good =
            aheadVerdict_ != kNoVerdict ? aheadVerdict_ == 1 : CheckNow(at, bytes, length);
        aheadVerdict_ = kNoVerdict;
        if (!good) return false;
        checked_ = bytes;
        checkedUpTo_ = at + length;
        return true;
    }
    void Lay(int64_t at, uint8_t* bytes, int64_t length) { overlay_.LayOver(at, bytes, length); }
    int Write(int64_t at, const uint8_t* bytes, int32_t length) {
        // With a check, only bytes it found as signed reach the memory, from the very buffer
        // whose blocks it hashed.
        assert(check_ == nullptr || (at + length <= checkedUpTo_ && at >= checkedAt_ &&
                                     bytes == checked_ + (at - checkedAt_)));
        if (shape_.sourced && flushFor_ != checkedAt_) {
            // Once per unit, before its first write.
            flushFor_ = checkedAt_;
            const int rc = FlushIfSourcesAhead(checkedAt_ / shape_.Unit());
            if (rc != res::kOk) return rc;
        }
        writtenSinceStep_ += length;
        return sink_.Write(at, bytes, length);
    }
    void Progress(int64_t at, int64_t length) {
        if (!withProgress_) return;
        // Chunks done so far, in whatever order the walk takes them.
        for (int64_t c = at; c + shape_.chunk <= at + length; c += shape_.chunk)
            ProgressStep(progressed_++, chunks_);
    }
    int UnitDone(int64_t unit, const uint8_t* bytes, int64_t length, bool wrote) {
        readBack_.Unit(unit, bytes, length, wrote);
        if (shape_.sourced && wrote) unflushed_[unflushedCount_++] = int32_t(unit);
        // A step before the next unit could take the writes since the last one past a step;
        // the last unit's flush and read-back are the image's own.
        if (writtenSinceStep_ + shape_.Unit() <= kStepBytes || unit == lastUnit_) return res::kOk;
        writtenSinceStep_ = 0;
        unflushedCount_ = 0;  // the read-back flushes first
        TakeHeldJobs();
        sink_.Forget();  // the read-back reads into a window's buffer
        window_ = -1;
        return readBack_.Verify(sink_, shape_);
    }
    int EndedEarly(int64_t at, bool checked) {
        // A signed image that ends early is not the package that was checked.
        if (checked) return res::kChangedDuringRun;
        ShowEndedEarly(at, shape_.size);
        return res::kDamagedPackage;
    }

private:
    // Before the first write of sourced unit `unit`: when a block written since the last flush
    // has a source in a sector this one may write, the memory is flushed first. A cache that
    // writes back out of order could otherwise keep this unit's write and lose that block's,
    // after a cut: that block would be neither on the memory nor to be made again from it.
    int FlushIfSourcesAhead(int64_t unit) {
        const uint8_t* map = check_->WrittenMap(unit);
        if (map == nullptr || unflushedCount_ == 0) return res::kOk;
        const uint64_t first = uint64_t(unit) * uint64_t(shape_.Unit() / kWalkSector);
        const uint64_t end = first + uint64_t(8 * kSectorMapBytes);
        bool clash = false;
        for (int64_t i = 0; i < unflushedCount_ && !clash; ++i) {
            if (!check_->BlockSources(unflushed_[i], &sources_)) continue;
            for (const pkgsig::SourceRange& r : sources_) {
                const uint64_t lo = std::max(first, r.offset / kWalkSector);
                const uint64_t hi = std::min(end, (r.offset + r.length - 1) / kWalkSector + 1);
                for (uint64_t sector = lo; sector < hi && !clash; ++sector)
                    clash = (map[(sector - first) / 8] >> ((sector - first) % 8)) & 1u;
                if (clash) break;
            }
        }
        if (!clash) return res::kOk;
        unflushedCount_ = 0;
        if (sink_.Flush()) return res::kOk;
        ShowMismatch();
        return res::kMismatch;
    }

    // A check of one unit of a window of the region, run ahead of the walk's question.
    struct HeldJob {
        int64_t at = 0;
        const uint8_t* bytes = nullptr;
        int64_t length = 0;
        int job = kNoJob;
    };
    static constexpr int kNoJob = PackageSource::kNotAhead;
    static constexpr int kUnitsPerWindow = int(RegionSink::kWindow / (64 * 1024));

    // The unit's blocks as the package stores them, each expanded into the unit's buffer: the
    // bytes expanded, fewer when a block cannot be read or expanded (the check then finds the
    // unit not as signed). A block the package leaves out is the memory's own, taken from
    // `region` when it holds the signed bytes there; kReadLeftOut when it does not.
    int64_t ReadStored(int64_t at, int64_t length, const RegionBytes& region, uint8_t** bytes) {
        checked_ = nullptr;
        checkedAt_ = checkedUpTo_ = at;
        aheadVerdict_ = kNoVerdict;
        // Units read ahead that the walk passed over (left alone) are dropped: in index order
        // those before this one, in a sourced image's write order any other one.
        while (aheadCount_ > 0 &&
               (shape_.sourced ? aheadUnits_[0].at != at : aheadUnits_[0].at < at)) {
            (void)lanes_->Take(aheadUnits_[0].job);
            PopAhead();
        }
        if (aheadCount_ > 0 && aheadUnits_[0].at == at) {
            int64_t got = 0;
            aheadVerdict_ = lanes_->Take(aheadUnits_[0].job, &got) ? 1 : 0;
            current_ = aheadUnits_[0].buffer;
            PopAhead();
            *bytes = storedUnit_[current_].get();
            if (shape_.sourced)
                SourcedReadAhead();
            else
                StoredReadAhead();
            return got;
        }
        current_ = FreeStoredBuffer();
        uint8_t* unit = storedUnit_[current_].get();
        *bytes = unit;
        if (shape_.sourced) {
            const int64_t got = ReadStoredNow(at, length, region, unit);
            SourcedReadAhead();
            return got;
        }
        return ReadStoredNow(at, length, region, unit);
    }
    // The unit read and expanded on this thread.
    int64_t ReadStoredNow(int64_t at, int64_t length, const RegionBytes& region, uint8_t* unit) {
        return lanes_->ReadStoredHere(
            at, unit, length,
            [this](int64_t from, uint8_t* to, uint32_t n) {
                if (from != streamAt_ && fseeko(source_.Stream(), off_t(from), SEEK_SET) != 0)
                    return false;
                streamAt_ = from;
                const size_t got = std::fread(to, 1, n, source_.Stream());
                streamAt_ += int64_t(got);
                return got == n;
            },
            [&](int64_t index, int64_t offset, int64_t n) {
                if (region.got < offset + n ||
                    !check_->Holds(index, region.bytes + offset, size_t(n)))
                    return false;
                std::memcpy(unit + offset, region.bytes + offset, size_t(n));
                return true;
            },
            [this](uint64_t from, uint8_t* to, uint32_t n) {
                // Inside the region only, and from the memory itself as it is now.
                if (from > room_ || n > room_ - from) return false;
                return sink_.ReadAside(int64_t(from), to, n);
            });
    }

    // A sourced image read from a file of its own: the block the walk writes next is read,
    // expanded and checked by a lane while this one is written. Its sources are read now, on
    // this thread (the only one that reads the memory): no block before it in the order, this
    // one included, writes them. A left-out block is not read ahead (the walk looks at it).
    void SourcedReadAhead() {
        if (!storedAhead_ || aheadCount_ > 0 || walked_ + 1 >= shape_.Units()) return;
        const int64_t next = check_->WriteOrderAt(walked_ + 1);
        if (next < 0 || next >= shape_.Units()) return;
        const int64_t at = next * shape_.Unit();
        const int64_t length = std::min<int64_t>(shape_.Unit(), shape_.size - at);
        if (LeavesOut(at, length) || !check_->BlockSources(next, &sources_)) return;
        int64_t prefix = 0;
        for (const pkgsig::SourceRange& r : sources_) {
            if (r.length > pkgblk::kMaxPrefix - uint64_t(prefix) || r.offset > room_ ||
                r.length > room_ - r.offset ||
                !sink_.ReadAside(int64_t(r.offset), aheadPrefix_.get() + prefix, r.length))
                return;  // the walk reads it itself, and finds what is wrong
            prefix += r.length;
        }
        const int buffer = FreeStoredBuffer();
        const int job = lanes_->SubmitSourced(at, storedUnit_[buffer].get(), length,
                                              source_.Descriptor(), aheadPrefix_.get(), prefix);
        aheadUnits_[aheadCount_++] = {at, job, buffer};
    }

    // Queues the units of the stretch the walk reads next, each into a free buffer, up to the
    // first that leaves a block out (the walk looks at that one: it is read as it is asked).
    void StoredReadAhead() {
        while (aheadCount_ < kStoredBuffers - 1 && aheadNext_ < aheadTo_) {
            const int64_t at = aheadNext_;
            const int64_t length = std::min<int64_t>(shape_.Unit(), shape_.size - at);
            aheadNext_ += length;
            if (LeavesOut(at, length)) continue;
            const int buffer = FreeStoredBuffer();
            const int job =
                lanes_->SubmitStored(at, storedUnit_[buffer].get(), length, source_.Descriptor());
            aheadUnits_[aheadCount_++] = {at, job, buffer};
        }
    }
    void PopAhead() {
        for (int i = 1; i < aheadCount_; ++i) aheadUnits_[i - 1] = aheadUnits_[i];
        --aheadCount_;
    }
    // A unit buffer that neither the walk nor a unit read ahead holds: one is always left,
    // since at most kStoredBuffers - 1 are read ahead.
    int FreeStoredBuffer() const {
        for (int b = 0; b < storedBuffers_; ++b) {
            bool taken = b == current_;
            for (int i = 0; i < aheadCount_ && !taken; ++i) taken = aheadUnits_[i].buffer == b;
            if (!taken) return b;
        }
        assert(false);
        return 0;
    }

    // Whether `length` bytes from the image's byte `at` are, block by block, the signed ones.
    bool BlocksAsSigned(int64_t at, const uint8_t* bytes, int64_t length) {
        for (int64_t b = 0; b < length; b += shape_.block) {
            const int64_t n = std::min<int64_t>(shape_.block, length - b);
            if (!check_->Holds((at + b) / shape_.block, bytes + b, size_t(n))) return false;
        }
        return true;
    }
    // A unit not read ahead: its blocks are checked side by side when it has several.
    bool CheckNow(int64_t at, const uint8_t* bytes, int64_t length) {
        if (length <= shape_.block) return BlocksAsSigned(at, bytes, length);
        int jobs[CheckLanes::kJobs];
        int n = 0;
        for (int64_t b = 0; b < length && n < CheckLanes::kJobs; b += shape_.block, ++n)
            jobs[n] =
                lanes_->Submit(at + b, bytes + b, std::min<int64_t>(shape_.block, length - b));
        bool good = true;
        for (int i = 0; i < n; ++i) good = lanes_->Take(jobs[i]) && good;
        return good;
    }
    // Each unit taken ahead is a job: read by position where the stream allows it, and
    // checked.
    void ReadAhead() {
        source_.ReadAhead([this](int64_t at, uint8_t* bytes, int64_t length, int64_t from) {
            return from >= 0 ? lanes_->SubmitRead(at, bytes, length, source_.Descriptor(), from)
                             : lanes_->Submit(at, bytes, length);
        });
    }
    // Reads window `w` anew, once the checks of what it held have ended, and checks each of
    // its whole units as a job of its own.
    void ReadWindow(int w, int64_t at, int64_t length) {
        TakeHeldJobs(w);
        const RegionBytes window = sink_.ReadWindow(w, at, length);
        const int64_t unit = shape_.Unit();
        HeldJob* jobs = held_ + w * kUnitsPerWindow;
        for (int i = 0; i < kUnitsPerWindow && at + i * unit < shape_.size; ++i) {
            const int64_t from = at + i * unit, n = std::min<int64_t>(unit, shape_.size - from);
            if (from + n > at + window.got) break;
            const uint8_t* bytes = window.bytes + (from - at);
            jobs[i] = {from, bytes, n, lanes_->Submit(from, bytes, n)};
        }
    }
    // The checks of window `w` (of both: -1) end; verdicts not asked for are dropped.
    void TakeHeldJobs(int w = -1) {
        for (int i = 0; i < 2 * kUnitsPerWindow; ++i) {
            HeldJob& h = held_[i];
            if ((w < 0 || i / kUnitsPerWindow == w) && h.job != kNoJob) lanes_->Take(h.job);
            if (w < 0 || i / kUnitsPerWindow == w) h = HeldJob();
        }
    }

    // Whether the check's image is one whose blocks are made from the memory's bytes.
    static bool Sourced(BuiltinInfoGetter::ImageCheck* check, int64_t size) {
        return check != nullptr && size > 0 && check->WriteOrderAt(0) >= 0;
    }

    const ImageShape shape_;
    BuiltinInfoGetter::ImageCheck* check_;
    uint64_t room_;
    uint8_t map_[kSectorMapBytes] = {};  // the unit's written map, the overlay's sectors set
    int64_t lastUnit_ = 0;               // the unit the walk takes last
    int32_t progressed_ = 0;             // chunks the walk is done with
    // A sourced image's units written since the last flush, in order, and a block's sources.
    std::unique_ptr<int32_t[]> unflushed_;
    int64_t unflushedCount_ = 0;
    std::vector<pkgsig::SourceRange> sources_;
    int64_t flushFor_ = -1;  // the unit whose first write looked for a flush
    int64_t walked_ = 0;     // the position in the write order of the unit walked now
    // The sources of the block read ahead (a sourced image from a file of its own).
    std::unique_ptr<uint8_t[]> aheadPrefix_;
    // An image stored block by block: its own buffers, and where the stream stands.
    bool stored_ = false;
    static constexpr int kStoredBuffers = PackageSource::kMaxBuffers;
    std::unique_ptr<uint8_t[]> storedUnit_[kStoredBuffers];
    int storedBuffers_ = kStoredBuffers;
    // Units of a stored image queued ahead on the lanes, in order; the walk's own buffer.
    struct StoredAhead {
        int64_t at = 0;
        int job = 0;
        int buffer = 0;
    };
    bool storedAhead_ = false;
    StoredAhead aheadUnits_[kStoredBuffers];
    int aheadCount_ = 0;
    int current_ = -1;
    int64_t aheadNext_ = 0;  // the next unit to queue
    int64_t aheadTo_ = 0;    // the end of the stretch the walk reads without a look
    int64_t streamAt_ = -1;
    const Overlay overlay_;
    PackageSource source_;
    RegionSink sink_;
    ReadBack readBack_;
    bool withProgress_;
    int32_t chunks_;
    const uint8_t* checked_ = nullptr;  // the buffer of the unit the check found as signed
    int64_t checkedAt_ = 0;             // its first image byte
    int64_t checkedUpTo_ = 0;           // image bytes the check found as signed, up to here
    static constexpr int kNoVerdict = -1;
    int aheadVerdict_ = kNoVerdict;      // the check of the unit read last, when it was ahead
    HeldJob held_[2 * kUnitsPerWindow];  // the units of windows 0 and 1
    int window_ = -1;                    // the window the walk took its last unit from
    int64_t writtenSinceStep_ = 0;
    // Last, so that its threads end before any buffer they read goes.
    std::unique_ptr<CheckLanes> lanes_;
};

}  // namespace

int BuiltinInfoGetter::_UpdateModule(const char* device, uint32_t distance, FILE* stream,
                                     int32_t size, int32_t chunk) {
    if (size < 0 || chunk <= 0) {
        std::printf("ERROR : bad image size %d (chunk %d)\n", size, chunk);
        return res::kDamagedPackage;
    }
    FdGuard fd(plat::Open(device, O_RDWR));
    if (fd.get() < 0) return res::kOpenFailed;
    std::printf("open  %s\n", device);

    int64_t pos = 0;  // the partition's first byte when there is no positioning
    if (distance != 0) {
        pos = FromEnd(sectors_, distance);
        if (SeekTraced(fd.get(), pos, "lseek ret = %llu \n") != pos) {
            ShowMismatch();
            return res::kMismatch;
        }
    }
    std::printf("offset = %d\n", int(distance));
    // The OEM info image covers the version block's sector when it is longer than 1536 bytes:
    // that sector keeps the block's bytes as the memory holds them now, never the image's, so
    // that a run that stops before it stores its versions leaves a device that still knows
    // them (and a device without a block still has none: tags over its zeros would record
    // every kind at version 0).
    Overlay overlay;
    VersionModule recorded;
    if (distance == RegionOf(ModuleKind::kOEMInfo).distance) {
        recorded = versions_;
        overlay = {kVersionBlockInOEMRegion, reinterpret_cast<const uint8_t*>(&recorded),
                   sizeof recorded};
    }
    // The region's room, which a block's sources may not pass: that of the kind whose region
    // this is.
    uint64_t room = 0;
    for (const ModuleKindInfo& k : kModuleKinds) {
        const Region& r = RegionOf(k.kind);
        if (r.distance == distance && std::strcmp(r.device, device) == 0) room = r.room;
    }
    RegionWrite write(fd.get(), pos, size, chunk, room, stream, check_, overlay);
    return write.Run();
}

int BuiltinInfoGetter::UpdateRegion(ModuleKind kind, FILE* stream, int32_t size) {
    const Region& r = RegionOf(kind);
    plat::RecordImage(KindInfo(kind).tag, "begin");
    const int rc = _UpdateModule(r.device, r.distance, stream, size, r.chunk);
    if (rc == res::kOk) plat::RecordImage(KindInfo(kind).tag, "done");
    return rc;
}

int BuiltinInfoGetter::UpdateBoot(FILE* stream, int32_t size) {
    return UpdateRegion(ModuleKind::kBoot, stream, size);
}
int BuiltinInfoGetter::UpdateHardInfo(FILE* stream, int32_t size) {
    return UpdateRegion(ModuleKind::kHardInfo, stream, size);
}
int BuiltinInfoGetter::UpdateOEMInfo(FILE* stream, int32_t size) {
    return UpdateRegion(ModuleKind::kOEMInfo, stream, size);
}
int BuiltinInfoGetter::UpdateRecKernel(FILE* stream, int32_t size) {
    return UpdateRegion(ModuleKind::kRecKernel, stream, size);
}
int BuiltinInfoGetter::UpdateRecFileSystem(FILE* stream, int32_t size) {
    return UpdateRegion(ModuleKind::kRecFileSystem, stream, size);
}
int BuiltinInfoGetter::UpdateKernel(FILE* stream, int32_t size) {
    return UpdateRegion(ModuleKind::kKernel, stream, size);
}
int BuiltinInfoGetter::UpdateLogo(FILE* stream, int32_t size) {
    return UpdateRegion(ModuleKind::kLogo, stream, size);
}
int BuiltinInfoGetter::UpdateFileSystem(FILE* stream, int32_t size) {
    return UpdateRegion(ModuleKind::kFileSystem, stream, size);
}
