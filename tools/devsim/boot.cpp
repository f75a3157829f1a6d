// devsim boot: runs the updater on a simulated device as the device's start-up would,
// again after every reboot while the reboot flag asks the update to continue.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "nlohmann/json.hpp"
#include "package/module_kind.h"
#include "package/signature.h"
#include "package/update_package.h"
#include "platform/paths.h"
#include "platform/results.h"
#include "platform/sim/events.h"
#include "platform/sim/sim.h"
#include "storage/builtin_info.h"
#include "tools/devsim/boot_log.h"
#include "tools/devsim/devsim.h"

namespace fs = std::filesystem;

namespace {

const char kUsage[] =
    "usage: devsim boot ROOT [--factory] [--real-waits] [--updater PATH] [--json] PACKAGE\n"
    "Runs the updater on the simulated device in ROOT as the device's start-up does:\n"
    "'updater 0 PACKAGE' ('updater 1 PACKAGE' with --factory), and again after each run\n"
    "that rebooted with the reboot flag set, at most 8 runs. Each run's console goes to\n"
    "ROOT/sim/console-N.log (N counts on across invocations); one summary line is printed\n"
    "per run (what it wrote, in how many write calls, and read, from sim/io.log), and the\n"
    "last line tells how the update ended, from the line each run leaves in sim/events.log\n"
    "at its end (its code and step) or the power cut that took it; a success also needs\n"
    "the versions the device records to be the package's. Exit status 0 only when the\n"
    "update succeeded, 1 when it did not (or the updater could not be started), 2 for bad\n"
    "arguments.\n"
    "  --factory      factory mode (the LED tells the outcome instead of a reboot)\n"
    "  --real-waits   sleep the updater's waits; by default they are only recorded\n"
    "                 (UPDATER_SIM_INSTANT=1 is set for the runs)\n"
    "  --updater PATH the updater program to run, any simulator build of it (for example\n"
    "                 one built with your own keys: BUILD/driver/updater)\n"
    "  --json         one JSON object on standard output instead of the lines (the lines\n"
    "                 are in it, and in sim/boot.log)\n"
    "Without --updater the updater is $UPDATER_BIN, or 'updater' next to devsim.\n"
    "$UPDATER_EXEC_WRAPPER, when set, is put in front of it (for example an emulator).\n"
    "UPDATER_SIM_POWER_CUT, UPDATER_SIM_BAD_SECTOR and the other faults reach every run\n"
    "unchanged. Each run counts its write calls from 1: a cut asked for beyond them never\n"
    "fires, and a line before the last says so with the runs' counts.\n";

constexpr int kMaxRuns = 8;

std::string ReadText(const std::string& path, bool* exists = nullptr) {
    std::ifstream in(path, std::ios::binary);
    if (exists != nullptr) *exists = bool(in);
    std::ostringstream s;
    if (in) s << in.rdbuf();
    return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

bool StartsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

std::string UpdaterPath() {
    const char* bin = std::getenv("UPDATER_BIN");
    if (bin != nullptr && *bin != '\0') return bin;
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "updater";
    self[n] = '\0';
    // Installed side by side, or in the build tree (tools/devsim/ and driver/). Links
    // resolved: an emulator may report the path devsim was started by.
    std::error_code ec;
    fs::path exe = fs::canonical(self, ec);
    fs::path dir = (ec ? fs::path(self) : exe).parent_path();
    for (const fs::path& p : {dir / "updater", dir / ".." / ".." / "driver" / "updater"}) {
        if (::access(p.c_str(), X_OK) == 0) return p.lexically_normal().string();
    }
    return (dir / "updater").string();
}

// The next console number: one more than the highest console-N.log already there.
int NextConsole(const std::string& simDir) {
    int highest = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(simDir, ec)) {
        std::string name = e.path().filename().string();
        if (name.rfind("console-", 0) != 0 || name.size() < 13 ||
            name.compare(name.size() - 4, 4, ".log") != 0) {
            continue;
        }
        std::string num = name.substr(8, name.size() - 12);
        if (num.empty() || num.find_first_not_of("0123456789") != std::string::npos) continue;
        highest = std::max(highest, std::atoi(num.c_str()));
    }
    return highest + 1;
}

std::string LedText(const std::string& raw, bool exists) {
    if (!exists) return "missing";
    std::string v = raw;
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
    if (v == "3") return "lit";
    if (v == "4") return "off";
    if (v == "5") return "flashing 1 Hz";
    if (v == "6") return "flashing 4 Hz";
    if (v.empty()) return "not set";
    return "mode '" + v + "'";
}

// What a run's end line says: the updater's code and the step it was in, or nothing when
// the run was cut off or refused its arguments.
struct Ended {
    bool recorded = false;
    int code = 0;
    std::string step;
};

Ended EndOf(const std::vector<std::string>& events) {
    Ended e;
    for (const std::string& line : events) {
        if (!StartsWith(line, simev::kEndPrefix)) continue;
        char step[64] = {};
        int code = 0;
        if (std::sscanf(line.c_str(), simev::kEndFormat, &code, step) < 1) continue;
        e.recorded = true;
        e.code = code;
        e.step = step;
    }
    return e;
}

struct Run {
    bool started = false;
    std::string startError;
    int exitStatus = -1;  // when it exited
    int signal = 0;       // when it was killed
    bool rebooted = false;
    std::string powerCut;  // "at write K" or "after write K" when a power cut ended it
    long waited = 0;       // seconds of waits recorded
    char flag = 0;         // first byte of the reboot flag, 0 when none
    std::string led;
    std::vector<std::string> console;
    std::vector<std::string> events;  // what this run added to sim/events.log
    Ended end;                        // how the updater says the run ended
    // What it cost the memory, from its line of sim/io.log; counted false when it appended
    // none (an updater without the account, a run killed by anything but a power cut).
    bool counted = false;
    unsigned long long written = 0, calls = 0, eraseBlocks = 0, read = 0;
};

// The run's line of sim/io.log, when it appended one.
void TakeCost(const std::string& added, Run* run) {
    for (const std::string& line : Lines(added)) {
        unsigned long long n, w, c, e, r, m, f;
        if (std::sscanf(line.c_str(), simev::kAccountFormat, &n, &w, &c, &e, &r, &m, &f) != 7) {
            continue;
        }
        run->counted = true;
        run->written = w;
        run->calls = c;
        run->eraseBlocks = e;
        run->read = r;
    }
}

// For the summary: ", wrote W bytes in C write calls (E erase blocks), read R bytes", or ""
// when the run was not counted.
std::string CostText(const Run& run) {
    if (!run.counted) return std::string();
    return ", wrote " + std::to_string(run.written) + " bytes in " + std::to_string(run.calls) +
           " write call" + (run.calls == 1 ? "" : "s") + " (" + std::to_string(run.eraseBlocks) +
           " erase block" + (run.eraseBlocks == 1 ? "" : "s") + "), read " +
           std::to_string(run.read) + " bytes";
}

Run RunOnce(const std::string& root, const std::vector<std::string>& argv,
            const std::string& console, bool realWaits) {
    Run run;
    const std::string events = root + "/sim/events.log";
    const std::string ioLog = root + simev::kIoLog;
    struct stat st;
    off_t before = ::stat(events.c_str(), &st) == 0 ? st.st_size : 0;
    const off_t ioBefore = ::stat(ioLog.c_str(), &st) == 0 ? st.st_size : 0;

    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        run.startError = std::strerror(errno);
        return run;
    }
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = ::open("/dev/null", O_RDONLY);
        bool ok = out >= 0 && in >= 0 && ::dup2(out, 1) >= 0 && ::dup2(in, 0) >= 0 &&
                  ::setenv("UPDATER_SIM_ROOT", root.c_str(), 1) == 0 &&
                  (realWaits ? ::unsetenv("UPDATER_SIM_INSTANT")
                             : ::setenv("UPDATER_SIM_INSTANT", "1", 1)) == 0;
        if (!ok) {
            int e = errno;
            ssize_t w = ::write(report[1], &e, sizeof e);
            (void)w;
            ::_exit(127);
        }
        ::close(out);
        ::close(in);
        ::execvp(args[0], args.data());
        int e = errno;
        ssize_t w = ::write(report[1], &e, sizeof e);
        (void)w;
        ::_exit(127);
    }
    ::close(report[1]);
    if (pid < 0) {
        run.startError = std::strerror(errno);
        ::close(report[0]);
        return run;
    }
    int childErrno = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &childErrno, sizeof childErrno);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    if (got == sizeof childErrno) {
        run.startError = std::strerror(childErrno);
        return run;
    }
    run.started = true;
    if (WIFEXITED(ws)) run.exitStatus = WEXITSTATUS(ws);
    if (WIFSIGNALED(ws)) run.signal = WTERMSIG(ws);

    std::string all = ReadText(events);
    run.events = Lines(all.size() > size_t(before) ? all.substr(before) : std::string());
    for (const std::string& line : run.events) {
        if (line == "sh 0\treboot") run.rebooted = true;
        if (StartsWith(line, "power cut ")) run.powerCut = line.substr(10);
        if (StartsWith(line, "wait ")) run.waited += std::atol(line.c_str() + 5);
    }
    run.end = EndOf(run.events);
    run.console = Lines(ReadText(console));
    const std::string io = ReadText(ioLog);
    TakeCost(io.size() > size_t(ioBefore) ? io.substr(ioBefore) : std::string(), &run);
    std::string flag = ReadText(root + paths::kRebootFlag);
    run.flag = flag.empty() ? 0 : flag[0];
    bool ledExists = false;
    std::string led = ReadText(root + paths::kLedBrightness, &ledExists);
    run.led = LedText(led, ledExists);
    return run;
}

std::string FlagText(char flag) {
    if (flag == 0) return "none";
    if (flag >= 0x21 && flag < 0x7F) return std::string(1, flag);
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", static_cast<unsigned char>(flag));
    return buf;
}

enum class Detail {
    kNone,
    kDamage,     // the package reader's damage line
    kTooLarge,   // which image, from its refusal line
    kSize,       // the size file's text against the sizes the updater accepts
    kPackage,    // why the package cannot be opened
    kSignature,  // the check's own line, when it is not the usual one for the code
    kOverlap,    // what overlaps what, from the storage step's refusal line
    kFloor,      // the level and the floor, from the refusal line
};

// A reboot flag that cannot be written (or read back as written): the updater's code for it,
// named here by its value so that this verdict holds whichever build names it.
constexpr int kFlagWriteCode = -33;

// The failed ends, by the updater's code (platform/results.h): what the user reads.
struct CodeVerdict {
    int code;
    const char* text;  // "{in}": the step the run was in ("in the kernel")
    Detail detail;
};
const CodeVerdict kFailedEnds[] = {
    {res::kOpenFailed, "update failed {in} without a message: a device could not be opened",
     Detail::kNone},
    {res::kNoBuiltinMemory, "update failed: no built-in memory", Detail::kNone},
    {res::kPackageOpen, "update failed: the package cannot be opened", Detail::kPackage},
    {res::kMismatch, "update failed: read-back mismatch {in}", Detail::kNone},
    {res::kDamagedPackage, "update refused: damaged package", Detail::kDamage},
    {res::kImageTooLarge, "update refused: image too large", Detail::kTooLarge},
    {res::kBadSectorCount, "update failed: unusable size of the built-in memory", Detail::kSize},
    {res::kNoBuffer, "update failed: out of memory {in}", Detail::kNone},
    {res::kVersionWrite, "update failed: the version block could not be written", Detail::kNone},
    {res::kTableNotInUse,
     "update failed: the new partition table is not in use yet, the device must restart",
     Detail::kNone},
    {res::kUnsigned, "update refused: the package carries no signature", Detail::kNone},
    {res::kBadSignatureBlock, "update refused: the package's signature block is malformed",
     Detail::kNone},
    {res::kUnknownKey, "update refused: the package is signed by a key that is not trusted",
     Detail::kNone},
    {res::kBadSignature, "update refused: the package's contents do not match its signature",
     Detail::kSignature},
    {res::kChangedDuringRun, "update failed: the package changed during the update, {in}",
     Detail::kNone},
    {res::kTableWrite, "update failed: the partition table could not be written", Detail::kNone},
    {res::kPartitionOverlap, "update refused: a partition overlaps another region",
     Detail::kOverlap},
    {res::kBelowFloor, "update refused: the package is older than the device's rollback floor",
     Detail::kFloor},
    {res::kBaseMissing,
     "update refused: the device does not hold the images this delta package was made for",
     Detail::kNone},
    {res::kFlagWrite, "update stopped: the reboot flag could not be written {in}", Detail::kNone},
    {res::kStoredNeedsKeys,
     "update refused: the package's images are stored as compressed or left-out blocks, which "
     "only an updater with keys installs",
     Detail::kNone},
    {kFlagWriteCode,
     "update failed: the reboot flag cannot be written, so no image of the main system is "
     "written",
     Detail::kNone},
};

bool Contains(const std::vector<std::string>& lines, const char* marker, size_t* at = nullptr) {
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(marker) != std::string::npos) {
            if (at != nullptr) *at = i;
            return true;
        }
    }
    return false;
}

// The step a run was cut off in, from its console: the kind whose heading came last, or the
// version block when it is written after that heading.
std::string StepAt(const std::vector<std::string>& console) {
    std::string step = "before the first image";
    for (const std::string& line : console) {
        for (int k = 0; k < kModuleKindCount; ++k) {
            if (line == kModuleKinds[k].heading + 2) {  // the heading less its two \n
                step = "in the " + KindName(ModuleKind(k));
            }
        }
        if (line.find("Updating Version...") != std::string::npos) step = "in the version block";
    }
    return step;
}

// The step an end line names, as the user reads it.
std::string StepText(const std::string& step) {
    if (step == "versions") return "in the version block";
    if (step == "end") return "at the end";
    for (int k = 0; k < kModuleKindCount; ++k) {
        if (step == kModuleKinds[k].tag) return "in the " + KindName(ModuleKind(k));
    }
    return "before the first image";
}

// A logical path of the device as a host path; any other path as it is.
std::string HostPath(const std::string& root, const std::string& path) {
    for (const char* dir : {"/dev/", "/sys/", UPD_UPDATE_MEDIUM}) {
        if (!StartsWith(path, dir)) continue;
        const size_t n = std::strlen(dir);
        if (dir[n - 1] == '/' || path.size() == n || path[n] == '/') return root + path;
    }
    return path;
}

std::string PackageProblem(const std::string& root, const std::string& package) {
    const std::string host = HostPath(root, package);
    struct stat st;
    if (::stat(host.c_str(), &st) != 0) {
        return (errno == ENOENT ? std::string("no such file ")
                                : std::strerror(errno) + std::string(": ")) +
               host;
    }
    if (S_ISDIR(st.st_mode)) return host + " is a folder";
    if (::access(host.c_str(), R_OK) != 0) return host + ": " + std::strerror(errno);
    return std::string();
}

std::string SizeProblem(const std::string& line) {
    const size_t q = line.find('\'');
    if (q == std::string::npos) {
        const size_t colon = line.find(": ");
        return colon == std::string::npos ? std::string() : line.substr(colon + 2);
    }
    std::string text = line.substr(q + 1);
    if (!text.empty() && text.back() == '\'') text.pop_back();
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
        text.size() <= 10) {
        unsigned long long n = std::strtoull(text.c_str(), nullptr, 10);
        if (n < BuiltinInfoGetter::kMinSectors) {
            return text + " sectors, fewer than the " +
                   std::to_string(BuiltinInfoGetter::kMinSectors) + " the updater needs";
        }
        return text + " sectors, more than the updater can address (" + std::to_string(INT32_MAX) +
               " at most)";
    }
    return std::string(paths::kBuiltinMemorySize) + " holds '" + text + "'";
}

// Whether the memory is below the smallest the partition-table tool writes a table for
// (1 GiB): partition 2 is then whatever sector 0 holds, if anything.
bool SmallMemory(const std::string& root) {
    const std::string text = ReadText(root + paths::kBuiltinMemorySize);
    return std::strtoull(text.c_str(), nullptr, 10) < 2097152;
}

// The console line that contains `marker`, from the marker on; "" when there is none.
std::string LineFrom(const std::vector<std::string>& console, const char* marker) {
    size_t at = 0;
    if (!Contains(console, marker, &at)) return std::string();
    return console[at].substr(console[at].find(marker));
}

// The verdict of a run that did not end well, from how it ended (its end line, or the power
// cut that took it); "" when it reached its end or stopped on purpose.
std::string Classify(const std::string& root, const std::string& package, const Run& run) {
    if (!run.powerCut.empty()) {
        // What a real board would start now: the images left unfinished and the flag decide.
        const BoardState state = ReadBoardState(root);
        bool whole = false;
        const std::string starts = BoardStarts(state, &whole);
        const std::string unfinished =
            state.unfinished.empty() ? "" : "; unfinished: " + UnfinishedText(state);
        // With the flag set the board's start-up runs the update again, when the board can
        // start at all.
        const bool resumes = starts.rfind("the updater again", 0) == 0;
        return "update interrupted: power cut " + run.powerCut + " " + StepAt(run.console) +
               unfinished + "; reboot flag " + FlagText(run.flag) +
               (resumes ? ": the next start runs the update again"
                        : ": a real board starts " + starts);
    }
    const Ended& end = run.end;
    if (!end.recorded) return std::string();
    switch (end.code) {
        case res::kWrongPackageStop:
            return "update stopped: the package is for another project";
        case res::kVoltageStop:
            return "update stopped: voltage adjustment (chvolt.txt is on the update medium), "
                   "nothing written";
        default:
            if (end.code >= 0) return std::string();
    }
    const CodeVerdict* row = nullptr;
    for (const CodeVerdict& v : kFailedEnds) {
        if (v.code == end.code) row = &v;
    }
    std::string text = row != nullptr ? row->text : "update failed {in}";
    const Detail detail = row != nullptr ? row->detail : Detail::kNone;
    // The codes some steps share: the keyed check's refusal of a package it cannot open, the
    // writer's package that ends early, a partition 2 the small memory's table lacks.
    const bool inImage = end.step != "start" && end.step != "storage" && end.step != "package";
    if (end.code == res::kPackageOpen && end.step == "start")
        text = "update refused: the package cannot be opened to check its signature";
    if (end.code == res::kDamagedPackage && inImage)
        text = "update failed: the package ended early {in}";
    if (end.code == res::kOpenFailed && end.step == "fs" && SmallMemory(root))
        text =
            "update failed {in}: the memory is too small for the partition table, so partition "
            "2 cannot be opened";
    const size_t in = text.find("{in}");
    if (in != std::string::npos) text.replace(in, 4, StepText(end.step));
    text += " (" + std::to_string(end.code) + ")";

    std::string more;
    switch (detail) {
        case Detail::kNone:
            break;
        case Detail::kDamage:
            if (!inImage) {
                more = LineFrom(run.console, "damaged package: ");
                if (!more.empty()) more = more.substr(17);
            }
            break;
        case Detail::kTooLarge: {
            more = LineFrom(run.console, "Image too large: ");
            if (!more.empty()) more = more.substr(17);
            const size_t stop = more.find(". ");
            if (stop != std::string::npos) more.resize(stop);
            break;
        }
        case Detail::kSize:
            more = SizeProblem(LineFrom(run.console, "bad size of the built-in memory"));
            break;
        case Detail::kPackage:
            more = PackageProblem(root, package);
            break;
        case Detail::kOverlap: {
            // "Partition 2 overlaps the raw regions ...: nothing is written."
            size_t at = 0;
            if (Contains(run.console, ": nothing is written.", &at) &&
                StartsWith(run.console[at], "Partition ")) {
                more = run.console[at].substr(0, run.console[at].find(": nothing is written."));
                more[0] = 'p';
            }
            break;
        }
        case Detail::kSignature:
            if (Contains(run.console, "the signature cannot be checked on this device"))
                more = "the signature cannot be checked on this device";
            break;
        case Detail::kFloor: {
            // "Package refused: its rollback level 1 is below the device's floor 3."
            unsigned level = 0, floor = 0;
            const std::string line = LineFrom(run.console, "Package refused: its rollback level ");
            if (std::sscanf(line.c_str(),
                            "Package refused: its rollback level %u is below the device's floor %u",
                            &level, &floor) == 2)
                more = "level " + std::to_string(level) + ", floor " + std::to_string(floor);
            break;
        }
    }
    if (!more.empty()) text += ": " + more;
    return text;
}

// The version of each kind a package carries (the last section of a kind, as the updater
// takes it): from its section table, or for a package stored block by block (compressed, or a
// delta) from the manifest of its signature block, which is the only table it has. False when
// the file cannot be read or a stored package's block cannot be.
struct Carried {
    bool present = false;
    int32_t version = 0;
};
bool CarriedVersions(const std::string& path, Carried out[kModuleKindCount]) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    UpdatePackageInfoGetter reader;
    reader.SetQuiet(true);
    reader.Init(f);
    bool ok = true;
    if (reader.IsStoredAsBlocks()) {
        pkgsig::SignatureInfo info;
        ok = std::fseek(f, 0, SEEK_SET) == 0 && pkgsig::ReadSignatureBlock(f, &info) == 1;
        for (int32_t i = 0; ok && i < info.sectionCount; ++i) {
            const pkgsig::ManifestEntry& e = info.sections[i];
            ModuleKind kind;
            if (!pkgsig::KindOfTag(e.tag, &kind)) continue;
            out[int(kind)] = {int32_t(e.size.u32()) > 0, e.version.i32()};
        }
    } else {
        for (int k = 0; k < kModuleKindCount; ++k) {
            const auto& section = reader.GetPackage(static_cast<ModuleKind>(k));
            if (section.size > 0) out[k] = {true, section.version};
        }
    }
    std::fclose(f);
    return ok;
}

// After a run that reached its end: what the device records now, checked against what
// the package carries. Empty *failure when every kind of the package is current.
std::string DeviceNow(const std::string& root, const std::string& package, std::string* failure) {
    bool exists = false;
    std::string sizeText = ReadText(root + paths::kBuiltinMemorySize, &exists);
    unsigned long long n = std::strtoull(sizeText.c_str(), nullptr, 10);
    BuiltinInfoGetter::VersionModule block;
    std::memset(&block, 0, sizeof block);
    int fd = ::open((root + paths::kBuiltinMemory).c_str(), O_RDONLY | O_CLOEXEC);
    bool read = fd >= 0 && n > BuiltinInfoGetter::kVersionBack &&
                ::pread(fd, &block, sizeof block,
                        off_t(n - BuiltinInfoGetter::kVersionBack) * 512) == ssize_t(sizeof block);
    if (fd >= 0) ::close(fd);
    if (!read || std::memcmp(block.slot[0].tag, "boot", 4) != 0) {
        *failure = "update failed: the device holds no version block after the run";
        return std::string();
    }
    std::string runs;
    for (int k = 0; k < kModuleKindCount; ++k) {
        runs += std::string(k ? ", " : "") + kModuleKinds[k].tag + " " +
                std::to_string(block.slot[k].version.i32());
    }

    Carried carried[kModuleKindCount];
    if (!CarriedVersions(HostPath(root, package), carried))
        return runs + " (the package could not be read again to compare)";
    std::string stale;
    for (int k = 0; k < kModuleKindCount; ++k) {
        if (!carried[k].present || carried[k].version == block.slot[k].version.i32()) continue;
        stale += std::string(stale.empty() ? "" : ", ") + kModuleKinds[k].tag + " " +
                 std::to_string(block.slot[k].version.i32()) + " where the package carries " +
                 std::to_string(carried[k].version);
    }
    if (!stale.empty()) {
        *failure = "update failed: the device records " + stale;
        return std::string();
    }
    return runs + ", every kind of the package current";
}

// The runs started on the device so far (sim/runs), 0 before the first.
unsigned long long RunsSoFar(const std::string& root) {
    return std::strtoull(ReadText(root + "/sim/runs").c_str(), nullptr, 10);
}

// What devsim boot says of a run: printed, and appended to sim/boot.log with the run's
// numbers, so that devsim report shows the same words.
struct Teller {
    std::string root;
    unsigned long long run = 0;
    int console = 0;
    bool quiet = false;  // --json: kept, not printed
    std::vector<std::string> said;

    void Say(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

void Teller::Say(const char* format, ...) {
    va_list ap, again;
    va_start(ap, format);
    va_copy(again, ap);
    int n = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string text(n > 0 ? size_t(n) + 1 : 1, '\0');
    if (n > 0) std::vsnprintf(&text[0], text.size(), format, again);
    va_end(again);
    text.resize(n > 0 ? size_t(n) : 0);
    if (!quiet) std::fputs(text.c_str(), stdout);
    std::string kept;
    for (const std::string& line : Lines(text)) {
        kept += std::to_string(run) + "\t" + std::to_string(console) + "\t" + line + "\n";
        said.push_back(line);
    }
    std::ofstream(root + kBootLog, std::ios::app | std::ios::binary) << kept;
}

// A power cut the environment asks for: which variable, its write number and how the runs'
// events name it.
struct CutAsked {
    std::string variable;
    unsigned long long write = 0;
};
std::vector<CutAsked> CutsAsked() {
    std::vector<CutAsked> out;
    for (const char* name :
         {"UPDATER_SIM_POWER_CUT", "UPDATER_SIM_POWER_CUT_AFTER", "UPDATER_SIM_POWER_CUT_GARBLE"}) {
        const char* v = std::getenv(name);
        if (v == nullptr || *v < '1' || *v > '9') continue;
        char* end = nullptr;
        errno = 0;
        const unsigned long long k = std::strtoull(v, &end, 10);
        if (*end != '\0' || errno != 0) continue;
        out.push_back({name, k});
    }
    return out;
}

// "the run made 12 write calls", "run 1 made 8 write calls and run 2 made 12": each run counts
// its writes from 1, so a cut at K falls in the first run that makes K.
std::string CallsText(const std::vector<Run>& runs) {
    if (runs.size() == 1) {
        if (!runs[0].counted) return "the run's write calls were not counted";
        return "the run made " + std::to_string(runs[0].calls) + " write call" +
               (runs[0].calls == 1 ? "" : "s");
    }
    std::string text;
    for (size_t i = 0; i < runs.size(); ++i) {
        text += i == 0 ? "" : i + 1 == runs.size() ? " and " : ", ";
        text += "run " + std::to_string(i + 1) + " made " +
                (runs[i].counted ? std::to_string(runs[i].calls) : std::string("uncounted"));
        if (i == 0) text += " write calls";
    }
    return text;
}

using Json = nlohmann::ordered_json;

Json RunJson(const Run& run, unsigned long long number, int console, bool continues,
             const std::vector<std::string>& lines) {
    Json j;
    j["run"] = number;
    j["console"] = "sim/console-" + std::to_string(console) + ".log";
    j["exit"] = run.signal == 0 ? Json(run.exitStatus) : Json(nullptr);
    j["signal"] = run.signal != 0 ? Json(run.signal) : Json(nullptr);
    j["power_cut"] = run.powerCut.empty() ? Json(nullptr) : Json(run.powerCut);
    j["rebooted"] = run.rebooted;
    j["reboot_flag"] = run.flag == 0 ? Json(nullptr) : Json(FlagText(run.flag));
    j["led"] = run.led;
    j["end"] =
        run.end.recorded ? Json({{"code", run.end.code}, {"step", run.end.step}}) : Json(nullptr);
    if (run.counted) {
        j["write_calls"] = run.calls;
        j["written"] = run.written;
        j["erase_blocks"] = run.eraseBlocks;
        j["read"] = run.read;
    } else {
        for (const char* k : {"write_calls", "written", "erase_blocks", "read"}) j[k] = nullptr;
    }
    j["continues"] = continues;
    j["lines"] = lines;
    return j;
}

std::string SignatureNote(const Run& run) {
    size_t at = 0;
    if (!Contains(run.console, "Signature good: key ", &at)) return std::string();
    return ", signature good (key " + run.console[at].substr(run.console[at].find("key ") + 4) +
           ")";
}

}  // namespace

int devsim_boot(int argc, char** argv) {
    const char* rootArg = nullptr;
    const char* package = nullptr;
    bool factory = false;
    bool realWaits = false;
    bool json = false;
    std::string updaterArg;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--updater" || a.rfind("--updater=", 0) == 0) {
            if (a == "--updater" && i + 1 >= argc) {
                std::fputs("devsim boot: --updater needs a PATH (try --help)\n", stderr);
                return 2;
            }
            updaterArg = a == "--updater" ? argv[++i] : a.substr(10);
            if (updaterArg.empty()) {
                std::fputs("devsim boot: --updater needs a PATH (try --help)\n", stderr);
                return 2;
            }
        } else if (a == "--factory") {
            factory = true;
        } else if (a == "--real-waits") {
            realWaits = true;
        } else if (a == "--json") {
            json = true;
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "devsim boot: unknown option '%s' (try --help)\n", a.c_str());
            return 2;
        } else if (rootArg == nullptr) {
            rootArg = argv[i];
        } else if (package == nullptr) {
            package = argv[i];
        } else {
            std::fprintf(stderr, "devsim boot: one device and one package only, not also '%s'\n",
                         argv[i]);
            return 2;
        }
    }
    if (rootArg == nullptr || package == nullptr) {
        std::fputs("devsim boot: needs ROOT and PACKAGE (try --help)\n", stderr);
        return 2;
    }
    const std::string root = DeviceRoot(rootArg);
    if (root.empty()) {
        std::fprintf(stderr,
                     "devsim boot: %s is not a simulated device (make one with devsim "
                     "create)\n",
                     rootArg);
        return 2;
    }

    // Checked here, not left to exec: behind an emulator the exec itself succeeds.
    const std::string updater = updaterArg.empty() ? UpdaterPath() : updaterArg;
    if (::access(updater.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "devsim boot: cannot start %s: %s\n", updater.c_str(),
                     std::strerror(errno));
        return 1;
    }
    std::vector<std::string> cmd = ExecWrapper();
    cmd.push_back(updater);
    cmd.push_back(factory ? "1" : "0");
    cmd.push_back(package);

    long waited = 0;
    Teller tell;
    tell.root = root;
    tell.quiet = json;
    std::vector<Run> runs;
    Json runsJson = Json::array();
    const std::vector<CutAsked> cuts = CutsAsked();
    bool cutFired = false;
    // Said once, before the line that tells how the update ended.
    auto beforeOutcome = [&]() {
        if (!realWaits && waited > 0) {
            tell.Say(
                "waits recorded in sim/events.log, not slept: %ld s (--real-waits "
                "sleeps them)\n",
                waited);
        }
        // Only the simulator's own runs count their writes; a cut no counted run could take
        // says nothing of the others.
        bool counted = false;
        for (const Run& r : runs) counted = counted || r.counted;
        if (cutFired || !counted) return;
        for (const CutAsked& c : cuts) {
            tell.Say("power cut never fired: %s=%llu, but %s\n", c.variable.c_str(), c.write,
                     CallsText(runs).c_str());
        }
    };
    // The runs, and the status the update ends with.
    auto boot = [&]() -> int {
        for (int n = 1; n <= kMaxRuns; ++n) {
            // The device starts (the first run, and each after a reboot): its kernel reads the
            // partition table in sector 0 and keeps that view until the next start.
            sim::StartDevice(root);
            int number = NextConsole(root + "/sim");
            std::string consoleName = "sim/console-" + std::to_string(number) + ".log";
            const unsigned long long runsBefore = RunsSoFar(root);
            Run run = RunOnce(root, cmd, root + "/" + consoleName, realWaits);
            if (!run.started) {
                std::fprintf(stderr, "devsim boot: cannot start %s: %s\n", cmd[0].c_str(),
                             run.startError.c_str());
                return -1;
            }
            runs.push_back(run);
            cutFired = cutFired || !run.powerCut.empty();
            const unsigned long long runsAfter = RunsSoFar(root);
            tell.run = runsAfter > runsBefore ? runsAfter : 0;
            tell.console = number;
            waited += run.waited;
            const size_t saidBefore = tell.said.size();
            std::string line = "run " + std::to_string(n) + ": ";
            if (run.signal != 0) {
                line += "killed by signal " + std::to_string(run.signal);
                if (!run.powerCut.empty()) line += " (power cut " + run.powerCut + ")";
            } else {
                line += "exit " + std::to_string(run.exitStatus);
                line += run.rebooted ? ", rebooted" : ", no reboot";
                line += ", reboot flag " + FlagText(run.flag);
                if (!run.rebooted) line += ", LED " + run.led;
            }
            line += CostText(run);
            bool continues = run.signal == 0 && run.rebooted && run.flag == '1';
            if (continues && n < kMaxRuns) line += ": update continues";
            tell.Say("%s [%s]\n", line.c_str(), consoleName.c_str());
            // The run's own lines in the JSON: its summary and a failure on its way; the
            // outcome is the document's own member.
            auto keep = [&]() {
                runsJson.push_back(
                    RunJson(run, tell.run, number, continues && n < kMaxRuns,
                            std::vector<std::string>(tell.said.begin() + long(saidBefore),
                                                     tell.said.end())));
            };

            if (continues) {
                // The device goes on by itself; a failure on the way is still told.
                std::string failed = Classify(root, package, run);
                if (!failed.empty()) tell.Say("run %d ended: %s\n", n, failed.c_str());
                keep();
                if (n < kMaxRuns) continue;
                beforeOutcome();
                tell.Say(
                    "update did not finish: the device still reboots into the update after %d "
                    "runs\n",
                    kMaxRuns);
                return 1;
            }
            keep();
            beforeOutcome();
            const std::string ledNote =
                factory && run.led == "flashing 4 Hz"
                    ? "; the LED flashes fast (4 Hz): the factory update failed"
                    : "";
            if (run.signal != 0 && run.powerCut.empty()) {
                tell.Say("update interrupted: run %d was killed by signal %d\n", n, run.signal);
                return 1;
            }
            if (run.signal == 0 && !run.end.recorded) {
                tell.Say(
                    "update not started: the updater stopped before its first line (exit %d%s)\n",
                    run.exitStatus,
                    run.exitStatus == 2 ? ": it refused its arguments, see its message above" : "");
                return 1;
            }
            std::string failed = Classify(root, package, run);
            if (!failed.empty()) {
                // An unfinished update does not restart the device by itself: it waits for a
                // person, and the start after that runs the updater again.
                const std::string waits =
                    !run.rebooted && run.powerCut.empty() && run.flag == '1'
                        ? "; the reboot flag is set: the device waits in the update environment "
                          "(\"Update not finished!\"), and its next start runs the update again"
                        : "";
                tell.Say("%s%s%s\n", failed.c_str(), waits.c_str(), ledNote.c_str());
                return 1;
            }
            // The run reached its end: a field update ends with the reboot, a factory one with
            // the LED lit.
            bool ended = factory ? run.led == "lit" : run.rebooted && run.flag != '1';
            if (!ended) {
                tell.Say(
                    "updater ended without a reboot (exit %d, LED %s): device stays in the "
                    "update environment\n",
                    run.exitStatus, run.led.c_str());
                return 1;
            }
            std::string failure;
            std::string now = DeviceNow(root, package, &failure);
            if (!failure.empty()) {
                tell.Say("%s\n", failure.c_str());
                return 1;
            }
            now += SignatureNote(run);
            if (factory) {
                tell.Say(
                    "LED lit: factory update succeeded (lit steadily means success); the device "
                    "holds %s\n",
                    now.c_str());
            } else {
                const std::string led =
                    run.led == "flashing 1 Hz"
                        ? "the LED flashed slowly (1 Hz) until that reboot: a finished update, "
                          "not one still running"
                        : "LED " + run.led;
                tell.Say(
                    "update over after %d run%s: device rebooted into its system, which runs "
                    "%s; %s\n",
                    n, n == 1 ? "" : "s", now.c_str(), led.c_str());
            }
            return 0;
        }
        return 1;  // not reached: the last run always decides
    };
    const int status = boot();
    if (status < 0) return 1;
    if (json) {
        Json doc;
        doc["device"] = root;
        doc["package"] = package;
        doc["factory"] = factory;
        doc["runs"] = runsJson;
        unsigned long long calls = 0;
        for (const Run& r : runs) calls += r.calls;
        doc["write_calls"] = calls;
        Json asked = Json::array();
        for (const CutAsked& c : cuts)
            asked.push_back({{"variable", c.variable}, {"write", c.write}, {"fired", cutFired}});
        doc["power_cuts_asked"] = asked;
        doc["waits_skipped"] = realWaits ? 0 : waited;
        doc["lines"] = tell.said;
        doc["outcome"] = tell.said.empty() ? std::string() : tell.said.back();
        doc["succeeded"] = status == 0;
        doc["exit_status"] = status;
        std::fputs((doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n").c_str(),
                   stdout);
    }
    return status;
}

std::vector<BootLine> ReadBootLog(const std::string& root) {
    std::vector<BootLine> out;
    for (const std::string& line : Lines(ReadText(root + kBootLog))) {
        const size_t a = line.find('\t');
        const size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
        if (b == std::string::npos) continue;
        const std::string run = line.substr(0, a), console = line.substr(a + 1, b - a - 1);
        if (run.empty() || console.empty() ||
            run.find_first_not_of("0123456789") != std::string::npos ||
            console.find_first_not_of("0123456789") != std::string::npos || console.size() > 9) {
            continue;
        }
        out.push_back({std::strtoull(run.c_str(), nullptr, 10), std::atoi(console.c_str()),
                       line.substr(b + 1)});
    }
    return out;
}

std::vector<std::string> ExecWrapper() {
    std::vector<std::string> out;
    const char* text = std::getenv("UPDATER_EXEC_WRAPPER");
    std::istringstream in(text != nullptr ? text : "");
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}
