// A sourced image and its base for the tests of the writer and of the plan's count: blocks
// made from bytes the base holds elsewhere, in an order of their own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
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

// A drawn scene of `blocks` blocks (the last one short), written in a drawn order, over a base
// of two blocks more. Each block is drawn as one of: left out (the base's own bytes at its
// place), new bytes of its own, the base's bytes at its place with a few sectors changed (made
// against the sectors it keeps), or pieces of the base from elsewhere, some with a byte changed,
// taken only where no block before it in the order writes: the places of the blocks after it,
// of left-out ones, past the image's end, and its own sectors that stay.
inline sourced::Section Drawn(const std::string& tag, uint32_t seed, size_t blocks) {
    std::mt19937 rng(seed);
    auto draw = [&](size_t n) { return size_t(rng() % n); };
    sourced::Section s;
    s.tag = tag;
    s.base = Noise((blocks + 2) * kB, seed);
    const size_t size = (blocks - 1) * kB + 512 * (1 + draw(511)) - draw(300);
    s.order.resize(blocks);
    std::iota(s.order.begin(), s.order.end(), 0u);
    std::shuffle(s.order.begin(), s.order.end(), rng);
    std::vector<size_t> position(blocks);
    for (size_t k = 0; k < blocks; ++k) position[s.order[k]] = k;
    enum Kind { kLeftOut, kFresh, kPatched, kMoved };
    std::vector<Kind> kinds(blocks);
    for (Kind& k : kinds) k = Kind(draw(4));
    s.image.assign(size, 0);
    s.sources.assign(blocks, {});
    for (size_t b = 0; b < blocks; ++b) {
        const size_t at = b * kB, n = std::min<size_t>(kB, size - at);
        uint8_t* out = s.image.data() + at;
        std::vector<SourceRange>& ranges = s.sources[b];
        if (kinds[b] == kLeftOut) {
            std::copy(s.base.begin() + long(at), s.base.begin() + long(at + n), out);
        } else if (kinds[b] == kFresh) {
            const Bytes fresh = sourced::Text(n, seed + uint32_t(b));
            std::copy(fresh.begin(), fresh.end(), out);
        } else if (kinds[b] == kPatched) {
            std::copy(s.base.begin() + long(at), s.base.begin() + long(at + n), out);
            std::vector<bool> changed((n + 511) / 512, false);
            for (int i = 0; i < 1 + int(draw(6)); ++i) {
                const size_t j = draw(changed.size());
                changed[j] = true;
                out[j * 512 + draw(std::min<size_t>(512, n - j * 512))] ^= 0x5A;
            }
            // Its sources: the runs of sectors it keeps.
            for (size_t j = 0; j < changed.size();) {
                if (changed[j]) {
                    ++j;
                    continue;
                }
                size_t e = j;
                while (e < changed.size() && !changed[e]) ++e;
                ranges.push_back({at + j * 512, uint32_t(std::min(e * 512, n) - j * 512)});
                j = e;
            }
        } else {
            // Where it may take from: whole places no block before it writes.
            std::vector<size_t> places;
            for (size_t p = 0; p < blocks + 2; ++p) {
                const bool after = p < blocks && position[p] > position[b];
                const bool kept = p < blocks && kinds[p] == kLeftOut;
                if (after || kept || p * kB >= size) places.push_back(p);
            }
            for (size_t done = 0; done < n;) {
                const size_t piece = std::min(n - done, 512 * (1 + draw(160)) + draw(512));
                if (places.empty()) {
                    const Bytes fresh = sourced::Text(piece, seed + uint32_t(done));
                    std::copy(fresh.begin(), fresh.end(), out + done);
                } else {
                    const size_t p = places[draw(places.size())];
                    const size_t room = std::min<size_t>(kB, s.base.size() - p * kB);
                    const size_t len = std::min(piece, room);
                    const size_t from = p * kB + draw(room - len + 1);
                    std::copy(s.base.begin() + long(from), s.base.begin() + long(from + len),
                              out + done);
                    if (draw(3) == 0) out[done + draw(len)] ^= 0x11;
                    ranges.push_back({from, uint32_t(len)});
                    done += len;
                    continue;
                }
                done += piece;
            }
            if (ranges.size() > 64) ranges.clear(), kinds[b] = kFresh;
        }
    }
    return s;
}

}  // namespace sourced_scene
