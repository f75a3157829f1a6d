// Signing a package with its images stored block by block: each block compressed (or kept
// raw when that does not shrink it), and in a delta left out where the base holds it.
#include <sys/types.h>

#include <cstring>
#include <memory>
#include <string>

#include "package/block_codec.h"
#include "package/signature.h"
#include "package/signature_internal.h"

namespace pkgsig {

using namespace detail;

namespace {

struct FileCloser {
    void operator()(FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using TempFile = std::unique_ptr<FILE, FileCloser>;

bool WriteAll(FILE* out, const void* bytes, size_t length) {
    return length == 0 || std::fwrite(bytes, 1, length, out) == length;
}

}  // namespace

bool StorePackage(FILE* in, FILE* out, BlockSigner& signer, const StoreOptions& options,
                  std::string* error, const std::vector<MediumFileEntry>& mediumFiles,
                  uint32_t blockSize, uint32_t level) {
    Unsigned plain;
    if (!ReadUnsigned(in, mediumFiles, blockSize, &plain, error)) return false;
    const pkgfmt::Header& header = plain.header;
    const Walked* walked = plain.walked.get();

    // The stored blocks go to a file of their own first: the block before them says how long
    // each is. One block in memory at a time.
    TempFile blocks(std::tmpfile());
    if (!blocks) {
        *error = "no temporary file for the stored blocks";
        return false;
    }
    std::vector<ManifestEntry> sections(walked->sections, walked->sections + walked->count);
    std::vector<uint8_t> digests;
    std::vector<uint32_t> stored;
    std::vector<uint8_t> storedDigests;  // of each block's stored bytes, as the card holds them
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[blockSize]);
    std::vector<uint8_t> frame;
    bool leftOut = false;
    for (ManifestEntry& e : sections) {
        ModuleKind kind;
        KindOfTag(e.tag, &kind);
        const std::vector<uint8_t>& base = options.baseDigests[static_cast<int>(kind)];
        SectionDigest digest(blockSize);
        const int64_t size = e.size.i32();
        if (fseeko(in, off_t(e.dataOffset.i32()), SEEK_SET) != 0) {
            *error = "the package cannot be read";
            return false;
        }
        for (int64_t b = 0, done = 0; done < size; ++b) {
            const size_t n = size_t(size - done < int64_t(blockSize) ? size - done : blockSize);
            if (std::fread(buffer.get(), 1, n, in) != n || !digest.Update(buffer.get(), n)) {
                *error = "the package cannot be read";
                return false;
            }
            done += int64_t(n);
            uint8_t mine[kDigestSize];
            if (!DigestOf(buffer.get(), n, mine)) {
                *error = "a digest cannot be made";
                return false;
            }
            // A delta leaves out a block the base holds with the same bytes at the same place;
            // never the OEM info's, whose bytes the run's project comparison reads.
            if (options.delta && kind != ModuleKind::kOEMInfo &&
                size_t(b + 1) * kDigestSize <= base.size() &&
                std::memcmp(base.data() + size_t(b) * kDigestSize, mine, kDigestSize) == 0) {
                stored.push_back(0);
                storedDigests.insert(storedDigests.end(), kDigestSize, 0);
                leftOut = true;
                continue;
            }
            if (!pkgblk::Compress(buffer.get(), n, options.level, &frame)) {
                *error = "a block cannot be compressed";
                return false;
            }
            if (!WriteAll(blocks.get(), frame.data(), frame.size())) {
                *error = "the stored blocks cannot be written";
                return false;
            }
            stored.push_back(uint32_t(frame.size()));
            uint8_t digestOfStored[kDigestSize];
            if (!StoredDigestOf(frame.data(), frame.size(), digestOfStored)) {
                *error = "a digest cannot be made";
                return false;
            }
            storedDigests.insert(storedDigests.end(), digestOfStored, digestOfStored + kDigestSize);
        }
        if (!digest.Final(e.digest)) {
            *error = "a digest cannot be made";
            return false;
        }
        digests.insert(digests.end(), digest.BlockDigests().begin(), digest.BlockDigests().end());
    }

    // Where each section's stored blocks start: right after the guard, one after the other.
    const int64_t extension = BlockLength(int64_t(sections.size()), int64_t(stored.size()),
                                          int64_t(mediumFiles.size()), kFormatVersion, true);
    int64_t at = kHeaderSize + extension + kHeadSize;
    size_t next = 0;
    for (ManifestEntry& e : sections) {
        e.dataOffset.set(uint32_t(at));
        for (int64_t b = 0; b < BlockCount(e.size.i32(), blockSize); ++b) at += stored[next++];
    }
    if (at > pkgfmt::kMaxPackageSize) {
        *error = "the stored package would be 2 GiB or larger";
        return false;
    }
    const uint32_t flags = kFlagStoredAsBlocks | kFlagStoredDigests | (leftOut ? kFlagDelta : 0);
    const std::vector<uint8_t> block =
        EncodeSignatureBlock(header.body, at, blockSize, sections, digests, mediumFiles, signer,
                             level, flags, stored, storedDigests);
    if (block.empty()) {
        *error = "the signature cannot be made";
        return false;
    }
    pkgfmt::Header newHeader = header;
    newHeader.extensionLength.set(static_cast<uint32_t>(block.size()));
    pkgfmt::SectionHead guard;
    std::memcpy(guard.tag, pkgfmt::kStoredGuardTag, sizeof(guard.tag));
    guard.version.set(uint32_t(pkgfmt::kStoredGuardVersion));
    guard.size.set(uint32_t(pkgfmt::kStoredGuardSize));
    bool ok = WriteAll(out, &newHeader, sizeof(newHeader)) &&
              WriteAll(out, block.data(), block.size()) && WriteAll(out, &guard, sizeof(guard));
    std::rewind(blocks.get());
    for (size_t got; ok && (got = std::fread(buffer.get(), 1, blockSize, blocks.get())) > 0;)
        ok = WriteAll(out, buffer.get(), got);
    if (!ok || std::ferror(blocks.get())) {
        *error = "the stored package cannot be written";
        return false;
    }
    return true;
}

std::vector<uint8_t> StorePackageBytes(const std::vector<uint8_t>& package, BlockSigner& signer,
                                       const StoreOptions& options, std::string* error,
                                       const std::vector<MediumFileEntry>& mediumFiles,
                                       uint32_t blockSize, uint32_t level) {
    std::vector<uint8_t> copy = package;
    copy.push_back(0);  // fmemopen needs a buffer even for an empty package
    FILE* in = fmemopen(copy.data(), package.size(), "rb");
    TempFile out(std::tmpfile());
    if (in == nullptr || !out) {
        if (in != nullptr) std::fclose(in);
        *error = "no memory";
        return {};
    }
    const bool ok =
        StorePackage(in, out.get(), signer, options, error, mediumFiles, blockSize, level);
    std::fclose(in);
    if (!ok) return {};
    std::vector<uint8_t> bytes(size_t(ftello(out.get())));
    std::rewind(out.get());
    if (!bytes.empty() && std::fread(bytes.data(), 1, bytes.size(), out.get()) != bytes.size()) {
        *error = "the stored package cannot be read back";
        return {};
    }
    return bytes;
}

}  // namespace pkgsig
