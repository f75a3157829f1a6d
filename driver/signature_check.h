// The updater's signature check. It belongs to the updater program itself, built with the
// program's own list of trusted keys (UPDATER_TRUSTED_KEYS); with none built in every call
// lets the run go on as if packages were never signed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "package/module_kind.h"
#include "package/signature.h"
#include "platform/partition_table.h"

class UpdatePackageInfoGetter;

// The keys built into the program (a generated source); g_trustedKeyCount may be 0.
extern const pkgsig::PublicKey g_trustedKeys[];
extern const size_t g_trustedKeyCount;

// Checks the package before anything is written and prints one console line: 1 when the
// signature is good or no keys are built in; res::kUnsigned to res::kBadSignature when it is
// refused, and res::kPackageOpen when
// keys are built in and the package cannot be opened to be checked (a missing file, a folder:
// refused the same way).
[[nodiscard]] int CheckPackageSignature(const char* updateFile);
// Shows a refusal of CheckPackageSignature on the open panel.
void ShowSignatureRefusal(int code);

// Around each image written. Before: the section about to be written must be one the
// signature named (1, or res::kChangedDuringRun with the console line and the panel text), and the
// region writer then checks each block of it against its signed digest before writing any of it.
// After: given the writer's result, ends the check; a block that failed it (res::kChangedDuringRun)
// gets the console line and the panel text. Returns the writer's result.
[[nodiscard]] int SignatureBeforeWrite(ModuleKind kind, int32_t offset, int32_t size,
                                       int32_t version);
[[nodiscard]] int SignatureAfterWrite(int writerResult);

// The section table the run decides by, put into `reader`. With keys built in it is the view
// the check found good, never read from the file again: `stream` (the package opened for its
// images; nullptr when the caller only plans) must still be the package checked, of the checked
// length and with every section's head where the check found it, or the run ends with
// res::kChangedDuringRun (the console line and the panel text). Without keys it is the reader's
// walk of `stream`.
[[nodiscard]] int TakeSectionTable(UpdatePackageInfoGetter* reader, FILE* stream);

// A delta package (blocks left out): every block it leaves out of an image the run will write
// (`writes`, in module-kind order) must be on the memory with its signed digest, read from the
// memory itself; the main file system's where the run writes it, in `partition2` (the table the
// storage step writes, or sector 0's; none: not held). 1, or res::kBaseMissing with the console
// line and the panel text. Nothing for other packages or without keys.
[[nodiscard]] int CheckDeltaBase(const bool writes[kModuleKindCount],
                                 const ptable::Window& partition2);

// Prints the console line and shows the panel text of a package that is no longer the one
// checked; res::kChangedDuringRun.
[[nodiscard]] int PackageChanged();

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
// Whether the program was built with trusted keys.
bool KeysBuiltIn();
// What the check found good: nullptr without keys built in; with keys, the checked info, or
// an empty one (naming nothing) when no package was checked good.
const pkgsig::SignatureInfo* CheckedSignature();
