// Seeded bytes like a program's, for the delta tests' file trees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

// Words of a small seeded vocabulary, each followed by an operand, so they compress a few
// times as zstd compresses code, and no two files share long runs by chance.
inline std::vector<uint8_t> ProgramBytes(size_t n, std::mt19937& rng) {
    static std::vector<std::vector<uint8_t>> words;
    if (words.empty()) {
        std::mt19937 wr(7);
        for (int i = 0; i < 512; ++i) {
            std::vector<uint8_t> w(4 + wr() % 9);
            for (auto& c : w) c = uint8_t(wr());
            words.push_back(w);
        }
    }
    std::vector<uint8_t> b;
    b.reserve(n + 16);
    while (b.size() < n) {
        const std::vector<uint8_t>& w = words[rng() % words.size()];
        b.insert(b.end(), w.begin(), w.end());
        b.push_back(uint8_t(rng()));  // an address or an operand
    }
    b.resize(n);
    return b;
}
