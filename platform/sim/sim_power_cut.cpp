// Power cuts of the simulated built-in memory: the power goes during a write call or after
// it (UPDATER_SIM_POWER_CUT, _AFTER, _GARBLE; the calls are counted in sim_memory.cpp).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/sim/events.h"
#include "platform/sim/sim_internal.h"

using namespace simdev;

namespace {

// The filler of a garbled sector: a fixed pseudo-random sequence seeded by the write call,
// so a run cut at the same call garbles the same way.
uint64_t NextFiller(uint64_t* state) {
    uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

}  // namespace

namespace simdev {

[[noreturn]] void PowerDown(int imageFd, uint64_t tornAt, uint64_t tornLength) {
    LoseVolatileWrites(imageFd, tornAt, tornLength);
    EndAccount();
    std::fflush(stdout);
    ::raise(SIGKILL);
    ::_exit(137);
}

void GarbleWrite(int imageFd, const void* buf, uint64_t at, uint64_t n, uint64_t call,
                 uint64_t* from, uint64_t* to) {
    *from = *to = 0;
    struct stat st;
    if (n == 0 || ::fstat(imageFd, &st) != 0) return;
    const uint64_t grain = g.s.garbleEraseBlock ? simev::kEraseBlock : kSector;
    const uint64_t end = std::min<uint64_t>((at + n + grain - 1) / grain * grain, st.st_size);
    uint64_t state = call;
    uint8_t old[kSector], fill[kSector];
    for (uint64_t s = at / grain * grain; s + kSector <= end; s += kSector) {
        std::memset(old, 0, sizeof old);
        if (PreadAll(imageFd, old, kSector, s) < 0) continue;
        for (size_t i = 0; i < kSector; i += 8) {
            const uint64_t v = NextFiller(&state);
            std::memcpy(fill + i, &v, 8);
        }
        // Neither the old bytes nor the new: a filler that matched either (it never does
        // in practice) is changed in its first byte until it matches neither.
        uint64_t inRange, inSector, len;
        const bool written = Overlap(s / kSector, at, n, &inRange, &inSector, &len);
        for (int tries = 0; tries < 3; ++tries) {
            const bool likeOld = std::memcmp(fill, old, kSector) == 0;
            const bool likeNew =
                written && len == kSector &&
                std::memcmp(fill, static_cast<const char*>(buf) + inRange, kSector) == 0;
            if (!likeOld && !likeNew) break;
            fill[0] = uint8_t(fill[0] + 1);
        }
        WriteAll(imageFd, fill, kSector, s);
    }
    *from = at / grain * grain;
    *to = end > *from ? end : *from;
}

}  // namespace simdev
