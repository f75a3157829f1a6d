/*
 * Holds the table that ties a module kind to its tag, compare length and heading, and finds a kind
 * by its full tag text.
 */
#include "package/module_kind.h"

#include <cstring>

// KindInfo uses the kind's value as the index, so the rows must stay in enum order.
const ModuleKindInfo kModuleKinds[kModuleKindCount] = {
    {ModuleKind::kBoot, "boot", 4, "\n\n[ Boot ]"},
    {ModuleKind::kHardInfo, "hard", 4, "\n\n[ Hard info ]"},
    {ModuleKind::kOEMInfo, "oem", 3, "\n\n[ OEM info ]"},
    {ModuleKind::kRecKernel, "rckn", 4, "\n\n[ REC Kernel  ]"},
    {ModuleKind::kRecFileSystem, "rcfs", 4, "\n\n[ REC FS  ]"},
    {ModuleKind::kKernel, "kn", 2, "\n\n[ Kernel  ]"},
    {ModuleKind::kLogo, "logo", 4, "\n\n[ LOGO  ]"},
    {ModuleKind::kFileSystem, "fs", 2, "\n\n[ FS  ]"},
};

bool KindFromName(const char* name, ModuleKind* out) {
    for (const ModuleKindInfo& k : kModuleKinds) {
        if (std::strcmp(name, k.tag) == 0) {
            *out = k.kind;
            return true;
        }
    }
    return false;
}
