// The power-cut sweep as a test: scripts/power-cut-sweep.py cuts the power at every write
// of a two-run field update on a simulated device, in both memory models (every write on
// the memory at once, or a volatile cache that loses what no flush has made durable) and
// with both kinds of cut (a torn write, a cut right after a write). It runs the update
// again and compares the device with the uncut reference. It fails on any point that does
// not recover, on any torn image the known-unrecoverable list does not name, and on any
// point that leaves a new version recorded over an image that is not wholly the package's;
// this test runs it on the programs of this build and also reads its figures.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/support/sim_device.h"

namespace {

TEST(PowerCutSweep, EveryCutPointRecoversWhenTheUpdateIsRunAgain) {
    if (RunProgram({"python3", "--version"}).status != 0)
        GTEST_SKIP() << "python3 is not installed";
    const std::string script = std::string(SOURCE_DIR) + "/scripts/power-cut-sweep.py";
    const std::string known = std::string(TEST_DATA_DIR) + "/reliability/known-unrecoverable.txt";
    RunResult r = RunProgram(
        {"python3", script, "--known", known, "-j", "4"},
        {{"UPDATER_BIN", UPDATER_BIN}, {"DEVSIM_BIN", DEVSIM_BIN}, {"UPDPKG_BIN", UPDPKG_BIN}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("NEW VERSION RECORDED OVER"), std::string::npos) << r.out;

    // Every combination of memory model and kind of cut sweeps the same points.
    int perCombination = -1;
    for (const char* model : {"default", "volatile"}) {
        for (const char* cut : {"torn", "after"}) {
            SCOPED_TRACE(std::string(model) + " memory, " + cut + " cut");
            std::smatch m;
            ASSERT_TRUE(std::regex_search(r.out, m,
                                          std::regex(std::string(model) + " memory, " + cut +
                                                     " cut: ([0-9]+) points, ([0-9]+) recovered")))
                << r.out << r.err;
            if (perCombination < 0) perCombination = std::stoi(m[1]);
            EXPECT_EQ(std::stoi(m[1]), perCombination);
        }
    }

    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(r.out, m, std::regex("cut points: ([0-9]+), recovered: ([0-9]+)")))
        << r.out << r.err;
    const int points = std::stoi(m[1]);
    const int recovered = std::stoi(m[2]);
    // Both runs of the update are swept: the partition table, eight kinds and the version
    // block take more than twenty writes even with these small images.
    EXPECT_GT(perCombination, 20);
    EXPECT_EQ(points, 4 * perCombination);
    // Only a listed design limit may stay unrecovered.
    int excused = 0;
    for (size_t at = 0;
         (at = r.out.find("not recovered, a known design limit", at)) != std::string::npos; ++at)
        ++excused;
    EXPECT_EQ(recovered + excused, points) << r.out;
}

}  // namespace
