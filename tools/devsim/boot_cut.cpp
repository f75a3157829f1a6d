// devsim boot and power cuts: the cuts asked for, and the verdict of a run one took.
#include "tools/devsim/boot_cut.h"

#include <cerrno>
#include <cstdlib>

#include "package/module_kind.h"
#include "tools/devsim/board.h"

namespace devboot {

namespace {

// The step a run was cut off in, from its console: the kind whose heading came last, or the
// version block when it is written after that heading.
std::string StepAt(const std::vector<std::string>& console) {
    std::string step = "before the first image";
    for (const std::string& line : console) {
        for (int k = 0; k < kModuleKindCount; ++k) {
            if (line == kModuleKinds[k].heading + 2) {  // the heading less its two \n
                step = "in the " + KindName(ModuleKind(k));
            }
        }
        if (line.find("Updating Version...") != std::string::npos) step = "in the version block";
    }
    return step;
}

}  // namespace

std::vector<CutAsked> CutsAsked() {
    std::vector<CutAsked> out;
    for (const char* name :
         {"UPDATER_SIM_POWER_CUT", "UPDATER_SIM_POWER_CUT_AFTER", "UPDATER_SIM_POWER_CUT_GARBLE"}) {
        const char* v = std::getenv(name);
        if (v == nullptr || *v < '1' || *v > '9') continue;
        char* end = nullptr;
        errno = 0;
        const unsigned long long k = std::strtoull(v, &end, 10);
        if (*end != '\0' || errno != 0) continue;
        out.push_back({name, k});
    }
    return out;
}

std::string CallsText(const std::vector<Run>& runs) {
    if (runs.size() == 1) {
        if (!runs[0].counted) return "the run's write calls were not counted";
        return "the run made " + std::to_string(runs[0].calls) + " write call" +
               (runs[0].calls == 1 ? "" : "s");
    }
    std::string text;
    for (size_t i = 0; i < runs.size(); ++i) {
        text += i == 0 ? "" : i + 1 == runs.size() ? " and " : ", ";
        text += "run " + std::to_string(i + 1) + " made " +
                (runs[i].counted ? std::to_string(runs[i].calls) : std::string("uncounted"));
        if (i == 0) text += " write calls";
    }
    return text;
}

std::string CutVerdict(const std::string& root, const Run& run) {
    // What a real board would start now: the images left unfinished and the flag decide.
    const BoardState state = ReadBoardState(root);
    bool whole = false;
    const std::string starts = BoardStarts(state, &whole);
    const std::string unfinished =
        state.unfinished.empty() ? "" : "; unfinished: " + UnfinishedText(state);
    // With the flag set the board's start-up runs the update again, when the board can
    // start at all.
    const bool resumes = starts.rfind("the updater again", 0) == 0;
    return "update interrupted: power cut " + run.powerCut + " " + StepAt(run.console) +
           unfinished + "; reboot flag " + FlagText(run.flag) +
           (resumes ? ": the next start runs the update again" : ": a real board starts " + starts);
}

}  // namespace devboot
