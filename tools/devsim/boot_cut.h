// devsim boot and power cuts: the cuts the environment asks for, and what a run that one
// took leaves the device to start.
#pragma once

#include <string>
#include <vector>

#include "tools/devsim/boot_run.h"

namespace devboot {

// A power cut the environment asks for: which variable, its write number and how the runs'
// events name it.
struct CutAsked {
    std::string variable;
    unsigned long long write = 0;
};
// The cuts asked for in the environment, in the order the variables are read.
std::vector<CutAsked> CutsAsked();
// "the run made 12 write calls", "run 1 made 8 write calls and run 2 made 12": each run counts
// its writes from 1, so a cut at K falls in the first run that makes K.
std::string CallsText(const std::vector<Run>& runs);
// The verdict of a run a power cut took: the step it was in, the images it left unfinished,
// the reboot flag, and what a real board starts now.
std::string CutVerdict(const std::string& root, const Run& run);

}  // namespace devboot
