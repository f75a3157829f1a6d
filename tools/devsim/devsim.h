// The verbs of devsim, the tool that makes and inspects simulated devices.
// Each takes the arguments after the verb and returns the exit status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "package/module_kind.h"
#include "tools/devsim/board.h"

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

// The absolute path of the simulated device that arg names (a folder holding sim/), or an
// empty string when arg names none.
std::string DeviceRoot(const char* arg);
