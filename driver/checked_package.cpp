#include "driver/checked_package.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "display/eink.h"
#include "package/update_package.h"
#include "platform/results.h"
#include "storage/builtin_info.h"
#include "storage/running_digest.h"

namespace {

constexpr int64_t kSectorBytes = 512;

// What the check found good, kept for comparing the bytes as they are written.
pkgsig::SignatureInfo g_signed;
bool g_checked = false;

// A delta's left-out blocks as the check of its base found them on the memory, signed: a running
// digest of each. The writer reads them from the memory again as it writes; the memory is the
// device's own (a failing one does not forge digests), so the running digest tells it they are
// still the bytes found signed without hashing the base a second time. Emptied for each run.
struct BaseSeen {
    const pkgsig::ManifestEntry* entry = nullptr;
    std::vector<uint64_t> digest;
    std::vector<bool> seen;
};
BaseSeen g_base[kModuleKindCount];

void ForgetBase() {
    for (BaseSeen& b : g_base) b = BaseSeen();
}

int Changed() {
    std::puts("Package changed during the update!");
    epd_display("Error: Package changed during the update!\n");
    return res::kChangedDuringRun;
}

// Whether the package in `stream` is still the one checked: its length, and the head of
// every section the manifest names (tag, version, size) just before its data.
bool StillAsChecked(FILE* stream) {
    if (fseeko(stream, 0, SEEK_END) != 0 || ftello(stream) != g_signed.packageLength) return false;
    // Images stored block by block have no heads: the guard before them stands for them.
    if (pkgsig::StoredAsBlocks(g_signed)) {
        pkgfmt::SectionHead guard;
        const off_t at = off_t(g_signed.sectionCount > 0 ? g_signed.sections[0].dataOffset.i32()
                                                         : g_signed.packageLength) -
                         off_t(sizeof guard);
        return fseeko(stream, at, SEEK_SET) == 0 &&
               std::fread(&guard, 1, sizeof guard, stream) == sizeof guard &&
               std::memcmp(guard.tag, pkgfmt::kStoredGuardTag, sizeof guard.tag) == 0 &&
               guard.version.i32() == pkgfmt::kStoredGuardVersion &&
               guard.size.i32() == pkgfmt::kStoredGuardSize;
    }
    for (int32_t i = 0; i < g_signed.sectionCount; ++i) {
        const pkgsig::ManifestEntry& e = g_signed.sections[i];
        pkgfmt::SectionHead head;
        if (fseeko(stream, off_t(e.dataOffset.i32()) - off_t(sizeof head), SEEK_SET) != 0 ||
            std::fread(&head, 1, sizeof head, stream) != sizeof head)
            return false;
        if (std::memcmp(head.tag, e.tag, sizeof head.tag) != 0 ||
            head.version.u32() != e.version.u32() || head.size.u32() != e.size.u32())
            return false;
    }
    return true;
}

// A kind's region as the check before writing reads it: the memory itself, the main file
// system where the run writes it (`partition2`), not through the partition's device, which the
// storage step may yet move.
class MemoryRegion : public pkgsig::RegionReader {
public:
    MemoryRegion(BuiltinInfoGetter* memory, ModuleKind kind, const ptable::Window& partition2)
        : memory_(memory), kind_(kind), partition2_(partition2) {}
    int64_t Read(int64_t at, uint8_t* out, size_t n) override {
        if (kind_ != ModuleKind::kFileSystem) return memory_->ReadRegion(kind_, at, out, n);
        if (at < 0 || at + int64_t(n) > Size()) return -1;
        return memory_->ReadMemory(int64_t(partition2_.first) * kSectorBytes + at, out, n);
    }
    int64_t Size() override {
        if (kind_ != ModuleKind::kFileSystem)
            return int64_t(BuiltinInfoGetter::RegionOf(kind_).room);
        return partition2_.present ? int64_t(partition2_.length) * kSectorBytes : 0;
    }

private:
    BuiltinInfoGetter* memory_;
    ModuleKind kind_;
    ptable::Window partition2_;
};

// The memo of the blocks a sourced section's check found whole at their places.
class SeenWhole : public pkgsig::HeldBlocks {
public:
    explicit SeenWhole(BaseSeen* seen) : seen_(seen) {}
    void Held(int64_t index, const uint8_t* bytes, size_t length) override {
        if (index < 0 || size_t(index) >= seen_->seen.size()) return;
        RunningDigest d;
        d.Add(bytes, length);
        seen_->digest[size_t(index)] = d.Value();
        seen_->seen[size_t(index)] = true;
    }

private:
    BaseSeen* seen_;
};

int BaseMissing(ModuleKind kind, int64_t block) {
    std::printf(
        "Package refused: the device does not hold the images this delta package was made for "
        "(%s, block %lld).\n",
        KindInfo(kind).tag, static_cast<long long>(block));
    epd_display("Error: Delta package for another base!\n");
    ForgetBase();
    return res::kBaseMissing;
}

}  // namespace

pkgsig::SignatureInfo* BeginCheck() {
    ForgetBase();
    g_checked = false;
    return &g_signed;
}

void CheckedGood() {
    g_checked = true;
}

int TakeSectionTable(UpdatePackageInfoGetter* reader, FILE* stream) {
    if (g_trustedKeyCount == 0) return reader->Init(stream);
    // Nothing was checked good: nothing to decide by, and SignatureBeforeWrite refuses every
    // image anyway.
    if (!g_checked) return stream != nullptr ? Changed() : res::kChangedDuringRun;
    if (stream != nullptr && !StillAsChecked(stream)) return Changed();
    UpdatePackageInfoGetter::Package sections[pkgsig::kMaxSections];
    for (int32_t i = 0; i < g_signed.sectionCount; ++i) {
        const pkgsig::ManifestEntry& e = g_signed.sections[i];
        std::memcpy(sections[i].tag, e.tag, sizeof sections[i].tag);
        sections[i].version = e.version.i32();
        sections[i].size = e.size.i32();
        sections[i].offset = e.dataOffset.i32();
    }
    reader->InitFromSections(sections, g_signed.sectionCount,
                             g_signed.oemHeld ? g_signed.oemData : nullptr);
    return res::kOk;
}

int CheckDeltaBase(BuiltinInfoGetter* memory, const bool writes[kModuleKindCount],
                   const ptable::Window& partition2) {
    ForgetBase();
    if (g_trustedKeyCount == 0 || !g_checked ||
        !(pkgsig::LeavesBlocksOut(g_signed) || pkgsig::HasSources(g_signed)))
        return res::kOk;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[g_signed.blockSize]);
    if (!buffer) {
        std::puts("no memory to check the delta's base");
        return res::kNoBuffer;
    }
    // The reader records a kind's last section: that is the one the run writes.
    const pkgsig::ManifestEntry* last[kModuleKindCount] = {};
    for (int32_t i = 0; i < g_signed.sectionCount; ++i) {
        ModuleKind kind;
        if (pkgsig::KindOfTag(g_signed.sections[i].tag, &kind))
            last[static_cast<int>(kind)] = &g_signed.sections[i];
    }
    for (int k = 0; k < kModuleKindCount; ++k) {
        const pkgsig::ManifestEntry* e = last[k];
        if (!writes[k] || e == nullptr) continue;
        const int64_t size = e->size.i32();
        BaseSeen& seen = g_base[k];
        const int64_t blocks = pkgsig::BlockCount(size, g_signed.blockSize);
        seen.digest.assign(size_t(blocks), 0);
        seen.seen.assign(size_t(blocks), false);
        seen.entry = e;
        if (pkgsig::HasSources(g_signed)) {
            // Every block finds what it is made from, or is already written.
            MemoryRegion region(memory, ModuleKind(k), partition2);
            SeenWhole whole(&seen);
            int64_t bad = -1;
            const int rc = pkgsig::CheckSources(g_signed, e, region, &bad, &whole);
            if (rc == res::kNoBuffer) {
                std::puts("no memory to check the delta's base");
                ForgetBase();
                return rc;
            }
            if (rc != res::kOk) return BaseMissing(ModuleKind(k), bad);
            continue;
        }
        for (int64_t b = 0; b < blocks; ++b) {
            uint32_t stored = 0;
            int64_t at = 0;
            if (!pkgsig::StoredBlock(g_signed, e, b, &stored, &at) || stored != 0) continue;
            const int64_t length = pkgsig::BlockLengthAt(g_signed, size, b);
            const int64_t from = b * g_signed.blockSize;
            int64_t got = 0;
            if (ModuleKind(k) != ModuleKind::kFileSystem) {
                got = memory->ReadRegion(ModuleKind(k), from, buffer.get(), size_t(length));
            } else if (partition2.present &&
                       from + length <= int64_t(partition2.length) * kSectorBytes) {
                // Not through the partition's device: the storage step may yet move it.
                got = memory->ReadMemory(int64_t(partition2.first) * kSectorBytes + from,
                                         buffer.get(), size_t(length));
            }
            if (got != length ||
                !pkgsig::BlockAsSigned(g_signed, e, b, buffer.get(), size_t(length)))
                return BaseMissing(ModuleKind(k), b);
            RunningDigest d;
            d.Add(buffer.get(), size_t(length));
            seen.digest[size_t(b)] = d.Value();
            seen.seen[size_t(b)] = true;
        }
    }
    return res::kOk;
}

bool DeltaBaseDigest(const pkgsig::ManifestEntry* entry, int64_t index, uint64_t* digest) {
    if (entry == nullptr || index < 0) return false;
    for (const BaseSeen& b : g_base) {
        if (b.entry != entry) continue;
        if (size_t(index) >= b.seen.size() || !b.seen[size_t(index)]) return false;
        *digest = b.digest[size_t(index)];
        return true;
    }
    return false;
}

int PackageChanged() {
    return Changed();
}

bool KeysBuiltIn() {
    return g_trustedKeyCount > 0;
}

const pkgsig::SignatureInfo* CheckedSignature() {
    static const pkgsig::SignatureInfo kNothingChecked;
    if (!KeysBuiltIn()) return nullptr;
    return g_checked ? &g_signed : &kNothingChecked;
}
