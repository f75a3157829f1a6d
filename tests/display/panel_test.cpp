// Panel access and refresh: opening, the refresh requests, the dirty region.
#include <cstdio>
#include <string>

#include "tests/display/panel_fixture.h"

namespace {

TEST_F(PanelTest, OpenMapsTheWholePanelWhitensItAndRefreshesOnce) {
    // Pixel memory starts black so the console's whitening is seen in every byte: the
    // mapping must be exactly 600 x 800 x 2 = 960000 bytes (a longer one fails to map).
    device().WriteFile("/dev/fb0", std::string(960000, '\0'));
    ASSERT_EQ(eink_init(), 0);
    EXPECT_EQ(TakeLog(), (Lines{"100 0 -> 0", "259 1 -> 0"}));
    EXPECT_EQ(get_screen_width(), 600);
    EXPECT_EQ(get_screen_height(), 800);
    EXPECT_EQ(device().ReadFile("/dev/fb0"), std::string(960000, '\xFF'));
    EXPECT_EQ(device().ReadFile("sim/panel.raw"), std::string(960000, '\xFF'));
    EXPECT_EQ(epd_get_xpoint(), 0);
    EXPECT_EQ(epd_get_ypoint(), 0);
}

struct OpenFailure {
    const char* name;
    const char* size;  // virtual_size text, nullptr: remove the file
    int bpp;
    bool remove_memory;
    bool short_memory;
    int result;
};

class PanelOpenFailure : public PanelTest, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(PanelOpenFailure, LeavesThePanelClosedAndSendsNothing) {
    const OpenFailure& c = GetParam();
    MakeDevice(PanelOptions(600, 800, c.bpp));
    if (c.size == nullptr) {
        std::remove(device().Path("/sys/class/graphics/fb0/virtual_size").c_str());
    } else {
        device().WriteFile("/sys/class/graphics/fb0/virtual_size", c.size);
    }
    if (c.remove_memory) std::remove(device().Path("/dev/fb0").c_str());
    if (c.short_memory) device().WriteFile("/dev/fb0", std::string(1000, '\0'));

    const int descriptors = OpenDescriptors();
    EXPECT_EQ(eink_init(), c.result);
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_EQ(get_screen_width(), 0);
    EXPECT_EQ(get_screen_height(), 0);

    // Every later call does nothing.
    epd_set_xypoint(3, 4);
    epd_display("text\n");
    eink_set_screen(0);
    eink_update(1);
    EXPECT_EQ(epd_get_xpoint(), 3);
    EXPECT_EQ(epd_get_ypoint(), 4);
    EXPECT_EQ(eink_deinit(), -1);
    EXPECT_EQ(TakeLog(), Lines{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PanelOpenFailure,
    ::testing::Values(OpenFailure{"NoDevice", "600,800\n", 16, true, false, -1},
                      OpenFailure{"NoScreenInfo", nullptr, 16, false, false, -2},
                      OpenFailure{"MemoryTooShort", "600,800\n", 16, false, true, -3},
                      OpenFailure{"Depth32", "600,800\n", 32, false, false, -4},
                      OpenFailure{"Depth8", "600,800\n", 8, false, false, -4},
                      // 4294901760 bytes: past what the 32-bit length can hold.
                      OpenFailure{"LengthPast2GiB", "65535,32768\n", 16, false, false, -4},
                      // The 32-bit length would wrap to 131266 bytes, which maps, and the
                      // console would then whiten far past the mapping.
                      OpenFailure{"LengthWrapsSmall", "46341,46341\n", 16, false, false, -4}),
    [](const ::testing::TestParamInfo<OpenFailure>& info) { return info.param.name; });

TEST_F(PanelTest, SecondOpenStartsAfreshAndReleasesTheFirst) {
    Open();
    const int descriptors = OpenDescriptors();
    epd_display("first");
    ASSERT_EQ(eink_init(), 0);
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_EQ(TakeLog(), (Lines{"260 0 0 60 22 -> 0", "100 0 -> 0", "259 1 -> 0"}));
    EXPECT_EQ(epd_get_xpoint(), 0);
    EXPECT_EQ(MemoryPixel(1, 8), 0xFFFF);  // the earlier text is gone
    EXPECT_EQ(GlassPixel(1, 8), 0xFFFF);

    // A failed second open leaves the panel closed with nothing held.
    std::remove(device().Path("/sys/class/graphics/fb0/virtual_size").c_str());
    EXPECT_EQ(eink_init(), -2);
    EXPECT_EQ(OpenDescriptors(), descriptors - 1);
    EXPECT_EQ(get_screen_width(), 0);
    EXPECT_EQ(eink_deinit(), -1);
}

TEST_F(PanelTest, CloseGivesEverythingBack) {
    const int descriptors = OpenDescriptors();
    Open();
    EXPECT_EQ(eink_deinit(), 1);
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_EQ(get_screen_width(), 0);
    EXPECT_EQ(eink_deinit(), -1);
    eink_update_area(0, 0, 10, 10);
    EXPECT_EQ(TakeLog(), Lines{});
}

TEST_F(PanelTest, AreaRefreshIsRefusedPastTheRightOrBottomEdge) {
    Open();
    struct Case {
        int x, y, w, h;
        const char* log;  // nullptr: refused
    } cases[] = {
        {0, 0, 600, 800, "260 0 0 600 800 -> 0"},
        {599, 799, 1, 1, "260 599 799 1 1 -> 0"},
        {0, 0, 601, 800, nullptr},
        {0, 792, 600, 22, nullptr},
        {0x7FFFFFF0, 0, 0x20, 1, nullptr},  // the sum must not wrap
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << " " << c.y << " " << c.w << " " << c.h);
        testing::internal::CaptureStdout();
        eink_update_area(c.x, c.y, c.w, c.h);
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.log != nullptr) {
            EXPECT_EQ(out, "");
            EXPECT_EQ(TakeLog(), Lines{c.log});
        } else {
            EXPECT_EQ(out, "over flow\n");
            EXPECT_EQ(TakeLog(), Lines{});
        }
    }
}

TEST_F(PanelTest, DirtyRegionRefreshStartsOnARowThatIsAMultipleOf4) {
    Open();
    eink_drawpixel(19, 9, 0x0000);
    eink_drawpixel(10, 5, 0x0000);
    eink_drawpixel(15, 7, 0x0000);
    EXPECT_EQ(GlassPixel(10, 5), 0xFFFF);  // drawing alone shows nothing
    EXPECT_EQ(eink_update(0), 0);
    EXPECT_EQ(TakeLog(), Lines{"260 10 4 10 6 -> 0"});
    EXPECT_EQ(GlassPixel(10, 5), 0x0000);
    EXPECT_EQ(GlassPixel(19, 9), 0x0000);

    // The region is empty afterwards: nothing more to send.
    EXPECT_EQ(eink_update(0), 0);
    EXPECT_EQ(TakeLog(), Lines{});
}

TEST_F(PanelTest, FullRefreshEmptiesTheDirtyRegion) {
    Open();
    eink_drawpixel(100, 101, 0x0000);
    EXPECT_EQ(eink_update(1), 0);
    EXPECT_EQ(eink_update(0), 0);
    EXPECT_EQ(TakeLog(), Lines{"259 1 -> 0"});
}

TEST_F(PanelTest, RefusedDirtyRegionRefreshStillEmptiesTheRegion) {
    Open();
    const uint16_t image[20 * 10] = {};
    testing::internal::CaptureStdout();
    eink_drawarea_ex(590, 0, 20, 10, image);
    eink_update(0);
    eink_update(0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "eink_drawarea: 590, 0, 609, 9\nover flow\n");
    EXPECT_EQ(TakeLog(), Lines{});
}

}  // namespace
