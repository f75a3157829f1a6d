// The check of a signed package: the signature over the block, then every byte it covers,
// reading the package once.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sodium.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "package/block_codec.h"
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

// Blocks checked side by side: each of L lanes takes every L-th block of the sections in
// file order, reads it by position from the stream's descriptor and hashes it against its
// signed digest, on a thread of its own and without waiting for the others. The check's time
// is then about that of reading the package, not of hashing it, where there are processors
// to spare; on one processor the hashing still goes on while a read waits for the medium. A
// stream without a descriptor is checked by the calling thread alone.
constexpr int kMaxLanes = 8;

int LanesHere() {
    // The processors this process may run on: a run pinned to a few of them gets no more lanes
    // than it has processors.
    cpu_set_t set;
    CPU_ZERO(&set);
    const long usable = sched_getaffinity(0, sizeof set, &set) == 0 ? long(CPU_COUNT(&set))
                                                                    : sysconf(_SC_NPROCESSORS_ONLN);
    return usable < 2 ? 2 : usable > kMaxLanes ? kMaxLanes : int(usable);
}

// Reads `length` bytes from byte `at` of the file; *failed tells a medium that failed the
// read from a file that ended early.
bool ReadFully(int fd, int64_t at, uint8_t* out, size_t length, bool* failed) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = pread(fd, out + done, length - done, off_t(at + int64_t(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) *failed = true;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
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

// What went wrong with a block.
enum class Fault { kNone, kRead, kReadFailed, kDigest, kData, kStored, kExpand };

struct DataCheck {
    DataCheck(FILE* s, SignatureInfo* i)
        : stream(s), fd(fileno(s)), info(i), oem(LastOEMEntry(*i)) {
        pthread_mutex_init(&mutex, nullptr);
    }
    ~DataCheck() { pthread_mutex_destroy(&mutex); }
    DataCheck(const DataCheck&) = delete;
    DataCheck& operator=(const DataCheck&) = delete;

    FILE* stream;
    int fd;  // -1: read through the stream
    SignatureInfo* info;
    int32_t oem;
    int lanes = 1;
    // The first block (counted over all sections in file order) found wrong so far, and how:
    // lanes leave the blocks after it alone.
    std::atomic<int64_t> firstFault{INT64_MAX};
    // Images stored block by block: each block's stored length and where it lies, over all
    // sections in file order, each section's blocks in the order they lie in the file (empty
    // for a package with its images as they are).
    std::vector<uint32_t> storedLength;
    std::vector<int64_t> storedAt;
    pthread_mutex_t mutex;
    Fault fault = Fault::kNone;
    int32_t faultSection = 0;
    int64_t faultIndex = 0;

    void Found(int64_t block, int32_t section, int64_t index, Fault what) {
        pthread_mutex_lock(&mutex);
        if (block < firstFault.load()) {
            firstFault.store(block);
            fault = what;
            faultSection = section;
            faultIndex = index;
        }
        pthread_mutex_unlock(&mutex);
    }
};

struct Lane {
    DataCheck* check = nullptr;
    int number = 0;
    uint8_t* bytes = nullptr;   // a block's room
    uint8_t* stored = nullptr;  // a stored block's room (images stored block by block)
    std::unique_ptr<pkgblk::Expander> expander;  // made for the OEM info stored block by block
    bool threaded = false;
    pthread_t thread;
};

// Every L-th block from the lane's number on, each read and hashed once: a stored block as it
// lies in the file, against the digest of its stored bytes, a frame looked at by its heads and
// not expanded. The OEM info bytes the run compares are kept from this same read, so that they
// are the bytes found as signed (a frame of them expanded once its stored bytes are).
void* CheckLane(void* context) {
    Lane& lane = *static_cast<Lane*>(context);
    DataCheck& c = *lane.check;
    SignatureInfo& info = *c.info;
    int64_t block = 0;  // over all sections
    for (int32_t i = 0; i < info.sectionCount; ++i) {
        const ManifestEntry& e = info.sections[i];
        const int64_t size = e.size.i32();
        // In file order: a section made from the device's bytes lies in its write order.
        for (int64_t k = 0; k * info.blockSize < size; ++k, ++block) {
            if (block % c.lanes != lane.number) continue;
            if (block > c.firstFault.load()) return nullptr;
            const int64_t index = HasSources(info) ? WriteOrderAt(info, &e, k) : k;
            const int64_t from = index * info.blockSize;
            const size_t length = size_t(std::min<int64_t>(info.blockSize, size - from));
            // A stored block is read as it is stored and expanded; a left-out one is not in the
            // package (the updater finds it on the memory, with this digest).
            const bool stored = !c.storedLength.empty();
            if (stored && c.storedLength[size_t(block)] == 0) continue;
            const size_t take = stored ? c.storedLength[size_t(block)] : length;
            const int64_t at =
                stored ? c.storedAt[size_t(block)] : int64_t(e.dataOffset.i32()) + from;
            uint8_t* into = stored ? lane.stored : lane.bytes;
            bool failed = false;
            const bool read = c.fd >= 0 ? ReadFully(c.fd, at, into, take, &failed)
                                        : ReadAt(c.stream, at, into, take);
            const bool frame = stored && take != length;
            const bool keep = i == c.oem && info.oemHeld;
            const uint8_t* want =
                stored ? StoredDigest(info, &e, index) : BlockDigest(info, &e, index);
            uint8_t digest[kDigestSize];
            Fault fault = Fault::kNone;
            if (!read)
                fault = failed || (c.fd < 0 && std::ferror(c.stream)) ? Fault::kReadFailed
                                                                      : Fault::kRead;
            else if (!DigestOf(into, take, digest))
                fault = Fault::kDigest;
            else if (sodium_memcmp(digest, want, kDigestSize) != 0)
                fault = frame ? Fault::kStored : Fault::kData;
            else if (frame && !pkgblk::IsFrameOf(into, take, length))
                fault = Fault::kExpand;
            else if (frame && keep &&
                     !(lane.expander->Expand(into, take, lane.bytes, length) &&
                       BlockAsSigned(info, &e, index, lane.bytes, length)))
                fault = Fault::kExpand;
            if (fault != Fault::kNone) {
                c.Found(block, i, index, fault);
                return nullptr;
            }
            if (keep) std::memcpy(info.oemData + from, frame ? lane.bytes : into, length);
        }
    }
    return nullptr;
}

// Every block of every section against its signed digest.
int CompareData(FILE* stream, SignatureInfo* info, uint8_t* buffer, int lanes) {
    DataCheck c(stream, info);
    if (StoredAsBlocks(*info)) {
        for (int32_t i = 0; i < info->sectionCount; ++i) {
            const ManifestEntry& e = info->sections[i];
            for (int64_t k = 0; k < BlockCount(e.size.i32(), info->blockSize); ++k) {
                const int64_t b = HasSources(*info) ? WriteOrderAt(*info, &e, k) : k;
                uint32_t n = 0;
                int64_t at = 0;
                if (!StoredBlock(*info, &e, b, &n, &at))
                    return Refuse(info, res::kBadSignature, "the stored blocks cannot be found");
                c.storedLength.push_back(n);
                c.storedAt.push_back(at);
            }
        }
    }
    info->oemHeld = false;
    info->oemSize = 0;
    if (c.oem >= 0 && info->sections[c.oem].size.i32() <= kMaxHeldOEMBytes) {
        info->oemHeld = true;
        info->oemSize = info->sections[c.oem].size.i32();
    }
    if (c.fd >= 0) c.lanes = lanes;
    Lane lane[kMaxLanes];
    for (int k = 0; k < c.lanes; ++k) {
        lane[k].check = &c;
        lane[k].number = k;
        lane[k].bytes = buffer + size_t(2 * k) * info->blockSize;
        lane[k].stored = buffer + size_t(2 * k + 1) * info->blockSize;
        // Only the OEM info's held bytes are expanded here.
        if (c.storedLength.empty() || !info->oemHeld) continue;
        lane[k].expander.reset(new (std::nothrow) pkgblk::Expander());
        if (!lane[k].expander || !lane[k].expander->Ok())
            return Refuse(info, res::kBadSignature, "no memory to expand the stored blocks");
    }
    for (int k = 0; k < c.lanes; ++k) {
        lane[k].threaded =
            c.lanes > 1 && pthread_create(&lane[k].thread, nullptr, CheckLane, &lane[k]) == 0;
    }
    // A lane whose thread cannot be started is run by the calling thread; then every thread
    // is joined.
    for (int k = 0; k < c.lanes; ++k) {
        if (!lane[k].threaded) CheckLane(&lane[k]);
    }
    for (int k = 0; k < c.lanes; ++k) {
        if (lane[k].threaded) pthread_join(lane[k].thread, nullptr);
    }
    if (c.fault == Fault::kNone) return res::kOk;
    const ManifestEntry& e = info->sections[c.faultSection];
    char tag[5];
    plat::Printable(e.tag, sizeof e.tag, kReasonTag, tag, sizeof tag);
    switch (c.fault) {
        case Fault::kRead:
            return Refuse(info, res::kBadSignature, "section %d (%s at offset %d) cannot be read",
                          c.faultSection + 1, tag, e.dataOffset.i32());
        case Fault::kReadFailed:
            return Refuse(info, res::kPackageOpen,
                          "the medium fails to read section %d (%s at offset %d)",
                          c.faultSection + 1, tag, e.dataOffset.i32());
        case Fault::kDigest:
            return Refuse(info, res::kBadSignature, "the digest of a block cannot be made");
        case Fault::kStored:
            return Refuse(info, res::kBadSignature,
                          "the stored bytes of block %lld of section %d (%s at offset %d) are not "
                          "as signed",
                          static_cast<long long>(c.faultIndex), c.faultSection + 1, tag,
                          e.dataOffset.i32());
        case Fault::kExpand:
            return Refuse(info, res::kBadSignature,
                          "block %lld of section %d (%s at offset %d) is not a stored block of "
                          "its length",
                          static_cast<long long>(c.faultIndex), c.faultSection + 1, tag,
                          e.dataOffset.i32());
        default:
            return Refuse(info, res::kBadSignature,
                          "the data of section %d (%s at offset %d) is not as signed (block %lld)",
                          c.faultSection + 1, tag, e.dataOffset.i32(),
                          static_cast<long long>(c.faultIndex));
    }
}

// The image of each kind the reader takes (the last section of the kind) within its region.
int CompareRooms(SignatureInfo* info, const uint64_t* rooms) {
    for (int k = 0; rooms != nullptr && k < kModuleKindCount; ++k) {
        const ManifestEntry* last = nullptr;
        for (int32_t i = 0; i < info->sectionCount; ++i) {
            ModuleKind kind;
            if (KindOfTag(info->sections[i].tag, &kind) && static_cast<int>(kind) == k)
                last = &info->sections[i];
        }
        if (last != nullptr && uint64_t(last->size.i32()) > rooms[k])
            return Refuse(info, res::kImageTooLarge, "%s is %d bytes, its region holds %llu",
                          KindInfo(static_cast<ModuleKind>(k)).tag, last->size.i32(),
                          static_cast<unsigned long long>(rooms[k]));
    }
    return res::kOk;
}

int VerifyOpened(FILE* stream, const PublicKey* keys, size_t keyCount, SignatureInfo* info,
                 const uint64_t* rooms) {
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
    // An image its region cannot hold is refused before a byte of it is read.
    if ((rc = CompareRooms(info, rooms)) != res::kOk) return rc;

    std::unique_ptr<Walked> walked(new (std::nothrow) Walked());
    const int lanes = LanesHere();
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow)
                                          uint8_t[size_t(2 * lanes) * info->blockSize]);
    if (!walked || !buffer) return Refuse(info, code, "no memory to check the package");
    // Images stored block by block have no section table in the file: the block's structure,
    // checked against the guard and the stored blocks' places, stands for it.
    if (!StoredAsBlocks(*info)) {
        if (!WalkSections(stream, walked.get(), info->reason, sizeof(info->reason))) return code;
        if ((rc = CompareTable(*walked, info)) != res::kOk) return rc;
    }
    if ((rc = CompareLists(info)) != res::kOk) return rc;
    if ((rc = CompareData(stream, info, buffer.get(), lanes)) != res::kOk) return rc;
    info->reason[0] = '\0';
    return res::kOk;
}

}  // namespace

int VerifyPackage(FILE* stream, const PublicKey* keys, size_t keyCount, SignatureInfo* info,
                  const uint64_t* rooms) {
    const int rc = VerifyOpened(stream, keys, keyCount, info, rooms);
    // A medium that failed a read says nothing about the package: whatever the check made of
    // the bytes it did get, the package could not be read.
    if (rc != res::kOk && rc != res::kPackageOpen && std::ferror(stream))
        return Refuse(info, res::kPackageOpen, "the medium fails to read it");
    return rc;
}

int VerifyPackageFile(const char* path, const PublicKey* keys, size_t keyCount, SignatureInfo* info,
                      const uint64_t* rooms) {
    info->Reset();
    FILE* stream = std::fopen(path, "rb");
    if (stream == nullptr) return Refuse(info, res::kPackageOpen, "cannot be opened");
    // One pass from the front: let the system read ahead.
    posix_fadvise(fileno(stream), 0, 0, POSIX_FADV_SEQUENTIAL);
    const int rc = VerifyPackage(stream, keys, keyCount, info, rooms);
    std::fclose(stream);
    return rc;
}

}  // namespace pkgsig
