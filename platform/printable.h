// Bytes from outside (a sysfs file, a record's field, a package's tag) shown as one line of
// text. Printable ASCII stays as it is; every other byte becomes \xNN, so the line stays one
// line and shows exactly which bytes were there. A backslash is shown as \x5C for the same
// reason. The options cover the few forms the console texts need.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace plat {

enum PrintableOption : unsigned {
    kStopAtZero = 1u << 0,     // the text ends at its first zero byte (a fixed-size field)
    kDropLineEnds = 1u << 1,   // \n and \r are left out (a file's trailing line end)
    kEscapeBlank = 1u << 2,    // a blank as \x20, where a trailing blank must be seen (a tag)
    kQuestionMarks = 1u << 3,  // an unprintable byte as '?' instead of \xNN; the backslash stays
    kBackslashAsIs = 1u << 4,  // the backslash as itself (a line whose form is kept as it was)
};

// Writes the shown form of `count` bytes into `out` (always terminated; outSize > 0) and
// returns its length. A byte whose form does not fit ends the text before it; 4 * count + 1
// bytes always suffice.
inline size_t Printable(const void* bytes, size_t count, unsigned options, char* out,
                        size_t outSize) {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    size_t used = 0;
    out[0] = '\0';
    for (size_t i = 0; i < count; ++i) {
        const unsigned char c = p[i];
        if (c == '\0' && (options & kStopAtZero)) break;
        if ((c == '\n' || c == '\r') && (options & kDropLineEnds)) continue;
        const bool plain = c >= 0x20 && c < 0x7F && !(c == ' ' && (options & kEscapeBlank)) &&
                           !(c == '\\' && !(options & (kBackslashAsIs | kQuestionMarks)));
        char piece[5];
        if (plain || (options & kQuestionMarks)) {
            piece[0] = plain ? static_cast<char>(c) : '?';
            piece[1] = '\0';
        } else {
            std::snprintf(piece, sizeof piece, "\\x%02X", c);
        }
        const size_t n = plain || (options & kQuestionMarks) ? 1 : 4;
        if (used + n >= outSize) break;
        for (size_t k = 0; k <= n; ++k) out[used + k] = piece[k];
        used += n;
    }
    return used;
}

// The same as a string, for the host tools (which may allocate freely).
inline std::string PrintableString(const void* bytes, size_t count, unsigned options = 0) {
    std::string out(4 * count + 1, '\0');
    out.resize(Printable(bytes, count, options, &out[0], out.size()));
    return out;
}

}  // namespace plat
