// Key files and signing for the verbs of updpkg.
#include <string>
#include <vector>

#include "package/signature.h"
#include "tools/updpkg/updpkg.h"

namespace updpkg {

namespace {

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
    char text[2 * pkgsig::kKeyIdSize + 1];
    pkgsig::FormatKeyId(id, text);
    return text;
}

std::vector<uint8_t> SignBytes(const std::vector<uint8_t>& package, const std::string& keyPath) {
    const pkgsig::SecretKey key = ReadSecretKey(keyPath);
    std::string error;
    std::vector<uint8_t> signedPackage = pkgsig::SignPackageBytes(package, key, &error);
    if (signedPackage.empty()) throw InputError("cannot sign the package: " + error);
    return signedPackage;
}

}  // namespace updpkg
