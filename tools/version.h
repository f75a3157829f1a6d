// The version line of the host tools (--version): the program, the version and the build
// stamp, in the form the updater's --version gives.
#pragma once

void PrintToolVersion(const char* program);
