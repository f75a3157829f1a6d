// devsim boot: runs the updater on a simulated device as the device's start-up would,
// again after every reboot while the reboot flag asks the update to continue. A run itself is
// in boot_run.cpp, the verdicts in boot_verdict.cpp, the power cuts in boot_cut.cpp.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "nlohmann/json.hpp"
#include "platform/sim/sim.h"
#include "tools/devsim/boot_cut.h"
#include "tools/devsim/boot_log.h"
#include "tools/devsim/boot_run.h"
#include "tools/devsim/boot_verdict.h"
#include "tools/devsim/devsim.h"

using namespace devboot;

namespace {

// Runs the updater until a run no longer asks to go on, then turns what the runs left behind into
// a verdict and an exit status. devsim_boot checks its arguments and builds one command line,
// which its boot lambda uses for each pass: start the device, run once, tell a summary, then
// either loop or judge the outcome. What is told goes through one Teller, which feeds the console,
// sim/boot.log and the JSON document alike, so the order of its calls is the order of the lines in
// all three.
const char kUsage[] =
    "usage: devsim boot ROOT [--factory] [--real-waits] [--updater PATH] [--json] PACKAGE\n"
    "Runs the updater on the simulated device in ROOT as the device's start-up does:\n"
    "'updater 0 PACKAGE' ('updater 1 PACKAGE' with --factory), and again after each run\n"
    "that rebooted with the reboot flag set, at most 8 runs. Each run's console goes to\n"
    "ROOT/sim/console-N.log (N counts on across invocations); one summary line is printed\n"
    "per run (what it wrote, in how many write calls, and read, from sim/io.log), and the\n"
    "last line tells how the update ended, from the line each run leaves in sim/events.log\n"
    "at its end (its code and step) or the power cut that took it; a success also needs\n"
    "the versions the device records to be the package's. Exit status 0 only when the\n"
    "update succeeded, 1 when it did not (or the updater could not be started), 2 for bad\n"
    "arguments.\n"
    "  --factory      factory mode (the LED tells the outcome instead of a reboot)\n"
    "  --real-waits   sleep the updater's waits; by default they are only recorded\n"
    "                 (UPDATER_SIM_INSTANT=1 is set for the runs)\n"
    "  --updater PATH the updater program to run, any simulator build of it (for example\n"
    "                 one built with your own keys: BUILD/driver/updater)\n"
    "  --json         one JSON object on standard output instead of the lines (the lines\n"
    "                 are in it, and in sim/boot.log)\n"
    "Without --updater the updater is $UPDATER_BIN, or 'updater' next to devsim.\n"
    "$UPDATER_EXEC_WRAPPER, when set, is put in front of it (for example an emulator).\n"
    "UPDATER_SIM_POWER_CUT, UPDATER_SIM_BAD_SECTOR and the other faults reach every run\n"
    "unchanged. Each run counts its write calls from 1: a cut asked for beyond them never\n"
    "fires, and a line before the last says so with the runs' counts.\n";

// Bounds a device that would reboot into the update forever. The usage text spells the number out,
// so change both together.
constexpr int kMaxRuns = 8;

// What devsim boot says of a run: printed, and appended to sim/boot.log with the run's
// numbers, so that devsim report shows the same words.
struct Teller {
    std::string root;
    // The number the lines are logged under; 0 when the count of runs did not grow during the run.
    unsigned long long run = 0;
    int console = 0;
    bool quiet = false;  // --json: kept, not printed
    // Lines of all runs so far, in order. The boot loop cuts each run's share out of it by index,
    // and the last entry becomes the JSON outcome.
    std::vector<std::string> said;

    // The indexes are 2 and 3 because the hidden this pointer counts as argument 1.
    void Say(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

void Teller::Say(const char* format, ...) {
    va_list ap, again;
    va_start(ap, format);
    // The measuring call below uses up ap, so the second pass that really formats needs its own
    // copy of the argument list.
    va_copy(again, ap);
    int n = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    // One character more than the text, for the terminating null that vsnprintf writes; the resize
    // below cuts it off again. A formatting error (negative n) ends as an empty text.
    std::string text(n > 0 ? size_t(n) + 1 : 1, '\0');
    if (n > 0) std::vsnprintf(&text[0], text.size(), format, again);
    va_end(again);
    text.resize(n > 0 ? size_t(n) : 0);
    if (!quiet) std::fputs(text.c_str(), stdout);
    std::string kept;
    // One call may tell several lines, and each gets its own run and console columns: run 3 on
    // console 5 is kept as "3", a tab, "5", a tab and the line.
    for (const std::string& line : Lines(text)) {
        kept += std::to_string(run) + "\t" + std::to_string(console) + "\t" + line + "\n";
        said.push_back(line);
    }
    // Appending keeps the lines of earlier invocations. The temporary stream closes at the end of
    // the statement, so the lines are handed to the file before the next run starts.
    std::ofstream(root + kBootLog, std::ios::app | std::ios::binary) << kept;
}

using Json = nlohmann::ordered_json;

// Facts a run does not have become null instead of being left out, so every run's object has the
// same keys, and the ordered type keeps them in the order they are set here.
Json RunJson(const Run& run, unsigned long long number, int console, bool continues,
             const std::vector<std::string>& lines) {
    Json j;
    j["run"] = number;
    j["console"] = "sim/console-" + std::to_string(console) + ".log";
    // Exactly one of exit and signal is not null: a run killed by signal 9 gives a null exit and a
    // signal of 9, a normal end the reverse.
    j["exit"] = run.signal == 0 ? Json(run.exitStatus) : Json(nullptr);
    j["signal"] = run.signal != 0 ? Json(run.signal) : Json(nullptr);
    j["power_cut"] = run.powerCut.empty() ? Json(nullptr) : Json(run.powerCut);
    j["rebooted"] = run.rebooted;
    j["reboot_flag"] = run.flag == 0 ? Json(nullptr) : Json(FlagText(run.flag));
    j["led"] = run.led;
    // The library turns a braced list of pairs that start with a string into an object, here with
    // the members code and step.
    j["end"] =
        run.end.recorded ? Json({{"code", run.end.code}, {"step", run.end.step}}) : Json(nullptr);
    if (run.counted) {
        j["write_calls"] = run.calls;
        j["written"] = run.written;
        j["erase_blocks"] = run.eraseBlocks;
        j["read"] = run.read;
    } else {
        for (const char* k : {"write_calls", "written", "erase_blocks", "read"}) j[k] = nullptr;
    }
    j["continues"] = continues;
    j["lines"] = lines;
    return j;
}

}  // namespace

int devsim_boot(int argc, char** argv) {
    const char* rootArg = nullptr;
    const char* package = nullptr;
    bool factory = false;
    bool realWaits = false;
    bool json = false;
    std::string updaterArg;
    // Counting starts at 0, so argv must begin with the first argument after the command's name; a
    // program name in front would be taken as ROOT.
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            // Help wins as soon as it is met, even when ROOT or PACKAGE is still missing, but an
            // error in an earlier argument returns first.
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--updater" || a.rfind("--updater=", 0) == 0) {
            if (a == "--updater" && i + 1 >= argc) {
                std::fputs("devsim boot: --updater needs a PATH (try --help)\n", stderr);
                return 2;
            }
            // "--updater=" is 10 characters long, so "--updater=/tmp/u" leaves "/tmp/u". The
            // separate form steps i past the PATH, which is why the check above makes sure there
            // is one.
            updaterArg = a == "--updater" ? argv[++i] : a.substr(10);
            // Catches both "--updater=" with nothing after it and an empty separate argument;
            // otherwise an empty value would silently fall back to the default updater.
            if (updaterArg.empty()) {
                std::fputs("devsim boot: --updater needs a PATH (try --help)\n", stderr);
                return 2;
            }
        } else if (a == "--factory") {
            factory = true;
        } else if (a == "--real-waits") {
            realWaits = true;
        } else if (a == "--json") {
            json = true;
        } else if (a.size() > 1 && a[0] == '-') {
            // A lone "-" does not get here because of the length test; it counts as ROOT or
            // PACKAGE.
            std::fprintf(stderr, "devsim boot: unknown option '%s' (try --help)\n", a.c_str());
            return 2;
        } else if (rootArg == nullptr) {
            rootArg = argv[i];
        } else if (package == nullptr) {
            package = argv[i];
        } else {
            std::fprintf(stderr, "devsim boot: one device and one package only, not also '%s'\n",
                         argv[i]);
            return 2;
        }
    }
    if (rootArg == nullptr || package == nullptr) {
        std::fputs("devsim boot: needs ROOT and PACKAGE (try --help)\n", stderr);
        return 2;
    }
    const std::string root = DeviceRoot(rootArg);
    if (root.empty()) {
        std::fprintf(stderr,
                     "devsim boot: %s is not a simulated device (make one with devsim "
                     "create)\n",
                     rootArg);
        return 2;
    }

    // Checked here, not left to exec: behind an emulator the exec itself succeeds.
    const std::string updater = updaterArg.empty() ? UpdaterPath() : updaterArg;
    if (::access(updater.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "devsim boot: cannot start %s: %s\n", updater.c_str(),
                     std::strerror(errno));
        return 1;
    }
    // The wrapper's words come first, so with a wrapper of "emu -x" the command is emu -x UPDATER
    // 0 PACKAGE. cmd[0] is then the wrapper, and a failed start names it rather than the updater.
    std::vector<std::string> cmd = ExecWrapper();
    cmd.push_back(updater);
    cmd.push_back(factory ? "1" : "0");
    cmd.push_back(package);

    // Seconds summed over all runs of this invocation, not just the last.
    long waited = 0;
    Teller tell;
    tell.root = root;
    tell.quiet = json;
    std::vector<Run> runs;
    Json runsJson = Json::array();
    const std::vector<CutAsked> cuts = CutsAsked();
    bool cutFired = false;
    // Said once, before the line that tells how the update ended.
    auto beforeOutcome = [&]() {
        if (!realWaits && waited > 0) {
            tell.Say(
                "waits recorded in sim/events.log, not slept: %ld s (--real-waits "
                "sleeps them)\n",
                waited);
        }
        // Only the simulator's own runs count their writes; a cut no counted run could take
        // says nothing of the others.
        bool counted = false;
        for (const Run& r : runs) counted = counted || r.counted;
        if (cutFired || !counted) return;
        for (const CutAsked& c : cuts) {
            tell.Say("power cut never fired: %s=%llu, but %s\n", c.variable.c_str(), c.write,
                     CallsText(runs).c_str());
        }
    };
    // The runs, and the status the update ends with.
    auto boot = [&]() -> int {
        for (int n = 1; n <= kMaxRuns; ++n) {
            // The device starts (the first run, and each after a reboot): its kernel reads the
            // partition table in sector 0 and keeps that view until the next start.
            sim::StartDevice(root);
            // The console number and n are separate counts: n starts at 1 in each invocation,
            // while the console number counts on from earlier ones. Messages name runs by n and
            // log lines carry the console number.
            int number = NextConsole(root + "/sim");
            std::string consoleName = "sim/console-" + std::to_string(number) + ".log";
            // Must be read before the run, to be compared with the count after it. Only if the
            // count grew does the run get that number; otherwise its lines would be logged under
            // an earlier run's.
            const unsigned long long runsBefore = RunsSoFar(root);
            Run run = RunOnce(root, cmd, root + "/" + consoleName, realWaits);
            if (!run.started) {
                std::fprintf(stderr, "devsim boot: cannot start %s: %s\n", cmd[0].c_str(),
                             run.startError.c_str());
                // Kept apart from 1, which is a verdict on the update: -1 makes devsim_boot return
                // 1 without printing a JSON document, even with --json.
                return -1;
            }
            runs.push_back(run);
            cutFired = cutFired || !run.powerCut.empty();
            const unsigned long long runsAfter = RunsSoFar(root);
            tell.run = runsAfter > runsBefore ? runsAfter : 0;
            tell.console = number;
            waited += run.waited;
            // Marks where this run's lines begin in said, so it has to be taken before the first
            // Say of the run.
            const size_t saidBefore = tell.said.size();
            std::string line = "run " + std::to_string(n) + ": ";
            if (run.signal != 0) {
                line += "killed by signal " + std::to_string(run.signal);
                if (!run.powerCut.empty()) line += " (power cut " + run.powerCut + ")";
            } else {
                line += "exit " + std::to_string(run.exitStatus);
                line += run.rebooted ? ", rebooted" : ", no reboot";
                line += ", reboot flag " + FlagText(run.flag);
                if (!run.rebooted) line += ", LED " + run.led;
            }
            line += CostText(run);
            // A killed run never continues here, even with the flag at '1': a power cut ends the
            // loop, and the run is judged below.
            bool continues = run.signal == 0 && run.rebooted && run.flag == '1';
            // The last allowed run leaves these words out, since no further run follows even
            // though the device asks for one.
            if (continues && n < kMaxRuns) line += ": update continues";
            tell.Say("%s [%s]\n", line.c_str(), consoleName.c_str());
            // The run's own lines in the JSON: its summary and a failure on its way; the
            // outcome is the document's own member.
            auto keep = [&]() {
                // Copies the lines from saidBefore to the end of said, so whatever is told before
                // keep is called belongs to the run and whatever comes later does not.
                runsJson.push_back(
                    RunJson(run, tell.run, number, continues && n < kMaxRuns,
                            std::vector<std::string>(tell.said.begin() + long(saidBefore),
                                                     tell.said.end())));
            };

            if (continues) {
                // The device goes on by itself; a failure on the way is still told.
                std::string failed = Classify(root, package, run);
                if (!failed.empty()) tell.Say("run %d ended: %s\n", n, failed.c_str());
                keep();
                // On run 8 this falls through to the verdict that the update did not finish;
                // earlier runs go round again.
                if (n < kMaxRuns) continue;
                beforeOutcome();
                tell.Say(
                    "update did not finish: the device still reboots into the update after %d "
                    "runs\n",
                    kMaxRuns);
                return 1;
            }
            // Called before anything about the outcome is told, so that the waits, the cuts that
            // did not fire and the verdict stay out of the run's own lines.
            keep();
            // Has to come before the verdict, as the JSON document takes the last line told as its
            // outcome.
            beforeOutcome();
            const std::string ledNote =
                factory && run.led == "flashing 4 Hz"
                    ? "; the LED flashes fast (4 Hz): the factory update failed"
                    : "";
            // Only a kill that no power cut explains stops here. A run taken by a power cut goes
            // on to Classify.
            if (run.signal != 0 && run.powerCut.empty()) {
                tell.Say("update interrupted: run %d was killed by signal %d\n", n, run.signal);
                return 1;
            }
            // Tested before Classify, so that a run which exited without leaving its end line is
            // reported as not started rather than judged by a code and step it never recorded.
            if (run.signal == 0 && !run.end.recorded) {
                tell.Say(
                    "update not started: the updater stopped before its first line (exit %d%s)\n",
                    run.exitStatus,
                    run.exitStatus == 2 ? ": it refused its arguments, see its message above" : "");
                return 1;
            }
            // An empty text means Classify found no failure. The run still has to pass the checks
            // on its ending and on what the device holds.
            std::string failed = Classify(root, package, run);
            if (!failed.empty()) {
                // An unfinished update does not restart the device by itself: it waits for a
                // person, and the start after that runs the updater again.
                const std::string waits =
                    !run.rebooted && run.powerCut.empty() && run.flag == '1'
                        ? "; the reboot flag is set: the device waits in the update environment "
                          "(\"Update not finished!\"), and its next start runs the update again"
                        : "";
                tell.Say("%s%s%s\n", failed.c_str(), waits.c_str(), ledNote.c_str());
                return 1;
            }
            // The run reached its end: a field update ends with the reboot, a factory one with
            // the LED lit.
            bool ended = factory ? run.led == "lit" : run.rebooted && run.flag != '1';
            if (!ended) {
                tell.Say(
                    "updater ended without a reboot (exit %d, LED %s): device stays in the "
                    "update environment\n",
                    run.exitStatus, run.led.c_str());
                return 1;
            }
            std::string failure;
            // Asked last, once the run itself has passed. The returned text is used only while
            // failure stays empty; a filled failure turns the run into a failed update.
            std::string now = DeviceNow(root, package, &failure);
            if (!failure.empty()) {
                tell.Say("%s\n", failure.c_str());
                return 1;
            }
            now += SignatureNote(run);
            if (factory) {
                tell.Say(
                    "LED lit: factory update succeeded (lit steadily means success); the device "
                    "holds %s\n",
                    now.c_str());
            } else {
                const std::string led =
                    run.led == "flashing 1 Hz"
                        ? "the LED flashed slowly (1 Hz) until that reboot: a finished update, "
                          "not one still running"
                        : "LED " + run.led;
                tell.Say(
                    "update over after %d run%s: device rebooted into its system, which runs "
                    "%s; %s\n",
                    n, n == 1 ? "" : "s", now.c_str(), led.c_str());
            }
            return 0;
        }
        return 1;  // not reached: the last run always decides
    };
    const int status = boot();
    if (status < 0) return 1;
    if (json) {
        Json doc;
        doc["device"] = root;
        doc["package"] = package;
        doc["factory"] = factory;
        doc["runs"] = runsJson;
        unsigned long long calls = 0;
        for (const Run& r : runs) calls += r.calls;
        doc["write_calls"] = calls;
        Json asked = Json::array();
        for (const CutAsked& c : cuts)
            asked.push_back({{"variable", c.variable}, {"write", c.write}, {"fired", cutFired}});
        doc["power_cuts_asked"] = asked;
        // With --real-waits the waits were slept, so none count as skipped.
        doc["waits_skipped"] = realWaits ? 0 : waited;
        doc["lines"] = tell.said;
        doc["outcome"] = tell.said.empty() ? std::string() : tell.said.back();
        doc["succeeded"] = status == 0;
        doc["exit_status"] = status;
        // By default dump throws on a string that is not valid UTF-8, such as a path with odd
        // bytes; the replace handler puts a substitute character there, so the document still
        // comes out.
        std::fputs((doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n").c_str(),
                   stdout);
    }
    return status;
}

// Splits on white space only and knows no quoting, so a path with a space in it becomes two words.
// An unset or blank variable gives an empty list, and the updater then runs directly.
std::vector<std::string> ExecWrapper() {
    std::vector<std::string> out;
    const char* text = std::getenv("UPDATER_EXEC_WRAPPER");
    std::istringstream in(text != nullptr ? text : "");
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}
