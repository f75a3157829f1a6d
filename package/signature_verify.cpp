// The check of a signed package: the signature over the block, then every byte it covers,
// reading the package once.
#include <fcntl.h>
#include <pthread.h>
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

// Blocks hashed side by side: the reads stay in file order on this thread, and each block
// read is hashed by a thread of its own while the next one is read. The check's time is then
// about that of reading the package, not of hashing it, where there are processors to spare.
constexpr int kLanes = 4;

struct Lane {
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    uint8_t digest[kDigestSize];
    bool ok = false;
    bool threaded = false;
    pthread_t thread;
};

void* HashLane(void* context) {
    Lane* lane = static_cast<Lane*>(context);
    lane->ok = DigestOf(lane->bytes, lane->length, lane->digest);
    return nullptr;
}

// The manifest's last OEM info entry (the one the reader records), or -1.
int32_t LastOEMEntry(const SignatureInfo& info) {
    int32_t last = -1;
    for (int32_t i = 0; i < info.sectionCount; ++i) {
        ModuleKind kind;
        if (KindOfTag(info.sections[i].tag, &kind) && kind == ModuleKind::kOEMInfo) last = i;
    }
    return last;
}

// Every block of every section against its signed digest, each block read and hashed once.
// `buffer` holds kLanes blocks. The OEM info bytes the run compares are kept from this same
// read, so that they are the bytes found as signed.
int CompareData(FILE* stream, SignatureInfo* info, uint8_t* buffer) {
    const int code = res::kBadSignature;
    const int32_t oem = LastOEMEntry(*info);
    info->oemHeld = false;
    info->oemSize = 0;
    if (oem >= 0 && info->sections[oem].size.i32() <= kMaxHeldOEMBytes) {
        info->oemHeld = true;
        info->oemSize = info->sections[oem].size.i32();
    }
    for (int32_t i = 0; i < info->sectionCount; ++i) {
        const ManifestEntry& e = info->sections[i];
        char tag[5];
        plat::Printable(e.tag, sizeof e.tag, kReasonTag, tag, sizeof tag);
        int64_t left = e.size.i32();
        if (fseeko(stream, static_cast<off_t>(e.dataOffset.i32()), SEEK_SET) != 0)
            return Refuse(info, code, "section %d (%s at offset %d) cannot be read", i + 1, tag,
                          e.dataOffset.i32());
        for (int64_t first = 0; left > 0; first += kLanes) {
            Lane lanes[kLanes];
            int used = 0;
            bool read = true;
            for (; used < kLanes && left > 0 && read; ++used) {
                Lane& lane = lanes[used];
                lane.length = left < int64_t(info->blockSize) ? size_t(left) : info->blockSize;
                lane.bytes = buffer + size_t(used) * info->blockSize;
                read = std::fread(const_cast<uint8_t*>(lane.bytes), 1, lane.length, stream) ==
                       lane.length;
                if (read && i == oem && info->oemHeld) {
                    const int64_t from = e.size.i32() - left;
                    std::memcpy(info->oemData + from, lane.bytes, lane.length);
                }
                left -= int64_t(lane.length);
                // The last block of a round is hashed here; so is any a thread cannot take.
                const bool last = used == kLanes - 1 || left <= 0 || !read;
                lane.threaded =
                    read && !last && pthread_create(&lane.thread, nullptr, HashLane, &lane) == 0;
                if (read && !lane.threaded) HashLane(&lane);
            }
            for (int k = 0; k < used; ++k) {
                if (lanes[k].threaded) pthread_join(lanes[k].thread, nullptr);
            }
            if (!read)
                return Refuse(info, code, "section %d (%s at offset %d) cannot be read", i + 1, tag,
                              e.dataOffset.i32());
            for (int k = 0; k < used; ++k) {
                if (!lanes[k].ok) return Refuse(info, code, "the digest of a block cannot be made");
                if (sodium_memcmp(lanes[k].digest, BlockDigest(*info, &e, first + k),
                                  kDigestSize) != 0)
                    return Refuse(info, code,
                                  "the data of section %d (%s at offset %d) is not as signed "
                                  "(block %lld)",
                                  i + 1, tag, e.dataOffset.i32(),
                                  static_cast<long long>(first + k));
            }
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
    // At the same place in every format.
    const uint8_t* signedBody = info->block + offsetof(BlockHead, headerBody);
    uint8_t body[sizeof(BlockHead::headerBody)];
    if (!ReadAt(stream, 0, body, sizeof(body)) || std::memcmp(body, signedBody, sizeof(body)) != 0)
        return Refuse(info, code, "the header differs from the signed one");

    std::unique_ptr<Walked> walked(new (std::nothrow) Walked());
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size_t(kLanes) * info->blockSize]);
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
