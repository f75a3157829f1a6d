// updpkg: builds, lists and extracts update packages on the host.
//
// The layout comes from package/package_format.h, the bytes from the encoder
// (package/package_builder.h), and reading back goes through the updater's own reader, so
// the tool and the device always agree on what a package holds.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "tools/updpkg/updpkg.h"
#include "tools/version.h"

using namespace updpkg;

namespace {

// Passes the command line to the verb named first and turns whatever the verb throws into a
// message and an exit status. main finds the name in kVerbs, notes it in g_verb and calls the
// verb's function with the remaining arguments; the function's return value becomes the exit
// status. Verbs do not print their own usage errors but throw UsageError, which main reports with
// a hint that uses g_verb.
const char kUsage[] =
    "usage: updpkg VERB ARGS...\n"
    "  build -o PACKAGE [--extension FILE] [--sign KEY [--level N] [--medium ...]\n"
    "        [--compress[=LEVEL]] [--block-size B]] [KIND=FILE:VERSION ...]\n"
    "                                                                make a package\n"
    "  list PACKAGE [--json]                                         show its sections\n"
    "  extract PACKAGE KIND -o FILE                                  copy out one image\n"
    "  keygen -o NAME                                                make NAME.key, NAME.pub\n"
    "  pubkey --key KEY [-o NAME.pub]                                write a public key file\n"
    "  sign PACKAGE --key KEY [-o OUT] [--level N] [--medium ...] [--compress[=LEVEL]]\n"
    "        [--block-size B]                                        sign a package\n"
    "  delta --from OLD.pkg NEW.pkg -o DELTA.pkg --key KEY [--level N] [--medium ...]\n"
    "        [--compress=LEVEL] [--block-size B]                     only what differs\n"
    "  verify PACKAGE --key NAME.pub [--key NAME.pub ...] [--json]\n"
    "                                                                check its signature\n"
    "  plan PACKAGE DEVICE [--factory] [--key NAME.pub ...] [--json] what an update would do\n"
    "  audit PACKAGE DEVICE [--json]                                 does DEVICE hold PACKAGE\n"
    "DEVICE is a simulated device's folder, a disk image or a block device (read only).\n"
    "KEY is a secret key file NAME.key or a key in a PKCS#11 token (a pkcs11: URI); sign\n"
    "and delta also sign in two steps through any other signing service (updpkg sign\n"
    "--help).\n"
    "KIND is one of: boot (boot loader), hard (hard info), oem (OEM info), rckn (recovery\n"
    "kernel), rcfs (recovery file system), kn (kernel), logo, fs (main file system).\n"
    "Run 'updpkg VERB --help' for one verb, 'updpkg --version' for the version. Exit status:\n"
    "0 done, 1 refused, 2 bad arguments.\n";

// The name is compared exactly, without abbreviations. The function gets the arguments after the
// verb and returns the exit status.
struct Verb {
    const char* name;
    int (*run)(int, char**);
};

// A new verb needs its entry here, and also its lines in kUsage and its name in the "missing verb"
// message, which are written out separately.
const Verb kVerbs[] = {
    {"build", Build},   {"list", List},   {"extract", Extract}, {"keygen", Keygen},
    {"pubkey", Pubkey}, {"sign", Sign},   {"delta", Delta},     {"verify", Verify},
    {"plan", Plan},     {"audit", Audit},
};

// The verb being run, for the hint after a usage error.
const char* g_verb = nullptr;

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && IsHelp(argv[1])) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // Accepted only as the sole argument, while help above may be followed by others. With
    // anything after it, --version is looked up as a verb and refused as unknown.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        PrintToolVersion("updpkg");
        return 0;
    }
    try {
        // Has to come before the loop, which reads argv[1].
        if (argc < 2)
            throw UsageError(
                "missing verb: build, list, extract, keygen, pubkey, sign, delta, verify, plan or "
                "audit");
        for (const Verb& v : kVerbs) {
            if (std::strcmp(argv[1], v.name) == 0) {
                // Set before the call, so that a UsageError thrown by the verb finds it in the
                // handler below.
                g_verb = v.name;
                // Drops the program name and the verb. For "updpkg list a.pkg --json" argc is 4,
                // and List gets 2 arguments starting with a.pkg.
                return v.run(argc - 2, argv + 2);
            }
        }
        throw UsageError(std::string("unknown verb ") + Quoted(argv[1]));
    } catch (const UsageError& e) {
        // Gives "updpkg list --help" once a verb was found and "updpkg --help" before that. The
        // temporary string lives until the call to fprintf ends, so its c_str() may be passed
        // here.
        std::fprintf(stderr, "updpkg: %s (try 'updpkg %s--help')\n", e.what(),
                     g_verb ? (std::string(g_verb) + " ").c_str() : "");
        return 2;
    } catch (const InputError& e) {
        std::fprintf(stderr, "updpkg: %s\n", e.what());
        return 1;
    } catch (const std::exception& e) {
        // Handlers are tried in order, so this general one has to stay last. It catches what
        // libraries throw, such as a JSON error, and ends with the same status as refused input.
        std::fprintf(stderr, "updpkg: %s\n", e.what());
        return 1;
    }
}
