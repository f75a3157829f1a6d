// The signature block's codec: reading and checking its structure, encoding it, and looking
// up what it names.
#include <sodium.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>

#include "package/signature.h"
#include "package/signature_internal.h"
#include "platform/results.h"

namespace pkgsig {

using namespace detail;

namespace detail {

int Refuse(SignatureInfo* info, int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(info->reason, sizeof(info->reason), format, args);
    va_end(args);
    return code;
}

bool ReadAt(FILE* stream, int64_t at, void* out, size_t length) {
    return fseeko(stream, static_cast<off_t>(at), SEEK_SET) == 0 &&
           std::fread(out, 1, length, stream) == length;
}

int64_t FileLength(FILE* stream) {
    if (fseeko(stream, 0, SEEK_END) != 0) return -1;
    const off_t end = ftello(stream);
    if (end < 0 || fseeko(stream, 0, SEEK_SET) != 0) return -1;
    return static_cast<int64_t>(end);
}

namespace {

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
    std::memset(&e, 0, sizeof(e));
    std::memcpy(e.tag, entry.tag, sizeof(e.tag));
    e.version.set(entry.version);
    e.size.set(entry.size);
    e.dataOffset.set(entry.offset);
}

}  // namespace

bool WalkSections(FILE* stream, Walked* walked, char* damage, size_t damageSize) {
    UpdatePackageInfoGetter reader;
    reader.SetQuiet(true);
    reader.SetObserver(RecordSection, walked);
    if (fseeko(stream, 0, SEEK_SET) != 0) {
        std::snprintf(damage, damageSize, "the package cannot be read");
        return false;
    }
    reader.Init(stream);
    std::snprintf(damage, damageSize, "%s", reader.GetDamage());
    return reader.IsIntact();
}

}  // namespace detail

SignatureInfo::SignatureInfo() : block(nullptr) {
    Reset();
}

SignatureInfo::~SignatureInfo() {
    delete[] block;
}

SignatureInfo::SignatureInfo(SignatureInfo&& other) noexcept : block(nullptr) {
    *this = static_cast<SignatureInfo&&>(other);
}

SignatureInfo& SignatureInfo::operator=(SignatureInfo&& other) noexcept {
    if (this == &other) return *this;
    delete[] block;
    // Every member but the block is plain bytes.
    std::memcpy(static_cast<void*>(this), &other, sizeof(*this));
    other.block = nullptr;
    other.Reset();
    return *this;
}

void SignatureInfo::Reset() {
    delete[] block;
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    block = nullptr;
}

namespace {

bool IsBlockSize(uint32_t size) {
    return size >= kMinDigestBlockSize && size <= kMaxDigestBlockSize && (size & (size - 1)) == 0;
}

// The medium file entries of a block whose structure is otherwise good.
int CheckMediumFiles(SignatureInfo* info, const uint8_t* at, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        MediumFileEntry& e = info->mediumFiles[i];
        std::memcpy(&e, at + size_t(i) * sizeof(e), sizeof(e));
        const void* end = std::memchr(e.name, '\0', sizeof(e.name));
        const size_t length = end ? size_t(static_cast<const char*>(end) - e.name) : 0;
        const char* why = "is not zero-terminated";
        bool good = end != nullptr;
        for (size_t k = length; good && k < sizeof(e.name); ++k) {
            if (e.name[k] != '\0') {
                why = "is not zero-padded";
                good = false;
            }
        }
        if (!good || !IsMediumFileName(e.name, length, &why)) {
            char shown[kMediumNameSize];
            plat::Printable(e.name, sizeof(e.name), kReasonTag, shown, sizeof(shown));
            return Refuse(info, res::kBadSignatureBlock, "the name of medium file %d (\"%s\") %s",
                          i + 1, shown, why);
        }
        for (int32_t j = 0; j < i; ++j) {
            if (std::strcmp(info->mediumFiles[j].name, e.name) == 0)
                return Refuse(info, res::kBadSignatureBlock,
                              "medium files %d and %d are both named \"%s\"", j + 1, i + 1, e.name);
        }
    }
    return res::kOk;
}

}  // namespace

int ReadSignatureBlock(FILE* stream, SignatureInfo* info) {
    info->Reset();
    const int64_t fileLength = FileLength(stream);
    pkgfmt::Header header;
    if (fileLength < kHeaderSize || !ReadAt(stream, 0, &header, sizeof(header)))
        return Refuse(info, res::kUnsigned, "the package has no extension block");
    const int32_t extension = header.extensionLength.i32();
    if (extension == 0) return Refuse(info, res::kUnsigned, "the package has no extension block");
    // The one rule: signed when the extension block is at least as long as the magic and
    // begins with it. Bytes after the extension block never count, whatever they hold.
    char magic[sizeof(kMagic)];
    if (extension < int32_t(sizeof(magic)) || !ReadAt(stream, kHeaderSize, magic, sizeof(magic)) ||
        std::memcmp(magic, kMagic, sizeof(kMagic)) != 0)
        return Refuse(info, res::kUnsigned, "the extension block holds no signature block");

    // From here on the package claims to be signed: every flaw is a malformed block.
    const int code = res::kBadSignatureBlock;
    if (fileLength > pkgfmt::kMaxPackageSize)
        return Refuse(info, code, "the file is %lld bytes, a package must be smaller than 2 GiB",
                      static_cast<long long>(fileLength));
    if (extension > fileLength - kHeaderSize)
        return Refuse(info, code,
                      "the extension block runs past the end of the file (length %d, %lld bytes "
                      "left)",
                      extension, static_cast<long long>(fileLength - kHeaderSize));
    // The shortest block there is: format 2's, with nothing named.
    if (extension < BlockLength(0, 0, 0, kOldFormatVersion))
        return Refuse(info, code, "the extension block of %d bytes is too short for a signature",
                      extension);

    // Nothing is held on the strength of the extension length: the head and the manifest are
    // read first (a few KiB at most), and the block's length follows from them alone; only a
    // block of that length, within kMaxBlockLength, is read whole.
    BlockHead head;
    std::memset(&head, 0, sizeof(head));
    if (!ReadAt(stream, kHeaderSize, &head, sizeof(head)))
        return Refuse(info, code, "the signature block cannot be read");
    const uint32_t format = head.formatVersion.u32();
    if (format != kFormatVersion && format != kOldFormatVersion)
        return Refuse(info, code, "unknown signature format version %u", format);
    // A format 2 block, signed before there were levels, is of level 0 and has no flags.
    const int64_t headLength = HeadLength(format);
    if (format == kOldFormatVersion) {
        head.rollbackLevel.set(0);
        head.flags.set(0);
    }
    {
        // A flag says how the package's bytes are to be read: one this reader does not know
        // would have it read them wrong.
        const uint32_t flags = head.flags.u32();
        if (flags & ~kKnownFlags)
            return Refuse(info, code,
                          "the signature block has flags 0x%08x, of which 0x%08x are not known",
                          flags, flags & ~kKnownFlags);
        if ((flags & kFlagDelta) && !(flags & kFlagStoredAsBlocks))
            return Refuse(info, code,
                          "the signature block leaves blocks out of images it does not store "
                          "block by block");
        if ((flags & kFlagStoredAsBlocks) && !(flags & kFlagStoredDigests))
            return Refuse(info, code,
                          "the images are stored block by block in an earlier layout, without "
                          "digests of the stored bytes: make the package again with this updpkg");
        if ((flags & kFlagStoredDigests) && !(flags & kFlagStoredAsBlocks))
            return Refuse(info, code,
                          "the signature block has digests of stored bytes for images it does "
                          "not store block by block");
    }
    const bool stored = (head.flags.u32() & kFlagStoredAsBlocks) != 0;
    std::memcpy(info->keyId.bytes, head.keyId, sizeof(head.keyId));
    const int32_t count = head.sectionCount.i32();
    if (count < 0 || count > kMaxSections)
        return Refuse(info, code, "the manifest names %d sections (0 to %d)", count,
                      int(kMaxSections));
    const uint32_t blockSize = head.digestBlockSize.u32();
    if (!IsBlockSize(blockSize))
        return Refuse(info, code,
                      "the digest block size %u is not a power of two from %u to %u bytes",
                      blockSize, kMinDigestBlockSize, kMaxDigestBlockSize);
    const int32_t mediumCount = head.mediumCount.i32();
    if (mediumCount < 0 || mediumCount > kMaxMediumFiles)
        return Refuse(info, code, "the block names %d medium files (0 to %d)", mediumCount,
                      int(kMaxMediumFiles));
    if (BlockLength(count, 0, mediumCount, format, stored) > extension)
        return Refuse(info, code,
                      "the signature block (%lld bytes at least) runs past the extension block "
                      "(%d)",
                      static_cast<long long>(BlockLength(count, 0, mediumCount, format, stored)),
                      extension);
    if (!ReadAt(stream, kHeaderSize + headLength, info->sections,
                size_t(count) * sizeof(ManifestEntry)))
        return Refuse(info, code, "the signature block cannot be read");

    // The block's length follows from the entries' sizes alone.
    int64_t digests = 0;
    int64_t imageBytes = 0;
    for (int32_t i = 0; i < count; ++i) {
        const ManifestEntry& e = info->sections[i];
        char tag[5];
        plat::Printable(e.tag, sizeof e.tag, kReasonTag, tag, sizeof tag);
        const int64_t size = e.size.i32();
        ModuleKind kind;
        if (!KindOfTag(e.tag, &kind))
            return Refuse(info, code, "manifest entry %d names no module kind (tag \"%s\")", i + 1,
                          tag);
        if (size < 0)
            return Refuse(info, code, "manifest entry %d (%s) has a negative size (%lld)", i + 1,
                          tag, static_cast<long long>(size));
        info->firstDigest[i] = BlockLength(count, digests, 0, format) - int64_t(kSignatureSize);
        info->firstStored[i] = digests * 4;  // from the stored lengths' start, set below
        info->firstStoredDigest[i] = digests * int64_t(kDigestSize);  // likewise
        digests += BlockCount(size, blockSize);
        imageBytes += size;
    }
    // Sections lie in the file apart, so their sizes together are less than the file's; stored
    // images are made from such a package. This bounds the block too (kMaxBlockLength).
    if (imageBytes > pkgfmt::kMaxPackageSize)
        return Refuse(info, code,
                      "the manifest's images take %lld bytes together, more than a package holds",
                      static_cast<long long>(imageBytes));

    const int64_t length = BlockLength(count, digests, mediumCount, format, stored);
    const int64_t claimed = head.blockLength.u32();
    if (claimed != length)
        return Refuse(info, code,
                      "the block length %lld does not match its contents (%d sections in %lld "
                      "blocks of %u bytes and %d medium files take %lld)",
                      static_cast<long long>(claimed), count, static_cast<long long>(digests),
                      blockSize, mediumCount, static_cast<long long>(length));
    if (length > extension)
        return Refuse(info, code,
                      "the signature block (%lld bytes) runs past the extension block (%d)",
                      static_cast<long long>(length), extension);
    if (length < extension) {
        char next[sizeof(kMagic)];
        const bool second = length + int64_t(sizeof(kMagic)) <= extension &&
                            ReadAt(stream, kHeaderSize + length, next, sizeof(next)) &&
                            std::memcmp(next, kMagic, sizeof(kMagic)) == 0;
        if (second) return Refuse(info, code, "the extension block holds two signature blocks");
        return Refuse(info, code, "%lld bytes follow the signature block in the extension block",
                      static_cast<long long>(extension - length));
    }
    if (length > kMaxBlockLength) return Refuse(info, code, "the signature block cannot be held");
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size_t(length)]);
    if (!block) return Refuse(info, code, "no memory to read the signature block");
    if (!ReadAt(stream, kHeaderSize, block.get(), size_t(length)))
        return Refuse(info, code, "the signature block cannot be read");
    // What was checked above is what the block holds.
    if (std::memcmp(block.get(), &head, size_t(headLength)) != 0 ||
        std::memcmp(block.get() + headLength, info->sections,
                    size_t(count) * sizeof(ManifestEntry)) != 0)
        return Refuse(info, code, "the signature block changed while it was read");
    // The stored lengths: each at most its block's length, a left-out block only in a delta,
    // and the stored blocks back to back after the guard, up to the end of the file.
    if (stored) {
        const int64_t storedAt = BlockLength(count, digests, 0, format) - int64_t(kSignatureSize);
        const int64_t storedDigestAt = storedAt + digests * 4;
        pkgfmt::SectionHead guard;
        if (!ReadAt(stream, kHeaderSize + extension, &guard, sizeof(guard)) ||
            std::memcmp(guard.tag, pkgfmt::kStoredGuardTag, sizeof(guard.tag)) != 0 ||
            guard.version.i32() != pkgfmt::kStoredGuardVersion ||
            guard.size.i32() != pkgfmt::kStoredGuardSize)
            return Refuse(info, code,
                          "the images are stored block by block, but the guard head does not "
                          "follow the signature block");
        int64_t at = kHeaderSize + extension + kHeadSize;  // where the next stored block lies
        bool leftOut = false;
        for (int32_t i = 0; i < count; ++i) {
            const ManifestEntry& e = info->sections[i];
            char tag[5];
            plat::Printable(e.tag, sizeof e.tag, kReasonTag, tag, sizeof tag);
            info->firstStored[i] += storedAt;
            info->firstStoredDigest[i] += storedDigestAt;
            if (e.dataOffset.i32() != at)
                return Refuse(info, code,
                              "manifest entry %d (%s) at offset %d, but its stored blocks start at "
                              "%lld",
                              i + 1, tag, e.dataOffset.i32(), static_cast<long long>(at));
            const int64_t blocks = BlockCount(e.size.i32(), blockSize);
            for (int64_t b = 0; b < blocks; ++b) {
                Le32 n;
                std::memcpy(&n, block.get() + info->firstStored[i] + 4 * b, sizeof(n));
                const int64_t full = e.size.i32() - b * int64_t(blockSize) < int64_t(blockSize)
                                         ? e.size.i32() - b * int64_t(blockSize)
                                         : int64_t(blockSize);
                if (int64_t(n.u32()) > full)
                    return Refuse(info, code,
                                  "block %lld of manifest entry %d (%s) is stored in %u bytes, "
                                  "more than its %lld",
                                  static_cast<long long>(b), i + 1, tag, n.u32(),
                                  static_cast<long long>(full));
                ModuleKind kind;
                if (n.u32() == 0 && KindOfTag(e.tag, &kind) && kind == ModuleKind::kOEMInfo)
                    return Refuse(info, code,
                                  "the OEM info is left out (its bytes are what the project "
                                  "comparison reads)");
                // Where the stored bytes are the block's own bytes (or none), so is their digest.
                const uint8_t* storedDigest =
                    block.get() + info->firstStoredDigest[i] + b * int64_t(kDigestSize);
                const uint8_t* blockDigest =
                    block.get() + info->firstDigest[i] + b * int64_t(kDigestSize);
                static const uint8_t kNone[kDigestSize] = {};
                if (n.u32() == 0 && std::memcmp(storedDigest, kNone, kDigestSize) != 0)
                    return Refuse(info, code,
                                  "block %lld of manifest entry %d (%s) is left out, but its "
                                  "stored bytes have a digest",
                                  static_cast<long long>(b), i + 1, tag);
                if (int64_t(n.u32()) == full &&
                    std::memcmp(storedDigest, blockDigest, kDigestSize) != 0)
                    return Refuse(info, code,
                                  "block %lld of manifest entry %d (%s) is stored raw, but its "
                                  "stored bytes' digest is not the block's",
                                  static_cast<long long>(b), i + 1, tag);
                leftOut = leftOut || n.u32() == 0;
                at += n.u32();
            }
        }
        if ((head.flags.u32() & kFlagDelta) != 0 && !leftOut)
            return Refuse(info, code, "the signature block says blocks are left out, and none is");
        if ((head.flags.u32() & kFlagDelta) == 0 && leftOut)
            return Refuse(info, code, "a block is left out of a package that is no delta");
        if (at != fileLength)
            return Refuse(info, code, "the stored blocks end at %lld, the file at %lld",
                          static_cast<long long>(at), static_cast<long long>(fileLength));
    }
    // Every section the manifest names lies in the file after the block, in file order,
    // heads and data apart.
    int64_t free = kHeaderSize + extension;  // first byte a section head may take
    for (int32_t i = 0; i < count && !stored; ++i) {
        const ManifestEntry& e = info->sections[i];
        char tag[5];
        plat::Printable(e.tag, sizeof e.tag, kReasonTag, tag, sizeof tag);
        const int64_t offset = e.dataOffset.i32();
        const int64_t size = e.size.i32();
        if (offset - kHeadSize < free)
            return Refuse(info, code,
                          "manifest entry %d (%s) at offset %lld overlaps the block or the "
                          "section before it",
                          i + 1, tag, static_cast<long long>(offset));
        if (offset + size > fileLength)
            return Refuse(info, code,
                          "manifest entry %d (%s) at offset %lld runs past the end of the file "
                          "(size %lld, %lld bytes in the file)",
                          i + 1, tag, static_cast<long long>(offset), static_cast<long long>(size),
                          static_cast<long long>(fileLength));
        free = offset + size;
    }
    const int64_t mediumAt =
        BlockLength(count, digests, 0, format, stored) - int64_t(kSignatureSize);
    const int rc = CheckMediumFiles(info, block.get() + mediumAt, mediumCount);
    if (rc != res::kOk) return rc;

    info->formatVersion = format;
    info->level = format == kFormatVersion ? head.rollbackLevel.u32() : 0;
    info->flags = format == kFormatVersion ? head.flags.u32() : 0;
    info->packageLength = head.packageLength.u32();
    info->sectionCount = count;
    info->blockSize = blockSize;
    info->mediumCount = mediumCount;
    info->blockLength = length;
    info->block = block.release();
    return res::kOk;
}

const ManifestEntry* FindSection(const SignatureInfo& info, int32_t dataOffset, ModuleKind kind) {
    // Images stored block by block share an offset when one stores no bytes at all; the
    // reader takes the last section of a kind, and so does this.
    const ManifestEntry* found = nullptr;
    for (int32_t i = 0; i < info.sectionCount && i < kMaxSections; ++i) {
        ModuleKind k;
        if (info.sections[i].dataOffset.i32() == dataOffset &&
            KindOfTag(info.sections[i].tag, &k) && k == kind)
            found = &info.sections[i];
    }
    return found;
}

const uint8_t* BlockDigest(const SignatureInfo& info, const ManifestEntry* entry,
                           int64_t blockIndex) {
    if (info.block == nullptr || entry < info.sections || entry >= info.sections + kMaxSections)
        return nullptr;
    const int64_t i = entry - info.sections;
    if (i >= info.sectionCount || blockIndex < 0 ||
        blockIndex >= BlockCount(entry->size.i32(), info.blockSize))
        return nullptr;
    return info.block + info.firstDigest[i] + blockIndex * int64_t(kDigestSize);
}

bool BlockAsSigned(const SignatureInfo& info, const ManifestEntry* entry, int64_t blockIndex,
                   const uint8_t* bytes, size_t length) {
    const uint8_t* want = BlockDigest(info, entry, blockIndex);
    if (want == nullptr) return false;
    const int64_t from = blockIndex * int64_t(info.blockSize);
    const int64_t size = entry->size.i32();
    if (int64_t(length) != std::min<int64_t>(info.blockSize, size - from)) return false;
    uint8_t got[kDigestSize];
    return DigestOf(bytes, length, got) && sodium_memcmp(got, want, sizeof got) == 0;
}

bool StoredBlock(const SignatureInfo& info, const ManifestEntry* entry, int64_t blockIndex,
                 uint32_t* storedLength, int64_t* fileOffset) {
    if (!StoredAsBlocks(info) || BlockDigest(info, entry, blockIndex) == nullptr) return false;
    const int64_t i = entry - info.sections;
    int64_t at = entry->dataOffset.i32();
    Le32 n;
    n.set(0);
    for (int64_t b = 0; b <= blockIndex; ++b) {
        std::memcpy(&n, info.block + info.firstStored[i] + 4 * b, sizeof(n));
        if (b < blockIndex) at += n.u32();
    }
    *storedLength = n.u32();
    *fileOffset = at;
    return true;
}

const uint8_t* StoredDigest(const SignatureInfo& info, const ManifestEntry* entry,
                            int64_t blockIndex) {
    if (!StoredAsBlocks(info) || BlockDigest(info, entry, blockIndex) == nullptr) return nullptr;
    return info.block + info.firstStoredDigest[entry - info.sections] +
           blockIndex * int64_t(kDigestSize);
}

bool StoredAsSigned(const SignatureInfo& info, const ManifestEntry* entry, int64_t blockIndex,
                    const uint8_t* stored, size_t storedLength) {
    uint32_t want = 0;
    int64_t at = 0;
    const uint8_t* digest = StoredDigest(info, entry, blockIndex);
    if (digest == nullptr || !StoredBlock(info, entry, blockIndex, &want, &at) || want == 0 ||
        storedLength != want)
        return false;
    uint8_t got[kDigestSize];
    return DigestOf(stored, storedLength, got) && sodium_memcmp(got, digest, sizeof got) == 0;
}

bool ExpandAsSigned(const SignatureInfo& info, const ManifestEntry* entry, int64_t blockIndex,
                    pkgblk::Expander& expander, const uint8_t* stored, size_t storedLength,
                    uint8_t* out, size_t length) {
    return StoredAsSigned(info, entry, blockIndex, stored, storedLength) &&
           expander.Expand(stored, storedLength, out, length);
}

bool StoredDigestOf(const uint8_t* stored, size_t storedLength, uint8_t out[kDigestSize]) {
    if (storedLength == 0) {
        std::memset(out, 0, kDigestSize);
        return true;
    }
    return DigestOf(stored, storedLength, out);
}

const MediumFileEntry* FindMediumFile(const SignatureInfo& info, const char* name) {
    for (int32_t i = 0; i < info.mediumCount && i < kMaxMediumFiles; ++i) {
        if (std::strncmp(info.mediumFiles[i].name, name, kMediumNameSize) == 0 &&
            std::strlen(name) < kMediumNameSize)
            return &info.mediumFiles[i];
    }
    return nullptr;
}

bool KindOfTag(const char tag[4], ModuleKind* kind) {
    for (const ModuleKindInfo& k : kModuleKinds) {
        if (std::memcmp(tag, k.tag, k.tagLength) == 0) {
            *kind = k.kind;
            return true;
        }
    }
    return false;
}

bool IsMediumFileName(const char* name, size_t length, const char** why) {
    if (length == 0) {
        *why = "is empty";
    } else if (length > kMediumNameSize - 1) {
        *why = "is longer than 63 characters";
    } else if (std::memchr(name, '\0', length) != nullptr) {
        *why = "holds a zero byte";
    } else if (name[0] == '/') {
        *why = "starts with '/'";
    } else {
        for (size_t at = 0; at <= length;) {
            const void* slash = std::memchr(name + at, '/', length - at);
            const size_t end = slash ? size_t(static_cast<const char*>(slash) - name) : length;
            if (end - at == 2 && name[at] == '.' && name[at + 1] == '.') {
                *why = "has a '..' component";
                return false;
            }
            at = end + 1;
        }
        return true;
    }
    return false;
}

bool MakeMediumFileEntry(const std::string& name, const uint8_t* bytes, size_t length,
                         MediumFileEntry* entry, std::string* error) {
    const char* why = "";
    if (!IsMediumFileName(name.data(), name.size(), &why)) {
        *error = "the medium file name '" + name + "' " + why;
        return false;
    }
    std::memset(entry, 0, sizeof(*entry));
    std::memcpy(entry->name, name.data(), name.size());
    if (!DigestOf(bytes, length, entry->digest)) {
        *error = "the digest of " + name + " cannot be computed";
        return false;
    }
    return true;
}

std::vector<uint8_t> EncodeSignatureBlock(const uint8_t headerBody[36], int64_t packageLength,
                                          uint32_t blockSize,
                                          const std::vector<ManifestEntry>& sections,
                                          const std::vector<uint8_t>& blockDigests,
                                          const std::vector<MediumFileEntry>& mediumFiles,
                                          BlockSigner& signer, uint32_t level, uint32_t flags,
                                          const std::vector<uint32_t>& storedLengths,
                                          const std::vector<uint8_t>& storedDigests) {
    BlockHead head;
    std::memcpy(head.magic, kMagic, sizeof(kMagic));
    head.formatVersion.set(kFormatVersion);
    const int64_t length = BlockLength(int64_t(sections.size()), 0, int64_t(mediumFiles.size())) +
                           int64_t(blockDigests.size());
    head.blockLength.set(static_cast<uint32_t>(length));
    const KeyId id = KeyIdOf(signer.Key());
    std::memcpy(head.keyId, id.bytes, sizeof(head.keyId));
    head.packageLength.set(static_cast<uint32_t>(packageLength));
    head.sectionCount.set(static_cast<uint32_t>(sections.size()));
    std::memcpy(head.headerBody, headerBody, sizeof(head.headerBody));
    head.digestBlockSize.set(blockSize);
    head.mediumCount.set(static_cast<uint32_t>(mediumFiles.size()));
    head.rollbackLevel.set(level);
    head.flags.set(flags);
    int64_t more = (flags & kFlagStoredAsBlocks) ? 4 * int64_t(storedLengths.size()) : 0;
    if (flags & kFlagStoredDigests) more += int64_t(storedDigests.size());
    head.blockLength.set(static_cast<uint32_t>(length + more));

    std::vector<uint8_t> block(reinterpret_cast<const uint8_t*>(&head),
                               reinterpret_cast<const uint8_t*>(&head) + sizeof(head));
    for (const ManifestEntry& e : sections) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&e);
        block.insert(block.end(), p, p + sizeof(e));
    }
    block.insert(block.end(), blockDigests.begin(), blockDigests.end());
    if (flags & kFlagStoredAsBlocks) {
        for (uint32_t n : storedLengths) {
            Le32 v;
            v.set(n);
            const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
            block.insert(block.end(), p, p + sizeof(v));
        }
    }
    if (flags & kFlagStoredDigests)
        block.insert(block.end(), storedDigests.begin(), storedDigests.end());
    for (const MediumFileEntry& e : mediumFiles) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&e);
        block.insert(block.end(), p, p + sizeof(e));
    }
    const size_t signedLength = block.size();
    block.resize(signedLength + kSignatureSize);
    if (!signer.Sign(block.data(), signedLength, block.data() + signedLength)) return {};
    return block;
}

std::vector<uint8_t> EncodeSignatureBlock(const uint8_t headerBody[36], int64_t packageLength,
                                          uint32_t blockSize,
                                          const std::vector<ManifestEntry>& sections,
                                          const std::vector<uint8_t>& blockDigests,
                                          const std::vector<MediumFileEntry>& mediumFiles,
                                          const SecretKey& secret, uint32_t level, uint32_t flags,
                                          const std::vector<uint32_t>& storedLengths,
                                          const std::vector<uint8_t>& storedDigests) {
    SecretKeySigner signer(secret);
    return EncodeSignatureBlock(headerBody, packageLength, blockSize, sections, blockDigests,
                                mediumFiles, signer, level, flags, storedLengths, storedDigests);
}

}  // namespace pkgsig
