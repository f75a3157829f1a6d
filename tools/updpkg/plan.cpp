// updpkg plan: what the updater would do with a package on a device, decided by the
// updater's own planner. The device is only read.
#include "planner/plan.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "package/signature.h"
#include "platform/paths.h"
#include "platform/printable.h"
#include "platform/results.h"
#include "tools/updpkg/updpkg.h"

namespace updpkg {
namespace {

const char kPlanUsage[] =
    "usage: updpkg plan PACKAGE DEVICE [--factory] [--key NAME.pub ...] [--json]\n"
    "Says what the updater would do with PACKAGE on DEVICE (a simulated device's folder, a\n"
    "disk image of the built-in memory, or a block device; only read): per kind the\n"
    "decision, the run that takes it and the bytes it writes (the sectors that differ from\n"
    "what the memory holds), the stops and the run they come in, the partition table and\n"
    "format, the mid-way reboot. chvolt.txt, wfconf.ini and the format flag file are looked\n"
    "for beside PACKAGE, as the update medium is where the package lies.\n"
    "  --factory      plan a factory-mode run\n"
    "  --key NAME.pub a trusted public key (repeatable): the plan checks the package's\n"
    "                 signature as an updater with these keys built in would, and its\n"
    "                 rollback level against the device's floor\n"
    "  --json         the same facts as JSON\n"
    "Exit status: 0 the update would succeed, 1 it would be refused, stop or fail, 2 bad\n"
    "usage.\n";

// Text shown on one line: bytes that are not printable ASCII as \xNN.
std::string Shown(const std::string& s) {
    return plat::PrintableString(s.data(), s.size());
}

// The run that meets the update's stop, or the last one.
const plan::RunPlan& StopRun(const plan::UpdatePlan& u) {
    return u.runs[u.stopRun == 2 ? 1 : (u.stopRun == 1 ? 0 : u.runCount - 1)];
}

bool FailsAtFileSystem(plan::Stop stop) {
    return stop == plan::Stop::kNoPartition2 || stop == plan::Stop::kPartition2Short;
}

// What a kind's writes come to over the runs.
uint64_t KindBytes(const WriteBytes& b, ModuleKind k) {
    return b.kinds[0][static_cast<int>(k)] + b.kinds[1][static_cast<int>(k)];
}

uint64_t TotalBytes(const WriteBytes& b) {
    return b.total[0] + b.total[1];
}

std::string DecisionText(const plan::UpdatePlan& u, const WriteBytes& b, const plan::Situation& s,
                         ModuleKind k) {
    const plan::Decision& d = u.kinds[static_cast<int>(k)];
    if (d.action != plan::Action::kWrite) return std::string("skip: ") + plan::ReasonText(d.reason);
    std::string text = "write in run " + std::to_string(d.run) + ": " + plan::ReasonText(d.reason);
    const plan::Stop stop = StopRun(u).stop;
    if (k == ModuleKind::kFileSystem && FailsAtFileSystem(stop))
        text += std::string(", fails: ") + plan::StopText(stop);
    text += "; writes " + std::to_string(KindBytes(b, k)) + " of " +
            std::to_string(s.kinds[static_cast<int>(k)].size) + " bytes";
    return text;
}

// The room the main file system finds: partition 2 of the new table, or below 1 GiB the
// partition 2 that sector 0 holds (0 without one).
uint64_t Room(const plan::Situation& s, ModuleKind k) {
    if (k != ModuleKind::kFileSystem || !s.sectorsUsable || plan::TableWritten(s.sectors))
        return BuiltinInfoGetter::RegionOf(k).room;
    return s.partition2.present ? uint64_t{s.partition2.length} * 512 : 0;
}

std::string WindowText(const plan::Window& w) {
    if (!w.present) return "none";
    return "sectors " + std::to_string(w.first) + " to " +
           std::to_string(uint64_t{w.first} + w.length - 1);
}

// "partition 2 overlaps the raw regions at the end of the memory"
std::string OverlapText(const MbrOverlapFinding& o) {
    return "partition " + std::to_string(o.partition) + " overlaps " + mbr_overlap_text(o.with);
}

std::string Writes(const plan::RunPlan& run) {
    std::string out;
    for (ModuleKind k : plan::kVisitOrder) {
        if (run.kinds[static_cast<int>(k)].action != plan::Action::kWrite) continue;
        if (!out.empty()) out += ' ';
        out += KindInfo(k).tag;
    }
    return out;
}

// What a keyed updater finds of a waveform file named in wfconf.ini.
struct MediumCheck {
    const pkgsig::SignatureInfo* checked;
    std::string folder;
};
plan::MediumVerdict CheckMediumFile(const char* name, void* context) {
    const MediumCheck& c = *static_cast<const MediumCheck*>(context);
    const pkgsig::MediumFileEntry* entry = pkgsig::FindMediumFile(*c.checked, name);
    if (entry == nullptr) return plan::MediumVerdict::kNotSigned;
    std::vector<uint8_t> bytes;
    try {
        bytes = ReadWhole(c.folder + name);
    } catch (const InputError&) {
        return plan::MediumVerdict::kUnreadable;
    }
    uint8_t digest[pkgsig::kDigestSize];
    if (!pkgsig::DigestOf(bytes.data(), bytes.size(), digest))
        return plan::MediumVerdict::kUnreadable;
    return std::memcmp(digest, entry->digest, sizeof digest) == 0 ? plan::MediumVerdict::kSigned
                                                                  : plan::MediumVerdict::kDiffers;
}

// Below 1 GiB the updater writes through the partitions the kernel uses, which on a simulated
// device started since sector 0 last changed are those it read then (sim/kernel-table.bin).
void TakeKernelView(const Device& device, plan::Situation* s) {
    if (std::strcmp(device.typeName(), "simulated") != 0 || !s->sectorsUsable ||
        plan::TableWritten(s->sectors))
        return;
    std::vector<uint8_t> view;
    try {
        view = ReadWhole(device.path() + "/sim/kernel-table.bin");
    } catch (const InputError&) {
        return;  // never started: the first run's kernel reads sector 0
    }
    if (view.size() != 512) return;
    const uint64_t kernelSectors = device.bytes() / 512;
    plan::Window* parts[4] = {&s->partition1, &s->partition2, &s->partition3, &s->partition4};
    for (int k = 0; k < 4; ++k) *parts[k] = plan::PartitionOf(view.data(), kernelSectors, k + 1);
}

struct Facts {
    std::string package;
    const Device* device;
    const Walk* walk;
    const Recorded* recorded;
    const Medium* medium;
    const plan::Situation* situation;
    const plan::UpdatePlan* plan;
    WriteBytes bytes;
    // The update ends at a stop that keeps the reboot flag set: set by its run 1, or (a
    // simulated device) already set when the plan is made.
    bool forEver = false;
    bool factory;
    bool signatureChecked = false;
    std::string signatureText;  // "good" or the refusal
    bool levelChecked = false;  // a good signature: its level is the one the updater compares
    std::string devicePackage;  // project names
    std::string packageProject;
    std::string packageRecord;  // the project of the record an OEM image writes
    std::string openError;      // why the package cannot be opened, "" when it opens
};

// Whether the updater accepts the memory's size: a keyed one keeps sectors 1 and 2 for the
// rollback floor, clear of every region.
bool SectorsUsable(const Facts& f) {
    return f.device->sectorsUsable() &&
           !(f.signatureChecked && f.device->sectors() < RollbackFloor::kMinSectors);
}

// The signature check's verdict as the updater would meet it.
// The bytes each kind's region holds, as the updater's check takes them.
std::array<uint64_t, kModuleKindCount> Rooms() {
    std::array<uint64_t, kModuleKindCount> rooms{};
    for (int k = 0; k < kModuleKindCount; ++k)
        rooms[size_t(k)] = BuiltinInfoGetter::RegionOf(static_cast<ModuleKind>(k)).room;
    return rooms;
}

std::string SignatureText(int code, const pkgsig::SignatureInfo& info) {
    const std::string id = KeyIdText(info.keyId);
    switch (code) {
        case res::kOk:
            return "good: key " + id;
        case res::kUnsigned:
            return "refused: no signature";
        case res::kBadSignatureBlock:
            return std::string("refused: malformed signature block: ") + info.reason;
        case res::kUnknownKey:
            return "refused: signed by a key that is not trusted (key " + id + ")";
        case res::kPackageOpen:
            return "refused: the package cannot be opened";
        case res::kImageTooLarge:
            return std::string("refused: an image is too large: ") + info.reason;
        default:
            return std::string("refused: its contents do not match its signature: ") + info.reason;
    }
}

// The package's level against the device's floor, as a keyed updater meets them.
std::string RollbackText(const Facts& f) {
    const plan::UpdatePlan& u = *f.plan;
    const std::string floor = "device floor " + FloorText(f.recorded->floor);
    if (!f.levelChecked) return "not compared (the signature is refused), " + floor;
    const uint32_t level = f.situation->level;
    std::string text = "package level " + std::to_string(level) + ", " + floor + ": ";
    if (u.runs[0].stop == plan::Stop::kBelowFloor)
        return text + "below it, the package is refused (" + std::to_string(res::kBelowFloor) + ")";
    for (int r = 0; r < u.runCount; ++r) {
        if (u.runs[r].raisesFloor)
            return text + "the floor rises to " + std::to_string(level) + " at the end of run " +
                   std::to_string(r + 1);
    }
    if (level < f.situation->floor) return text + "below it, but the run stops before comparing";
    if (level > f.situation->floor) return text + "not raised, as the update does not end well";
    return text + "the floor stays";
}

std::string FormatCause(const Facts& f) {
    if (f.factory) return "factory mode";
    return f.medium->formatFlag ? "format flag file" : "";
}

void PrintText(const Facts& f) {
    const plan::UpdatePlan& u = *f.plan;
    const plan::RunPlan& first = u.runs[0];
    const plan::Situation& s = *f.situation;
    std::printf("package %s: %s\n", f.package.c_str(),
                s.intact ? "intact" : f.walk->reader->GetDamage());
    std::printf("device %s: %s, %" PRIu64 " sectors%s, info block %s%s\n", f.device->path().c_str(),
                f.device->type(), f.device->sectors(), SectorsUsable(f) ? "" : " (unusable)",
                s.infoPresent ? "present" : "absent", f.factory ? ", factory mode" : "");
    std::printf("%-5s %11s %11s %11s %11s  %s\n", "kind", "version", "size", "recorded", "room",
                "decision");
    for (ModuleKind k : plan::kVisitOrder) {
        int i = static_cast<int>(k);
        std::printf("%-5s %11d %11d %11d %11" PRIu64 "  %s\n", KindInfo(k).tag, s.kinds[i].version,
                    s.kinds[i].size, s.recorded[i], Room(s, k),
                    DecisionText(u, f.bytes, s, k).c_str());
    }

    std::printf("chvolt.txt: %s\n", s.voltageFile
                                        ? "present: the run stops to adjust the voltage, nothing "
                                          "is written"
                                        : "absent");
    switch (first.waveform) {
        case plan::Waveform::kNoFile:
            std::puts("wfconf.ini: absent");
            break;
        case plan::Waveform::kNotNamed:
            std::puts("wfconf.ini: names no waveform and information file, nothing is run");
            break;
        case plan::Waveform::kTooLong:
            std::printf("wfconf.ini: not run, the command line would pass %zu characters\n",
                        wf::kCommandMax - 1);
            break;
        case plan::Waveform::kRun:
            std::printf("wfconf.ini: runs %s\n", Shown(first.waveformCommand).c_str());
            break;
        case plan::Waveform::kNotSigned:
        case plan::Waveform::kDiffers:
        case plan::Waveform::kUnreadable:
            std::printf("wfconf.ini: not run, %s %s\n", Shown(first.waveformFile).c_str(),
                        first.waveform == plan::Waveform::kNotSigned ? "is not signed"
                        : first.waveform == plan::Waveform::kDiffers
                            ? "does not match its signature"
                            : "cannot be read");
            break;
        case plan::Waveform::kNotReached:
            std::printf("wfconf.ini: %s, not reached (the run stops before it)\n",
                        s.waveformConfig ? "present" : "absent");
            break;
    }
    const plan::RunPlan& stopped = StopRun(u);
    if (stopped.stop == plan::Stop::kWrongPackage) {
        // In run 2 the device's project is the one run 1 wrote; run 1 meets that stop first.
        const bool ofRun2 = u.stopRun == 2 || stopped.refusedForRun2;
        std::printf(
            "wrong-package stop: yes, in run %d (device project '%s'%s, package project '%s')\n",
            u.stopRun, Shown(ofRun2 ? f.packageRecord : f.devicePackage).c_str(),
            stopped.refusedForRun2 ? " once run 2 would find it" : "",
            Shown(f.packageProject).c_str());
    } else if (first.comparesProject) {
        std::printf("wrong-package stop: no (device project '%s', package project '%s')\n",
                    Shown(f.devicePackage).c_str(), Shown(f.packageProject).c_str());
    } else {
        std::puts("wrong-package stop: no (projects not compared)");
    }
    if (first.stop == plan::Stop::kImageTooLarge) {
        int k = static_cast<int>(first.tooLarge);
        // A main file system that partition 2 will not take in run 2: refused by run 1.
        const uint64_t room =
            first.refusedForRun2
                ? (first.partition2.present ? uint64_t{first.partition2.length} * 512 : 0)
                : BuiltinInfoGetter::RegionOf(first.tooLarge).room;
        std::printf("images fit: no, %s is %d bytes, its region holds %" PRIu64 "%s\n",
                    KindInfo(first.tooLarge).tag, s.kinds[k].size, room,
                    first.refusedForRun2 ? " (partition 2, which run 2 writes it to)" : "");
    } else {
        std::puts("images fit: yes");
    }
    if (first.format == plan::Format::kNotReached || first.refusedBeforeTable) {
        std::puts("partition table: not reached");
    } else if (!first.tableRewritten) {
        std::printf(
            "partition table: left as it is (memory below 1 GiB): partition 1 %s, partition 2 "
            "%s\n",
            WindowText(first.partition1).c_str(), WindowText(first.partition2).c_str());
    } else {
        std::printf("partition table: %s\n", s.tableChanges ? "changes" : "unchanged");
    }
    if (first.stop == plan::Stop::kPartitionOverlap) {
        std::printf("partition overlap: %s, nothing is written (%d)\n",
                    OverlapText(first.overlap).c_str(), first.code);
    }
    std::string cause = FormatCause(f);
    std::printf("partition 1: %s%s\n", plan::FormatText(first.format),
                first.format == plan::Format::kYes ? (" (" + cause + ")").c_str() : "");
    if (u.runCount == 2)
        std::puts("runs: 2 (mid-way reboot after the recovery file system)");
    else
        std::puts("runs: 1");
    for (int r = 0; r < u.runCount; ++r) {
        std::string w = Writes(u.runs[r]);
        std::printf("run %d writes: %s\n", r + 1, w.empty() ? "nothing" : w.c_str());
        uint64_t images = 0;
        for (uint64_t n : f.bytes.kinds[r]) images += n;
        std::printf("run %d bytes: %" PRIu64 " (images %" PRIu64 ", partition table %" PRIu64
                    ", version block %" PRIu64 "%s)\n",
                    r + 1, f.bytes.total[r], images, f.bytes.table[r], f.bytes.versionBlock[r],
                    f.bytes.floor[r]
                        ? (", rollback floor " + std::to_string(f.bytes.floor[r])).c_str()
                        : "");
    }
    std::printf("bytes to write: %" PRIu64 "\n", TotalBytes(f.bytes));
    // What the writer reads of the package (the update medium is the slowest part of the
    // board): images as the package stores them, units the memory holds not at all.
    std::printf("package bytes the writer reads: %" PRIu64,
                f.bytes.cardRead[0] + f.bytes.cardRead[1]);
    if (u.runCount == 2)
        std::printf(" (run 1 %" PRIu64 ", run 2 %" PRIu64 ")", f.bytes.cardRead[0],
                    f.bytes.cardRead[1]);
    std::puts("");
    std::printf("signature: %s\n",
                f.signatureChecked ? f.signatureText.c_str() : "not checked (no --key)");
    if (f.signatureChecked) std::printf("rollback: %s\n", RollbackText(f).c_str());
    if (u.succeeds) {
        std::printf("verdict: the update would succeed in %d run%s\n", u.runCount,
                    u.runCount == 1 ? "" : "s");
    } else {
        const plan::Stop stop = stopped.stop;
        const char* how = stop == plan::Stop::kVoltage || stop == plan::Stop::kWrongPackage ? "stop"
                          : FailsAtFileSystem(stop)                                         ? "fail"
                                                    : "be refused";
        std::printf("verdict: the update would %s in run %d: %s%s\n", how, u.stopRun,
                    plan::StopText(stop),
                    stopped.refusedForRun2 ? ", which run 2 would meet: nothing is written" : "");
    }
    if (f.forEver) {
        std::puts(
            "warning: the update cannot finish: the run stops with the reboot flag set, the device "
            "waits in the update environment, and every start runs the updater again, which stops "
            "the same way");
    }
}

void PrintPlanJson(const Facts& f) {
    const plan::UpdatePlan& u = *f.plan;
    const plan::RunPlan& first = u.runs[0];
    const plan::Situation& s = *f.situation;
    Json d;
    d["package"] = JsonText(f.package);
    d["intact"] = s.intact;
    d["damage"] = JsonText(f.openError.empty() ? f.walk->reader->GetDamage() : f.openError);
    d["device"] = JsonText(f.device->path());
    d["device_type"] = f.device->typeName();
    d["sectors"] = f.device->sectors();
    d["sectors_usable"] = SectorsUsable(f);
    d["info_block"] = s.infoPresent;
    d["factory"] = f.factory;
    Json kinds = Json::array();
    for (ModuleKind k : plan::kVisitOrder) {
        const int i = static_cast<int>(k);
        const plan::Decision& decision = u.kinds[i];
        Json kind;
        kind["kind"] = KindInfo(k).tag;
        kind["version"] = s.kinds[i].version;
        kind["size"] = s.kinds[i].size;
        kind["recorded"] = s.recorded[i];
        kind["room"] = Room(s, k);
        kind["action"] = plan::ActionText(decision.action);
        kind["reason"] = plan::ReasonText(decision.reason);
        kind["run"] = decision.run;
        kind["bytes_to_write"] = KindBytes(f.bytes, k);
        kinds.push_back(kind);
    }
    d["kinds"] = kinds;
    d["voltage_file"] = s.voltageFile;
    Json waveform;
    waveform["file"] = s.waveformConfig;
    waveform["action"] = plan::WaveformText(first.waveform);
    waveform["command"] = JsonText(first.waveformCommand);
    waveform["refused"] =
        first.waveformFile[0] ? Json(JsonText(first.waveformFile)) : Json(nullptr);
    d["waveform"] = waveform;
    d["projects_compared"] = first.comparesProject;
    d["device_project"] = JsonText(f.devicePackage);
    d["package_project"] = JsonText(f.packageProject);
    const plan::RunPlan& stopped = StopRun(u);
    d["wrong_package"] = stopped.stop == plan::Stop::kWrongPackage;
    const bool tooLarge = first.stop == plan::Stop::kImageTooLarge;
    d["images_fit"] = !tooLarge;
    d["too_large"] = tooLarge ? Json(KindInfo(first.tooLarge).tag) : Json(nullptr);
    d["table_rewritten"] = first.tableRewritten;
    d["table_changes"] = first.tableRewritten && s.tableChanges;
    d["partition1_sectors"] = first.partition1.present ? first.partition1.length : 0u;
    d["partition2_sectors"] = first.partition2.present ? first.partition2.length : 0u;
    d["partition_overlap"] = first.stop == plan::Stop::kPartitionOverlap
                                 ? Json(OverlapText(first.overlap))
                                 : Json(nullptr);
    d["format"] = plan::FormatText(first.format);
    d["format_cause"] = FormatCause(f);
    d["runs"] = u.runCount;
    d["midway_reboot"] = first.midwayReboot;
    Json writes = Json::array(), runBytes = Json::array();
    for (int r = 0; r < u.runCount; ++r) {
        Json tags = Json::array();
        for (ModuleKind k : plan::kVisitOrder) {
            if (u.runs[r].kinds[static_cast<int>(k)].action == plan::Action::kWrite)
                tags.push_back(KindInfo(k).tag);
        }
        writes.push_back(tags);
        uint64_t images = 0;
        for (uint64_t n : f.bytes.kinds[r]) images += n;
        Json run;
        run["images"] = images;
        run["table"] = f.bytes.table[r];
        run["version_block"] = f.bytes.versionBlock[r];
        run["floor"] = f.bytes.floor[r];
        run["total"] = f.bytes.total[r];
        runBytes.push_back(run);
    }
    d["writes"] = writes;
    d["run_bytes"] = runBytes;
    d["bytes_to_write"] = TotalBytes(f.bytes);
    Json cardRead = Json::array();
    for (int r = 0; r < u.runCount; ++r) cardRead.push_back(f.bytes.cardRead[r]);
    d["package_bytes_read"] = cardRead;
    d["signature"] = f.signatureChecked ? JsonText(f.signatureText) : Json(nullptr);
    d["level"] = f.levelChecked ? Json(s.level) : Json(nullptr);
    d["floor"] = f.signatureChecked ? Json(f.recorded->floor.Floor()) : Json(nullptr);
    bool raises = false;
    for (int r = 0; r < u.runCount; ++r) raises = raises || u.runs[r].raisesFloor;
    d["raises_floor"] = raises;
    d["stop"] = plan::StopText(stopped.stop);
    d["stop_run"] = u.stopRun;
    d["code"] = stopped.code;
    d["restarts_for_ever"] = f.forEver;
    d["succeeds"] = u.succeeds;
    PrintJson(d, {"kinds"});
}

// Whether the device holds every block a delta leaves out of a kind's image, where a run
// would write it now (partition 2 as sector 0 has it), as the updater checks before its storage
// step.
bool BaseHeld(const pkgsig::SignatureInfo& info, const Device& device, const Recorded& recorded,
              ModuleKind kind) {
    const pkgsig::ManifestEntry* e = nullptr;
    for (int32_t i = 0; i < info.sectionCount; ++i) {
        ModuleKind k;
        if (pkgsig::KindOfTag(info.sections[i].tag, &k) && k == kind) e = &info.sections[i];
    }
    if (e == nullptr) return true;
    const BuiltinInfoGetter::Region& region = BuiltinInfoGetter::RegionOf(kind);
    uint64_t start = device.sectors() * 512 - region.distance;
    uint64_t room = region.room;
    if (kind == ModuleKind::kFileSystem) {
        // Where the run writes it: partition 2 of the table its storage step writes, or of
        // sector 0 where it writes none.
        uint8_t table[512];
        const uint8_t* sector0 = recorded.sector0;
        if (plan::TableWritten(uint32_t(device.sectors()))) {
            mbr_build_sector(uint32_t(device.sectors()), table);
            sector0 = table;
        }
        // Without a partition 2 no left-out block is held (room 0).
        const plan::Window p2 = plan::PartitionOf(sector0, device.bytes() / 512, 2);
        start = uint64_t{p2.first} * 512;
        room = p2.present ? uint64_t{p2.length} * 512 : 0;
    }
    std::vector<uint8_t> block(info.blockSize);
    const int64_t size = e->size.i32();
    for (int64_t b = 0; b < pkgsig::BlockCount(size, info.blockSize); ++b) {
        uint32_t stored = 0;
        int64_t at = 0;
        if (!pkgsig::StoredBlock(info, e, b, &stored, &at) || stored != 0) continue;
        const uint64_t from = uint64_t(b) * info.blockSize;
        const size_t length = size_t(pkgsig::BlockLengthAt(info, size, b));
        if (from + length > room) return false;
        device.ReadAt(start + from, block.data(), length);
        if (!pkgsig::BlockAsSigned(info, e, b, block.data(), length)) return false;
    }
    return true;
}

}  // namespace

int Plan(int argc, char** argv) {
    bool factory = false;
    bool json = false;
    std::vector<std::string> keys;
    std::vector<std::string> operands;
    for (int i = 0; i < argc; ++i) {
        std::string value;
        if (IsHelp(argv[i])) {
            std::fputs(kPlanUsage, stdout);
            return 0;
        } else if (std::strcmp(argv[i], "--factory") == 0) {
            factory = true;
        } else if (std::strcmp(argv[i], "--json") == 0) {
            json = true;
        } else if (TakeOption(argc, argv, i, nullptr, "--key", &value)) {
            keys.push_back(value);
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            throw UsageError(std::string("plan: unknown option ") + argv[i]);
        } else {
            operands.push_back(argv[i]);
        }
    }
    if (operands.size() < 2) throw UsageError("plan: needs PACKAGE and DEVICE");
    if (operands.size() > 2) throw UsageError("plan: unexpected argument " + Quoted(operands[2]));
    std::vector<pkgsig::PublicKey> trusted;
    for (const std::string& k : keys) trusted.push_back(ReadPublicKey(k));

    Facts f;
    f.package = operands[0];
    // A package that cannot be read is the updater's "cannot be opened" stop: the JSON
    // plan says so, the plain output in one line.
    Walk walk;
    try {
        walk = ReadPackage(f.package);
    } catch (const InputError& e) {
        if (!json) throw;
        f.openError = e.what();
    }
    const Device device(operands[1]);
    const Recorded recorded = ReadRecorded(device);
    const Medium medium = ReadMedium(f.package);
    pkgsig::SignatureInfo info;
    int signature = res::kOk;
    if (!trusted.empty()) {
        // A package that cannot be opened (a folder among them) is refused by the check.
        signature = f.openError.empty()
                        ? pkgsig::VerifyPackageFile(f.package.c_str(), trusted.data(),
                                                    trusted.size(), &info, Rooms().data())
                        : res::kPackageOpen;
        f.signatureChecked = true;
        f.signatureText = SignatureText(signature, info);
    }
    const bool signedGood = f.signatureChecked && signature == res::kOk;
    // A keyed updater decides by the checked view; images stored block by block have no
    // section table in the file at all. An image too large is found from a good signature too.
    if ((signedGood || signature == res::kImageTooLarge) && pkgsig::StoredAsBlocks(info))
        TakeCheckedView(info, walk.reader.get());
    plan::Situation situation = MakeSituation(walk, device, recorded, medium, factory);
    TakeKernelView(device, &situation);
    if (!f.openError.empty()) {
        situation.packageOpens = false;
        situation.intact = false;
    }
    MediumCheck mediumCheck{&info, medium.folder};
    if (f.signatureChecked) {
        situation.signature = signature;
        situation.keyed = true;
        situation.mediumFile = CheckMediumFile;
        situation.mediumContext = &mediumCheck;
    }
    if (signedGood && pkgsig::LeavesBlocksOut(info)) {
        situation.leavesBlocksOut = true;
        for (int k = 0; k < kModuleKindCount; ++k)
            situation.baseHeld[k] = BaseHeld(info, device, recorded, ModuleKind(k));
    }
    // The updater compares the checked block's level with the floor it reads right after.
    if (signedGood) {
        situation.level = info.level;
        situation.floor = recorded.floor.Floor();
        situation.floorCopiesShort = recorded.floor.CopiesShort();
        f.levelChecked = true;
    }
    const plan::UpdatePlan update = plan::PlanUpdate(situation);

    f.device = &device;
    f.walk = &walk;
    f.recorded = &recorded;
    f.medium = &medium;
    f.situation = &situation;
    f.plan = &update;
    f.bytes = CountWrites(f.package, walk, device, recorded, situation, update,
                          signedGood ? &info : nullptr);
    f.forEver = update.restartsForEver ||
                (update.stopRun == 1 && update.runs[0].stop != plan::Stop::kVoltage &&
                 plan::EndsWithFlagSet(update.runs[0], device.rebootFlag() == '1'));
    f.factory = factory;
    // The record's own sector, whatever the version block holds, as the updater reads it.
    f.devicePackage =
        ProjectName(reinterpret_cast<const char*>(&recorded.oem), sizeof recorded.oem);
    const int32_t oemSize = walk.reader->GetOEMInfoSize();
    if (walk.reader->GetOEMInfoData() && oemSize > 0) {
        f.packageProject = ProjectName(walk.reader->GetOEMInfoData(), static_cast<size_t>(oemSize));
        // The record after the image lies over it: the image's bytes, the rest as before.
        OEMInfoModule record = recorded.oem;
        std::memcpy(&record, walk.reader->GetOEMInfoData(),
                    std::min(sizeof record, static_cast<size_t>(oemSize)));
        f.packageRecord = ProjectName(reinterpret_cast<const char*>(&record), sizeof record);
    }

    if (json)
        PrintPlanJson(f);
    else
        PrintText(f);
    return update.succeeds ? 0 : 1;
}

}  // namespace updpkg
