// updpkg build: makes a package from images.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "package/module_kind.h"
#include "package/package_builder.h"
#include "package/package_format.h"
#include "package/signature.h"
#include "package/update_package.h"
#include "tools/updpkg/updpkg.h"

namespace updpkg {
namespace {

const char kBuildUsage[] =
    "usage: updpkg build -o PACKAGE [--extension FILE]\n"
    "                    [--sign KEY [--level N] [--medium [NAME=]FILE ...]\n"
    "                     [--compress[=LEVEL]] [--block-size B]]\n"
    "                    [KIND=FILE:VERSION ...]\n"
    "Writes a package with one section per KIND=FILE:VERSION, in the order given.\n"
    "  -o, --output PACKAGE   the package to write (replaced atomically)\n"
    "  --extension FILE       bytes to put in the extension block after the header\n"
    "  --sign KEY             sign the package (no --extension then): a secret key file\n"
    "                         NAME.key or a pkcs11: URI, as --key of 'updpkg sign'\n"
    "  --pkcs11-module PATH, --pin-env NAME\n"
    "                         with a pkcs11: URI: as in 'updpkg sign'\n"
    "  --level N              with --sign: the rollback level (default 0), as in\n"
    "                         'updpkg sign'\n"
    "  --medium [NAME=]FILE   with --sign: a waveform file of the update medium signed too,\n"
    "                         as in 'updpkg sign'\n"
    "  --compress[=LEVEL]     with --sign: each image stored block by block, a block as one\n"
    "                         zstd frame (LEVEL 1 to 19, default 3) or raw, as in\n"
    "                         'updpkg sign'\n"
    "  --block-size B         with --sign: the digest block size, as in 'updpkg sign'\n"
    "  KIND                   boot hard oem rckn rcfs kn logo fs, each at most once:\n"
    "                         boot loader, hard info, OEM info, recovery kernel, recovery\n"
    "                         file system, kernel, logo, main file system\n"
    "  FILE                   the image; may contain ':' (the version follows the last one)\n"
    "  VERSION                decimal 32-bit signed integer, e.g. 12 or -1\n"
    "With no sections the package is a header (and extension block) only. An image larger\n"
    "than its region, which the updater refuses, is refused with the region's size.\n";

}  // namespace

// Work goes from cheap to costly: arguments, key, kinds, sizes on disk, then the images, and the
// output is opened last, so a refused command line leaves an existing package alone. Bad arguments
// throw UsageError, bad input throws InputError, and 0 is returned for success and for help.
int Build(int argc, char** argv) {
    std::string output, extensionPath;
    SignOptions sign;
    std::vector<std::string> mediumArgs;
    std::string level, blockSizeText;
    // Separate flags, because the text alone cannot tell an option left out from one given empty:
    // `--level=` must still reach ParseLevel, which refuses it.
    bool levelGiven = false, blockSizeGiven = false;
    bool compress = false;
    pkgsig::StoreOptions store;
    struct Item {
        std::string arg, kind, path;
        int32_t version;
    };
    std::vector<Item> items;
    for (int i = 0; i < argc; ++i) {
        std::string value;
        if (IsHelp(argv[i])) {
            std::fputs(kBuildUsage, stdout);
            return 0;
        } else if (TakeCompress(argv[i], "build", &store.level)) {
            compress = true;
        } else if (TakeOption(argc, argv, i, "-o", "--output", &value)) {
            output = value;
        } else if (TakeOption(argc, argv, i, nullptr, "--extension", &value)) {
            extensionPath = value;
        } else if (TakeOption(argc, argv, i, nullptr, "--sign", &value)) {
            sign.key = value;
        } else if (TakeTokenOption(argc, argv, i, &sign)) {
        } else if (TakeOption(argc, argv, i, nullptr, "--medium", &value)) {
            mediumArgs.push_back(value);
        } else if (TakeOption(argc, argv, i, nullptr, "--level", &value)) {
            level = value;
            levelGiven = true;
        } else if (TakeOption(argc, argv, i, nullptr, "--block-size", &value)) {
            blockSizeText = value;
            blockSizeGiven = true;
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            // A lone "-" does not come here: it falls to the section branch and is refused there
            // for lack of '='.
            throw UsageError(std::string("build: unknown option ") + argv[i]);
        } else {
            const std::string arg = argv[i];
            const size_t eq = arg.find('=');
            // The kind ends at the first '=' and the version starts after the last ':', so both
            // characters may occur in FILE. For boot=a:b.img:12, eq is 4 and colon is 12, which
            // gives kind boot, path a:b.img and version 12. A last colon that lies before the '='
            // leaves no version and is refused.
            const size_t colon = arg.rfind(':');
            if (eq == std::string::npos || colon == std::string::npos || colon < eq) {
                throw UsageError("build: " + Quoted(arg) + " is not KIND=FILE:VERSION");
            }
            // The 0 holds the place of the version until the next line has parsed it.
            items.push_back({arg, arg.substr(0, eq), arg.substr(eq + 1, colon - eq - 1), 0});
            items.back().version = ParseVersion(arg.substr(colon + 1), Quoted(arg));
            if (items.back().path.empty()) {
                throw UsageError("build: " + Quoted(arg) + " names no FILE");
            }
        }
    }
    // The options are checked against each other only after the loop, so their order on the
    // command line does not matter.
    if (output.empty()) throw UsageError("build: missing -o PACKAGE");
    if (!sign.key.empty() && !extensionPath.empty()) {
        throw UsageError("build: --sign and --extension both fill the extension block");
    }
    if (!mediumArgs.empty() && sign.key.empty()) {
        throw UsageError("build: --medium names files for the signature: it needs --sign");
    }
    if (levelGiven && sign.key.empty()) {
        throw UsageError("build: --level is the signature's rollback level: it needs --sign");
    }
    if (compress && sign.key.empty()) {
        throw UsageError(
            "build: --compress puts the blocks' lengths in the signature block: it needs --sign");
    }
    if (blockSizeGiven && sign.key.empty())
        throw UsageError(
            "build: --block-size is the signature's digest block size: it needs --sign");
    const uint32_t rollbackLevel = levelGiven ? ParseLevel(level, "build") : 0;
    const uint32_t blockSize =
        blockSizeGiven ? ParseBlockSize(blockSizeText, "build") : pkgsig::kDigestBlockSize;
    if (sign.key.empty() && (!sign.module.empty() || !sign.pinEnv.empty()))
        throw UsageError("build: --pkcs11-module and --pin-env are for --sign pkcs11:URI");
    const std::vector<MediumArg> medium = ParseMediumArgs(mediumArgs, "build");
    // A bad key, a token that cannot be reached or a wrong PIN is refused before any image
    // is read.
    std::unique_ptr<Signer> signer;
    // From here on a null signer means an unsigned package. The checks above tie --compress to a
    // key, so the compress branch below can use *signer without a test.
    if (!sign.key.empty()) signer = OpenSigner(sign, "build");

    bool seen[kModuleKindCount] = {};
    for (const Item& item : items) {
        // ParseKind throws on an unknown name, so the array is indexed by known kinds only.
        const int k = static_cast<int>(ParseKind(item.kind));
        if (seen[k]) throw UsageError("module kind '" + item.kind + "' given twice");
        seen[k] = true;
    }

    // Refuse a package of 2 GiB or more before reading anything big.
    int64_t total = sizeof(pkgfmt::Header);
    // Returns the size as SizeOnDisk gives it, but adds it only when positive: a pipe reports -1
    // and must not lower the sum. The total is thus a lower bound, and the limit is tested again
    // once the real sizes are known.
    auto count = [&total](const std::string& path) {
        const int64_t size = SizeOnDisk(path);
        if (size > 0) total += size;
        return size;
    };
    // Runs parallel to items. An entry of 0 or less marks an image whose length is not known yet;
    // it is replaced below when that image has been read whole.
    std::vector<int64_t> sizes;
    if (!extensionPath.empty()) count(extensionPath);
    for (const Item& item : items) {
        total += sizeof(pkgfmt::SectionHead);
        sizes.push_back(count(item.path));
    }
    const std::string tooLarge = "the package would be 2 GiB or larger";
    if (total > pkgfmt::kMaxPackageSize) throw InputError(tooLarge);
    // The updater refuses an image larger than its region before it writes anything: so
    // does the tool, before it reads the images.
    for (size_t i = 0; i < items.size(); ++i)
        RefuseOversized(ParseKind(items[i].kind), sizes[i], items[i].path);

    // The images stay in their files and are read a block at a time, as the package is
    // signed and written: memory flat in their size. What is not a regular file (a pipe)
    // cannot be read twice, and a file that says 0 bytes may hold some (as those of /proc
    // do): both are read whole and held.
    std::vector<uint8_t> extension;
    if (!extensionPath.empty()) extension = ReadWhole(extensionPath);
    // The sum starts afresh, now from the bytes really held, as the first one may have left out a
    // pipe or a file that claimed to be empty.
    total = sizeof(pkgfmt::Header) + extension.size();
    std::vector<pkgbuild::SectionLayout> layout;
    // These three vectors share the index of items. An image lives either in held or behind a
    // descriptor in files, and readImage tells the two apart by whether files[i] is null. Stamps
    // are taken only for images with a descriptor.
    std::vector<std::vector<uint8_t>> held(items.size());
    std::vector<std::shared_ptr<int>> files(items.size());
    std::vector<FileStamp> stamps(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        const Item& item = items[i];
        if (sizes[i] <= 0) {
            held[i] = ReadWhole(item.path);
            sizes[i] = int64_t(held[i].size());
            RefuseOversized(ParseKind(item.kind), sizes[i], item.path);
        } else {
            const int fd = ::open(item.path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) throw InputError(ErrnoText("cannot read", item.path));
            // The deleter closes the descriptor, so every exit from here on, an exception
            // included, releases the files opened so far.
            files[i].reset(new int(fd), [](int* p) {
                ::close(*p);
                delete p;
            });
            // Taken before any image byte is read, so a change during either pass shows up against
            // it.
            stamps[i] = StampOf(fd);
        }
        layout.push_back({item.kind, item.version, sizes[i]});
        total += sizeof(pkgfmt::SectionHead) + sizes[i];
        if (total > pkgfmt::kMaxPackageSize) throw InputError(tooLarge);
    }
    const pkgbuild::PackageLayout package(layout, extension);
    // An image that cannot be read, or that ends before the size it had, names itself.
    std::string readError;
    // Fills all of length or returns false with readError set. For a held image the range is not
    // checked, so the caller must stay within the size given in the layout.
    auto readImage = [&](size_t i, int64_t at, uint8_t* out, size_t length) {
        if (!files[i]) {
            std::memcpy(out, held[i].data() + at, length);
            return true;
        }
        while (length > 0) {
            // pread leaves no shared file position to keep track of, and it may return fewer bytes
            // than asked, hence the loop.
            const ssize_t got = ::pread(*files[i], out, length, off_t(at));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                // A return of 0 means the file ended before the size measured earlier.
                readError = got == 0 ? "cannot read " + items[i].path + ": it changed while read"
                                     : ErrnoText("cannot read", items[i].path);
                // Set only after the message is built, since ErrnoText reads errno for the real
                // cause.
                errno = EIO;
                return false;
            }
            out += got;
            at += got;
            length -= size_t(got);
        }
        return true;
    };
    // Each pass over the images: one to write them, one more to sign them in place.
    Progress progress("build", package.Size(), signer && !compress ? 2 : 1);
    // The stream's reader refers to package, readImage, files and held, and it reports to
    // progress. All are declared before the stream, so they are destroyed after it.
    File stream = ReadingStream(
        package.Size(),
        [&](int64_t at, uint8_t* out, size_t length) {
            return package.Read(at, out, length, readImage) == int64_t(length);
        },
        &progress);
    // The images are read twice when signed (for the digests, then to write them): one that
    // changed in between would give a package that is not as signed.
    auto unchanged = [&]() {
        // The stamp of the descriptor shows a write into the opened file; the stamp of the path
        // shows another file put under the same name, which the descriptor would not notice. Held
        // images are skipped, as their bytes are already in memory.
        for (size_t i = 0; i < items.size(); ++i)
            if (files[i] &&
                !(StampOf(*files[i]) == stamps[i] && StampOf(items[i].path) == stamps[i]))
                throw InputError("cannot read " + items[i].path + ": it changed while read");
    };
    // Always throws. The stream passes on no more than an errno, so the text kept by readImage,
    // which names the image, goes before the general one.
    auto failed = [&readError](const std::string& otherwise) {
        throw InputError(readError.empty() ? otherwise : readError);
    };
    std::string storedText;
    try {
        if (compress) {
            StoreInto(stream.get(), output, SignOptions(), *signer, store, ReadMediumFiles(medium),
                      blockSize, rollbackLevel, "cannot sign the package");
        } else if (signer) {
            std::vector<uint8_t> head;
            int64_t sectionsAt = 0;
            std::string error;
            // SignPackage reads the stream for the digests and fills head and sectionsAt.
            // WriteSigned then writes head in place of everything before sectionsAt and copies the
            // sections from there.
            if (!pkgsig::SignPackage(stream.get(), *signer, &head, &sectionsAt, &error,
                                     ReadMediumFiles(medium), blockSize, rollbackLevel))
                failed("cannot sign the package: " +
                       (signer->Error().empty() ? error : signer->Error()));
            WriteSigned(output, head, stream.get(), sectionsAt, "the images", unchanged);
        } else {
            // With an empty head and offset 0 the whole stream is copied as it is.
            WriteSigned(output, {}, stream.get(), 0, "the images", unchanged);
        }
    } catch (const InputError& e) {
        // An error that did not come from readImage leaves readError empty and keeps its own text,
        // as that of the unchanged check does.
        failed(e.what());
    }
    // Clears the progress line before the result is printed.
    progress.Done();
    if (compress) {
        pkgsig::SignatureInfo info;
        // The summary is taken from the finished package, not from the layout planned above, which
        // knows only the images' full sizes.
        if (!ReadStoredLayout(output, &info)) throw InputError(output + " cannot be read back");
        storedText = ", stored block by block: " + StoredSummary(CountStored(info));
    }
    // Measured on disk, because a signature or compression makes the file differ from
    // package.Size().
    const size_t written = size_t(SizeOnDisk(output));
    std::printf("%s: %zu section%s, %zu bytes", output.c_str(), items.size(),
                items.size() == 1 ? "" : "s", written);
    if (signer)
        std::printf(", signed by key %s, rollback level %u",
                    KeyIdText(pkgsig::KeyIdOf(signer->Key())).c_str(), rollbackLevel);
    std::printf("%s\n", storedText.c_str());
    // Only a note on stderr: a package without sections is valid here and the exit code stays 0.
    if (items.empty()) {
        std::fprintf(stderr,
                     "updpkg: note: %s is empty: no sections, the updater writes nothing "
                     "from it\n",
                     output.c_str());
    }
    return 0;
}

}  // namespace updpkg
