// devsim sweep's points and their outcomes, shared by the sweep's runner (sweep.cpp) and
// its printed, JSON and HTML forms (sweep_page.cpp).
#pragma once

#include <string>
#include <vector>

namespace sweep {

// What a point ends as, from the device powered on again with no one at hand.
enum class Outcome {
    kResumed,      // the reboot flag set: the start-up's run installed the package
    kByPerson,     // the start-up's run stopped; the update run again by a person installed it
    kOldSystem,    // the flag clear: the board starts its system; a person's run installed it
    kNothing,      // the boot loader unfinished: the board starts nothing
    kStranded,     // a torn system started, or the package can no longer be installed
    kNotCut,       // the cut asked for never happened (the count of write calls was wrong)
    kUnsupported,  // the updater ignores this kind of cut
};
constexpr int kOutcomeCount = 7;
const char* OutcomeId(Outcome o);    // "resumed", "person", ...
const char* OutcomeText(Outcome o);  // "resumed by itself", ...
// The outcomes that make the sweep fail.
bool Bad(Outcome o);
// The outcomes whose device copy and run page are kept.
bool Kept(Outcome o);

struct Point {
    int model = 0;                 // index into Sweep::models
    int cut = 0;                   // index into Sweep::cuts
    unsigned long long write = 0;  // the update's write call, counted over all its runs
    int run = 0;                   // the run it falls in (1 first)
    unsigned long long call = 0;   // the call within that run, as the simulator counts it
    Outcome outcome = Outcome::kNotCut;
    std::string starts;  // what the board starts after the cut
    std::string detail;  // the last line of the run that decided, when it did not end well
    std::string kept;    // the kept device folder, relative to the report's folder
};

struct Sweep {
    std::string device, package, updater;
    bool factory = false;
    std::vector<unsigned long long> runCalls;  // write calls of each run of the uncut update
    std::vector<std::string> models;           // "durable", "volatile"
    std::vector<std::string> cuts;             // "torn", "after", "garble"
    std::vector<std::string> cutTexts;         // what each kind of cut does, for a person
    std::vector<Point> points;                 // by model, then kind, then write
    unsigned long long Writes() const;
};

// The table of points by outcome, for a terminal.
std::string TextTable(const Sweep& s);
std::string Json(const Sweep& s);
std::string Page(const Sweep& s);

}  // namespace sweep
