#include "driver/signature_check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "display/eink.h"
#include "driver/updater.h"
#include "package/update_package.h"
#include "platform/platform.h"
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

// The section being written: each block of its bytes must have the signed digest before
// the region writer writes any of it (and a region that already has it is left alone).
class SignedSection : public BuiltinInfoGetter::ImageCheck {
public:
    void Set(const pkgsig::ManifestEntry* e) {
        entry_ = e;
        base_ = nullptr;
        for (const BaseSeen& b : g_base) {
            if (e != nullptr && b.entry == e) base_ = &b;
        }
        stored_.clear();
        at_.clear();
        if (e == nullptr || !pkgsig::StoredAsBlocks(g_signed)) return;
        // Each block's stored length and place, once: the writer asks block by block.
        const int64_t blocks = pkgsig::BlockCount(e->size.i32(), g_signed.blockSize);
        const uint8_t* lengths = g_signed.block + g_signed.firstStored[e - g_signed.sections];
        int64_t at = e->dataOffset.i32();
        for (int64_t b = 0; b < blocks; ++b) {
            Le32 n;
            std::memcpy(&n, lengths + 4 * b, sizeof n);
            stored_.push_back(n.u32());
            at_.push_back(at);
            at += n.u32();
        }
    }
    const pkgsig::ManifestEntry* Entry() const { return entry_; }

    int32_t BlockSize() const override { return int32_t(g_signed.blockSize); }
    bool Holds(int64_t index, const uint8_t* bytes, size_t length) override {
        if (base_ != nullptr && index >= 0 && size_t(index) < base_->seen.size() &&
            base_->seen[size_t(index)]) {
            RunningDigest d;
            d.Add(bytes, length);
            return d.Value() == base_->digest[size_t(index)];
        }
        return pkgsig::BlockAsSigned(g_signed, entry_, index, bytes, length);
    }
    bool ExpandStored(int64_t index, pkgblk::Expander& expander, const uint8_t* stored,
                      uint32_t storedLength, uint8_t* out, size_t length) override {
        return pkgsig::ExpandAsSigned(g_signed, entry_, index, expander, stored, storedLength, out,
                                      length);
    }
    bool StoredBlock(int64_t index, uint32_t* storedLength, int64_t* fileOffset) override {
        if (index < 0 || size_t(index) >= stored_.size()) return false;
        *storedLength = stored_[size_t(index)];
        *fileOffset = at_[size_t(index)];
        return true;
    }

private:
    const pkgsig::ManifestEntry* entry_ = nullptr;
    const BaseSeen* base_ = nullptr;  // the base check's digests of this section's blocks
    std::vector<uint32_t> stored_;
    std::vector<int64_t> at_;
};
SignedSection g_section;
// The check found the card failing, not the package wrong.
bool g_unreadable = false;

int Changed() {
    std::puts("Package changed during the update!");
    epd_display("Error: Package changed during the update!\n");
    return res::kChangedDuringRun;
}

}  // namespace

int CheckPackageSignature(const char* updateFile) {
    ForgetBase();
    if (g_trustedKeyCount == 0) return res::kOk;
    // A package that is not there to be checked is not let through: it may be there by the
    // time the images are written.
    if (!pkgsig::InitCrypto()) {
        std::puts("Package refused: the signature cannot be checked on this device.");
        return res::kBadSignature;
    }
    FILE* stream = OpenPackage(updateFile);
    if (stream == nullptr) {
        std::puts("Package refused: it cannot be opened to check its signature.");
        return res::kPackageOpen;
    }
    // An image its region cannot hold is refused from the signed block, before it is read.
    uint64_t rooms[kModuleKindCount];
    for (int k = 0; k < kModuleKindCount; ++k)
        rooms[k] = BuiltinInfoGetter::RegionOf(static_cast<ModuleKind>(k)).room;
    const int rc =
        pkgsig::VerifyPackage(stream, g_trustedKeys, g_trustedKeyCount, &g_signed, rooms);
    std::fclose(stream);
    switch (rc) {
        case res::kOk: {
            char id[2 * pkgsig::kKeyIdSize + 1];
            pkgsig::FormatKeyId(g_signed.keyId, id);
            std::printf("Signature good: key %s\n", id);
            g_checked = true;
            return res::kOk;
        }
        case res::kUnsigned:
            std::puts("Package refused: no signature.");
            return rc;
        case res::kBadSignatureBlock:
            std::puts("Package refused: malformed signature block.");
            return rc;
        case res::kUnknownKey:
            std::puts("Package refused: signed by a key that is not trusted.");
            return rc;
        case res::kPackageOpen:
            std::puts("Package cannot be read: the card fails. Nothing is written.");
            g_unreadable = true;
            return rc;
        case res::kImageTooLarge:
            std::printf("Image too large: %s. Nothing is written.\n", g_signed.reason);
            return rc;
        default:
            std::puts("Package refused: its contents do not match its signature.");
            return res::kBadSignature;
    }
}

void ShowSignatureRefusal(int code) {
    switch (code) {
        case res::kUnsigned:
            epd_display("Error: Package not signed!\n");
            break;
        case res::kBadSignatureBlock:
            epd_display("Error: Bad signature block!\n");
            break;
        case res::kUnknownKey:
            epd_display("Error: Untrusted signing key!\n");
            break;
        case res::kPackageOpen:
            epd_display(g_unreadable ? "Error: Package cannot be read!\n"
                                     : "Error: Package cannot be opened!\n");
            break;
        case res::kImageTooLarge:
            epd_display("Error: Image too large!\n");
            break;
        default:
            epd_display("Error: Bad package signature!\n");
            break;
    }
}

int SignatureBeforeWrite(ModuleKind kind, int32_t offset, int32_t size, int32_t version) {
    if (g_trustedKeyCount == 0) return res::kOk;
    // With keys built in nothing is written that a good signature does not cover.
    if (!g_checked) return Changed();
    const pkgsig::ManifestEntry* e = pkgsig::FindSection(g_signed, offset, kind);
    ModuleKind signedKind;
    if (e == nullptr || !pkgsig::KindOfTag(e->tag, &signedKind) || signedKind != kind ||
        e->size.i32() != size || e->version.i32() != version)
        return Changed();
    g_section.Set(e);
    g_builtinInfo->SetImageCheck(&g_section);
    return res::kOk;
}

int SignatureAfterWrite(int writerResult) {
    if (g_trustedKeyCount == 0) return writerResult;
    g_builtinInfo->SetImageCheck(nullptr);
    g_section.Set(nullptr);
    if (writerResult == res::kBaseMissing) {
        // Checked before the run, then gone: the memory changed under the update.
        std::puts("The memory no longer holds a block this delta package leaves out.");
        epd_display("Error: Delta package for another base!\n");
    }
    return writerResult == res::kChangedDuringRun ? Changed() : writerResult;
}

namespace {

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

}  // namespace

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

int CheckDeltaBase(const bool writes[kModuleKindCount], const ptable::Window& partition2) {
    ForgetBase();
    if (g_trustedKeyCount == 0 || !g_checked || !pkgsig::LeavesBlocksOut(g_signed)) return res::kOk;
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
        for (int64_t b = 0; b < blocks; ++b) {
            uint32_t stored = 0;
            int64_t at = 0;
            if (!pkgsig::StoredBlock(g_signed, e, b, &stored, &at) || stored != 0) continue;
            const int64_t length = pkgsig::BlockLengthAt(g_signed, size, b);
            const int64_t from = b * g_signed.blockSize;
            int64_t got = 0;
            if (ModuleKind(k) != ModuleKind::kFileSystem) {
                got = g_builtinInfo->ReadRegion(ModuleKind(k), from, buffer.get(), size_t(length));
            } else if (partition2.present &&
                       from + length <= int64_t(partition2.length) * kSectorBytes) {
                // Not through the partition's device: the storage step may yet move it.
                got = g_builtinInfo->ReadMemory(int64_t(partition2.first) * kSectorBytes + from,
                                                buffer.get(), size_t(length));
            }
            if (got != length ||
                !pkgsig::BlockAsSigned(g_signed, e, b, buffer.get(), size_t(length))) {
                std::printf(
                    "Package refused: the device does not hold the images this delta package was "
                    "made for (%s, block %lld).\n",
                    KindInfo(ModuleKind(k)).tag, static_cast<long long>(b));
                epd_display("Error: Delta package for another base!\n");
                ForgetBase();
                return res::kBaseMissing;
            }
            RunningDigest d;
            d.Add(buffer.get(), size_t(length));
            seen.digest[size_t(b)] = d.Value();
            seen.seen[size_t(b)] = true;
        }
    }
    return res::kOk;
}

int PackageChanged() {
    return Changed();
}

void PrintTrustedKeys() {
    if (g_trustedKeyCount == 0) return;
    std::fputs("Trusted keys:", stdout);
    for (size_t i = 0; i < g_trustedKeyCount; ++i) {
        char id[2 * pkgsig::kKeyIdSize + 1];
        pkgsig::FormatKeyId(pkgsig::KeyIdOf(g_trustedKeys[i]), id);
        std::printf("%s %s", i == 0 ? "" : ",", id);
    }
    std::fputs("\n", stdout);
}

bool KeysBuiltIn() {
    return g_trustedKeyCount > 0;
}

const pkgsig::SignatureInfo* CheckedSignature() {
    static const pkgsig::SignatureInfo kNothingChecked;
    if (!KeysBuiltIn()) return nullptr;
    return g_checked ? &g_signed : &kNothingChecked;
}
