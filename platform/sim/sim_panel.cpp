// The e-paper driver of the simulated device: framebuffer requests, the pixel memory's
// mapping, and the glass (sim/panel.raw), what the panel shows.
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/fb.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_internal.h"

using namespace simdev;

namespace {

constexpr char kFbLog[] = "/sim/fb0.log";
constexpr char kGlass[] = "/sim/panel.raw";

bool ReadHostText(const char* logical, char* out, size_t size) {
    char path[PATH_MAX];
    if (!sim::MapPath(logical, path, sizeof path)) return false;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = ::read(fd, out, size - 1);
    ::close(fd);
    if (n <= 0) return false;
    out[n] = '\0';
    return true;
}

// Panel size as the driver reports it: "W,H\n".
bool PanelSize(int* width, int* height) {
    char text[64];
    if (!ReadHostText(paths::kFbVirtualSize, text, sizeof text)) return false;
    char* end = nullptr;
    long w = std::strtol(text, &end, 10);
    if (end == text || *end != ',') return false;
    char* h0 = end + 1;
    long h = std::strtol(h0, &end, 10);
    if (end == h0 || (*end != '\0' && *end != '\n')) return false;
    if (w < 1 || h < 1 || w > 65535 || h > 65535) return false;
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return true;
}

bool PanelDepth(int* bpp) {
    char text[32];
    if (!ReadHostText(paths::kFbBitsPerPixel, text, sizeof text)) return false;
    char* end = nullptr;
    long b = std::strtol(text, &end, 10);
    if (end == text || (*end != '\0' && *end != '\n') || b < 1 || b > 64) return false;
    *bpp = static_cast<int>(b);
    return true;
}

// The screen information; a successful one notes the panel size for the refreshes.
int ScreenInfo(Tracked* t, void* arg) {
    int w = 0, h = 0, bpp = 0;
    if (arg == nullptr) {
        errno = EFAULT;
        return -1;
    }
    t->panelWidth = t->panelHeight = 0;
    if (!PanelSize(&w, &h) || !PanelDepth(&bpp)) {
        errno = EINVAL;
        return -1;
    }
    t->panelWidth = w;
    t->panelHeight = h;
    fb_var_screeninfo info;
    std::memset(&info, 0, sizeof info);
    info.xres = info.xres_virtual = static_cast<uint32_t>(w);
    info.yres = info.yres_virtual = static_cast<uint32_t>(h);
    info.bits_per_pixel = static_cast<uint32_t>(bpp);
    std::memcpy(arg, &info, sizeof info);
    return 0;
}

// The panel size for a refresh: as noted, or read now when no screen information was.
bool RefreshPanelSize(Tracked* t, int* width, int* height) {
    if (t->panelWidth == 0 && !PanelSize(&t->panelWidth, &t->panelHeight)) {
        t->panelWidth = t->panelHeight = 0;
        return false;
    }
    *width = t->panelWidth;
    *height = t->panelHeight;
    return true;
}

// The glass file, of exactly width x height 16-bit pixels (made white when it is not,
// which *madeWhite tells). Opened per refresh and closed again: the driver holds no
// descriptor of its own while the panel is open.
int OpenGlass(int width, int height, bool* madeWhite) {
    char path[PATH_MAX];
    if (!Join(path, sizeof path, g.root, kGlass)) return -1;
    int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    struct stat st;
    uint64_t want = uint64_t(width) * uint64_t(height) * 2;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return -1;
    }
    *madeWhite = static_cast<uint64_t>(st.st_size) != want;
    if (*madeWhite) {
        if (::ftruncate(fd, 0) != 0) {
            ::close(fd);
            return -1;
        }
        uint8_t white[65536];
        std::memset(white, 0xFF, sizeof white);
        for (uint64_t at = 0; at < want; at += sizeof white) {
            uint64_t n = want - at < sizeof white ? want - at : sizeof white;
            if (WriteAll(fd, white, n, at) != static_cast<ssize_t>(n)) {
                ::close(fd);
                return -1;
            }
        }
    }
    return fd;
}

// Pixel rows go from pixel memory to the glass in blocks of about this many bytes (at
// least one row each): a few large transfers instead of two per row.
constexpr uint64_t kRefreshBlock = 65536;

// Whole reads from a position; false when fewer bytes came.
bool ReadFull(int fd, uint8_t* buf, size_t count, uint64_t at, size_t* got) {
    size_t done = 0;
    while (done < count) {
        ssize_t r = ::pread(fd, buf + done, count - done, static_cast<off_t>(at + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<size_t>(r);
    }
    *got = done;
    return done == count;
}

// One row of the rectangle as the glass shows it; du turns it black and white.
void PutRow(uint8_t* glass, const uint8_t* pixels, size_t bytes, bool du) {
    if (du) {
        for (size_t i = 0; i < bytes; i += 2) {
            uint8_t v = (pixels[i + 1] & 0x80) ? 0xFF : 0x00;
            glass[i] = glass[i + 1] = v;
        }
    } else if (glass != pixels) {
        std::memcpy(glass, pixels, bytes);
    }
}

// Copies a rectangle of pixel memory onto the glass; du turns it black and white.
// Rows are taken in blocks: one read of the pixel memory that covers the block's rows,
// and one write of the same span to the glass. A rectangle narrower than the panel
// first reads the glass's span, so the pixels beside the rectangle stay as they were.
// A refresh made is kept in the run's record of refreshes (request, LUT value).
int Refresh(Tracked* t, int64_t x, int64_t y, int64_t w, int64_t h, bool whole, bool du,
            unsigned long request, int lut) {
    int width = 0, height = 0;
    if (!RefreshPanelSize(t, &width, &height)) {
        errno = EINVAL;
        return -1;
    }
    if (whole) {
        x = 0;
        y = 0;
        w = width;
        h = height;
    }
    if (x < 0 || y < 0 || w < 1 || h < 1 || x + w > width || y + h > height) {
        errno = EINVAL;
        return -1;
    }
    bool madeWhite = false;
    int glass = OpenGlass(width, height, &madeWhite);
    if (glass < 0) {
        errno = EIO;
        return -1;
    }
    const uint64_t stride = uint64_t(width) * 2;
    const size_t rowBytes = static_cast<size_t>(w) * 2;
    const bool fullRows = w == width;  // the block's rows are one run of bytes
    uint64_t rowsPerBlock = kRefreshBlock / stride;
    if (rowsPerBlock < 1) rowsPerBlock = 1;
    if (rowsPerBlock > uint64_t(h)) rowsPerBlock = uint64_t(h);
    const size_t spanMax = static_cast<size_t>((rowsPerBlock - 1) * stride + rowBytes);
    uint8_t* pixels = new (std::nothrow) uint8_t[spanMax];
    uint8_t* onGlass = fullRows ? pixels : new (std::nothrow) uint8_t[spanMax];
    int result = 0;
    int error = 0;
    if (pixels == nullptr || onGlass == nullptr) {
        error = ENOMEM;
        result = -1;
    }
    for (int64_t r = y; result == 0 && r < y + h;) {
        uint64_t rows = uint64_t(y + h - r);
        if (rows > rowsPerBlock) rows = rowsPerBlock;
        const uint64_t at = (uint64_t(r) * uint64_t(width) + uint64_t(x)) * 2;
        const size_t span = static_cast<size_t>((rows - 1) * stride + rowBytes);
        size_t got = 0;
        // Pixel memory missing at the end of a short file reads as paper.
        ReadFull(t->fd, pixels, span, at, &got);
        std::memset(pixels + got, 0xFF, span - got);
        if (!fullRows && !ReadFull(glass, onGlass, span, at, &got)) {
            error = EIO;
            result = -1;
            break;
        }
        for (uint64_t i = 0; i < rows; ++i) {
            PutRow(onGlass + i * stride, pixels + i * stride, rowBytes, du);
        }
        if (WriteAll(glass, onGlass, span, at) != static_cast<ssize_t>(span)) {
            error = EIO;
            result = -1;
            break;
        }
        r += static_cast<int64_t>(rows);
    }
    if (onGlass != pixels) delete[] onGlass;
    delete[] pixels;
    if (result == 0) {
        RecordRefresh(glass, width, height, request, lut, static_cast<int>(x), static_cast<int>(y),
                      static_cast<int>(w), static_cast<int>(h), madeWhite);
    }
    ::close(glass);
    if (result != 0) errno = error;
    return result;
}

}  // namespace

namespace simdev {

int FbArg(Tracked* t, unsigned long request, long arg) {
    int r = 0;
    switch (request) {
        case fbreq::kOpenTime:
        case fbreq::kAutoLutOn:
        case fbreq::kAutoLutOff:
            break;
        case fbreq::kFullRefresh:
            r = Refresh(t, 0, 0, 0, 0, true, false, request, 0);
            break;
        default:
            errno = ENOTTY;
            r = -1;
            break;
    }
    int e = errno;
    AppendLine(kFbLog, "%lu %ld -> %d", request, arg, r);
    errno = e;
    return r;
}

int FbPtr(Tracked* t, unsigned long request, void* arg) {
    if (request == fbreq::kGetVScreenInfo) return ScreenInfo(t, arg);
    int r = -1;
    int e = 0;
    if (request != fbreq::kAreaRefresh && request != fbreq::kDuAreaRefresh &&
        request != fbreq::kLutAreaRefresh) {
        AppendLine(kFbLog, "%lu -> -1", request);
        errno = ENOTTY;
        return -1;
    }
    if (arg == nullptr) {
        AppendLine(kFbLog, "%lu -> -1", request);
        errno = EFAULT;
        return -1;
    }
    if (request == fbreq::kLutAreaRefresh) {
        EinkRectLut rect;
        std::memcpy(&rect, arg, sizeof rect);
        r = Refresh(t, rect.x, rect.y, rect.width, rect.height, false, false, request, rect.lut);
        e = errno;
        AppendLine(kFbLog, "%lu %d %d %d %d %d -> %d", request, rect.x, rect.y, rect.width,
                   rect.height, rect.lut, r);
    } else {
        EinkRect rect;
        std::memcpy(&rect, arg, sizeof rect);
        r = Refresh(t, rect.x, rect.y, rect.width, rect.height, false,
                    request == fbreq::kDuAreaRefresh, request, 0);
        e = errno;
        AppendLine(kFbLog, "%lu %d %d %d %d -> %d", request, rect.x, rect.y, rect.width,
                   rect.height, r);
    }
    errno = e;
    return r;
}

}  // namespace simdev

namespace plat {

int IoctlArg(int fd, unsigned long request, long arg) {
    Tracked* t = Find(fd);
    if (t != nullptr && t->kind == Kind::kImage && request == kBlkRrPart) return RereadTable(t->fd);
    if (t != nullptr && t->kind == Kind::kFramebuffer) return FbArg(t, request, arg);
    errno = ENOTTY;
    return -1;
}

int IoctlPtr(int fd, unsigned long request, void* arg) {
    Tracked* t = Find(fd);
    if (t != nullptr && t->kind == Kind::kFramebuffer) return FbPtr(t, request, arg);
    errno = ENOTTY;
    return -1;
}

void* MapShared(int fd, size_t length) {
    struct stat st;
    if (length == 0 || ::fstat(fd, &st) != 0) {
        errno = EINVAL;
        return nullptr;
    }
    // A file shorter than the mapping would fault on first touch: refuse it now.
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) < length) {
        errno = ENXIO;
        return nullptr;
    }
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}

int Unmap(void* addr, size_t length) {
    return ::munmap(addr, length);
}

// Commands that must never reach the host: only the device's stand-in may run them.

}  // namespace plat
