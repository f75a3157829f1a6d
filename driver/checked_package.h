// The checked view of the package: what the signature check read from the package and found
// good, kept for the rest of the run. The update sequence decides by its section table, the
// write guards and the waveform hook hand on only what it names, the rollback check takes its
// level, and a delta's check of its base leaves its memo here. Without keys built in there is
// no view, and the run reads the package itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "package/module_kind.h"
#include "package/signature.h"
#include "platform/partition_table.h"

class BuiltinInfoGetter;
class UpdatePackageInfoGetter;

// The keys built into the program (a generated source); g_trustedKeyCount may be 0.
extern const pkgsig::PublicKey g_trustedKeys[];
extern const size_t g_trustedKeyCount;

// Whether the program was built with trusted keys.
bool KeysBuiltIn();
// What the check found good: nullptr without keys built in; with keys, the checked info, or
// an empty one (naming nothing) when no package was checked good.
const pkgsig::SignatureInfo* CheckedSignature();

// For the check itself: BeginCheck forgets the view (and the delta base memo) and gives the
// place to read the signed block into; CheckedGood makes what was read there the view.
pkgsig::SignatureInfo* BeginCheck();
void CheckedGood();

// The section table the run decides by, put into `reader`. With keys built in it is the view
// the check found good, never read from the file again: `stream` (the package opened for its
// images; nullptr when the caller only plans) must still be the package checked, of the checked
// length and with every section's head where the check found it, or the run ends with
// res::kChangedDuringRun (the console line and the panel text). Without keys it is the reader's
// walk of `stream`.
[[nodiscard]] int TakeSectionTable(UpdatePackageInfoGetter* reader, FILE* stream);

// A delta package (blocks left out): every block it leaves out of an image the run will write
// (`writes`, in module-kind order) must be on `memory` with its signed digest, read from the
// memory itself; the main file system's where the run writes it, in `partition2` (the table the
// storage step writes, or sector 0's; none: not held). A package whose blocks are made from the
// device's bytes: every block of those images finds its kept sectors and its sources there (or
// is there whole already), read the same way. 1, or res::kBaseMissing with the console line and
// the panel text. Nothing for other packages or without keys.
[[nodiscard]] int CheckDeltaBase(BuiltinInfoGetter* memory, const bool writes[kModuleKindCount],
                                 const ptable::Window& partition2);
// The memo of that check: true, with the running digest of the bytes it found signed, when it
// read block `index` of the checked section `entry` from the memory whole (a left-out block, or
// one a run cut short already wrote).
bool DeltaBaseDigest(const pkgsig::ManifestEntry* entry, int64_t index, uint64_t* digest);

// Prints the console line and shows the panel text of a package that is no longer the one
// checked; res::kChangedDuringRun.
[[nodiscard]] int PackageChanged();
