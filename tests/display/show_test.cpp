// The console seen from outside: a session of messages compared with checked-in
// transcripts (the driver's log, the glass read back by devsim show), devsim show's
// picture and errors, and panels of other sizes.
#ifdef UPDATER_HAVE_PNG
#include <png.h>
#endif

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/display/panel_fixture.h"

namespace {

std::string Expected(const std::string& name) {
    return ReadHostFile(std::string(TEST_DATA_DIR) + "/display/" + name);
}

// Runs devsim as a program of its own, so the tests see just its exit status and its two output
// streams. The arguments follow "show" in the order given, which lets a test put options before or
// after the root.
RunResult Show(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {DEVSIM_BIN, "show"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
}

// What an update shows: the version, the memory size, a percentage redrawn in place, the
// closing banner.
void PrintSession() {
    // The two leading line feeds leave rows 0 and 1 blank; the text lands in row 2 and the cursor
    // ends at row 3.
    epd_display("\n\n--Updater Version--:%s-%s\n", "May 17 2024", "10:00:00");
    // The byte count is 1977614336; the unsigned factor matches %u.
    epd_display("[Built-in Memory]\nblock:%d\nbytes:%u\n", 3862528, 3862528u * 512);
    // The cursor is saved after the line feed and put back after each percentage, so each one
    // starts in the same cell. The texts never get shorter (2, 3, 3 and finally 5 cells), so no
    // digit of an earlier one sticks out past a later one.
    const int x = epd_get_xpoint();
    const int y = epd_get_ypoint();
    for (int percent : {3, 42, 99}) {
        epd_display("%d%%", percent);
        epd_set_xypoint(x, y);
    }
    epd_display("100%%!\n");
    epd_display(
        "\n----------------------------\n\n------    The End    -------\n\n"
        "----------------------------\n\n");
}

using ShowTest = PanelTest;

TEST_F(ShowTest, ConsoleSessionMatchesTheTranscripts) {
    Open();
    PrintSession();
    // Open() has moved log_seen_ past the open-time requests, so the transcript starts with the
    // session's first refresh. The log is compared as raw text, line ends included, not through
    // TakeLog's split lines.
    const std::string log = device().ReadFile("sim/fb0.log");
    EXPECT_EQ(log.substr(log_seen_), Expected("session_fb0.log"));

    const RunResult r = Show({device().root(), "--text"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, Expected("session_panel.txt"));
    EXPECT_EQ(r.err, "");
}

TEST_F(ShowTest, TextReadsUnknownCellsAsQuestionMarksAndOtherGlyphsAsDots) {
    Open();
    // The carriage return takes a cell like any other character and does not move the cursor back,
    // hence two dots between x and y. The hex escape ends before the y, which is no hex digit.
    epd_display("x\r\xE9y");
    // 590 / 12 = 49 and 790 / 22 = 35, so one odd pixel spoils the cell at column 49, row 35. The
    // expected text has 34 empty rows before it, then 49 blanks and the question mark.
    eink_drawpixel(590, 790, 0x1234);  // neither ink nor paper: last cell of row 35
    eink_update(0);
    const RunResult r = Show({device().root()});  // text is the default
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "x..y\n" + std::string(34, '\n') + std::string(49, ' ') + "?\n");
}

#ifdef UPDATER_HAVE_PNG
TEST_F(ShowTest, WritesTheGlassAsAGreyPicture) {
    Open();
    eink_set_rect(0, 0, 3, 2, 0x0000);
    // The two bytes differ so that the check on the last pixel shows which one becomes the grey
    // level: the high one, 0x80.
    eink_set_rect(599, 799, 1, 1, 0x80FF);
    eink_update(0);
    const std::string png = device().Path("sim/panel.png");
    const RunResult r = Show({device().root(), "-o", png});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");

    // libpng's simplified reader wants the structure zeroed and its version set before the first
    // call.
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, png.c_str())) << image.message;
    EXPECT_EQ(image.width, 600u);
    EXPECT_EQ(image.height, 800u);
    // The format must be set between the two read calls: it selects the conversion, and
    // PNG_IMAGE_SIZE depends on it. With one byte per pixel and no row padding, pixel (x, y) is at
    // y * 600 + x.
    image.format = PNG_FORMAT_GRAY;
    std::vector<png_byte> grey(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, grey.data(), 0, nullptr));
    EXPECT_EQ(grey[0], 0);
    EXPECT_EQ(grey[600 + 2], 0);  // (2, 1)
    // The first pixel right of the 3 x 2 rectangle, then the first one below it: both must still
    // be paper.
    EXPECT_EQ(grey[3], 255);
    EXPECT_EQ(grey[2 * 600], 255);
    EXPECT_EQ(grey[600 * 800 - 1], 0x80);

    // Both at once: the picture and the text.
    const RunResult both = Show({"--text", "-o", png, device().root()});
    ASSERT_EQ(both.status, 0) << both.err;
    // The rectangle covers only part of cell (0, 0), which matches no glyph. The grey pixel at row
    // 799 goes unreported because the 36 whole text rows end at pixel row 792.
    EXPECT_EQ(both.out, "?\n");
}

#endif  // UPDATER_HAVE_PNG

TEST_F(ShowTest, MissingGlassIsWhiteAndErrorsAreOneLine) {
    std::remove(device().Path("sim/panel.raw").c_str());
    RunResult r = Show({device().root(), "--text"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");

    r = Show({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage: devsim show ROOT"), std::string::npos);

    // Status 2 stands for bad arguments, 1 for a valid request that could not be carried out.
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{}, 2},
        {{device().root(), "--bogus"}, 2},
        {{device().root(), "-o"}, 2},
        {{device().root(), device().root()}, 2},
        {{device().root() + "/nothing-here"}, 2},  // not a device: a bad argument
        {{device().root(), "-o", device().root() + "/no/such/folder/x.png"}, 1},
    };
    for (const Case& c : cases) {
        r = Show(c.args);
        SCOPED_TRACE(r.err);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        // Must come before the next check: on an empty text size() - 1 wraps to npos, which is
        // also what find returns, and the check would pass.
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);  // one line
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test.
        EXPECT_EQ(r.err.rfind("devsim show: ", 0), 0u);
    }

    // The root is still a device, but the size needs a comma, so this counts as a failure (1) and
    // not as a bad argument (2).
    device().WriteFile("/sys/class/graphics/fb0/virtual_size", "600x800\n");
    r = Show({device().root()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("does not hold a panel size"), std::string::npos);
}

struct PanelSize {
    int width, height;
};

class OtherPanelSize : public PanelTest, public ::testing::WithParamInterface<PanelSize> {};

TEST_P(OtherPanelSize, ConsoleUsesTheWholeGridAndNoMore) {
    const int w = GetParam().width;
    const int h = GetParam().height;
    // Neither size divides evenly: 800 x 600 gives 66 columns and 27 rows with 8 pixels over at
    // the right and 6 at the bottom; 1024 x 758 gives 85 and 34 with 4 and 10 over.
    const int columns = w / 12;
    const int rows = h / 22;
    // SetUp has already made a 600 x 800 device; this replaces it and sets width_, which PixelOf
    // needs to find a pixel.
    MakeDevice(PanelOptions(w, h));
    const size_t bytes = static_cast<size_t>(w) * h * 2;
    device().WriteFile("/dev/fb0", std::string(bytes, '\0'));
    ASSERT_EQ(eink_init(), 0);
    EXPECT_EQ(get_screen_width(), w);
    EXPECT_EQ(get_screen_height(), h);
    EXPECT_EQ(device().ReadFile("/dev/fb0"), std::string(bytes, '\xFF'));
    TakeLog();

    const std::string w_str = std::to_string(w);
    epd_display("\n\n--Updater Version--:%s-%s\n", "a", "b");
    // Filling the last column wraps the cursor to row 4 without a line feed. The refresh starts at
    // 3 * 22 = 66 and spans the full panel width, including the leftover pixels at the right.
    epd_display("%s", std::string(columns, '#').c_str());  // exactly one row
    EXPECT_EQ(epd_get_xpoint(), 0);
    EXPECT_EQ(epd_get_ypoint(), 4);
    EXPECT_EQ(TakeLog(),
              (Lines{"260 0 0 " + w_str + " 66 -> 0", "260 0 66 " + w_str + " 22 -> 0"}));

    // The last whole row takes text, the row below it does not.
    draw_rect(0, static_cast<unsigned>(rows * 22), static_cast<unsigned>(w),
              static_cast<unsigned>(h - rows * 22), 0x5A5A);
    // The line feed after "end" may move the cursor below the last whole row without complaint;
    // only drawing there is refused. That is why "over flow" is expected once. On 800 x 600 the
    // refused row would end at 28 * 22 = 616.
    epd_set_xypoint(0, rows - 1);
    testing::internal::CaptureStdout();
    epd_display("end");
    epd_display("\n");
    epd_display("lost");  // its row would end past the panel: refused
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "over flow\n");
    const std::string memory = device().ReadFile("/dev/fb0");
    ASSERT_EQ(memory.size(), bytes);
    // The strip filled with 0x5A5A must be untouched, by "end" just above it as well as by the
    // refused text.
    for (int y = rows * 22; y < h; ++y) {
        for (int x = 0; x < w; ++x) ASSERT_EQ(PixelOf(memory, x, y), 0x5A5A) << x << "," << y;
    }

    const RunResult r = Show({device().root(), "--text"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want = "\n\n--Updater Version--:a-b\n" + std::string(columns, '#') + "\n";
    // Rows 0 to 3 are in the text already and "end" is in row rows - 1, which leaves rows - 5
    // empty rows between: 22 of them on 800 x 600.
    want += std::string(rows - 1 - 4, '\n') + "end\n";
    EXPECT_EQ(r.out, want);

    // The blend marks a 600 x 800 region whatever the panel: too tall for these.
    eink_mask(0xFF);
    testing::internal::CaptureStdout();
    eink_update(0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "over flow\n");
}

INSTANTIATE_TEST_SUITE_P(Sizes, OtherPanelSize,
                         ::testing::Values(PanelSize{800, 600}, PanelSize{1024, 758}),
                         [](const ::testing::TestParamInfo<PanelSize>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so the sizes are joined by an "x".
                             return std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

}  // namespace
