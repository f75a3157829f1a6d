// devsim mbr: the updater's partition-table tool run on a host disk image. The image
// stands for the built-in memory; a real device is never opened.
#include <getopt.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "partition/mbr.h"
#include "tools/devsim/devsim.h"

namespace {

const char kUsage[] =
    "usage: devsim mbr -f IMAGE -s SECTORS (-w | -r)\n"
    "  Runs the updater's partition-table tool on a host disk image file.\n"
    "  -w              write the four-partition table for SECTORS into sector 0\n"
    "  -r              print the four entries found in sector 0 (also needs -s)\n"
    "  -f IMAGE        the image file (--file IMAGE)\n"
    "  -s SECTORS      the memory's size, at least 2097152 (--size SECTORS)\n"
    "  The long forms --write, --read and --dpt take a value, which the tool ignores.\n"
    "  The tool's own messages are kept: it prints its refusal ('sd size is error',\n"
    "  'open out file(...) is error.', 'no mode given: ...'), and devsim mbr then exits 1.\n"
    "  Device files and /dev, /sys paths are refused (status 2).\n";

bool StartsWithDir(const std::string& path, const char* dir) {
    const size_t n = std::strlen(dir);
    return path.compare(0, n, dir) == 0 && (path.size() == n || path[n] == '/');
}

// Why the target may not be used, or empty when it is an ordinary host file (or missing:
// the tool then reports that it cannot open it).
std::string Refusal(const std::string& path) {
    if (StartsWithDir(path, "/dev") || StartsWithDir(path, "/sys")) {
        return "is a device path, not an image file";
    }
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))) {
        return "is a device, not an image file";
    }
    return {};
}

// The vector the tool sees: a program name, then the verb's arguments.
std::vector<std::string> ToolArgs(int argc, char** argv) {
    std::vector<std::string> args{"mbr"};
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

std::vector<char*> Pointers(std::vector<std::string>& args) {
    std::vector<char*> p;
    for (std::string& a : args) p.push_back(a.data());
    p.push_back(nullptr);
    return p;
}

// Every -f/--file value, found by the same parser and options the tool uses, so no
// spelling (--file=X, -fX, permuted arguments) slips past the check.
std::vector<std::string> Targets(int argc, char** argv) {
    std::vector<std::string> args = ToolArgs(argc, argv);
    std::vector<char*> p = Pointers(args);
    std::vector<std::string> targets;
    const int savedOpterr = opterr;
    opterr = 0;
    optind = 0;
    int c;
    while ((c = getopt_long(int(args.size()), p.data(), mbr_short_options(), mbr_long_options(),
                            nullptr)) != -1) {
        if (c == 'f') targets.emplace_back(optarg);
    }
    opterr = savedOpterr;
    optind = 0;
    return targets;
}

}  // namespace

int devsim_mbr(int argc, char** argv) {
    if (argc < 1) {
        std::fputs("devsim mbr: needs -f IMAGE -s SECTORS and -w or -r (try --help)\n", stderr);
        return 2;
    }
    if (std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    for (const std::string& target : Targets(argc, argv)) {
        const std::string why = Refusal(target);
        if (!why.empty()) {
            std::fprintf(stderr, "devsim mbr: %s %s\n", target.c_str(), why.c_str());
            return 2;
        }
    }
    std::vector<std::string> args = ToolArgs(argc, argv);
    std::vector<char*> p = Pointers(args);
    MbrWriteReport report;
    mbr_main(int(args.size()), p.data(), &report);
    std::fflush(stdout);
    if (report.writeFailed) std::fprintf(stderr, "devsim mbr: the table did not reach the file\n");
    return report.refused || report.writeFailed ? 1 : 0;
}
