// The storage preparation step: rewrites the built-in memory's partition table for its
// current size and formats partition 1 when asked.
#include <cstdio>
#include <cstring>

#include "driver/updater.h"
#include "partition/mbr.h"
#include "platform/paths.h"
#include "platform/platform.h"

int MBR(int factoryMode) {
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
    mbr_main(6, argv);
    plat::Wait(1);

    // Only the flag file's existence counts; it stays, and asks again on the next run.
    if (factoryMode == 0 && !plat::Exists(paths::kFormatFlagFile)) return 1;

    char command[256] = {0};
    snprintf(command, sizeof command, cmds::kFormatPartition1, paths::kBuiltinMemory);
    if (RunCmd(command) < 0) printf("run %s error\n", command);
    return 1;
}
