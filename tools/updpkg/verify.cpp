// updpkg verify: checks a package's signature against public keys.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "package/signature.h"
#include "platform/results.h"
#include "tools/updpkg/updpkg.h"

namespace updpkg {
namespace {

const char kVerifyUsage[] =
    "usage: updpkg verify PACKAGE --key NAME.pub [--key NAME.pub ...]\n"
    "Checks the package's signature as an updater with these keys built in would: exit\n"
    "status 0 when it is signed by one of them and every signed byte matches, 1 when the\n"
    "signature is missing, malformed, by a foreign key or bad (one line says which).\n";

}  // namespace

int Verify(int argc, char** argv) {
    std::string path;
    std::vector<std::string> keyPaths;
    for (int i = 0; i < argc; ++i) {
        std::string value;
        if (IsHelp(argv[i])) {
            std::fputs(kVerifyUsage, stdout);
            return 0;
        } else if (TakeOption(argc, argv, i, nullptr, "--key", &value)) {
            keyPaths.push_back(value);
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            throw UsageError(std::string("verify: unknown option ") + argv[i]);
        } else if (!path.empty()) {
            throw UsageError(std::string("verify: unexpected argument ") + Quoted(argv[i]));
        } else {
            path = argv[i];
        }
    }
    if (path.empty()) throw UsageError("verify: missing PACKAGE");
    if (keyPaths.empty()) throw UsageError("verify: missing --key NAME.pub");

    std::vector<pkgsig::PublicKey> keys;
    for (const std::string& k : keyPaths) keys.push_back(ReadPublicKey(k));
    if (SizeOnDisk(path) < 0) throw InputError("cannot read " + path + ": not a regular file");

    pkgsig::SignatureInfo info;
    const int rc = pkgsig::VerifyPackageFile(path.c_str(), keys.data(), keys.size(), &info);
    const std::string id = KeyIdText(info.keyId);
    switch (rc) {
        case res::kOk:
            std::printf("%s: good signature by key %s\n", path.c_str(), id.c_str());
            return 0;
        case res::kPackageOpen:
            throw InputError(ErrnoText("cannot read", path));
        case res::kUnsigned:
            throw InputError(path + ": no signature: " + info.reason);
        case res::kBadSignatureBlock:
            throw InputError(path + ": malformed signature block: " + info.reason);
        case res::kUnknownKey:
            throw InputError(path + ": signed by a foreign key: key " + id +
                             " is not among the given keys");
        default:
            throw InputError(path + ": bad signature: " + info.reason);
    }
}

}  // namespace updpkg
