// The power-cut sweep as a test: scripts/power-cut-sweep.py cuts the power at every write of a
// two-run field update of signed packages on a simulated device with the keyed updater, in both
// memory models (every write on the memory at once, or a volatile cache that loses what no
// flush has made durable) and with every kind of cut (a torn write, a cut right after a write,
// a write whose sectors are garbled, and on a sample the same with the rest of their erase
// blocks garbled too),
// with a small OEM image and with one that covers the version block's sector, with a package
// of a higher rollback level than the installed one's, with a delta package on the installed
// one and with a delta of a rebuilt ext4 image whose blocks are made from the bytes the device
// holds anywhere in the region; and it stops the update at every kind (a
// read-back mismatch, a card that changes). After each, the device goes
// on as a board would: by itself while the reboot flag is set, else a person runs the update
// again; either way it must end with the package installed. It fails on any point that does
// not, on a point of the run that writes the main system that does not resume by itself, on a
// torn system a board would start, on any torn image the known-unrecoverable list does not
// name, and on any point that leaves a new version recorded over an image that is not wholly
// the package's, and on any point where the rollback floor falls below the installed level or
// is not the new level once the update has ended, unless the known file lists the point's step
// as a known failure with its reason (garbling cuts only: the torn and after cuts have none).
// This test runs it on the programs of this build and reads its figures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <string>

#include "tests/support/sim_device.h"

namespace {

TEST(PowerCutSweep, EveryCutPointEndsWithThePackageInstalled) {
    if (RunProgram({"python3", "--version"}).status != 0)
        GTEST_SKIP() << "python3 is not installed";
    const std::string script = std::string(SOURCE_DIR) + "/scripts/power-cut-sweep.py";
    const std::string known = std::string(TEST_DATA_DIR) + "/reliability/known-unrecoverable.txt";
    // Under an emulator every run is slow: the scene with the small OEM image only.
    const char* wrapper = std::getenv("UPDATER_EXEC_WRAPPER");
    const bool emulated = wrapper != nullptr && *wrapper != '\0';
    std::vector<std::string> argv = {"python3", script, "--known", known, "-j", "4"};
    if (emulated) argv.insert(argv.end(), {"--scene", "signed"});
    RunResult r = RunProgram(argv, {{"UPDATER_BIN", UPDATER_BIN "_testkeys"},
                                    {"DEVSIM_BIN", DEVSIM_BIN},
                                    {"UPDPKG_BIN", UPDPKG_BIN}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("NEW VERSION RECORDED OVER"), std::string::npos) << r.out;

    std::map<std::string, int> knownOf;  // each scene's known failures
    for (const char* scene : {"signed", "oem-2048", "rollback", "delta", "rebuilt"}) {
        if (emulated && std::string(scene) != "signed") continue;
        SCOPED_TRACE(scene);
        std::smatch m;
        // The rebuilt scene's images need e2fsprogs (scripts/setup.sh test installs it); the
        // script fails instead of skipping under CI=true.
        if (r.out.find(std::string("scene ") + scene + ": skipped") != std::string::npos) continue;
        ASSERT_TRUE(std::regex_search(
            r.out, m,
            std::regex(std::string("scene ") + scene + ": .*: 2 runs, ([0-9]+) \\+ ([0-9]+) =")))
            << r.out << r.err;
        const int run1 = std::stoi(m[1]), run2 = std::stoi(m[2]);
        // The partition table, eight kinds and the version block take more than twenty writes
        // even with these small images; a delta writes only the units that hold a changed
        // block. The rollback scene sweeps the run that raises the floor.
        if (std::string(scene) == "rebuilt") {
            // The delta makes its blocks from the device's bytes (signature flag bit 3).
            ASSERT_TRUE(std::regex_search(
                r.out, m,
                std::regex("scene rebuilt: .*B a delta of [0-9]+ bytes, signature "
                           "flags ([0-9]+)")))
                << r.out;
            EXPECT_NE(std::stoi(m[1]) & 8, 0) << r.out;
        } else if (std::string(scene) == "delta")
            EXPECT_LT(run1 + run2, 20);
        else
            EXPECT_GT(run1 + run2, 20);
        const bool lastRunOnly = std::string(scene) == "rollback";
        const int swept = lastRunOnly ? run2 : run1 + run2;
        // The cut that garbles whole erase blocks is swept at every third write of the update.
        auto sampled = [&](int from, int to) {
            int n = 0;
            for (int k = from; k <= to; ++k) n += k % 3 == 1;
            return n;
        };
        const int sample = sampled(lastRunOnly ? run1 + 1 : 1, run1 + run2);
        int points = 0, known = 0;
        for (const char* model : {"default", "volatile"}) {
            for (const std::string cut : {"torn", "after", "garble", "garble-block"}) {
                SCOPED_TRACE(std::string(model) + " memory, " + cut + " cut");
                ASSERT_TRUE(std::regex_search(
                    r.out, m,
                    std::regex(std::string(scene) + ", " + model + " memory, " + cut +
                               " cut: ([0-9]+) points, ([0-9]+) recovered, ([0-9]+) known "
                               "failures; at the cut: resumes by itself ([0-9]+)")))
                    << r.out;
                const int want = cut == "garble-block" ? sample : swept;
                EXPECT_EQ(std::stoi(m[1]), want);
                points += want;
                known += std::stoi(m[3]);
                if (cut == "torn" || cut == "after") {
                    // Every point of these cuts ends with the package installed, and every
                    // point of the run that writes the kernel, the logo and the main file
                    // system resumes by itself.
                    EXPECT_EQ(std::stoi(m[2]), swept);
                    EXPECT_EQ(std::stoi(m[3]), 0);
                    EXPECT_GE(std::stoi(m[4]), run2);
                } else {
                    // A garbling cut: what does not end well is listed, with its reason, in
                    // the known file (the sweep fails on any other).
                    EXPECT_EQ(std::stoi(m[2]) + std::stoi(m[3]), want);
                    EXPECT_LT(std::stoi(m[3]), want);
                }
            }
        }
        ASSERT_TRUE(std::regex_search(
            r.out, m,
            std::regex(std::string(scene) +
                       ": cut points: ([0-9]+), resume by themselves: ([0-9]+), recovered: "
                       "([0-9]+), known failures: ([0-9]+)")))
            << r.out;
        EXPECT_EQ(std::stoi(m[1]), points);
        EXPECT_EQ(std::stoi(m[3]) + std::stoi(m[4]), points);
        EXPECT_EQ(std::stoi(m[4]), known);
        EXPECT_GE(std::stoi(m[2]), 4 * run2);
        knownOf[scene] = known;
    }
    std::smatch m;
    if (!emulated) {
        // The raise adds its two writes to the last run, and no cut but a known failure lowers
        // the floor or keeps it from its raise.
        ASSERT_TRUE(std::regex_search(
            r.out, m, std::regex("scene signed: .*: 2 runs, ([0-9]+) \\+ ([0-9]+) =")))
            << r.out;
        const int signedRun2 = std::stoi(m[2]);
        ASSERT_TRUE(std::regex_search(
            r.out, m, std::regex("scene rollback: .*: 2 runs, ([0-9]+) \\+ ([0-9]+) =")))
            << r.out;
        EXPECT_EQ(std::stoi(m[2]), signedRun2 + 2);
        ASSERT_TRUE(std::regex_search(
            r.out, m,
            std::regex("rollback: rollback floor 3 before the update, 5 after it: at least 3 after "
                       "the cut and 5 once the update ended at ([0-9]+) of ([0-9]+) cut points")))
            << r.out;
        EXPECT_GE(std::stoi(m[1]) + knownOf["rollback"], std::stoi(m[2]));
    }
    // Every kind stopped by each fault ends with the package installed.
    ASSERT_TRUE(std::regex_search(
        r.out, m,
        std::regex("signed: stops: ([0-9]+), ended with the package installed: ([0-9]+)")))
        << r.out;
    EXPECT_EQ(std::stoi(m[1]), 16);
    EXPECT_EQ(std::stoi(m[2]), 16);
}

}  // namespace
