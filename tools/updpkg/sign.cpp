// updpkg sign: signs a package, in place or into a new file.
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

#include "package/signature.h"
#include "tools/updpkg/updpkg.h"

namespace updpkg {
namespace {

const char kSignUsage[] =
    "usage: updpkg sign PACKAGE --key KEY [-o OUT] [--level N] [--medium [NAME=]FILE ...]\n"
    "                   [--compress[=LEVEL]] [--block-size B]\n"
    "       updpkg sign PACKAGE --key NAME.pub --to-sign FILE [--level N]\n"
    "                   [--medium [NAME=]FILE ...] [--compress[=LEVEL]] [--block-size B]\n"
    "       updpkg sign PACKAGE --key NAME.pub --signature FILE [-o OUT] [--level N]\n"
    "                   [--medium [NAME=]FILE ...] [--compress[=LEVEL]] [--block-size B]\n"
    "Signs the package: the signature block goes into the extension block (an earlier\n"
    "signature is replaced), the sections stay byte for byte as they are.\n"
    "  --key KEY          the signing key: a secret key file NAME.key (updpkg keygen), or a\n"
    "                     key in a PKCS#11 token, a URI such as\n"
    "                     'pkcs11:token=release;object=pkg-2026?module-path=/usr/lib/\n"
    "                     softhsm/libsofthsm2.so&pin-source=file:/run/pin' (quote it)\n"
    "  --pkcs11-module PATH  the token's PKCS#11 module, when the URI names none (without\n"
    "                     either, the modules registered with p11-kit are searched)\n"
    "  --pin-env NAME     the token's PIN is in environment variable NAME (else the URI's\n"
    "                     pin-source file, else it is asked for on the terminal)\n"
    "  -o, --output OUT   the signed package; without it PACKAGE is replaced (atomically)\n"
    "  --level N          the rollback level (default 0, a decimal number up to 4294967295):\n"
    "                     a keyed device that has installed a higher level refuses the\n"
    "                     package; raise it with every update that closes a hole\n"
    "  --medium [NAME=]FILE  a waveform file of the update medium, signed by its digest under\n"
    "                     FILE's base name, or under NAME, the name as wfconf.ini gives it\n"
    "                     (at most 63 characters, no leading '/', no '..'); up to 8, each once\n"
    "Two steps, for a signing service that takes bytes and gives back an Ed25519 signature:\n"
    "  --to-sign FILE     step 1: write the bytes to sign (the signature block less its\n"
    "                     signature) to FILE; no package is written\n"
    "  --signature FILE   step 2: FILE holds the detached 64-byte signature of those bytes;\n"
    "                     it is checked against the public key before anything is written\n"
    "  --compress[=LEVEL]  store each block of every image as one zstd frame (LEVEL 1 to 19,\n"
    "                     default 3), or raw when that does not shrink it: a smaller\n"
    "                     package that only an updater with keys installs\n"
    "  --block-size B     the digest block size (and with --compress the stored block's): a\n"
    "                     power of two from 65536 to 262144 (default 262144)\n"
    "Both steps take the same PACKAGE, --level, --medium files, --compress, --block-size and\n"
    "public key (NAME.pub or the token's URI); with --compress step 2 makes the same blocks\n"
    "again.\n";

// Reports step 1 and spells out the command for step 2. A token's URI is shown only as the word
// URI; the dots stand for the level, medium, compress and block size options, which have to be
// repeated unchanged for the same bytes to be signed.
void PrintToSign(const SignOptions& options, const std::string& path, const std::string& keyId,
                 size_t length) {
    std::printf(
        "%s: %zu bytes to sign with key %s (then: updpkg sign %s --key %s "
        "--signature SIG ...)\n",
        options.toSign.c_str(), length, keyId.c_str(), path.c_str(),
        IsTokenUri(options.key) ? "URI" : options.key.c_str());
}

}  // namespace

// Runs in a fixed order: arguments are parsed and checked, the signer is opened, the medium files
// are read, and then one of two paths is taken. With --compress, StoreInto does the signing and
// writing; otherwise SignPackage makes the new head and WriteSigned joins it to the untouched
// sections. On either path --to-sign ends the command before a package is reported.
int Sign(int argc, char** argv) {
    std::string path, output;
    SignOptions options;
    std::vector<std::string> mediumArgs;
    uint32_t level = 0;
    uint32_t blockSize = pkgsig::kDigestBlockSize;
    bool compress = false;
    pkgsig::StoreOptions store;
    for (int i = 0; i < argc; ++i) {
        std::string value;
        if (IsHelp(argv[i])) {
            std::fputs(kSignUsage, stdout);
            return 0;
        } else if (TakeCompress(argv[i], "sign", &store.level)) {
            compress = true;
        } else if (TakeOption(argc, argv, i, nullptr, "--level", &value)) {
            level = ParseLevel(value, "sign");
        } else if (TakeOption(argc, argv, i, "-o", "--output", &value)) {
            output = value;
        } else if (TakeOption(argc, argv, i, nullptr, "--block-size", &value)) {
            blockSize = ParseBlockSize(value, "sign");
        } else if (TakeOption(argc, argv, i, nullptr, "--medium", &value)) {
            mediumArgs.push_back(value);
        } else if (TakeSignerOption(argc, argv, i, "sign", &options)) {
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            // Reached only after the known options were tried. The signer options above have an
            // empty branch because TakeSignerOption stores them itself. A lone "-" is not treated
            // as an option and is taken as PACKAGE.
            throw UsageError(std::string("sign: unknown option ") + argv[i]);
        } else if (!path.empty()) {
            throw UsageError(std::string("sign: unexpected argument ") + Quoted(argv[i]));
        } else {
            path = argv[i];
        }
    }
    if (path.empty()) throw UsageError("sign: missing PACKAGE");
    if (options.key.empty()) throw UsageError("sign: missing --key KEY");
    // Both options empty is the ordinary case, signing in one go; only the pair together is
    // refused.
    if (!options.toSign.empty() && !options.signature.empty())
        throw UsageError("sign: --to-sign and --signature are the two steps: give one of them");
    if (!options.toSign.empty() && !output.empty())
        throw UsageError("sign: --to-sign writes the bytes to sign, not a package: no -o");
    // Must stay below the check above: once output defaults to path, a plain --to-sign would look
    // as if -o had been given. From here on, output equal to path means the package is replaced.
    if (output.empty()) output = path;
    // Done before the signer is opened, so a bad --medium argument is reported before anyone is
    // asked for a PIN.
    const std::vector<MediumArg> medium = ParseMediumArgs(mediumArgs, "sign");

    const std::unique_ptr<Signer> signer = OpenSigner(options, "sign");
    const std::vector<pkgsig::MediumFileEntry> mediumFiles = ReadMediumFiles(medium);
    // A negative size marks a path that is not a regular file. This comes first because the size
    // is also what the progress display is given.
    if (SizeOnDisk(path) < 0) throw InputError("cannot sign " + path + ": not a regular file");
    RefuseStoredInput(path, "cannot sign");
    // The package is read a block at a time: once to sign it, once more to copy it.
    Progress progress("sign", SizeOnDisk(path), compress ? 1 : 2);
    // Taken before the file is opened, so a change between the two steps shows up as well when the
    // stamps are compared.
    const FileStamp stamp = StampOf(path);
    File input = OpenCounted(path, &progress);
    const std::string keyId = KeyIdText(pkgsig::KeyIdOf(signer->Key()));
    if (compress) {
        // Nothing on this path writes options.toSign afterwards, so StoreInto has to do that
        // itself when it is set. The signer must also hold the signed bytes by the time it
        // returns, as their count is printed next.
        StoreInto(input.get(), output, options, *signer, store, mediumFiles, blockSize, level,
                  "cannot sign " + path);
        progress.Done();
        if (!options.toSign.empty()) {
            PrintToSign(options, path, keyId, signer->Signed().size());
            return 0;
        }
        pkgsig::SignatureInfo info;
        // The layout is read from the finished file, so the section count and the summary describe
        // what is on disk. An error here comes after the output has been written.
        if (!ReadStoredLayout(output, &info)) throw InputError(output + " cannot be read back");
        std::printf("%s: signed by key %s, rollback level %u, %d section%s", output.c_str(),
                    keyId.c_str(), level, info.sectionCount, info.sectionCount == 1 ? "" : "s");
        if (!mediumFiles.empty())
            std::printf(", %zu medium file%s", mediumFiles.size(),
                        mediumFiles.size() == 1 ? "" : "s");
        std::printf(", stored block by block: %s\n", StoredSummary(CountStored(info)).c_str());
        return 0;
    }
    std::vector<uint8_t> head;
    int64_t sectionsAt = 0;
    std::string error;
    // Fills head with the new start of the package and sectionsAt with the offset in the input
    // from which the sections are copied. No output exists yet, so a failure leaves the package as
    // it was.
    if (!pkgsig::SignPackage(input.get(), *signer, &head, &sectionsAt, &error, mediumFiles,
                             blockSize, level)) {
        // The signer's own message wins when there is one, since it is closer to the cause than
        // the general error.
        throw InputError("cannot sign " + path + ": " +
                         (signer->Error().empty() ? error : signer->Error()));
    }
    // Step 1 ends here without touching the package. bytes refers to data inside the signer, which
    // therefore has to stay alive until both calls below are done.
    if (!options.toSign.empty()) {
        progress.Done();
        const std::vector<uint8_t>& bytes = signer->Signed();
        WriteAtomically(options.toSign, bytes.data(), bytes.size());
        PrintToSign(options, path, keyId, bytes.size());
        return 0;
    }
    // Read twice (signed, then copied): a package that changed in between is not as signed.
    WriteSigned(output, head, input.get(), sectionsAt, path, [&]() {
        // Handed over as a callback because the test cannot wait until WriteSigned has returned:
        // when the package is signed in place, path would by then name the new file and its stamp
        // would differ. Throwing from here gives up the signing.
        if (!(StampOf(path) == stamp))
            throw InputError("cannot sign " + path + ": it changed while read");
    });
    progress.Done();
    pkgsig::BlockHead block;
    // The block's head follows directly after the package header in head. It is copied out because
    // a byte vector does not promise the alignment a BlockHead may need; head must hold both
    // structures, which a successful SignPackage provides.
    std::memcpy(&block, head.data() + sizeof(pkgfmt::Header), sizeof(block));
    const uint32_t sections = block.sectionCount.u32();
    const size_t files = mediumFiles.size();
    // With level 3, one section and two medium files the line ends in "rollback level 3, 1
    // section, 2 medium files"; without medium files that last part is missing.
    std::printf("%s: signed by key %s, rollback level %u, %u section%s", output.c_str(),
                keyId.c_str(), level, sections, sections == 1 ? "" : "s");
    if (files > 0) std::printf(", %zu medium file%s", files, files == 1 ? "" : "s");
    std::printf("\n");
    return 0;
}

}  // namespace updpkg
