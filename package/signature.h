// Signed packages. The signature block travels in the package's extension block, which every
// reader skips, so a signed package is still an ordinary package. Layout (all integers
// little-endian), the block being the whole extension block:
//
//   offset 0    8 bytes  magic "PKGSIGN\0"
//   offset 8    4 bytes  format version (1)
//   offset 12   4 bytes  block length (= the extension length)
//   offset 16   8 bytes  key id of the signing key
//   offset 24   4 bytes  length of the whole package file
//   offset 28   4 bytes  section count N (at most kMaxSections)
//   offset 32  36 bytes  copy of the package's header body
//   offset 68  N x 48    manifest: per section in file order tag, version, size, data
//                        offset, BLAKE2b-256 digest of its data
//   then       64 bytes  Ed25519 signature over every byte of the block before it
//
// A key id is the first 8 bytes of the BLAKE2b-256 digest of the 32-byte public key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "package/module_kind.h"
#include "package/package_format.h"
#include "platform/byte_order.h"

namespace pkgsig {

constexpr size_t kPublicKeySize = 32;
constexpr size_t kSeedSize = 32;  // what a secret key file holds
constexpr size_t kKeyIdSize = 8;
constexpr size_t kDigestSize = 32;
constexpr size_t kSignatureSize = 64;
constexpr int32_t kMaxSections = 64;
constexpr uint32_t kFormatVersion = 1;
constexpr char kMagic[8] = {'P', 'K', 'G', 'S', 'I', 'G', 'N', '\0'};

#pragma pack(push, 1)
struct BlockHead {
    char magic[8];
    Le32 formatVersion;
    Le32 blockLength;
    uint8_t keyId[kKeyIdSize];
    Le32 packageLength;
    Le32 sectionCount;
    uint8_t headerBody[36];
};
struct ManifestEntry {
    char tag[4];
    Le32 version;
    Le32 size;
    Le32 dataOffset;
    uint8_t digest[kDigestSize];
};
#pragma pack(pop)

static_assert(sizeof(BlockHead) == 68, "signature block head is 68 bytes");
static_assert(offsetof(BlockHead, formatVersion) == 8, "format version at byte 8");
static_assert(offsetof(BlockHead, blockLength) == 12, "block length at byte 12");
static_assert(offsetof(BlockHead, keyId) == 16, "key id at byte 16");
static_assert(offsetof(BlockHead, packageLength) == 24, "package length at byte 24");
static_assert(offsetof(BlockHead, sectionCount) == 28, "section count at byte 28");
static_assert(offsetof(BlockHead, headerBody) == 32, "header body at byte 32");
static_assert(sizeof(ManifestEntry) == 48, "manifest entry is 48 bytes");
static_assert(offsetof(ManifestEntry, version) == 4, "entry version at byte 4");
static_assert(offsetof(ManifestEntry, size) == 8, "entry size at byte 8");
static_assert(offsetof(ManifestEntry, dataOffset) == 12, "entry data offset at byte 12");
static_assert(offsetof(ManifestEntry, digest) == 16, "entry digest at byte 16");

// Bytes of a signature block with `sections` manifest entries.
constexpr int64_t BlockLength(int64_t sections) {
    return int64_t(sizeof(BlockHead)) + sections * int64_t(sizeof(ManifestEntry)) +
           int64_t(kSignatureSize);
}
constexpr int64_t kMaxBlockLength = BlockLength(kMaxSections);

struct PublicKey {
    uint8_t bytes[kPublicKeySize];
};
struct SecretKey {
    uint8_t seed[kSeedSize];
};
struct KeyId {
    uint8_t bytes[kKeyIdSize];
};

KeyId KeyIdOf(const PublicKey& key);
// 16 lowercase hex digits and a zero.
void FormatKeyId(const KeyId& id, char out[2 * kKeyIdSize + 1]);

// What reading a signature block found; on a refusal `reason` says why in one line.
struct SignatureInfo {
    KeyId keyId;
    int64_t packageLength;
    int32_t sectionCount;
    ManifestEntry sections[kMaxSections];
    char reason[200];
};

// Reads the signature block of the package in `stream` (from the start of the file), checks
// its structure against the file but neither key nor digests: 1 when well-formed,
// -23 (res::kUnsigned) when the package has none, -24 (res::kBadSignatureBlock) when
// it is malformed.
int ReadSignatureBlock(FILE* stream, SignatureInfo* info);

// Checks the package in `stream` against the trusted keys, reading it once: 1 when the
// signature is good and every byte it covers matches, -23 unsigned, -24 malformed block,
// -25 (res::kUnknownKey) signed by a key not among `keys` (info->keyId names it),
// -26 (res::kBadSignature) signature or contents do not match.
int VerifyPackage(FILE* stream, const PublicKey* keys, size_t keyCount, SignatureInfo* info);
// The same for a package file; -15 (res::kPackageOpen) when it cannot be opened.
int VerifyPackageFile(const char* path, const PublicKey* keys, size_t keyCount,
                      SignatureInfo* info);

// The manifest entry of the section whose data starts at `dataOffset`, or nullptr.
const ManifestEntry* FindSection(const SignatureInfo& info, int32_t dataOffset);
// The module kind a tag names as the package reader reads it; false for filler.
bool KindOfTag(const char tag[4], ModuleKind* kind);

// BLAKE2b-256 over bytes given piece by piece.
class Digest {
public:
    Digest();
    void Update(const uint8_t* bytes, size_t length);
    void Final(uint8_t out[kDigestSize]);

private:
    alignas(64) unsigned char state_[384];
};

// Key files: text, one key a file. Lines that are empty or begin with '#' are comments;
// exactly one other line, "ed25519-public HEX" (32 bytes) or "ed25519-secret HEX" (the
// 32-byte seed). False for anything else.
bool ParsePublicKeyFile(const std::string& text, PublicKey* key);
bool ParseSecretKeyFile(const std::string& text, SecretKey* key);
std::string FormatPublicKeyFile(const PublicKey& key);
std::string FormatSecretKeyFile(const SecretKey& key);

// A new key pair from the system's random source; false when it cannot be made.
bool MakeKeyPair(PublicKey* pub, SecretKey* secret);
PublicKey PublicKeyOf(const SecretKey& secret);

// Encoder: the signature block over the given manifest, signed with `secret`. Checks
// nothing, so tests can sign manifests that lie.
std::vector<uint8_t> EncodeSignatureBlock(const uint8_t headerBody[36], int64_t packageLength,
                                          const std::vector<ManifestEntry>& sections,
                                          const SecretKey& secret);

// Signs the package in `stream`: the 40-byte header and signature block that replace the
// package's first 40 + L bytes (*sectionsAt gives where its sections start), so that the
// signed package is `*head` followed by the bytes from *sectionsAt to the end. A package that
// is damaged, has more than kMaxSections sections or an extension block that is not a
// signature block is refused: false, and *error says why.
bool SignPackage(FILE* stream, const SecretKey& secret, std::vector<uint8_t>* head,
                 int64_t* sectionsAt, std::string* error);
// The same over bytes in memory: the signed package, or empty and *error.
std::vector<uint8_t> SignPackageBytes(const std::vector<uint8_t>& package, const SecretKey& secret,
                                      std::string* error);

}  // namespace pkgsig
