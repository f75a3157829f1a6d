// devsim start: the device starts as a real board would after power comes back, with no one
// at hand and no new update asked for.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/devsim/devsim.h"

namespace fs = std::filesystem;

namespace {

// Decides what a simulated board does at power-on and, when an update is still pending, sets it
// going again. The command line is parsed first and the board's state read next; a reboot flag
// that is not set, or a boot loader that is missing or unfinished, ends in a printed verdict.
// Otherwise the newest console log supplies the mode and package of the last run, which are
// rebuilt into an argument list for devsim_boot, whose result becomes the exit status.
const char kUsage[] =
    "usage: devsim start ROOT [--real-waits] [--updater PATH]\n"
    "Starts the simulated device in ROOT as a real board does when power comes back, with no\n"
    "one at hand: while the reboot flag is set its start-up runs the updater again with the\n"
    "arguments of its last run (as devsim boot does, and again after each reboot); otherwise\n"
    "it tells what the board starts: its system, a system that cannot recover or a torn one\n"
    "(an image its runs began and did not finish), or nothing (an unfinished boot loader, or\n"
    "a memory without a boot loader or without an info block).\n"
    "Exit status 0 when the update ends well or the system starts with every image finished,\n"
    "1 otherwise, 2 for bad arguments.\n";

// The arguments of the device's last run, from its newest console: factory mode and package.
bool LastRun(const std::string& root, bool* factory, std::string* package) {
    // Stays 0 when no console is found, since only higher numbers are taken.
    int newest = 0;
    std::error_code ec;
    // With ec given, a missing sim folder makes an empty loop instead of an exception.
    for (const auto& e : fs::directory_iterator(root + "/sim", ec)) {
        const std::string name = e.path().filename().string();
        int n = 0;
        // Compared as numbers, so console-10.log beats console-9.log, which an ordering by name
        // would get wrong.
        if (std::sscanf(name.c_str(), "console-%d.log", &n) == 1 && n > newest) newest = n;
    }
    if (newest == 0) return false;
    std::ifstream in(root + "/sim/console-" + std::to_string(newest) + ".log");
    std::string line;
    bool have = false;
    while (std::getline(in, line)) {
        // 14 is the length of the prefix, as 13 is for the package below. If a line repeats, the
        // last one holds; without this one the caller's value stays.
        if (line.rfind("factoryMode : ", 0) == 0) *factory = std::atoi(line.c_str() + 14) != 0;
        if (line.rfind("updateFile : ", 0) == 0) {
            *package = line.substr(13);
            have = true;
        }
    }
    // Only the package is required, as a run cannot be repeated without it.
    return have;
}

}  // namespace

int devsim_start(int argc, char** argv) {
    const char* rootArg = nullptr;
    std::vector<std::string> pass;  // options handed to the runs
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--real-waits") {
            pass.push_back(a);
        } else if (a == "--updater") {
            if (i + 1 >= argc) {
                std::fputs("devsim start: --updater needs a path\n", stderr);
                return 2;
            }
            pass.push_back(a);
            pass.push_back(argv[++i]);
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "devsim start: unknown option '%s' (try --help)\n", a.c_str());
            return 2;
        } else if (rootArg == nullptr) {
            // A lone "-" also ends up here, because the option test asks for more than one
            // character.
            rootArg = argv[i];
        } else {
            std::fprintf(stderr, "devsim start: one device only, not also '%s'\n", argv[i]);
            return 2;
        }
    }
    if (rootArg == nullptr) {
        std::fputs("devsim start: needs ROOT (try --help)\n", stderr);
        return 2;
    }
    const std::string root = DeviceRoot(rootArg);
    if (root.empty()) {
        std::fprintf(stderr,
                     "devsim start: %s is not a simulated device (make one with devsim "
                     "create)\n",
                     rootArg);
        return 2;
    }
    const BoardState state = ReadBoardState(root);
    bool whole = false;
    const std::string starts = BoardStarts(state, &whole);
    bool boot = false;
    for (ModuleKind k : state.unfinished) boot = boot || k == ModuleKind::kBoot;
    // The updater can only be started by a whole boot loader, so a missing or unfinished one
    // outranks the flag.
    if (state.flag != '1' || boot || !state.bootLoader) {
        std::printf("the board starts %s\n", starts.c_str());
        return whole ? 0 : 1;
    }
    bool factory = false;
    std::string package;
    if (!LastRun(root, &factory, &package)) {
        std::puts(
            "the reboot flag asks for the update, but the device has no run to take its "
            "arguments from");
        return 1;
    }
    std::printf("the reboot flag is set: the start-up runs 'updater %d %s' again\n",
                factory ? 1 : 0, package.c_str());
    // Pushes the announcement out before the runs begin, so it stands ahead of their output even
    // when stdout is a buffered file.
    std::fflush(stdout);
    // Laid out like a command line for devsim boot: the resolved root, the mode, the options
    // passed through, then the package.
    std::vector<std::string> args = {root};
    if (factory) args.push_back("--factory");
    args.insert(args.end(), pass.begin(), pass.end());
    args.push_back(package);
    std::vector<char*> raw;
    // These pointers reach into the strings of args, so args must not change or go away until
    // devsim_boot returns.
    for (std::string& a : args) raw.push_back(&a[0]);
    return devsim_boot(int(raw.size()), raw.data());
}
