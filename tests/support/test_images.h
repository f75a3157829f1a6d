// Image bytes for the tests: deterministic, different for every seed, and an OEM info
// image that names a project.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace testimg {

inline std::vector<uint8_t> Image(size_t size, uint8_t seed) {
    std::vector<uint8_t> b(size);
    for (size_t i = 0; i < size; ++i) b[i] = uint8_t(seed * 37 + i * 7 + (i >> 9) * 13 + 1);
    return b;
}

// The 68-byte OEM info record with the project name at byte 4, then more image bytes.
inline std::vector<uint8_t> OemImage(const std::string& project, uint8_t seed, size_t size = 600) {
    std::vector<uint8_t> b = Image(size, seed);
    std::memset(b.data() + 4, 0, 64);
    std::memcpy(b.data() + 4, project.data(), project.size());
    return b;
}

}  // namespace testimg
