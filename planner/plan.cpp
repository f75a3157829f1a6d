// The update's rules, evaluated without touching anything.
#include "planner/plan.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "partition/mbr.h"
#include "platform/partition_table.h"
#include "platform/results.h"

namespace plan {

const ModuleKind kVisitOrder[kModuleKindCount] = {
    ModuleKind::kOEMInfo,       ModuleKind::kBoot,   ModuleKind::kHardInfo, ModuleKind::kRecKernel,
    ModuleKind::kRecFileSystem, ModuleKind::kKernel, ModuleKind::kLogo,     ModuleKind::kFileSystem,
};

namespace {

// The partition-table tool leaves a memory below 1 GiB as it is.
constexpr uint32_t kLargestRefusedTableSize = 0x1FFFFF;

int Index(ModuleKind k) {
    return static_cast<int>(k);
}

// Kinds whose writing asks for the mid-way reboot.
bool NeedsReboot(ModuleKind k) {
    return k == ModuleKind::kBoot || k == ModuleKind::kRecKernel || k == ModuleKind::kRecFileSystem;
}

bool AlwaysWritten(ModuleKind k) {
    return k == ModuleKind::kKernel || k == ModuleKind::kFileSystem;
}

// The project name of an OEM info record: the text from byte 4, at most up to the end
// of the record's bytes.
size_t ProjectLength(const char* record, size_t recordSize) {
    if (recordSize <= 4) return 0;
    const void* end = std::memchr(record + 4, '\0', recordSize - 4);
    return end ? static_cast<size_t>(static_cast<const char*>(end) - (record + 4)) : recordSize - 4;
}

// Whether a record's project is empty or a printable name ending within the record; any
// other bytes there are not what the OEM step ever writes.
bool PrintableProject(const OEMInfoModule& record) {
    for (char c : record.project) {
        if (c == '\0') return true;
        if (c < 0x20 || c > 0x7E) return false;
    }
    return false;
}

struct WaveformNames {
    const char* value[3];  // wf_wbf, wf_info, wf_cmd: the last entry of each counts
    size_t length[3];
};

void TakeWaveformEntry(const char* line, size_t length, void* context) {
    static const char* const kNames[3] = {"wf_wbf", "wf_info", "wf_cmd"};
    size_t nameLength = 0;
    if (wf::CheckEntry(line, length, &nameLength) != wf::Entry::kOk) return;
    auto* names = static_cast<WaveformNames*>(context);
    for (int i = 0; i < 3; ++i) {
        if (std::strlen(kNames[i]) == nameLength && std::memcmp(line, kNames[i], nameLength) == 0) {
            names->value[i] = line + nameLength + 1;
            names->length[i] = length - nameLength - 1;
        }
    }
}

// What the waveform hook does with the file's text (the entries it sets; an empty
// value counts as none).
void PlanWaveform(const Situation& s, RunPlan* run) {
    if (!s.waveformConfig) {
        run->waveform = Waveform::kNoFile;
        return;
    }
    WaveformNames names = {};
    size_t length = s.waveformLength < wf::kConfigMax ? s.waveformLength : wf::kConfigMax;
    if (s.waveformText) wf::ForEachLine(s.waveformText, length, TakeWaveformEntry, &names);
    char value[3][wf::kConfigMax + 1];
    const char* given[3] = {};
    for (int i = 0; i < 3; ++i) {
        if (!names.value[i] || names.length[i] == 0) continue;
        std::memcpy(value[i], names.value[i], names.length[i]);
        value[i][names.length[i]] = '\0';
        given[i] = value[i];
    }
    if (!given[0] || !given[1]) {
        run->waveform = Waveform::kNotNamed;
        return;
    }
    bool fits = wf::BuildCommand(given[0], given[1], given[2], run->waveformCommand,
                                 sizeof run->waveformCommand);
    run->waveform = fits ? Waveform::kRun : Waveform::kTooLong;
    if (!fits || !s.keyed) return;
    // A keyed updater checks each named file, in this order, and runs nothing at the first
    // that fails.
    for (const char* name : given) {
        if (name == nullptr) continue;
        const MediumVerdict v = s.mediumFile != nullptr ? s.mediumFile(name, s.mediumContext)
                                                        : MediumVerdict::kNotSigned;
        if (v == MediumVerdict::kSigned) continue;
        run->waveform = v == MediumVerdict::kNotSigned ? Waveform::kNotSigned
                        : v == MediumVerdict::kDiffers ? Waveform::kDiffers
                                                       : Waveform::kUnreadable;
        std::snprintf(run->waveformFile, sizeof run->waveformFile, "%s", name);
        return;
    }
}

// Every kind not yet decided gets the same decision.
void DecideRest(RunPlan* run, int from, Reason reason, int number) {
    for (int i = from; i < kModuleKindCount; ++i)
        run->kinds[Index(kVisitOrder[i])] = {Action::kSkip, reason, number};
}

void StopRun(RunPlan* run, Stop stop, int code) {
    run->stop = stop;
    run->code = code;
    DecideRest(run, 0, Reason::kStopped, 0);
}

// The OEM info step: its decision, or the wrong-package stop.
Decision DecideOEMInfo(const Situation& s, RunPlan* run) {
    const Carried& c = s.kinds[Index(ModuleKind::kOEMInfo)];
    if (c.size <= 0) return {Action::kSkip, Reason::kNotCarried, 1};
    if (s.factory) return {Action::kWrite, Reason::kFactoryMode, 1};
    if (!s.oemData) return {Action::kSkip, Reason::kNoOEMData, 1};
    run->comparesProject = true;

    // The record's own sector counts whatever the version block holds: a blank device's is
    // zeros, which names no project.
    const OEMInfoModule recorded = s.oemRecord;
    const char* record = reinterpret_cast<const char*>(&recorded);
    size_t recordedLength = ProjectLength(record, sizeof recorded);
    static const char kFactoryProject[] = "FACTORY_SMT";
    if (recordedLength == std::strlen(kFactoryProject) &&
        std::memcmp(record + 4, kFactoryProject, recordedLength) == 0)
        return {Action::kWrite, Reason::kFactorySmtDevice, 1};
    // Garbage where a name belongs (a cut that garbled the sector) is no project's record:
    // refusing it would refuse every package for ever.
    if (!PrintableProject(recorded)) return {Action::kWrite, Reason::kUnreadableRecord, 1};

    size_t packageLength = ProjectLength(s.oemData, static_cast<size_t>(c.size));
    if (packageLength != recordedLength ||
        std::memcmp(record + 4, s.oemData + 4, recordedLength) != 0) {
        run->stop = Stop::kWrongPackage;
        return {Action::kSkip, Reason::kStopped, 0};
    }
    if (s.recorded[Index(ModuleKind::kOEMInfo)] != c.version)
        return {Action::kWrite, Reason::kVersionDiffers, 1};
    return {Action::kSkip, Reason::kSameVersion, 1};
}

// A version-compared or always-written kind.
Decision DecideKind(const Situation& s, ModuleKind k) {
    const Carried& c = s.kinds[Index(k)];
    if (c.size <= 0) return {Action::kSkip, Reason::kNotCarried, 1};
    if (AlwaysWritten(k)) return {Action::kWrite, Reason::kAlwaysWritten, 1};
    if (s.factory) return {Action::kWrite, Reason::kFactoryMode, 1};
    if (s.recorded[Index(k)] != c.version) return {Action::kWrite, Reason::kVersionDiffers, 1};
    return {Action::kSkip, Reason::kSameVersion, 1};
}

// Whether the flag is set before the run's images, and before which (RunPlan).
void PlanFlag(const Situation& s, RunPlan* run) {
    if (run->midwayReboot) return;
    run->marksUnfinished = true;
    // The update environment may start from the recovery images: a factory run, which writes
    // them too, sets the flag only once they are done.
    for (int i = s.factory ? kKindsBeforeReboot : 0; i < kModuleKindCount; ++i) {
        if (run->kinds[Index(kVisitOrder[i])].action == Action::kWrite) {
            run->flagBefore = kVisitOrder[i];
            return;
        }
    }
    // No image after which the flag could go: it goes before the version block.
    run->flagBeforeVersions = true;
}

// The device as a run that stopped at the mid-way reboot leaves it.
Situation AfterMidwayReboot(const Situation& s, const RunPlan& run) {
    Situation next = s;
    for (int k = 0; k < kModuleKindCount; ++k) {
        if (run.kinds[k].action != Action::kWrite) continue;
        next.recorded[k] = s.kinds[k].version;
    }
    // The OEM info image lies over the record; the version block is now stored.
    if (run.kinds[Index(ModuleKind::kOEMInfo)].action == Action::kWrite && s.oemData) {
        size_t size = static_cast<size_t>(s.kinds[Index(ModuleKind::kOEMInfo)].size);
        if (size > sizeof next.oemRecord) size = sizeof next.oemRecord;
        std::memcpy(&next.oemRecord, s.oemData, size);
    }
    next.infoPresent = true;
    if (run.tableRewritten) next.tableChanges = false;
    return next;
}

// The refusals of a package the run has read: stored block by block on an updater without
// keys, damaged, an image larger than its region, another project's OEM info outside factory
// mode. True (and the stop in *run) when the package is refused.
bool RefusedPackage(const Situation& s, bool formatAsked, RunPlan* run) {
    if (!s.keyed && s.storedAsBlocks) {
        StopRun(run, Stop::kStoredNeedsKeys, res::kStoredNeedsKeys);
        if (formatAsked) run->format = Format::kWithheldStored;
        return true;
    }
    if (!s.intact) {
        StopRun(run, Stop::kDamagedPackage, res::kDamagedPackage);
        if (formatAsked) run->format = Format::kWithheldDamaged;
        return true;
    }
    for (int k = 0; k < kModuleKindCount; ++k) {
        ModuleKind kind = static_cast<ModuleKind>(k);
        int32_t size = s.kinds[k].size;
        if (size > 0 && static_cast<uint64_t>(size) > BuiltinInfoGetter::RegionOf(kind).room) {
            StopRun(run, Stop::kImageTooLarge, res::kImageTooLarge);
            run->tooLarge = kind;
            if (formatAsked) run->format = Format::kWithheldTooLarge;
            return true;
        }
    }
    RunPlan probe = *run;
    (void)DecideOEMInfo(s, &probe);
    if (probe.stop != Stop::kWrongPackage) return false;
    StopRun(run, Stop::kWrongPackage, 1);
    run->comparesProject = probe.comparesProject;
    if (formatAsked) run->format = Format::kWithheldWrongPackage;
    return true;
}

}  // namespace

RunPlan PlanRun(const Situation& s) {
    RunPlan run;
    // These stops come before the storage step and the waveform hook.
    if (s.voltageFile) {
        StopRun(&run, Stop::kVoltage, 1);
        run.format = Format::kNotReached;
        run.waveform = Waveform::kNotReached;
        return run;
    }
    // A refused signature comes before the memory is looked at (the voltage stop before it).
    if (s.signature != res::kOk) {
        StopRun(&run, Stop::kSignature, s.signature);
        // The check refuses an image its region cannot hold from the signed block, before it
        // reads the image.
        for (int k = 0; s.signature == res::kImageTooLarge && k < kModuleKindCount; ++k) {
            const ModuleKind kind = static_cast<ModuleKind>(k);
            if (s.kinds[k].size > 0 &&
                static_cast<uint64_t>(s.kinds[k].size) > BuiltinInfoGetter::RegionOf(kind).room) {
                run.stop = Stop::kImageTooLarge;
                run.tooLarge = kind;
                break;
            }
        }
        run.format = Format::kNotReached;
        run.waveform = Waveform::kNotReached;
        return run;
    }
    // So does a package below the device's rollback floor, read right after the check.
    if (s.keyed && s.level < s.floor) {
        StopRun(&run, Stop::kBelowFloor, res::kBelowFloor);
        run.format = Format::kNotReached;
        run.waveform = Waveform::kNotReached;
        return run;
    }
    // A keyed updater needs sectors 1 and 2 clear of every region for the floor.
    if (!s.sectorsUsable || (s.keyed && s.sectors < RollbackFloor::kMinSectors)) {
        StopRun(&run, Stop::kBadSectorCount, res::kBadSectorCount);
        run.format = Format::kNotReached;
        run.waveform = Waveform::kNotReached;
        return run;
    }
    // A delta package is refused before the storage step when the memory lacks a block it
    // leaves out of an image the run would write, or what a block is made from: the run's
    // decisions are planned as if it went on, and looked at.
    if (s.keyed && s.leavesBlocksOut) {
        Situation probe = s;
        probe.leavesBlocksOut = false;
        const RunPlan would = PlanRun(probe);
        // What the run after the mid-way reboot would refuse is refused first, as the updater
        // does, before the base is looked at.
        if (would.refusedForRun2) return would;
        for (ModuleKind k : kVisitOrder) {
            if (would.kinds[Index(k)].action != Action::kWrite || s.baseHeld[Index(k)]) continue;
            StopRun(&run, Stop::kBaseMissing, res::kBaseMissing);
            run.baseMissing = k;
            run.baseMissingBlock = s.baseBlock[Index(k)];
            run.format = Format::kNotReached;
            run.waveform = Waveform::kNotReached;
            return run;
        }
    }

    // The storage step: the table, and partition 1 unless the package is unusable. Below
    // 1 GiB no table is written, and the partitions are whatever sector 0 holds.
    run.tableRewritten = TableWritten(s.sectors);
    Window parts[4] = {s.partition1, s.partition2, s.partition3, s.partition4};
    if (run.tableRewritten) {
        uint8_t table[512];
        mbr_build_sector(s.sectors, table);
        for (int k = 0; k < 4; ++k) parts[k] = PartitionOf(table, s.sectors, k + 1);
    }
    run.partition1 = parts[0];
    run.partition2 = parts[1];
    bool formatAsked = s.factory || s.formatFlag;
    run.format = formatAsked ? Format::kYes : Format::kNo;

    // A package the run can tell unusable from its own reading is refused before the storage
    // step: sector 0 stays as it is, nothing is formatted, the waveform hook does not run.
    if (s.packageOpens && RefusedPackage(s, formatAsked, &run)) {
        run.tableRewritten = false;
        run.refusedBeforeTable = true;
        run.waveform = Waveform::kNotReached;
        return run;
    }

    // Nothing is written through a partition that lies over what the memory needs
    // elsewhere: the step stops before the format.
    run.overlap = mbr_find_overlap(parts, s.sectors, BuiltinInfoGetter::kMinSectors,
                                   s.keyed ? RollbackFloor::kLastSector : 0);
    if (run.overlap.partition != 0) {
        StopRun(&run, Stop::kPartitionOverlap, res::kPartitionOverlap);
        if (formatAsked) run.format = Format::kWithheldOverlap;
        return run;
    }

    if (!s.packageOpens) {
        StopRun(&run, Stop::kPackageOpen, res::kPackageOpen);
        if (formatAsked) run.format = Format::kWithheldOpen;
        // The waveform hook runs before the package is opened.
        PlanWaveform(s, &run);
        return run;
    }
    PlanWaveform(s, &run);

    // The format command runs, and fails where there is no partition 1 to format.
    if (formatAsked && !run.partition1.present) run.format = Format::kNoPartition1;

    run.kinds[Index(ModuleKind::kOEMInfo)] = DecideOEMInfo(s, &run);
    for (int i = 1; i < kModuleKindCount; ++i) {
        ModuleKind k = kVisitOrder[i];
        if (i == kKindsBeforeReboot && run.midwayReboot) {
            DecideRest(&run, i, Reason::kAfterMidwayReboot, 0);
            break;
        }
        Decision d = DecideKind(s, k);
        run.kinds[Index(k)] = d;
        if (d.action == Action::kWrite && NeedsReboot(k) && !s.factory) run.midwayReboot = true;
        // The main file system goes to partition 2: the step fails where there is none, or
        // where the image runs past its end. The kinds before it are written all the same.
        if (d.action == Action::kWrite && k == ModuleKind::kFileSystem) {
            if (!run.partition2.present) {
                run.stop = Stop::kNoPartition2;
                run.code = res::kOpenFailed;
            } else if (uint64_t(s.kinds[Index(k)].size) > uint64_t(run.partition2.length) * 512) {
                run.stop = Stop::kPartition2Short;
                run.code = res::kMismatch;
            }
        }
    }
    // Whatever the run after the mid-way reboot would refuse (a delta's base of its kinds, the
    // project the OEM image leaves, a main file system partition 2 cannot take) is refused
    // now, before this run writes anything: a device must not be left half-way with its flag
    // set, refused at every start.
    if (run.midwayReboot && run.stop == Stop::kNone) {
        const RunPlan second = PlanRun(AfterMidwayReboot(s, run));
        if (second.stop != Stop::kNone) {
            const RunPlan refused = run;
            StopRun(&run, second.stop, second.code);
            run.midwayReboot = false;
            run.refusedForRun2 = true;
            run.tooLarge = second.tooLarge;
            // A main file system that partition 2 will not take is an image too large for its
            // region.
            if (second.stop == Stop::kNoPartition2 || second.stop == Stop::kPartition2Short) {
                run.stop = Stop::kImageTooLarge;
                run.code = res::kImageTooLarge;
                run.tooLarge = ModuleKind::kFileSystem;
            }
            run.baseMissing = second.baseMissing;
            run.baseMissingBlock = second.baseMissingBlock;
            run.partition1 = refused.partition1;
            run.partition2 = refused.partition2;
            run.tableRewritten = false;  // refused before the storage step
            run.comparesProject = false;
            run.format = Format::kNotReached;
            run.waveform = Waveform::kNotReached;
            return run;
        }
    }
    PlanFlag(s, &run);
    const bool endsWell = s.keyed && run.stop == Stop::kNone && !run.midwayReboot;
    run.raisesFloor = endsWell && s.level > s.floor;
    run.floorCopiesWritten = run.raisesFloor                  ? RollbackFloor::kCopies
                             : endsWell && s.level == s.floor ? s.floorCopiesShort
                                                              : 0;
    return run;
}

UpdatePlan PlanUpdate(const Situation& s) {
    UpdatePlan update;
    update.runs[0] = PlanRun(s);
    const RunPlan& first = update.runs[0];
    for (int k = 0; k < kModuleKindCount; ++k) update.kinds[k] = first.kinds[k];
    if (!first.midwayReboot) {
        update.succeeds = first.stop == Stop::kNone;
        update.stopRun = first.stop == Stop::kNone ? 0 : 1;
        return update;
    }

    // The next run sees the versions run 1 stored; those kinds are now current.
    update.runCount = 2;
    update.runs[1] = PlanRun(AfterMidwayReboot(s, first));
    RunPlan& second = update.runs[1];
    for (int k = 0; k < kModuleKindCount; ++k) {
        if (second.kinds[k].run == 1) second.kinds[k].run = 2;
        if (first.kinds[k].action == Action::kWrite) continue;
        update.kinds[k] = second.kinds[k];
    }
    update.succeeds = second.stop == Stop::kNone && !second.midwayReboot;
    update.stopRun = second.stop == Stop::kNone ? 0 : 2;
    // Run 1 set the reboot flag; a run 2 that stops before clearing it (the wrong-package stop,
    // when the OEM image run 1 wrote reads back as another project; a main file system that
    // does not fit) ends every later start the same way.
    update.restartsForEver = second.stop != Stop::kNone && EndsWithFlagSet(second, true);
    return update;
}

bool EndsWithFlagSet(const RunPlan& run, bool flagAtStart) {
    switch (run.stop) {
        case Stop::kNone:
            return run.midwayReboot;
        case Stop::kVoltage:
            return flagAtStart;
        case Stop::kNoPartition2:
        case Stop::kPartition2Short:
            // The main file system's step fails: the run set the flag before its images.
            return flagAtStart || run.marksUnfinished;
        default:
            // Every other stop comes before the run's first image.
            return flagAtStart;
    }
}

bool SectorCountUsable(uint64_t sectors) {
    return sectors >= BuiltinInfoGetter::kMinSectors && sectors <= INT32_MAX;
}

bool TableWritten(uint32_t sectors) {
    return sectors > kLargestRefusedTableSize;
}

Window PartitionOf(const uint8_t sector0[512], uint64_t sectors, int k) {
    ptable::MbrSector mbr;
    std::memcpy(&mbr, sector0, sizeof mbr);
    return ptable::WindowOf(mbr, sectors, k);
}

bool TableWouldChange(uint32_t sectors, const uint8_t sector0[512]) {
    if (!TableWritten(sectors)) return false;
    uint8_t table[512];
    mbr_build_sector(sectors, table);
    return std::memcmp(table, sector0, sizeof table) != 0;
}

const char* ActionText(Action a) {
    return a == Action::kWrite ? "write" : "skip";
}

const char* ReasonText(Reason r) {
    switch (r) {
        case Reason::kNotCarried:
            return "not in the package";
        case Reason::kVersionDiffers:
            return "version differs";
        case Reason::kSameVersion:
            return "same version";
        case Reason::kFactoryMode:
            return "factory mode";
        case Reason::kAlwaysWritten:
            return "always written";
        case Reason::kFactorySmtDevice:
            return "device made for the line";
        case Reason::kUnreadableRecord:
            return "the recorded OEM info is unreadable";
        case Reason::kNoOEMData:
            return "no OEM info data";
        case Reason::kAfterMidwayReboot:
            return "after the mid-way reboot";
        case Reason::kStopped:
            return "the run stops first";
    }
    return "";
}

const char* StopText(Stop s) {
    switch (s) {
        case Stop::kNone:
            return "none";
        case Stop::kVoltage:
            return "voltage-adjustment stop";
        case Stop::kBadSectorCount:
            return "unusable memory size";
        case Stop::kPackageOpen:
            return "the package cannot be opened";
        case Stop::kDamagedPackage:
            return "damaged package";
        case Stop::kImageTooLarge:
            return "image too large";
        case Stop::kSignature:
            return "signature refused";
        case Stop::kWrongPackage:
            return "wrong-package stop";
        case Stop::kNoPartition2:
            return "no partition 2";
        case Stop::kPartition2Short:
            return "partition 2 too short";
        case Stop::kPartitionOverlap:
            return "partition overlap";
        case Stop::kBelowFloor:
            return "below the rollback floor";
        case Stop::kBaseMissing:
            return "the delta's base is not on the device";
        case Stop::kStoredNeedsKeys:
            return "stored block by block, an updater with keys needed";
    }
    return "";
}

const char* FormatText(Format f) {
    switch (f) {
        case Format::kNo:
            return "not formatted";
        case Format::kYes:
            return "formatted";
        case Format::kWithheldOpen:
            return "withheld: the package cannot be opened";
        case Format::kWithheldDamaged:
            return "withheld: the package is damaged";
        case Format::kWithheldTooLarge:
            return "withheld: an image does not fit its region";
        case Format::kWithheldWrongPackage:
            return "withheld: the package is for another project";
        case Format::kNotReached:
            return "not reached";
        case Format::kNoPartition1:
            return "format fails: no partition 1";
        case Format::kWithheldStored:
            return "withheld: the package needs an updater with keys";
        case Format::kWithheldOverlap:
            return "withheld: a partition overlaps another region";
    }
    return "";
}

const char* WaveformText(Waveform w) {
    switch (w) {
        case Waveform::kNoFile:
            return "none";
        case Waveform::kNotNamed:
            return "not named";
        case Waveform::kTooLong:
            return "too long";
        case Waveform::kRun:
            return "run";
        case Waveform::kNotSigned:
            return "not signed";
        case Waveform::kDiffers:
            return "differs from its signature";
        case Waveform::kUnreadable:
            return "cannot be read";
        case Waveform::kNotReached:
            return "not reached";
    }
    return "";
}

}  // namespace plan
