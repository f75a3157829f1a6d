// Signed packages. The signature block travels in the package's extension block, which every
// reader skips, so a signed package is still an ordinary package. Layout (all integers
// little-endian), the block being the whole extension block:
//
//   offset 0    8 bytes  magic "PKGSIGN\0"
//   offset 8    4 bytes  format version (3; 2 is still read)
//   offset 12   4 bytes  block length (= the extension length, = BlockLength below)
//   offset 16   8 bytes  key id of the signing key
//   offset 24   4 bytes  length of the whole package file
//   offset 28   4 bytes  section count N (at most kMaxSections)
//   offset 32  36 bytes  copy of the package's header body
//   offset 68   4 bytes  digest block size B (a power of two, 64 KiB to 256 KiB)
//   offset 72   4 bytes  medium file count W (at most kMaxMediumFiles)
//   offset 76   4 bytes  rollback level (format 3 only)
//   offset 80   4 bytes  flags (format 3 only): bit 0 the images are stored block by block,
//                        bit 1 some blocks are left out (a delta package; only with bit 0),
//                        bit 2 the stored bytes' digests follow (set exactly when bit 0 is),
//                        bit 3 blocks are made from the device's bytes (only with bits 0 and
//                        2 and B = 262144)
//   offset 84  N x 48    manifest (at 76 in format 2): per section in file order tag, version,
//                        size, data
//                        offset, BLAKE2b-256 digest of the section's block digest list
//   then                 per section in manifest order ceil(size / B) BLAKE2b-256 digests
//                        of its data cut into blocks of B bytes (the last may be short)
//   then       D x 4     (flag bit 0 only) per block, in the digests' order, its stored length:
//                        0 left out, the block's own length raw, anything shorter one zstd
//                        frame (package/block_codec.h)
//   then       D x 32    (flag bit 0 only) per block, in the digests' order, the BLAKE2b-256
//                        digest of its stored bytes as they lie in the file: 32 zero bytes for
//                        a left-out block, the block digest itself for a raw one
//   then                 (flag bit 3 only) per block in the digests' order: D x 4 its place in
//                        its section's write order (per section a permutation of its block
//                        indexes), D x 4 its source count R, D x 32 the digest of its sources'
//                        bytes, D x 64 its written map (a bit per 512-byte sector of its place),
//                        D x 32 the digest of the sectors it keeps; then every source range,
//                        12 bytes each (uint64 offset in the kind's region, uint32 length)
//   then       W x 96    medium files: name (64 bytes, zero-padded) and BLAKE2b-256 digest
//   then       64 bytes  Ed25519 signature over every byte of the block before it
//
// A package is signed when its extension length is at least 8 and its extension block
// begins with the magic. A key id is the first 8 bytes of the BLAKE2b-256 digest of the
// 32-byte public key. A format 2 block has no level and no flags: it reads as level 0. A block
// with bit 0 and not bit 2 (the stored layout before its frames were signed as stored) is
// refused: its frames could only be checked after they were expanded.
//
// The block is never longer than kMaxBlockLength: the manifest's images take less than 2 GiB
// together, as a package's sections do, so a block is read whole only once its manifest has
// said how long it is and that length is within the bound.
//
// A package stored block by block (flag bit 0) has, after its extension block, a guard head
// (pkgfmt::kStoredGuardTag) and then each section's stored blocks back to back, the sections in
// manifest order: an entry's data offset is where its first stored block starts, its size the
// image's size as it goes to the memory. With flag bit 3 each section's blocks lie in its write
// order, not in index order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "package/block_codec.h"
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
// The format the signer writes; the reader takes this one and kOldFormatVersion.
constexpr uint32_t kFormatVersion = 3;
constexpr uint32_t kOldFormatVersion = 2;
// The block size the signer writes, and the range a reader accepts (powers of two only).
constexpr uint32_t kDigestBlockSize = 262144;
constexpr uint32_t kMinDigestBlockSize = 65536;
constexpr uint32_t kMaxDigestBlockSize = 262144;
constexpr int32_t kMaxMediumFiles = 8;
constexpr size_t kMediumNameSize = 64;  // 63 characters and the zero
// The OEM info section's bytes the check keeps for the project comparison: at most the OEM
// info region's room (a larger image is refused before its project is compared).
constexpr int32_t kMaxHeldOEMBytes = 2048;
constexpr char kMagic[8] = {'P', 'K', 'G', 'S', 'I', 'G', 'N', '\0'};
// The flags of a format 3 block.
constexpr uint32_t kFlagStoredAsBlocks = 1u << 0;
constexpr uint32_t kFlagDelta = 1u << 1;
constexpr uint32_t kFlagStoredDigests = 1u << 2;
// Blocks are made from the device's bytes: each block's sources, written sectors and kept
// digest follow the stored digests. Only with bits 0 and 2 and a block size of 262144.
constexpr uint32_t kFlagSources = 1u << 3;
constexpr uint32_t kKnownFlags =
    kFlagStoredAsBlocks | kFlagDelta | kFlagStoredDigests | kFlagSources;
// Bytes each block of images stored block by block adds to the block: its stored length and
// the digest of its stored bytes.
constexpr int64_t kStoredBytesPerBlock = 4 + int64_t(kDigestSize);
// A sourced block's place is cut into sectors of 512 bytes, one bit each in its written map.
constexpr int64_t kSectorSize = 512;
constexpr int64_t kSectorsPerBlock = 512;
constexpr size_t kWrittenMapBytes = 64;
static_assert(kSectorsPerBlock * kSectorSize == kDigestBlockSize, "a sourced block is 512 sectors");
static_assert(kWrittenMapBytes * 8 == size_t(kSectorsPerBlock), "a bit per sector");
// Limits on sources, so that what the block makes the reader hold stays small before its
// signature is checked: ranges of one block, of the whole block, bytes of one block's ranges.
constexpr int64_t kMaxSourcesPerBlock = 1024;
constexpr int64_t kMaxSources = 65536;
constexpr int64_t kMaxSourceBytes = 1048576;
// A source lies within the first 2^40 bytes of its region.
constexpr uint64_t kMaxSourceEnd = uint64_t(1) << 40;
// Bytes each block of a sourced package adds on top (flag bit 3): its place in the write order,
// its source count, source digest, written map and kept digest; and each source range.
constexpr int64_t kSourcedBytesPerBlock =
    4 + 4 + int64_t(kDigestSize) + int64_t(kWrittenMapBytes) + int64_t(kDigestSize);
constexpr int64_t kSourceRangeSize = 12;

#pragma pack(push, 1)
struct BlockHead {
    char magic[8];
    Le32 formatVersion;
    Le32 blockLength;
    uint8_t keyId[kKeyIdSize];
    Le32 packageLength;
    Le32 sectionCount;
    uint8_t headerBody[36];
    Le32 digestBlockSize;
    Le32 mediumCount;
    // Format 3 only: a format 2 block's manifest starts where these lie.
    Le32 rollbackLevel;  // the device refuses a package below the highest level it installed
    Le32 flags;          // kKnownFlags: a reader refuses any other
};
struct ManifestEntry {
    char tag[4];
    Le32 version;
    Le32 size;
    Le32 dataOffset;
    uint8_t digest[kDigestSize];  // of the section's block digests, one after the other
};
struct MediumFileEntry {
    char name[kMediumNameSize];
    uint8_t digest[kDigestSize];
};
#pragma pack(pop)

static_assert(sizeof(BlockHead) == 84, "signature block head is 84 bytes");
static_assert(offsetof(BlockHead, formatVersion) == 8, "format version at byte 8");
static_assert(offsetof(BlockHead, blockLength) == 12, "block length at byte 12");
static_assert(offsetof(BlockHead, keyId) == 16, "key id at byte 16");
static_assert(offsetof(BlockHead, packageLength) == 24, "package length at byte 24");
static_assert(offsetof(BlockHead, sectionCount) == 28, "section count at byte 28");
static_assert(offsetof(BlockHead, headerBody) == 32, "header body at byte 32");
static_assert(offsetof(BlockHead, digestBlockSize) == 68, "digest block size at byte 68");
static_assert(offsetof(BlockHead, mediumCount) == 72, "medium file count at byte 72");
static_assert(offsetof(BlockHead, rollbackLevel) == 76, "rollback level at byte 76");
static_assert(offsetof(BlockHead, flags) == 80, "flags at byte 80");
static_assert(sizeof(ManifestEntry) == 48, "manifest entry is 48 bytes");
static_assert(offsetof(ManifestEntry, version) == 4, "entry version at byte 4");
static_assert(offsetof(ManifestEntry, size) == 8, "entry size at byte 8");
static_assert(offsetof(ManifestEntry, dataOffset) == 12, "entry data offset at byte 12");
static_assert(offsetof(ManifestEntry, digest) == 16, "entry digest at byte 16");
static_assert(sizeof(MediumFileEntry) == 96, "medium file entry is 96 bytes");
static_assert(offsetof(MediumFileEntry, digest) == 64, "medium file digest at byte 64");

// Digest blocks of a section of `size` bytes: ceil(size / blockSize), 0 for size 0.
constexpr int64_t BlockCount(int64_t size, int64_t blockSize) {
    return size <= 0 ? 0 : (size + blockSize - 1) / blockSize;
}
// Bytes of the head of a block of that format: 84, or 76 for format 2.
constexpr int64_t HeadLength(uint32_t format) {
    return format == kOldFormatVersion ? int64_t(offsetof(BlockHead, rollbackLevel))
                                       : int64_t(sizeof(BlockHead));
}
// Bytes of a signature block with `sections` manifest entries, `digests` block digests in
// all and `mediumFiles` medium file entries; `stored`: with a stored length per block;
// `sourced`: with the sources' fields per block and `ranges` source ranges in all.
constexpr int64_t BlockLength(int64_t sections, int64_t digests, int64_t mediumFiles,
                              uint32_t format = kFormatVersion, bool stored = false,
                              bool sourced = false, int64_t ranges = 0) {
    return HeadLength(format) + sections * int64_t(sizeof(ManifestEntry)) +
           digests * int64_t(kDigestSize) + (stored ? digests * kStoredBytesPerBlock : 0) +
           (sourced ? digests * kSourcedBytesPerBlock + ranges * kSourceRangeSize : 0) +
           mediumFiles * int64_t(sizeof(MediumFileEntry)) + int64_t(kSignatureSize);
}

// The longest block a reader takes: every section named, images of 2 GiB together cut into the
// smallest blocks (one more each for the sections' short ends), stored, with every medium file;
// or, sourced (blocks of 262144 bytes only), as many blocks with every source range there may be.
constexpr int64_t kMaxStoredBlockLength =
    BlockLength(kMaxSections, pkgfmt::kMaxPackageSize / kMinDigestBlockSize + kMaxSections,
                kMaxMediumFiles, kFormatVersion, true);
constexpr int64_t kMaxSourcedBlockLength =
    BlockLength(kMaxSections, pkgfmt::kMaxPackageSize / kDigestBlockSize + kMaxSections,
                kMaxMediumFiles, kFormatVersion, true, true, kMaxSources);
constexpr int64_t kMaxBlockLength =
    kMaxStoredBlockLength > kMaxSourcedBlockLength ? kMaxStoredBlockLength : kMaxSourcedBlockLength;
static_assert(kMaxStoredBlockLength == 2236496, "a stored block is held in a few MiB");
static_assert(kMaxBlockLength == 2474440, "a sourced block is held in a few MiB too");

struct PublicKey {
    uint8_t bytes[kPublicKeySize];
};
struct SecretKey {
    uint8_t seed[kSeedSize];
};
struct KeyId {
    uint8_t bytes[kKeyIdSize];
};

// sodium_init: false when the library cannot be used (already initialised is fine).
bool InitCrypto();
// One-shot BLAKE2b-256; false when the library call fails.
bool DigestOf(const uint8_t* bytes, size_t length, uint8_t out[kDigestSize]);

KeyId KeyIdOf(const PublicKey& key);
// 16 lowercase hex digits and a zero.
void FormatKeyId(const KeyId& id, char out[2 * kKeyIdSize + 1]);

// What reading a signature block found; on a refusal `reason` says why in one line. The
// block's bytes (and so the digest lists) are held by the info until it is reset, moved
// from or destroyed.
struct SignatureInfo {
    KeyId keyId;
    uint32_t formatVersion;  // 2 or 3
    uint32_t level;          // the rollback level; 0 for format 2
    uint32_t flags;          // kFlagStoredAsBlocks, kFlagDelta; 0 for format 2
    int64_t packageLength;
    int32_t sectionCount;
    uint32_t blockSize;  // digest block size B
    ManifestEntry sections[kMaxSections];
    int32_t mediumCount;
    MediumFileEntry mediumFiles[kMaxMediumFiles];
    char reason[200];

    // The bytes of the last OEM info section the manifest names (the one the reader records),
    // taken from the very read whose blocks were hashed and found as signed: what the project
    // comparison reads. oemHeld is false when there is no such section or it is larger than
    // kMaxHeldOEMBytes.
    bool oemHeld;
    int32_t oemSize;
    char oemData[kMaxHeldOEMBytes];

    // The whole block as read (blockLength bytes, nullptr when none) and where each
    // section's block digests start in it.
    uint8_t* block;
    int64_t blockLength;
    int64_t firstDigest[kMaxSections];        // offset in `block` of section i's first digest
    int64_t firstStored[kMaxSections];        // of its first stored length (flag bit 0 only)
    int64_t firstStoredDigest[kMaxSections];  // of its first stored bytes' digest (bit 0 only)
    // Flag bit 3 only: the index in digests' order of section i's first block, and where in
    // `block` the write orders, source counts, source digests, written maps, kept digests and
    // source ranges start (each an array over all blocks in digests' order, the ranges over
    // all ranges).
    int64_t firstBlock[kMaxSections];
    int64_t orderAt, countsAt, sourceDigestsAt, writtenMapsAt, keptDigestsAt, rangesAt;
    // Per block in digests' order (flag bit 0 only, nullptr otherwise): where its stored bytes
    // start in the file; with bit 3, rangeStart has one more: the index of its first range.
    int64_t* storedAt;
    int64_t* rangeStart;

    SignatureInfo();
    ~SignatureInfo();
    SignatureInfo(SignatureInfo&& other) noexcept;
    SignatureInfo& operator=(SignatureInfo&& other) noexcept;
    SignatureInfo(const SignatureInfo&) = delete;
    SignatureInfo& operator=(const SignatureInfo&) = delete;
    // Back to the state of a new info: nothing read, the block and tables freed.
    void Reset();
};

// Reads the signature block of the package in `stream` (from the start of the file), checks
// its structure against the file but neither key nor digests, holding no more than
// kMaxBlockLength bytes whatever the file claims: 1 when well-formed,
// -23 (res::kUnsigned) when the package has none, -24 (res::kBadSignatureBlock) when
// it is malformed.
[[nodiscard]] int ReadSignatureBlock(FILE* stream, SignatureInfo* info);

// Checks the package in `stream` against the trusted keys, reading it once (the blocks are
// read by position, from the stream's descriptor when it has one, and hashed on up to eight
// threads, one per processor and at least two, while the next are read; all are joined before
// it returns, and a lane whose thread cannot be started is hashed by the calling one; the
// stream's position is left anywhere): 1 when the signature is good and every byte it covers
// matches (the section table, each section's digest list and every block digest), res::kUnsigned
// unsigned, res::kBadSignatureBlock malformed block, res::kUnknownKey signed by a key not among
// `keys` (info->keyId names it), res::kBadSignature signature or contents do not match, and
// also when the cryptography library cannot be initialised or a digest cannot be computed.
// Images stored block by block are checked as they lie in the file: each block's stored bytes
// against their signed digest and each frame's heads (pkgblk::IsFrameOf), none expanded but the
// OEM info's held bytes (after their frame is found as signed).
// `rooms` (indexed by module kind, nullptr: none): the bytes the region of each kind holds; an
// image the reader would take that is larger is refused with res::kImageTooLarge (the reason
// names it) once the signature is found good and before any image byte is read.
// res::kPackageOpen when the medium failed a read (an error, not an early end), whatever the
// bytes read so far looked like.
[[nodiscard]] int VerifyPackage(FILE* stream, const PublicKey* keys, size_t keyCount,
                                SignatureInfo* info, const uint64_t* rooms = nullptr);
// The same for a package file; -15 (res::kPackageOpen) when it cannot be opened.
[[nodiscard]] int VerifyPackageFile(const char* path, const PublicKey* keys, size_t keyCount,
                                    SignatureInfo* info, const uint64_t* rooms = nullptr);

// The manifest entry of the section of `kind` whose data starts at `dataOffset` (the last one,
// as the reader takes the last section of a kind), or nullptr.
const ManifestEntry* FindSection(const SignatureInfo& info, int32_t dataOffset, ModuleKind kind);
// The signed digest of block `blockIndex` (from 0) of the section of `entry`, one of
// info.sections; nullptr when the index is out of range or the entry not of this info.
const uint8_t* BlockDigest(const SignatureInfo& info, const ManifestEntry* entry,
                           int64_t blockIndex);
// Whether `length` bytes are block `blockIndex` of the section of `entry` (one of
// info.sections) as signed: the block's length (every block is whole but the section's last)
// and its digest.
bool BlockAsSigned(const SignatureInfo& info, const ManifestEntry* entry, int64_t blockIndex,
                   const uint8_t* bytes, size_t length);
// Whether the package's images are stored block by block (flag bit 0), and whether some
// blocks are left out (a delta package).
inline bool StoredAsBlocks(const SignatureInfo& info) {
    return (info.flags & kFlagStoredAsBlocks) != 0;
}
inline bool LeavesBlocksOut(const SignatureInfo& info) {
    return (info.flags & kFlagDelta) != 0;
}
// The stored length of block `blockIndex` of the section of `entry` (package/block_codec.h:
// 0 left out, the block's length raw, else a frame), and where its stored bytes lie in the
// file; false when the package is not stored block by block or the index is out of range.
bool StoredBlock(const SignatureInfo& info, const ManifestEntry* entry, int64_t blockIndex,
                 uint32_t* storedLength, int64_t* fileOffset);
// The signed digest of the stored bytes of block `blockIndex` of the section of `entry` (32
// zero bytes for a left-out block), or nullptr as BlockDigest, or when not stored block by
// block.
const uint8_t* StoredDigest(const SignatureInfo& info, const ManifestEntry* entry,
                            int64_t blockIndex);
// Whether `storedLength` bytes are the stored bytes of that block as signed (its stored length
// and the digest of its stored bytes); a left-out block never is.
bool StoredAsSigned(const SignatureInfo& info, const ManifestEntry* entry, int64_t blockIndex,
                    const uint8_t* stored, size_t storedLength);
// The one way to expand a stored block: its stored bytes found as signed first, and only then
// handed to `expander` (raw bytes copied) to fill out[0, length). false when either fails.
bool ExpandAsSigned(const SignatureInfo& info, const ManifestEntry* entry, int64_t blockIndex,
                    pkgblk::Expander& expander, const uint8_t* stored, size_t storedLength,
                    uint8_t* out, size_t length);
// The digest a block's stored bytes get in the block, for a signer storing block by block: of
// the `storedLength` bytes, or 32 zero bytes for a left-out block (storedLength 0).
bool StoredDigestOf(const uint8_t* stored, size_t storedLength, uint8_t out[kDigestSize]);
// The length of block `blockIndex` of a section of `size` bytes: the block size, the last one
// shorter.
inline int64_t BlockLengthAt(const SignatureInfo& info, int64_t size, int64_t blockIndex) {
    const int64_t from = blockIndex * int64_t(info.blockSize);
    return size - from < int64_t(info.blockSize) ? size - from : int64_t(info.blockSize);
}
// Blocks made from the device's bytes (flag bit 3). Each accessor below gives nullptr, false
// or -1 outside bit 3 or for an index out of range.
inline bool HasSources(const SignatureInfo& info) {
    return (info.flags & kFlagSources) != 0 && info.block != nullptr;
}
// The index of the block of the section of `entry` written k-th (k from 0).
int64_t WriteOrderAt(const SignatureInfo& info, const ManifestEntry* entry, int64_t k);
// A source range: `length` bytes at `offset` from the start of the block's kind's region.
struct SourceRange {
    uint64_t offset;
    uint32_t length;
};
// Block `blockIndex`'s source ranges in order (empty when it has none).
bool BlockSources(const SignatureInfo& info, const ManifestEntry* entry, int64_t blockIndex,
                  std::vector<SourceRange>* ranges);
// Its source digest (of its ranges' bytes concatenated), written map (kWrittenMapBytes, bit j
// of byte j / 8 for sector j of its place) and kept digest (of the sectors whose bit is 0).
const uint8_t* SourceDigest(const SignatureInfo& info, const ManifestEntry* entry,
                            int64_t blockIndex);
const uint8_t* WrittenMap(const SignatureInfo& info, const ManifestEntry* entry,
                          int64_t blockIndex);
const uint8_t* KeptDigest(const SignatureInfo& info, const ManifestEntry* entry,
                          int64_t blockIndex);
// Whether sector j (0 to kSectorsPerBlock - 1) is set in a written map.
inline bool SectorWritten(const uint8_t* map, int64_t sector) {
    return (map[sector / 8] >> (sector % 8)) & 1;
}

// The bytes of one region of the memory, for the check before writing.
struct RegionReader {
    virtual ~RegionReader() = default;
    // Reads n bytes at `at`: the bytes read (fewer at the region's end), or below 0 on an error.
    virtual int64_t Read(int64_t at, uint8_t* out, size_t n) = 0;
    // The region's length in bytes.
    virtual int64_t Size() = 0;
};
// Told of each block the check below finds whole at its place (left out, or written by a run
// cut short), with the bytes it found there.
struct HeldBlocks {
    virtual ~HeldBlocks() = default;
    virtual void Held(int64_t blockIndex, const uint8_t* bytes, size_t length) = 0;
};
// Whether the region holds what the sourced section of `entry` is made from, walking its blocks
// in write order: 1 when every block is held whole (its block digest at its place) or finds its
// kept sectors and its sources as signed; res::kBaseMissing with *badBlock the first block that
// does not (a read error counts as not held); res::kNoBuffer when no memory can be had.
// Reads each block's place once and its sources in pieces, holding a block and 64 KiB; each
// byte is hashed once but where a block that is not left out is found already written. A
// section without sources: 1.
int CheckSources(const SignatureInfo& info, const ManifestEntry* entry, RegionReader& region,
                 int64_t* badBlock, HeldBlocks* held = nullptr);

// The medium file entry of that name (exactly as wfconf.ini gives it), or nullptr.
const MediumFileEntry* FindMediumFile(const SignatureInfo& info, const char* name);
// The module kind a tag names as the package reader reads it; false for filler.
bool KindOfTag(const char tag[4], ModuleKind* kind);

// A name a medium file entry may hold: 1 to 63 bytes, no zero byte, not starting with '/',
// no ".." component. False with *why set to the broken rule ("is empty", ...) otherwise.
bool IsMediumFileName(const char* name, size_t length, const char** why);

// BLAKE2b-256 over bytes given piece by piece. Update and Final return false once a library
// call has failed; Final's digest is then not to be used.
class Digest {
public:
    Digest();
    bool Update(const uint8_t* bytes, size_t length);
    bool Final(uint8_t out[kDigestSize]);

private:
    alignas(64) unsigned char state_[384];
    bool ok_;
};

// A section's data given piece by piece, cut into blocks of `blockSize` bytes: each block's
// digest and, at the end, the entry digest (the digest of the block digests). Each block is
// hashed once.
class SectionDigest {
public:
    explicit SectionDigest(uint32_t blockSize);
    bool Update(const uint8_t* bytes, size_t length);
    // Ends the last (short) block; the entry digest.
    bool Final(uint8_t out[kDigestSize]);
    // The block digests so far, one after the other.
    const std::vector<uint8_t>& BlockDigests() const { return digests_; }

private:
    bool EndBlock();
    uint32_t blockSize_;
    uint32_t inBlock_ = 0;
    Digest block_;
    std::vector<uint8_t> digests_;
    bool ok_ = true;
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
// The public half of a secret key; false when the library call fails.
bool PublicKeyOf(const SecretKey& secret, PublicKey* pub);
// The same, or all zero bytes on that failure (tests and tools that have checked the key).
PublicKey PublicKeyOf(const SecretKey& secret);

// Whether `signature` is the Ed25519 signature of the bytes by `key`.
bool SignatureMatches(const PublicKey& key, const uint8_t* bytes, size_t length,
                      const uint8_t signature[kSignatureSize]);

// What makes a block's signature, wherever its key lives: Key() is the public key (its id
// goes into the block), Sign() signs the block less its signature, whatever that holds.
class BlockSigner {
public:
    virtual ~BlockSigner() = default;
    virtual const PublicKey& Key() const = 0;
    // The 64-byte Ed25519 signature of the bytes; false when none can be made.
    virtual bool Sign(const uint8_t* bytes, size_t length, uint8_t out[kSignatureSize]) = 0;
};

// A signer with the secret key in memory.
class SecretKeySigner : public BlockSigner {
public:
    explicit SecretKeySigner(const SecretKey& secret);
    ~SecretKeySigner() override;
    const PublicKey& Key() const override { return public_; }
    bool Sign(const uint8_t* bytes, size_t length, uint8_t out[kSignatureSize]) override;

private:
    SecretKey secret_;
    PublicKey public_;
    bool ok_;
};

// The medium file entry for a file of that name and contents; false with *error when the
// name is not one a medium file entry may hold.
bool MakeMediumFileEntry(const std::string& name, const uint8_t* bytes, size_t length,
                         MediumFileEntry* entry, std::string* error);

// The fields flag bit 3 adds, each in digests' order: the write orders (per section its block
// indexes in the order they are written), source counts, source digests (32 bytes each),
// written maps (kWrittenMapBytes each), kept digests (32 bytes each) and all ranges.
struct SourcedFields {
    std::vector<uint32_t> order;
    std::vector<uint32_t> counts;
    std::vector<uint8_t> sourceDigests, writtenMaps, keptDigests;
    std::vector<SourceRange> ranges;
};

// Encoder: the format 3 signature block over the given manifest, digest lists (every
// section's block digests, one after the other) and medium files, with that rollback level and
// flags, signed by `signer`; its length field is its real length. With flag bit 0 the stored
// lengths (one per block digest) follow the digests, with bit 2 the stored bytes' digests
// (`storedDigests`, 32 bytes each) the lengths, and with bit 3 the `sourced` fields (none when
// nullptr) the stored digests. Checks nothing, so tests can sign blocks that lie. Empty when
// the signer or a library call fails.
std::vector<uint8_t> EncodeSignatureBlock(
    const uint8_t headerBody[36], int64_t packageLength, uint32_t blockSize,
    const std::vector<ManifestEntry>& sections, const std::vector<uint8_t>& blockDigests,
    const std::vector<MediumFileEntry>& mediumFiles, BlockSigner& signer, uint32_t level = 0,
    uint32_t flags = 0, const std::vector<uint32_t>& storedLengths = {},
    const std::vector<uint8_t>& storedDigests = {}, const SourcedFields* sourced = nullptr);
std::vector<uint8_t> EncodeSignatureBlock(
    const uint8_t headerBody[36], int64_t packageLength, uint32_t blockSize,
    const std::vector<ManifestEntry>& sections, const std::vector<uint8_t>& blockDigests,
    const std::vector<MediumFileEntry>& mediumFiles, const SecretKey& secret, uint32_t level = 0,
    uint32_t flags = 0, const std::vector<uint32_t>& storedLengths = {},
    const std::vector<uint8_t>& storedDigests = {}, const SourcedFields* sourced = nullptr);

// Signs the package in `stream`: the 40-byte header and signature block that replace the
// package's first 40 + L bytes (*sectionsAt gives where its sections start), so that the
// signed package is `*head` followed by the bytes from *sectionsAt to the end. Digest blocks of
// `blockSize` bytes (a power of two from kMinDigestBlockSize to kMaxDigestBlockSize). A package
// that is damaged, has more than kMaxSections sections or an extension block that is not a
// signature block is refused, and so are more than kMaxMediumFiles medium files or two of one
// name: false, and *error says why. The block is of format 3, with rollback level `level`.
bool SignPackage(FILE* stream, BlockSigner& signer, std::vector<uint8_t>* head, int64_t* sectionsAt,
                 std::string* error, const std::vector<MediumFileEntry>& mediumFiles = {},
                 uint32_t blockSize = kDigestBlockSize, uint32_t level = 0);
bool SignPackage(FILE* stream, const SecretKey& secret, std::vector<uint8_t>* head,
                 int64_t* sectionsAt, std::string* error,
                 const std::vector<MediumFileEntry>& mediumFiles = {},
                 uint32_t blockSize = kDigestBlockSize, uint32_t level = 0);
// The same over bytes in memory: the signed package, or empty and *error.
std::vector<uint8_t> SignPackageBytes(const std::vector<uint8_t>& package, BlockSigner& signer,
                                      std::string* error,
                                      const std::vector<MediumFileEntry>& mediumFiles = {},
                                      uint32_t blockSize = kDigestBlockSize, uint32_t level = 0);
std::vector<uint8_t> SignPackageBytes(const std::vector<uint8_t>& package, const SecretKey& secret,
                                      std::string* error,
                                      const std::vector<MediumFileEntry>& mediumFiles = {},
                                      uint32_t blockSize = kDigestBlockSize, uint32_t level = 0);

// How the blocks of one section of a delta made from the device's bytes (flag bit 3) are made:
// the order they are written in (a permutation of the block indexes) and per block index its
// source ranges in the region and, optionally, its frame made against them as the layout says
// (empty: StorePackage makes it).
struct SectionSources {
    std::vector<uint32_t> order;
    std::vector<std::vector<SourceRange>> ranges;
    std::vector<std::vector<uint8_t>> frames;
};
// What chooses those (the builder's matcher): the section of `kind` whose new image is `size`
// bytes at `offset` of `in`, over the base StoreOptions gives for the kind. false and *error
// when it cannot.
class SourcePlanner {
public:
    virtual ~SourcePlanner() = default;
    virtual bool PlanSection(ModuleKind kind, FILE* in, int64_t offset, int64_t size,
                             SectionSources* plan, std::string* error) = 0;
};

// How a package's images are stored block by block (StorePackage).
struct StoreOptions {
    int level = 3;  // zstd's compression level for each block
    // A delta: per kind (module-kind order) the block digests of the base the device holds, in
    // the same block size; a block whose digest equals the base's at the same index is left out.
    bool delta = false;
    std::vector<uint8_t> baseDigests[kModuleKindCount];
    // A delta made from the device's bytes (flag bit 3, with `delta` and a block size of
    // 262144) when `planner` is set: per kind whether the builder knows the bytes its region
    // holds before the update and how many (without a base every sector is written and no
    // block has sources), and `readBase` reads them (n bytes at `at` from the region's first
    // byte; false on a failure); baseDigests is then not used.
    bool hasBase[kModuleKindCount] = {};
    uint64_t baseSize[kModuleKindCount] = {};
    std::function<bool(ModuleKind kind, uint64_t at, uint8_t* out, size_t n)> readBase;
    SourcePlanner* planner = nullptr;
};

// Signs the package in `in` (an unsigned package, or one signed with its images as they are)
// with its images stored block by block, and writes the whole stored package to `out`: the
// header, the format 3 block (flag bits 0 and 2, bit 1 when a block is left out, bit 3 with a
// planner), the guard head and the stored blocks (with bit 3 each section's in its write
// order). With a planner a block is left out when the base holds it at its place, its sources
// are the planner's (none for the OEM info's), and a plan that breaks the order rule or a
// limit is refused. false and *error when the package is damaged, cannot be read or written,
// or as SignPackage refuses it.
bool StorePackage(FILE* in, FILE* out, BlockSigner& signer, const StoreOptions& options,
                  std::string* error, const std::vector<MediumFileEntry>& mediumFiles = {},
                  uint32_t blockSize = kDigestBlockSize, uint32_t level = 0);
// The same over bytes in memory: the stored package, or empty and *error.
std::vector<uint8_t> StorePackageBytes(const std::vector<uint8_t>& package, BlockSigner& signer,
                                       const StoreOptions& options, std::string* error,
                                       const std::vector<MediumFileEntry>& mediumFiles = {},
                                       uint32_t blockSize = kDigestBlockSize, uint32_t level = 0);

}  // namespace pkgsig
