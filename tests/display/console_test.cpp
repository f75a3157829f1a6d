// The text console: glyphs in the pixel memory, the cursor, and the rectangle that each
// message refreshes.
#include <string>

#include "display/font_sun12-22.h"
#include "tests/display/panel_fixture.h"

namespace {

class ConsoleTest : public PanelTest {
protected:
    // True when cell (column, row) of the pixel memory holds exactly glyph code: ink where
    // the font has a set bit, paper everywhere else.
    bool CellShows(const std::string& memory, int column, int row, unsigned char code) const {
        for (int i = 0; i < 22; ++i) {
            const unsigned char* g = fontdata_sun12x22 + code * 44 + i * 2;
            const unsigned bits = g[0] << 4 | g[1] >> 4;
            for (int j = 0; j < 12; ++j) {
                const uint16_t want = (bits >> (11 - j)) & 1 ? 0x0000 : 0xFFFF;
                if (PixelOf(memory, column * 12 + j, row * 22 + i) != want) return false;
            }
        }
        return true;
    }
};

TEST_F(ConsoleTest, MessagesRefreshTheCellsTheyChanged) {
    static const std::string fifty(50, 'x');
    struct Case {
        const char* name;
        int column, row;
        int (*print)();
        const char* log;
        int end_column, end_row;
    } cases[] = {
        {"ab", 0, 0, [] { return epd_display("ab"); }, "260 0 0 24 22 -> 0", 2, 0},
        {"percent", 10, 3, [] { return epd_display("%d%%", 45); }, "260 120 66 36 22 -> 0", 13, 3},
        {"closing percent", 10, 3, [] { return epd_display("100%%!\n"); }, "260 0 66 600 22 -> 0",
         0, 4},
        {"version line", 0, 0,
         [] { return epd_display("\n\n--Updater Version--:%s-%s\n", "1.0", "20240101"); },
         "260 0 0 600 66 -> 0", 0, 3},
        {"empty", 5, 2, [] { return epd_display("%s", ""); }, "260 0 44 600 22 -> 0", 5, 2},
        {"full row", 0, 0, [] { return epd_display("%s", fifty.c_str()); }, "260 0 0 600 22 -> 0",
         0, 1},
        {"full row and line feed", 0, 0, [] { return epd_display("%s\n", fifty.c_str()); },
         "260 0 0 600 44 -> 0", 0, 2},
        {"wrap at column 50", 48, 1, [] { return epd_display("abc"); }, "260 0 22 600 22 -> 0", 1,
         2},
    };
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        epd_set_xypoint(c.column, c.row);
        EXPECT_EQ(c.print(), 0);
        EXPECT_EQ(TakeLog(), Lines{c.log});
        EXPECT_EQ(epd_get_xpoint(), c.end_column);
        EXPECT_EQ(epd_get_ypoint(), c.end_row);
    }
}

TEST_F(ConsoleTest, GlyphsAreDrawnWholeAndReplaceWhatTheCellHeld) {
    Open();
    epd_set_xypoint(10, 3);
    epd_display("%d%%", 45);
    epd_set_xypoint(10, 3);
    epd_display("%d%%", 7);  // redraw in place, as the writer's percentage does
    std::string memory = device().ReadFile("/dev/fb0");
    EXPECT_TRUE(CellShows(memory, 10, 3, '7'));
    EXPECT_TRUE(CellShows(memory, 11, 3, '%'));
    EXPECT_TRUE(CellShows(memory, 12, 3, '%'));  // the old one, untouched
    EXPECT_TRUE(CellShows(memory, 9, 3, ' '));
    EXPECT_TRUE(CellShows(memory, 13, 3, ' '));
    EXPECT_TRUE(CellShows(memory, 10, 2, ' '));
    EXPECT_TRUE(CellShows(memory, 10, 4, ' '));

    // Carriage return, tab and bytes from 128 up are glyphs like any other.
    epd_set_xypoint(0, 5);
    epd_display("\r\t\xE9");
    memory = device().ReadFile("/dev/fb0");
    EXPECT_TRUE(CellShows(memory, 0, 5, '\r'));
    EXPECT_TRUE(CellShows(memory, 1, 5, '\t'));
    EXPECT_TRUE(CellShows(memory, 2, 5, 0xE9));
    EXPECT_EQ(epd_get_xpoint(), 3);
}

TEST_F(ConsoleTest, TextBelowTheLastWholeRowIsDropped) {
    Open();
    // The 8 pixel rows under row 35 hold no text; mark them and the last whole row's end.
    draw_rect(0, 792, 600, 8, 0x5A5A);
    epd_set_xypoint(48, 35);
    testing::internal::CaptureStdout();
    epd_display("yz%s", std::string(60, 'w').c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "over flow\n");
    EXPECT_EQ(epd_get_xpoint(), 10);  // the cursor moves on as usual
    EXPECT_EQ(epd_get_ypoint(), 37);

    const std::string memory = device().ReadFile("/dev/fb0");
    ASSERT_EQ(memory.size(), 960000u);
    EXPECT_TRUE(CellShows(memory, 48, 35, 'y'));
    EXPECT_TRUE(CellShows(memory, 49, 35, 'z'));
    for (int y = 792; y < 800; ++y) {
        for (int x = 0; x < 600; ++x) ASSERT_EQ(PixelOf(memory, x, y), 0x5A5A) << x << "," << y;
    }
}

TEST_F(ConsoleTest, CursorOutsideTheGridDrawsNothingThere) {
    Open();
    const std::string white = device().ReadFile("/dev/fb0");

    epd_set_xypoint(0, -1);
    epd_display("abc");
    epd_set_xypoint(0, 36);
    epd_display("abc");
    epd_set_xypoint(0, 1000000);
    epd_display("abc");
    epd_set_xypoint(-100000, 5);
    epd_display("abc");
    EXPECT_EQ(device().ReadFile("/dev/fb0"), white);

    // From column -2 the cursor walks into the grid: only the third glyph is drawn.
    epd_set_xypoint(-2, 4);
    epd_display("abc");
    EXPECT_EQ(epd_get_xpoint(), 1);
    std::string memory = device().ReadFile("/dev/fb0");
    EXPECT_TRUE(CellShows(memory, 0, 4, 'c'));
    EXPECT_TRUE(CellShows(memory, 1, 4, ' '));

    // Past the right edge a glyph is dropped and the cursor wraps to the next row.
    epd_set_xypoint(60, 6);
    epd_display("de");
    EXPECT_EQ(epd_get_xpoint(), 1);
    EXPECT_EQ(epd_get_ypoint(), 7);
    memory = device().ReadFile("/dev/fb0");
    EXPECT_TRUE(CellShows(memory, 0, 7, 'e'));
    EXPECT_TRUE(CellShows(memory, 0, 6, ' '));
}

TEST_F(ConsoleTest, LongMessagesAreCutAt2047Characters) {
    Open();
    const std::string text(3000, 'x');
    epd_display("%s", text.c_str());
    // 2047 = 40 rows of 50 and 47 more; 3000 would end at column 0, row 60.
    EXPECT_EQ(epd_get_xpoint(), 47);
    EXPECT_EQ(epd_get_ypoint(), 40);

    epd_set_xypoint(0, 0);
    display_char2fonts(text.c_str());
    EXPECT_EQ(epd_get_xpoint(), 47);
    EXPECT_EQ(epd_get_ypoint(), 40);
}

TEST_F(ConsoleTest, ClosedPanelLeavesTheCursorAlone) {
    Open();
    epd_display("ab");
    eink_deinit();
    TakeLog();
    epd_display("cd\n");
    EXPECT_EQ(epd_get_xpoint(), 2);
    EXPECT_EQ(epd_get_ypoint(), 0);
    EXPECT_EQ(TakeLog(), Lines{});
}

}  // namespace
