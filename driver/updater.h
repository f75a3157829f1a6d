// The update driver: entry point, update sequence, waveform hook. The command runner is a
// module of its own (runner/runner.h) and the sector count g_mmcblk belongs to the storage
// step (partition/mbr.h), so the modules below the driver never reach up to it.
#pragma once

#include <cstdint>

#include "partition/mbr.h"
#include "runner/runner.h"

class BuiltinInfoGetter;
class UpdatePackageInfoGetter;

extern BuiltinInfoGetter* g_builtinInfo;
extern UpdatePackageInfoGetter* g_updatePackageInfo;

// The build stamp, the updater's version as shown to the user: the build date
// ("Mmm dd yyyy") and time ("hh:mm:ss"). Defined by the updater program itself, so that
// every build of the program fixes it anew.
extern const char g_buildDate[];
extern const char g_buildTime[];
// The version of the build (UPDATER_VERSION), shown by --version only.
extern const char g_version[];

// The whole run; main() returns what this returns.
int updater_main(int argc, char** argv);

// One update from one package: 1, or a negative code. Does not return at the stops.
int Update(int factoryMode, const char* updateFile);

// Whether the package can be used at all, without a word and without writing anything,
// planned as this run will plan it (the recorded info block, the mode): 1, -15 (cannot be
// opened), -17 (damaged), -18 (an image larger than its region) or res::kWrongPackageFound
// (the run will stop at the wrong-package stop).
int CheckPackageFile(const char* updateFile, int factoryMode);

// Hands the waveform files named in the update medium's wfconf.ini to update-wf.
void RunWaveformHook();

// 1 when the reboot flag is set, 0 otherwise.
int HasReboot();
