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
#include "package/update_package.h"
#include "tools/updpkg/updpkg.h"

namespace updpkg {
namespace {

// Turns command-line arguments into a package file, optionally signed and optionally stored block
// by block. Build parses the arguments and rejects contradictory ones, opens the signer, then
// checks the kinds and the expected size before it reads the images into memory. BuildPackage
// joins them into one byte vector, which leaves by one of two paths: StoreInto when compressing,
// otherwise WriteAtomically, with SignBytes before it when there is a key. Bad arguments end in
// UsageError and unusable files in InputError.
const char kBuildUsage[] =
    "usage: updpkg build -o PACKAGE [--extension FILE]\n"
    "                    [--sign KEY [--level N] [--medium [NAME=]FILE ...]\n"
    "                     [--compress[=LEVEL]]]\n"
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
    "  KIND                   boot hard oem rckn rcfs kn logo fs, each at most once:\n"
    "                         boot loader, hard info, OEM info, recovery kernel, recovery\n"
    "                         file system, kernel, logo, main file system\n"
    "  FILE                   the image; may contain ':' (the version follows the last one)\n"
    "  VERSION                decimal 32-bit signed integer, e.g. 12 or -1\n"
    "With no sections the package is a header (and extension block) only.\n";

}  // namespace

int Build(int argc, char** argv) {
    std::string output, extensionPath;
    SignOptions sign;
    std::vector<std::string> mediumArgs;
    std::string level;
    // Kept apart from the text so that "--level=" with an empty value reaches ParseLevel and is
    // refused, instead of passing for the default 0.
    bool levelGiven = false;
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
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            throw UsageError(std::string("build: unknown option ") + argv[i]);
        } else {
            const std::string arg = argv[i];
            // Splits at the first '=' and the last ':', so the path may hold both characters. For
            // "kn=a:b.img:12" eq is 2 and colon is 10, which gives kind "kn", the 7 characters
            // "a:b.img" and version text "12".
            const size_t eq = arg.find('=');
            const size_t colon = arg.rfind(':');
            // The last test refuses an argument such as "a:b=c", whose only colon stands before
            // the '='; without it the length computed for the path would be wrong.
            if (eq == std::string::npos || colon == std::string::npos || colon < eq) {
                throw UsageError("build: " + Quoted(arg) + " is not KIND=FILE:VERSION");
            }
            items.push_back({arg, arg.substr(0, eq), arg.substr(eq + 1, colon - eq - 1), 0});
            // The item goes in with version 0 and gets its real one here; if ParseVersion throws,
            // the whole run ends, so the placeholder is never used.
            items.back().version = ParseVersion(arg.substr(colon + 1), Quoted(arg));
            if (items.back().path.empty()) {
                throw UsageError("build: " + Quoted(arg) + " names no FILE");
            }
        }
    }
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
    // This check also guarantees that signer is set in the compress branch below, which
    // dereferences it without a test.
    if (compress && sign.key.empty()) {
        throw UsageError(
            "build: --compress puts the blocks' lengths in the signature block: it needs --sign");
    }
    // Parsed after the loop, so the last --level counts and a missing one means 0.
    const uint32_t rollbackLevel = levelGiven ? ParseLevel(level, "build") : 0;
    if (sign.key.empty() && (!sign.module.empty() || !sign.pinEnv.empty()))
        throw UsageError("build: --pkcs11-module and --pin-env are for --sign pkcs11:URI");
    const std::vector<MediumArg> medium = ParseMediumArgs(mediumArgs, "build");
    // A bad key, a token that cannot be reached or a wrong PIN is refused before any image
    // is read.
    std::unique_ptr<Signer> signer;
    if (!sign.key.empty()) signer = OpenSigner(sign, "build");

    // Indexed by the parsed kind. This loop runs over every item before an image is opened, so an
    // unknown or repeated kind costs no reading.
    bool seen[kModuleKindCount] = {};
    for (const Item& item : items) {
        const int k = static_cast<int>(ParseKind(item.kind));
        if (seen[k]) throw UsageError("module kind '" + item.kind + "' given twice");
        seen[k] = true;
    }

    // Refuse a package of 2 GiB or more before reading anything big.
    int64_t total = sizeof(pkgfmt::Header);
    // SizeOnDisk gives -1 for something like a pipe, whose length is not known yet; it adds
    // nothing here and is counted after reading. A missing file or a directory already throws at
    // this point.
    auto count = [&total](const std::string& path) {
        const int64_t size = SizeOnDisk(path);
        if (size > 0) total += size;
    };
    if (!extensionPath.empty()) count(extensionPath);
    for (const Item& item : items) {
        total += sizeof(pkgfmt::SectionHead);
        count(item.path);
    }
    const std::string tooLarge = "the package would be 2 GiB or larger";
    if (total > pkgfmt::kMaxPackageSize) throw InputError(tooLarge);

    std::vector<uint8_t> extension;
    if (!extensionPath.empty()) extension = ReadWhole(extensionPath);
    std::vector<pkgbuild::SectionSpec> sections;
    // Counted again from the bytes really read, because a pipe had no size before and a file may
    // have changed since the first count.
    total = sizeof(pkgfmt::Header) + extension.size();
    for (const Item& item : items) {
        sections.push_back({item.kind, item.version, ReadWhole(item.path)});
        total += sizeof(pkgfmt::SectionHead) + sections.back().data.size();
        // Tested after each image, so an oversized set stops before the next one is loaded.
        if (total > pkgfmt::kMaxPackageSize) throw InputError(tooLarge);
    }
    std::vector<uint8_t> bytes = pkgbuild::BuildPackage(sections, extension);
    // Frees the separate copies before signing or compressing, so that the images are not held
    // twice during that work.
    sections.clear();  // the images are in `bytes` now
    std::string storedText;
    size_t written = 0;
    if (compress) {
        // Stored straight from the package in memory into the file.
        FILE* in = fmemopen(bytes.data(), bytes.size(), "rb");
        if (in == nullptr) throw InputError("no memory for the package");
        File input(in);
        // Default SignOptions are enough here: the key is already open in signer, and Build has no
        // separate step for bytes to sign.
        StoreInto(input.get(), output, SignOptions(), *signer, store, ReadMediumFiles(medium),
                  pkgsig::kDigestBlockSize, rollbackLevel, "cannot sign the package");
        pkgsig::SignatureInfo info;
        // The summary is taken from the finished file, since how many blocks were compressed or
        // kept raw is known only after storing.
        if (!ReadStoredLayout(output, &info)) throw InputError(output + " cannot be read back");
        storedText = ", stored block by block: " + StoredSummary(CountStored(info));
        written = size_t(SizeOnDisk(output));
    } else {
        // Without a signer the built bytes go out unchanged. With one, the vector is replaced, so
        // the size reported below includes the signature.
        if (signer) bytes = SignBytes(bytes, *signer, medium, rollbackLevel);
        WriteAtomically(output, bytes.data(), bytes.size());
        written = bytes.size();
    }
    std::printf("%s: %zu section%s, %zu bytes", output.c_str(), items.size(),
                items.size() == 1 ? "" : "s", written);
    if (signer)
        std::printf(", signed by key %s, rollback level %u",
                    KeyIdText(pkgsig::KeyIdOf(signer->Key())).c_str(), rollbackLevel);
    std::printf("%s\n", storedText.c_str());
    // A package without sections is allowed: the note goes to stderr and the exit code stays 0.
    if (items.empty()) {
        std::fprintf(stderr,
                     "updpkg: note: %s is empty: no sections, the updater writes nothing "
                     "from it\n",
                     output.c_str());
    }
    return 0;
}

}  // namespace updpkg
