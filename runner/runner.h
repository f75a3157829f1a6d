// The shell command runner, below every module that runs commands (the storage step, the
// waveform hook).
#pragma once

// Runs a shell command, once more after a second when the shell cannot run it.
// The command's status (0 or more), or res::kShellFailed.
int RunCmd(const char* command);
