// The simulated e-paper driver: screen information, mapping, refreshes onto the glass.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fb.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/fb.h"
#include "platform/platform.h"
#include "tests/support/sim_device.h"

namespace {

// Checks the simulated panel by comparing two separate stores: pixel memory, which the tests write
// through a shared mapping of /dev/fb0, and the glass, read back from sim/panel.raw. Writing pixel
// memory alone changes nothing on the glass; a refresh request has to carry it over. Each test
// therefore sets pixels, sends a request and compares the whole glass with an expectation computed
// here. The small fixture also checks the request log in sim/fb0.log, while the last test builds a
// larger panel of its own and carries its expected glass from one refresh to the next.
constexpr int kW = 8;
// 8 by 4 pixels of two bytes each make a mapping of 64 bytes.
constexpr int kH = 4;

class SimFb : public testing::Test {
protected:
    // The device is activated before the open because /dev/fb0 is a logical path that leads
    // nowhere until the platform has started. A failed ASSERT here skips the test body, but
    // TearDown still runs.
    void SetUp() override {
        DeviceOptions o;
        o.sectors = 64;
        o.width = kW;
        o.height = kH;
        dev_.reset(new SimDevice(o));
        dev_->Activate();
        fd_ = plat::Open("/dev/fb0", O_RDWR);
        ASSERT_GE(fd_, 0);
        map_ = static_cast<uint16_t*>(plat::MapShared(fd_, kW * kH * 2));
        ASSERT_NE(map_, nullptr);
        // Pixel (x, y) holds a value of its own: 0x1000 * y + x, dark for y < 8.
        for (int y = 0; y < kH; ++y) {
            // Row y starts at 0x2000 * y, so the rows begin at 0x0000, 0x2000, 0x4000 and 0x6000,
            // and pixel (3, 2) holds 0x4003. All values differ, so a pixel copied from the wrong
            // place shows.
            for (int x = 0; x < kW; ++x) map_[y * kW + x] = uint16_t(0x1000 * (y * 2) + x);
        }
    }
    // The guards cover a SetUp that stopped half-way, when the members still hold their initial
    // null and -1.
    void TearDown() override {
        if (map_ != nullptr) plat::Unmap(map_, kW * kH * 2);
        if (fd_ >= 0) plat::Close(fd_);
    }
    std::vector<uint16_t> Glass() const {
        std::string raw = dev_->ReadFile("sim/panel.raw");
        std::vector<uint16_t> px(raw.size() / 2);
        for (size_t i = 0; i < px.size(); ++i) {
            // The low byte comes first: bytes 0x34 0x12 give 0x1234. Without the uint8_t casts a
            // signed char of 0xFF would widen to -1 and set every upper bit.
            px[i] = uint16_t(uint8_t(raw[2 * i]) | uint8_t(raw[2 * i + 1]) << 8);
        }
        return px;
    }
    // The glass after one refresh of an all-white panel. It reads pixel memory at the time of the
    // call, so call it before changing the map again. The rectangle must lie inside the panel, as
    // nothing here checks it.
    std::vector<uint16_t> Expect(int rx, int ry, int rw, int rh, bool du) const {
        std::vector<uint16_t> px(kW * kH, 0xFFFF);
        for (int y = ry; y < ry + rh; ++y) {
            for (int x = rx; x < rx + rw; ++x) {
                uint16_t v = map_[y * kW + x];
                px[y * kW + x] = du ? (v < 0x8000 ? 0x0000 : 0xFFFF) : v;
            }
        }
        return px;
    }
    // Gives back the request's result, 0 or -1, and leaves errno for the caller to read.
    int Area(unsigned long req, int x, int y, int w, int h) {
        EinkRect r = {x, y, w, h};
        return plat::IoctlPtr(fd_, req, &r);
    }

    std::unique_ptr<SimDevice> dev_;
    int fd_ = -1;
    uint16_t* map_ = nullptr;
};

TEST_F(SimFb, ReportsThePanelAndMapsItsMemory) {
    fb_var_screeninfo info;
    // A filler that matches none of the expected values, so a field the driver left untouched
    // fails the checks below.
    std::memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(plat::IoctlPtr(fd_, fbreq::kGetVScreenInfo, &info), 0);
    EXPECT_EQ(info.xres, unsigned(kW));
    EXPECT_EQ(info.yres, unsigned(kH));
    EXPECT_EQ(info.bits_per_pixel, 16u);
    // The mapping is shared with the device file.
    uint16_t first = 0;
    ASSERT_EQ(::pread(fd_, &first, 2, 0), 2);
    EXPECT_EQ(first, map_[0]);
    errno = 0;
    // 65 bytes asked of a 64-byte file: one byte too many is enough for a refusal.
    EXPECT_EQ(plat::MapShared(fd_, kW * kH * 2 + 1), nullptr) << "file shorter than the mapping";
    EXPECT_EQ(dev_->ReadFile("sim/fb0.log"), "") << "the screen information is not logged";
}

TEST_F(SimFb, ScreenInformationFailsWithoutTheSysfsFiles) {
    fb_var_screeninfo info;
    // This first success shows that the failures below come from the removed files. They are not
    // put back, so the second pass runs with both gone.
    ASSERT_EQ(plat::IoctlPtr(fd_, fbreq::kGetVScreenInfo, &info), 0);
    // Every request reads the files anew, whatever an earlier one found.
    for (const char* file :
         {"/sys/class/graphics/fb0/bits_per_pixel", "/sys/class/graphics/fb0/virtual_size"}) {
        ASSERT_EQ(::unlink(dev_->Path(file).c_str()), 0);
        EXPECT_EQ(plat::IoctlPtr(fd_, fbreq::kGetVScreenInfo, &info), -1) << file;
    }
    EXPECT_EQ(dev_->ReadFile("sim/fb0.log"), "");
}

TEST_F(SimFb, RefreshesCopyOntoTheGlass) {
    // Covers columns 2 to 4 of rows 1 and 2.
    ASSERT_EQ(Area(fbreq::kAreaRefresh, 2, 1, 3, 2), 0);
    EXPECT_EQ(Glass(), Expect(2, 1, 3, 2, false)) << "area: the rectangle only, the rest white";

    ASSERT_EQ(plat::IoctlArg(fd_, fbreq::kFullRefresh, 1), 0);
    EXPECT_EQ(Glass(), Expect(0, 0, kW, kH, false));

    // DU: pixels below 0x8000 turn black, the others white (rows 0..3 hold 0x0..., 0x6...).
    for (int x = 0; x < kW; ++x) map_[3 * kW + x] = x < 4 ? 0x7FFF : 0x8000;
    ASSERT_EQ(Area(fbreq::kDuAreaRefresh, 0, 2, kW, 2), 0);
    // Row 3 was just changed in pixel memory, so this expectation is ahead of the glass there. The
    // loop below replaces rows 2 and 3, indexes 16 to 31, which are exactly the rows refreshed.
    std::vector<uint16_t> want = Expect(0, 0, kW, kH, false);
    for (int i = 2 * kW; i < kH * kW; ++i) want[i] = map_[i] < 0x8000 ? 0x0000 : 0xFFFF;
    EXPECT_EQ(Glass(), want);
    // Checks the expectation itself: 0x7FFF and 0x8000 lie on either side of the threshold and
    // must end up in different colours.
    EXPECT_EQ(want[3 * kW + 3], 0x0000);
    EXPECT_EQ(want[3 * kW + 4], 0xFFFF);

    map_[0] = 0x1234;
    // The 1x1 rectangle must carry 0x1234 over unchanged; a black-and-white refresh would have
    // made it 0x0000. The fifth value, 7, reappears in the log line.
    EinkRectLut lut = {0, 0, 1, 1, 7};
    ASSERT_EQ(plat::IoctlPtr(fd_, fbreq::kLutAreaRefresh, &lut), 0);
    want[0] = 0x1234;
    EXPECT_EQ(Glass(), want);

    // The open-time and auto-LUT requests change no pixel.
    map_[1] = 0x4321;
    // Pixel 1 now differs between memory and glass, so a request that copied anything there would
    // show.
    for (unsigned long req : {fbreq::kOpenTime, fbreq::kAutoLutOn, fbreq::kAutoLutOff}) {
        EXPECT_EQ(plat::IoctlArg(fd_, req, 0), 0) << req;
    }
    EXPECT_EQ(Glass(), want);

    // One line per request in call order: its number, its arguments and its result.
    EXPECT_EQ(dev_->ReadFile("sim/fb0.log"),
              "260 2 1 3 2 -> 0\n"
              "259 1 -> 0\n"
              "261 0 2 8 2 -> 0\n"
              "146 0 0 1 1 7 -> 0\n"
              "100 0 -> 0\n"
              "144 0 -> 0\n"
              "145 0 -> 0\n");
}

TEST_F(SimFb, RectanglesOutsideThePanelAreRefused) {
    ASSERT_EQ(plat::IoctlArg(fd_, fbreq::kFullRefresh, 1), 0);
    const std::vector<uint16_t> before = Glass();
    map_[0] = 0;
    // Negative origins, empty sizes, and edges passed by one: 7 + 2 is 9 on a width of 8, and 3 +
    // 2 is 5 on a height of 4. In the last case x + w overflows an int, so a plain sum could wrap
    // negative and pass a bounds check.
    struct Case {
        int x, y, w, h;
    } cases[] = {{-1, 0, 2, 2}, {0, -1, 2, 2}, {0, 0, 0, 2}, {0, 0, 2, 0},
                 {7, 0, 2, 1},  {0, 3, 1, 2},  {0, 0, 9, 4}, {2147483647, 0, 1, 1}};
    // Refused requests are logged too, with -1, so the expected log grows in the order the
    // requests are sent.
    std::string log = "259 1 -> 0\n";
    for (const Case& c : cases) {
        for (unsigned long req : {fbreq::kAreaRefresh, fbreq::kDuAreaRefresh}) {
            errno = 0;
            EXPECT_EQ(Area(req, c.x, c.y, c.w, c.h), -1) << req << " " << c.x << "," << c.y;
            EXPECT_EQ(errno, EINVAL);
            log += std::to_string(req) + " " + std::to_string(c.x) + " " + std::to_string(c.y) +
                   " " + std::to_string(c.w) + " " + std::to_string(c.h) + " -> -1\n";
        }
    }
    EXPECT_EQ(Glass(), before);
    // An unknown request gives ENOTTY, unlike the EINVAL of a bad rectangle. 0x4711 is 18193 in
    // the log.
    EXPECT_EQ(plat::IoctlArg(fd_, 0x4711, 0), -1);
    EXPECT_EQ(errno, ENOTTY);
    log += "18193 0 -> -1\n";
    EXPECT_EQ(dev_->ReadFile("sim/fb0.log"), log);
}

TEST_F(SimFb, GlassOfTheWrongSizeStartsWhite) {
    // Four bytes where the panel needs 64. The comparison also checks that the glass is back at
    // its full size.
    dev_->WriteFile("sim/panel.raw", "junk");
    ASSERT_EQ(Area(fbreq::kAreaRefresh, 0, 0, 1, 1), 0);
    EXPECT_EQ(Glass(), Expect(0, 0, 1, 1, false));
}

// A panel of the usual size: rectangles that span many blocks of rows, narrower than the
// panel or as wide, on the glass exactly as a pixel-by-pixel copy would leave it.
TEST(SimFbRows, LargeRectanglesCopyEveryPixelAndNoOther) {
    constexpr int W = 600, H = 800;
    DeviceOptions o;
    o.sectors = 64;
    // Width and height stay at the defaults of DeviceOptions, which must match W and H for the
    // indexes below to fit.
    SimDevice dev(o);
    dev.Activate();
    int fd = plat::Open("/dev/fb0", O_RDWR);
    ASSERT_GE(fd, 0);
    uint16_t* map = static_cast<uint16_t*>(plat::MapShared(fd, W * H * 2));
    ASSERT_NE(map, nullptr);
    auto glass = [&dev] {
        std::string raw = dev.ReadFile("sim/panel.raw");
        std::vector<uint16_t> px(raw.size() / 2);
        for (size_t i = 0; i < px.size(); ++i) {
            px[i] = uint16_t(uint8_t(raw[2 * i]) | uint8_t(raw[2 * i + 1]) << 8);
        }
        return px;
    };
    std::vector<uint16_t> want(W * H, 0xFFFF);  // the glass starts white
    struct Case {
        unsigned long req;
        int x, y, w, h;
    } cases[] = {
        {fbreq::kAreaRefresh, 0, 10, W, 301},       // whole rows, the last block short
        {fbreq::kAreaRefresh, 7, 100, 333, 577},    // narrower: the sides stay
        {fbreq::kDuAreaRefresh, 1, 0, W - 2, H},    // black and white, the whole height
        {fbreq::kDuAreaRefresh, 0, 299, W, 2},      // two whole rows
        {fbreq::kAreaRefresh, W - 1, H - 1, 1, 1},  // the last pixel
        {fbreq::kAreaRefresh, 0, 0, 1, H},          // one pixel a row
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.req) + " " + std::to_string(c.x) + "," + std::to_string(c.y) +
                     " " + std::to_string(c.w) + "x" + std::to_string(c.h));
        ++round;
        // The unsigned product wraps, and the cast keeps 16 bits of it: i = 1 gives 0xF1BB, plus 1
        // in the first round. Adding the round changes every pixel each time, so one left over
        // from an earlier round shows.
        for (int i = 0; i < W * H; ++i) map[i] = uint16_t(i * 2654435761u >> 13) + round;
        EinkRect r = {c.x, c.y, c.w, c.h};
        ASSERT_EQ(plat::IoctlPtr(fd, c.req, &r), 0);
        for (int y = c.y; y < c.y + c.h; ++y) {
            for (int x = c.x; x < c.x + c.w; ++x) {
                uint16_t v = map[y * W + x];
                want[y * W + x] = c.req == fbreq::kDuAreaRefresh ? (v < 0x8000 ? 0 : 0xFFFF) : v;
            }
        }
        // Stops at the first mismatch, since later rounds build on this glass.
        ASSERT_TRUE(glass() == want);
    }

    // Pixel memory that ends inside a row: the rest of the panel reads as paper.
    for (int i = 0; i < W * H; ++i) want[i] = map[i];
    // Pixel memory was copied to want first, and the mapping goes before the file shrinks, because
    // touching mapped pages past a file's end raises SIGBUS.
    ASSERT_EQ(plat::Unmap(map, W * H * 2), 0);
    ASSERT_EQ(::ftruncate(fd, (400 * W + 50) * 2), 0);
    ASSERT_EQ(plat::IoctlArg(fd, fbreq::kFullRefresh, 1), 0);
    // The file now holds 240050 pixels; from there on the glass must turn white, although earlier
    // refreshes had drawn on it.
    std::fill(want.begin() + 400 * W + 50, want.end(), 0xFFFF);
    EXPECT_TRUE(glass() == want);
    plat::Close(fd);
}

}  // namespace
