// The globals of the run and the reboot-flag reader.
#include <fcntl.h>

#include <cstdio>

#include "driver/updater.h"
#include "platform/paths.h"
#include "platform/platform.h"

// The entry point creates both objects and releases them at the successful end.
BuiltinInfoGetter* g_builtinInfo = nullptr;
UpdatePackageInfoGetter* g_updatePackageInfo = nullptr;

int HasReboot() {
    char flag = 0;
    int fd = plat::Open(paths::kRebootFlag, O_RDONLY);
    if (fd >= 0) {
        if (plat::Read(fd, &flag, 1) != 1) flag = 0;
        plat::Close(fd);
    }
    printf("reboot flag = %c \n", flag);
    return flag == '1' ? 1 : 0;
}
