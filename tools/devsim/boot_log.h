// ROOT/sim/boot.log: what devsim boot said of each run, kept for devsim report.
//
// One line per line devsim boot prints about a run (its summary, a failure on the way,
// the waits it skipped, how the update ended): the run's number as sim/runs counts it (0
// when the start counted no run), a tab, the number N of its console file
// sim/console-N.log, a tab, the printed text. The lines of a run follow each other; the
// outcome is the last of them.
#pragma once

#include <string>
#include <vector>

constexpr char kBootLog[] = "/sim/boot.log";

struct BootLine {
    unsigned long long run = 0;
    int console = 0;
    std::string text;
};

// The lines of ROOT/sim/boot.log in order (none when it is missing); malformed lines are
// left out.
std::vector<BootLine> ReadBootLog(const std::string& root);
