// The built-in memory's info block (versions, OEM record, serial number), the writer of
// module images into their regions (region_writer.cpp), and the rollback floor of a keyed
// device near the memory's start (rollback_floor.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "package/module_kind.h"
#include "platform/byte_order.h"
#include "storage/rollback_floor.h"

namespace pkgblk {
class Expander;
}
namespace pkgsig {
struct SourceRange;
}

#pragma pack(push, 1)
// OEM info record: 68 bytes, project name as zero-terminated text from byte 4.
struct OEMInfoModule {
    uint8_t head[4];
    char project[64];
};
#pragma pack(pop)
static_assert(sizeof(OEMInfoModule) == 68, "OEM info record is 68 bytes");
static_assert(offsetof(OEMInfoModule, project) == 4, "project name at byte 4");

class BuiltinInfoGetter {
public:
#pragma pack(push, 1)
    // Version block: eight slots of tag and version, in module-kind order.
    struct VersionModule {
        struct Slot {
            char tag[4];
            Le32 version;
        } slot[kModuleKindCount];
    };
#pragma pack(pop)

    // Where a kind's image goes. distance is counted back from the end of the
    // memory in bytes (0 for the file system, which starts its partition).
    struct Region {
        const char* device;
        uint32_t distance;
        uint64_t room;  // bytes an image may take
        int32_t chunk;  // bytes per write and read-back
    };
    static const Region& RegionOf(ModuleKind kind);

    // Sector position of the info block's items, counted back from the end.
    static constexpr uint32_t kOEMInfoBack = 2056;
    static constexpr uint32_t kSerialBack = 2054;
    static constexpr uint32_t kVersionBack = 2053;
    // Where the version block lies in the OEM info region (an OEM info image longer than this
    // reaches it).
    static constexpr int64_t kVersionBlockInOEMRegion = (kOEMInfoBack - kVersionBack) * 512;
    // The block as UpdateVersion writes it: each kind's tag characters put into its slot, the
    // rest as given.
    static VersionModule WithTags(const VersionModule& block);
    // The version a slot records: 0 when the slot does not hold its kind's tag (a block never
    // written, or garbled by a power cut), so garbage is never taken for a version.
    static int32_t SlotVersion(const VersionModule& block, ModuleKind kind);
    // The smallest memory that holds every region.
    static constexpr uint32_t kMinSectors = 47112;

    BuiltinInfoGetter();
    ~BuiltinInfoGetter();

    [[nodiscard]] int Init(uint32_t sectors);
    [[nodiscard]] int _GetBuiltinInfo();
    // The version block begins with "boot". Each slot counts on its own tag (SlotVersion); the
    // OEM record is read whatever the version block holds; the serial number only with "boot".
    int HasBuiltinInfo() const {
        return present_;
    }

    int32_t GetBootVersion() const;
    int32_t GetHardInfoVersion() const;
    int32_t GetOEMInfoVersion() const;
    int32_t GetRecKernelVersion() const;
    int32_t GetRecFileSystemVersion() const;
    int32_t GetKernelVersion() const;
    int32_t GetLogoVersion() const;
    int32_t GetFileSystemVersion() const;

    int SetBootVersion(int32_t v);
    int SetHardInfoVersion(int32_t v);
    int SetOEMInfoVersion(int32_t v);
    int SetRecKernelVersion(int32_t v);
    int SetRecFileSystemVersion(int32_t v);
    int SetKernelVersion(int32_t v);
    int SetLogoVersion(int32_t v);
    int SetFileSystemVersion(int32_t v);

    OEMInfoModule GetOEMInfoModule() const {
        return oemInfo_;
    }
    const char* GetSN() const {
        return serial_;
    }

    // Writes the version block back to the memory, flushes it and reads it back from the
    // memory itself: 1 once it is there, or res::kOpenFailed when the memory cannot be opened, or
    // the write, the flush or the read-back fails ("update version failed." printed).
    [[nodiscard]] int UpdateVersion();

    // What the memory itself holds (never the cache) of a kind's region, from byte `at` of
    // the region on (the main file system: of partition 2 as the kernel knows it now): the
    // bytes read (fewer where the region or the memory ends), -1 when its device cannot be
    // opened.
    int64_t ReadRegion(ModuleKind kind, int64_t at, uint8_t* out, size_t length) const;
    // The same for bytes of the whole memory from byte `at` on.
    int64_t ReadMemory(int64_t at, uint8_t* out, size_t length) const;

    // The largest chunk a region writer takes from the package in one read (the main
    // file system's), so the caller can size the stream's buffer to whole chunks.
    static constexpr int32_t kLargestChunk = 262144;

    // Checks an image's bytes before they are written: a signed package's block digests.
    class ImageCheck {
    public:
        virtual ~ImageCheck() = default;
        // Bytes per checked block of the image: a power of two from 65536 to kLargestChunk.
        virtual int32_t BlockSize() const = 0;
        // Whether `length` bytes are block `index` of the image as it must be (the last
        // block may be short). Called from several threads at once, in any order of blocks.
        virtual bool Holds(int64_t index, const uint8_t* bytes, size_t length) = 0;
        // How the package stores block `index` when its images are stored block by block
        // (package/block_codec.h): its stored length (0 left out: the memory must hold it) and
        // the file offset of its stored bytes. false: the image lies in the package as it is.
        virtual bool StoredBlock(int64_t index, uint32_t* storedLength, int64_t* fileOffset) {
            (void)index;
            (void)storedLength;
            (void)fileOffset;
            return false;
        }
        // Expands stored block `index` (its `storedLength` stored bytes, a frame) into
        // out[0, length), only once the stored bytes are found as signed: no unchecked byte
        // reaches the expander. false when they are not, or do not expand to a block.
        virtual bool ExpandStored(int64_t index, pkgblk::Expander& expander, const uint8_t* stored,
                                  uint32_t storedLength, uint8_t* out, size_t length) {
            (void)index;
            (void)expander;
            (void)stored;
            (void)storedLength;
            (void)out;
            (void)length;
            return false;
        }

        // An image whose blocks are made from bytes the memory holds anywhere in the region:
        // the block the writer writes k-th (k from 0), or -1 for an image written in index
        // order (the default) and out of range.
        virtual int64_t WriteOrderAt(int64_t k) {
            (void)k;
            return -1;
        }
        // Block `index`'s source ranges (offsets from the region's first byte: for the main
        // file system, of partition 2), none when it has none; false out of range.
        virtual bool BlockSources(int64_t index, std::vector<pkgsig::SourceRange>* ranges) {
            (void)index;
            (void)ranges;
            return false;
        }
        // Block `index`'s map of the sectors the update writes (64 bytes, bit j of byte j / 8
        // for sector j), or nullptr.
        virtual const uint8_t* WrittenMap(int64_t index) {
            (void)index;
            return nullptr;
        }
        // As ExpandStored, for a frame made against `prefix`: its sources' bytes, read from the
        // memory, one after the other.
        virtual bool ExpandSourced(int64_t index, pkgblk::Expander& expander, const uint8_t* stored,
                                   uint32_t storedLength, const uint8_t* prefix,
                                   size_t prefixLength, uint8_t* out, size_t length) {
            (void)index;
            (void)expander;
            (void)stored;
            (void)storedLength;
            (void)prefix;
            (void)prefixLength;
            (void)out;
            (void)length;
            return false;
        }
    };
    // The check of the images written from now on (nullptr: none).
    void SetImageCheck(ImageCheck* check) {
        check_ = check;
    }

    // Region writers: copy size bytes from the stream (positioned at the image; a stream on
    // a file is read by position from its descriptor, and where it stands afterwards is
    // unspecified) into the kind's region. The image is read from the package once, in units
    // of 256 KiB (checked block by block when a check is set, before any byte of the unit is
    // written; then a few units are read and checked ahead on threads of their own), and
    // compared chunk by chunk with what the region holds on the memory itself: a chunk
    // already there is not written, every other one is written and read back. After every
    // 8 MiB written and after the last chunk the device is flushed and every unit that took a
    // write since is read back from the memory itself (not the cache) and compared. An image
    // whose blocks are made from the memory's bytes (the check's WriteOrderAt) goes block by
    // block in its write order: each block's sources are read from the memory itself, its frame
    // expanded against them, the block checked, and only its sectors that differ written, each
    // one its map lets the update write. 1,
    // res::kOpenFailed (device cannot be opened), res::kMismatch (read-back mismatch, a failed
    // device write, a failed flush, or the memory holding other bytes than were written),
    // res::kDamagedPackage (package ended early), res::kNoBuffer, res::kChangedDuringRun (a block
    // of the package is not what the check expects, a source that changed, a sector the map
    // keeps that the memory no longer holds; nothing of its unit written),
    // res::kBaseMissing (a block a delta leaves out is not on the memory).
    [[nodiscard]] int UpdateBoot(FILE* stream, int32_t size);
    [[nodiscard]] int UpdateHardInfo(FILE* stream, int32_t size);
    [[nodiscard]] int UpdateOEMInfo(FILE* stream, int32_t size);
    [[nodiscard]] int UpdateRecKernel(FILE* stream, int32_t size);
    [[nodiscard]] int UpdateRecFileSystem(FILE* stream, int32_t size);
    [[nodiscard]] int UpdateKernel(FILE* stream, int32_t size);
    [[nodiscard]] int UpdateLogo(FILE* stream, int32_t size);
    [[nodiscard]] int UpdateFileSystem(FILE* stream, int32_t size);

    [[nodiscard]] int _UpdateModule(const char* device, uint32_t distance, FILE* stream,
                                    int32_t size, int32_t chunk);

private:
    int32_t VersionOf(ModuleKind kind) const;
    int StoreVersion(ModuleKind kind, int32_t v);
    [[nodiscard]] int UpdateRegion(ModuleKind kind, FILE* stream, int32_t size);

    VersionModule versions_;
    OEMInfoModule oemInfo_;
    int32_t present_;
    uint32_t sectors_;
    char serial_[128];
    ImageCheck* check_ = nullptr;
};

static_assert(sizeof(BuiltinInfoGetter::VersionModule) == 64, "version block is 64 bytes");
static_assert(sizeof(BuiltinInfoGetter::VersionModule::Slot) == 8, "a version slot is 8 bytes");
static_assert(offsetof(BuiltinInfoGetter::VersionModule::Slot, version) == 4,
              "version after the tag");
static_assert(RollbackFloor::kMinSectors ==
                  BuiltinInfoGetter::kMinSectors + RollbackFloor::kLastSector + 1,
              "the regions end before the floor's sectors on the smallest memory that keeps one");
