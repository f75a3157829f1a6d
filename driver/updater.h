// The update driver: entry point, update sequence, waveform hook. The command runner is a
// module of its own (runner/runner.h) and the sector count g_mmcblk belongs to the storage
// step (partition/mbr.h), so the modules below the driver never reach up to it.
#pragma once

#include <cstdint>
#include <cstdio>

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

// The whole run; main() returns what this returns. Every end of a run comes back here, and
// only here is the process ended.
int updater_main(int argc, char** argv);

// The step the run is in, for the record of how it ended: "start", "storage", "package", a
// kind's tag, "versions", "end".
extern const char* g_runStep;

// One update from one package: 1, a negative code, or res::kWrongPackageStop or
// res::kMidwayReboot (the entry point then takes that stop's end). refused: the package was
// found unusable before the storage step, which did not run; the sequence only reads it and
// says why (no waveform hook), and whatever it now reads, writes nothing.
[[nodiscard]] int Update(int factoryMode, const char* updateFile, bool refused);

// Whether the package can be used at all, without a word and without writing anything,
// planned as this run will plan it (the recorded info block, the mode): res::kOk,
// res::kPackageOpen, res::kDamagedPackage, res::kImageTooLarge, res::kStoredNeedsKeys,
// res::kBaseMissing, res::kNoBuffer or res::kWrongPackageFound
// (the run will stop at the wrong-package stop). *endsNow: the run ends with this code before
// the storage step, writing nothing: a delta whose base the memory lacks (res::kBaseMissing,
// res::kNoBuffer), or a two-run update whose second run would stop (res::kBaseMissing,
// res::kWrongPackageStop, or res::kImageTooLarge for a main file system partition 2 will not
// take), each with its console and panel line (the wrong-package stop's are the run's end).
[[nodiscard]] int CheckPackageFile(const char* updateFile, int factoryMode, bool* endsNow);

// The reboot flag: read once at the start of a run (silently), set and cleared by the run
// through the shell's echo commands, and what the run last left it at: a set flag means an
// update that is not finished, and every start of the device runs the updater again.
// SetRebootFlag checks the command's status and reads the flag back from its file (where it
// can be read): true when both say the flag is now as asked; RebootFlagSet is then what the
// file holds.
void ReadRebootFlag();
[[nodiscard]] bool SetRebootFlag(bool set);
bool RebootFlagSet();

// Hands the waveform files named in the update medium's wfconf.ini to update-wf.
void RunWaveformHook();

// 1 when the reboot flag is set, 0 otherwise.
int HasReboot();
