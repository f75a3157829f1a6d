#include "driver/package_file.h"

#include <fcntl.h>

#include "platform/platform.h"

FILE* OpenPackage(const char* updateFile) {
    int folder = plat::Open(updateFile, O_RDONLY | O_DIRECTORY);
    if (folder >= 0) {
        plat::Close(folder);
        return nullptr;
    }
    FILE* stream = plat::FOpen(updateFile, "rb");
    // One package stream is open at a time; it may stay open to the end of the process.
    static char buffer[262144];
    if (stream) std::setvbuf(stream, buffer, _IOFBF, sizeof buffer);
    return stream;
}
