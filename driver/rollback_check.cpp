// The keyed updater's rollback floor: a package below the highest level the device has
// installed is refused before anything is written, and the floor rises only at the end of an
// update that went well.
#include <cstdio>

#include "display/eink.h"
#include "driver/checked_package.h"
#include "driver/signature_check.h"
#include "platform/results.h"
#include "storage/rollback_floor.h"

namespace {

// The copies as this run read them before it wrote anything: nothing but the raise writes
// their sectors.
RollbackFloor g_floor;

uint32_t PackageLevel() {
    const pkgsig::SignatureInfo* checked = CheckedSignature();
    return checked != nullptr ? checked->level : 0;
}

}  // namespace

int CheckRollbackFloor() {
    if (!KeysBuiltIn()) return res::kOk;
    if (g_floor.Read() < 0) return res::kNoBuiltinMemory;
    const uint32_t level = PackageLevel();
    if (level >= g_floor.Floor()) return res::kOk;
    std::printf("Package refused: its rollback level %u is below the device's floor %u.\n", level,
                g_floor.Floor());
    epd_display("Error: Package below the rollback floor!\n");
    return res::kBelowFloor;
}

void RaiseRollbackFloor() {
    if (!KeysBuiltIn()) return;
    const uint32_t level = PackageLevel();
    if (level < g_floor.Floor()) return;
    // The images and versions are in: the update stands. Only older packages stay installable
    // until a later update raises the floor. At the floor's own level a copy that does not hold
    // it is put right, so that both copies agree after every finished update.
    if (g_floor.Raise(level) < 0)
        std::printf("Rollback floor not raised to %u: the memory did not keep it.\n", level);
}
