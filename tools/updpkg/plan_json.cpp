// updpkg plan --json: the same facts as the plain output, as one JSON object.
#include <cstdint>
#include <nlohmann/json.hpp>

#include "planner/plan.h"
#include "tools/updpkg/plan.h"
#include "tools/updpkg/updpkg.h"

namespace updpkg {

// Writes the facts that Plan gathered as one JSON object and takes no decisions about the update
// itself. Plan must have set the pointers in Facts, as they are followed without a test. Some
// values describe the first run, some the run that StopRun picks, and the arrays built in loops
// hold one element per run in the same order. A fact that does not apply is written as null, zero
// or an empty text, so its key is still there.
void PrintPlanJson(const Facts& f) {
    const plan::UpdatePlan& u = *f.plan;
    const plan::RunPlan& first = u.runs[0];
    const plan::Situation& s = *f.situation;
    Json d;
    d["package"] = JsonText(f.package);
    d["intact"] = s.intact;
    // If ReadPackage threw, it filled no walk to ask, so the text of the exception is used.
    d["damage"] = JsonText(f.openError.empty() ? f.walk->reader->GetDamage() : f.openError);
    d["device"] = JsonText(f.device->path());
    d["device_type"] = f.device->typeName();
    d["sectors"] = f.device->sectors();
    d["sectors_usable"] = SectorsUsable(f);
    d["info_block"] = s.infoPresent;
    d["factory"] = f.factory;
    Json kinds = Json::array();
    for (ModuleKind k : plan::kVisitOrder) {
        // The arrays are indexed by the kind's enum value, not by its place in the visit order.
        const int i = static_cast<int>(k);
        const plan::Decision& decision = u.kinds[i];
        Json kind;
        kind["kind"] = KindInfo(k).tag;
        kind["version"] = s.kinds[i].version;
        kind["size"] = s.kinds[i].size;
        kind["recorded"] = s.recorded[i];
        // For the main file system this can be partition 2 instead of a fixed region: a length of
        // 2048 sectors gives 2048 * 512 = 1048576 bytes.
        kind["room"] = Room(s, k);
        kind["action"] = plan::ActionText(decision.action);
        kind["reason"] = plan::ReasonText(decision.reason);
        kind["run"] = decision.run;
        // The sum over both runs; the split by run follows in run_bytes.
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
    // Run 2's stop gives runs[1] and run 1's gives runs[0]. Without a stop it is the last run, so
    // the stop and code below are then those of the last run.
    const plan::RunPlan& stopped = StopRun(u);
    d["wrong_package"] = stopped.stop == plan::Stop::kWrongPackage;
    const bool tooLarge = first.stop == plan::Stop::kImageTooLarge;
    d["images_fit"] = !tooLarge;
    // The first run's tooLarge names a kind only if that run stopped for this reason, so it is
    // read only then.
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
        // Adds up the image bytes of this run alone, over all kinds; the table, version block and
        // floor are listed beside it.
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
    // Needs a good signature, whereas signature and floor need only a check with keys. After a
    // failed check the refusal and the floor are shown and the level is null.
    d["level"] = f.levelChecked ? Json(s.level) : Json(nullptr);
    d["floor"] = f.signatureChecked ? Json(f.recorded->floor.Floor()) : Json(nullptr);
    bool raises = false;
    for (int r = 0; r < u.runCount; ++r) raises = raises || u.runs[r].raisesFloor;
    d["raises_floor"] = raises;
    d["stop"] = plan::StopText(stopped.stop);
    d["stop_run"] = u.stopRun;
    d["code"] = stopped.code;
    // Wider than the planner's own restartsForEver: Plan also sets it for some stops in run 1 that
    // leave the reboot flag set.
    d["restarts_for_ever"] = f.forEver;
    // Plan returns 0 or 1 by this same value, so the JSON and the exit status agree.
    d["succeeds"] = u.succeeds;
    PrintJson(d, {"kinds"});
}

}  // namespace updpkg
