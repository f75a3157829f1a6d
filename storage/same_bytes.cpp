// Runs of bytes compared 64 bytes to a test with the processor's vector unit where it has
// one (32-bit ARM, looked up once at run time), otherwise 32 bytes to a test in 8-byte
// words when both runs are 8-aligned (the writer's buffers are); the rest by memcmp.
#include "storage/same_bytes.h"

#include <cstring>

#if defined(__arm__)
#include <sys/auxv.h>
#ifndef HWCAP_NEON
#define HWCAP_NEON (1 << 12)  // the kernel's bit for the vector unit on 32-bit ARM
#endif
#pragma GCC push_options
#pragma GCC target("fpu=neon")
#include <arm_neon.h>
#endif

namespace storage {

namespace {

#if defined(__arm__)
size_t SameVectorPart(const uint8_t* a, const uint8_t* b, size_t n) {
    size_t done = 0;
    for (; done + 64 <= n; done += 64) {
        uint8x16_t d = veorq_u8(vld1q_u8(a + done), vld1q_u8(b + done));
        d = vorrq_u8(d, veorq_u8(vld1q_u8(a + done + 16), vld1q_u8(b + done + 16)));
        d = vorrq_u8(d, veorq_u8(vld1q_u8(a + done + 32), vld1q_u8(b + done + 32)));
        d = vorrq_u8(d, veorq_u8(vld1q_u8(a + done + 48), vld1q_u8(b + done + 48)));
        const uint32x2_t h = vreinterpret_u32_u8(vorr_u8(vget_low_u8(d), vget_high_u8(d)));
        if ((vget_lane_u32(h, 0) | vget_lane_u32(h, 1)) != 0) return done;
    }
    return done;
}
#pragma GCC pop_options

bool HasVectorUnit() {
    static const bool has = (getauxval(AT_HWCAP) & HWCAP_NEON) != 0;
    return has;
}
#endif

// The bytes from the start found the same, a whole number of 32-byte runs: up to the run
// that differs, or to the last whole run.
size_t SameWordPart(const uint8_t* a, const uint8_t* b, size_t n) {
    constexpr size_t kRun = 32;
    if (((reinterpret_cast<uintptr_t>(a) | reinterpret_cast<uintptr_t>(b)) & 7u) != 0) return 0;
    const auto* x = static_cast<const uint8_t*>(__builtin_assume_aligned(a, 8));
    const auto* y = static_cast<const uint8_t*>(__builtin_assume_aligned(b, 8));
    size_t done = 0;
    for (; done + kRun <= n; done += kRun) {
        uint64_t differ = 0;
        for (size_t k = 0; k < kRun; k += 8) {
            uint64_t p, q;
            std::memcpy(&p, x + done + k, 8);
            std::memcpy(&q, y + done + k, 8);
            differ |= p ^ q;
        }
        if (differ != 0) break;
    }
    return done;
}

}  // namespace

bool SameBytes(const uint8_t* a, const uint8_t* b, size_t n) {
#if defined(__arm__)
    const size_t done = HasVectorUnit() ? SameVectorPart(a, b, n) : SameWordPart(a, b, n);
#else
    const size_t done = SameWordPart(a, b, n);
#endif
    // The run that differs, if any, is found again by memcmp, with the tail.
    return done == n || std::memcmp(a + done, b + done, n - done) == 0;
}

}  // namespace storage
