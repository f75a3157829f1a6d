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
    if (!stream) return nullptr;
    // A package on a file of its own has its blocks read by position from the descriptor (the
    // check, the writer), so its stream reads only heads, lengths and the signature block, each
    // best read as asked: a buffered stream fills its buffer at every seek and every small read
    // outside it, a whole buffer of card reads for a few bytes. A stream without a descriptor is
    // read as a stream throughout, a main-file-system chunk at a time (one package stream is
    // open at a time; it may stay open to the end of the process).
    static char chunk[262144];
    if (fileno(stream) >= 0)
        std::setvbuf(stream, nullptr, _IONBF, 0);
    else
        std::setvbuf(stream, chunk, _IOFBF, sizeof chunk);
    return stream;
}
