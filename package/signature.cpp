/*
 * Signs update packages with Ed25519 and checks them against a list of public keys. The signature
 * block sits in the package's extension block and holds a head, a manifest with one entry per
 * section, and the signature over both. Checking runs from cheap to costly: ReadSignatureBlock
 * tests the structure, then VerifyPackage finds the key, tests the signature, compares the
 * manifest with what the package reader finds, and digests the data. Signing uses the same reader
 * walk and digest, and moves the data offsets to where the new block puts them. Refusals leave
 * their text in SignatureInfo.
 */
#include "package/signature.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>

#include "package/update_package.h"
#include "platform/printable.h"
#include "platform/results.h"

namespace pkgsig {
namespace {

// Digest casts its own state_ bytes to libsodium's state, so a library whose state outgrew that
// room has to stop the build instead of writing past it.
static_assert(sizeof(crypto_generichash_state) <= 384, "digest state fits its room");
static_assert(crypto_sign_ed25519_PUBLICKEYBYTES == kPublicKeySize, "public key size");
static_assert(crypto_sign_ed25519_SEEDBYTES == kSeedSize, "seed size");
static_assert(crypto_sign_ed25519_BYTES == kSignatureSize, "signature size");

// Signed 64-bit, so that `offset - kHeadSize` can go below zero and still compare correctly
// instead of wrapping round.
constexpr int64_t kHeaderSize = sizeof(pkgfmt::Header);
constexpr int64_t kHeadSize = sizeof(pkgfmt::SectionHead);
// Reads of a section's data while digesting it: large enough to cost nothing per call.
constexpr size_t kReadPiece = 256 * 1024;

// The function-local static runs sodium_init once, at the first call, even if several threads
// arrive together.
void Ready() {
    // Picks the fastest implementation for this processor; safe to call again.
    static const bool ready = sodium_init() >= 0;
    (void)ready;
}

int Refuse(SignatureInfo* info, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// A long reason is cut to the buffer and still ends in a zero byte. The code is handed back so
// that a check can refuse in a single return statement.
int Refuse(SignatureInfo* info, int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(info->reason, sizeof(info->reason), format, args);
    va_end(args);
    return code;
}

// The tag as text for a reason line: up to the first zero byte, control bytes as '?'.
constexpr unsigned kReasonTag = plat::kStopAtZero | plat::kQuestionMarks;

// Seeks from the start of the file, so callers need not know where the stream stands. A short read
// counts as failure.
bool ReadAt(FILE* stream, int64_t at, void* out, size_t length) {
    return fseeko(stream, static_cast<off_t>(at), SEEK_SET) == 0 &&
           std::fread(out, 1, length, stream) == length;
}

// Gives 0 to 15, or -1 for a character that is no hex digit. Both cases are taken: 'b' and 'B' are
// 11.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// High half of the byte first, the order ParseKeyFile reads back: 0x3F becomes "3f".
std::string Hex(const uint8_t* bytes, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < length; ++i) {
        s += kDigits[bytes[i] >> 4];
        s += kDigits[bytes[i] & 15];
    }
    return s;
}

// The one key line of a key file, "WORD HEX", with the bytes it names.
bool ParseKeyFile(const std::string& text, const char* word, uint8_t* out, size_t length) {
    // Set by the first key line. A second one makes the whole text invalid, and a text with none
    // ends in false.
    bool found = false;
    size_t at = 0;
    // Without a final line end, `end` becomes the text's size and `at` passes it, which stops the
    // loop. After a final line end one empty line is still seen and skipped.
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const std::string prefix = std::string(word) + " ";
        // The length must match exactly: for "ed25519-public" and a 32-byte key that is 15 + 64 =
        // 79 characters, so a trailing blank or a shortened key is refused.
        if (found || line.size() != prefix.size() + 2 * length ||
            line.compare(0, prefix.size(), prefix) != 0)
            return false;
        for (size_t i = 0; i < length; ++i) {
            int hi = HexValue(line[prefix.size() + 2 * i]);
            int lo = HexValue(line[prefix.size() + 2 * i + 1]);
            if (hi < 0 || lo < 0) return false;
            // Bytes go straight to `out`, so after a false return it may be partly filled and must
            // not be used.
            out[i] = static_cast<uint8_t>(hi << 4 | lo);
        }
        found = true;
    }
    return found;
}

// What RecordSection gathers while the package reader walks a file. Once the array is full,
// tooMany is set and further sections are dropped, so callers must look at it before relying on
// count.
struct Walked {
    int32_t count = 0;
    bool tooMany = false;
    ManifestEntry sections[kMaxSections];
};

// Observer called by the reader; `context` must be the Walked given to SetObserver.
void RecordSection(void* context, const UpdatePackageInfoGetter::TableEntry& entry) {
    Walked* w = static_cast<Walked*>(context);
    if (entry.kind < 0)
        return;  // filler: never written, and cannot turn into a section
                 // without the table differing from the manifest
    if (w->count == kMaxSections) {
        w->tooMany = true;
        return;
    }
    ManifestEntry& e = w->sections[w->count++];
    // Clears the digest too: the reader supplies none. SignPackage fills it in later, and
    // VerifyPackage leaves it out of its table comparison.
    std::memset(&e, 0, sizeof(e));
    std::memcpy(e.tag, entry.tag, sizeof(e.tag));
    e.version.set(entry.version);
    e.size.set(entry.size);
    e.dataOffset.set(entry.offset);
}

// Digests `length` bytes from `at`; false when the file ends early.
bool DigestRange(FILE* stream, int64_t at, int64_t length, uint8_t* buffer,
                 uint8_t out[kDigestSize]) {
    if (fseeko(stream, static_cast<off_t>(at), SEEK_SET) != 0) return false;
    Digest digest;
    while (length > 0) {
        // The last piece may be shorter: 600 KiB is read as 256, 256 and 88 KiB. A length of 0
        // reads nothing and gives the digest of no bytes.
        const size_t want = length < int64_t(kReadPiece) ? size_t(length) : kReadPiece;
        if (std::fread(buffer, 1, want, stream) != want) return false;
        digest.Update(buffer, want);
        length -= int64_t(want);
    }
    digest.Final(out);
    return true;
}

// The length of the file behind `stream`, -1 when it cannot be taken.
int64_t FileLength(FILE* stream) {
    // Finds the length by seeking to the end, then goes back to the start, so SignPackage can hand
    // the stream to the reader straight afterwards.
    if (fseeko(stream, 0, SEEK_END) != 0) return -1;
    const off_t end = ftello(stream);
    if (end < 0 || fseeko(stream, 0, SEEK_SET) != 0) return -1;
    return static_cast<int64_t>(end);
}

// The whole block's bytes, read again after ReadSignatureBlock approved its structure.
bool ReadBlock(FILE* stream, int64_t length, uint8_t* out) {
    // The limit on length protects the caller's buffer, which VerifyPackage makes exactly
    // kMaxBlockLength bytes long.
    return length <= kMaxBlockLength && ReadAt(stream, kHeaderSize, out, size_t(length));
}

}  // namespace

// The id is the first kKeyIdSize bytes of the key's full digest. Asking the hash for a shorter
// output would give other bytes, so the cut must come after Final. The id merely selects a key;
// the signature check decides.
KeyId KeyIdOf(const PublicKey& key) {
    Digest d;
    d.Update(key.bytes, sizeof(key.bytes));
    uint8_t full[kDigestSize];
    d.Final(full);
    KeyId id;
    std::memcpy(id.bytes, full, sizeof(id.bytes));
    return id;
}

void FormatKeyId(const KeyId& id, char out[2 * kKeyIdSize + 1]) {
    const std::string s = Hex(id.bytes, sizeof(id.bytes));
    // The extra byte is the closing zero, which fills `out` to its last place.
    std::memcpy(out, s.c_str(), s.size() + 1);
}

// Starts an unkeyed hash of kDigestSize bytes. Update may follow any number of times, splitting
// the input as it likes without changing the result; Final ends the object's use.
Digest::Digest() {
    Ready();
    static_assert(alignof(crypto_generichash_state) <= 64, "digest state alignment");
    crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_), nullptr, 0,
                            kDigestSize);
}

void Digest::Update(const uint8_t* bytes, size_t length) {
    crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_), bytes, length);
}

void Digest::Final(uint8_t out[kDigestSize]) {
    crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_), out, kDigestSize);
}

// Compares just the kind's tagLength bytes, so 'k' 'n' followed by any two bytes is the kernel. No
// tag in the table begins with another, so the row order does not affect the answer. Without a
// match, `kind` keeps its old value.
bool KindOfTag(const char tag[4], ModuleKind* kind) {
    for (const ModuleKindInfo& k : kModuleKinds) {
        if (std::memcmp(tag, k.tag, k.tagLength) == 0) {
            *kind = k.kind;
            return true;
        }
    }
    return false;
}

// The result points into `info` and lasts no longer than it does; nullptr when no entry has that
// data offset.
const ManifestEntry* FindSection(const SignatureInfo& info, int32_t dataOffset) {
    for (int32_t i = 0; i < info.sectionCount && i < kMaxSections; ++i) {
        if (info.sections[i].dataOffset.i32() == dataOffset) return &info.sections[i];
    }
    return nullptr;
}

// Uses no cryptography: kOk means that the block's fields agree with each other and with the
// file's length, not that a key signed them. Up to the magic, a refusal is kUnsigned; after it,
// kBadSignatureBlock. A refused `info` may be partly filled.
int ReadSignatureBlock(FILE* stream, SignatureInfo* info) {
    std::memset(info, 0, sizeof(*info));
    const int64_t fileLength = FileLength(stream);
    pkgfmt::Header header;
    if (fileLength < kHeaderSize + int64_t(sizeof(kMagic)) ||
        !ReadAt(stream, 0, &header, sizeof(header)))
        return Refuse(info, res::kUnsigned, "the package has no extension block");
    const int32_t extension = header.extensionLength.i32();
    if (extension == 0) return Refuse(info, res::kUnsigned, "the package has no extension block");
    char magic[sizeof(kMagic)];
    if (!ReadAt(stream, kHeaderSize, magic, sizeof(magic)) ||
        std::memcmp(magic, kMagic, sizeof(kMagic)) != 0)
        return Refuse(info, res::kUnsigned, "the extension block holds no signature block");

    // From here on the package claims to be signed: every flaw is a malformed block.
    const int code = res::kBadSignatureBlock;
    if (fileLength > pkgfmt::kMaxPackageSize)
        return Refuse(info, code, "the file is %lld bytes, a package must be smaller than 2 GiB",
                      static_cast<long long>(fileLength));
    if (extension < 0)
        return Refuse(info, code, "the extension length is negative (%d)", extension);
    // The subtraction leaves the bytes after the header: in a file of 1000 bytes an extension of
    // 960 fits and 961 is refused.
    if (extension > fileLength - kHeaderSize)
        return Refuse(info, code,
                      "the extension block runs past the end of the file (length %d, %lld bytes "
                      "left)",
                      extension, static_cast<long long>(fileLength - kHeaderSize));
    // A block without sections is the shortest possible, so past this point the head lies inside
    // the extension block.
    if (extension < BlockLength(0))
        return Refuse(info, code, "the extension block of %d bytes is too short for a signature",
                      extension);
    BlockHead head;
    if (!ReadAt(stream, kHeaderSize, &head, sizeof(head)))
        return Refuse(info, code, "the signature block cannot be read");
    if (head.formatVersion.u32() != kFormatVersion)
        return Refuse(info, code, "unknown signature format version %u", head.formatVersion.u32());
    std::memcpy(info->keyId.bytes, head.keyId, sizeof(head.keyId));
    const int32_t count = head.sectionCount.i32();
    // This must come before the count is used: it sizes the read into info->sections, an array of
    // fixed length.
    if (count < 0 || count > kMaxSections)
        return Refuse(info, code, "the manifest names %d sections (0 to %d)", count,
                      int(kMaxSections));
    const int64_t blockLength = head.blockLength.u32();
    // The length is stored and also follows from the count. Requiring both to agree leaves one
    // possible place for the signature.
    if (blockLength != BlockLength(count))
        return Refuse(
            info, code, "the block length %lld does not match a manifest of %d sections (%lld)",
            static_cast<long long>(blockLength), count, static_cast<long long>(BlockLength(count)));
    if (blockLength > extension)
        return Refuse(info, code,
                      "the signature block (%lld bytes) runs past the extension block (%d)",
                      static_cast<long long>(blockLength), extension);
    if (blockLength < extension) {
        char next[sizeof(kMagic)];
        // Looks for a second magic only if enough extension bytes remain, so that section bytes
        // are not taken for one. Both outcomes are refused; just the reason differs.
        const bool second = extension - blockLength >= int64_t(sizeof(next)) &&
                            ReadAt(stream, kHeaderSize + blockLength, next, sizeof(next)) &&
                            std::memcmp(next, kMagic, sizeof(kMagic)) == 0;
        if (second) return Refuse(info, code, "the extension block holds two signature blocks");
        return Refuse(info, code, "%lld bytes follow the signature block in the extension block",
                      static_cast<long long>(extension - blockLength));
    }
    // Taken over without comparing it to the file; VerifyPackage does that once the signature has
    // been checked.
    info->packageLength = head.packageLength.u32();
    info->sectionCount = count;
    if (count > 0 && !ReadAt(stream, kHeaderSize + int64_t(sizeof(head)), info->sections,
                             size_t(count) * sizeof(ManifestEntry)))
        return Refuse(info, code, "the manifest is cut short");

    // Every section the manifest names lies in the file after the block, in file order,
    // heads and data apart.
    int64_t free = kHeaderSize + extension;  // first byte a section head may take
    for (int32_t i = 0; i < count; ++i) {
        const ManifestEntry& e = info->sections[i];
        char tag[5];
        plat::Printable(e.tag, sizeof e.tag, kReasonTag, tag, sizeof tag);
        const int64_t offset = e.dataOffset.i32();
        const int64_t size = e.size.i32();
        ModuleKind kind;
        // RecordSection leaves out sections without a kind, so an entry with such a tag could not
        // match the package.
        if (!KindOfTag(e.tag, &kind))
            return Refuse(info, code, "manifest entry %d names no module kind (tag \"%s\")", i + 1,
                          tag);
        if (size < 0)
            return Refuse(info, code, "manifest entry %d (%s) has a negative size (%lld)", i + 1,
                          tag, static_cast<long long>(size));
        if (offset - kHeadSize < free)
            return Refuse(info, code,
                          "manifest entry %d (%s) at offset %lld overlaps the block or the "
                          "section before it",
                          i + 1, tag, static_cast<long long>(offset));
        // Both values come from 32-bit fields and are added as 64-bit, so the sum cannot overflow.
        if (offset + size > fileLength)
            return Refuse(info, code,
                          "manifest entry %d (%s) at offset %lld runs past the end of the file "
                          "(size %lld, %lld bytes in the file)",
                          i + 1, tag, static_cast<long long>(offset), static_cast<long long>(size),
                          static_cast<long long>(fileLength));
        // A later section may leave a gap here, which is where filler sections lie.
        free = offset + size;
    }
    return res::kOk;
}

// Returns the first failure, with its text in info->reason. The caller keeps ownership of the
// stream, whose position is changed.
int VerifyPackage(FILE* stream, const PublicKey* keys, size_t keyCount, SignatureInfo* info) {
    Ready();
    int rc = ReadSignatureBlock(stream, info);
    if (rc != res::kOk) return rc;

    char id[2 * kKeyIdSize + 1];
    FormatKeyId(info->keyId, id);
    const PublicKey* key = nullptr;
    // Stops at the first key whose id matches. An empty key list ends in kUnknownKey.
    for (size_t i = 0; i < keyCount && key == nullptr; ++i) {
        if (std::memcmp(KeyIdOf(keys[i]).bytes, info->keyId.bytes, kKeyIdSize) == 0) key = &keys[i];
    }
    if (key == nullptr)
        return Refuse(info, res::kUnknownKey, "signed by key %s, which is not trusted", id);

    uint8_t block[kMaxBlockLength];
    const int64_t blockLength = BlockLength(info->sectionCount);
    if (!ReadBlock(stream, blockLength, block))
        return Refuse(info, res::kBadSignatureBlock, "the signature block cannot be read");
    // The signature takes the block's last kSignatureSize bytes and covers everything before it,
    // from the magic to the end of the manifest.
    const int64_t signedLength = blockLength - int64_t(kSignatureSize);
    if (crypto_sign_ed25519_verify_detached(block + signedLength, block,
                                            static_cast<unsigned long long>(signedLength),
                                            key->bytes) != 0)
        return Refuse(info, res::kBadSignature, "the signature of key %s does not match", id);

    // The signature is good: now every byte it covers must be as signed.
    const int code = res::kBadSignature;
    const int64_t fileLength = FileLength(stream);
    // Catches bytes added to or cut from the end of the file, which the digests of the sections
    // would not notice.
    if (fileLength != info->packageLength)
        return Refuse(info, code, "the package is %lld bytes, %lld were signed",
                      static_cast<long long>(fileLength),
                      static_cast<long long>(info->packageLength));
    // The header body lies outside the block, so the block carries a signed copy to compare. The
    // extension length is not in that copy, but ReadSignatureBlock has already required it to
    // equal the block's length.
    const BlockHead* head = reinterpret_cast<const BlockHead*>(block);
    uint8_t body[sizeof(head->headerBody)];
    if (!ReadAt(stream, 0, body, sizeof(body)) ||
        std::memcmp(body, head->headerBody, sizeof(body)) != 0)
        return Refuse(info, code, "the header differs from the signed one");

    // With nothrow, running out of memory ends in a refusal instead of an exception.
    std::unique_ptr<Walked> walked(new (std::nothrow) Walked());
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kReadPiece]);
    if (!walked || !buffer) return Refuse(info, code, "no memory to check the package");
    {
        UpdatePackageInfoGetter reader;
        reader.SetQuiet(true);
        // The observer is set before Init so that it is in place when the reader goes through the
        // sections. This compares the manifest with an independent reading of the package.
        reader.SetObserver(RecordSection, walked.get());
        if (fseeko(stream, 0, SEEK_SET) != 0) return Refuse(info, code, "cannot read the package");
        reader.Init(stream);
        // Refuse copies the damage text into `info` while the reader that supplied it still
        // exists.
        if (!reader.IsIntact()) return Refuse(info, code, "%s", reader.GetDamage());
    }
    // Equal counts are needed before the loop below, which pairs entries by index and would
    // otherwise compare slots the reader did not fill.
    if (walked->tooMany || walked->count != info->sectionCount)
        return Refuse(info, code, "the package has %s%d sections, the manifest %d",
                      walked->tooMany ? "more than " : "", walked->count, info->sectionCount);
    for (int32_t i = 0; i < info->sectionCount; ++i) {
        const ManifestEntry& want = info->sections[i];
        const ManifestEntry& got = walked->sections[i];
        char tag[5];
        plat::Printable(got.tag, sizeof got.tag, kReasonTag, tag, sizeof tag);
        // Entries must match in the same order. The digest is not compared here because
        // RecordSection leaves it zero.
        if (std::memcmp(want.tag, got.tag, sizeof(got.tag)) != 0 ||
            want.version.u32() != got.version.u32() || want.size.u32() != got.size.u32() ||
            want.dataOffset.u32() != got.dataOffset.u32())
            return Refuse(info, code,
                          "section %d (%s at offset %d) differs from the manifest's entry", i + 1,
                          tag, got.dataOffset.i32());
    }
    // Digesting reads all the sections' data, so it comes after the checks that need no more than
    // the heads.
    for (int32_t i = 0; i < info->sectionCount; ++i) {
        const ManifestEntry& e = info->sections[i];
        uint8_t digest[kDigestSize];
        char tag[5];
        plat::Printable(e.tag, sizeof e.tag, kReasonTag, tag, sizeof tag);
        // A read that fails is refused in the same way as a digest that differs.
        if (!DigestRange(stream, e.dataOffset.i32(), e.size.i32(), buffer.get(), digest) ||
            sodium_memcmp(digest, e.digest, kDigestSize) != 0)
            return Refuse(info, code, "the data of section %d (%s at offset %d) is not as signed",
                          i + 1, tag, e.dataOffset.i32());
    }
    // Success leaves an empty reason.
    info->reason[0] = '\0';
    return res::kOk;
}

int VerifyPackageFile(const char* path, const PublicKey* keys, size_t keyCount,
                      SignatureInfo* info) {
    // Cleared here as well, because a file that cannot be opened does not reach
    // ReadSignatureBlock.
    std::memset(info, 0, sizeof(*info));
    FILE* stream = std::fopen(path, "rb");
    if (stream == nullptr) return Refuse(info, res::kPackageOpen, "cannot be opened");
    // One pass from the front: let the system read ahead.
    posix_fadvise(fileno(stream), 0, 0, POSIX_FADV_SEQUENTIAL);
    const int rc = VerifyPackage(stream, keys, keyCount, info);
    std::fclose(stream);
    return rc;
}

// The word before the hex digits tells the two kinds of key file apart, so a secret key file is
// refused here.
bool ParsePublicKeyFile(const std::string& text, PublicKey* key) {
    return ParseKeyFile(text, "ed25519-public", key->bytes, sizeof(key->bytes));
}

bool ParseSecretKeyFile(const std::string& text, SecretKey* key) {
    return ParseKeyFile(text, "ed25519-secret", key->seed, sizeof(key->seed));
}

std::string FormatPublicKeyFile(const PublicKey& key) {
    char id[2 * kKeyIdSize + 1];
    FormatKeyId(KeyIdOf(key), id);
    // The id line starts with '#', so ParseKeyFile skips it and the text parses back to the same
    // key.
    return std::string("# Public key for checking update packages, key id ") + id + "\n" +
           "ed25519-public " + Hex(key.bytes, sizeof(key.bytes)) + "\n";
}

std::string FormatSecretKeyFile(const SecretKey& key) {
    char id[2 * kKeyIdSize + 1];
    // The id comes from the public half, so both files of a pair show the same one.
    FormatKeyId(KeyIdOf(PublicKeyOf(key)), id);
    return std::string("# SECRET key for signing update packages, key id ") + id +
           ". Keep it to yourself.\n" + "ed25519-secret " + Hex(key.seed, sizeof(key.seed)) + "\n";
}

bool MakeKeyPair(PublicKey* pub, SecretKey* secret) {
    // Calls sodium_init directly so that a failure can be reported before any random bytes are
    // drawn.
    if (sodium_init() < 0) return false;
    randombytes_buf(secret->seed, sizeof(secret->seed));
    *pub = PublicKeyOf(*secret);
    return true;
}

// The seed fully determines the pair, which is why SecretKey needs to store nothing else. The
// expanded secret key is wiped with sodium_memzero, which the compiler may not optimise away as it
// could a plain memset.
PublicKey PublicKeyOf(const SecretKey& secret) {
    Ready();
    PublicKey pub;
    unsigned char sk[crypto_sign_ed25519_SECRETKEYBYTES];
    crypto_sign_ed25519_seed_keypair(pub.bytes, sk, secret.seed);
    sodium_memzero(sk, sizeof(sk));
    return pub;
}

// Takes the sections as given: the offsets must be those of the finished file and the digests
// already filled in. More than kMaxSections entries would make a block that ReadSignatureBlock
// refuses.
std::vector<uint8_t> EncodeSignatureBlock(const uint8_t headerBody[36], int64_t packageLength,
                                          const std::vector<ManifestEntry>& sections,
                                          const SecretKey& secret) {
    Ready();
    PublicKey pub;
    unsigned char sk[crypto_sign_ed25519_SECRETKEYBYTES];
    crypto_sign_ed25519_seed_keypair(pub.bytes, sk, secret.seed);

    BlockHead head;
    std::memcpy(head.magic, kMagic, sizeof(kMagic));
    head.formatVersion.set(kFormatVersion);
    // The length includes the signature, though that is appended last, since the head itself is
    // signed and cannot change afterwards.
    head.blockLength.set(static_cast<uint32_t>(BlockLength(int64_t(sections.size()))));
    const KeyId id = KeyIdOf(pub);
    std::memcpy(head.keyId, id.bytes, sizeof(head.keyId));
    head.packageLength.set(static_cast<uint32_t>(packageLength));
    head.sectionCount.set(static_cast<uint32_t>(sections.size()));
    std::memcpy(head.headerBody, headerBody, sizeof(head.headerBody));

    std::vector<uint8_t> block(reinterpret_cast<const uint8_t*>(&head),
                               reinterpret_cast<const uint8_t*>(&head) + sizeof(head));
    for (const ManifestEntry& e : sections) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&e);
        block.insert(block.end(), p, p + sizeof(e));
    }
    // Taken before the resize, as it marks both the end of the signed bytes and the place of the
    // signature.
    const size_t signedLength = block.size();
    block.resize(signedLength + kSignatureSize);
    crypto_sign_ed25519_detached(block.data() + signedLength, nullptr, block.data(), signedLength,
                                 sk);
    sodium_memzero(sk, sizeof(sk));
    return block;
}

// Leaves the file as it is. The signed package is `head` followed by the old file's bytes from
// `sectionsAt` on; both are set only on success.
bool SignPackage(FILE* stream, const SecretKey& secret, std::vector<uint8_t>* head,
                 int64_t* sectionsAt, std::string* error) {
    const int64_t fileLength = FileLength(stream);
    if (fileLength < 0) {
        *error = "the package's length cannot be taken";
        return false;
    }
    std::unique_ptr<Walked> walked(new Walked());
    pkgfmt::Header header;
    std::memset(&header, 0, sizeof(header));
    int32_t oldExtension = 0;
    {
        UpdatePackageInfoGetter reader;
        reader.SetQuiet(true);
        reader.SetObserver(RecordSection, walked.get());
        reader.Init(stream);
        if (!reader.IsIntact()) {
            *error = reader.GetDamage();
            return false;
        }
        // Fetched while the reader is in scope; the magic check and the offset arithmetic below
        // need it.
        oldExtension = reader.GetExtensionLength();
    }
    if (walked->tooMany) {
        *error = "the package has more than " + std::to_string(kMaxSections) +
                 " sections, more than a signature can name";
        return false;
    }
    // An empty file skips the read and keeps the zeroed header.
    if (fileLength > 0 && !ReadAt(stream, 0, &header, sizeof(header))) {
        *error = "the package's header cannot be read";
        return false;
    }
    if (oldExtension > 0) {
        // Only an earlier signature may be replaced: other extension bytes would be lost.
        char magic[sizeof(kMagic)];
        // The length is tested first, so that an extension shorter than the magic is refused
        // without reading into the sections.
        if (oldExtension < int32_t(sizeof(magic)) ||
            !ReadAt(stream, kHeaderSize, magic, sizeof(magic)) ||
            std::memcmp(magic, kMagic, sizeof(magic)) != 0) {
            *error = "the package's extension block holds other data than a signature";
            return false;
        }
    }

    const int64_t oldStart = kHeaderSize + oldExtension;
    const int64_t newExtension = BlockLength(walked->count);
    // How far the data moves. In an unsigned package, data at 52 goes to 52 plus the new block's
    // length; replacing a block of equal length gives 0. A shorter new block gives a negative
    // shift.
    const int64_t shift = newExtension - oldExtension;
    // An empty file has no header: signing gives it one.
    const int64_t rest = fileLength > oldStart ? fileLength - oldStart : 0;
    const int64_t newLength = kHeaderSize + newExtension + rest;
    // This limit also keeps the casts of offsets and lengths to 32 bits below from losing
    // anything.
    if (newLength > pkgfmt::kMaxPackageSize) {
        *error = "the signed package would be 2 GiB or larger";
        return false;
    }

    std::vector<ManifestEntry> sections(walked->sections, walked->sections + walked->count);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kReadPiece]);
    for (ManifestEntry& e : sections) {
        const int64_t offset = e.dataOffset.i32();
        // The digest must be taken at the old offset, where the stream still has the data; the
        // entry gets its new offset only afterwards.
        if (!DigestRange(stream, offset, e.size.i32(), buffer.get(), e.digest)) {
            *error = "the package cannot be read";
            return false;
        }
        e.dataOffset.set(static_cast<uint32_t>(offset + shift));
    }
    const std::vector<uint8_t> block =
        EncodeSignatureBlock(header.body, newLength, sections, secret);
    pkgfmt::Header newHeader = header;
    // ReadSignatureBlock demands that the block fill the extension exactly.
    newHeader.extensionLength.set(static_cast<uint32_t>(block.size()));
    head->assign(reinterpret_cast<const uint8_t*>(&newHeader),
                 reinterpret_cast<const uint8_t*>(&newHeader) + sizeof(newHeader));
    head->insert(head->end(), block.begin(), block.end());
    *sectionsAt = fileLength > oldStart ? oldStart : fileLength;
    return true;
}

std::vector<uint8_t> SignPackageBytes(const std::vector<uint8_t>& package, const SecretKey& secret,
                                      std::string* error) {
    // fmemopen takes a writable pointer, so it gets a copy instead of the caller's const bytes.
    std::vector<uint8_t> copy = package;
    copy.push_back(0);  // fmemopen needs a buffer even for an empty package
    // Passes the package's own size, so the added zero byte is not part of the stream.
    FILE* stream = fmemopen(copy.data(), package.size(), "rb");
    if (stream == nullptr) {
        *error = "no memory";
        return {};
    }
    std::vector<uint8_t> head;
    int64_t sectionsAt = 0;
    const bool ok = SignPackage(stream, secret, &head, &sectionsAt, error);
    std::fclose(stream);
    if (!ok) return {};
    // Drops the old header and any old signature block: with no extension the copy starts at byte
    // 40, and for an empty package there is nothing to copy.
    head.insert(head.end(), package.begin() + sectionsAt, package.end());
    return head;
}

}  // namespace pkgsig
