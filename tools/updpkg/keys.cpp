// Key files and signing for the verbs of updpkg.
#include <string>
#include <vector>

#include "package/signature.h"
#include "tools/updpkg/updpkg.h"

namespace updpkg {

namespace {

// Turns the key files and --medium arguments of the command line into checked values, and signs a
// package with them. ReadPublicKey and ReadSecretKey both read through ReadKeyFile, whose size
// limit comes before the read so that a large file named by mistake is not loaded. Medium files
// pass through two steps: ParseMediumArgs settles names and paths without opening anything, and
// ReadMediumFiles, called from SignBytes, reads their contents. Wrong arguments throw UsageError,
// unfit files InputError.
std::string ReadKeyFile(const std::string& path) {
    const int64_t size = SizeOnDisk(path);
    // A key file is a few lines; anything large is not one.
    if (size > 4096) throw InputError(path + " is not a key file (too large)");
    const std::vector<uint8_t> bytes = ReadWhole(path);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

pkgsig::PublicKey ReadPublicKey(const std::string& path) {
    pkgsig::PublicKey key;
    if (!pkgsig::ParsePublicKeyFile(ReadKeyFile(path), &key)) {
        throw InputError(path + " is not a public key file (one line 'ed25519-public HEX')");
    }
    return key;
}

pkgsig::SecretKey ReadSecretKey(const std::string& path) {
    pkgsig::SecretKey key;
    if (!pkgsig::ParseSecretKeyFile(ReadKeyFile(path), &key)) {
        throw InputError(path + " is not a secret key file (one line 'ed25519-secret HEX')");
    }
    return key;
}

std::string KeyIdText(const pkgsig::KeyId& id) {
    // Two characters for each byte of the id, and one for the closing NUL that the conversion to
    // std::string needs.
    char text[2 * pkgsig::kKeyIdSize + 1];
    pkgsig::FormatKeyId(id, text);
    return text;
}

std::vector<MediumArg> ParseMediumArgs(const std::vector<std::string>& args, const char* verb) {
    if (args.size() > size_t(pkgsig::kMaxMediumFiles)) {
        throw UsageError(std::string(verb) + ": more than " +
                         std::to_string(pkgsig::kMaxMediumFiles) + " --medium files");
    }
    std::vector<MediumArg> out;
    for (const std::string& arg : args) {
        MediumArg m;
        // The first "=" divides name from path: "chvolt.txt=/tmp/v=2.txt" gives the path
        // "/tmp/v=2.txt". Without one, "out/chvolt.txt" is named "chvolt.txt". A path that itself
        // holds "=" therefore needs its name written out in front.
        const size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            m.name = arg.substr(0, eq);
            m.path = arg.substr(eq + 1);
        } else {
            m.path = arg;
            const size_t slash = arg.rfind('/');
            m.name = slash == std::string::npos ? arg : arg.substr(slash + 1);
        }
        const char* why = "";
        if (m.path.empty())
            throw UsageError(std::string(verb) + ": --medium " + Quoted(arg) + " names no FILE");
        if (!pkgsig::IsMediumFileName(m.name.data(), m.name.size(), &why)) {
            throw UsageError(std::string(verb) + ": the medium file name " + Quoted(m.name) + " " +
                             why);
        }
        // Names are compared, not paths: two files from different folders still clash when their
        // last parts are equal.
        for (const MediumArg& earlier : out) {
            if (earlier.name == m.name) {
                throw UsageError(std::string(verb) + ": the medium file name " + Quoted(m.name) +
                                 " is given twice");
            }
        }
        out.push_back(m);
    }
    return out;
}

// The entries keep the order of the arguments, and the first file that cannot be used ends the
// whole list.
std::vector<pkgsig::MediumFileEntry> ReadMediumFiles(const std::vector<MediumArg>& files) {
    std::vector<pkgsig::MediumFileEntry> entries;
    for (const MediumArg& m : files) {
        const std::vector<uint8_t> bytes = ReadWhole(m.path);
        pkgsig::MediumFileEntry entry;
        std::string error;
        if (!pkgsig::MakeMediumFileEntry(m.name, bytes.data(), bytes.size(), &entry, &error)) {
            throw InputError(error);
        }
        entries.push_back(entry);
    }
    return entries;
}

// An empty result from SignPackageBytes means failure. The signer's own error is preferred, with
// the general one used when the signer reports none. The medium files are read before the signing
// starts, so an unreadable one is reported without the signer being used.
std::vector<uint8_t> SignBytes(const std::vector<uint8_t>& package, Signer& signer,
                               const std::vector<MediumArg>& medium, uint32_t level) {
    std::string error;
    std::vector<uint8_t> signedPackage = pkgsig::SignPackageBytes(
        package, signer, &error, ReadMediumFiles(medium), pkgsig::kDigestBlockSize, level);
    if (signedPackage.empty()) {
        throw InputError("cannot sign the package: " +
                         (signer.Error().empty() ? error : signer.Error()));
    }
    return signedPackage;
}

}  // namespace updpkg
