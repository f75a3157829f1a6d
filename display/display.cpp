// The text console renderer: black glyphs on white paper in 12 x 22 cells, drawn straight
// into the 16-bit pixel buffer it was started on. It knows nothing of the device; the
// panel module hands it the mapped pixel memory and refreshes what it drew.
#include "display/display.h"

#include <climits>
#include <cstring>

#include "display/font_sun12-22.h"

namespace {

constexpr int kCellWidth = 12;
constexpr int kCellHeight = 22;
constexpr uint16_t kInk = 0x0000;
constexpr uint16_t kPaper = 0xFFFF;
constexpr size_t kPrintBufSize = 2048;

const struct font_desc* use_font = &font_sun_12x22;
uint16_t* display_buf = nullptr;
unsigned pd_width = 0;
unsigned pd_height = 0;
int curr_xpoint = 0;
int curr_ypoint = 0;
char print_buf[kPrintBufSize];

// True when the cell lies wholly inside the buffer: a whole cell of the grid. Glyphs
// anywhere else (below the last whole row, or at a cursor put outside the grid) are
// dropped so nothing is ever written outside the pixel memory.
bool CellInGrid(int column, int row) {
    return display_buf != nullptr && column >= 0 && row >= 0 &&
           static_cast<unsigned>(column) < pd_width / kCellWidth &&
           static_cast<unsigned>(row) < pd_height / kCellHeight;
}

void DrawGlyph(unsigned char code, int column, int row) {
    const int rows = use_font->height;
    const int bytes_per_row = (use_font->width + 7) / 8;
    const unsigned char* glyph =
        static_cast<const unsigned char*>(use_font->data) + code * rows * bytes_per_row;
    for (int i = 0; i < rows; ++i) {
        // 12 pixels a row: the first byte and the upper half of the second, leftmost in the
        // most significant bit.
        const unsigned bits = glyph[i * 2] * 16u + glyph[i * 2 + 1] / 16u;
        uint16_t* line = display_buf + (static_cast<size_t>(kCellHeight) * row + i) * pd_width +
                         static_cast<size_t>(kCellWidth) * column;
        for (int j = 0; j < use_font->width; ++j) {
            line[j] = (bits >> (11 - j)) & 1u ? kInk : kPaper;
        }
    }
}

// The next column or row. A cursor that was put at the very end of the int range stays
// there instead of overflowing (it is outside the grid either way).
int Next(int point) {
    return point < INT_MAX ? point + 1 : point;
}

// Draws the text at the cursor: a line feed starts the next row, every other byte is
// drawn with its glyph, and the cursor wraps at the right edge. Nothing scrolls.
void string_to_fontpoint(const char* text) {
    const int columns = static_cast<int>(pd_width / kCellWidth);
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        if (*p == '\n') {
            curr_xpoint = 0;
            curr_ypoint = Next(curr_ypoint);
            continue;
        }
        if (CellInGrid(curr_xpoint, curr_ypoint)) DrawGlyph(*p, curr_xpoint, curr_ypoint);
        curr_xpoint = Next(curr_xpoint);
        if (curr_xpoint >= columns) {
            curr_xpoint = 0;
            curr_ypoint = Next(curr_ypoint);
        }
    }
}

}  // namespace

int epb_textfont_init(uint16_t* buffer, unsigned width, unsigned height) {
    use_font = &font_sun_12x22;
    display_buf = buffer;
    pd_width = width;
    pd_height = height;
    curr_xpoint = 0;
    curr_ypoint = 0;
    if (buffer != nullptr) {
        std::memset(buffer, 0xFF, static_cast<size_t>(width) * height * sizeof(uint16_t));
    }
    return 1;
}

int epd_get_xpoint() {
    return curr_xpoint;
}

int epd_get_ypoint() {
    return curr_ypoint;
}

void epd_set_xypoint(int column, int row) {
    curr_xpoint = column;
    curr_ypoint = row;
}

int display_char2fonts(const char* text) {
    if (text == nullptr) return 1;
    const size_t n = strnlen(text, kPrintBufSize - 1);  // longer texts are cut
    std::memcpy(print_buf, text, n);
    print_buf[n] = '\0';
    string_to_fontpoint(print_buf);
    return 1;
}
