// The update's decisions in one place: from what the package carries, what the device
// records, the mode and the files on the update medium, which kinds a run writes and
// why, where it stops, whether it formats partition 1 and reboots half-way. Pure: no
// file, device, console or panel is touched, so the update sequence, the host tools and
// the tests all take their answers from the same rules.
#pragma once

#include <cstddef>
#include <cstdint>

#include "package/module_kind.h"
#include "partition/mbr.h"
#include "planner/waveform.h"
#include "platform/partition_table.h"
#include "storage/builtin_info.h"

namespace plan {

// What the package says of one kind (all zero when it carries none).
struct Carried {
    int32_t size;
    int32_t version;
    int32_t offset;
};

// A partition as the kernel finds it in sector 0 (platform/partition_table.h).
using Window = ptable::Window;

// A waveform file as a keyed updater finds it just before the tool would start.
enum class MediumVerdict : uint8_t {
    kSigned,      // listed in the signature, with the listed digest
    kNotSigned,   // not listed under that name
    kDiffers,     // listed, with another digest
    kUnreadable,  // cannot be read
};

struct Situation {
    // The package.
    bool packageOpens = true;              // false: it cannot be opened at all
    bool intact = true;                    // the reader found it whole and consistent
    Carried kinds[kModuleKindCount] = {};  // in module-kind order
    const char* oemData = nullptr;         // the OEM info section's bytes (kinds[OEM].size of them)

    // The device.
    bool sectorsUsable = true;  // SectorCountUsable() of what the size file holds
    uint32_t sectors = 0;
    bool infoPresent = false;  // the version block begins with "boot"
    // The versions the slots record: 0 for a slot without its kind's tag
    // (BuiltinInfoGetter::SlotVersion).
    int32_t recorded[kModuleKindCount] = {};
    // The bytes of the OEM info record's sector, whatever the version block holds.
    OEMInfoModule oemRecord = {};
    bool tableChanges = false;  // sector 0 differs from the table the run writes
    // Partitions 1 and 2 as sector 0 holds them now; what a run on a memory below 1 GiB
    // uses, as no new table is written there. Partitions 3 and 4, which those two must
    // not overlap.
    Window partition1;
    Window partition2;
    Window partition3;
    Window partition4;

    // The mode and the update medium.
    bool factory = false;
    bool formatFlag = false;             // the format flag file is there
    bool voltageFile = false;            // chvolt.txt is there
    bool waveformConfig = false;         // wfconf.ini is there
    const char* waveformText = nullptr;  // its first bytes (at most wf::kConfigMax)
    size_t waveformLength = 0;

    // 1 when the signature is good or none is required, else its refusal code (res::kPackageOpen,
    // res::kUnsigned to res::kBadSignature).
    int signature = 1;
    // The updater checks signatures (keys built in): only waveform files the checked signature
    // names, with their signed digests, go to the tool. mediumFile answers for one file named
    // in wfconf.ini (as it names it): what a keyed updater finds when it checks it.
    bool keyed = false;
    MediumVerdict (*mediumFile)(const char* name, void* context) = nullptr;
    void* mediumContext = nullptr;
    // Keyed only: the checked package's rollback level and the device's floor (the largest
    // level of its valid floor copies, 0 without one).
    uint32_t level = 0;
    uint32_t floor = 0;
    // Keyed only: the floor copies that do not hold the floor (0 without a floor record).
    int floorCopiesShort = 0;
    // The package's images are stored block by block (compressed or left out): an updater
    // without keys finds only the guard head and refuses it; a keyed one takes the checked view.
    bool storedAsBlocks = false;
    // Keyed only, a delta package: some blocks are left out or made from the device's bytes,
    // and baseHeld says per kind whether the memory holds every block the package leaves out of
    // that kind's image and everything its other blocks are made from, where the run would
    // write it (true for a kind without such blocks); baseBlock the first block that is not
    // (in the order the run checks them), -1 when not known.
    bool leavesBlocksOut = false;
    bool baseHeld[kModuleKindCount] = {true, true, true, true, true, true, true, true};
    int64_t baseBlock[kModuleKindCount] = {-1, -1, -1, -1, -1, -1, -1, -1};
};

enum class Action : uint8_t { kSkip, kWrite };

enum class Reason : uint8_t {
    kNotCarried,         // the package has no data for it
    kVersionDiffers,     // the recorded version is not the package's
    kSameVersion,        // the recorded version is the package's
    kFactoryMode,        // factory mode writes whatever the versions
    kAlwaysWritten,      // the kernel and the main file system go whenever carried
    kFactorySmtDevice,   // a device made for the line takes any OEM info
    kUnreadableRecord,   // the recorded project is no printable name: no project's record
    kNoOEMData,          // the reader holds no OEM info bytes
    kAfterMidwayReboot,  // visited only by the next run
    kStopped,            // the run stops before this kind
};

struct Decision {
    Action action;
    Reason reason;
    int run;  // the run that writes it, or that last visits it; 0 when none does
};

enum class Stop : uint8_t {
    kNone,
    kVoltage,           // chvolt.txt: nothing but two panel lines
    kBadSectorCount,    // the memory's size is unusable
    kPackageOpen,       // the package cannot be opened
    kDamagedPackage,    // the reader found it cut short or inconsistent
    kImageTooLarge,     // an image does not fit its region
    kSignature,         // the signature is refused
    kWrongPackage,      // another project's OEM info, outside factory mode
    kNoPartition2,      // the main file system step finds no partition 2 (memory below 1 GiB)
    kPartition2Short,   // partition 2 is shorter than the main file system image
    kPartitionOverlap,  // partition 1 or 2 lies over sector 0, another partition or the raw
                        // regions: the storage step writes nothing (memory below 1 GiB)
    kBelowFloor,        // keyed: the package's rollback level is below the device's floor
    kBaseMissing,       // keyed: a delta's left-out blocks are not on the memory
    kStoredNeedsKeys,   // images stored block by block, on an updater without keys
};

enum class Format : uint8_t {
    kNo,                    // neither factory mode nor the flag file
    kYes,                   // factory mode or the flag file
    kWithheldOpen,          // asked for, but the package cannot be opened
    kWithheldDamaged,       // asked for, but the package is damaged
    kWithheldTooLarge,      // asked for, but an image does not fit its region
    kWithheldWrongPackage,  // asked for, but the run stops at the wrong-package stop
    kNotReached,            // the run stops before the storage step
    kNoPartition1,          // asked for, but there is no partition 1: the format command fails
    kWithheldOverlap,       // asked for, but a partition overlaps another region
    kWithheldStored,        // asked for, but the package needs an updater with keys
};

enum class Waveform : uint8_t {
    kNoFile,      // no wfconf.ini
    kNotNamed,    // the file names no waveform file and information file
    kTooLong,     // the tool's command line would not fit
    kRun,         // the command below is run
    kNotSigned,   // keys built in: a named file is not in the signature (waveformFile)
    kDiffers,     // keys built in: a named file does not match its signature
    kUnreadable,  // keys built in: a named file cannot be read
    kNotReached,  // the run stops before the hook
};

// One run of the updater, as one process sees it.
struct RunPlan {
    Stop stop = Stop::kNone;
    int code = 1;  // the sequence's result at a failing stop (a res:: code), else 1
    ModuleKind tooLarge = ModuleKind::kBoot;     // the first kind too large (kImageTooLarge)
    ModuleKind baseMissing = ModuleKind::kBoot;  // the first kind without its base (kBaseMissing)
    int64_t baseMissingBlock = -1;               // and its first block not held, -1: not known
    bool tableRewritten = false;  // the storage step rewrites sector 0 (memory of 1 GiB or more)
    Window partition1;            // as the run finds them: the new table's, or sector 0's
    Window partition2;
    MbrOverlapFinding overlap;  // what partition 1 or 2 overlaps (kPartitionOverlap)
    Format format = Format::kNo;
    Waveform waveform = Waveform::kNoFile;
    char waveformCommand[wf::kCommandMax] = {};
    char waveformFile[wf::kConfigMax + 1] = {};  // the file a keyed updater refuses
    bool comparesProject = false;                // the OEM step compares the project names
    bool midwayReboot = false;
    // The stop is the one the run after the mid-way reboot would meet: this run refuses the
    // package before the storage step, writing nothing, the reboot flag as it was.
    bool refusedForRun2 = false;
    // The run refuses the package it has read (stored block by block without keys, damaged, an
    // image too large, another project's) before the storage step: no table, no format, no
    // waveform hook; `format` says what the format would have been withheld for.
    bool refusedBeforeTable = false;
    Decision kinds[kModuleKindCount] = {};  // in module-kind order
    // The reboot flag marks an unfinished update: the last run (no mid-way reboot) sets it just
    // before it writes `flagBefore` (its first image; in factory mode, which writes the recovery
    // images in the same run, its first image after them), or before its version block when it
    // writes no such image (`flagBeforeVersions`), and clears it only once its version block and
    // the rollback floor are on the memory. Run 1 of two sets it for the mid-way reboot.
    bool marksUnfinished = false;
    ModuleKind flagBefore = ModuleKind::kKernel;
    bool flagBeforeVersions = false;
    // Keyed: the run ends the update well with a level above the floor, and raises the floor
    // to it once its version block is on the memory.
    bool raisesFloor = false;
    // Keyed: the floor copies the run writes once its version block is on the memory: both when
    // it raises the floor; at the floor's level, the copies that do not hold it (a cut between
    // the two copies, a damaged one), so that both agree after any finished update.
    int floorCopiesWritten = 0;
};

// The update from start to end: one run, or two with the mid-way reboot.
struct UpdatePlan {
    int runCount = 1;
    RunPlan runs[2];
    Decision kinds[kModuleKindCount] = {};  // over both runs
    bool succeeds = false;                  // ends normally after the last run
    int stopRun = 0;                        // the run that meets the stop, 0 when none does
    // The last run stops with the reboot flag set: the device waits in the update environment,
    // and every later start runs the updater again, which stops there again.
    bool restartsForEver = false;
};

// The order in which a run visits the kinds; the mid-way reboot comes after the fifth.
extern const ModuleKind kVisitOrder[kModuleKindCount];
constexpr int kKindsBeforeReboot = 5;

// One run.
RunPlan PlanRun(const Situation& s);
// The whole update: run 1, and after a mid-way reboot run 2 on the device as run 1
// leaves it (new versions recorded, the OEM record replaced, the table rewritten).
UpdatePlan PlanUpdate(const Situation& s);

// A sector count the updater accepts: every region fits and positions stay in 32 bits.
bool SectorCountUsable(uint64_t sectors);
// Whether the storage step's table differs from sector 0 as it is.
bool TableWouldChange(uint32_t sectors, const uint8_t sector0[512]);
// Partition k (1..4) of a sector 0 on a memory of `sectors` sectors, as the kernel finds it.
Window PartitionOf(const uint8_t sector0[512], uint64_t sectors, int k);
// Whether a run ends at its stop with the reboot flag set: it was set when the run started
// and the run stops before it would clear it, or the run set it itself before its first image.
bool EndsWithFlagSet(const RunPlan& run, bool flagAtStart);
// Whether the partition-table tool writes a table for this memory (1 GiB or more).
bool TableWritten(uint32_t sectors);

// Short texts for tools: "write", "version differs", "image too large", ...
const char* ActionText(Action a);
const char* ReasonText(Reason r);
const char* StopText(Stop s);
const char* FormatText(Format f);
const char* WaveformText(Waveform w);

}  // namespace plan
