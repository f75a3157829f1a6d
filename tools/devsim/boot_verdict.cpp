// devsim boot's verdicts: the failed ends by the updater's code, and the device after a run
// that reached its end.
#include "tools/devsim/boot_verdict.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "package/module_kind.h"
#include "package/signature.h"
#include "package/update_package.h"
#include "platform/paths.h"
#include "platform/results.h"
#include "storage/builtin_info.h"
#include "tools/devsim/board.h"
#include "tools/devsim/boot_cut.h"

namespace devboot {

namespace {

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

}  // namespace

std::string Classify(const std::string& root, const std::string& package, const Run& run) {
    if (!run.powerCut.empty()) return CutVerdict(root, run);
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

std::string SignatureNote(const Run& run) {
    size_t at = 0;
    std::string note;
    if (Contains(run.console, "Signature good: key ", &at))
        note = ", signature good (key " + run.console[at].substr(run.console[at].find("key ") + 4) +
               ")";
    // A waveform file the keyed updater would not hand to the tool: the update went on without
    // it, which a maker must hear of.
    const std::string refused = std::string(cmds::kWaveformTool) + " not run: ";
    static const char* const kWhy[] = {" does not match its signature.", " is not signed.",
                                       " cannot be read."};
    for (const std::string& line : run.console) {
        if (line.compare(0, refused.size(), refused) != 0) continue;
        const std::string rest = line.substr(refused.size());
        for (const char* why : kWhy) {
            const size_t cut = rest.rfind(why);
            if (cut == std::string::npos || cut + std::strlen(why) != rest.size()) continue;
            note += "; waveform file " + rest.substr(0, cut) + " refused: it" +
                    std::string(why).substr(0, std::strlen(why) - 1);
        }
    }
    return note;
}

}  // namespace devboot
