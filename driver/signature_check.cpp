#include "driver/signature_check.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "display/eink.h"
#include "driver/checked_bytes.h"
#include "driver/checked_package.h"
#include "driver/package_file.h"
#include "platform/results.h"
#include "storage/builtin_info.h"
#include "storage/running_digest.h"

namespace {

// The checked view; with keys built in (the only case the guards look at it) never nullptr.
const pkgsig::SignatureInfo& Signed() {
    return *CheckedSignature();
}

// The stored bytes the check read and found as signed, when they fit its budget.
StoredKeep g_keep;

// The section being written: each block of its bytes must have the signed digest before
// the region writer writes any of it (and a region that already has it is left alone).
class SignedSection : public BuiltinInfoGetter::ImageCheck {
public:
    void Set(const pkgsig::ManifestEntry* e) {
        entry_ = e;
        stored_.clear();
        at_.clear();
        if (e == nullptr || !pkgsig::StoredAsBlocks(Signed())) return;
        // Each block's stored length and place, once: the writer asks block by block.
        const pkgsig::SignatureInfo& view = Signed();
        const int64_t blocks = pkgsig::BlockCount(e->size.i32(), view.blockSize);
        for (int64_t b = 0; b < blocks; ++b) {
            uint32_t n = 0;
            int64_t at = 0;
            if (!pkgsig::StoredBlock(view, e, b, &n, &at)) {
                stored_.clear();
                at_.clear();
                return;
            }
            stored_.push_back(n);
            at_.push_back(at);
        }
    }
    const pkgsig::ManifestEntry* Entry() const { return entry_; }

    int32_t BlockSize() const override { return int32_t(Signed().blockSize); }
    bool Holds(int64_t index, const uint8_t* bytes, size_t length) override {
        // A delta's base block, found signed on the memory before the run: its running
        // digest tells it is still those bytes without hashing it a second time.
        uint64_t seen = 0;
        if (DeltaBaseDigest(entry_, index, &seen)) {
            RunningDigest d;
            d.Add(bytes, length);
            return d.Value() == seen;
        }
        // A raw block held from the check is its own digest's bytes: compared, not hashed.
        const uint8_t* held = HeldStored(index);
        if (held != nullptr && stored_[size_t(index)] == length &&
            std::memcmp(pkgsig::StoredDigest(Signed(), entry_, index),
                        pkgsig::BlockDigest(Signed(), entry_, index), pkgsig::kDigestSize) == 0)
            return std::memcmp(bytes, held, length) == 0;
        return pkgsig::BlockAsSigned(Signed(), entry_, index, bytes, length);
    }
    const uint8_t* HeldStored(int64_t index) override {
        if (index < 0 || size_t(index) >= stored_.size()) return nullptr;
        return g_keep.Held(at_[size_t(index)], stored_[size_t(index)]);
    }
    bool ExpandStored(int64_t index, pkgblk::Expander& expander, const uint8_t* stored,
                      uint32_t storedLength, uint8_t* out, size_t length) override {
        // The held bytes were found as signed by the check, and memory does not change them.
        if (stored != nullptr && stored == HeldStored(index) &&
            storedLength == stored_[size_t(index)])
            return expander.Expand(stored, storedLength, out, length);
        return pkgsig::ExpandAsSigned(Signed(), entry_, index, expander, stored, storedLength, out,
                                      length);
    }
    // A section whose blocks are made from the device's bytes: its write order, each block's
    // sources and written sectors, and its frames expanded against the sources once found as
    // signed.
    int64_t WriteOrderAt(int64_t k) override { return pkgsig::WriteOrderAt(Signed(), entry_, k); }
    bool BlockSources(int64_t index, std::vector<pkgsig::SourceRange>* ranges) override {
        return pkgsig::BlockSources(Signed(), entry_, index, ranges);
    }
    const uint8_t* WrittenMap(int64_t index) override {
        return pkgsig::WrittenMap(Signed(), entry_, index);
    }
    bool ExpandSourced(int64_t index, pkgblk::Expander& expander, const uint8_t* stored,
                       uint32_t storedLength, const uint8_t* prefix, size_t prefixLength,
                       uint8_t* out, size_t length) override {
        // Held bytes were found as signed by the check; the card's are found so again.
        const bool found = (stored != nullptr && stored == HeldStored(index) &&
                            storedLength == stored_[size_t(index)]) ||
                           pkgsig::StoredAsSigned(Signed(), entry_, index, stored, storedLength);
        return found &&
               expander.ExpandAgainst(prefix, prefixLength, stored, storedLength, out, length);
    }
    bool StoredBlock(int64_t index, uint32_t* storedLength, int64_t* fileOffset) override {
        if (index < 0 || size_t(index) >= stored_.size()) return false;
        *storedLength = stored_[size_t(index)];
        *fileOffset = at_[size_t(index)];
        return true;
    }

private:
    const pkgsig::ManifestEntry* entry_ = nullptr;
    std::vector<uint32_t> stored_;
    std::vector<int64_t> at_;
};
SignedSection g_section;
// The check found the card failing, not the package wrong.
bool g_unreadable = false;

}  // namespace

int CheckPackageSignature(const char* updateFile) {
    pkgsig::SignatureInfo* read = BeginCheck();
    g_keep.Reset();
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
        pkgsig::VerifyPackage(stream, g_trustedKeys, g_trustedKeyCount, read, rooms, &g_keep);
    std::fclose(stream);
    if (rc == res::kOk)
        g_keep.Seal();
    else
        g_keep.Reset();
    switch (rc) {
        case res::kOk: {
            char id[2 * pkgsig::kKeyIdSize + 1];
            pkgsig::FormatKeyId(read->keyId, id);
            std::printf("Signature good: key %s\n", id);
            CheckedGood();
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
            std::printf("Image too large: %s. Nothing is written.\n", read->reason);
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

int SignatureBeforeWrite(BuiltinInfoGetter* memory, ModuleKind kind, int32_t offset, int32_t size,
                         int32_t version) {
    if (g_trustedKeyCount == 0) return res::kOk;
    // With keys built in nothing is written that a good signature does not cover (the view of a
    // package not checked good names no section).
    const pkgsig::ManifestEntry* e = pkgsig::FindSection(Signed(), offset, kind);
    ModuleKind signedKind;
    if (e == nullptr || !pkgsig::KindOfTag(e->tag, &signedKind) || signedKind != kind ||
        e->size.i32() != size || e->version.i32() != version)
        return PackageChanged();
    g_section.Set(e);
    memory->SetImageCheck(&g_section);
    return res::kOk;
}

int SignatureAfterWrite(BuiltinInfoGetter* memory, int writerResult) {
    if (g_trustedKeyCount == 0) return writerResult;
    memory->SetImageCheck(nullptr);
    g_section.Set(nullptr);
    if (writerResult == res::kBaseMissing) {
        // Checked before the run, then gone: the memory changed under the update.
        std::puts("The memory no longer holds a block this delta package leaves out.");
        epd_display("Error: Delta package for another base!\n");
    }
    return writerResult == res::kChangedDuringRun ? PackageChanged() : writerResult;
}

void PrintTrustedKeys() {
    if (g_trustedKeyCount == 0) return;
    std::fputs("Trusted keys:", stdout);
    for (size_t i = 0; i < g_trustedKeyCount; ++i) {
        char id[2 * pkgsig::kKeyIdSize + 1];
        pkgsig::FormatKeyId(pkgsig::KeyIdOf(g_trustedKeys[i]), id);
        // The comma goes before each id but the first, so two keys print as "Trusted keys: A, B".
        std::printf("%s %s", i == 0 ? "" : ",", id);
    }
    std::fputs("\n", stdout);
}
