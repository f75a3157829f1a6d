// updpkg plan's plain output: the facts of a plan as lines of text, one topic a line.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "planner/plan.h"
#include "platform/printable.h"
#include "platform/results.h"
#include "tools/updpkg/plan.h"
#include "tools/updpkg/updpkg.h"

namespace updpkg {
namespace {

// Text shown on one line: bytes that are not printable ASCII as \xNN.
std::string Shown(const std::string& s) {
    // The length is passed along, so a zero byte inside the text does not cut it short.
    return plat::PrintableString(s.data(), s.size());
}

// The two stops that are worded as a failure: DecisionText adds them to the file system's row, and
// the verdict line says "fail" for them where other stops are refusals.
bool FailsAtFileSystem(plan::Stop stop) {
    return stop == plan::Stop::kNoPartition2 || stop == plan::Stop::kPartition2Short;
}

// The last column of the kind table. A skipped kind shows its reason alone; a written one shows
// run, reason and byte counts, as in "write in run 1: ...; writes 262144 of 1048576 bytes".
std::string DecisionText(const plan::UpdatePlan& u, const WriteBytes& b, const plan::Situation& s,
                         ModuleKind k) {
    const plan::Decision& d = u.kinds[static_cast<int>(k)];
    if (d.action != plan::Action::kWrite) return std::string("skip: ") + plan::ReasonText(d.reason);
    std::string text = "write in run " + std::to_string(d.run) + ": " + plan::ReasonText(d.reason);
    // This is the stop of the whole plan, not of kind k, hence the test for the file system kind
    // before its text is added.
    const plan::Stop stop = StopRun(u).stop;
    if (k == ModuleKind::kFileSystem && FailsAtFileSystem(stop))
        text += std::string(", fails: ") + plan::StopText(stop);
    // The first number is what the plan counts as written, the second the image's full size; the
    // two can differ.
    text += "; writes " + std::to_string(KindBytes(b, k)) + " of " +
            std::to_string(s.kinds[static_cast<int>(k)].size) + " bytes";
    return text;
}

std::string WindowText(const plan::Window& w) {
    if (!w.present) return "none";
    // The last sector is included: first 2048 with length 1000 gives "sectors 2048 to 3047". The
    // sum is made in 64 bits so that it cannot wrap, and a present window is expected to have at
    // least one sector.
    return "sectors " + std::to_string(w.first) + " to " +
           std::to_string(uint64_t{w.first} + w.length - 1);
}

// Lists the tags of the kinds this run writes, in visiting order with a space between them. The
// result is empty when the run writes none, which the caller prints as "nothing".
std::string Writes(const plan::RunPlan& run) {
    std::string out;
    for (ModuleKind k : plan::kVisitOrder) {
        if (run.kinds[static_cast<int>(k)].action != plan::Action::kWrite) continue;
        if (!out.empty()) out += ' ';
        out += KindInfo(k).tag;
    }
    return out;
}

// The package's level against the device's floor, as a keyed updater meets them.
std::string RollbackText(const Facts& f) {
    const plan::UpdatePlan& u = *f.plan;
    const std::string floor = "device floor " + FloorText(f.recorded->floor);
    // Under a refused signature the package's level is not compared, so only the device's floor is
    // shown.
    if (!f.levelChecked) return "not compared (the signature is refused), " + floor;
    const uint32_t level = f.situation->level;
    std::string text = "package level " + std::to_string(level) + ", " + floor + ": ";
    // The order of the tests carries the meaning: a refusal first, then a run that raises the
    // floor, and only then the cases in which neither happened.
    if (u.runs[0].stop == plan::Stop::kBelowFloor)
        return text + "below it, the package is refused (" + std::to_string(res::kBelowFloor) + ")";
    for (int r = 0; r < u.runCount; ++r) {
        if (u.runs[r].raisesFloor)
            return text + "the floor rises to " + std::to_string(level) + " at the end of run " +
                   std::to_string(r + 1);
    }
    // No run refused the level or raised the floor. With a floor of 5, level 3 means the run
    // stopped before comparing, level 7 that the update does not end well, and level 5 leaves the
    // floor where it is.
    if (level < f.situation->floor) return text + "below it, but the run stops before comparing";
    if (level > f.situation->floor) return text + "not raised, as the update does not end well";
    return text + "the floor stays";
}

}  // namespace

// Prints facts that are already settled and decides nothing about the update itself. The plan,
// situation, recorded state, device and walk in f must be set, and runs[0] must be filled even
// when that run stops early. What run 1 meets is read from first, the reason for the stop from the
// run StopRun picks.
void PrintPlanText(const Facts& f) {
    const plan::UpdatePlan& u = *f.plan;
    const plan::RunPlan& first = u.runs[0];
    const plan::Situation& s = *f.situation;
    // The reader is asked for its damage text only when the package is not intact.
    std::printf("package %s: %s\n", f.package.c_str(),
                s.intact ? "intact" : f.walk->reader->GetDamage());
    std::printf("device %s: %s, %" PRIu64 " sectors%s, info block %s%s\n", f.device->path().c_str(),
                f.device->type(), f.device->sectors(), SectorsUsable(f) ? "" : " (unusable)",
                s.infoPresent ? "present" : "absent", f.factory ? ", factory mode" : "");
    // The heading and the rows below share the column widths 5, 11, 11, 11 and 11; a change to one
    // format needs the same change in the other.
    std::printf("%-5s %11s %11s %11s %11s  %s\n", "kind", "version", "size", "recorded", "room",
                "decision");
    // Rows follow the visiting order, while the arrays are indexed by the kind's enum value, so i
    // must come from k and not from the row's position.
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
    // There is no default: a new Waveform value prints no wfconf.ini line until it has a case
    // here.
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
            // The command and the file name below go through Shown, so a control byte or line
            // break in them cannot upset the one-line layout.
            std::printf("wfconf.ini: runs %s\n", Shown(first.waveformCommand).c_str());
            break;
        case plan::Waveform::kNotSigned:
        case plan::Waveform::kDiffers:
        case plan::Waveform::kUnreadable:
            // The three failed checks share one sentence. The last branch of the conditional
            // stands for kUnreadable, so another case label added to this group would need a
            // branch too.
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
        // A stop that belongs to run 2 is shown with the project run 1 would have recorded. When
        // run 1 refuses on its behalf, stopRun is still the run printed, and the added words say
        // where the mismatch would arise.
        std::printf(
            "wrong-package stop: yes, in run %d (device project '%s'%s, package project '%s')\n",
            u.stopRun, Shown(ofRun2 ? f.packageRecord : f.devicePackage).c_str(),
            stopped.refusedForRun2 ? " once run 2 would find it" : "",
            Shown(f.packageProject).c_str());
    } else if (first.comparesProject) {
        std::printf("wrong-package stop: no (device project '%s', package project '%s')\n",
                    Shown(f.devicePackage).c_str(), Shown(f.packageProject).c_str());
    } else {
        // This keeps "compared and equal" apart from "never compared", which would otherwise read
        // as a match.
        std::puts("wrong-package stop: no (projects not compared)");
    }
    // The limit shown is the one that was exceeded: the kind's fixed region, or partition 2 if the
    // refusal is on behalf of run 2. A partition of 204800 sectors gives 104857600 bytes, an
    // absent one 0.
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
    // Tested first, so that neither line below says anything about a table that run 1 does not get
    // to.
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
    // The joined text is a temporary that lives until the end of the full expression, so its
    // c_str() stays valid through the printf but must not be kept in a variable. The rollback part
    // of the run's byte line relies on the same rule.
    std::printf("partition 1: %s%s\n", plan::FormatText(first.format),
                first.format == plan::Format::kYes ? (" (" + cause + ")").c_str() : "");
    if (u.runCount == 2)
        std::puts("runs: 2 (mid-way reboot after the recovery file system)");
    else
        std::puts("runs: 1");
    for (int r = 0; r < u.runCount; ++r) {
        std::string w = Writes(u.runs[r]);
        std::printf("run %d writes: %s\n", r + 1, w.empty() ? "nothing" : w.c_str());
        // Adds up the bytes of all kinds in run r; table, version block and floor are counted
        // apart from it. The floor is named only when the run writes it.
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
    // The sum above takes both entries whatever the run count, so cardRead[1] has to be 0 in a
    // plan of one run.
    if (u.runCount == 2)
        std::printf(" (run 1 %" PRIu64 ", run 2 %" PRIu64 ")", f.bytes.cardRead[0],
                    f.bytes.cardRead[1]);
    // Ends the line the two printf calls above left open.
    std::puts("");
    std::printf("signature: %s\n",
                f.signatureChecked ? f.signatureText.c_str() : "not checked (no --key)");
    // Without a key there is no level to trust, so the rollback line is left out, not printed as
    // unknown.
    if (f.signatureChecked) std::printf("rollback: %s\n", RollbackText(f).c_str());
    if (u.succeeds) {
        std::printf("verdict: the update would succeed in %d run%s\n", u.runCount,
                    u.runCount == 1 ? "" : "s");
    } else {
        const plan::Stop stop = stopped.stop;
        // Two stops are worded as "stop", the two file system ones as "fail", and whatever else
        // there is, new values included, as "be refused".
        const char* how = stop == plan::Stop::kVoltage || stop == plan::Stop::kWrongPackage ? "stop"
                          : FailsAtFileSystem(stop)                                         ? "fail"
                                                    : "be refused";
        // A missing base names the kind and the block, as the run's refusal does.
        char where[64] = "";
        // A negative block number means that no block is known; where then stays empty and adds
        // nothing to the verdict. snprintf cuts the text to fit the array.
        if (stop == plan::Stop::kBaseMissing && stopped.baseMissingBlock >= 0)
            std::snprintf(where, sizeof where, " (%s, block %lld)",
                          KindInfo(stopped.baseMissing).tag,
                          static_cast<long long>(stopped.baseMissingBlock));
        std::printf("verdict: the update would %s in run %d: %s%s%s\n", how, u.stopRun,
                    plan::StopText(stop), where,
                    stopped.refusedForRun2 ? ", which run 2 would meet: nothing is written" : "");
    }
    // Decided by forEver alone and printed after the verdict, whichever form that took.
    if (f.forEver) {
        std::puts(
            "warning: the update cannot finish: the run stops with the reboot flag set, the device "
            "waits in the update environment, and every start runs the updater again, which stops "
            "the same way");
    }
}

}  // namespace updpkg
