// The region writer's check digest, apart so that the benchmarks' yardstick does exactly
// the same work per byte.
//
// A running digest of an image: what was written chunk by chunk, and what the memory
// holds, read back in pieces of another size, must give the same value for the same
// bytes. Not a security check (a failing memory does not forge digests): a fast mix of
// 8-byte words in four lanes, each step depending on all before it, so a byte changed,
// lost or moved changes the result. The result does not depend on how the bytes are
// split into calls.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

class RunningDigest {
public:
    void Add(const uint8_t* bytes, size_t length) {
        total_ += length;
        if (used_ > 0) {
            size_t take = std::min(length, sizeof pending_ - used_);
            std::memcpy(pending_ + used_, bytes, take);
            used_ += take;
            bytes += take;
            length -= take;
            if (used_ < sizeof pending_) return;
            Block(pending_);
            used_ = 0;
        }
        for (; length >= sizeof pending_; bytes += sizeof pending_, length -= sizeof pending_)
            Block(bytes);
        std::memcpy(pending_, bytes, length);
        used_ = length;
    }
    uint64_t Value() const {
        uint64_t tail[4] = {};
        std::memcpy(tail, pending_, used_);
        uint64_t h = total_ * kMul1;
        for (int i = 0; i < 4; ++i) h = Mix(h ^ Mix(lane_[i] ^ tail[i]));
        return h;
    }

private:
    static constexpr uint64_t kMul1 = 0x9E3779B97F4A7C15ull;
    static constexpr uint64_t kMul2 = 0xC2B2AE3D27D4EB4Full;
    static uint64_t Mix(uint64_t x) {
        x ^= x >> 31;
        x *= kMul2;
        return x ^ (x >> 29);
    }
    void Block(const uint8_t* block) {
        for (int i = 0; i < 4; ++i) {
            uint64_t w;
            std::memcpy(&w, block + 8 * i, 8);  // host order on both sides: only compared
            uint64_t h = (lane_[i] ^ w) * kMul1;
            lane_[i] = (h << 27 | h >> 37) + uint64_t(i + 1);
        }
    }

    uint64_t lane_[4] = {1, 2, 3, 4};
    uint8_t pending_[32] = {};
    size_t used_ = 0;
    uint64_t total_ = 0;
};
