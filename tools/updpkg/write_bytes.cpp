// How many bytes a planned update writes to the memory, for a region writer that reads the
// region first and leaves alone every chunk the memory already holds, a table write that
// skips an identical sector 0, the version block written whole at the end of every run
// that reaches it and at the mid-way reboot, and a keyed run's raised rollback floor. The device
// and the package are only read.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "package/block_codec.h"
#include "partition/mbr.h"
#include "platform/results.h"
#include "storage/image_walk.h"
#include "tools/updpkg/updpkg.h"

namespace updpkg {
namespace {

constexpr uint64_t kSectorBytes = 512;

// Bytes a run leaves on the memory for the next one: from the package or literal.
struct Pending {
    uint64_t at;  // on the memory
    uint64_t length;
    int64_t packageAt;           // where the bytes lie in the package, or -1
    std::vector<uint8_t> bytes;  // when packageAt is -1 and there is no stored image
    // An image stored block by block: its stored blocks expanded; a block it leaves out is
    // what the memory held already.
    const pkgsig::SignatureInfo* stored = nullptr;
    const pkgsig::ManifestEntry* entry = nullptr;
};

class Counter {
public:
    // A package that cannot be opened writes no image, only the table.
    Counter(const std::string& packagePath, const Device& device, bool opens) : device_(device) {
        if (!opens) return;
        package_ = ::open(packagePath.c_str(), O_RDONLY | O_CLOEXEC);
        if (package_ < 0) throw InputError(ErrnoText("cannot read", packagePath));
    }
    ~Counter() {
        if (package_ >= 0) ::close(package_);
    }
    Counter(const Counter&) = delete;
    Counter& operator=(const Counter&) = delete;

    void ReadPackage(uint64_t at, uint8_t* out, size_t length) const {
        size_t done = 0;
        while (package_ >= 0 && done < length) {
            ssize_t n = ::pread(package_, out + done, length - done, off_t(at + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += size_t(n);
        }
        std::memset(out + done, 0, length - done);
    }

    // The memory's bytes as the earlier run leaves them.
    void ReadMemory(uint64_t at, uint8_t* out, size_t length) const {
        ReadMemoryBefore(pending_.size(), at, out, length);
    }
    // The same as the first `count` writes left left them.
    void ReadMemoryBefore(size_t count, uint64_t at, uint8_t* out, size_t length) const {
        device_.ReadAt(at, out, length);
        for (size_t i = 0; i < count; ++i) {
            const Pending& p = pending_[i];
            const uint64_t lo = std::max(at, p.at), hi = std::min(at + length, p.at + p.length);
            if (lo >= hi) continue;
            if (p.stored != nullptr)
                ReadStoredImage(i, lo, hi, out + (lo - at));
            else if (p.packageAt < 0)
                std::memcpy(out + (lo - at), p.bytes.data() + (lo - p.at), size_t(hi - lo));
            else
                ReadPackage(uint64_t(p.packageAt) + (lo - p.at), out + (lo - at), size_t(hi - lo));
        }
    }

    // The bytes of the image's chunks the writer writes at `start`, walked as the writer
    // walks it (storage/image_walk.h): those that differ from the memory, and every chunk of
    // a unit it writes without a look; at most `room` bytes of the image are written (the
    // rest fails the step). A signed image (`entry` of `checked`) is taken in the signature's
    // blocks, and a unit whose signed blocks the memory holds is left alone.
    uint64_t Differing(int64_t packageAt, uint64_t size, uint64_t start, uint64_t room,
                       uint32_t chunk, const pkgsig::SignatureInfo* checked,
                       const pkgsig::ManifestEntry* entry, const storage::Overlay& overlay,
                       uint64_t* cardRead) const;

    void Leave(Pending p) { pending_.push_back(std::move(p)); }

private:
    // Memory bytes [lo, hi) of the stored image of write `i` into `out`: its stored blocks
    // expanded (one made from the memory's bytes against them as the writes before it left
    // them: its sources lie in no sector a block written before it changed), the bytes of a
    // left-out one kept.
    void ReadStoredImage(size_t i, uint64_t lo, uint64_t hi, uint8_t* out) const {
        const Pending& p = pending_[i];
        const pkgsig::SignatureInfo& info = *p.stored;
        const int64_t size = p.entry->size.i32();
        std::vector<uint8_t> stored(info.blockSize), block(info.blockSize);
        std::vector<uint8_t> prefix;
        std::vector<pkgsig::SourceRange> ranges;
        pkgblk::Expander expander;
        for (int64_t b = int64_t(lo - p.at) / info.blockSize;
             p.at + uint64_t(b) * info.blockSize < hi; ++b) {
            uint32_t length = 0;
            int64_t from = 0;
            if (!pkgsig::StoredBlock(info, p.entry, b, &length, &from) || length == 0) continue;
            const int64_t n = pkgsig::BlockLengthAt(info, size, b);
            ReadPackage(uint64_t(from), stored.data(), length);
            if (!pkgsig::BlockSources(info, p.entry, b, &ranges)) ranges.clear();
            prefix.clear();
            for (const pkgsig::SourceRange& r : ranges) {
                prefix.resize(prefix.size() + r.length);
                ReadMemoryBefore(i, p.at + r.offset, prefix.data() + prefix.size() - r.length,
                                 r.length);
            }
            const bool made =
                ranges.empty()
                    ? pkgsig::ExpandAsSigned(info, p.entry, b, expander, stored.data(), length,
                                             block.data(), size_t(n))
                    : pkgsig::StoredAsSigned(info, p.entry, b, stored.data(), length) &&
                          expander.ExpandAgainst(prefix.data(), prefix.size(), stored.data(),
                                                 length, block.data(), size_t(n));
            if (!made) continue;
            const uint64_t first = p.at + uint64_t(b) * info.blockSize;
            const uint64_t a = std::max(lo, first), z = std::min(hi, first + uint64_t(n));
            if (a < z) std::memcpy(out + (a - lo), block.data() + (a - first), size_t(z - a));
        }
    }

    const Device& device_;
    int package_ = -1;
    std::vector<Pending> pending_;
};

// The writer's parts as the plan sees them: the memory as the earlier run leaves it, the
// package as checked, and writes that are only counted.
struct CountParts {
    const Counter& counter;
    int64_t packageAt;
    uint64_t start;
    uint64_t room;
    const pkgsig::SignatureInfo* checked;
    const pkgsig::ManifestEntry* entry;
    int32_t block;
    storage::Overlay overlay;
    std::vector<uint8_t> image;
    std::vector<uint8_t> region;
    uint64_t written = 0;
    uint64_t cardRead = 0;  // bytes of the package read, as it stores them
    // An image stored block by block: each block's stored length and place.
    std::vector<uint32_t> storedLength = {};
    std::vector<int64_t> storedAt = {};
    std::vector<uint8_t> storedBlock = {};
    pkgblk::Expander* expander = nullptr;
    bool sourced = false;
    // A sourced image: a block's sources read from the memory, its written map with the
    // overlay's sectors set.
    std::vector<pkgsig::SourceRange> ranges = {};
    std::vector<uint8_t> prefix = {};
    uint8_t map[storage::kSectorMapBytes] = {};

    int64_t UnitAt(int64_t k) { return pkgsig::WriteOrderAt(*checked, entry, k); }
    const uint8_t* WrittenMap(int64_t unit) {
        const uint8_t* m = pkgsig::WrittenMap(*checked, entry, unit);
        if (m == nullptr) return nullptr;
        std::memcpy(map, m, sizeof map);
        overlay.MarkSectors(unit * block, block, map);
        return map;
    }
    // Block `b`'s sources as the memory holds them (the walk reads them before any block
    // that writes them), one after the other; false when one passes the region.
    bool ReadSources(int64_t b) {
        prefix.clear();
        if (!pkgsig::BlockSources(*checked, entry, b, &ranges)) return false;
        for (const pkgsig::SourceRange& r : ranges) {
            if (r.offset > room || r.length > room - r.offset) return false;
            prefix.resize(prefix.size() + r.length);
            counter.ReadMemory(start + r.offset, prefix.data() + prefix.size() - r.length,
                               r.length);
        }
        return true;
    }

    storage::RegionBytes Region(int64_t at, int64_t length, bool) {
        // The memory ends at the room (a partition 2 shorter than the image).
        const int64_t got = std::max<int64_t>(0, std::min<int64_t>(length, int64_t(room) - at));
        counter.ReadMemory(start + uint64_t(at), region.data(), size_t(got));
        return {region.data(), got};
    }
    bool SignedHeld(int64_t at, const uint8_t* bytes, int64_t length) {
        for (int64_t b = 0; b < length; b += block) {
            const int64_t n = std::min<int64_t>(block, length - b);
            if (!pkgsig::BlockAsSigned(*checked, entry, (at + b) / block, bytes + b, size_t(n)))
                return false;
        }
        return true;
    }
    void LeftAlone(int64_t, int64_t) {}
    void WillRead(int64_t, int64_t) {}
    bool MustLook(int64_t at, int64_t length) {
        if (storedLength.empty()) return false;
        for (int64_t b = at / block; b * block < at + length; ++b) {
            if (size_t(b) < storedLength.size() && storedLength[size_t(b)] == 0) return true;
        }
        return false;
    }
    int64_t Read(int64_t at, int64_t length, const storage::RegionBytes& held, uint8_t** bytes) {
        *bytes = image.data();
        if (storedLength.empty()) {
            counter.ReadPackage(uint64_t(packageAt + at), image.data(), size_t(length));
            cardRead += uint64_t(length);
            return length;
        }
        for (int64_t done = 0, b = at / block; done < length; ++b, done += block) {
            const int64_t n = std::min<int64_t>(block, length - done);
            const uint32_t stored = storedLength[size_t(b)];
            if (stored == 0) {
                // The memory's own block, when it is the signed one.
                if (held.got < done + n ||
                    !pkgsig::BlockAsSigned(*checked, entry, b, held.bytes + done, size_t(n)))
                    return storage::kReadLeftOut;
                std::memcpy(image.data() + done, held.bytes + done, size_t(n));
                continue;
            }
            counter.ReadPackage(uint64_t(storedAt[size_t(b)]), storedBlock.data(), stored);
            cardRead += stored;
            // A frame of a sourced image is made against its sources, when it has any.
            const bool frame = sourced && stored != uint32_t(n);
            if (frame && !ReadSources(b)) return done;
            const bool made =
                !frame || prefix.empty()
                    ? pkgsig::ExpandAsSigned(*checked, entry, b, *expander, storedBlock.data(),
                                             stored, image.data() + done, size_t(n))
                    : pkgsig::StoredAsSigned(*checked, entry, b, storedBlock.data(), stored) &&
                          expander->ExpandAgainst(prefix.data(), prefix.size(), storedBlock.data(),
                                                  stored, image.data() + done, size_t(n));
            if (!made) return done;
        }
        return length;
    }
    // The package is the one the check found good.
    bool Checked(int64_t, const uint8_t*, int64_t) { return true; }
    void Lay(int64_t at, uint8_t* bytes, int64_t length) { overlay.LayOver(at, bytes, length); }
    int Write(int64_t at, const uint8_t*, int32_t length) {
        if (uint64_t(at) + uint64_t(length) > room) {
            // Of the chunk that runs past the end, the part inside; the step then fails.
            written += room > uint64_t(at) ? room - uint64_t(at) : 0;
            return res::kMismatch;
        }
        written += uint64_t(length);
        return res::kOk;
    }
    void Progress(int64_t, int64_t) {}
    int UnitDone(int64_t, const uint8_t*, int64_t, bool) { return res::kOk; }
    int EndedEarly(int64_t, bool) { return res::kDamagedPackage; }
};

uint64_t Counter::Differing(int64_t packageAt, uint64_t size, uint64_t start, uint64_t room,
                            uint32_t chunk, const pkgsig::SignatureInfo* checked,
                            const pkgsig::ManifestEntry* entry, const storage::Overlay& overlay,
                            uint64_t* cardRead) const {
    storage::ImageShape shape;
    shape.size = int64_t(size);
    shape.chunk = int32_t(chunk);
    shape.block = entry != nullptr ? int32_t(checked->blockSize) : 0;
    shape.sourced = entry != nullptr && pkgsig::HasSources(*checked) && size > 0;
    CountParts parts{*this,       packageAt, start, room, checked, entry,
                     shape.block, overlay,   {},    {},   0};
    parts.image.resize(size_t(shape.Unit()));
    parts.region.resize(size_t(shape.Unit()));
    pkgblk::Expander expander;
    if (entry != nullptr && pkgsig::StoredAsBlocks(*checked)) {
        // Where each block lies (in a sourced image the blocks lie in their write order).
        for (int64_t b = 0; b < pkgsig::BlockCount(int64_t(size), shape.block); ++b) {
            uint32_t n = 0;
            int64_t at = 0;
            if (!pkgsig::StoredBlock(*checked, entry, b, &n, &at)) break;
            parts.storedLength.push_back(n);
            parts.storedAt.push_back(at);
        }
        parts.sourced = shape.sourced;
        parts.storedBlock.resize(size_t(shape.block));
        parts.expander = &expander;
    }
    // A walk that fails part-way has counted the chunks it wrote; the plan's stop says why.
    (void)storage::WalkImage(shape, parts);
    *cardRead += parts.cardRead;
    return parts.written;
}

bool ReachesVersionBlock(const plan::RunPlan& run) {
    return run.stop == plan::Stop::kNone;
}

}  // namespace

WriteBytes CountWrites(const std::string& packagePath, const Walk& walk, const Device& device,
                       const Recorded& recorded, const plan::Situation& s,
                       const plan::UpdatePlan& u, const pkgsig::SignatureInfo* checked) {
    WriteBytes out;
    if (!s.sectorsUsable) return out;
    Counter counter(packagePath, device, s.packageOpens);
    const uint64_t memory = uint64_t{s.sectors} * kSectorBytes;
    BuiltinInfoGetter::VersionModule block = recorded.versions;
    for (int r = 0; r < u.runCount; ++r) {
        const plan::RunPlan& run = u.runs[r];
        // The storage step writes sector 0 in every run that reaches it.
        if (run.tableRewritten && run.format != plan::Format::kNotReached) {
            uint8_t table[512], now[512];
            mbr_build_sector(s.sectors, table);
            counter.ReadMemory(0, now, sizeof now);
            if (std::memcmp(table, now, sizeof table) != 0) out.table[r] = sizeof table;
            counter.Leave({0, sizeof table, -1, std::vector<uint8_t>(table, table + sizeof table)});
        }
        for (ModuleKind k : plan::kVisitOrder) {
            const int i = static_cast<int>(k);
            if (run.kinds[i].action != plan::Action::kWrite) continue;
            const UpdatePackageInfoGetter::Package& p = walk.reader->GetPackage(k);
            const BuiltinInfoGetter::Region& region = BuiltinInfoGetter::RegionOf(k);
            uint64_t start = memory - region.distance;
            uint64_t room = region.room;
            if (k == ModuleKind::kFileSystem) {
                if (!run.partition2.present) continue;  // the step fails before writing
                start = uint64_t{run.partition2.first} * kSectorBytes;
                room = std::min<uint64_t>(room, uint64_t{run.partition2.length} * kSectorBytes);
            }
            const uint64_t size = uint64_t(std::max<int32_t>(p.size, 0));
            const pkgsig::ManifestEntry* entry =
                checked != nullptr ? pkgsig::FindSection(*checked, p.offset, k) : nullptr;
            // The OEM info image's bytes over the version block give way to the block as the
            // run holds it then (the writer lays it there).
            storage::Overlay overlay;
            const BuiltinInfoGetter::VersionModule laid = block;
            const uint8_t* laidBytes = reinterpret_cast<const uint8_t*>(&laid);
            if (k == ModuleKind::kOEMInfo)
                overlay = {BuiltinInfoGetter::kVersionBlockInOEMRegion, laidBytes, sizeof laid};
            out.kinds[r][i] = counter.Differing(p.offset, size, start, room, region.chunk, checked,
                                                entry, overlay, &out.cardRead[r]);
            if (entry != nullptr && pkgsig::StoredAsBlocks(*checked))
                counter.Leave({start, std::min(size, room), -1, {}, checked, entry});
            else
                counter.Leave({start, std::min(size, room), p.offset, {}});
            if (k == ModuleKind::kOEMInfo && int64_t(size) > overlay.at) {
                const size_t n = std::min<size_t>(sizeof laid, size_t(int64_t(size) - overlay.at));
                counter.Leave({start + uint64_t(overlay.at), n, -1,
                               std::vector<uint8_t>(laidBytes, laidBytes + n)});
            }
            block.slot[i].version.set(p.version);
        }
        if (ReachesVersionBlock(run)) {
            for (const ModuleKindInfo& k : kModuleKinds)
                std::memcpy(block.slot[static_cast<int>(k.kind)].tag, k.tag, k.tagLength);
            out.versionBlock[r] = sizeof block;
            const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&block);
            counter.Leave({memory - uint64_t{BuiltinInfoGetter::kVersionBack} * kSectorBytes,
                           sizeof block, -1, std::vector<uint8_t>(bytes, bytes + sizeof block)});
        }
        // The floor's copies, each a whole sector, once the update has ended well: both at a
        // raise, the ones that do not hold the floor at its level.
        out.floor[r] = uint64_t(run.floorCopiesWritten) * kSectorBytes;
        out.total[r] = out.table[r] + out.versionBlock[r] + out.floor[r];
        for (uint64_t b : out.kinds[r]) out.total[r] += b;
    }
    return out;
}

}  // namespace updpkg
