// The storage preparation step: rewrites the built-in memory's partition table for its
// current size and formats partition 1 when asked.
#include <cstdio>
#include <cstring>

#include "partition/mbr.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/results.h"
#include "runner/runner.h"

int32_t g_mmcblk = 0;

namespace {

// Why partition 1 is left as it is, for a package that cannot be used; nullptr to format.
const char* FormatWithheld(int packageCheck) {
    switch (packageCheck) {
        case res::kPackageOpen:
            return "the package cannot be opened.";
        case res::kDamagedPackage:
            return "the package is damaged.";
        case res::kImageTooLarge:
            return "an image does not fit its region.";
        case res::kWrongPackageFound:
            return "the package is for another project.";
        default:
            return nullptr;
    }
}

}  // namespace

int MBR(int factoryMode, int packageCheck) {
    char count[256] = {0};
    snprintf(count, sizeof count, "%d", g_mmcblk);

    // The tool's parser may reorder its vector, so it gets writable copies.
    char name[] = "mbr";
    char fileOption[] = "-f";
    char device[sizeof paths::kBuiltinMemory];
    std::memcpy(device, paths::kBuiltinMemory, sizeof device);
    char sizeOption[] = "-s";
    char writeOption[] = "-w";
    char* argv[] = {name, fileOption, device, sizeOption, count, writeOption, nullptr};

    // No line end: the tool's first message continues this line.
    printf("%s %s %s %s %s %s", argv[0], argv[1], argv[2], argv[3], argv[4], argv[5]);
    MbrWriteReport report;
    mbr_main(6, argv, &report);
    // A refused re-read leaves the kernel with the table it read at start. Harmless when
    // the table is the same; otherwise partition 2 as the kernel knows it is not where the
    // new table puts it, and only a restart makes the kernel read the new one.
    const bool notInUse = report.wrote && report.rereadFailed && report.tableChanged;
    if (report.writeFailed) {
        // The memory may hold no table at all now; writing a partition would be writing into
        // whatever the kernel still believes is there.
        puts("The partition table could not be written to the memory: nothing more is written.");
        return res::kTableWrite;
    }
    if (notInUse)
        puts("The new partition table is not in use yet: the device must restart.");
    else if (report.wrote && report.rereadFailed)
        puts("The partition table could not be re-read; it is unchanged, the update goes on.");
    plat::Wait(1);
    if (notInUse) return res::kTableNotInUse;

    // Only the flag file's existence counts; it stays, and asks again on the next run.
    if (factoryMode == 0 && !plat::Exists(paths::kFormatFlagFile)) return 1;
    // The reader's documents are not wiped for a package that will be refused anyway.
    if (const char* why = FormatWithheld(packageCheck)) {
        printf("Partition 1 is not formatted: %s\n", why);
        return 1;
    }

    char command[256] = {0};
    snprintf(command, sizeof command, cmds::kFormatPartition1, paths::kBuiltinMemory);
    if (RunCmd(command) < 0) printf("run %s error\n", command);
    return 1;
}
