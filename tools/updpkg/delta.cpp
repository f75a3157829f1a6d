// updpkg delta: a package of NEW's whole signed block list that stores only the blocks that
// differ from OLD's at the same place.
#include <sys/types.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "package/module_kind.h"
#include "package/signature.h"
#include "platform/results.h"
#include "tools/updpkg/updpkg.h"

namespace updpkg {
namespace {

const char kDeltaUsage[] =
    "usage: updpkg delta --from OLD.pkg NEW.pkg -o DELTA.pkg --key KEY [--level N]\n"
    "                    [--medium [NAME=]FILE ...] [--compress=LEVEL] [--block-size B]\n"
    "       updpkg delta --from OLD.pkg NEW.pkg --key NAME.pub --to-sign FILE [--level N]\n"
    "                    [--medium [NAME=]FILE ...] [--compress=LEVEL] [--block-size B]\n"
    "       updpkg delta --from OLD.pkg NEW.pkg -o DELTA.pkg --key NAME.pub --signature FILE\n"
    "                    [--level N] [--medium [NAME=]FILE ...] [--compress=LEVEL]\n"
    "                    [--block-size B]\n"
    "Writes a delta package: NEW's images signed block by block, each block that OLD holds\n"
    "at the same place with the same bytes left out, the others stored (as one zstd frame, or\n"
    "raw when that does not shrink it). A device that holds OLD's images takes it on an\n"
    "updater with keys; one that does not is refused before anything is written.\n"
    "  --from OLD.pkg     the package the device holds: plain, signed, or stored block by\n"
    "                     block (then its block size is the delta's)\n"
    "  -o, --output DELTA.pkg  the delta package (replaced atomically)\n"
    "  --key KEY          the signing key, as in 'updpkg sign' (also --pkcs11-module,\n"
    "                     --pin-env)\n"
    "  --to-sign FILE     step 1 of the two steps, as in 'updpkg sign': write the bytes to\n"
    "                     sign to FILE; no package is written (no -o)\n"
    "  --signature FILE   step 2: the detached signature of those bytes; -o DELTA.pkg\n"
    "  --level N          the rollback level (default 0), as in 'updpkg sign'\n"
    "  --medium [NAME=]FILE  a waveform file of the update medium, as in 'updpkg sign'\n"
    "  --compress=LEVEL   the zstd level of the stored blocks (1 to 19, default 3)\n"
    "  --block-size B     the digest block size: a power of two from 65536 to 262144\n"
    "                     (default: OLD's when it is stored block by block, else 262144)\n"
    "Both steps take the same OLD, NEW and options. A kind that OLD lacks is stored whole.\n";

// The block digests of an image of `size` bytes at `offset` of `f`, in blocks of `blockSize`.
std::vector<uint8_t> DigestsOfImage(FILE* f, const std::string& path, int64_t offset, int64_t size,
                                    uint32_t blockSize) {
    std::vector<uint8_t> digests;
    std::vector<uint8_t> block(blockSize);
    if (fseeko(f, off_t(offset), SEEK_SET) != 0) throw InputError(ErrnoText("cannot read", path));
    for (int64_t done = 0; done < size;) {
        const size_t n = size_t(size - done < int64_t(blockSize) ? size - done : blockSize);
        uint8_t d[pkgsig::kDigestSize];
        if (std::fread(block.data(), 1, n, f) != n)
            throw InputError(ErrnoText("cannot read", path));
        if (!pkgsig::DigestOf(block.data(), n, d)) throw InputError("a digest cannot be made");
        digests.insert(digests.end(), d, d + sizeof d);
        done += int64_t(n);
    }
    return digests;
}

// What the device holds when it holds OLD: per kind the block digests of the image the updater
// would have written from OLD (the last section of the kind).
void BaseDigests(const std::string& path, uint32_t* blockSize, bool blockSizeGiven,
                 pkgsig::StoreOptions* store, Progress* progress) {
    pkgsig::SignatureInfo info;
    {
        // A signature block that is there but malformed says nothing one can trust of the
        // images: refused, as the updater refuses such a package.
        File f = OpenForReading(path);
        if (pkgsig::ReadSignatureBlock(f.get(), &info) == res::kBadSignatureBlock)
            throw InputError(path + ": malformed signature block: " + info.reason);
        info.Reset();
    }
    if (ReadStoredLayout(path, &info)) {
        if (blockSizeGiven && info.blockSize != *blockSize)
            throw InputError(path + " is stored in blocks of " + std::to_string(info.blockSize) +
                             " bytes: a delta from it takes --block-size " +
                             std::to_string(info.blockSize));
        *blockSize = info.blockSize;
        for (int32_t i = 0; i < info.sectionCount; ++i) {
            const pkgsig::ManifestEntry* e = &info.sections[i];
            ModuleKind kind;
            if (!pkgsig::KindOfTag(e->tag, &kind)) continue;
            std::vector<uint8_t>& digests = store->baseDigests[static_cast<int>(kind)];
            digests.clear();
            for (int64_t b = 0; b < pkgsig::BlockCount(e->size.i32(), info.blockSize); ++b) {
                const uint8_t* d = pkgsig::BlockDigest(info, e, b);
                digests.insert(digests.end(), d, d + pkgsig::kDigestSize);
            }
        }
        return;
    }
    const Walk walk = ReadPackage(path);
    if (!walk.reader->IsIntact()) throw InputError(path + ": " + walk.reader->GetDamage());
    File f = OpenCounted(path, progress);
    for (int k = 0; k < kModuleKindCount; ++k) {
        const UpdatePackageInfoGetter::Package& p = walk.reader->GetPackage(ModuleKind(k));
        if (p.tag[0] == '\0' || p.size <= 0) continue;
        store->baseDigests[k] = DigestsOfImage(f.get(), path, p.offset, p.size, *blockSize);
    }
}

}  // namespace

int Delta(int argc, char** argv) {
    std::string from, path, output, blockSizeText;
    SignOptions options;
    std::vector<std::string> mediumArgs;
    uint32_t level = 0;
    bool blockSizeGiven = false;
    pkgsig::StoreOptions store;
    store.delta = true;
    for (int i = 0; i < argc; ++i) {
        std::string value;
        if (IsHelp(argv[i])) {
            std::fputs(kDeltaUsage, stdout);
            return 0;
        } else if (TakeCompress(argv[i], "delta", &store.level)) {
        } else if (TakeOption(argc, argv, i, nullptr, "--from", &value)) {
            if (!from.empty()) throw UsageError("delta: --from given twice");
            from = value;
        } else if (TakeOption(argc, argv, i, nullptr, "--level", &value)) {
            level = ParseLevel(value, "delta");
        } else if (TakeOption(argc, argv, i, "-o", "--output", &value)) {
            output = value;
        } else if (TakeOption(argc, argv, i, nullptr, "--medium", &value)) {
            mediumArgs.push_back(value);
        } else if (TakeOption(argc, argv, i, nullptr, "--block-size", &value)) {
            blockSizeText = value;
            blockSizeGiven = true;
        } else if (TakeSignerOption(argc, argv, i, "delta", &options)) {
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            throw UsageError(std::string("delta: unknown option ") + argv[i]);
        } else if (!path.empty()) {
            throw UsageError(std::string("delta: unexpected argument ") + Quoted(argv[i]));
        } else {
            path = argv[i];
        }
    }
    if (from.empty()) throw UsageError("delta: missing --from OLD.pkg");
    if (path.empty()) throw UsageError("delta: missing NEW.pkg");
    if (options.key.empty()) throw UsageError("delta: missing --key KEY");
    if (!options.toSign.empty() && !output.empty())
        throw UsageError("delta: --to-sign writes the bytes to sign, not a package: no -o");
    if (output.empty() && options.toSign.empty()) throw UsageError("delta: missing -o DELTA.pkg");
    uint32_t blockSize = pkgsig::kDigestBlockSize;
    if (blockSizeGiven) blockSize = ParseBlockSize(blockSizeText, "delta");
    const std::vector<MediumArg> medium = ParseMediumArgs(mediumArgs, "delta");

    const std::unique_ptr<Signer> signer = OpenSigner(options, "delta");
    const std::vector<pkgsig::MediumFileEntry> mediumFiles = ReadMediumFiles(medium);
    for (const std::string& p : {from, path}) {
        if (SizeOnDisk(p) < 0) throw InputError("cannot read " + p + ": not a regular file");
    }
    RefuseStoredInput(path, "cannot make a delta of");
    // OLD's images are read once for their digests, NEW's once to store them.
    Progress progress("delta", SizeOnDisk(from) + SizeOnDisk(path));
    BaseDigests(from, &blockSize, blockSizeGiven, &store, &progress);

    File input = OpenCounted(path, &progress);
    StoreInto(input.get(), output, options, *signer, store, mediumFiles, blockSize, level,
              "cannot make a delta of " + path);
    progress.Done();
    const std::string keyId = KeyIdText(pkgsig::KeyIdOf(signer->Key()));
    if (!options.toSign.empty()) {
        std::printf(
            "%s: %zu bytes to sign with key %s (then: updpkg delta --from %s %s --key %s "
            "--signature SIG -o DELTA.pkg ...)\n",
            options.toSign.c_str(), signer->Signed().size(), keyId.c_str(), from.c_str(),
            path.c_str(), IsTokenUri(options.key) ? "URI" : options.key.c_str());
        return 0;
    }
    pkgsig::SignatureInfo info;
    if (!ReadStoredLayout(output, &info)) throw InputError(output + " cannot be read back");
    const StoredCounts counts = CountStored(info);
    std::printf("%s: delta from %s, signed by key %s, rollback level %u, %d section%s, %s\n",
                output.c_str(), from.c_str(), keyId.c_str(), level, info.sectionCount,
                info.sectionCount == 1 ? "" : "s", StoredSummary(counts).c_str());
    if (counts.leftOut == 0)
        std::fprintf(stderr,
                     "updpkg: note: %s holds none of %s's blocks at the same place: %s is stored "
                     "whole, not a delta\n",
                     from.c_str(), path.c_str(), output.c_str());
    return 0;
}

}  // namespace updpkg
