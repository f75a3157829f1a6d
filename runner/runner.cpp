// The shell command runner.
#include "runner/runner.h"

#include <sys/wait.h>

#include "platform/platform.h"
#include "platform/results.h"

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
