// updpkg pubkey: the public key of a signing key as a key file, for the updater's build
// (UPDATER_TRUSTED_KEYS) and for updpkg verify.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "package/signature.h"
#include "tools/updpkg/updpkg.h"

namespace updpkg {
namespace {

// Two promises in this text rest on the code below: O_EXCL keeps an existing file from being
// overwritten, and Pubkey turns away PIN options because a token's public key is read without one.
const char kPubkeyUsage[] =
    "usage: updpkg pubkey --key KEY [-o NAME.pub]\n"
    "Writes the public key of a signing key as a public key file, the file the updater's\n"
    "build takes (UPDATER_TRUSTED_KEYS) and 'updpkg verify --key' reads; without -o, to\n"
    "standard output. An existing file is never overwritten.\n"
    "  --key KEY             a secret key file NAME.key; a key in a PKCS#11 token as a\n"
    "                        pkcs11: URI (its public key object is read: no PIN is needed);\n"
    "                        or a public key: an Ed25519 SubjectPublicKeyInfo in PEM or DER\n"
    "                        (what a signing service hands out), or a public key file\n"
    "  --pkcs11-module PATH  the token's module, when the URI names none\n"
    "  -o, --output NAME.pub the file to write\n";

// The public key a file gives: its own when it holds a public key in any form read, else that
// of the secret key it holds.
pkgsig::PublicKey KeyOfFile(const std::string& path) {
    // The public forms are tried first; only a file that is none of them is then read as a secret
    // key.
    try {
        return ReadPublicKey(path);
    } catch (const InputError& notPublic) {
        // The wording of the message is the signal. If ReadPublicKey's text " is not a public key
        // file " changed, secret key files would be rejected here and never reach the second
        // attempt.
        const std::string why = notPublic.what();
        // A file that is a public key's form but not a usable one keeps its own reason.
        if (why.find(" is not a public key file ") == std::string::npos) throw;
    }
    try {
        // Whatever reason ReadSecretKey gives is replaced, since by now the file has failed as
        // both kinds of key.
        return pkgsig::PublicKeyOf(ReadSecretKey(path));
    } catch (const InputError&) {
        throw InputError(path +
                         " is not a key file: give a secret key NAME.key, a public key file "
                         "NAME.pub, or an Ed25519 public key in PEM or DER");
    }
}

}  // namespace

int Pubkey(int argc, char** argv) {
    SignOptions options;
    std::string output;
    for (int i = 0; i < argc; ++i) {
        std::string value;
        if (IsHelp(argv[i])) {
            std::fputs(kPubkeyUsage, stdout);
            return 0;
        } else if (TakeOption(argc, argv, i, nullptr, "--key", &value)) {
            if (!options.key.empty()) throw UsageError("pubkey: --key given twice");
            options.key = value;
        } else if (TakeOption(argc, argv, i, "-o", "--output", &value)) {
            // An empty output name later means standard output, so an empty -o value must not get
            // through.
            if (value.empty()) throw UsageError("pubkey: -o needs a file name");
            output = value;
        } else if (TakeTokenOption(argc, argv, i, &options)) {
            // TakeTokenOption also accepts the PIN option, which is refused as soon as it has been
            // stored.
            if (!options.pinEnv.empty()) throw UsageError("pubkey: a public key needs no PIN");
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            throw UsageError(std::string("pubkey: unknown option ") + argv[i]);
        } else {
            throw UsageError(std::string("pubkey: unexpected argument ") + Quoted(argv[i]));
        }
    }
    if (options.key.empty()) throw UsageError("pubkey: missing --key KEY");
    // Checked after the loop because the two options may come in either order.
    if (!IsTokenUri(options.key) && !options.module.empty())
        throw UsageError("pubkey: --pkcs11-module is for a key in a token (a pkcs11: URI)");

    // The key is read before the output file is created, so a bad key leaves no file behind.
    const pkgsig::PublicKey key =
        IsTokenUri(options.key) ? OpenToken(options, false)->Key() : KeyOfFile(options.key);
    const std::string text = pkgsig::FormatPublicKeyFile(key);
    if (output.empty()) {
        // Here the key file's text is the whole output; the line with the key id is printed only
        // when a file is written, so redirected output stays a valid key file.
        std::fputs(text.c_str(), stdout);
        return 0;
    }
    // O_CREAT with O_EXCL makes the test for an existing file and its creation one step, so no
    // file that appears in between can be overwritten.
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) throw InputError(output + " exists: not overwritten");
        throw InputError(ErrnoText("cannot write", output));
    }
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    // The call stands before "&& ok" so that fsync and close run even after a failed write; the
    // other way round, the descriptor would stay open. A short write counts as a failure.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        // unlink can change errno, so the value is put back before ErrnoText builds the message.
        const int saved = errno;
        ::unlink(output.c_str());
        errno = saved;
        throw InputError(ErrnoText("cannot write", output));
    }
    std::printf("%s: public key, key id %s\n", output.c_str(),
                KeyIdText(pkgsig::KeyIdOf(key)).c_str());
    return 0;
}

}  // namespace updpkg
