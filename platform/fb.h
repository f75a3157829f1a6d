// The e-paper framebuffer driver's interface: request numbers and request records.
// Shared by the panel module (the caller) and the simulated driver (the callee).
#pragma once

#include <cstddef>
#include <cstdint>

namespace fbreq {

// Plain request numbers, no size or direction bits folded in.
constexpr unsigned long kGetVScreenInfo = 0x4600;  // FBIOGET_VSCREENINFO
constexpr unsigned long kOpenTime = 100;
constexpr unsigned long kFullRefresh = 259;
constexpr unsigned long kAreaRefresh = 260;
constexpr unsigned long kDuAreaRefresh = 261;
constexpr unsigned long kLutAreaRefresh = 146;
constexpr unsigned long kAutoLutOn = 144;
constexpr unsigned long kAutoLutOff = 145;

}  // namespace fbreq

// Refresh rectangle, in the processor's byte order (the board is little-endian).
struct EinkRect {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
};
static_assert(sizeof(EinkRect) == 16, "refresh rectangle is 16 bytes");
static_assert(offsetof(EinkRect, height) == 12, "refresh rectangle layout");

struct EinkRectLut {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
    int32_t lut;
};
static_assert(sizeof(EinkRectLut) == 20, "refresh rectangle with LUT is 20 bytes");
static_assert(offsetof(EinkRectLut, lut) == 16, "refresh rectangle with LUT layout");
