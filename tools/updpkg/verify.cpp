// updpkg verify: checks a package's signature against public keys.
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "package/signature.h"
#include "platform/results.h"
#include "tools/updpkg/updpkg.h"

namespace updpkg {
namespace {

const char kVerifyUsage[] =
    "usage: updpkg verify PACKAGE --key NAME.pub [--key NAME.pub ...] [--json]\n"
    "Checks the package's signature as an updater with these keys built in would: exit\n"
    "status 0 when it is signed by one of them and every signed byte matches, 1 when the\n"
    "signature is missing, malformed, by a foreign key or bad (one line says which). A good\n"
    "signature's line names the package's rollback level, and says so of a package stored\n"
    "block by block (each stored block is expanded and checked) or a delta package.\n"
    "  --json   the verdict as JSON on standard output, whatever it is\n";

}  // namespace

// Arguments are parsed in full first, then every key file is read, and only then is the package
// opened. A usage error or a bad key file therefore leaves by exception before there is any
// verdict, even with --json. From there on each outcome is held as a result code, a short `result`
// and a one-line `failure`, which the JSON and the plain output share.
int Verify(int argc, char** argv) {
    std::string path;
    std::vector<std::string> keyPaths;
    bool json = false;
    for (int i = 0; i < argc; ++i) {
        std::string value;
        // Arguments are taken in order, so help wins only over what follows it: "--bogus --help"
        // is still a usage error.
        if (IsHelp(argv[i])) {
            std::fputs(kVerifyUsage, stdout);
            return 0;
        } else if (std::strcmp(argv[i], "--json") == 0) {
            json = true;
        } else if (TakeOption(argc, argv, i, nullptr, "--key", &value)) {
            // TakeOption has moved i on to the value when it stood in an argument of its own, so
            // that value is not taken for PACKAGE.
            keyPaths.push_back(value);
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            // A lone "-" passes this test and is taken as the package path.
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

    pkgsig::SignatureInfo info;
    // Starts as the cannot-read code, so that a refusal before VerifyPackageFile runs, or an
    // InputError, ends in that case of the switch.
    int rc = res::kPackageOpen;
    std::string failure;  // the refusal's line, "" when good
    try {
        if (SizeOnDisk(path) < 0)
            failure = "cannot read " + path + ": not a regular file";
        else
            rc = pkgsig::VerifyPackageFile(path.c_str(), keys.data(), keys.size(), &info);
    } catch (const InputError& e) {
        failure = e.what();
    }
    const std::string id = KeyIdText(info.keyId);
    const char* result = "good";
    switch (rc) {
        case res::kOk:
            break;
        case res::kPackageOpen:
            result = "cannot read";
            // An empty `failure` here means VerifyPackageFile itself returned the code; the texts
            // set above are kept.
            if (failure.empty()) failure = ErrnoText("cannot read", path);
            break;
        case res::kUnsigned:
            result = "no signature";
            failure = path + ": no signature: " + info.reason;
            break;
        case res::kBadSignatureBlock:
            result = "malformed signature block";
            failure = path + ": malformed signature block: " + info.reason;
            break;
        case res::kUnknownKey:
            result = "signed by a foreign key";
            failure =
                path + ": signed by a foreign key: key " + id + " is not among the given keys";
            break;
        // Takes kBadSignature and also any code not named above.
        default:
            result = "bad signature";
            failure = path + ": bad signature: " + info.reason;
            break;
    }
    if (json) {
        Json d;
        d["package"] = JsonText(path);
        d["result"] = result;
        // Only for these three codes are the key id and level reported; for the others both
        // members are null.
        const bool read = rc == res::kOk || rc == res::kUnknownKey || rc == res::kBadSignature;
        d["key_id"] = read ? Json(id) : Json(nullptr);
        // The level as the block gives it; a verdict other than good does not vouch for it.
        d["level"] = read ? Json(info.level) : Json(nullptr);
        // JsonText because the line holds the path, whose bytes need not be valid UTF-8.
        d["reason"] = rc == res::kOk ? Json("") : JsonText(failure);
        d["good"] = rc == res::kOk;
        PrintJson(d);
        // A bad verdict returns 1 instead of throwing, since the document already carries the
        // reason.
        return rc == res::kOk ? 0 : 1;
    }
    // The same refusal line without --json, left to the caller to print.
    if (rc != res::kOk) throw InputError(failure);
    // A package stored block by block was checked block by block, each expanded first.
    const char* stored = pkgsig::LeavesBlocksOut(info)  ? ", a delta package"
                         : pkgsig::StoredAsBlocks(info) ? ", stored block by block"
                                                        : "";
    std::printf("%s: good signature by key %s, rollback level %u%s\n", path.c_str(), id.c_str(),
                info.level, stored);
    return 0;
}

}  // namespace updpkg
