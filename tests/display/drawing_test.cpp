// Drawing primitives and the refresh variants: what lands in the pixel memory, how the
// dirty region grows (seen through the next eink_update(0)), and what reaches the driver.
#include <string>
#include <vector>

#include "tests/display/panel_fixture.h"

namespace {

// Each test starts on an open panel. In the expected log lines a 260 request carries x, y, width
// and height, then its result after the arrow.
class DrawingTest : public PanelTest {
protected:
    void SetUp() override {
        PanelTest::SetUp();
        Open();
    }

    // What the next dirty-region refresh sends: its log lines and its console output.
    Lines FlushRegion(std::string* out = nullptr) {
        // Googletest allows one stdout capture at a time, so a test must end its own before it
        // calls this.
        testing::internal::CaptureStdout();
        eink_update(0);
        const std::string printed = testing::internal::GetCapturedStdout();
        if (out != nullptr) *out = printed;
        return TakeLog();
    }
};

TEST_F(DrawingTest, PixelsOffThePanelAreNotWrittenNorMarked) {
    const std::string white = device().ReadFile("/dev/fb0");
    // One step beyond each edge: columns run from 0 to 599 and rows from 0 to 799.
    eink_drawpixel(-1, 0, 0);
    eink_drawpixel(600, 0, 0);
    eink_drawpixel(0, -1, 0);
    eink_drawpixel(0, 800, 0);
    EXPECT_EQ(device().ReadFile("/dev/fb0"), white);
    // An empty region sends no request at all.
    EXPECT_EQ(FlushRegion(), Lines{});

    eink_drawpixel(599, 799, 0x0F0F);
    EXPECT_EQ(MemoryPixel(599, 799), 0x0F0F);
    // The refresh moves the top row down to a multiple of 4 and keeps the bottom row: 799 becomes
    // 796, so the height is 4.
    EXPECT_EQ(FlushRegion(), Lines{"260 599 796 1 4 -> 0"});
}

TEST_F(DrawingTest, FilledRectangleClipsAndMarksPixelByPixel) {
    // A width or height of 0 marks nothing.
    eink_set_rect(5, 5, 0, 10, 0);
    eink_set_rect(5, 5, 10, 0, 0);
    EXPECT_EQ(FlushRegion(), Lines{});

    // -5 + 10 = 5, so columns and rows 0 to 4 remain. The region is exactly 5 by 5, without the
    // extra column and row that eink_drawarea marks.
    eink_set_rect(-5, -5, 10, 10, 0x1111);
    EXPECT_EQ(MemoryPixel(0, 0), 0x1111);
    EXPECT_EQ(MemoryPixel(4, 4), 0x1111);
    EXPECT_EQ(MemoryPixel(5, 4), 0xFFFF);
    EXPECT_EQ(FlushRegion(), Lines{"260 0 0 5 5 -> 0"});

    eink_set_rect(595, 795, 100, 100, 0x2222);
    EXPECT_EQ(MemoryPixel(599, 799), 0x2222);
    // Rows 795 to 799 are drawn; with the top moved to 792 that makes 8 rows.
    EXPECT_EQ(FlushRegion(), Lines{"260 595 792 5 8 -> 0"});
}

TEST_F(DrawingTest, UntrackedRectangleIsRefusedPastTheEdge) {
    std::string out;
    // 590 + 10 = 600 just fits; the 591 below is one too many.
    draw_rect(590, 0, 10, 2, 0x0000);
    EXPECT_EQ(MemoryPixel(589, 0), 0xFFFF);
    EXPECT_EQ(MemoryPixel(590, 0), 0x0000);
    EXPECT_EQ(MemoryPixel(599, 1), 0x0000);
    EXPECT_EQ(MemoryPixel(599, 2), 0xFFFF);
    EXPECT_EQ(FlushRegion(&out), Lines{});  // the region is not touched

    const std::string before = device().ReadFile("/dev/fb0");
    testing::internal::CaptureStdout();
    draw_rect(591, 0, 10, 2, 0x0000);
    draw_rect(0, 799, 1, 2, 0x0000);
    // In 32 bits 10 + 0xFFFFFFF8 would wrap to 2 and pass for a rectangle inside the panel.
    draw_rect(10, 0, 0xFFFFFFF8u, 1, 0x0000);  // the sum must not wrap
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "over flow\nover flow\nover flow\n");
    // A refused rectangle is not clipped: no pixel of it is drawn.
    EXPECT_EQ(device().ReadFile("/dev/fb0"), before);
}

TEST_F(DrawingTest, AreaImagesAreClippedAndMarkOneMoreColumnAndRow) {
    std::vector<uint16_t> image(25);
    // Each value names its place in the image: row 4, column 4 is index 24, hence 0x118.
    for (size_t k = 0; k < image.size(); ++k) image[k] = static_cast<uint16_t>(0x100 + k);
    eink_drawarea(10, 10, 5, 5, image.data());
    EXPECT_EQ(MemoryPixel(10, 10), 0x100);
    EXPECT_EQ(MemoryPixel(14, 10), 0x104);
    EXPECT_EQ(MemoryPixel(10, 11), 0x105);
    EXPECT_EQ(MemoryPixel(14, 14), 0x118);
    EXPECT_EQ(MemoryPixel(15, 10), 0xFFFF);
    // Columns and rows 10 to 15, the top row moved to 8.
    EXPECT_EQ(FlushRegion(), Lines{"260 10 8 6 8 -> 0"});

    // Clipped at the right edge, the image rows keep their length.
    eink_drawarea(598, 0, 5, 2, image.data());
    EXPECT_EQ(MemoryPixel(598, 0), 0x100);
    EXPECT_EQ(MemoryPixel(599, 0), 0x101);
    // The second row starts at index 5, the image's width, and not at 2, the number of columns
    // drawn.
    EXPECT_EQ(MemoryPixel(598, 1), 0x105);
    // The extra column is cut at the edge, the extra row is not: rows 0 to 2.
    EXPECT_EQ(FlushRegion(), Lines{"260 598 0 2 3 -> 0"});

    const std::vector<uint16_t> black(600 * 800, 0x0000);
    eink_drawarea(0, 0, 600, 800, black.data());
    EXPECT_EQ(FlushRegion(), Lines{"260 0 0 600 800 -> 0"});
    // Checks the panel's own contents after the refresh: 600 x 800 pixels of 2 bytes are 960000
    // bytes.
    EXPECT_EQ(device().ReadFile("sim/panel.raw"), std::string(960000, '\0'));
}

TEST_F(DrawingTest, AreaWithReportPrintsTheRegionAndLeavesItUnclipped) {
    std::vector<uint16_t> image(20 * 10, 0x0000);
    image[19] = 0x1234;  // beyond the panel: never drawn
    testing::internal::CaptureStdout();
    eink_drawarea_ex(590, 0, 20, 10, image.data());
    // The corners are inclusive, 590 + 20 - 1 = 609, with no extra column or row as in
    // eink_drawarea.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "eink_drawarea: 590, 0, 609, 9\n");
    EXPECT_EQ(MemoryPixel(590, 0), 0x0000);
    EXPECT_EQ(MemoryPixel(599, 9), 0x0000);
    EXPECT_EQ(MemoryPixel(589, 0), 0xFFFF);
    EXPECT_EQ(MemoryPixel(0, 1), 0xFFFF);  // no spill into the next row

    // The report is of the whole region, not only of this area.
    eink_drawpixel(3, 20, 0x0000);
    testing::internal::CaptureStdout();
    eink_drawarea_ex(590, 0, 20, 10, image.data());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "eink_drawarea: 3, 0, 609, 20\n");

    std::string out;
    EXPECT_EQ(FlushRegion(&out), Lines{});
    // The right edge 609 lies past 599, so the refresh refuses the region instead of clipping it.
    EXPECT_EQ(out, "over flow\n");
}

TEST_F(DrawingTest, AreaMarksLeftOfOrAboveThePanelAreClippedToIt) {
    const std::vector<uint16_t> image(100, 0x0000);
    std::string out;

    eink_drawarea(-5, -3, 10, 10, image.data());
    EXPECT_EQ(MemoryPixel(0, 0), 0x0000);
    EXPECT_EQ(MemoryPixel(4, 6), 0x0000);
    EXPECT_EQ(MemoryPixel(5, 0), 0xFFFF);
    // The last pixel drawn is (4, 6). The extra column and row make it columns 0 to 5 and rows 0
    // to 7.
    EXPECT_EQ(FlushRegion(), Lines{"260 0 0 6 8 -> 0"});

    eink_con_area(-5, -5, 10, 10);
    EXPECT_EQ(FlushRegion(), Lines{"260 0 0 6 6 -> 0"});

    testing::internal::CaptureStdout();
    eink_drawarea_ex(-4, -4, 8, 8, image.data());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "eink_drawarea: 0, 0, 3, 3\n");
    // Without the extra column and row, -4 + 8 - 1 = 3 is the last of each.
    EXPECT_EQ(FlushRegion(&out), Lines{"260 0 0 4 4 -> 0"});

    // An area wholly left of the panel marks only column 0.
    eink_drawarea(-50, 10, 10, 10, image.data());
    // Rows 10 to 20 are marked although no pixel is drawn; the top moves to 8, which gives 13
    // rows.
    EXPECT_EQ(FlushRegion(), Lines{"260 0 8 1 13 -> 0"});
}

TEST_F(DrawingTest, InversionTwiceGivesThePixelsBack) {
    eink_drawpixel(20, 20, 0x1234);
    TakeLog();
    // Sends the pixel's own mark away, so the next flush shows what the inversion marked.
    eink_update(0);
    TakeLog();
    const std::string before = device().ReadFile("/dev/fb0");

    eink_con_area(18, 18, 5, 5);
    // Every bit flips: 0x1234 ^ 0xFFFF = 0xEDCB.
    EXPECT_EQ(MemoryPixel(20, 20), 0xEDCB);
    EXPECT_EQ(MemoryPixel(18, 18), 0x0000);
    EXPECT_EQ(MemoryPixel(23, 18), 0xFFFF);
    EXPECT_EQ(FlushRegion(), Lines{"260 18 16 6 8 -> 0"});

    eink_con_area(18, 18, 5, 5);
    EXPECT_EQ(device().ReadFile("/dev/fb0"), before);

    eink_con_area(598, 798, 10, 10);  // clipped at the right and bottom
    EXPECT_EQ(MemoryPixel(599, 799), 0x0000);
    // The second inversion was not flushed, so its region is joined to this one: columns 18 to 599
    // are 582, rows 16 to 799 are 784.
    EXPECT_EQ(FlushRegion(), Lines{"260 18 16 582 784 -> 0"});
}

TEST_F(DrawingTest, ScreenFillRepeatsTheLowByte) {
    struct Case {
        uint16_t value;
        char byte;
    } cases[] = {{0x1234, '\x34'}, {0xFFFF, '\xFF'}, {0x0000, '\0'}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        eink_set_screen(c.value);
        EXPECT_EQ(device().ReadFile("/dev/fb0"), std::string(960000, c.byte));
        EXPECT_EQ(FlushRegion(), Lines{"260 0 0 600 800 -> 0"});
    }
}

TEST_F(DrawingTest, BlendHalvesEveryNibbleAndMarksA600By800Region) {
    struct Case {
        uint32_t a;
        uint16_t paper, ink, mid;  // what 0xFFFF, 0x0000 and 0x8421 become
    } cases[] = {
        {0xFF, 0xEEEE, 0x7777, 0xB987},
        {0x00, 0x7777, 0x0000, 0x4210},
        {0x3C, 0x8D8D, 0x1616, 0x5826},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a);
        eink_set_screen(0xFFFF);
        eink_drawpixel(0, 0, 0x0000);
        eink_drawpixel(1, 0, 0x8421);
        TakeLog();
        // Empties the region first, so that the flush at the end shows the mark of eink_mask
        // alone.
        eink_update(0);
        TakeLog();
        EXPECT_EQ(eink_mask(c.a), 0);
        EXPECT_EQ(MemoryPixel(0, 0), c.ink);
        EXPECT_EQ(MemoryPixel(1, 0), c.mid);
        EXPECT_EQ(MemoryPixel(599, 799), c.paper);
        EXPECT_EQ(FlushRegion(), Lines{"260 0 0 600 800 -> 0"});
    }
}

TEST_F(DrawingTest, RefreshVariantsSendTheirRequestsUnchanged) {
    eink_drawpixel(7, 7, 0x0000);  // a dirty region they must leave alone
    std::string out;
    testing::internal::CaptureStdout();
    EXPECT_EQ(eink_update_area_DU_mode(0, 0, 600, 800), 0);
    // Row 0 + 801 passes the edge, as does 1 + 800 in the second refused call; each prints a line
    // and sends nothing.
    eink_update_area_DU_mode(0, 0, 600, 801);
    EXPECT_EQ(eink_update_area_lut(3, 5, 7, 9, 11), 0);
    eink_update_area_lut(0, 1, 600, 800, 2);
    EXPECT_EQ(auto_lut_enable(5), 0);
    EXPECT_EQ(auto_lut_enable(0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "over flow\nover flow\n");
    EXPECT_EQ(TakeLog(),
              (Lines{"261 0 0 600 800 -> 0", "146 3 5 7 9 11 -> 0", "144 0 -> 0", "145 0 -> 0"}));
    // The pixel at (7, 7) is still waiting, its top row moved from 7 to 4.
    EXPECT_EQ(FlushRegion(), Lines{"260 7 4 1 4 -> 0"});
}

TEST_F(DrawingTest, NothingHappensOnAClosedPanel) {
    eink_deinit();
    // Drops what closing the panel logged, so the check at the end sees the drawing calls alone.
    TakeLog();
    const std::string before = device().ReadFile("/dev/fb0");
    const std::vector<uint16_t> image(100, 0);
    testing::internal::CaptureStdout();
    eink_drawpixel(1, 1, 0);
    EXPECT_EQ(eink_set_rect(0, 0, 5, 5, 0), 0);
    draw_rect(0, 0, 5, 5, 0);
    // Too wide by one: an open panel would print "over flow", so the silence shows that the closed
    // panel is noticed before the size.
    draw_rect(0, 0, 601, 5, 0);
    eink_drawarea(0, 0, 10, 10, image.data());
    eink_drawarea_ex(0, 0, 10, 10, image.data());
    eink_set_screen(0);
    eink_con_area(0, 0, 5, 5);
    EXPECT_EQ(eink_mask(0), 0);
    eink_update_area_DU_mode(0, 0, 10, 10);
    eink_update_area_lut(0, 0, 10, 10, 1);
    auto_lut_enable(1);
    eink_update(0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(TakeLog(), Lines{});
    EXPECT_EQ(device().ReadFile("/dev/fb0"), before);
}

}  // namespace
