// Result codes that cross modules: 1 for success, negative for failure.
#pragma once

namespace res {

constexpr int kOk = 1;
constexpr int kOpenFailed = -1;        // a device cannot be opened
constexpr int kShellFailed = -12;      // a shell command cannot be run
constexpr int kNoBuiltinMemory = -14;  // no built-in memory
constexpr int kPackageOpen = -15;      // the package cannot be opened
constexpr int kMismatch = -16;         // read-back mismatch
constexpr int kDamagedPackage = -17;   // the package is cut short or inconsistent
constexpr int kImageTooLarge = -18;    // an image does not fit its region
constexpr int kBadSectorCount = -19;   // the built-in memory's size is unusable
constexpr int kNoBuffer = -20;         // a buffer could not be obtained

}  // namespace res
