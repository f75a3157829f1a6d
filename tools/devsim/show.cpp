// devsim show: what the simulated panel's glass shows, as a PNG picture and/or as text.
//
// The text form reads the glass cell by cell on the console's 12 x 22 grid (W/12 columns,
// H/22 rows) and matches every cell exactly against the console font: a cell of only ink
// (0x0000) and paper (0xFFFF) pixels that equals a glyph is shown as that glyph's
// character, a blank cell as a space, a glyph outside printable ASCII as '.', and
// anything else as '?'. Trailing blanks of each row and trailing empty rows are left out.
#ifdef UPDATER_HAVE_PNG
#include <png.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "display/font_sun12-22.h"
#include "platform/paths.h"
#include "tools/devsim/devsim.h"

namespace {

const char kUsage[] =
    "usage: devsim show ROOT [-o FILE.png] [--text]\n"
    "  Shows what the simulated panel's glass (ROOT/sim/panel.raw) holds.\n"
    "  -o FILE.png   write the glass as an 8-bit grey PNG picture\n"
    "  --text        print the text on the glass, read cell by cell against the console\n"
    "                font (unknown cell '?', other glyph '.', trailing blanks dropped)\n"
    "  With neither option the text is printed.\n";

constexpr char kGlass[] = "/sim/panel.raw";
constexpr int kCellWidth = 12;
constexpr int kCellHeight = 22;
constexpr int kGlyphBytes = kCellHeight * 2;
constexpr uint16_t kInk = 0x0000;
constexpr uint16_t kPaper = 0xFFFF;
constexpr long long kMaxPixels = 1LL << 28;  // far beyond any panel; guards a broken size file

struct Glass {
    int width = 0;
    int height = 0;
    std::vector<uint16_t> pixels;  // row-major
};

int Fail(const std::string& message) {
    std::fprintf(stderr, "devsim show: %s\n", message.c_str());
    return 1;
}

bool ReadWhole(const std::string& path, std::string* data) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// The panel size the driver reports ("W,H"), then the glass; a missing glass is white, as
// the simulated driver creates it. A glass of the wrong size is shown white too, since
// the driver starts such a glass afresh at its next refresh.
bool LoadGlass(const std::string& root, Glass* glass, std::string* error) {
    const std::string size_path = root + paths::kFbVirtualSize;
    std::string text;
    if (!ReadWhole(size_path, &text)) {
        *error = "cannot read " + size_path + ": " + std::strerror(errno);
        return false;
    }
    int w = 0, h = 0;
    char end = 0;
    if (std::sscanf(text.c_str(), "%d,%d%c", &w, &h, &end) < 2 || (end != 0 && end != '\n') ||
        w <= 0 || h <= 0 || static_cast<long long>(w) * h > kMaxPixels) {
        *error = size_path + " does not hold a panel size W,H";
        return false;
    }
    glass->width = w;
    glass->height = h;
    const size_t count = static_cast<size_t>(w) * h;
    glass->pixels.assign(count, kPaper);

    const std::string glass_path = root + kGlass;
    std::string raw;
    if (!ReadWhole(glass_path, &raw)) {
        if (errno == ENOENT) return true;
        *error = "cannot read " + glass_path + ": " + std::strerror(errno);
        return false;
    }
    if (raw.size() != count * 2) {
        std::fprintf(stderr,
                     "devsim show: %s holds %zu bytes, not %zu for a %dx%d panel; shown white\n",
                     glass_path.c_str(), raw.size(), count * 2, w, h);
        return true;
    }
    const unsigned char* b = reinterpret_cast<const unsigned char*>(raw.data());
    for (size_t k = 0; k < count; ++k) {
        glass->pixels[k] = static_cast<uint16_t>(b[2 * k] | (b[2 * k + 1] << 8));
    }
    return true;
}

bool WritePng(const Glass& glass, const std::string& path, std::string* error) {
#ifdef UPDATER_HAVE_PNG
    std::vector<png_byte> grey(glass.pixels.size());
    for (size_t k = 0; k < grey.size(); ++k) grey[k] = static_cast<png_byte>(glass.pixels[k] >> 8);
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(glass.width);
    image.height = static_cast<png_uint_32>(glass.height);
    image.format = PNG_FORMAT_GRAY;
    if (!png_image_write_to_file(&image, path.c_str(), 0, grey.data(), 0, nullptr)) {
        *error = "cannot write " + path + ": " + image.message;
        png_image_free(&image);
        return false;
    }
    return true;
#else
    (void)glass;
    *error = "cannot write " + path + ": this devsim was built without libpng";
    return false;
#endif
}

// Each cell as 44 bytes in the font's layout, so it can be looked up among the glyphs;
// false when the cell holds a pixel that is neither ink nor paper.
bool CellBits(const Glass& glass, int column, int row, std::string* bits) {
    bits->assign(kGlyphBytes, '\0');
    for (int i = 0; i < kCellHeight; ++i) {
        const uint16_t* line =
            &glass.pixels[static_cast<size_t>(row * kCellHeight + i) * glass.width +
                          column * kCellWidth];
        unsigned value = 0;
        for (int j = 0; j < kCellWidth; ++j) {
            if (line[j] != kInk && line[j] != kPaper) return false;
            value = (value << 1) | (line[j] == kInk ? 1u : 0u);
        }
        (*bits)[2 * i] = static_cast<char>(value >> 4);
        (*bits)[2 * i + 1] = static_cast<char>((value & 0xF) << 4);
    }
    return true;
}

char GlyphChar(int code) {
    if (code == 0 || code == ' ' || code == 0xFF) return ' ';
    return code > ' ' && code < 0x7F ? static_cast<char>(code) : '.';
}

std::string GlassText(const Glass& glass) {
    // Several codes may share a picture (the blank ones do); the first code wins, and a
    // blank picture always reads as a space.
    std::map<std::string, char> glyphs;
    for (int code = 255; code >= 0; --code) {
        const char* data = reinterpret_cast<const char*>(fontdata_sun12x22) + code * kGlyphBytes;
        glyphs[std::string(data, kGlyphBytes)] = GlyphChar(code);
    }
    glyphs[std::string(kGlyphBytes, '\0')] = ' ';

    std::string out;
    size_t kept = 0;  // length of out up to the last row that held something
    std::string bits;
    for (int row = 0; row < glass.height / kCellHeight; ++row) {
        std::string line;
        for (int column = 0; column < glass.width / kCellWidth; ++column) {
            auto it = glyphs.end();
            if (CellBits(glass, column, row, &bits)) it = glyphs.find(bits);
            line += it == glyphs.end() ? '?' : it->second;
        }
        line.erase(line.find_last_not_of(' ') + 1);
        out += line + '\n';
        if (!line.empty()) kept = out.size();
    }
    out.resize(kept);
    return out;
}

}  // namespace

int devsim_show(int argc, char** argv) {
    std::string root, png_path;
    bool text = false;
    for (int k = 0; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--text") {
            text = true;
        } else if (arg == "-o" || arg == "--output") {
            if (k + 1 >= argc) {
                std::fprintf(stderr, "devsim show: %s needs a file name (try --help)\n",
                             arg.c_str());
                return 2;
            }
            png_path = argv[++k];
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "devsim show: unknown option '%s' (try --help)\n", arg.c_str());
            return 2;
        } else if (root.empty()) {
            root = arg;
        } else {
            std::fprintf(stderr, "devsim show: unexpected argument '%s' (try --help)\n",
                         arg.c_str());
            return 2;
        }
    }
    if (root.empty()) {
        std::fputs("devsim show: no device folder given (try --help)\n", stderr);
        return 2;
    }
    if (png_path.empty()) text = true;
    const std::string device = DeviceRoot(root.c_str());
    if (device.empty()) {
        std::fprintf(stderr, "devsim show: %s is not a simulated device\n", root.c_str());
        return 2;
    }
    root = device;

    Glass glass;
    std::string error;
    if (!LoadGlass(root, &glass, &error)) return Fail(error);
    if (!png_path.empty() && !WritePng(glass, png_path, &error)) return Fail(error);
    if (text) std::fputs(GlassText(glass).c_str(), stdout);
    return 0;
}
