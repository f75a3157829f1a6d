// What the files of updpkg plan share: the facts a plan is made of and shown from, what both
// outputs read of them, and the steps that turn the device and the medium into the planner's
// situation. The verb is in plan.cpp, its plain output in plan_text.cpp, its JSON in
// plan_json.cpp, the reading of the device and the medium in plan_situation.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "package/module_kind.h"
#include "package/signature.h"
#include "planner/plan.h"
#include "tools/updpkg/updpkg.h"

namespace updpkg {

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
bool SectorsUsable(const Facts& f);
// The run that meets the update's stop, or the last one.
const plan::RunPlan& StopRun(const plan::UpdatePlan& u);
// What a kind's writes come to over the runs.
uint64_t KindBytes(const WriteBytes& b, ModuleKind k);
uint64_t TotalBytes(const WriteBytes& b);
// The room the main file system finds: partition 2 of the new table, or below 1 GiB the
// partition 2 that sector 0 holds (0 without one).
uint64_t Room(const plan::Situation& s, ModuleKind k);
// "partition 2 overlaps the raw regions at the end of the memory"
std::string OverlapText(const MbrOverlapFinding& o);
// What asks for the format of partition 1, "" for nothing.
std::string FormatCause(const Facts& f);

void PrintPlanText(const Facts& f);
void PrintPlanJson(const Facts& f);

// What a keyed updater finds of a waveform file named in wfconf.ini.
struct MediumCheck {
    const pkgsig::SignatureInfo* checked;
    std::string folder;
};
plan::MediumVerdict CheckMediumFile(const char* name, void* context);
// Below 1 GiB the updater writes through the partitions the kernel uses, which on a simulated
// device started since sector 0 last changed are those it read then (sim/kernel-table.bin).
void TakeKernelView(const Device& device, plan::Situation* s);
// The bytes each kind's region holds, as the updater's check takes them.
std::array<uint64_t, kModuleKindCount> Rooms();
// The signature check's verdict as the updater would meet it.
std::string SignatureText(int code, const pkgsig::SignatureInfo& info);
// Whether the device holds every block a delta leaves out of a kind's image, and what its
// other blocks are made from, where a run would write it now (partition 2 as sector 0 has it),
// as the updater checks before its storage step; *badBlock the first block that is not held.
bool BaseHeld(const pkgsig::SignatureInfo& info, const Device& device, const Recorded& recorded,
              ModuleKind kind, int64_t* badBlock = nullptr);

}  // namespace updpkg
