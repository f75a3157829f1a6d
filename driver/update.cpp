// The module update sequence: every kind the package carries that must change is written
// into its region, with the mid-way reboot after the boot loader and recovery images.
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "display/eink.h"
#include "driver/checked_package.h"
#include "driver/package_file.h"
#include "driver/signature_check.h"
#include "driver/updater.h"
#include "package/update_package.h"
#include "partition/mbr.h"
#include "planner/plan.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/printable.h"
#include "platform/results.h"
#include "storage/builtin_info.h"

namespace {

using PackageValue = int32_t (UpdatePackageInfoGetter::*)() const;
using RecordedValue = int32_t (BuiltinInfoGetter::*)() const;
using SetVersion = int (BuiltinInfoGetter::*)(int32_t);
using WriteRegion = int (BuiltinInfoGetter::*)(FILE*, int32_t);

// One kind's step: what it reads, prints and calls. Whether it writes is the plan's.
struct KindStep {
    ModuleKind kind;
    const char* sizeLine;
    const char* recordedLine;  // nullptr: the recorded version is not read
    const char* packageLine;
    const char* writingMessage;
    const char* skipMessage;  // nullptr: none
    PackageValue size;
    PackageValue version;
    PackageValue offset;
    RecordedValue recorded;
    SetVersion setVersion;
    WriteRegion write;
};

using P = UpdatePackageInfoGetter;
using B = BuiltinInfoGetter;

const KindStep kOEMInfoStep = {
    ModuleKind::kOEMInfo,
    "Size \t  = %d\n",
    "Built-in Version  = %d\n",
    "Package Version   = %d\n",
    "..........Updating OEMinfo...",
    "No OEM info data in update package.",
    &P::GetOEMInfoSize,
    &P::GetOEMInfoVersion,
    &P::GetOEMInfoOffset,
    &B::GetOEMInfoVersion,
    &B::SetOEMInfoVersion,
    &B::UpdateOEMInfo,
};

// Before the mid-way reboot decision.
const KindStep kFirstSteps[] = {
    {ModuleKind::kBoot, "Size \t = %d\n", "Built-in Version = %d\n", "Package Version  = %d\n",
     "Updating boot...\n", "No data or Boot isnt changed,dont update.\n", &P::GetBootSize,
     &P::GetBootVersion, &P::GetBootOffset, &B::GetBootVersion, &B::SetBootVersion, &B::UpdateBoot},
    {ModuleKind::kHardInfo, "Size \t  = %d\n", "Built-in Version  = %d\n",
     "Package Version   = %d\n", "......... Updating hardinfo...",
     "No data or Hardinfo isnt changed,dont update.\n", &P::GetHardInfoSize, &P::GetHardInfoVersion,
     &P::GetHardInfoOffset, &B::GetHardInfoVersion, &B::SetHardInfoVersion, &B::UpdateHardInfo},
    {ModuleKind::kRecKernel, "Size \t  = %d\n", "Built-in Version  = %d\n",
     "Package Version   = %d\n", "..........Updating RecKernel...",
     "No data or RecKernel isnt changed,dont update.", &P::GetRecKernelSize,
     &P::GetRecKernelVersion, &P::GetRecKernelOffset, &B::GetRecKernelVersion,
     &B::SetRecKernelVersion, &B::UpdateRecKernel},
    {ModuleKind::kRecFileSystem, "Size \t\t = %d\n", "Built-in Version  = %d\n",
     "Package Version   = %d\n", "..........Updating RecFileSystem...",
     "No data or RecFileSystem isnt changed,dont update.", &P::GetRecFileSystemSize,
     &P::GetRecFileSystemVersion, &P::GetRecFileSystemOffset, &B::GetRecFileSystemVersion,
     &B::SetRecFileSystemVersion, &B::UpdateRecFileSystem},
};

// After it.
const KindStep kLastSteps[] = {
    {ModuleKind::kKernel, "Size \t\t = %d\n", nullptr, "Package Version   = %d\n",
     "........Updating Kernel...", nullptr, &P::GetKernelSize, &P::GetKernelVersion,
     &P::GetKernelOffset, nullptr, &B::SetKernelVersion, &B::UpdateKernel},
    {ModuleKind::kLogo, "Size \t  = %d\n", "Built-in Version  = %d\n", "Package Version   = %d\n",
     ".......Updating Logo...", "No data or Logo isnt changed,dont update.", &P::GetLogoSize,
     &P::GetLogoVersion, &P::GetLogoOffset, &B::GetLogoVersion, &B::SetLogoVersion, &B::UpdateLogo},
    {ModuleKind::kFileSystem, "Size \t\t = %d\n", nullptr, "Package Version   = %d\n",
     ".......Updating FileSystem...", nullptr, &P::GetFileSystemSize, &P::GetFileSystemVersion,
     &P::GetFileSystemOffset, nullptr, &B::SetFileSystemVersion, &B::UpdateFileSystem},
};

// The values a step decides by, read afresh at its start.
struct StepValues {
    int32_t size;
    int32_t recorded;
    int32_t version;
};

StepValues ReadAndPrint(const KindStep& step) {
    StepValues v{};
    std::puts(KindInfo(step.kind).heading);
    v.size = (g_updatePackageInfo->*step.size)();
    if (step.recorded) v.recorded = (g_builtinInfo->*step.recorded)();
    v.version = (g_updatePackageInfo->*step.version)();
    std::printf(step.sizeLine, v.size);
    if (step.recordedLine) std::printf(step.recordedLine, v.recorded);
    std::printf(step.packageLine, v.version);
    return v;
}

// The reboot flag set before the run's first write, checked: 1, or res::kFlagWrite (one
// console line and one panel line) and nothing is written.
int MarkUnfinished() {
    if (SetRebootFlag(true)) return res::kOk;
    std::puts("The reboot flag cannot be set: nothing more is written.");
    epd_display("Error: Reboot flag cannot be set!\n");
    return res::kFlagWrite;
}

// Writes the kind's image and records its version in memory: 1 or the writer's code.
int WriteKind(const KindStep& step, const StepValues& v, const plan::RunPlan& run, FILE* stream) {
    // From here until its version block and the floor are on the memory, the update is
    // unfinished.
    if (run.marksUnfinished && !run.flagBeforeVersions && step.kind == run.flagBefore) {
        const int rc = MarkUnfinished();
        if (rc < 0) return rc;
    }
    std::puts(step.writingMessage);
    const int32_t offset = (g_updatePackageInfo->*step.offset)();
    // A signed package: only signed bytes reach the device, each block checked before it is
    // written.
    int rc = SignatureBeforeWrite(g_builtinInfo, step.kind, offset, v.size, v.version);
    if (rc < 0) return rc;
    fseeko(stream, static_cast<off_t>(offset), SEEK_SET);
    rc = SignatureAfterWrite(g_builtinInfo, (g_builtinInfo->*step.write)(stream, v.size));
    if (rc < 0) return rc;
    (g_builtinInfo->*step.setVersion)(v.version);
    return res::kOk;
}

bool Writes(const plan::RunPlan& run, ModuleKind kind) {
    return run.kinds[static_cast<int>(kind)].action == plan::Action::kWrite;
}

// A version-compared or always-written kind: 1 or the writer's code.
int RunStep(const KindStep& step, const plan::RunPlan& run, FILE* stream) {
    g_runStep = KindInfo(step.kind).tag;
    StepValues v = ReadAndPrint(step);
    if (!Writes(run, step.kind)) {
        if (step.skipMessage) std::puts(step.skipMessage);
        return res::kOk;
    }
    return WriteKind(step, v, run, stream);
}

// The project name of an OEM info record, as shown: the text from byte 4, at most up to
// the end of the record's bytes.
size_t ProjectLength(const char* record, size_t recordSize) {
    if (recordSize <= 4) return 0;
    const void* end = std::memchr(record + 4, '\0', recordSize - 4);
    return end ? static_cast<size_t>(static_cast<const char*>(end) - (record + 4)) : recordSize - 4;
}

// The OEM info step: 1, the writer's code, or res::kWrongPackageStop.
int RunOEMInfoStep(const plan::RunPlan& run, FILE* stream) {
    const KindStep& step = kOEMInfoStep;
    g_runStep = KindInfo(step.kind).tag;
    StepValues v = ReadAndPrint(step);
    const plan::Decision& d = run.kinds[static_cast<int>(step.kind)];
    if (d.reason == plan::Reason::kNotCarried) {
        std::puts(step.skipMessage);
        return res::kOk;
    }
    if (run.comparesProject) {
        std::puts("update pacakage has oeminfo");
        OEMInfoModule recorded = g_builtinInfo->GetOEMInfoModule();
        const char* record = reinterpret_cast<const char*>(&recorded);
        size_t recordedLength = ProjectLength(record, sizeof recorded);
        // A record the memory garbled is shown byte for byte, never sent to the console raw.
        char shown[4 * sizeof recorded + 1];
        plat::Printable(record + 4, recordedLength, plat::kBackslashAsIs, shown, sizeof shown);
        std::printf("builtin oeminfo\nproject:%s\n", shown);
    }
    if (run.stop == plan::Stop::kWrongPackage) return res::kWrongPackageStop;
    if (d.action == plan::Action::kWrite) return WriteKind(step, v, run, stream);
    return res::kOk;
}

// The plan's view of this run: what the package carries, the recorded versions and
// project, the memory, the mode. The stops before the sequence (voltage file, memory size)
// have been taken by the entry point.
plan::Situation SituationOf(const UpdatePackageInfoGetter& reader, int32_t factoryMode) {
    plan::Situation s;
    s.intact = reader.IsIntact();
    for (int k = 0; k < kModuleKindCount; ++k) {
        const UpdatePackageInfoGetter::Package& p = reader.GetPackage(static_cast<ModuleKind>(k));
        s.kinds[k] = {p.size, p.version, p.offset};
    }
    s.oemData = reader.GetOEMInfoData();
    s.storedAsBlocks = reader.IsStoredAsBlocks();
    static const RecordedValue kRecorded[kModuleKindCount] = {
        &B::GetBootVersion,      &B::GetHardInfoVersion,      &B::GetOEMInfoVersion,
        &B::GetRecKernelVersion, &B::GetRecFileSystemVersion, &B::GetKernelVersion,
        &B::GetLogoVersion,      &B::GetFileSystemVersion,
    };
    if (g_builtinInfo != nullptr) {
        for (int k = 0; k < kModuleKindCount; ++k) s.recorded[k] = (g_builtinInfo->*kRecorded[k])();
        s.infoPresent = g_builtinInfo->HasBuiltinInfo() != 0;
        s.oemRecord = g_builtinInfo->GetOEMInfoModule();
    }
    s.sectors = static_cast<uint32_t>(g_mmcblk);
    s.factory = factoryMode != 0;
    // Below 1 GiB no table is written: the run writes through the partitions the kernel uses.
    if (!plan::TableWritten(s.sectors)) {
        plan::Window parts[4];
        mbr_kernel_partitions(parts);
        s.partition1 = parts[0];
        s.partition2 = parts[1];
        s.partition3 = parts[2];
        s.partition4 = parts[3];
    }
    return s;
}

// A package the reader found cut short or inconsistent, or an image larger than its
// region, is refused before anything is written: the code, or 1 when it may go on.
int CheckPackage(const plan::RunPlan& run) {
    ModuleKind kind = run.tooLarge;
    int rc = run.stop == plan::Stop::kDamagedPackage || run.stop == plan::Stop::kImageTooLarge ||
                     run.stop == plan::Stop::kStoredNeedsKeys
                 ? run.code
                 : res::kOk;
    if (rc == res::kStoredNeedsKeys) {
        std::puts(
            "Package refused: its images are stored as compressed or left-out blocks, which only "
            "an updater with keys installs. Nothing is written.");
        epd_display("Error: Package needs an updater with keys!\n");
    } else if (rc == res::kDamagedPackage) {
        std::puts("Damaged update package! Nothing is written.");
        epd_display("Error: Damaged update package!\n");
    } else if (rc == res::kImageTooLarge) {
        std::printf("Image too large: %s is %d bytes, its region holds %" PRIu64
                    ". Nothing is written.\n",
                    KindInfo(kind).tag, g_updatePackageInfo->GetPackage(kind).size,
                    BuiltinInfoGetter::RegionOf(kind).room);
        epd_display("Error: %s image too large!\n", KindInfo(kind).tag);
    }
    return rc;
}

// The versions so far, before the mid-way reboot: res::kMidwayReboot once the version block is
// on the memory; when it could not be written (or made durable) the run ends at the failed end
// instead, with the reboot flag untouched: setting it would start this run again and again.
int MidwayReboot(FILE* stream) {
    g_runStep = "versions";
    std::puts("Updating Version...");
    int rc = g_builtinInfo->UpdateVersion();
    std::fclose(stream);
    return rc < 0 ? res::kVersionWrite : res::kMidwayReboot;
}

}  // namespace

const char* g_runStep = "start";

namespace {
// The reboot flag as this run last left it (or found it at its start).
bool g_rebootFlag = false;
}  // namespace

void ReadRebootFlag() {
    char flag = 0;
    const int fd = plat::Open(paths::kRebootFlag, O_RDONLY);
    if (fd >= 0) {
        if (plat::Read(fd, &flag, 1) != 1) flag = 0;
        plat::Close(fd);
    }
    g_rebootFlag = flag == '1';
}

bool SetRebootFlag(bool set) {
    const int status = plat::System(set ? cmds::kSetRebootFlag : cmds::kClearRebootFlag);
    const bool ran = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // What the flag file holds now, where it can be read: that is what the next start finds.
    char flag = 0;
    bool readBack = false;
    const int fd = plat::Open(paths::kRebootFlag, O_RDONLY);
    if (fd >= 0) {
        readBack = plat::Read(fd, &flag, 1) == 1;
        plat::Close(fd);
    }
    const bool holds = readBack ? (flag == '1') == set : ran;
    g_rebootFlag = readBack ? flag == '1' : (ran ? set : g_rebootFlag);
    return ran && holds;
}

bool RebootFlagSet() {
    return g_rebootFlag;
}

int Update(int factoryMode, const char* updateFile, bool refused) {
    g_updatePackageInfo = new (std::nothrow) UpdatePackageInfoGetter();
    if (!g_updatePackageInfo) return res::kNoBuffer;
    if (!g_builtinInfo) return res::kNoBuffer;

    g_runStep = "package";
    if (!refused) RunWaveformHook();
    if (factoryMode) eink_init();

    FILE* stream = OpenPackage(updateFile);
    // With keys built in, a package checked good that is gone now has changed.
    if (!stream) return KeysBuiltIn() ? PackageChanged() : res::kPackageOpen;
    int rc = TakeSectionTable(g_updatePackageInfo, stream);
    if (rc < 0) {
        std::fclose(stream);
        return rc;
    }

    const plan::RunPlan run = plan::PlanRun(SituationOf(*g_updatePackageInfo, factoryMode));
    // The storage step did not run for a package refused before it: a package that reads as
    // usable now has changed between the two reads, and is not written without its table.
    if (refused && !run.refusedBeforeTable) {
        std::fclose(stream);
        return PackageChanged();
    }
    rc = CheckPackage(run);
    if (rc < 0) {
        std::fclose(stream);
        return rc;
    }

    rc = RunOEMInfoStep(run, stream);
    if (rc != res::kOk) return rc;
    for (const KindStep& step : kFirstSteps) {
        rc = RunStep(step, run, stream);
        if (rc != res::kOk) return rc;
    }

    if (run.midwayReboot) return MidwayReboot(stream);

    for (const KindStep& step : kLastSteps) {
        rc = RunStep(step, run, stream);
        if (rc != res::kOk) return rc;
    }

    g_runStep = "versions";
    // A run that writes no image still records its versions and raises the floor: the flag
    // stays set across both, so a cut there is resumed.
    if (run.flagBeforeVersions) {
        rc = MarkUnfinished();
        if (rc < 0) {
            std::fclose(stream);
            return rc;
        }
    }
    std::puts("......Updating Version...");
    rc = g_builtinInfo->UpdateVersion();
    std::fclose(stream);
    if (rc < 0) return res::kVersionWrite;
    // The update is in: from now on no older package may replace it.
    RaiseRollbackFloor();
    // The versions and the floor are on the memory: the update is finished.
    if (!SetRebootFlag(false)) {
        std::puts("The reboot flag cannot be cleared: every start would run the updater again.");
        epd_display("Error: Reboot flag cannot be cleared!\n");
        return res::kFlagWrite;
    }
    g_runStep = "end";
    return res::kOk;
}

namespace {

// Partition 2 as the run's storage step leaves it: of the table it writes, or the kernel's
// where it writes none.
plan::Window PartitionTwoOfRun() {
    const uint32_t sectors = static_cast<uint32_t>(g_mmcblk);
    if (!plan::TableWritten(sectors)) {
        plan::Window parts[4];
        mbr_kernel_partitions(parts);
        return parts[1];
    }
    uint8_t sector0[512] = {};
    mbr_build_sector(sectors, sector0);
    return plan::PartitionOf(sector0, sectors, 2);
}

// A refusal the run after the mid-way reboot would meet, met now before anything is written:
// one console line and one panel line (a delta's base has printed its own, the wrong-package
// stop says so at the run's end), the code.
int RefuseForRun2(const plan::RunPlan& run, const plan::Situation& s) {
    if (run.stop == plan::Stop::kWrongPackage) return res::kWrongPackageStop;
    if (run.stop == plan::Stop::kImageTooLarge) {
        // The main file system, which partition 2 will not take after the reboot.
        const ModuleKind kind = run.tooLarge;
        const uint64_t room = run.partition2.present ? uint64_t{run.partition2.length} * 512 : 0;
        std::printf("Image too large: %s is %d bytes, its region holds %" PRIu64
                    ". Nothing is written.\n",
                    KindInfo(kind).tag, s.kinds[static_cast<int>(kind)].size, room);
        epd_display("Error: %s image too large!\n", KindInfo(kind).tag);
    }
    return run.code;
}

}  // namespace

int CheckPackageFile(const char* updateFile, int factoryMode, bool* endsNow) {
    *endsNow = false;
    UpdatePackageInfoGetter reader;
    reader.SetQuiet(true);
    if (KeysBuiltIn()) {
        // The checked view: the file is not read again to decide anything.
        if (TakeSectionTable(&reader, nullptr) < 0) return res::kChangedDuringRun;
    } else {
        FILE* stream = OpenPackage(updateFile);
        if (!stream) return res::kPackageOpen;
        reader.Init(stream);
        std::fclose(stream);
    }
    const plan::Situation situation = SituationOf(reader, factoryMode);
    const plan::UpdatePlan update = plan::PlanUpdate(situation);
    const plan::RunPlan& run = update.runs[0];
    // What run 2 would refuse is refused now, before the storage step.
    if (run.refusedForRun2) {
        *endsNow = true;
        return RefuseForRun2(run, situation);
    }
    // So is a delta whose base the device lacks: the bases of what either run writes (run 2
    // finds the same table and partition 2).
    bool writes[kModuleKindCount];
    for (int k = 0; k < kModuleKindCount; ++k)
        writes[k] = update.kinds[k].action == plan::Action::kWrite;
    const int base = CheckDeltaBase(g_builtinInfo, writes, PartitionTwoOfRun());
    *endsNow = base < 0;
    if (base < 0) return base;
    switch (run.stop) {
        case plan::Stop::kDamagedPackage:
        case plan::Stop::kImageTooLarge:
        case plan::Stop::kStoredNeedsKeys:
            return run.code;
        case plan::Stop::kWrongPackage:
            return res::kWrongPackageFound;
        default:
            return res::kOk;
    }
}
