// The module region writer: an image goes into its region in fixed chunks, each written,
// read back and compared; chunks the memory already holds are left alone.
//
// The image is walked a unit at a time (storage/image_walk.h): a unit of the package is read
// into memory once, checked block by block when the package is signed, and only then are its
// chunks written from that same buffer. Before a unit is written, what the region holds there
// is read from the memory itself (never the cache) and compared chunk by chunk: a chunk that is
// already there costs no write, and a unit whose signed blocks are all there is not even read
// from the package. A retry after a power cut therefore writes only what had not landed. After
// the last chunk the device is flushed and every unit that took a write is read back from the
// memory itself and compared as a whole.
#include <fcntl.h>

#include <algorithm>
#include <cassert>
#include <cstring>

#include "display/display.h"
#include "display/eink.h"
#include "platform/platform.h"
#include "platform/results.h"
#include "storage/builtin_info.h"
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

// One image on its way into its region: the parts of the walk put together.
class RegionWrite {
public:
    // `overlay` (when given) is laid over the image's bytes from `overlayAt` on.
    RegionWrite(int fd, int64_t start, int32_t size, int32_t chunk, FILE* stream,
                BuiltinInfoGetter::ImageCheck* check, const Overlay& overlay)
        : shape_{size, chunk, check ? check->BlockSize() : 0},
          check_(check),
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
        if (!source_.Allocate(shape_.Unit()) || !sink_.Allocate(shape_.chunk) ||
            !readBack_.Allocate(shape_.Units())) {
            std::printf("ERROR : no memory for the buffers of %d bytes\n", shape_.Unit());
            return res::kNoBuffer;
        }
        int rc = WalkImage(shape_, *this);
        if (rc != res::kOk) return rc;
        // The package's buffers are not needed any more.
        source_.Release();
        sink_.ReleaseChunk();
        rc = readBack_.Verify(sink_, shape_);
        if (rc != res::kOk) return rc;
        if (withProgress_) epd_display("100%%!\n");
        return res::kOk;
    }

    // The parts, as WalkImage calls them.
    RegionBytes Region(int64_t at, int64_t length, bool stretch) {
        return sink_.Region(at, length, stretch);
    }
    bool SignedHeld(int64_t at, const uint8_t* bytes, int64_t length) {
        return BlocksAsSigned(at, bytes, length);
    }
    void LeftAlone(int64_t at, int64_t length) { source_.Pass(at, length); }
    int64_t Read(int64_t at, int64_t length, uint8_t** bytes) {
        const int64_t got = source_.Read(at, length, bytes);
        checkedUpTo_ = at;  // nothing of this unit is checked yet
        return got;
    }
    bool Checked(int64_t at, const uint8_t* bytes, int64_t length) {
        if (!BlocksAsSigned(at, bytes, length)) return false;
        checkedUpTo_ = at + length;
        return true;
    }
    void Lay(int64_t at, uint8_t* bytes, int64_t length) { overlay_.LayOver(at, bytes, length); }
    int Write(int64_t at, const uint8_t* bytes, int32_t length) {
        // With a check, only bytes it found as signed reach the memory.
        assert(check_ == nullptr || at + length <= checkedUpTo_);
        return sink_.Write(at, bytes, length);
    }
    void Progress(int64_t at, int64_t length) {
        if (!withProgress_) return;
        for (int64_t c = at; c + shape_.chunk <= at + length; c += shape_.chunk)
            ProgressStep(int32_t(c / shape_.chunk), chunks_);
    }
    int UnitDone(int64_t unit, const uint8_t* bytes, int64_t length, bool wrote) {
        readBack_.Unit(unit, bytes, length, wrote);
        return res::kOk;
    }
    int EndedEarly(int64_t at, bool checked) {
        // A signed image that ends early is not the package that was checked.
        if (checked) return res::kChangedDuringRun;
        ShowEndedEarly(at, shape_.size);
        return res::kDamagedPackage;
    }

private:
    // Whether `length` bytes from the image's byte `at` are, block by block, the signed ones.
    bool BlocksAsSigned(int64_t at, const uint8_t* bytes, int64_t length) {
        for (int64_t b = 0; b < length; b += shape_.block) {
            const int64_t n = std::min<int64_t>(shape_.block, length - b);
            if (!check_->Holds((at + b) / shape_.block, bytes + b, size_t(n))) return false;
        }
        return true;
    }

    const ImageShape shape_;
    BuiltinInfoGetter::ImageCheck* check_;
    const Overlay overlay_;
    PackageSource source_;
    RegionSink sink_;
    ReadBack readBack_;
    bool withProgress_;
    int32_t chunks_;
    int64_t checkedUpTo_ = 0;  // image bytes the check found as signed, from the unit read last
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
    // that sector gets the block as it is recorded now, never the image's bytes, so that a run
    // that stops before it stores its versions leaves a device that still knows them.
    Overlay overlay;
    VersionModule recorded;
    if (distance == RegionOf(ModuleKind::kOEMInfo).distance) {
        recorded = WithTags(versions_);
        overlay = {kVersionBlockInOEMRegion, reinterpret_cast<const uint8_t*>(&recorded),
                   sizeof recorded};
    }
    RegionWrite write(fd.get(), pos, size, chunk, stream, check_, overlay);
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
