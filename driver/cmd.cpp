// The shell command runner and the reboot-flag reader.
#include <fcntl.h>
#include <sys/wait.h>

#include <cstdio>

#include "driver/updater.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/results.h"

// The globals of the run. The entry point creates both objects and releases them at the
// successful end.
int32_t g_mmcblk = 0;
BuiltinInfoGetter* g_builtinInfo = nullptr;
UpdatePackageInfoGetter* g_updatePackageInfo = nullptr;

namespace {

// No shell could be started, or the shell could not start the command.
bool DidNotRun(int status) {
    if (status == -1) return true;
    return WIFEXITED(status) && WEXITSTATUS(status) == 127;
}

}  // namespace

int RunCmd(const char* command) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int status = plat::System(command);
        if (!DidNotRun(status)) return status;
        plat::Wait(1);
    }
    return res::kShellFailed;
}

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
