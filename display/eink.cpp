// The e-paper panel: owns the framebuffer descriptor and its shared pixel mapping from
// open to close, keeps the dirty region (what was drawn since the last refresh) and sends
// the e-paper driver's refresh requests. Pixels are written straight into the mapping;
// nothing reaches the glass until a refresh request does.
#include "display/eink.h"

#include <fcntl.h>
#include <linux/fb.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "display/display.h"
#include "platform/fb.h"
#include "platform/paths.h"
#include "platform/platform.h"

namespace {

constexpr int kCellWidth = 12;
constexpr int kCellHeight = 22;
constexpr size_t kMessageSize = 2048;

// Panel state. fb < 0 means the panel is closed.
int fb = -1;
uint16_t* map = nullptr;
int buff_size = 0;
int EINK_WIDTH = 0;
int EINK_HEIGHT = 0;
int scr_width = 0;
int scr_height = 0;

// Dirty region, inclusive corners; all -1 when empty.
int iv_x0 = -1;
int iv_y0 = -1;
int iv_xn = -1;
int iv_yn = -1;

void ClearDirtyRegion() {
    iv_x0 = iv_y0 = iv_xn = iv_yn = -1;
}

bool IsOpen() {
    return fb >= 0;
}

// Gives back the mapping and the descriptor; the panel is closed afterwards.
void Release() {
    if (map != nullptr) plat::Unmap(map, static_cast<size_t>(buff_size));
    map = nullptr;
    if (fb >= 0) plat::Close(fb);
    fb = -1;
}

// A rectangle reaching past the right or bottom edge; sums are taken without wrap-around.
bool PastPanel(int x, int y, int width, int height) {
    return static_cast<long long>(x) + width > EINK_WIDTH ||
           static_cast<long long>(y) + height > EINK_HEIGHT;
}

// Draws an image of w x h pixels at (x, y) pixel by pixel, column by column; only positions
// on the panel are drawn (the image's rows stay w long where it is clipped).
void DrawImage(int x, int y, int w, int h, const uint16_t* image) {
    const long long i_end = std::min<long long>(static_cast<long long>(x) + w, EINK_WIDTH);
    const long long j_end = std::min<long long>(static_cast<long long>(y) + h, EINK_HEIGHT);
    for (long long i = std::max(x, 0); i < i_end; ++i) {
        for (long long j = std::max(y, 0); j < j_end; ++j) {
            eink_drawpixel(static_cast<int>(i), static_cast<int>(j), image[(j - y) * w + (i - x)]);
        }
    }
}

// Sends a rectangle refresh request unless the rectangle reaches past the panel.
// record is what the request carries (the rectangle, or the rectangle with a LUT value).
int SendRectangle(unsigned long request, const EinkRect& r, void* record) {
    if (!IsOpen()) return -1;
    if (PastPanel(r.x, r.y, r.width, r.height)) {
        std::puts("over flow");
        return -1;
    }
    return plat::IoctlPtr(fb, request, record);
}

// Corner marks of areas are clipped at the left and top edges, so a dirty-region refresh
// never carries a negative coordinate to the driver.
void MarkArea(long long x0, long long y0, long long xn, long long yn) {
    auto clip = [](long long v) { return static_cast<int>(std::max(0LL, v)); };
    eink_set_iv_topleft(clip(y0), clip(x0));
    eink_set_iv_bottomright(clip(yn), clip(xn));
}

}  // namespace

// ---- Panel access and refresh ----

int eink_init() {
    // A second open (factory runs) starts afresh; give back what the first one held.
    Release();

    fb = plat::Open(paths::kFramebuffer, O_RDWR);
    if (fb < 0) {
        fb = -1;
        return -1;
    }

    struct fb_var_screeninfo vinfo;
    std::memset(&vinfo, 0, sizeof vinfo);
    if (plat::IoctlPtr(fb, fbreq::kGetVScreenInfo, &vinfo) != 0) {
        Release();
        return -2;
    }

    // The console writes 16-bit pixels, and the whole mapping must be addressable with
    // the 32-bit length kept in buff_size. Any other panel is not opened.
    const unsigned long long length =
        static_cast<unsigned long long>(vinfo.xres) * vinfo.yres * vinfo.bits_per_pixel / 8;
    if (vinfo.bits_per_pixel != 16 || vinfo.xres == 0 || vinfo.yres == 0 ||
        length > 0x7FFFFFFFULL) {
        Release();
        return -4;
    }

    EINK_WIDTH = scr_width = static_cast<int>(vinfo.xres);
    EINK_HEIGHT = scr_height = static_cast<int>(vinfo.yres);
    buff_size = static_cast<int>(length);

    map = static_cast<uint16_t*>(plat::MapShared(fb, static_cast<size_t>(buff_size)));
    if (map == nullptr) {
        Release();
        return -3;
    }

    plat::IoctlArg(fb, fbreq::kOpenTime, 0);
    epb_textfont_init(map, static_cast<unsigned>(scr_width), static_cast<unsigned>(scr_height));
    eink_update(1);
    return 0;
}

int eink_deinit() {
    if (!IsOpen()) return -1;
    Release();
    return 1;
}

int eink_update(int full) {
    if (!IsOpen()) return -1;
    int ret = 0;
    if (full != 0) {
        ret = plat::IoctlArg(fb, fbreq::kFullRefresh, 1);
    } else if (iv_x0 != -1) {
        // The driver wants the top row of a partial refresh on a multiple of 4.
        iv_y0 -= iv_y0 % 4;
        ret = eink_update_area(iv_x0, iv_y0, iv_xn - iv_x0 + 1, iv_yn - iv_y0 + 1);
    }
    ClearDirtyRegion();
    return ret;
}

int eink_update_area(int x, int y, int width, int height) {
    EinkRect rect = {x, y, width, height};
    return SendRectangle(fbreq::kAreaRefresh, rect, &rect);
}

int get_screen_width() {
    return IsOpen() ? scr_width : 0;
}

int get_screen_height() {
    return IsOpen() ? scr_height : 0;
}

void eink_set_iv_topleft(int y, int x) {
    if (!IsOpen()) return;
    if (iv_x0 == -1 || iv_x0 > x) iv_x0 = x;
    if (iv_y0 == -1 || iv_y0 > y) iv_y0 = y;
}

void eink_set_iv_bottomright(int y, int x) {
    if (!IsOpen()) return;
    if (iv_xn == -1 || iv_xn < x) iv_xn = x;
    if (iv_yn == -1 || iv_yn < y) iv_yn = y;
}

// ---- The console entry ----

int epd_display(const char* format, ...) {
    if (!IsOpen()) return -1;

    char message[kMessageSize];  // longer messages are cut at 2047 characters
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);

    const int x0 = epd_get_xpoint();
    const int y0 = epd_get_ypoint();
    display_char2fonts(message);
    const int x1 = epd_get_xpoint();
    const int y1 = epd_get_ypoint();

    // A message that stays on its row refreshes the cells it drew; one that moves on
    // refreshes whole rows from its first row down to the row above the cursor.
    int width = x1 == x0 ? scr_width : (x1 - x0) * kCellWidth;
    if (width < 0) width = scr_width;
    const int height = y1 == y0 ? kCellHeight : (y1 - y0) * kCellHeight;
    const int left = width == scr_width ? 0 : x0 * kCellWidth;
    const int top = y0 * kCellHeight;
    return eink_update_area(left, top, width, height);
}

// ---- Drawing primitives and refresh variants ----

void eink_drawpixel(int x, int y, uint16_t value) {
    if (!IsOpen()) return;
    if (x < 0 || x > EINK_WIDTH - 1 || y < 0 || y > EINK_HEIGHT - 1) return;
    map[static_cast<size_t>(y) * EINK_WIDTH + x] = value;
    eink_set_iv_topleft(y, x);
    eink_set_iv_bottomright(y, x);
}

int eink_set_rect(int x, int y, int w, int h, uint16_t value) {
    if (!IsOpen()) return 0;
    // Positions left of or above the panel would be skipped pixel by pixel; start inside.
    const long long i_end = std::min<long long>(static_cast<long long>(x) + w, EINK_WIDTH);
    const long long j_end = std::min<long long>(static_cast<long long>(y) + h, EINK_HEIGHT);
    for (long long i = std::max(x, 0); i < i_end; ++i) {
        for (long long j = std::max(y, 0); j < j_end; ++j) {
            eink_drawpixel(static_cast<int>(i), static_cast<int>(j), value);
        }
    }
    return 0;
}

void draw_rect(unsigned x, unsigned y, unsigned w, unsigned h, uint16_t value) {
    if (!IsOpen()) return;
    if (static_cast<unsigned long long>(x) + w > static_cast<unsigned>(EINK_WIDTH) ||
        static_cast<unsigned long long>(y) + h > static_cast<unsigned>(EINK_HEIGHT)) {
        std::puts("over flow");
        return;
    }
    for (unsigned i = 0; i < h; ++i) {
        uint16_t* row = map + static_cast<size_t>(y + i) * EINK_WIDTH + x;
        for (unsigned j = 0; j < w; ++j) row[j] = value;
    }
}

void eink_drawarea(int x, int y, int w, int h, const uint16_t* image) {
    if (!IsOpen()) return;
    const long long x_end = static_cast<long long>(x) + w;
    const long long y_end = static_cast<long long>(y) + h;
    DrawImage(x, y, w, h, image);
    MarkArea(x, y, std::min<long long>(x_end, EINK_WIDTH - 1),
             std::min<long long>(y_end, EINK_HEIGHT - 1));
}

void eink_drawarea_ex(int x, int y, int w, int h, const uint16_t* image) {
    if (!IsOpen()) return;
    const long long x_end = static_cast<long long>(x) + w;
    const long long y_end = static_cast<long long>(y) + h;
    DrawImage(x, y, w, h, image);
    // Unclipped at the right and bottom: an area past those edges makes the next
    // dirty-region refresh refuse with "over flow".
    MarkArea(x, y, x_end - 1, y_end - 1);
    std::printf("eink_drawarea: %d, %d, %d, %d\n", iv_x0, iv_y0, iv_xn, iv_yn);
}

void eink_set_screen(uint16_t value) {
    if (!IsOpen()) return;
    std::memset(map, value & 0xFF, static_cast<size_t>(buff_size));
    eink_set_iv_topleft(0, 0);
    eink_set_iv_bottomright(EINK_HEIGHT - 1, EINK_WIDTH - 1);
}

void eink_con_area(int x, int y, int w, int h) {
    if (!IsOpen()) return;
    const long long x_end = static_cast<long long>(x) + w;
    const long long y_end = static_cast<long long>(y) + h;
    const long long i_end = std::min<long long>(x_end, EINK_WIDTH);
    const long long j_end = std::min<long long>(y_end, EINK_HEIGHT);
    for (long long i = std::max(x, 0); i < i_end; ++i) {
        for (long long j = std::max(y, 0); j < j_end; ++j) {
            uint16_t& pixel = map[j * EINK_WIDTH + i];
            pixel = static_cast<uint16_t>(~pixel);
        }
    }
    MarkArea(x, y, std::min<long long>(x_end, EINK_WIDTH - 1),
             std::min<long long>(y_end, EINK_HEIGHT - 1));
}

int eink_mask(uint32_t a) {
    if (!IsOpen()) return 0;
    // Every 4-bit group becomes half of itself plus half of the matching group of a;
    // bit 3 of the fill and the mask keep a carry from crossing into the next group.
    const uint32_t fill = ((a >> 1) & ~0x8u) * 0x01010101u;
    unsigned char* bytes = reinterpret_cast<unsigned char*>(map);
    const size_t words = static_cast<size_t>(buff_size) / 4;
    for (size_t k = 0; k < words; ++k) {
        uint32_t word;
        std::memcpy(&word, bytes + k * 4, sizeof word);
        word = ((word >> 1) & 0x77777777u) + fill;
        std::memcpy(bytes + k * 4, &word, sizeof word);
    }
    // The region is that of a 600 x 800 panel, whatever this panel's size.
    iv_x0 = 0;
    iv_y0 = 0;
    iv_xn = 599;
    iv_yn = 799;
    return 0;
}

int eink_update_area_DU_mode(int x, int y, int w, int h) {
    EinkRect rect = {x, y, w, h};
    return SendRectangle(fbreq::kDuAreaRefresh, rect, &rect);
}

int eink_update_area_lut(int x, int y, int w, int h, int lut) {
    EinkRectLut rect = {x, y, w, h, lut};
    return SendRectangle(fbreq::kLutAreaRefresh, EinkRect{x, y, w, h}, &rect);
}

int auto_lut_enable(int enable) {
    if (!IsOpen()) return -1;
    return plat::IoctlArg(fb, enable != 0 ? fbreq::kAutoLutOn : fbreq::kAutoLutOff, 0);
}
