// The module region writer: an image goes into its region in fixed chunks, each written,
// read back and compared; chunks the memory already holds are left alone.
//
// The image is taken in units of 256 KiB (or the check's block, when larger): a unit of the
// package is read into memory once, checked block by block when the package is signed, and
// only then are its chunks written from that same buffer. Before a unit is written, what the
// region holds there is read from the memory itself (never the cache) and compared chunk by
// chunk: a chunk that is already there costs no write. A retry after a power cut therefore
// writes only what had not landed. (Deep in a stretch where the memory holds nothing of the
// image, units are written without that read: storage/look_ahead.h.) After the last chunk the
// device is flushed and every unit that took a write is read back from the memory itself and
// compared as a whole.
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "display/display.h"
#include "display/eink.h"
#include "platform/platform.h"
#include "platform/results.h"
#include "storage/builtin_info.h"
#include "storage/look_ahead.h"
#include "storage/running_digest.h"
#include "storage/storage_io.h"

using namespace storage;

namespace {

constexpr int32_t kFileSystemChunk = BuiltinInfoGetter::kLargestChunk;
constexpr int64_t kAlign = int64_t(plat::kMediumAlign);
// What the region holds is read from the memory in windows of this size (a whole number of
// units): large reads keep the extra pass close to the speed of the medium.
constexpr int64_t kWindow = 1 << 20;

void ShowMismatch() {
    std::puts("\n\n!!!!!!!!!  ERROR : data not same !!!!!\n\n!!!!!!!!!!!!!!!!!!\n");
    epd_display(
        "!!!!!!!!!!!!!!!!!!!!!!!!!!!\n!  ERROR: data not same!  !\n"
        "!!!!!!!!!!!!!!!!!!!!!!!!!!!\n");
}

void ShowEndedEarly(int64_t read, int32_t size) {
    std::printf("ERROR : the package ended early: %lld of %d bytes of the image read\n",
                static_cast<long long>(read), size);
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

// One image on its way into its region.
class RegionWrite {
public:
    RegionWrite(int fd, int64_t start, int32_t size, int32_t chunk, FILE* stream,
                BuiltinInfoGetter::ImageCheck* check)
        : fd_(fd),
          start_(start),
          devicePos_(start),
          size_(size),
          chunk_(chunk),
          stream_(stream),
          check_(check),
          block_(check ? check->BlockSize() : kFileSystemChunk),
          unit_(std::max(chunk, block_)),
          withProgress_(chunk == kFileSystemChunk),
          chunks_(size / chunk),
          lookAhead_(unit_ / chunk) {}

    int Run() {
        if (block_ <= 0 || unit_ % chunk_ != 0 || unit_ % block_ != 0) {
            std::printf("ERROR : bad image size %d (chunk %d)\n", size_, chunk_);
            return res::kDamagedPackage;
        }
        const int64_t units = (int64_t(size_) + unit_ - 1) / unit_;
        package_.reset(new (std::nothrow) uint8_t[size_t(unit_)]);
        readBack_.reset(new (std::nothrow) uint8_t[size_t(chunk_)]);
        // The region's bytes are read from aligned positions, so one alignment unit more
        // either side.
        medium_.reset(NewAligned(size_t(kWindow) + 2 * size_t(kAlign)));
        touched_.reset(new (std::nothrow) uint8_t[size_t(units + 7) / 8]());
        if (!package_ || !readBack_ || !medium_ || !touched_) {
            std::printf("ERROR : no memory for the buffers of %d bytes\n", unit_);
            return res::kNoBuffer;
        }
        for (int64_t u = 0; u < units; ++u) {
            int rc = Unit(u);
            if (rc != res::kOk) return rc;
        }
        int rc = VerifyOnMedium(units);
        if (rc != res::kOk) return rc;
        if (withProgress_) epd_display("100%%!\n");
        return res::kOk;
    }

private:
    // Reads what the region holds at [from, from + length) of the image (at most kWindow
    // bytes) from the memory itself into the medium buffer; the bytes start at the returned
    // pointer. Bytes the memory does not give (past its end, a failed read) are missing:
    // *got says how many came.
    const uint8_t* ReadRegion(int64_t from, int64_t length, int64_t* got) {
        const int64_t lo = (start_ + from) / kAlign * kAlign;
        const int64_t hi = (start_ + from + length + kAlign - 1) / kAlign * kAlign;
        ssize_t n = ReadAllAt(fd_, medium_.get(), size_t(hi - lo), lo, true);
        const int64_t lead = start_ + from - lo;
        *got = std::max<int64_t>(0, std::min<int64_t>(int64_t(n) - lead, length));
        return medium_.get() + lead;
    }

    // The region's bytes of the unit at `at` (of `length` bytes), from a window of up to
    // kWindow bytes read ahead from the memory itself: large reads are the memory's fast
    // ones. *held: how many of the unit's bytes came.
    const uint8_t* RegionOfUnit(int64_t at, int64_t length, int64_t* held) {
        if (at < windowAt_ || at + length > windowAt_ + windowLength_) {
            windowAt_ = at;
            // At the start and inside a stretch the memory does not hold, only the unit
            // itself: the window would mostly be units written without a look.
            windowLength_ = std::min<int64_t>(at == 0 || lookAhead_.Run() > 0 ? unit_ : kWindow,
                                              int64_t(size_) - at);
            window_ = ReadRegion(at, windowLength_, &windowHeld_);
        }
        const int64_t into = at - windowAt_;
        *held = std::max<int64_t>(0, std::min<int64_t>(windowHeld_ - into, length));
        return window_ + into;
    }

    // Whether `length` bytes from the image's byte `at` are, block by block, the ones the
    // check expects.
    bool BlocksHold(int64_t at, const uint8_t* bytes, int64_t length) {
        for (int64_t b = 0; b < length; b += block_) {
            const int64_t n = std::min<int64_t>(block_, length - b);
            if (!check_->Holds((at + b) / block_, bytes + b, size_t(n))) return false;
        }
        return true;
    }

    int Unit(int64_t u) {
        const int64_t at = u * unit_;  // within the image
        const int64_t length = std::min<int64_t>(unit_, int64_t(size_) - at);
        // Deep in a stretch where the memory holds none of the image (a whole new image),
        // reading the region first only costs time: such units are written without it.
        const bool blind = !lookAhead_.Looks();
        int64_t held = 0;
        const uint8_t* region = blind ? nullptr : RegionOfUnit(at, length, &held);

        // A signed package: when the memory already holds the signed bytes, the package's
        // unit is not read at all (the update medium is the slowest part of the board).
        // The stream is moved on only before the next read: a seek of the C library refills
        // its buffer at the new position, which would read every skipped unit after all.
        if (check_ != nullptr && held == length && BlocksHold(at, region, length)) {
            skipped_ += length;
            Progress(at, length);
            return res::kOk;
        }
        if (skipped_ > 0 && fseeko(stream_, off_t(skipped_), SEEK_CUR) != 0) {
            ShowEndedEarly(at, size_);
            return res::kDamagedPackage;
        }
        skipped_ = 0;

        const size_t got = std::fread(package_.get(), 1, size_t(length), stream_);
        // Only whole chunks are written, and with a signed package only whole blocks that
        // were checked: a package that runs dry leaves nothing stale in the region.
        int64_t usable = int64_t(got);
        if (check_ != nullptr) {
            usable = int64_t(got) == length ? length : int64_t(got) / block_ * block_;
            if (!BlocksHold(at, package_.get(), usable)) return res::kChangedDuringRun;
        }
        if (int64_t(got) != length) usable = usable / chunk_ * chunk_;

        bool anySame = false;
        for (int64_t c = 0; c < usable; c += chunk_) {
            const int64_t n = std::min<int64_t>(chunk_, length - c);
            if (c + n > usable) break;
            const bool same =
                c + n <= held && std::memcmp(package_.get() + c, region + c, size_t(n)) == 0;
            if (!same) {
                int rc = WriteChunk(start_ + at + c, package_.get() + c, int32_t(n));
                if (rc != res::kOk) return rc;
                touched_[size_t(u / 8)] |= uint8_t(1u << (u % 8));
            }
            anySame = anySame || same;
            Progress(at + c, n);
        }
        if (!blind) lookAhead_.Note(anySame);
        if (int64_t(got) != length) {
            ShowEndedEarly(at + int64_t(got), size_);
            return res::kDamagedPackage;
        }
        if (Touched(u)) written_.Add(package_.get(), size_t(length));
        return res::kOk;
    }

    // Write the chunk at `pos`, read it back from `pos` and compare. The read-back is
    // positional, so the device's position stays right after the chunk for the next one.
    // Anything the device does not do in full counts as a mismatch.
    int WriteChunk(int64_t pos, const uint8_t* bytes, int32_t len) {
        if (pos != devicePos_ && plat::Seek(fd_, pos, SEEK_SET) != pos) {
            ShowMismatch();
            return res::kMismatch;
        }
        devicePos_ = pos + len;
        if (WriteAll(fd_, bytes, size_t(len)) != len ||
            ReadAllAt(fd_, readBack_.get(), size_t(len), pos) != len ||
            std::memcmp(bytes, readBack_.get(), size_t(len)) != 0) {
            ShowMismatch();
            return res::kMismatch;
        }
        return res::kOk;
    }

    // The percentage steps for the whole chunks of [at, at + length) of the image.
    void Progress(int64_t at, int64_t length) {
        if (!withProgress_) return;
        for (int64_t c = at; c + chunk_ <= at + length; c += chunk_)
            ProgressStep(int32_t(c / chunk_), chunks_);
    }

    // After the last chunk: what was written is made durable, then every unit that took a
    // write is read back from the memory itself (the chunk read-backs may be answered from
    // the kernel's cache) and its digest compared with that of the package's bytes. A failed
    // flush, a medium read that fails or falls short, or a different digest takes the
    // mismatch end. Units left alone were just read from the memory itself.
    int VerifyOnMedium(int64_t units) {
        bool any = false;
        for (int64_t u = 0; u < units && !any; ++u) any = Touched(u);
        if (!any) return res::kOk;
        // The package's buffers are not needed any more.
        package_.reset();
        readBack_.reset();
        if (plat::Flush(fd_) != 0) {
            ShowMismatch();
            return res::kMismatch;
        }
        // Runs of units that took a write are read back together, up to kWindow bytes a read.
        RunningDigest medium;
        for (int64_t u = 0; u < units;) {
            if (!Touched(u)) {
                ++u;
                continue;
            }
            int64_t last = u;
            while (last + 1 < units && Touched(last + 1) && (last + 2 - u) * unit_ <= kWindow)
                ++last;
            const int64_t at = u * unit_;
            const int64_t length = std::min<int64_t>((last + 1) * unit_, int64_t(size_)) - at;
            int64_t held = 0;
            const uint8_t* region = ReadRegion(at, length, &held);
            if (held != length) {
                ShowMismatch();
                return res::kMismatch;
            }
            medium.Add(region, size_t(length));
            u = last + 1;
        }
        if (medium.Value() != written_.Value()) {
            ShowMismatch();
            return res::kMismatch;
        }
        return res::kOk;
    }

    bool Touched(int64_t u) const { return (touched_[size_t(u / 8)] >> (u % 8)) & 1u; }

    int fd_;
    int64_t start_;
    int64_t devicePos_;
    int32_t size_;
    int32_t chunk_;
    FILE* stream_;
    BuiltinInfoGetter::ImageCheck* check_;
    int32_t block_;
    int32_t unit_;
    bool withProgress_;
    int32_t chunks_;
    std::unique_ptr<uint8_t[]> package_;
    std::unique_ptr<uint8_t[]> readBack_;
    std::unique_ptr<uint8_t[], AlignedDelete> medium_;
    std::unique_ptr<uint8_t[]> touched_;
    const uint8_t* window_ = nullptr;  // the region's bytes read ahead, from windowAt_ on
    int64_t windowAt_ = 0;
    int64_t windowLength_ = 0;
    int64_t windowHeld_ = 0;
    LookAhead lookAhead_;
    int64_t skipped_ = 0;    // bytes of the package passed over since the last read
    RunningDigest written_;  // the package's bytes of the units that took a write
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
    RegionWrite write(fd.get(), pos, size, chunk, stream, check_);
    return write.Run();
}

int BuiltinInfoGetter::UpdateRegion(ModuleKind kind, FILE* stream, int32_t size) {
    const Region& r = RegionOf(kind);
    return _UpdateModule(r.device, r.distance, stream, size, r.chunk);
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
