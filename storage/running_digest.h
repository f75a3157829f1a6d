// The region writer's check digest, apart so that the benchmarks' yardstick does exactly
// the same work per byte.
//
// A running digest of an image: what was written chunk by chunk, and what the memory
// holds, read back in pieces of another size, must give the same value for the same
// bytes. Not a security check (a failing memory does not forge digests): a fast mix of
// 4-byte words in four pairs of lanes. Each word costs one exclusive-or with a rotated lane
// and one multiply-add (one instruction each on the board's 32-bit processor), and each
// pair's step is a one-to-one map of its 64 bits: one changed byte always changes the
// result, and bytes lost, moved or changed in several places go unseen only by a 64-bit
// chance. The result does not depend on how the bytes are split into calls.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

class RunningDigest {
public:
    void Add(const uint8_t* bytes, size_t length) {
        if (length == 0) return;  // `bytes` may then be null
        total_ += length;
        if (used_ > 0) {
            size_t take = std::min(length, sizeof pending_ - used_);
            std::memcpy(pending_ + used_, bytes, take);
            used_ += take;
            bytes += take;
            length -= take;
            if (used_ < sizeof pending_) return;
            Blocks(pending_, 1);
            used_ = 0;
        }
        const size_t blocks = length / sizeof pending_;
        Blocks(bytes, blocks);
        bytes += blocks * sizeof pending_;
        length -= blocks * sizeof pending_;
        std::memcpy(pending_, bytes, length);
        used_ = length;
    }
    uint64_t Value() const {
        // The tail as a last block padded with zeros; the count of bytes tells it apart from
        // bytes that are zeros.
        RunningDigest last = *this;
        std::memset(last.pending_ + used_, 0, sizeof pending_ - used_);
        last.Blocks(last.pending_, 1);
        uint64_t h = total_ * kMul1;
        for (int i = 0; i < 8; i += 2)
            h = Mix(h ^ (uint64_t(last.lane_[i + 1]) << 32 | last.lane_[i]));
        return h;
    }

private:
    static constexpr uint64_t kMul1 = 0x9E3779B97F4A7C15ull;
    static constexpr uint64_t kMul2 = 0xC2B2AE3D27D4EB4Full;
    static constexpr uint32_t kOdd1 = 0x9E3779B1u;
    static constexpr uint32_t kOdd2 = 0x85EBCA77u;
    static uint64_t Mix(uint64_t x) {
        x ^= x >> 31;
        x *= kMul2;
        return x ^ (x >> 29);
    }
    static uint32_t Word(const uint8_t* p) {
        uint32_t w;
        std::memcpy(&w, p, 4);  // host order on both sides: only compared
        return w;
    }
    static uint32_t Rotate(uint32_t x) { return x >> 13 | x << 19; }
    // Lanes a and b (c and d, and so on) are a pair: a takes its word and b's value, b its
    // word and a's new value. Given the words, the pair's old values follow from its new
    // ones (b's, then a's), so a difference in a pair never vanishes unless a later word
    // undoes it. Eight lanes fit the board's registers and keep four multiplies in flight.
    void Blocks(const uint8_t* p, size_t n) {
        uint32_t a = lane_[0], b = lane_[1], c = lane_[2], d = lane_[3];
        uint32_t e = lane_[4], f = lane_[5], g = lane_[6], h = lane_[7];
        for (; n > 0; --n, p += sizeof pending_) {
            a = (Word(p) ^ Rotate(a)) * kOdd1 + b;
            b = (Word(p + 4) ^ Rotate(b)) * kOdd2 + a;
            c = (Word(p + 8) ^ Rotate(c)) * kOdd1 + d;
            d = (Word(p + 12) ^ Rotate(d)) * kOdd2 + c;
            e = (Word(p + 16) ^ Rotate(e)) * kOdd1 + f;
            f = (Word(p + 20) ^ Rotate(f)) * kOdd2 + e;
            g = (Word(p + 24) ^ Rotate(g)) * kOdd1 + h;
            h = (Word(p + 28) ^ Rotate(h)) * kOdd2 + g;
        }
        const uint32_t lanes[8] = {a, b, c, d, e, f, g, h};
        std::memcpy(lane_, lanes, sizeof lane_);
    }

    uint32_t lane_[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t pending_[32] = {};
    size_t used_ = 0;
    uint64_t total_ = 0;
};
