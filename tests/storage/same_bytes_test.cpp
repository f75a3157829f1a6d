// The writer's compare of what it wrote with the read-back: the same answer as memcmp for
// every length, alignment and place of a difference around its runs of 32 and 64 bytes
// (the vector path under the ARM suite, the word path on the host).
#include "storage/same_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

TEST(SameBytes, AnswersAsMemcmpDoes) {
    std::mt19937 rng(7);
    std::vector<uint8_t> base(4200 + 16);
    for (uint8_t& b : base) b = uint8_t(rng());
    alignas(16) static uint8_t a[4300], b[4300];
    for (size_t n : {0, 1, 7, 8, 31, 32, 33, 63, 64, 65, 127, 128, 129, 4096, 4099}) {
        for (size_t offA : {0, 1, 4, 8}) {
            for (size_t offB : {0, 8, 3}) {
                std::memcpy(a + offA, base.data(), n);
                std::memcpy(b + offB, base.data(), n);
                EXPECT_TRUE(storage::SameBytes(a + offA, b + offB, n)) << n << " " << offA << offB;
                for (size_t at :
                     {size_t(0), size_t(31), size_t(32), size_t(63), size_t(64), n / 2, n - 1}) {
                    if (at >= n) continue;
                    for (uint8_t flip : {uint8_t(0x01), uint8_t(0x80)}) {
                        b[offB + at] = uint8_t(b[offB + at] ^ flip);
                        EXPECT_FALSE(storage::SameBytes(a + offA, b + offB, n))
                            << n << " bytes, " << offA << "/" << offB << ", at " << at;
                        b[offB + at] = uint8_t(b[offB + at] ^ flip);
                    }
                }
            }
        }
    }
}

}  // namespace
