// The module update sequence: every kind the package carries that must change is written
// into its region, with the mid-way reboot after the boot loader and recovery images.
#include <fcntl.h>
#include <sys/types.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "display/eink.h"
#include "driver/updater.h"
#include "package/update_package.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/results.h"
#include "storage/builtin_info.h"

namespace {

using PackageValue = int32_t (UpdatePackageInfoGetter::*)() const;
using RecordedValue = int32_t (BuiltinInfoGetter::*)() const;
using SetVersion = int (BuiltinInfoGetter::*)(int32_t);
using WriteRegion = int (BuiltinInfoGetter::*)(FILE*, int32_t);

enum class Rule {
    kCompared,  // written when carried and (factory mode or the versions differ)
    kAlways,    // written whenever carried
    kOEMInfo,   // its own rule, with the project test
};

// One kind's step: what it reads, prints and calls.
struct KindStep {
    ModuleKind kind;
    Rule rule;
    bool needsReboot;  // writing it asks for the mid-way reboot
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
    Rule::kOEMInfo,
    false,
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
    {ModuleKind::kBoot, Rule::kCompared, true, "Size \t = %d\n", "Built-in Version = %d\n",
     "Package Version  = %d\n", "Updating boot...\n", "No data or Boot isnt changed,dont update.\n",
     &P::GetBootSize, &P::GetBootVersion, &P::GetBootOffset, &B::GetBootVersion, &B::SetBootVersion,
     &B::UpdateBoot},
    {ModuleKind::kHardInfo, Rule::kCompared, false, "Size \t  = %d\n", "Built-in Version  = %d\n",
     "Package Version   = %d\n", "......... Updating hardinfo...",
     "No data or Hardinfo isnt changed,dont update.\n", &P::GetHardInfoSize, &P::GetHardInfoVersion,
     &P::GetHardInfoOffset, &B::GetHardInfoVersion, &B::SetHardInfoVersion, &B::UpdateHardInfo},
    {ModuleKind::kRecKernel, Rule::kCompared, true, "Size \t  = %d\n", "Built-in Version  = %d\n",
     "Package Version   = %d\n", "..........Updating RecKernel...",
     "No data or RecKernel isnt changed,dont update.", &P::GetRecKernelSize,
     &P::GetRecKernelVersion, &P::GetRecKernelOffset, &B::GetRecKernelVersion,
     &B::SetRecKernelVersion, &B::UpdateRecKernel},
    {ModuleKind::kRecFileSystem, Rule::kCompared, true, "Size \t\t = %d\n",
     "Built-in Version  = %d\n", "Package Version   = %d\n", "..........Updating RecFileSystem...",
     "No data or RecFileSystem isnt changed,dont update.", &P::GetRecFileSystemSize,
     &P::GetRecFileSystemVersion, &P::GetRecFileSystemOffset, &B::GetRecFileSystemVersion,
     &B::SetRecFileSystemVersion, &B::UpdateRecFileSystem},
};

// After it.
const KindStep kLastSteps[] = {
    {ModuleKind::kKernel, Rule::kAlways, false, "Size \t\t = %d\n", nullptr,
     "Package Version   = %d\n", "........Updating Kernel...", nullptr, &P::GetKernelSize,
     &P::GetKernelVersion, &P::GetKernelOffset, nullptr, &B::SetKernelVersion, &B::UpdateKernel},
    {ModuleKind::kLogo, Rule::kCompared, false, "Size \t  = %d\n", "Built-in Version  = %d\n",
     "Package Version   = %d\n", ".......Updating Logo...",
     "No data or Logo isnt changed,dont update.", &P::GetLogoSize, &P::GetLogoVersion,
     &P::GetLogoOffset, &B::GetLogoVersion, &B::SetLogoVersion, &B::UpdateLogo},
    {ModuleKind::kFileSystem, Rule::kAlways, false, "Size \t\t = %d\n", nullptr,
     "Package Version   = %d\n", ".......Updating FileSystem...", nullptr, &P::GetFileSystemSize,
     &P::GetFileSystemVersion, &P::GetFileSystemOffset, nullptr, &B::SetFileSystemVersion,
     &B::UpdateFileSystem},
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

// Writes the kind's image and records its version in memory: 1 or the writer's code.
int WriteKind(const KindStep& step, const StepValues& v, FILE* stream, bool* needsReboot) {
    std::puts(step.writingMessage);
    fseeko(stream, static_cast<off_t>((g_updatePackageInfo->*step.offset)()), SEEK_SET);
    int rc = (g_builtinInfo->*step.write)(stream, v.size);
    if (rc < 0) return rc;
    (g_builtinInfo->*step.setVersion)(v.version);
    if (step.needsReboot) *needsReboot = true;
    return res::kOk;
}

// A version-compared or always-written kind: 1 or the writer's code.
int RunStep(const KindStep& step, int32_t factoryMode, FILE* stream, bool* needsReboot) {
    StepValues v = ReadAndPrint(step);
    bool write =
        v.size > 0 && (step.rule == Rule::kAlways || factoryMode || v.recorded != v.version);
    if (!write) {
        if (step.skipMessage) std::puts(step.skipMessage);
        return res::kOk;
    }
    return WriteKind(step, v, stream, needsReboot);
}

// The project name of an OEM info record: the text from byte 4, at most up to the end
// of the record's bytes.
size_t ProjectLength(const char* record, size_t recordSize) {
    if (recordSize <= 4) return 0;
    const void* end = std::memchr(record + 4, '\0', recordSize - 4);
    return end ? static_cast<size_t>(static_cast<const char*>(end) - (record + 4)) : recordSize - 4;
}

[[noreturn]] void WrongPackageStop() {
    std::puts("Wrong update package!");
    epd_display("Warning: Wrong update package!\nRebooting ...\n");
    plat::System(cmds::kReboot);
    eink_deinit();
    std::exit(0);
}

// The OEM info step: 1 or the writer's code. Does not return at the wrong-package stop.
int RunOEMInfoStep(int32_t factoryMode, FILE* stream) {
    const KindStep& step = kOEMInfoStep;
    StepValues v = ReadAndPrint(step);
    if (v.size <= 0) {
        std::puts(step.skipMessage);
        return res::kOk;
    }
    bool unused = false;
    if (factoryMode) return WriteKind(step, v, stream, &unused);

    const char* data = g_updatePackageInfo->GetOEMInfoData();
    if (!data) return res::kOk;
    std::puts("update pacakage has oeminfo");
    OEMInfoModule recorded = g_builtinInfo->GetOEMInfoModule();
    const char* record = reinterpret_cast<const char*>(&recorded);
    size_t recordedLength = ProjectLength(record, sizeof recorded);
    std::printf("builtin oeminfo\nproject:%.*s\n", static_cast<int>(recordedLength), record + 4);

    static const char kFactoryProject[] = "FACTORY_SMT";
    if (recordedLength == std::strlen(kFactoryProject) &&
        std::memcmp(record + 4, kFactoryProject, recordedLength) == 0)
        return WriteKind(step, v, stream, &unused);

    size_t packageLength = ProjectLength(data, static_cast<size_t>(v.size));
    if (packageLength != recordedLength || std::memcmp(record + 4, data + 4, recordedLength) != 0)
        WrongPackageStop();
    if (v.recorded != v.version) return WriteKind(step, v, stream, &unused);
    return res::kOk;
}

// What makes a package that the reader has read unusable, without a word: 1, -17 (cut
// short or inconsistent) or -18 (an image larger than its region, its kind in *tooLarge).
int PackageFault(const UpdatePackageInfoGetter& reader, ModuleKind* tooLarge) {
    if (!reader.IsIntact()) return res::kDamagedPackage;
    for (int k = 0; k < kModuleKindCount; ++k) {
        ModuleKind kind = static_cast<ModuleKind>(k);
        int32_t size = reader.GetPackage(kind).size;
        if (size > 0 && static_cast<uint64_t>(size) > BuiltinInfoGetter::RegionOf(kind).room) {
            *tooLarge = kind;
            return res::kImageTooLarge;
        }
    }
    return res::kOk;
}

// A package the reader found cut short or inconsistent, or an image larger than its
// region, is refused before anything is written: the code, or 1 when it may go on.
int CheckPackage() {
    ModuleKind kind = ModuleKind::kBoot;
    int rc = PackageFault(*g_updatePackageInfo, &kind);
    if (rc == res::kDamagedPackage) {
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

// The package stream, opened read-only (the sequence never writes to the package, which
// may lie on a write-protected card); nullptr when it cannot be opened. A folder opens for
// reading but holds no package: it counts as one that cannot be opened. The stream is
// unbuffered, so every chunk a region writer asks for is one whole read of the package
// (a buffer would split the chunks at its own block boundaries).
FILE* OpenPackage(const char* updateFile) {
    int folder = plat::Open(updateFile, O_RDONLY | O_DIRECTORY);
    if (folder >= 0) {
        plat::Close(folder);
        return nullptr;
    }
    FILE* stream = plat::FOpen(updateFile, "rb");
    if (stream) std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

// Does not return once the version block is on the memory; when it could not be written
// (or made durable) the run ends at the failed end instead, with the reboot flag untouched:
// setting it would start this run again and again.
int MidwayReboot(FILE* stream) {
    std::puts("Updating Version...");
    int rc = g_builtinInfo->UpdateVersion();
    std::fclose(stream);
    if (rc < 0) return res::kVersionWrite;
    epd_display("To be continued, don't do anything!\n");
    plat::System(cmds::kSetRebootFlag);
    plat::Sync();
    plat::System(cmds::kReboot);
    eink_deinit();
    std::exit(0);
}

}  // namespace

int Update(int factoryMode, const char* updateFile) {
    g_updatePackageInfo = new (std::nothrow) UpdatePackageInfoGetter();
    if (!g_updatePackageInfo) return res::kNoBuffer;
    if (!g_builtinInfo) return res::kNoBuffer;
    bool needsReboot = false;

    RunWaveformHook();
    if (factoryMode) eink_init();

    FILE* stream = OpenPackage(updateFile);
    if (!stream) return res::kPackageOpen;
    g_updatePackageInfo->Init(stream);

    int rc = CheckPackage();
    if (rc < 0) {
        std::fclose(stream);
        return rc;
    }

    rc = RunOEMInfoStep(factoryMode, stream);
    if (rc < 0) return rc;
    for (const KindStep& step : kFirstSteps) {
        rc = RunStep(step, factoryMode, stream, &needsReboot);
        if (rc < 0) return rc;
    }

    if (needsReboot && !factoryMode) return MidwayReboot(stream);
    plat::System(cmds::kClearRebootFlag);

    for (const KindStep& step : kLastSteps) {
        rc = RunStep(step, factoryMode, stream, &needsReboot);
        if (rc < 0) return rc;
    }

    std::puts("......Updating Version...");
    rc = g_builtinInfo->UpdateVersion();
    std::fclose(stream);
    return rc < 0 ? res::kVersionWrite : res::kOk;
}

int CheckPackageFile(const char* updateFile) {
    FILE* stream = OpenPackage(updateFile);
    if (!stream) return res::kPackageOpen;
    UpdatePackageInfoGetter reader;
    reader.SetQuiet(true);
    reader.Init(stream);
    std::fclose(stream);
    ModuleKind kind = ModuleKind::kBoot;
    return PackageFault(reader, &kind);
}
