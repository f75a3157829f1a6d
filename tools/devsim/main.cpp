/*
 * Turns the first argument of the command line into a call of the matching devsim verb. The help
 * and version options are answered before the verb table is searched, and the verb's return value
 * becomes the exit status of the process. A missing or unknown verb gives status 2, as bad
 * arguments do in the verbs.
 */
#include <cstdio>
#include <cstring>

#include "tools/devsim/devsim.h"
#include "tools/version.h"

namespace {

const char kUsage[] =
    "usage: devsim VERB ROOT [OPTIONS]\n"
    "  create ROOT [--sectors N] [--panel WxH] [--bpp B]   make a new simulated device\n"
    "  boot ROOT [--factory] [--real-waits] [--updater PATH] [--json] PACKAGE\n"
    "                                                      run updates as the device would\n"
    "  start ROOT [--real-waits] [--updater PATH]          power on: what the board starts\n"
    "  status ROOT [--json]                                versions, table, flag, LED\n"
    "  show ROOT [-o FILE.png] [--text]                    what the panel shows\n"
    "  report ROOT [-o FILE.html]                          a page of the device's runs\n"
    "  sweep ROOT PACKAGE [--points N] [--json] [-o FILE.html]\n"
    "                                                      cut the power at every write call\n"
    "  mbr ARGS...                                         the partition-table tool on an image\n"
    "Run 'devsim VERB --help' for the options of one verb; 'devsim --version' for the\n"
    "version. Exit status: 0 done, 1 refused or failed (devsim boot: the update did not\n"
    "succeed; devsim start: the board does not start a whole system), 2 bad arguments.\n";

struct Verb {
    const char* name;
    int (*run)(int, char**);
};

// The order does not matter, as names are compared whole. A new verb needs a row here, a
// declaration in devsim.h, and its name in kUsage and in the missing-verb message in main.
const Verb kVerbs[] = {
    {"create", devsim_create}, {"boot", devsim_boot},     {"status", devsim_status},
    {"show", devsim_show},     {"report", devsim_report}, {"mbr", devsim_mbr},
    {"start", devsim_start},   {"sweep", devsim_sweep},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(
            "devsim: missing verb: create, boot, start, status, show, report, sweep or mbr (try "
            "devsim "
            "--help)\n",
            stderr);
        return 2;
    }
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        PrintToolVersion("devsim");
        return 0;
    }
    for (const Verb& v : kVerbs) {
        // Program name and verb are dropped, so a verb finds its first own argument at argv[0] and
        // may get argc 0.
        if (std::strcmp(argv[1], v.name) == 0) return v.run(argc - 2, argv + 2);
    }
    std::fprintf(stderr, "devsim: unknown verb '%s' (try devsim --help)\n", argv[1]);
    return 2;
}
