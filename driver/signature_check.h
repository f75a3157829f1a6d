// The updater's signature check, the write guards and the rollback floor. They belong to the
// updater program itself, built with the program's own list of trusted keys
// (UPDATER_TRUSTED_KEYS); with none built in every call lets the run go on as if packages were
// never signed. What the check found good is the checked view (checked_package.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "package/module_kind.h"
#include "package/signature.h"

class BuiltinInfoGetter;

// Checks the package before anything is written and prints one console line: 1 when the
// signature is good or no keys are built in; res::kUnsigned to res::kBadSignature when it is
// refused, and res::kPackageOpen when
// keys are built in and the package cannot be opened to be checked (a missing file, a folder:
// refused the same way).
[[nodiscard]] int CheckPackageSignature(const char* updateFile);
// Shows a refusal of CheckPackageSignature on the open panel.
void ShowSignatureRefusal(int code);

// Around each image written to `memory`. Before: the section about to be written must be one the
// signature named (1, or res::kChangedDuringRun with the console line and the panel text), and the
// region writer then checks each block of it against its signed digest before writing any of it.
// After: given the writer's result, ends the check; a block that failed it (res::kChangedDuringRun)
// gets the console line and the panel text. Returns the writer's result.
[[nodiscard]] int SignatureBeforeWrite(BuiltinInfoGetter* memory, ModuleKind kind, int32_t offset,
                                       int32_t size, int32_t version);
[[nodiscard]] int SignatureAfterWrite(BuiltinInfoGetter* memory, int writerResult);

// With keys built in, right after a good check: reads the device's rollback floor and refuses
// a package whose level (from the checked view) is below it, with one console line and one
// panel line: 1, res::kBelowFloor, or res::kNoBuiltinMemory when the built-in memory cannot be
// opened to read it. Without keys 1, and nothing is read.
[[nodiscard]] int CheckRollbackFloor();
// With keys built in, once the run's version block is on the memory at the end of an update
// that went well: raises the floor to the package's level, or at the floor's level writes the
// copy that does not hold it. Nothing is written when the level is below the floor. A floor the
// memory does not take prints one line; the run ends as it would, and the next run of a package of
// that level tries again.
void RaiseRollbackFloor();

// With keys built in, the console line that names them ("Trusted keys: KEYID, ..."); nothing
// without.
void PrintTrustedKeys();
