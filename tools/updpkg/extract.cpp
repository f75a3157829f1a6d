// updpkg extract: copies one image out of a package.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "package/block_codec.h"
#include "package/module_kind.h"
#include "package/package_builder.h"
#include "package/package_format.h"
#include "package/signature.h"
#include "package/update_package.h"
#include "platform/results.h"
#include "tools/updpkg/updpkg.h"

namespace updpkg {
namespace {

// Writes one section of a package to a file, by one of two paths. Extract parses the arguments and
// walks the package; if it is stored block by block, the signature block locates the data and
// ExpandImage rebuilds the image in memory, otherwise the section's bytes are copied as they
// stand. Either way the whole result is in memory before WriteAtomically is called, so a damaged
// or unreadable package leaves an existing output file as it was.
const char kExtractUsage[] =
    "usage: updpkg extract PACKAGE KIND -o FILE\n"
    "Writes the data of the package's KIND section (the one the updater would use) to FILE.\n"
    "Of a package stored block by block it writes the image as it goes to the memory: each\n"
    "block expanded and checked against its signed digest (the signature itself is checked by\n"
    "'updpkg verify'); a delta's left-out block is refused, as the device holds it.\n"
    "  -o, --output FILE   the file to write (replaced atomically)\n";

// The image of the last section of `kind` in a stored package, each block expanded and found
// as signed; a left-out block or one that does not expand to its digest is refused.
std::vector<uint8_t> ExpandImage(const std::string& path, const pkgsig::SignatureInfo& info,
                                 ModuleKind kind) {
    const pkgsig::ManifestEntry* entry = nullptr;
    // No break at a match: a later section of the same kind replaces an earlier one.
    for (int32_t i = 0; i < info.sectionCount; ++i) {
        ModuleKind k;
        if (pkgsig::KindOfTag(info.sections[i].tag, &k) && k == kind) entry = &info.sections[i];
    }
    const std::string tag = KindInfo(kind).tag;
    if (entry == nullptr) throw InputError(path + " has no " + tag + " section");
    const int64_t size = entry->size.i32();
    std::vector<uint8_t> image(static_cast<size_t>(size));
    // One buffer serves all blocks in turn, so its content is good for the current block alone.
    std::vector<uint8_t> stored(info.blockSize);
    pkgblk::Expander expander;
    if (!expander.Ok()) throw InputError("no memory to expand the blocks");
    File f = OpenForReading(path);
    for (int64_t b = 0; b < pkgsig::BlockCount(size, info.blockSize); ++b) {
        uint32_t length = 0;
        int64_t at = 0;
        // Gives the block's stored length and its place in the package file; a length of 0 marks a
        // block left out.
        pkgsig::StoredBlock(info, entry, b, &length, &at);
        // The last block may be short. With 256 KiB blocks, a 600 KiB image has its third block at
        // 512 KiB, 88 KiB long; expanding it at full block size would run past the image.
        const int64_t blockLength = pkgsig::BlockLengthAt(info, size, b);
        uint8_t* out = image.data() + b * int64_t(info.blockSize);
        const std::string block = "block " + std::to_string(b) + " of " + tag;
        if (length == 0)
            throw InputError(block + " is left out of this delta package: the device holds it");
        // A block with sources was compressed against old bytes of the device, which are not at
        // hand here, so it cannot be expanded from the package alone.
        std::vector<pkgsig::SourceRange> sources;
        if (pkgsig::BlockSources(info, entry, b, &sources) && !sources.empty())
            throw InputError(block +
                             " is made from the device's bytes in this delta package: the device "
                             "holds its sources");
        if (fseeko(f.get(), off_t(at), SEEK_SET) != 0 ||
            std::fread(stored.data(), 1, length, f.get()) != length)
            throw InputError(ErrnoText("cannot read", path));
        // Both tests must hold: the stored bytes expand as the entry says, and the expanded bytes
        // match what was signed for this block. One bad block gives up the whole image.
        if (!pkgsig::ExpandAsSigned(info, entry, b, expander, stored.data(), length, out,
                                    size_t(blockLength)) ||
            !pkgsig::BlockAsSigned(info, entry, b, out, size_t(blockLength)))
            throw InputError(path + ": " + block +
                             " does not expand to its signed bytes: the package is damaged");
    }
    return image;
}

}  // namespace

// Expects argv to start after the verb, hence the loop from 0. Options and operands may come in
// any order, and their number is checked after the loop. Problems with the command line throw
// UsageError, problems with the package InputError.
int Extract(int argc, char** argv) {
    std::string output;
    std::vector<std::string> operands;
    for (int i = 0; i < argc; ++i) {
        std::string value;
        if (IsHelp(argv[i])) {
            std::fputs(kExtractUsage, stdout);
            return 0;
        } else if (TakeOption(argc, argv, i, "-o", "--output", &value)) {
            output = value;
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            throw UsageError(std::string("extract: unknown option ") + argv[i]);
        } else {
            operands.push_back(argv[i]);
        }
    }
    if (operands.size() < 2) throw UsageError("extract: needs PACKAGE and KIND");
    if (operands.size() > 2) {
        throw UsageError("extract: unexpected argument " + Quoted(operands[2]));
    }
    if (output.empty()) throw UsageError("extract: missing -o FILE");
    const std::string& path = operands[0];
    const ModuleKind kind = ParseKind(operands[1]);

    const Walk walk = ReadPackage(path);
    pkgsig::SignatureInfo info;
    // Filled by ReadSignatureBlock, also on a malformed block, where its `reason` goes into the
    // message.
    if (walk.reader->IsStoredAsBlocks()) {
        // Its signature block alone says what is where: one that cannot be read says why.
        File f = OpenForReading(path);
        const int rc = pkgsig::ReadSignatureBlock(f.get(), &info);
        if (rc == res::kBadSignatureBlock)
            throw InputError(path + ": malformed signature block: " + info.reason);
        // Any other outcome falls through to the plain path, where the reader's own verdict on the
        // package decides.
        if (rc == res::kOk && pkgsig::StoredAsBlocks(info)) {
            const std::vector<uint8_t> image = ExpandImage(path, info, kind);
            WriteAtomically(output, image.data(), image.size());
            return 0;
        }
    }
    // Must come before the record is used: its size and offset below are taken from the reader as
    // they are.
    if (!walk.reader->IsIntact()) throw InputError(path + ": " + walk.reader->GetDamage());
    const UpdatePackageInfoGetter::Package& record = walk.reader->GetPackage(kind);
    // An empty tag is how the reader's table shows a kind the package does not have.
    if (record.tag[0] == '\0') {
        throw InputError(path + " has no " + KindInfo(kind).tag + " section");
    }

    File f = OpenForReading(path);
    std::vector<uint8_t> data(static_cast<size_t>(record.size));
    // A short read counts as a failure too, so a section cut off by the file's end is never
    // written out in part.
    if (fseeko(f.get(), record.offset, SEEK_SET) != 0 ||
        std::fread(data.data(), 1, data.size(), f.get()) != data.size()) {
        throw InputError(ErrnoText("cannot read", path));
    }
    WriteAtomically(output, data.data(), data.size());
    return 0;
}

}  // namespace updpkg
