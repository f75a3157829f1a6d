// Stored blocks written by hand for the tests that attack the expander: zstd frames of the
// current format and of forms the check refuses (a legacy format, a skippable frame, a
// dictionary, two frames, a window wider than a block, no content size), and a stored package
// with one block's stored bytes put in place of the signer's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "package/signature.h"
#include "tests/support/resign.h"

namespace frames {

using Bytes = std::vector<uint8_t>;

// The current magic (0xFD2FB528) and that of the v0.7 format (0xFD2FB527), little-endian.
inline Bytes Magic(bool legacy = false) {
    return {uint8_t(legacy ? 0x27 : 0x28), 0xB5, 0x2F, 0xFD};
}
inline void Put(Bytes& b, std::initializer_list<uint8_t> more) {
    b.insert(b.end(), more.begin(), more.end());
}
// A one-segment frame head naming `n` (256 to 65791) content bytes, with a dictionary id when
// `dictionary` is not 0.
inline Bytes Head(uint32_t n, uint8_t dictionary = 0) {
    Bytes b = Magic();
    b.push_back(dictionary ? 0x61 : 0x60);  // two content size bytes, one segment
    if (dictionary) b.push_back(dictionary);
    Put(b, {uint8_t((n - 256) & 0xFF), uint8_t((n - 256) >> 8)});
    return b;
}
// The last block of a frame: `n` bytes of `value` (a run-length block).
inline void RunBlock(Bytes& b, uint32_t n, uint8_t value) {
    const uint32_t h = 1u | (1u << 1) | (n << 3);
    Put(b, {uint8_t(h), uint8_t(h >> 8), uint8_t(h >> 16), value});
}

// A frame of the current format: `n` zero bytes, in 11 bytes.
inline Bytes Zeros(uint32_t n) {
    Bytes b = Head(n);
    RunBlock(b, n, 0);
    return b;
}
// The same content as a v0.7 frame: its own magic, its own block heads, an end block; the
// library decodes it when it was built with the legacy formats.
inline Bytes LegacyZeros(uint32_t n) {
    Bytes b = Magic(true);
    Put(b, {0x60, uint8_t((n - 256) & 0xFF), uint8_t((n - 256) >> 8)});
    Put(b, {uint8_t(0x80 | ((n >> 16) & 7)), uint8_t(n >> 8), uint8_t(n), 0x00});
    Put(b, {0xC0, 0x00, 0x00});
    return b;
}
// A skippable frame of four bytes, then the frame of zeros.
inline Bytes SkippableThenZeros(uint32_t n) {
    Bytes b = {0x50, 0x2A, 0x4D, 0x18, 4, 0, 0, 0, 'p', 'a', 'd', '!'};
    const Bytes z = Zeros(n);
    b.insert(b.end(), z.begin(), z.end());
    return b;
}
// The frame of zeros naming dictionary 7.
inline Bytes ZerosWithDictionary(uint32_t n) {
    Bytes b = Head(n, 7);
    RunBlock(b, n, 0);
    return b;
}
// Two frames of half the zeros each.
inline Bytes TwoFrames(uint32_t n) {
    Bytes b = Zeros(n / 2);
    const Bytes second = Zeros(n - n / 2);
    b.insert(b.end(), second.begin(), second.end());
    return b;
}
// A frame of several segments whose window is 128 MiB.
inline Bytes WideWindow(uint32_t n) {
    Bytes b = Magic();
    Put(b, {0x40, 17 << 3, uint8_t((n - 256) & 0xFF), uint8_t((n - 256) >> 8)});
    RunBlock(b, n, 0);
    return b;
}
// A frame that does not say how many bytes it holds (a 64 KiB window).
inline Bytes NoContentSize(uint32_t n) {
    Bytes b = Magic();
    Put(b, {0x00, 6 << 3});
    RunBlock(b, n, 0);
    return b;
}

// The stored package with block `index` of section `section` stored as `stored` instead: the
// stored lengths and the offsets after it moved, the block signed again by `key`. With
// `signAsStored` its stored bytes' digest is that of `stored` (a signer that wrote them),
// else the signer's own is kept (a card that holds other bytes than were signed).
inline Bytes WithStoredBlock(const Bytes& package, int32_t section, int64_t index,
                             const Bytes& stored, bool signAsStored, const pkgsig::SecretKey& key) {
    Bytes copy = package;
    FILE* f = fmemopen(copy.data(), copy.size(), "rb");
    pkgsig::SignatureInfo info;
    const int rc = pkgsig::ReadSignatureBlock(f, &info);
    std::fclose(f);
    if (rc != 1) return {};
    uint32_t length = 0;
    int64_t at = 0;
    if (!pkgsig::StoredBlock(info, &info.sections[section], index, &length, &at)) return {};
    size_t k = size_t(index);  // over all sections
    for (int32_t i = 0; i < section; ++i)
        k += size_t(pkgsig::BlockCount(info.sections[i].size.i32(), info.blockSize));
    const int64_t delta = int64_t(stored.size()) - int64_t(length);
    Bytes out(package.begin(), package.begin() + at);
    out.insert(out.end(), stored.begin(), stored.end());
    out.insert(out.end(), package.begin() + at + length, package.end());
    const uint32_t total = uint32_t(int64_t(resign::Le32At(out, 40 + 24)) + delta);
    for (int b = 0; b < 4; ++b) out[40 + 24 + b] = uint8_t(total >> (8 * b));
    return resign::Resign(
        out,
        [&](resign::Parts& p) {
            p.stored[k] = uint32_t(stored.size());
            if (signAsStored) {
                uint8_t d[pkgsig::kDigestSize];
                pkgsig::StoredDigestOf(stored.data(), stored.size(), d);
                std::copy(d, d + sizeof d, p.storedDigests.begin() + long(32 * k));
            }
            for (size_t i = size_t(section) + 1; i < p.entries.size(); ++i)
                p.entries[i].dataOffset.set(
                    uint32_t(int64_t(p.entries[i].dataOffset.u32()) + delta));
        },
        key);
}

}  // namespace frames
