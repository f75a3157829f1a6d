// The check of a signed package: the signature over the block, then every byte it covers,
// reading the package once.
#include <fcntl.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/types.h>
#include <unistd.h>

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
// read is hashed by a lane of its own while the next ones are read, the lanes taken in turn.
// The check's time is then about that of reading the package, not of hashing it, where
// there are processors to spare; on one processor the hashing still goes on while a read
// waits for the medium.
constexpr int kMaxLanes = 8;

int LanesHere() {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online < 2 ? 2 : online > kMaxLanes ? kMaxLanes : int(online);
}

class Lanes {
public:
    enum class State { kIdle, kFull, kHashing, kHashed };
    struct Lane {
        uint8_t* bytes = nullptr;
        size_t length = 0;
        int32_t section = 0;
        int64_t index = 0;  // of the block in its section
        uint8_t digest[kDigestSize];
        bool ok = false;
        State state = State::kIdle;
        bool threaded = false;
        pthread_t thread;
        pthread_cond_t full;
        Lanes* owner = nullptr;
    };

    // `buffer` holds `count` blocks of `blockSize` bytes, a lane's each.
    Lanes(uint8_t* buffer, int count, uint32_t blockSize) : count_(count) {
        pthread_mutex_init(&mutex_, nullptr);
        pthread_cond_init(&hashed_, nullptr);
        for (int i = 0; i < count_; ++i) {
            Lane& l = lanes_[i];
            l.bytes = buffer + size_t(i) * blockSize;
            l.owner = this;
            pthread_cond_init(&l.full, nullptr);
            // A lane whose thread cannot be started is hashed by the calling thread.
            l.threaded = pthread_create(&l.thread, nullptr, Work, &l) == 0;
        }
    }
    // Every lane's thread ends (after the block it holds) and is joined, on every path.
    ~Lanes() {
        pthread_mutex_lock(&mutex_);
        stopping_ = true;
        for (int i = 0; i < count_; ++i) pthread_cond_signal(&lanes_[i].full);
        pthread_mutex_unlock(&mutex_);
        for (int i = 0; i < count_; ++i) {
            if (lanes_[i].threaded) pthread_join(lanes_[i].thread, nullptr);
            pthread_cond_destroy(&lanes_[i].full);
        }
        pthread_cond_destroy(&hashed_);
        pthread_mutex_destroy(&mutex_);
    }
    Lanes(const Lanes&) = delete;
    Lanes& operator=(const Lanes&) = delete;

    int Count() const { return count_; }
    // The lane, once the block it held is hashed: it is then the caller's to compare.
    Lane& Wait(int i) {
        Lane& l = lanes_[i];
        pthread_mutex_lock(&mutex_);
        while (l.state == State::kFull || l.state == State::kHashing)
            pthread_cond_wait(&hashed_, &mutex_);
        pthread_mutex_unlock(&mutex_);
        return l;
    }
    // The lane's bytes are read: hash them.
    void Hash(Lane& l) {
        if (!l.threaded) {
            l.ok = DigestOf(l.bytes, l.length, l.digest);
            l.state = State::kHashed;
            return;
        }
        pthread_mutex_lock(&mutex_);
        l.state = State::kFull;
        pthread_cond_signal(&l.full);
        pthread_mutex_unlock(&mutex_);
    }

private:
    static void* Work(void* context) {
        Lane& l = *static_cast<Lane*>(context);
        Lanes& lanes = *l.owner;
        pthread_mutex_lock(&lanes.mutex_);
        for (;;) {
            while (l.state != State::kFull && !lanes.stopping_)
                pthread_cond_wait(&l.full, &lanes.mutex_);
            if (l.state != State::kFull) break;
            l.state = State::kHashing;
            pthread_mutex_unlock(&lanes.mutex_);
            const bool ok = DigestOf(l.bytes, l.length, l.digest);
            pthread_mutex_lock(&lanes.mutex_);
            l.ok = ok;
            l.state = State::kHashed;
            pthread_cond_broadcast(&lanes.hashed_);
        }
        pthread_mutex_unlock(&lanes.mutex_);
        return nullptr;
    }

    int count_;
    Lane lanes_[kMaxLanes];
    pthread_mutex_t mutex_;
    pthread_cond_t hashed_;
    bool stopping_ = false;
};

// The manifest's last OEM info entry (the one the reader records), or -1.
int32_t LastOEMEntry(const SignatureInfo& info) {
    int32_t last = -1;
    for (int32_t i = 0; i < info.sectionCount; ++i) {
        ModuleKind kind;
        if (KindOfTag(info.sections[i].tag, &kind) && kind == ModuleKind::kOEMInfo) last = i;
    }
    return last;
}

// The block a lane hashed against its signed digest; the lane is idle again.
int CompareLane(Lanes::Lane& lane, SignatureInfo* info) {
    if (lane.state != Lanes::State::kHashed) return res::kOk;  // never used
    lane.state = Lanes::State::kIdle;
    const ManifestEntry& e = info->sections[lane.section];
    if (!lane.ok) return Refuse(info, res::kBadSignature, "the digest of a block cannot be made");
    if (sodium_memcmp(lane.digest, BlockDigest(*info, &e, lane.index), kDigestSize) != 0) {
        char tag[5];
        plat::Printable(e.tag, sizeof e.tag, kReasonTag, tag, sizeof tag);
        return Refuse(info, res::kBadSignature,
                      "the data of section %d (%s at offset %d) is not as signed (block %lld)",
                      lane.section + 1, tag, e.dataOffset.i32(),
                      static_cast<long long>(lane.index));
    }
    return res::kOk;
}

// Every block of every section against its signed digest, each block read and hashed once.
// The OEM info bytes the run compares are kept from this same read, so that they are the
// bytes found as signed.
int CompareData(FILE* stream, SignatureInfo* info, Lanes& lanes) {
    const int code = res::kBadSignature;
    const int32_t oem = LastOEMEntry(*info);
    info->oemHeld = false;
    info->oemSize = 0;
    if (oem >= 0 && info->sections[oem].size.i32() <= kMaxHeldOEMBytes) {
        info->oemHeld = true;
        info->oemSize = info->sections[oem].size.i32();
    }
    int next = 0;  // the lane the next block goes to
    for (int32_t i = 0; i < info->sectionCount; ++i) {
        const ManifestEntry& e = info->sections[i];
        char tag[5];
        plat::Printable(e.tag, sizeof e.tag, kReasonTag, tag, sizeof tag);
        if (fseeko(stream, static_cast<off_t>(e.dataOffset.i32()), SEEK_SET) != 0)
            return Refuse(info, code, "section %d (%s at offset %d) cannot be read", i + 1, tag,
                          e.dataOffset.i32());
        int64_t left = e.size.i32();
        for (int64_t index = 0; left > 0; ++index) {
            Lanes::Lane& lane = lanes.Wait(next);
            int rc = CompareLane(lane, info);
            if (rc != res::kOk) return rc;
            next = (next + 1) % lanes.Count();
            lane.length = left < int64_t(info->blockSize) ? size_t(left) : info->blockSize;
            lane.section = i;
            lane.index = index;
            if (std::fread(lane.bytes, 1, lane.length, stream) != lane.length)
                return Refuse(info, code, "section %d (%s at offset %d) cannot be read", i + 1, tag,
                              e.dataOffset.i32());
            if (i == oem && info->oemHeld)
                std::memcpy(info->oemData + (e.size.i32() - left), lane.bytes, lane.length);
            left -= int64_t(lane.length);
            lanes.Hash(lane);
        }
    }
    // The blocks still in the lanes, in the order they were read.
    for (int k = 0; k < lanes.Count(); ++k) {
        const int rc = CompareLane(lanes.Wait((next + k) % lanes.Count()), info);
        if (rc != res::kOk) return rc;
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
    const int lanes = LanesHere();
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size_t(lanes) * info->blockSize]);
    if (!walked || !buffer) return Refuse(info, code, "no memory to check the package");
    if (!WalkSections(stream, walked.get(), info->reason, sizeof(info->reason))) return code;
    if ((rc = CompareTable(*walked, info)) != res::kOk) return rc;
    if ((rc = CompareLists(info)) != res::kOk) return rc;
    {
        Lanes hashing(buffer.get(), lanes, info->blockSize);
        rc = CompareData(stream, info, hashing);
    }
    if (rc != res::kOk) return rc;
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
