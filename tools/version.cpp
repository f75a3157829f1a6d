// The version line. This file is compiled into each tool from a copy made again whenever the
// tool's code changes (tools/CMakeLists.txt), so the stamp is that of the tool's last build.
#include "tools/version.h"

#include <cstdio>

void PrintToolVersion(const char* program) {
    std::printf("%s %s (build %s.%s)\n", program, UPDATER_VERSION_TEXT, __DATE__, __TIME__);
}
