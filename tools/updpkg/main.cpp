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

using namespace updpkg;

namespace {

const char kUsage[] =
    "usage: updpkg VERB ARGS...\n"
    "  build -o PACKAGE [--extension FILE] [--sign NAME.key [--medium FILE ...]]\n"
    "        [KIND=FILE:VERSION ...]                                 make a package\n"
    "  list PACKAGE                                                  show its sections\n"
    "  extract PACKAGE KIND -o FILE                                  copy out one image\n"
    "  keygen -o NAME                                                make NAME.key, NAME.pub\n"
    "  sign PACKAGE --key NAME.key [-o OUT] [--medium FILE ...]      sign a package\n"
    "  verify PACKAGE --key NAME.pub [--key ...]                     check its signature\n"
    "  plan PACKAGE DEVICE [--factory] [--key NAME.pub ...] [--json] what an update would do\n"
    "  audit PACKAGE DEVICE [--json]                                 does DEVICE hold PACKAGE\n"
    "DEVICE is a simulated device's folder, a disk image or a block device (read only).\n"
    "KIND is one of: boot hard oem rckn rcfs kn logo fs.\n"
    "Run 'updpkg VERB --help' for one verb. Exit status: 0 done, 1 refused, 2 bad arguments.\n";

struct Verb {
    const char* name;
    int (*run)(int, char**);
};

const Verb kVerbs[] = {
    {"build", Build}, {"list", List},     {"extract", Extract}, {"keygen", Keygen},
    {"sign", Sign},   {"verify", Verify}, {"plan", Plan},       {"audit", Audit},
};

// The verb being run, for the hint after a usage error.
const char* g_verb = nullptr;

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && IsHelp(argv[1])) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    try {
        if (argc < 2) throw UsageError("missing verb: build, list, extract, plan or audit");
        for (const Verb& v : kVerbs) {
            if (std::strcmp(argv[1], v.name) == 0) {
                g_verb = v.name;
                return v.run(argc - 2, argv + 2);
            }
        }
        throw UsageError(std::string("unknown verb ") + Quoted(argv[1]));
    } catch (const UsageError& e) {
        std::fprintf(stderr, "updpkg: %s (try 'updpkg %s--help')\n", e.what(),
                     g_verb ? (std::string(g_verb) + " ").c_str() : "");
        return 2;
    } catch (const InputError& e) {
        std::fprintf(stderr, "updpkg: %s\n", e.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "updpkg: %s\n", e.what());
        return 1;
    }
}
