// A sourced image and its base for the tests of the writer and of the plan's count: blocks
// made from bytes the base holds elsewhere, in an order of their own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "package/signature.h"
#include "tests/package/sourced_package.h"

namespace sourced_scene {

using Bytes = std::vector<uint8_t>;
using pkgsig::SourceRange;
using sourced::kB;

inline Bytes Slice(const Bytes& b, size_t at, size_t n) {
    return Bytes(b.begin() + long(at), b.begin() + long(at + n));
}
inline void Append(Bytes& to, const Bytes& more) {
    to.insert(to.end(), more.begin(), more.end());
}
// Bytes that compress only against themselves elsewhere: a block made of them is small only
// when its frame refers to its sources.
inline Bytes Noise(size_t n, uint32_t seed) {
    Bytes b(n);
    for (uint8_t& v : b) v = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
    return b;
}

// The base: seven blocks of the region, of noise. The new image, four blocks and a short fifth,
// written 2, 0, 3, 1, 4:
//   block 0: the base's block 1 with a byte changed every 40 sectors, made against block 1's
//            place, which block 1 writes later;
//   block 1: new bytes, a frame of its own;
//   block 2: the base's block 5 (past the new image's end) moved back by 1 KiB;
//   block 3: the base's block 3 but sectors 10 to 20 (the first eight of them 4 KiB of block
//            6's place, past the new image's end), made against those 4 KiB and its own
//            sectors the update keeps but 30 to 39;
//   block 4: 100000 bytes the base holds at its place: left out.
inline sourced::Section Scene(const std::string& tag) {
    sourced::Section s;
    s.tag = tag;
    s.base = Noise(7 * kB, 3);
    Bytes b0 = Slice(s.base, kB, kB);
    for (size_t at = 0; at < kB; at += 40 * 512) b0[at + 77] ^= 0x5A;
    Bytes b2 = Slice(s.base, 5 * kB + 1024, kB - 1024);
    Append(b2, sourced::Text(1024, 11));
    Bytes b3 = Slice(s.base, 3 * kB, kB);
    std::copy(s.base.begin() + long(6 * kB), s.base.begin() + long(6 * kB + 4096),
              b3.begin() + 10 * 512);
    for (size_t j = 18; j <= 20; ++j) b3[j * 512 + 5] ^= 0x21;
    s.image = b0;
    Append(s.image, sourced::Text(kB, 9));
    Append(s.image, b2);
    Append(s.image, b3);
    Append(s.image, Slice(s.base, 4 * kB, 100000));
    s.order = {2, 0, 3, 1, 4};
    s.sources = {{{kB, kB}},
                 {},
                 {{5 * kB + 1024, kB - 1024}},
                 {{3 * kB, 10 * 512},
                  {3 * kB + 21 * 512, 9 * 512},
                  {3 * kB + 40 * 512, kB - 40 * 512},
                  {6 * kB, 4096}}};
    return s;
}

}  // namespace sourced_scene
