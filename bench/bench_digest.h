// The running digest the yardstick keeps of what it wrote and of what the medium returns.
// It stands for the region writer's own; the benchmark measures the digest's share apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace bench {

// 64-bit FNV-1a over 8-byte words (bytes for a tail): cheap, and any changed byte changes it.
class Digest {
public:
    void Update(const uint8_t* p, size_t n) {
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            h_ = (h_ ^ w) * 0x100000001b3ull;
        }
        for (; i < n; ++i) h_ = (h_ ^ p[i]) * 0x100000001b3ull;
    }
    uint64_t Value() const { return h_; }

private:
    uint64_t h_ = 0xcbf29ce484222325ull;
};

}  // namespace bench
