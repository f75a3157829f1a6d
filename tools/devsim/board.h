// devsim's board: what a real board would start from a simulated device as it is.
#pragma once

#include <string>
#include <vector>

#include "package/module_kind.h"

// What a real board would start from a device as it is: its reboot
// flag, the images its runs began and did not finish, in module-kind order, and what its
// memory holds.
struct BoardState {
    char flag = 0;  // the flag's first byte, 0 when there is none
    std::vector<ModuleKind> unfinished;
    // What the memory holds: a boot loader (any byte of its region not zero) and an info block
    // (the version block's first tag). Without either the board starts nothing at all.
    bool bootLoader = false;
    bool infoBlock = false;
};
BoardState ReadBoardState(const std::string& root);
// "the kernel", "the kernel and the logo", ...
std::string UnfinishedText(const BoardState& state);
std::string KindName(ModuleKind kind);
// "the updater again, ...", "its system", "a torn system: the kernel unfinished", "nothing: its
// boot loader is unfinished", "nothing: the memory holds no boot loader", ...; *whole: it starts
// its system with every image finished.
std::string BoardStarts(const BoardState& state, bool* whole);
