// What the simulator's own tests share: a tiny device and filled byte runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/support/sim_device.h"

// 64 sectors and an 8 x 4 panel: enough for every rule the simulator keeps.
inline DeviceOptions Small() {
    DeviceOptions o;
    o.sectors = 64;
    o.width = 8;
    o.height = 4;
    return o;
}

inline std::vector<uint8_t> Fill(size_t n, uint8_t v) {
    return std::vector<uint8_t>(n, v);
}
