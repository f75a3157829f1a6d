#include "storage/builtin_info.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/results.h"
#include "storage/storage_io.h"

using namespace storage;

namespace {

// The main file system goes in large chunks and is the only image with a percentage.
constexpr int32_t kFileSystemChunk = BuiltinInfoGetter::kLargestChunk;
// Partition 2 as the partition table lays it out: 819200 sectors.
constexpr uint64_t kFileSystemRoom = 819200ull * 512;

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

int64_t BuiltinInfoGetter::ReadRegion(ModuleKind kind, int64_t at, uint8_t* out,
                                      size_t length) const {
    const Region& r = RegionOf(kind);
    FdGuard fd(plat::Open(r.device, O_RDONLY));
    if (fd.get() < 0) return -1;
    const int64_t start = r.distance != 0 ? FromEnd(sectors_, r.distance) : 0;
    // Not past the region: the next one's bytes are not this image's.
    if (at < 0 || uint64_t(at) >= r.room) return 0;
    const size_t n = std::min<uint64_t>(length, r.room - uint64_t(at));
    const ssize_t got = ReadAllAt(fd.get(), out, n, start + at, true);
    return got < 0 ? 0 : int64_t(got);
}

int64_t BuiltinInfoGetter::ReadMemory(int64_t at, uint8_t* out, size_t length) const {
    FdGuard fd(plat::Open(paths::kBuiltinMemory, O_RDONLY));
    if (fd.get() < 0) return -1;
    if (at < 0) return 0;
    const ssize_t got = ReadAllAt(fd.get(), out, length, at, true);
    return got < 0 ? 0 : int64_t(got);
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

    // A slot without its own tag (never written, or garbled by a cut) records nothing: its
    // bytes are no version of anything, and the slot goes back as a new device's would, its
    // tag's characters on zeros and version 0.
    for (const ModuleKindInfo& k : kModuleKinds) {
        VersionModule::Slot& slot = versions_.slot[static_cast<int>(k.kind)];
        if (std::memcmp(slot.tag, k.tag, k.tagLength) != 0) std::memset(&slot, 0, sizeof slot);
    }
    present_ = std::memcmp(versions_.slot[0].tag, "boot", 4) == 0 ? 1 : 0;
    std::puts(present_ ? "\n******   I find some info in it! **********"
                       : "\n********* There is nothing in it! ***********");

    // The OEM record has a sector of its own: a damaged version block says nothing about it,
    // and the project compared must be the one the device holds.
    // A record the memory gives only part of counts as none: half a project name is
    // another project.
    pos = FromEnd(sectors_, kOEMInfoBack * kSectorBytes);
    if (plat::Seek(fd.get(), pos, SEEK_SET) != pos ||
        ReadAll(fd.get(), &oemInfo_, sizeof oemInfo_) != ssize_t(sizeof oemInfo_))
        std::memset(&oemInfo_, 0, sizeof oemInfo_);
    if (!present_) return res::kOk;
    pos = FromEnd(sectors_, kSerialBack * kSectorBytes);
    if (plat::Seek(fd.get(), pos, SEEK_SET) != pos ||
        ReadAll(fd.get(), serial_, sizeof serial_) != ssize_t(sizeof serial_))
        std::memset(serial_, 0, sizeof serial_);
    return res::kOk;
}

int32_t BuiltinInfoGetter::VersionOf(ModuleKind kind) const {
    return versions_.slot[static_cast<int>(kind)].version.i32();
}

int32_t BuiltinInfoGetter::SlotVersion(const VersionModule& block, ModuleKind kind) {
    const ModuleKindInfo& k = KindInfo(kind);
    const VersionModule::Slot& slot = block.slot[static_cast<int>(kind)];
    return std::memcmp(slot.tag, k.tag, k.tagLength) == 0 ? slot.version.i32() : 0;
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

BuiltinInfoGetter::VersionModule BuiltinInfoGetter::WithTags(const VersionModule& block) {
    VersionModule out = block;
    for (const ModuleKindInfo& k : kModuleKinds) {
        std::memcpy(out.slot[static_cast<int>(k.kind)].tag, k.tag, k.tagLength);
    }
    return out;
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
    versions_ = WithTags(versions_);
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
