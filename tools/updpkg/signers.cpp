// The signers of updpkg sign and build --sign: a secret key file, a key in a token, and the
// two steps for any other signing service (the bytes to sign out, the signature back in).
// Every one signs the block less its signature through pkgsig::SignPackage, so whatever the
// block holds, each signs exactly the same bytes.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "package/signature.h"
#include "tools/updpkg/updpkg.h"

namespace updpkg {
namespace {

class FileSigner : public Signer {
public:
    explicit FileSigner(const pkgsig::SecretKey& key) : inner_(key) {}
    const pkgsig::PublicKey& Key() const override { return inner_.Key(); }
    bool Make(const uint8_t* bytes, size_t length, uint8_t out[pkgsig::kSignatureSize]) override {
        if (inner_.Sign(bytes, length, out)) return true;
        error_ = "the signature cannot be made";
        return false;
    }

private:
    pkgsig::SecretKeySigner inner_;
};

// Step 2: the detached signature, taken only when it is the key's signature of the bytes
// that this package, these medium files and this key give now.
class DetachedSigner : public Signer {
public:
    DetachedSigner(const pkgsig::PublicKey& key, const std::string& path) : key_(key), path_(path) {
        const int64_t size = SizeOnDisk(path);
        if (size != int64_t(pkgsig::kSignatureSize)) {
            throw InputError(path + " is not a detached signature (" +
                             std::to_string(pkgsig::kSignatureSize) + " bytes, not " +
                             (size < 0 ? std::string("a regular file") : std::to_string(size)) +
                             ")");
        }
        const std::vector<uint8_t> bytes = ReadWhole(path);
        if (bytes.size() != sizeof(signature_)) throw InputError(path + " changed while read");
        std::memcpy(signature_, bytes.data(), sizeof(signature_));
    }
    const pkgsig::PublicKey& Key() const override { return key_; }
    bool Make(const uint8_t* bytes, size_t length, uint8_t out[pkgsig::kSignatureSize]) override {
        if (!pkgsig::SignatureMatches(key_, bytes, length, signature_)) {
            error_ = path_ + " is not the signature of key " + KeyIdText(pkgsig::KeyIdOf(key_)) +
                     " over this package's bytes to sign (the package, its --medium files or the "
                     "key differ from those of --to-sign, or another key signed)";
            return false;
        }
        std::memcpy(out, signature_, sizeof(signature_));
        return true;
    }

private:
    pkgsig::PublicKey key_;
    std::string path_;
    uint8_t signature_[pkgsig::kSignatureSize];
};

// A file that holds one public key line.
bool IsPublicKeyFile(const std::string& path) {
    try {
        ReadPublicKey(path);
        return true;
    } catch (const InputError&) {
        return false;
    }
}

}  // namespace

bool IsTokenUri(const std::string& key) {
    return key.compare(0, 7, "pkcs11:") == 0;
}

bool TakeTokenOption(int argc, char** argv, int& i, SignOptions* options) {
    std::string value;
    if (TakeOption(argc, argv, i, nullptr, "--pkcs11-module", &value)) {
        options->module = value;
        return true;
    }
    if (TakeOption(argc, argv, i, nullptr, "--pin-env", &value)) {
        options->pinEnv = value;
        return true;
    }
    return false;
}

bool TakeSignerOption(int argc, char** argv, int& i, const char* verb, SignOptions* options) {
    std::string value;
    if (TakeOption(argc, argv, i, nullptr, "--key", &value)) {
        if (!options->key.empty()) throw UsageError(std::string(verb) + ": --key given twice");
        options->key = value;
        return true;
    }
    if (TakeOption(argc, argv, i, nullptr, "--to-sign", &value)) {
        options->toSign = value;
        return true;
    }
    if (TakeOption(argc, argv, i, nullptr, "--signature", &value)) {
        options->signature = value;
        return true;
    }
    return TakeTokenOption(argc, argv, i, options);
}

std::unique_ptr<Signer> OpenSigner(const SignOptions& o, const char* verb) {
    const std::string v = verb;
    const bool token = IsTokenUri(o.key);
    if (!token && (!o.module.empty() || !o.pinEnv.empty()))
        throw UsageError(v +
                         ": --pkcs11-module and --pin-env are for a key in a token "
                         "(a pkcs11: URI)");
    if (!o.toSign.empty() && !o.signature.empty())
        throw UsageError(v + ": --to-sign and --signature are the two steps: give one of them");
    if (!o.toSign.empty() || !o.signature.empty()) {
        // Both steps need only the public key: the signature is made elsewhere.
        const pkgsig::PublicKey key = token ? OpenToken(o, false)->Key() : ReadPublicKey(o.key);
        if (!o.signature.empty()) return std::make_unique<DetachedSigner>(key, o.signature);
        struct ToSign : Signer {
            pkgsig::PublicKey key;
            const pkgsig::PublicKey& Key() const override { return key; }
            bool Make(const uint8_t*, size_t, uint8_t out[pkgsig::kSignatureSize]) override {
                // The bytes are what step 1 is after (Signed()); this block is not written.
                std::memset(out, 0, pkgsig::kSignatureSize);
                return true;
            }
        };
        auto signer = std::make_unique<ToSign>();
        signer->key = key;
        return signer;
    }
    if (token) return OpenToken(o, true);
    if (IsPublicKeyFile(o.key)) {
        throw InputError(o.key +
                         " is a public key: it cannot sign (give the secret key NAME.key, a "
                         "pkcs11: URI, or the two steps --to-sign and --signature)");
    }
    return std::make_unique<FileSigner>(ReadSecretKey(o.key));
}

}  // namespace updpkg
