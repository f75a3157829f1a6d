// The decompression of a stored package's blocks alone, for counting what it costs a
// processor: expands every STRIDE-th compressed block of the package (the first of them, then
// every STRIDE-th after it), ROUNDS times, through the updater's own expander; with --hash it
// expands them once and then takes the BLAKE2b-256 digest of each expanded block ROUNDS times
// (what the check of every block costs).
//
//   bench_expand PACKAGE STRIDE ROUNDS [--hash]
//
// Prints "blocks N frame_bytes F expanded_bytes E" for one round. Takes the signature block
// as it lies (no key); built for the board's processor by scripts/bench.sh --stored, which
// counts its instructions under qemu-arm with two round counts, so that the difference is the
// work of the rounds alone.
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "package/block_codec.h"

namespace {

uint32_t Le32At(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

}  // namespace

int main(int argc, char** argv) {
    const bool hash = argc == 5 && std::strcmp(argv[4], "--hash") == 0;
    if (argc != 4 && !hash) {
        std::fprintf(stderr, "usage: bench_expand PACKAGE STRIDE ROUNDS [--hash]\n");
        return 2;
    }
    if (sodium_init() < 0) return 1;
    const long stride = std::atol(argv[2]);
    const long rounds = std::atol(argv[3]);
    FILE* f = std::fopen(argv[1], "rb");
    if (f == nullptr || stride < 1 || rounds < 0) return 2;
    std::vector<uint8_t> file;
    uint8_t buffer[1 << 16];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
        file.insert(file.end(), buffer, buffer + n);
    std::fclose(f);
    // The layout of docs/package-format.md: the block at 40, its head, manifest, digests, then
    // the stored lengths; the stored blocks after the 12-byte guard.
    if (file.size() < 40 + 84) return 1;
    const size_t block = 40;
    const uint32_t count = Le32At(file, block + 28);
    const uint32_t blockSize = Le32At(file, block + 68);
    const uint32_t extension = Le32At(file, 36);
    struct Frame {
        size_t at;
        uint32_t stored, length;
    };
    std::vector<Frame> frames;
    size_t digests = 0;
    for (uint32_t i = 0; i < count; ++i)
        digests += (Le32At(file, block + 84 + 48 * i + 8) + blockSize - 1) / blockSize;
    size_t lengths = block + 84 + 48 * count + 32 * digests;
    size_t at = 40 + extension + 12;
    size_t seen = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t size = Le32At(file, block + 84 + 48 * i + 8);
        for (uint32_t from = 0; from < size; from += blockSize, lengths += 4) {
            const uint32_t length = size - from < blockSize ? size - from : blockSize;
            const uint32_t stored = Le32At(file, lengths);
            if (stored != 0 && stored != length && seen++ % size_t(stride) == 0)
                frames.push_back({at, stored, length});
            at += stored;
        }
    }
    pkgblk::Expander expander;
    std::vector<uint8_t> out(size_t(blockSize) * (hash ? frames.size() : 1));
    unsigned long long frameBytes = 0, expanded = 0;
    for (const Frame& fr : frames) {
        frameBytes += fr.stored;
        expanded += fr.length;
    }
    for (long r = 0; r < (hash ? 1 : rounds); ++r) {
        for (size_t i = 0; i < frames.size(); ++i) {
            const Frame& fr = frames[i];
            uint8_t* to = out.data() + (hash ? i * blockSize : 0);
            if (!expander.Expand(file.data() + fr.at, fr.stored, to, fr.length)) {
                std::fprintf(stderr, "bench_expand: a block does not expand\n");
                return 1;
            }
        }
    }
    uint8_t digest[32];
    for (long r = 0; hash && r < rounds; ++r) {
        for (size_t i = 0; i < frames.size(); ++i)
            crypto_generichash(digest, sizeof digest, out.data() + i * blockSize, frames[i].length,
                               nullptr, 0);
    }
    std::printf("blocks %zu frame_bytes %llu expanded_bytes %llu\n", frames.size(), frameBytes,
                expanded);
    return 0;
}
