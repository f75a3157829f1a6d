// updpkg plan: what the updater would do with a package on a device, decided by the
// updater's own planner. The device is only read.
#include "driver/plan.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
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
    "decision, the run that takes it and the bytes it writes (the chunks that differ from\n"
    "what the memory holds), the stops and the run they come in, the partition table and\n"
    "format, the mid-way reboot. chvolt.txt, wfconf.ini and the format flag file are looked\n"
    "for beside PACKAGE, as the update medium is where the package lies.\n"
    "  --factory      plan a factory-mode run\n"
    "  --key FILE     a trusted public key (repeatable): the plan checks the package's\n"
    "                 signature as an updater with these keys built in would\n"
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

const char* WaveformName(plan::Waveform w) {
    switch (w) {
        case plan::Waveform::kNoFile:
            return "none";
        case plan::Waveform::kNotNamed:
            return "not named";
        case plan::Waveform::kTooLong:
            return "too long";
        case plan::Waveform::kRun:
            return "run";
    }
    return "";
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
    std::string devicePackage;  // project names
    std::string packageProject;
    std::string packageRecord;  // the project of the record an OEM image writes
    std::string openError;      // why the package cannot be opened, "" when it opens
};

// The signature check's verdict as the updater would meet it.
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
        default:
            return std::string("refused: its contents do not match its signature: ") + info.reason;
    }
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
                f.device->type(), f.device->sectors(),
                f.device->sectorsUsable() ? "" : " (unusable)",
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
    }
    const plan::RunPlan& stopped = StopRun(u);
    if (stopped.stop == plan::Stop::kWrongPackage) {
        // In run 2 the device's project is the one run 1 wrote.
        std::printf(
            "wrong-package stop: yes, in run %d (device project '%s', package project '%s')\n",
            u.stopRun, Shown(u.stopRun == 2 ? f.packageRecord : f.devicePackage).c_str(),
            Shown(f.packageProject).c_str());
    } else if (first.comparesProject) {
        std::printf("wrong-package stop: no (device project '%s', package project '%s')\n",
                    Shown(f.devicePackage).c_str(), Shown(f.packageProject).c_str());
    } else {
        std::puts("wrong-package stop: no (projects not compared)");
    }
    if (first.stop == plan::Stop::kImageTooLarge) {
        int k = static_cast<int>(first.tooLarge);
        std::printf("images fit: no, %s is %d bytes, its region holds %" PRIu64 "\n",
                    KindInfo(first.tooLarge).tag, s.kinds[k].size,
                    BuiltinInfoGetter::RegionOf(first.tooLarge).room);
    } else {
        std::puts("images fit: yes");
    }
    if (first.format == plan::Format::kNotReached) {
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
                    ", version block %" PRIu64 ")\n",
                    r + 1, f.bytes.total[r], images, f.bytes.table[r], f.bytes.versionBlock[r]);
    }
    std::printf("bytes to write: %" PRIu64 "\n", TotalBytes(f.bytes));
    std::printf("signature: %s\n",
                f.signatureChecked ? f.signatureText.c_str() : "not checked (no --key)");
    if (u.succeeds) {
        std::printf("verdict: the update would succeed in %d run%s\n", u.runCount,
                    u.runCount == 1 ? "" : "s");
    } else {
        const plan::Stop stop = stopped.stop;
        const char* how = stop == plan::Stop::kVoltage || stop == plan::Stop::kWrongPackage ? "stop"
                          : FailsAtFileSystem(stop)                                         ? "fail"
                                                    : "be refused";
        std::printf("verdict: the update would %s in run %d: %s\n", how, u.stopRun,
                    plan::StopText(stop));
    }
    if (f.forEver) {
        std::puts(
            "warning: the reboot flag stays set: the device starts the updater again at every "
            "start, and every run stops the same way");
    }
}

void PrintJson(const Facts& f) {
    const plan::UpdatePlan& u = *f.plan;
    const plan::RunPlan& first = u.runs[0];
    const plan::Situation& s = *f.situation;
    std::printf("{\n");
    std::printf("  \"package\": %s,\n", JsonString(f.package).c_str());
    std::printf("  \"intact\": %s,\n", s.intact ? "true" : "false");
    std::printf(
        "  \"damage\": %s,\n",
        JsonString(f.openError.empty() ? f.walk->reader->GetDamage() : f.openError).c_str());
    std::printf("  \"device\": %s,\n", JsonString(f.device->path()).c_str());
    std::printf("  \"device_type\": \"%s\",\n", f.device->typeName());
    std::printf("  \"sectors\": %" PRIu64 ",\n", f.device->sectors());
    std::printf("  \"sectors_usable\": %s,\n", f.device->sectorsUsable() ? "true" : "false");
    std::printf("  \"info_block\": %s,\n", s.infoPresent ? "true" : "false");
    std::printf("  \"factory\": %s,\n", f.factory ? "true" : "false");
    std::printf("  \"kinds\": [\n");
    for (int n = 0; n < kModuleKindCount; ++n) {
        ModuleKind k = plan::kVisitOrder[n];
        int i = static_cast<int>(k);
        const plan::Decision& d = u.kinds[i];
        std::printf(
            "    {\"kind\": \"%s\", \"version\": %d, \"size\": %d, \"recorded\": %d, "
            "\"room\": %" PRIu64
            ", \"action\": \"%s\", \"reason\": \"%s\", \"run\": %d, "
            "\"bytes_to_write\": %" PRIu64 "}%s\n",
            KindInfo(k).tag, s.kinds[i].version, s.kinds[i].size, s.recorded[i], Room(s, k),
            plan::ActionText(d.action), plan::ReasonText(d.reason), d.run, KindBytes(f.bytes, k),
            n + 1 < kModuleKindCount ? "," : "");
    }
    std::printf("  ],\n");
    std::printf("  \"voltage_file\": %s,\n", s.voltageFile ? "true" : "false");
    std::printf("  \"waveform\": {\"file\": %s, \"action\": \"%s\", \"command\": %s},\n",
                s.waveformConfig ? "true" : "false", WaveformName(first.waveform),
                JsonString(first.waveformCommand).c_str());
    std::printf("  \"projects_compared\": %s,\n", first.comparesProject ? "true" : "false");
    std::printf("  \"device_project\": %s,\n", JsonString(f.devicePackage).c_str());
    std::printf("  \"package_project\": %s,\n", JsonString(f.packageProject).c_str());
    const plan::RunPlan& stopped = StopRun(u);
    std::printf("  \"wrong_package\": %s,\n",
                stopped.stop == plan::Stop::kWrongPackage ? "true" : "false");
    std::printf("  \"images_fit\": %s,\n",
                first.stop == plan::Stop::kImageTooLarge ? "false" : "true");
    if (first.stop == plan::Stop::kImageTooLarge)
        std::printf("  \"too_large\": \"%s\",\n", KindInfo(first.tooLarge).tag);
    else
        std::printf("  \"too_large\": null,\n");
    std::printf("  \"table_rewritten\": %s,\n", first.tableRewritten ? "true" : "false");
    std::printf("  \"table_changes\": %s,\n",
                first.tableRewritten && s.tableChanges ? "true" : "false");
    std::printf("  \"partition1_sectors\": %u,\n",
                first.partition1.present ? first.partition1.length : 0u);
    std::printf("  \"partition2_sectors\": %u,\n",
                first.partition2.present ? first.partition2.length : 0u);
    if (first.stop == plan::Stop::kPartitionOverlap) {
        std::printf("  \"partition_overlap\": %s,\n",
                    JsonString(OverlapText(first.overlap)).c_str());
    } else {
        std::printf("  \"partition_overlap\": null,\n");
    }
    std::printf("  \"format\": %s,\n", JsonString(plan::FormatText(first.format)).c_str());
    std::printf("  \"format_cause\": %s,\n", JsonString(FormatCause(f)).c_str());
    std::printf("  \"runs\": %d,\n", u.runCount);
    std::printf("  \"midway_reboot\": %s,\n", first.midwayReboot ? "true" : "false");
    std::printf("  \"writes\": [");
    for (int r = 0; r < u.runCount; ++r) {
        std::printf("%s[", r ? ", " : "");
        bool any = false;
        for (ModuleKind k : plan::kVisitOrder) {
            if (u.runs[r].kinds[static_cast<int>(k)].action != plan::Action::kWrite) continue;
            std::printf("%s\"%s\"", any ? ", " : "", KindInfo(k).tag);
            any = true;
        }
        std::printf("]");
    }
    std::printf("],\n");
    std::printf("  \"run_bytes\": [");
    for (int r = 0; r < u.runCount; ++r) {
        uint64_t images = 0;
        for (uint64_t n : f.bytes.kinds[r]) images += n;
        std::printf("%s{\"images\": %" PRIu64 ", \"table\": %" PRIu64
                    ", \"version_block\": %" PRIu64 ", \"total\": %" PRIu64 "}",
                    r ? ", " : "", images, f.bytes.table[r], f.bytes.versionBlock[r],
                    f.bytes.total[r]);
    }
    std::printf("],\n");
    std::printf("  \"bytes_to_write\": %" PRIu64 ",\n", TotalBytes(f.bytes));
    std::printf("  \"signature\": %s,\n",
                f.signatureChecked ? JsonString(f.signatureText).c_str() : "null");
    std::printf("  \"stop\": \"%s\",\n", plan::StopText(stopped.stop));
    std::printf("  \"stop_run\": %d,\n", u.stopRun);
    std::printf("  \"code\": %d,\n", stopped.code);
    std::printf("  \"restarts_for_ever\": %s,\n", f.forEver ? "true" : "false");
    std::printf("  \"succeeds\": %s\n", u.succeeds ? "true" : "false");
    std::printf("}\n");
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
    plan::Situation situation = MakeSituation(walk, device, recorded, medium, factory);
    if (!f.openError.empty()) {
        situation.packageOpens = false;
        situation.intact = false;
    }
    if (!trusted.empty()) {
        pkgsig::SignatureInfo info;
        situation.signature =
            pkgsig::VerifyPackageFile(f.package.c_str(), trusted.data(), trusted.size(), &info);
        f.signatureChecked = true;
        f.signatureText = SignatureText(situation.signature, info);
    }
    const plan::UpdatePlan update = plan::PlanUpdate(situation);

    f.device = &device;
    f.walk = &walk;
    f.recorded = &recorded;
    f.medium = &medium;
    f.situation = &situation;
    f.plan = &update;
    f.bytes = CountWrites(f.package, walk, device, recorded, situation, update);
    f.forEver = update.restartsForEver || (device.rebootFlag() == '1' && update.stopRun == 1 &&
                                           plan::KeepsRebootFlag(update.runs[0].stop));
    f.factory = factory;
    if (recorded.present)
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
        PrintJson(f);
    else
        PrintText(f);
    return update.succeeds ? 0 : 1;
}

}  // namespace updpkg
