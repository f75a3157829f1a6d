// The writer's running digest: the same bytes give the same value however they are split
// into calls, and what a failing memory does to them changes it.
#include "storage/running_digest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

uint64_t DigestOf(const std::vector<uint8_t>& bytes) {
    RunningDigest d;
    d.Add(bytes.data(), bytes.size());
    return d.Value();
}

std::vector<uint8_t> Seeded(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(size);
    for (uint8_t& b : v) b = uint8_t(rng());
    return v;
}

// The writer digests whole units; the read-back digests windows of another size; the last
// piece of each is any length.
TEST(RunningDigest, TheValueDoesNotDependOnTheSplit) {
    const std::vector<uint8_t> bytes = Seeded(4133, 1);
    const uint64_t whole = DigestOf(bytes);
    const std::vector<std::vector<size_t>> splits = {{1},     {31, 1},        {32},  {33},
                                                     {3, 29}, {7, 9, 16, 65}, {512}, {4096, 1}};
    for (const std::vector<size_t>& pieces : splits) {
        RunningDigest d;
        size_t at = 0;
        for (size_t i = 0; at < bytes.size(); ++i) {
            const size_t n = std::min(pieces[i % pieces.size()], bytes.size() - at);
            d.Add(bytes.data() + at, n);
            at += n;
        }
        EXPECT_EQ(d.Value(), whole) << "pieces of " << pieces[0] << "...";
    }
    // Every length around the block and tail boundaries, byte by byte against whole.
    for (size_t size = 0; size <= 70; ++size) {
        const std::vector<uint8_t> some(bytes.begin(), bytes.begin() + long(size));
        RunningDigest d;
        for (uint8_t b : some) d.Add(&b, 1);
        EXPECT_EQ(d.Value(), DigestOf(some)) << size << " bytes";
    }
}

// What a failing memory gives back instead of 16 sectors it was given.
TEST(RunningDigest, WhatAFailingMemoryDoesChangesIt) {
    constexpr size_t kSector = 512;
    const std::vector<uint8_t> image = Seeded(16 * kSector + 20, 2);
    const std::vector<uint8_t> older = Seeded(image.size(), 3);
    const uint64_t want = DigestOf(image);
    using Fault = std::function<void(std::vector<uint8_t>&)>;
    const std::pair<const char*, Fault> faults[] = {
        {"a sector left erased", [](auto& v) { std::fill_n(v.begin() + 3 * kSector, kSector, 0); }},
        {"a sector left as it was",
         [&](auto& v) {
             std::copy_n(older.begin() + 5 * kSector, kSector, v.begin() + 5 * kSector);
         }},
        {"two sectors swapped",
         [](auto& v) {
             std::swap_ranges(v.begin() + 2 * kSector, v.begin() + 3 * kSector,
                              v.begin() + 9 * kSector);
         }},
        {"a sector written twice",
         [](auto& v) { std::copy_n(v.begin() + 6 * kSector, kSector, v.begin() + 7 * kSector); }},
        {"two words of a block swapped",
         [](auto& v) { std::swap_ranges(v.begin() + 64, v.begin() + 68, v.begin() + 68); }},
        {"two blocks swapped",
         [](auto& v) { std::swap_ranges(v.begin() + 64, v.begin() + 96, v.begin() + 96); }},
        {"every byte one later",
         [](auto& v) {
             v.insert(v.begin(), 0);
             v.pop_back();
         }},
        {"the last byte lost", [](auto& v) { v.pop_back(); }},
        {"a zero more at the end", [](auto& v) { v.push_back(0); }},
        {"one byte up, another down",
         [](auto& v) {
             ++v[100];
             --v[200];
         }},
        {"one bit in two words of a lane",
         [](auto& v) {
             v[0] ^= 1;
             v[32] ^= 1;
         }},
        {"one bit in both words of a pair",
         [](auto& v) {
             v[8] ^= 0x80;
             v[12] ^= 0x80;
         }},
        {"the tail's last byte", [](auto& v) { v.back() ^= 0x40; }},
        {"a stuck bit in every word of a sector",
         [](auto& v) {
             for (size_t i = 10 * kSector; i < 11 * kSector; i += 4) v[i] |= 0x10;
         }},
    };
    for (const auto& [what, fault] : faults) {
        std::vector<uint8_t> got = image;
        fault(got);
        ASSERT_NE(got, image) << what;
        EXPECT_NE(DigestOf(got), want) << what;
    }
    // Every single bit of the first blocks and of the tail.
    for (size_t at : {size_t(0), size_t(1), size_t(7), size_t(31), size_t(32), size_t(95),
                      image.size() - 20, image.size() - 1}) {
        for (int bit = 0; bit < 8; ++bit) {
            std::vector<uint8_t> got = image;
            got[at] = uint8_t(got[at] ^ (1u << bit));
            EXPECT_NE(DigestOf(got), want) << "byte " << at << " bit " << bit;
        }
    }
    // Zeros of different lengths: the padding of the tail is not taken for bytes.
    EXPECT_NE(DigestOf(std::vector<uint8_t>(32)), DigestOf(std::vector<uint8_t>(33)));
    EXPECT_NE(DigestOf(std::vector<uint8_t>(0)), DigestOf(std::vector<uint8_t>(1)));
}

// Changes in many places at random, seeded: none goes unseen.
TEST(RunningDigest, ChangesInSeveralPlacesAreSeen) {
    const std::vector<uint8_t> image = Seeded(8192, 4);
    const uint64_t want = DigestOf(image);
    std::mt19937 rng(5);
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint8_t> got = image;
        const int changes = 2 + round % 4;
        for (int c = 0; c < changes; ++c) got[rng() % got.size()] ^= uint8_t(1 + rng() % 255);
        if (got == image) continue;
        ASSERT_NE(DigestOf(got), want) << "round " << round;
    }
}

}  // namespace
