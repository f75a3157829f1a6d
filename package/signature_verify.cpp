// The check of a signed package: the signature over the block, then every byte it covers,
// reading the package once.
#include <fcntl.h>
#include <sodium.h>
#include <sys/types.h>

#include <cstring>
#include <memory>
#include <new>

#include "package/signature.h"
#include "package/signature_internal.h"
#include "platform/results.h"

namespace pkgsig {

using namespace detail;

namespace {

static_assert(crypto_sign_ed25519_BYTES == kSignatureSize, "signature size");

// The table the reader walks must be the manifest, entry by entry.
int CompareTable(const Walked& walked, SignatureInfo* info) {
    const int code = res::kBadSignature;
    if (walked.tooMany || walked.count != info->sectionCount)
        return Refuse(info, code, "the package has %s%d sections, the manifest %d",
                      walked.tooMany ? "more than " : "", walked.count, info->sectionCount);
    for (int32_t i = 0; i < info->sectionCount; ++i) {
        const ManifestEntry& want = info->sections[i];
        const ManifestEntry& got = walked.sections[i];
        char tag[5];
        plat::Printable(got.tag, sizeof got.tag, kReasonTag, tag, sizeof tag);
        if (std::memcmp(want.tag, got.tag, sizeof(got.tag)) != 0 ||
            want.version.u32() != got.version.u32() || want.size.u32() != got.size.u32() ||
            want.dataOffset.u32() != got.dataOffset.u32())
            return Refuse(info, code,
                          "section %d (%s at offset %d) differs from the manifest's entry", i + 1,
                          tag, got.dataOffset.i32());
    }
    return res::kOk;
}

// Each entry's digest is the digest of its section's digest list.
int CompareLists(SignatureInfo* info) {
    for (int32_t i = 0; i < info->sectionCount; ++i) {
        const ManifestEntry& e = info->sections[i];
        const int64_t blocks = BlockCount(e.size.i32(), info->blockSize);
        uint8_t digest[kDigestSize];
        char tag[5];
        plat::Printable(e.tag, sizeof e.tag, kReasonTag, tag, sizeof tag);
        if (!DigestOf(info->block + info->firstDigest[i], size_t(blocks) * kDigestSize, digest))
            return Refuse(info, res::kBadSignature, "the digest of a block list cannot be made");
        if (sodium_memcmp(digest, e.digest, kDigestSize) != 0)
            return Refuse(info, res::kBadSignature,
                          "the block list of section %d (%s at offset %d) is not its entry's",
                          i + 1, tag, e.dataOffset.i32());
    }
    return res::kOk;
}

// Every block of every section against its signed digest, each block read and hashed once.
int CompareData(FILE* stream, SignatureInfo* info, uint8_t* buffer) {
    const int code = res::kBadSignature;
    for (int32_t i = 0; i < info->sectionCount; ++i) {
        const ManifestEntry& e = info->sections[i];
        char tag[5];
        plat::Printable(e.tag, sizeof e.tag, kReasonTag, tag, sizeof tag);
        int64_t left = e.size.i32();
        if (fseeko(stream, static_cast<off_t>(e.dataOffset.i32()), SEEK_SET) != 0)
            return Refuse(info, code, "section %d (%s at offset %d) cannot be read", i + 1, tag,
                          e.dataOffset.i32());
        for (int64_t b = 0; left > 0; ++b) {
            const size_t want = left < int64_t(info->blockSize) ? size_t(left) : info->blockSize;
            uint8_t digest[kDigestSize];
            if (std::fread(buffer, 1, want, stream) != want)
                return Refuse(info, code, "section %d (%s at offset %d) cannot be read", i + 1, tag,
                              e.dataOffset.i32());
            if (!DigestOf(buffer, want, digest))
                return Refuse(info, code, "the digest of a block cannot be made");
            if (sodium_memcmp(digest, BlockDigest(*info, &e, b), kDigestSize) != 0)
                return Refuse(info, code,
                              "the data of section %d (%s at offset %d) is not as signed (block "
                              "%lld)",
                              i + 1, tag, e.dataOffset.i32(), static_cast<long long>(b));
            left -= int64_t(want);
        }
    }
    return res::kOk;
}

}  // namespace

int VerifyPackage(FILE* stream, const PublicKey* keys, size_t keyCount, SignatureInfo* info) {
    if (!InitCrypto()) {
        info->Reset();
        return Refuse(info, res::kBadSignature, "the cryptography library cannot be initialised");
    }
    int rc = ReadSignatureBlock(stream, info);
    if (rc != res::kOk) return rc;

    char id[2 * kKeyIdSize + 1];
    FormatKeyId(info->keyId, id);
    const PublicKey* key = nullptr;
    for (size_t i = 0; i < keyCount && key == nullptr; ++i) {
        if (std::memcmp(KeyIdOf(keys[i]).bytes, info->keyId.bytes, kKeyIdSize) == 0) key = &keys[i];
    }
    if (key == nullptr)
        return Refuse(info, res::kUnknownKey, "signed by key %s, which is not trusted", id);

    const int64_t signedLength = info->blockLength - int64_t(kSignatureSize);
    if (crypto_sign_ed25519_verify_detached(info->block + signedLength, info->block,
                                            static_cast<unsigned long long>(signedLength),
                                            key->bytes) != 0)
        return Refuse(info, res::kBadSignature, "the signature of key %s does not match", id);

    // The signature is good: now every byte it covers must be as signed.
    const int code = res::kBadSignature;
    const int64_t fileLength = FileLength(stream);
    if (fileLength != info->packageLength)
        return Refuse(info, code, "the package is %lld bytes, %lld were signed",
                      static_cast<long long>(fileLength),
                      static_cast<long long>(info->packageLength));
    const BlockHead* head = reinterpret_cast<const BlockHead*>(info->block);
    uint8_t body[sizeof(head->headerBody)];
    if (!ReadAt(stream, 0, body, sizeof(body)) ||
        std::memcmp(body, head->headerBody, sizeof(body)) != 0)
        return Refuse(info, code, "the header differs from the signed one");

    std::unique_ptr<Walked> walked(new (std::nothrow) Walked());
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[info->blockSize]);
    if (!walked || !buffer) return Refuse(info, code, "no memory to check the package");
    if (!WalkSections(stream, walked.get(), info->reason, sizeof(info->reason))) return code;
    if ((rc = CompareTable(*walked, info)) != res::kOk) return rc;
    if ((rc = CompareLists(info)) != res::kOk) return rc;
    if ((rc = CompareData(stream, info, buffer.get())) != res::kOk) return rc;
    info->reason[0] = '\0';
    return res::kOk;
}

int VerifyPackageFile(const char* path, const PublicKey* keys, size_t keyCount,
                      SignatureInfo* info) {
    info->Reset();
    FILE* stream = std::fopen(path, "rb");
    if (stream == nullptr) return Refuse(info, res::kPackageOpen, "cannot be opened");
    // One pass from the front: let the system read ahead.
    posix_fadvise(fileno(stream), 0, 0, POSIX_FADV_SEQUENTIAL);
    const int rc = VerifyPackage(stream, keys, keyCount, info);
    std::fclose(stream);
    return rc;
}

}  // namespace pkgsig
