// Signing a package: its section table and data digested block by block, and the signature
// block put in front of the sections.
#include <sys/types.h>

#include <cstring>
#include <memory>
#include <string>

#include "package/signature.h"
#include "package/signature_internal.h"

namespace pkgsig {

using namespace detail;

namespace {

// Reads of a section's data while digesting it: large enough to cost nothing per call.
constexpr size_t kReadPiece = 256 * 1024;

// The block digests of `length` bytes from `at`, appended to *digests, and their entry
// digest; false when the file ends early or a digest cannot be made.
bool DigestSection(FILE* stream, int64_t at, int64_t length, uint32_t blockSize, uint8_t* buffer,
                   std::vector<uint8_t>* digests, uint8_t entry[kDigestSize]) {
    if (fseeko(stream, static_cast<off_t>(at), SEEK_SET) != 0) return false;
    SectionDigest digest(blockSize);
    // Read pieces and digest blocks are independent: 300000 bytes are read as 262144 and 37856,
    // and with 65536-byte blocks give four full digests and one for the last 37856 bytes. A length
    // of 0 reads nothing and gives an empty list.
    while (length > 0) {
        const size_t want = length < int64_t(kReadPiece) ? size_t(length) : kReadPiece;
        if (std::fread(buffer, 1, want, stream) != want || !digest.Update(buffer, want))
            return false;
        length -= int64_t(want);
    }
    if (!digest.Final(entry)) return false;
    // Appending waits until the whole section has succeeded, so a failed one leaves *digests as it
    // was.
    digests->insert(digests->end(), digest.BlockDigests().begin(), digest.BlockDigests().end());
    return true;
}

}  // namespace

namespace detail {

bool ReadUnsigned(FILE* stream, const std::vector<MediumFileEntry>& mediumFiles, uint32_t blockSize,
                  Unsigned* out, std::string* error) {
    // A power of two shares no bit with the number below it: 131072 & 131071 is 0, while 100000 &
    // 99999 is not, so 100000 is refused.
    if (blockSize < kMinDigestBlockSize || blockSize > kMaxDigestBlockSize ||
        (blockSize & (blockSize - 1)) != 0) {
        *error = "the block size must be a power of two from 65536 to 262144";
        return false;
    }
    if (mediumFiles.size() > size_t(kMaxMediumFiles)) {
        *error = "more than " + std::to_string(kMaxMediumFiles) +
                 " medium files, more than a signature can name";
        return false;
    }
    for (size_t i = 0; i < mediumFiles.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            // Names are compared over at most kMediumNameSize characters, so a difference past
            // that does not make two names distinct.
            if (std::strncmp(mediumFiles[i].name, mediumFiles[j].name, kMediumNameSize) == 0) {
                *error = "the medium file " + std::string(mediumFiles[i].name) + " is given twice";
                return false;
            }
        }
    }
    const int64_t fileLength = FileLength(stream);
    if (fileLength < 0) {
        *error = "the package's length cannot be taken";
        return false;
    }
    out->fileLength = fileLength;
    out->walked.reset(new Walked());
    Walked* walked = out->walked.get();
    pkgfmt::Header& header = out->header;
    char damage[200];
    if (!WalkSections(stream, walked, damage, sizeof(damage))) {
        *error = damage;
        return false;
    }
    // The table has room for kMaxSections entries, so going on would sign a manifest with sections
    // missing.
    if (walked->tooMany) {
        *error = "the package has more than " + std::to_string(kMaxSections) +
                 " sections, more than a signature can name";
        return false;
    }
    // An empty file is accepted: header keeps its zeros, and the signing functions write it out as
    // the new package's header.
    if (fileLength > 0 && !ReadAt(stream, 0, &header, sizeof(header))) {
        *error = "the package's header cannot be read";
        return false;
    }
    const int32_t oldExtension = fileLength > 0 ? header.extensionLength.i32() : 0;
    out->oldExtension = oldExtension;
    if (oldExtension > 0) {
        // Only an earlier signature may be replaced: other extension bytes would be lost.
        char magic[sizeof(kMagic)];
        // A block shorter than the magic cannot be a signature, and testing the length first keeps
        // the read within the extension.
        if (oldExtension < int32_t(sizeof(magic)) ||
            !ReadAt(stream, kHeaderSize, magic, sizeof(magic)) ||
            std::memcmp(magic, kMagic, sizeof(magic)) != 0) {
            *error = "the package's extension block holds other data than a signature";
            return false;
        }
    }
    return true;
}

}  // namespace detail

// The stream is read but not written: the result is *head, the new header and signature block, and
// *sectionsAt, where the unchanged rest begins in the old file. Joining the two is left to the
// caller, as SignPackageBytes does. On failure neither output is touched.
bool SignPackage(FILE* stream, BlockSigner& signer, std::vector<uint8_t>* head, int64_t* sectionsAt,
                 std::string* error, const std::vector<MediumFileEntry>& mediumFiles,
                 uint32_t blockSize, uint32_t level) {
    Unsigned in;
    if (!ReadUnsigned(stream, mediumFiles, blockSize, &in, error)) return false;
    const int64_t fileLength = in.fileLength;
    const pkgfmt::Header& header = in.header;
    const int32_t oldExtension = in.oldExtension;
    const Walked* walked = in.walked.get();

    // The signature block's length depends on the number of sections, blocks and medium files, so
    // the blocks are counted first; the offsets that get signed depend in turn on that length.
    int64_t blocks = 0;
    for (int32_t i = 0; i < walked->count; ++i)
        blocks += BlockCount(walked->sections[i].size.i32(), blockSize);
    const int64_t oldStart = kHeaderSize + oldExtension;
    const int64_t newExtension = BlockLength(walked->count, blocks, int64_t(mediumFiles.size()));
    // How far the sections move: with no earlier block and a new one of 1000 bytes, offset 500
    // becomes 1500; replacing 1000 bytes by 800 moves them back by 200.
    const int64_t shift = newExtension - oldExtension;
    // An empty file has no header: signing gives it one.
    const int64_t rest = fileLength > oldStart ? fileLength - oldStart : 0;
    const int64_t newLength = kHeaderSize + newExtension + rest;
    if (newLength > pkgfmt::kMaxPackageSize) {
        *error = "the signed package would be 2 GiB or larger";
        return false;
    }

    std::vector<ManifestEntry> sections(walked->sections, walked->sections + walked->count);
    std::vector<uint8_t> digests;
    digests.reserve(size_t(blocks) * kDigestSize);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kReadPiece]);
    for (ManifestEntry& e : sections) {
        // The old offset is where the data lies in stream now, so the entry gets its new place
        // only after the read.
        const int64_t offset = e.dataOffset.i32();
        if (!DigestSection(stream, offset, e.size.i32(), blockSize, buffer.get(), &digests,
                           e.digest)) {
            *error = "the package cannot be read";
            return false;
        }
        e.dataOffset.set(static_cast<uint32_t>(offset + shift));
    }
    // The new length and the moved offsets go into the block, which must come out exactly
    // newExtension bytes long; otherwise the sections would not lie where the manifest says.
    const std::vector<uint8_t> block = EncodeSignatureBlock(
        header.body, newLength, blockSize, sections, digests, mediumFiles, signer, level);
    if (block.empty()) {
        *error = "the signature cannot be made";
        return false;
    }
    // The body must stay as it was given to the encoder, since VerifyPackage compares the file's
    // header with that signed copy.
    pkgfmt::Header newHeader = header;
    newHeader.extensionLength.set(static_cast<uint32_t>(block.size()));
    head->assign(reinterpret_cast<const uint8_t*>(&newHeader),
                 reinterpret_cast<const uint8_t*>(&newHeader) + sizeof(newHeader));
    head->insert(head->end(), block.begin(), block.end());
    *sectionsAt = fileLength > oldStart ? oldStart : fileLength;
    return true;
}

bool SignPackage(FILE* stream, const SecretKey& secret, std::vector<uint8_t>* head,
                 int64_t* sectionsAt, std::string* error,
                 const std::vector<MediumFileEntry>& mediumFiles, uint32_t blockSize,
                 uint32_t level) {
    SecretKeySigner signer(secret);
    return SignPackage(stream, signer, head, sectionsAt, error, mediumFiles, blockSize, level);
}

std::vector<uint8_t> SignPackageBytes(const std::vector<uint8_t>& package, const SecretKey& secret,
                                      std::string* error,
                                      const std::vector<MediumFileEntry>& mediumFiles,
                                      uint32_t blockSize, uint32_t level) {
    SecretKeySigner signer(secret);
    return SignPackageBytes(package, signer, error, mediumFiles, blockSize, level);
}

std::vector<uint8_t> SignPackageBytes(const std::vector<uint8_t>& package, BlockSigner& signer,
                                      std::string* error,
                                      const std::vector<MediumFileEntry>& mediumFiles,
                                      uint32_t blockSize, uint32_t level) {
    // fmemopen takes a writable buffer, hence the copy of the const package; the stream is opened
    // with package.size(), so the added byte does not count as package data.
    std::vector<uint8_t> copy = package;
    copy.push_back(0);  // fmemopen needs a buffer even for an empty package
    FILE* stream = fmemopen(copy.data(), package.size(), "rb");
    if (stream == nullptr) {
        *error = "no memory";
        return {};
    }
    std::vector<uint8_t> head;
    int64_t sectionsAt = 0;
    const bool ok =
        SignPackage(stream, signer, &head, &sectionsAt, error, mediumFiles, blockSize, level);
    std::fclose(stream);
    if (!ok) return {};
    // Everything before sectionsAt, the old header and any earlier signature block, is replaced by
    // head; for an empty package nothing is appended.
    head.insert(head.end(), package.begin() + sectionsAt, package.end());
    return head;
}

}  // namespace pkgsig
