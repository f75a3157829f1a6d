// updpkg keygen: makes a signing key pair.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "package/signature.h"
#include "tools/updpkg/updpkg.h"

namespace updpkg {
namespace {

// Makes a key pair and leaves either both of its files or neither. Keygen first turns down an
// existing public file, then makes the pair and hands each half to WriteNew, the secret one first.
// WriteNew removes its own file when writing fails, and Keygen removes the secret file when the
// public one cannot be written. Failures are thrown, so the closing message with the key id
// appears only once both files are complete.
const char kKeygenUsage[] =
    "usage: updpkg keygen -o NAME\n"
    "Makes a new Ed25519 key pair for signing packages: NAME.key, the secret key (readable\n"
    "by its owner only), and NAME.pub, the public key that updaters and 'updpkg verify'\n"
    "trust. Existing files are never overwritten.\n";

// Creates `path` with `mode` and writes `text`; refuses an existing file.
void WriteNew(const std::string& path, const std::string& text, mode_t mode) {
    // O_EXCL makes the existence test and the creation one step, so a file that appears in between
    // is not overwritten. The umask can take bits away from the mode given here; the fchmod below
    // sets it exactly.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd < 0) {
        if (errno == EEXIST) throw InputError(path + " exists: not overwritten");
        throw InputError(ErrnoText("cannot write", path));
    }
    // The mode of a secret key must not depend on the umask being strict.
    bool ok = ::fchmod(fd, mode) == 0;
    size_t done = 0;
    // write may take only part of the text, so the loop goes on from done until everything is
    // written.
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    // The data is forced to the disk before success is reported, as a lost secret key cannot be
    // made again.
    ok = ok && ::fsync(fd) == 0;
    // close and unlink may both change errno, so the earlier reason is kept for the message.
    const int saved = errno;
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        ::unlink(path.c_str());
        errno = saved;
        throw InputError(ErrnoText("cannot write", path));
    }
}

}  // namespace

int Keygen(int argc, char** argv) {
    std::string name;
    for (int i = 0; i < argc; ++i) {
        std::string value;
        if (IsHelp(argv[i])) {
            std::fputs(kKeygenUsage, stdout);
            return 0;
        } else if (TakeOption(argc, argv, i, "-o", "--output", &value)) {
            if (value.empty()) throw UsageError("keygen: -o needs a NAME");
            name = value;
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            throw UsageError(std::string("keygen: unknown option ") + argv[i]);
        } else {
            throw UsageError(std::string("keygen: unexpected argument ") + Quoted(argv[i]));
        }
    }
    if (name.empty()) throw UsageError("keygen: missing -o NAME");
    const std::string secretPath = name + ".key", publicPath = name + ".pub";
    struct stat st;
    // Checked before any key is made, so the common refusal leaves no secret file to remove.
    // WriteNew still guards against a public file that turns up later.
    if (::stat(publicPath.c_str(), &st) == 0)
        throw InputError(publicPath + " exists: not overwritten");

    pkgsig::PublicKey pub;
    pkgsig::SecretKey secret;
    if (!pkgsig::MakeKeyPair(&pub, &secret))
        throw InputError("cannot make a key: no random source");
    WriteNew(secretPath, pkgsig::FormatSecretKeyFile(secret), 0600);
    try {
        WriteNew(publicPath, pkgsig::FormatPublicKeyFile(pub), 0644);
    } catch (...) {
        ::unlink(secretPath.c_str());
        throw;
    }
    std::printf("%s: secret key, keep it private\n%s: public key, key id %s\n", secretPath.c_str(),
                publicPath.c_str(), KeyIdText(pkgsig::KeyIdOf(pub)).c_str());
    return 0;
}

}  // namespace updpkg
