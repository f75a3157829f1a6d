// The glyph table: size, descriptor, and a few glyphs pinned from the font's source.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display/font_sun12-22.h"

namespace {

// Glyph code as 22 rows of 12 pixels, '#' for ink.
std::vector<std::string> Picture(int code) {
    std::vector<std::string> rows;
    for (int i = 0; i < 22; ++i) {
        // A glyph takes 22 rows of 2 bytes, so code * 44 finds its first row: 'A' (65) starts at
        // byte 2860.
        const unsigned char* g = fontdata_sun12x22 + code * 44 + i * 2;
        std::string row;
        // The first byte holds pixels 0 to 7 and the high half of the second holds 8 to 11.
        // Joined, they make a 12-bit number whose top bit is the leftmost pixel: 0x06 0x00 gives
        // 0x060, drawn as ".....##.....".
        for (int j = 0; j < 12; ++j) row += ((g[0] << 4 | g[1] >> 4) >> (11 - j)) & 1 ? '#' : '.';
        rows.push_back(row);
    }
    return rows;
}

TEST(Font, DescriptorAndLayout) {
    // 256 glyphs of 44 bytes each, so each 8-bit character code has a glyph.
    EXPECT_EQ(sizeof fontdata_sun12x22, 11264u);
    EXPECT_EQ(font_sun_12x22.idx, 7);
    EXPECT_STREQ(font_sun_12x22.name, "SUN12x22");
    EXPECT_EQ(font_sun_12x22.width, 12);
    EXPECT_EQ(font_sun_12x22.height, 22);
    EXPECT_EQ(font_sun_12x22.data, fontdata_sun12x22);
    EXPECT_EQ(font_sun_12x22.pref, -1);
    // Picture drops the low half of each second byte, so a stray bit there would pass the glyph
    // comparisons below; only this loop sees it.
    for (size_t k = 1; k < sizeof fontdata_sun12x22; k += 2) {
        ASSERT_EQ(fontdata_sun12x22[k] & 0x0F, 0) << "byte " << k;  // 12 pixels a row
    }
}

TEST(Font, BlankAndKnownGlyphs) {
    const std::vector<std::string> blank(22, "............");
    EXPECT_EQ(Picture(0), blank);
    EXPECT_EQ(Picture(' '), blank);
    // The last glyph, bytes 11220 to 11263, ends exactly where the table does.
    EXPECT_EQ(Picture(255), blank);
    // The three checks above would also pass on a table of zeros; this one would not.
    EXPECT_NE(Picture('.'), blank);

    const std::vector<std::string> a = {
        "............", "............", ".....##.....", ".....##.....", "....#.##....",
        "....#.##....", "....#..#....", "...#...##...", "...#...##...", "...#....#...",
        "..########..", "..#.....##..", "..#......#..", ".#.......##.", ".#.......##.",
        "###.....####", "............", "............", "............", "............",
        "............", "............",
    };
    EXPECT_EQ(Picture('A'), a);

    const std::vector<std::string> zero = {
        "............", ".....###....", "....#####...", "...#...##...", "...#....##..",
        "..##....##..", "..##....##..", "..##....##..", "..##....##..", "..##....##..",
        "..##....##..", "..##....##..", "..##....#...", "...##...#...", "...#####....",
        "....###.....", "............", "............", "............", "............",
        "............", "............",
    };
    EXPECT_EQ(Picture('0'), zero);
}

}  // namespace
