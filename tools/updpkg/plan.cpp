// updpkg plan: what the updater would do with a package on a device, decided by the
// updater's own planner. The device is only read. This file holds the verb, which gathers the
// facts, and what both outputs read of them.
#include "tools/updpkg/plan.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "package/signature.h"
#include "planner/plan.h"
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

}  // namespace

// The run that meets the update's stop, or the last one.
const plan::RunPlan& StopRun(const plan::UpdatePlan& u) {
    // stopRun counts from 1 and runs from 0, so a stop in run 2 gives runs[1] and one in run 1
    // gives runs[0]. For other values the last run is taken: runs[1] when runCount is 2, runs[0]
    // when it is 1.
    return u.runs[u.stopRun == 2 ? 1 : (u.stopRun == 1 ? 0 : u.runCount - 1)];
}

// What a kind's writes come to over the runs.
uint64_t KindBytes(const WriteBytes& b, ModuleKind k) {
    // Adds the rows of both runs without looking at runCount, so for a plan of one run the second
    // row has to be zero.
    return b.kinds[0][static_cast<int>(k)] + b.kinds[1][static_cast<int>(k)];
}

uint64_t TotalBytes(const WriteBytes& b) {
    return b.total[0] + b.total[1];
}

// The room the main file system finds: partition 2 of the new table, or below 1 GiB the
// partition 2 that sector 0 holds (0 without one).
uint64_t Room(const plan::Situation& s, ModuleKind k) {
    // Kinds other than the file system have a fixed region. The file system takes that branch too
    // when the sector count is unusable or a new table is written; only a table left in place
    // makes partition 2 of the device count.
    if (k != ModuleKind::kFileSystem || !s.sectorsUsable || plan::TableWritten(s.sectors))
        return BuiltinInfoGetter::RegionOf(k).room;
    // Widened to 64 bits before the multiplication: in 32 bits, 8388608 sectors times 512 would
    // wrap to 0.
    return s.partition2.present ? uint64_t{s.partition2.length} * 512 : 0;
}

// "partition 2 overlaps the raw regions at the end of the memory"
std::string OverlapText(const MbrOverlapFinding& o) {
    return "partition " + std::to_string(o.partition) + " overlaps " + mbr_overlap_text(o.with);
}

// Whether the updater accepts the memory's size: a keyed one keeps sectors 1 and 2 for the
// rollback floor, clear of every region.
bool SectorsUsable(const Facts& f) {
    // The extra minimum applies only when keys were given, so the same small memory can show as
    // usable without --key and as unusable with it.
    return f.device->sectorsUsable() &&
           !(f.signatureChecked && f.device->sectors() < RollbackFloor::kMinSectors);
}

std::string FormatCause(const Facts& f) {
    // Factory mode is named first, so it is the cause shown even when the flag file is there as
    // well. Without either the text is empty.
    if (f.factory) return "factory mode";
    return f.medium->formatFlag ? "format flag file" : "";
}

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
    if (signedGood && (pkgsig::LeavesBlocksOut(info) || pkgsig::HasSources(info))) {
        situation.leavesBlocksOut = true;
        for (int k = 0; k < kModuleKindCount; ++k)
            situation.baseHeld[k] =
                BaseHeld(info, device, recorded, ModuleKind(k), &situation.baseBlock[k]);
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
        PrintPlanText(f);
    return update.succeeds ? 0 : 1;
}

}  // namespace updpkg
