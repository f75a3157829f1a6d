#include "storage/builtin_info.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "display/display.h"
#include "display/eink.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/results.h"
#include "storage/running_digest.h"

namespace {

constexpr int64_t kSectorBytes = 512;
// The main file system goes in large chunks and is the only image with a percentage.
constexpr int32_t kFileSystemChunk = BuiltinInfoGetter::kLargestChunk;
// Partition 2 as the partition table lays it out: 819200 sectors.
constexpr uint64_t kFileSystemRoom = 819200ull * 512;
// The whole image is read back from the memory itself in pieces of this size: large
// reads keep the second pass close to the speed of the medium.
constexpr size_t kVerifyPiece = 1 << 20;

const BuiltinInfoGetter::Region kRegions[kModuleKindCount] = {
    {paths::kBuiltinMemory, 0x46400, 287744, 512},     // boot loader
    {paths::kBuiltinMemory, 0x100800, 762880, 512},    // hard info
    {paths::kBuiltinMemory, 0x101000, 2048, 512},      // OEM info (holds the info block)
    {paths::kBuiltinMemory, 0x501000, 4194304, 512},   // recovery kernel
    {paths::kBuiltinMemory, 0xF01000, 10485760, 512},  // recovery file system
    {paths::kBuiltinMemory, 0x1501000, 6291456, 512},  // kernel
    {paths::kBuiltinMemory, 0x1701000, 2097152, 512},  // logo
    {paths::kFileSystemPartition, 0, kFileSystemRoom, kFileSystemChunk},  // main file system
};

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
int64_t FromEnd(uint32_t sectors, uint32_t back) {
    return int64_t(sectors) * kSectorBytes - int64_t(back);
}

// Seek and print the trace line with the position the seek returned.
int64_t SeekTraced(int fd, int64_t pos, const char* format) {
    int64_t got = plat::Seek(fd, pos, SEEK_SET);
    std::printf(format, static_cast<unsigned long long>(got));
    return got;
}

// Whole transfers: a device may take or give fewer bytes than asked and still be fine.
// The count done, or -1 when the device failed before anything was done.
ssize_t ReadAll(int fd, void* buf, size_t count) {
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
ssize_t ReadAllAt(int fd, void* buf, size_t count, int64_t pos) {
    size_t done = 0;
    while (done < count) {
        ssize_t n =
            plat::ReadAt(fd, static_cast<uint8_t*>(buf) + done, count - done, pos + int64_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done ? ssize_t(done) : -1;
        if (n == 0) break;
        done += size_t(n);
    }
    return ssize_t(done);
}

ssize_t WriteAll(int fd, const void* buf, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = plat::Write(fd, static_cast<const uint8_t*>(buf) + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return done ? ssize_t(done) : n;
        done += size_t(n);
    }
    return ssize_t(done);
}

// Gives back a buffer taken with an alignment.
struct AlignedDelete {
    void operator()(uint8_t* p) const {
        ::operator delete[](p, std::align_val_t(plat::kMediumAlign));
    }
};

void ShowMismatch() {
    std::puts("\n\n!!!!!!!!!  ERROR : data not same !!!!!\n\n!!!!!!!!!!!!!!!!!!\n");
    epd_display(
        "!!!!!!!!!!!!!!!!!!!!!!!!!!!\n!  ERROR: data not same!  !\n"
        "!!!!!!!!!!!!!!!!!!!!!!!!!!!\n");
}

// One chunk of an image: take it from the package, write it at the device's position
// `pos`, read it back from `pos` and compare. The read-back is positional (one call, no
// seek back), so the device's position stays right after the chunk for the next one.
// Anything the device does not do in full counts as a mismatch; a package that runs dry
// writes nothing of the chunk.
int CopyChunk(FILE* stream, int fd, int64_t pos, uint8_t* image, uint8_t* readBack, int32_t len,
              int64_t imageDone, int32_t imageSize, BuiltinInfoGetter::ChunkObserver observer,
              void* context, RunningDigest* written) {
    size_t got = std::fread(image, 1, size_t(len), stream);
    if (got != size_t(len)) {
        std::printf("ERROR : the package ended early: %lld of %d bytes of the image read\n",
                    static_cast<long long>(imageDone + int64_t(got)), imageSize);
        epd_display("ERROR: the package ended early!\n");
        return res::kDamagedPackage;
    }
    if (observer != nullptr) observer(context, image, size_t(len));
    if (WriteAll(fd, image, size_t(len)) != len ||
        ReadAllAt(fd, readBack, size_t(len), pos) != len ||
        std::memcmp(image, readBack, size_t(len)) != 0) {
        ShowMismatch();
        return res::kMismatch;
    }
    written->Add(image, size_t(len));
    return res::kOk;
}

// After the last chunk: the image is made durable, then read back from the memory itself
// (the chunk read-backs above may be answered from the kernel's cache) and its digest
// compared with that of what was written. A failed flush, a medium read that fails or
// falls short, or a different digest takes the mismatch end.
int VerifyOnMedium(int fd, int64_t start, int64_t size, const RunningDigest& written) {
    if (plat::Flush(fd) != 0) {
        ShowMismatch();
        return res::kMismatch;
    }
    // Aligned buffer and aligned read positions: the medium's reads then go straight into
    // the buffer. The bytes before the image (at most one alignment unit) and after it
    // are read with it and left out of the digest.
    const int64_t align = int64_t(plat::kMediumAlign);
    const int64_t end = start + size;
    const int64_t alignedEnd = (end + align - 1) / align * align;
    const size_t pieceMax =
        size_t(std::min<int64_t>(kVerifyPiece, alignedEnd - start / align * align));
    std::unique_ptr<uint8_t[], AlignedDelete> piece(
        new (std::align_val_t(plat::kMediumAlign), std::nothrow) uint8_t[pieceMax]);
    if (!piece) {
        std::printf("ERROR : no memory for a buffer of %zu bytes\n", pieceMax);
        return res::kNoBuffer;
    }
    RunningDigest medium;
    for (int64_t from = start / align * align; from < end;) {
        const size_t want = size_t(std::min<int64_t>(alignedEnd - from, int64_t(pieceMax)));
        // Only the image's own bytes must be there; past the end of the device the
        // rounded-up read may come back short.
        const int64_t needEnd = std::min<int64_t>(from + int64_t(want), end);
        size_t got = 0;
        while (got < want) {
            ssize_t n = plat::ReadMedium(fd, piece.get() + got, want - got, from + int64_t(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
        }
        if (from + int64_t(got) < needEnd) {
            ShowMismatch();
            return res::kMismatch;
        }
        const int64_t lo = std::max(from, start);
        medium.Add(piece.get() + (lo - from), size_t(needEnd - lo));
        from += int64_t(want);
    }
    if (medium.Value() != written.Value()) {
        ShowMismatch();
        return res::kMismatch;
    }
    return res::kOk;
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

}  // namespace

const BuiltinInfoGetter::Region& BuiltinInfoGetter::RegionOf(ModuleKind kind) {
    return kRegions[static_cast<int>(kind)];
}

BuiltinInfoGetter::BuiltinInfoGetter() : present_(0), sectors_(0) {
    std::memset(&versions_, 0, sizeof versions_);
    std::memset(&oemInfo_, 0, sizeof oemInfo_);
    std::memset(serial_, 0, sizeof serial_);
}

BuiltinInfoGetter::~BuiltinInfoGetter() = default;

int BuiltinInfoGetter::Init(uint32_t sectors) {
    if (sectors == 0) return res::kOpenFailed;
    sectors_ = sectors;
    return _GetBuiltinInfo();
}

int BuiltinInfoGetter::_GetBuiltinInfo() {
    std::memset(&versions_, 0, sizeof versions_);
    std::memset(&oemInfo_, 0, sizeof oemInfo_);
    std::memset(serial_, 0, sizeof serial_);
    present_ = 0;

    FdGuard fd(plat::Open(paths::kBuiltinMemory, O_RDONLY));
    if (fd.get() < 0) {
        std::printf("open %s failed !\n", paths::kBuiltinMemory);
        return res::kOpenFailed;
    }

    // Nothing is read from a position the seek did not reach: such bytes would belong
    // to some other item.
    int64_t pos = FromEnd(sectors_, kVersionBack * kSectorBytes);
    if (SeekTraced(fd.get(), pos, "seek ret = %llu\n") == pos) {
        ssize_t n = ReadAll(fd.get(), &versions_, sizeof versions_);
        std::printf("read ret = %d\n", int(n));
    }

    if (std::memcmp(versions_.slot[0].tag, "boot", 4) == 0) {
        std::puts("\n******   I find some info in it! **********");
        present_ = 1;
        pos = FromEnd(sectors_, kOEMInfoBack * kSectorBytes);
        if (plat::Seek(fd.get(), pos, SEEK_SET) == pos)
            ReadAll(fd.get(), &oemInfo_, sizeof oemInfo_);
        pos = FromEnd(sectors_, kSerialBack * kSectorBytes);
        if (plat::Seek(fd.get(), pos, SEEK_SET) == pos) ReadAll(fd.get(), serial_, sizeof serial_);
    } else {
        std::puts("\n********* There is nothing in it! ***********");
        present_ = 0;
    }
    return res::kOk;
}

int32_t BuiltinInfoGetter::VersionOf(ModuleKind kind) const {
    return versions_.slot[static_cast<int>(kind)].version.i32();
}
int BuiltinInfoGetter::StoreVersion(ModuleKind kind, int32_t v) {
    versions_.slot[static_cast<int>(kind)].version.set(v);
    return res::kOk;
}

int32_t BuiltinInfoGetter::GetBootVersion() const {
    return VersionOf(ModuleKind::kBoot);
}
int32_t BuiltinInfoGetter::GetHardInfoVersion() const {
    return VersionOf(ModuleKind::kHardInfo);
}
int32_t BuiltinInfoGetter::GetOEMInfoVersion() const {
    return VersionOf(ModuleKind::kOEMInfo);
}
int32_t BuiltinInfoGetter::GetRecKernelVersion() const {
    return VersionOf(ModuleKind::kRecKernel);
}
int32_t BuiltinInfoGetter::GetRecFileSystemVersion() const {
    return VersionOf(ModuleKind::kRecFileSystem);
}
int32_t BuiltinInfoGetter::GetKernelVersion() const {
    return VersionOf(ModuleKind::kKernel);
}
int32_t BuiltinInfoGetter::GetLogoVersion() const {
    return VersionOf(ModuleKind::kLogo);
}
int32_t BuiltinInfoGetter::GetFileSystemVersion() const {
    return VersionOf(ModuleKind::kFileSystem);
}

int BuiltinInfoGetter::SetBootVersion(int32_t v) {
    return StoreVersion(ModuleKind::kBoot, v);
}
int BuiltinInfoGetter::SetHardInfoVersion(int32_t v) {
    return StoreVersion(ModuleKind::kHardInfo, v);
}
int BuiltinInfoGetter::SetOEMInfoVersion(int32_t v) {
    return StoreVersion(ModuleKind::kOEMInfo, v);
}
int BuiltinInfoGetter::SetRecKernelVersion(int32_t v) {
    return StoreVersion(ModuleKind::kRecKernel, v);
}
int BuiltinInfoGetter::SetRecFileSystemVersion(int32_t v) {
    return StoreVersion(ModuleKind::kRecFileSystem, v);
}
int BuiltinInfoGetter::SetKernelVersion(int32_t v) {
    return StoreVersion(ModuleKind::kKernel, v);
}
int BuiltinInfoGetter::SetLogoVersion(int32_t v) {
    return StoreVersion(ModuleKind::kLogo, v);
}
int BuiltinInfoGetter::SetFileSystemVersion(int32_t v) {
    return StoreVersion(ModuleKind::kFileSystem, v);
}

int BuiltinInfoGetter::UpdateVersion() {
    FdGuard fd(plat::Open(paths::kBuiltinMemory, O_RDWR));
    if (fd.get() < 0) {
        std::puts("update version failed.");
        return res::kOpenFailed;
    }
    // A block written anywhere but its own sector would damage what lies there.
    int64_t pos = FromEnd(sectors_, kVersionBack * kSectorBytes);
    if (SeekTraced(fd.get(), pos, "seek ret = %llu\n") != pos) {
        std::puts("update version failed.");
        return res::kOpenFailed;
    }
    // Only each tag's own characters; the rest of every slot stays as read.
    for (const ModuleKindInfo& k : kModuleKinds) {
        std::memcpy(versions_.slot[static_cast<int>(k.kind)].tag, k.tag, k.tagLength);
    }
    ssize_t n = WriteAll(fd.get(), &versions_, sizeof versions_);
    std::printf("write ret = %d \n", int(n));
    // The block counts only once it is on the memory: the caller may set the reboot flag
    // or end the run on the strength of it.
    // What the memory itself now holds must be the block (a write the memory dropped is
    // acknowledged all the same).
    VersionModule onMedium;
    if (n != ssize_t(sizeof versions_) || plat::Flush(fd.get()) != 0 ||
        plat::ReadMedium(fd.get(), &onMedium, sizeof onMedium, pos) != ssize_t(sizeof onMedium) ||
        std::memcmp(&onMedium, &versions_, sizeof onMedium) != 0) {
        std::puts("update version failed.");
        return res::kOpenFailed;
    }
    return res::kOk;
}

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

    std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[size_t(chunk)]());
    std::unique_ptr<uint8_t[]> readBack(new (std::nothrow) uint8_t[size_t(chunk)]());
    if (!image || !readBack) {
        std::printf("ERROR : no memory for two buffers of %d bytes\n", chunk);
        return res::kNoBuffer;
    }

    const int32_t chunks = size / chunk;
    const int32_t rest = size % chunk;
    const bool withProgress = chunk == kFileSystemChunk;
    const int64_t start = pos;
    RunningDigest written;
    int64_t done = 0;
    for (int32_t i = 0; i < chunks; ++i) {
        int rc = CopyChunk(stream, fd.get(), pos, image.get(), readBack.get(), chunk, done, size,
                           observer_, observerContext_, &written);
        if (rc != res::kOk) return rc;
        pos += chunk;
        done += chunk;
        if (withProgress) ProgressStep(i, chunks);
    }
    if (rest != 0) {
        int rc = CopyChunk(stream, fd.get(), pos, image.get(), readBack.get(), rest, done, size,
                           observer_, observerContext_, &written);
        if (rc != res::kOk) return rc;
    }
    // The chunk buffers are not needed any more: the check below holds only its own.
    image.reset();
    readBack.reset();
    int rc = VerifyOnMedium(fd.get(), start, size, written);
    if (rc != res::kOk) return rc;
    if (withProgress) epd_display("100%%!\n");
    return res::kOk;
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
