// The verbs of devsim, the tool that makes and inspects simulated devices.
// Each takes the arguments after the verb and returns the exit status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "package/module_kind.h"

int devsim_create(int argc, char** argv);
int devsim_boot(int argc, char** argv);
int devsim_status(int argc, char** argv);
int devsim_show(int argc, char** argv);
int devsim_report(int argc, char** argv);
int devsim_start(int argc, char** argv);
int devsim_mbr(int argc, char** argv);
int devsim_sweep(int argc, char** argv);

// A new simulated device in root (the folder is made when missing). false and a
// one-line reason in *error on failure.
struct DeviceOptions {
    uint32_t sectors = 3862528;
    int width = 600;
    int height = 800;
    int bpp = 16;
};
// The words of UPDATER_EXEC_WRAPPER (for instance an emulator and its options), put in front
// of the built programs when they are started; empty when it is unset.
std::vector<std::string> ExecWrapper();

bool CreateDevice(const std::string& root, const DeviceOptions& options, std::string* error);

// The partition-table tool writes no table for a memory of fewer sectors than this (the
// updater itself needs only BuiltinInfoGetter::kMinSectors for its raw regions).
constexpr uint32_t kTableMinSectors = 2097152;

// What a real board would start from a device as it is (tools/devsim/board.cpp): its reboot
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

// The absolute path of the simulated device that arg names (a folder holding sim/), or an
// empty string when arg names none.
std::string DeviceRoot(const char* arg);
