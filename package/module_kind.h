// The eight module kinds an update can carry, in their fixed order. This order indexes
// the package reader's section records, the version block's slots and the region table.
#pragma once

#include <cstddef>

enum class ModuleKind : int {
    kBoot = 0,
    kHardInfo = 1,
    kOEMInfo = 2,
    kRecKernel = 3,
    kRecFileSystem = 4,
    kKernel = 5,
    kLogo = 6,
    kFileSystem = 7,
};

constexpr int kModuleKindCount = 8;

struct ModuleKindInfo {
    ModuleKind kind;
    const char* tag;      // "boot", "oem", "kn", ...
    size_t tagLength;     // characters compared when reading a package, and written to a slot
    const char* heading;  // console heading of the kind's update step
};

// Indexed by the kind's value.
extern const ModuleKindInfo kModuleKinds[kModuleKindCount];

inline const ModuleKindInfo& KindInfo(ModuleKind k) {
    return kModuleKinds[static_cast<int>(k)];
}

// The kind a module tag names ("boot", "hard", "oem", "rckn", "rcfs", "kn", "logo", "fs"),
// by exact name; false for any other text.
bool KindFromName(const char* name, ModuleKind* out);
