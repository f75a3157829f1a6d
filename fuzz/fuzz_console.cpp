// The text console on arbitrary text and cursor positions, drawing into a heap buffer of
// exactly the panel's size (a write outside it is caught by the address sanitizer). Only
// whole 12 x 22 cells are ever drawn, in ink or paper; the rest stays white.
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "display/display.h"
#include "fuzz/fuzz_check.h"

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t byte() { return at < size ? data[at++] : 0; }
    int32_t word() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | byte();
        return static_cast<int32_t>(v);
    }
    // A cursor value: mostly near the grid, sometimes anywhere in the int range.
    int coordinate() {
        uint8_t how = byte();
        if (how < 192) return int(how % 80) - 8;
        static const int kEdges[] = {INT_MAX, INT_MAX - 1, INT_MIN, INT_MIN + 1, -1};
        if (how < 224) return kEdges[how % 5];
        return word();
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    const unsigned width = in.byte();
    const unsigned height = in.byte();
    const size_t pixels = size_t(width) * height;
    std::unique_ptr<uint16_t[]> buffer(new uint16_t[pixels]);
    epb_textfont_init(buffer.get(), width, height);

    // Pieces of text, each at a cursor taken from the input; a 0xFF byte ends a piece.
    while (in.at < size) {
        epd_set_xypoint(in.coordinate(), in.coordinate());
        std::string text;
        while (in.at < size && data[in.at] != 0xFF) text += char(data[in.at++]);
        ++in.at;
        display_char2fonts(text.c_str());
    }

    const unsigned gridWidth = width / 12 * 12;
    const unsigned gridHeight = height / 22 * 22;
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < width; ++x) {
            uint16_t p = buffer[size_t(y) * width + x];
            FUZZ_CHECK(p == 0x0000 || p == 0xFFFF, "pixel %u,%u is %04X", x, y, p);
            if (x >= gridWidth || y >= gridHeight) {
                FUZZ_CHECK(p == 0xFFFF, "pixel %u,%u outside every whole cell was drawn", x, y);
            }
        }
    }
    // Leave no pointer to the buffer behind.
    epb_textfont_init(nullptr, 0, 0);
    return 0;
}
