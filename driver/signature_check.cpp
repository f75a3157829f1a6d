#include "driver/signature_check.h"

#include <cstdio>
#include <cstring>

#include "display/eink.h"
#include "driver/updater.h"
#include "platform/platform.h"
#include "platform/results.h"
#include "storage/builtin_info.h"

namespace {

// What the check found good, kept for comparing the bytes as they are written.
pkgsig::SignatureInfo g_signed;
bool g_checked = false;

// The section being written, cut into the signed digest blocks as its bytes go by.
struct Writing {
    pkgsig::Digest digest;  // of the block being written
    uint32_t inBlock = 0;
    int64_t block = 0;
    bool differs = false;
    const pkgsig::ManifestEntry* entry = nullptr;
};
Writing g_writing;

void EndBlock(Writing* w) {
    uint8_t digest[pkgsig::kDigestSize];
    const uint8_t* want = pkgsig::BlockDigest(g_signed, w->entry, w->block++);
    if (!w->digest.Final(digest) || want == nullptr || std::memcmp(digest, want, sizeof(digest)))
        w->differs = true;
    w->digest = pkgsig::Digest();
    w->inBlock = 0;
}

void Digest(void* context, const uint8_t* bytes, size_t length) {
    Writing* w = static_cast<Writing*>(context);
    while (length > 0) {
        size_t take = g_signed.blockSize - w->inBlock;
        if (take > length) take = length;
        if (!w->digest.Update(bytes, take)) w->differs = true;
        w->inBlock += uint32_t(take);
        bytes += take;
        length -= take;
        if (w->inBlock == g_signed.blockSize) EndBlock(w);
    }
}

int Changed() {
    std::puts("Package changed during the update!");
    epd_display("Error: Package changed during the update!\n");
    return res::kChangedDuringRun;
}

}  // namespace

int CheckPackageSignature(const char* updateFile) {
    if (g_trustedKeyCount == 0) return res::kOk;
    // A package that is not there to be checked is not let through: it may be there by the
    // time the images are written.
    FILE* stream = plat::FOpen(updateFile, "rb");
    if (stream == nullptr) {
        std::puts("Package refused: it cannot be opened to check its signature.");
        return res::kPackageOpen;
    }
    const int rc = pkgsig::VerifyPackage(stream, g_trustedKeys, g_trustedKeyCount, &g_signed);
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
            epd_display("Error: Package cannot be opened!\n");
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
    const pkgsig::ManifestEntry* e = pkgsig::FindSection(g_signed, offset);
    ModuleKind signedKind;
    if (e == nullptr || !pkgsig::KindOfTag(e->tag, &signedKind) || signedKind != kind ||
        e->size.i32() != size || e->version.i32() != version)
        return Changed();
    g_writing = Writing();
    g_writing.entry = e;
    g_builtinInfo->SetChunkObserver(Digest, &g_writing);
    return res::kOk;
}

int SignatureAfterWrite() {
    if (g_trustedKeyCount == 0) return res::kOk;
    if (!g_checked) return Changed();
    g_builtinInfo->SetChunkObserver(nullptr, nullptr);
    if (g_writing.entry == nullptr) return Changed();
    if (g_writing.inBlock > 0) EndBlock(&g_writing);
    if (g_writing.differs ||
        g_writing.block != pkgsig::BlockCount(g_writing.entry->size.i32(), g_signed.blockSize))
        return Changed();
    g_writing.entry = nullptr;
    return res::kOk;
}

bool KeysBuiltIn() {
    return g_trustedKeyCount > 0;
}

const pkgsig::SignatureInfo* CheckedSignature() {
    static const pkgsig::SignatureInfo kNothingChecked;
    if (!KeysBuiltIn()) return nullptr;
    return g_checked ? &g_signed : &kNothingChecked;
}
