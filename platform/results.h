// Result codes that cross modules: 1 for success, negative for failure.
#pragma once

namespace res {

constexpr int kOk = 1;
constexpr int kOpenFailed = -1;          // a device cannot be opened
constexpr int kShellFailed = -12;        // a shell command cannot be run
constexpr int kNoBuiltinMemory = -14;    // no built-in memory
constexpr int kPackageOpen = -15;        // the package cannot be opened
constexpr int kMismatch = -16;           // read-back mismatch
constexpr int kDamagedPackage = -17;     // the package is cut short or inconsistent
constexpr int kImageTooLarge = -18;      // an image does not fit its region
constexpr int kBadSectorCount = -19;     // the built-in memory's size is unusable
constexpr int kNoBuffer = -20;           // a buffer could not be obtained
constexpr int kVersionWrite = -21;       // the version block cannot be written or made durable
constexpr int kTableNotInUse = -22;      // a new partition table is written but not in use yet
constexpr int kUnsigned = -23;           // keys are built in and the package carries no signature
constexpr int kBadSignatureBlock = -24;  // the signature block is malformed
constexpr int kUnknownKey = -25;         // signed by a key that is not built in
constexpr int kBadSignature = -26;       // the package's bytes do not match its signed manifest
constexpr int kChangedDuringRun = -27;   // a block of the package differs from the verified one
constexpr int kTableWrite = -28;         // the partition table cannot be written, made durable or
                                         // read back
constexpr int kPartitionOverlap = -29;   // partition 1 or 2 lies over something else the memory
                                         // needs: nothing is written
constexpr int kBelowFloor = -30;   // keys are built in and the package's rollback level is below
                                   // the device's floor: nothing is written
constexpr int kBaseMissing = -31;  // a delta package's left-out blocks are not on the
                                   // memory: the device is not at the delta's base
constexpr int kStoredNeedsKeys = -32;  // images stored block by block (compressed, left out), on
                                       // an updater without keys
constexpr int kFlagWrite = -33;  // the reboot flag cannot be set or cleared (the shell command
                                 // fails, or the flag reads back otherwise): no image of the
                                 // main system is written after it, and the device is not
                                 // rebooted into a run that would not resume

// Not failures: the ends of a run that stops on purpose (exit status 0), carried up to the
// entry point, which alone ends the process.
constexpr int kWrongPackageStop = 2;  // another project's package, outside factory mode
constexpr int kMidwayReboot = 3;      // the first run of a two-run update is done
constexpr int kVoltageStop = 4;       // chvolt.txt on the update medium

// Not a code of a run: what the check before the storage step finds for a package of another
// project, which the run then meets at its wrong-package stop.
constexpr int kWrongPackageFound = -100;

}  // namespace res
