// devsim report, looked at in a real browser: a factory installation, a field update cut
// in the kernel with the volatile cache, and the same update run to its end. The page as
// headless Chromium shows it must hold each run's outcome in devsim boot's words, one
// frame per refresh the run made, the memory's regions where the device has them, and
// the cut where it fell; and it must load nothing from anywhere.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "package/package_builder.h"
#include "package/signature.h"
#include "platform/partition_table.h"
#include "platform/results.h"
#include "tests/support/region_layout.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_images.h"

namespace {

// getline drops the line ends, and a newline at the very end adds no empty last item: "a\nb\n"
// gives two lines. Blank lines in between stay, so the result serves both for counting log lines
// and for comparing text line by line.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Chromium from $CHROMIUM_BIN or the PATH; "" when there is none.
std::string FindChromium() {
    const char* bin = std::getenv("CHROMIUM_BIN");
    // A non-empty CHROMIUM_BIN is taken as it is, without a check that it can be run. A wrong path
    // therefore fails the test when the browser is started, instead of skipping it.
    if (bin != nullptr && *bin != '\0') return bin;
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string p = dir + "/chromium";
        // An empty PATH entry, which a shell would read as the current folder, is passed over.
        if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p;
    }
    return std::string();
}

// Headless Chromium on a page of its own profile, no network of its own doing.
RunResult Browse(const std::string& chromium, const std::string& home,
                 const std::vector<std::string>& what, const std::string& page) {
    // timeout ends a browser that hangs for 60 seconds with a non-zero status, which the callers'
    // status checks catch. A new profile folder for each call keeps the dump and the screenshot
    // from sharing browser state or a profile lock.
    std::vector<std::string> argv = {"timeout",
                                     "60",
                                     chromium,
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + MakeTempDir()};
    if (::geteuid() == 0) argv.push_back("--no-sandbox");  // Chromium refuses root otherwise
    argv.insert(argv.end(), what.begin(), what.end());
    // The page must be an absolute path: its leading slash completes the file URL, while the first
    // part of a relative path would be read as a host name.
    argv.push_back("file://" + page);
    return RunProgram(argv, {{"HOME", home},
                             {"XDG_CONFIG_HOME", home + "/.config"},
                             {"XDG_CACHE_HOME", home + "/.cache"}});
}

std::string Unescape(std::string s) {
    // The ampersand must come last. "&amp;lt;" stands for the text "&lt;"; were the ampersand
    // decoded first, a second replacement would turn it into "<".
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&nbsp;", " "}, {"&amp;", "&"}}) {
        for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
            s.replace(at, from.size(), to);
        }
    }
    return s;
}

// Every piece of text from just after `open` to the next `close`, in order.
std::vector<std::string> Pieces(const std::string& text, const std::string& open,
                                const std::string& close) {
    std::vector<std::string> out;
    // Pieces do not overlap, and an opening without its closing ends the search: "<p>a</p><p>b"
    // gives just "a". The first closing text after an opening ends the piece, so this cannot
    // follow nested elements of the same kind.
    for (size_t at = 0; (at = text.find(open, at)) != std::string::npos;) {
        at += open.size();
        const size_t stop = text.find(close, at);
        if (stop == std::string::npos) break;
        out.push_back(text.substr(at, stop - at));
        at = stop + close.size();
    }
    return out;
}

// An attribute's value in a tag's text, "" when it has none.
std::string Attr(const std::string& tag, const std::string& name) {
    // The space before the name makes it match a whole attribute: asking for "region" does not
    // find data-region. The tag's text must therefore still have the space in front of its first
    // attribute.
    const std::vector<std::string> v = Pieces(tag, " " + name + "=\"", "\"");
    return v.empty() ? std::string() : v[0];
}

// The refreshes that fb0.log gained since it held `from` lines.
int RefreshesSince(const SimDevice& dev, size_t from) {
    const std::vector<std::string> lines = Lines(dev.ReadFile("sim/fb0.log"));
    int n = 0;
    for (size_t i = from; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        // A line counts when it starts with one of these four numbers and ends in " -> 0". The
        // space belongs to the ending, so "-> 10" does not match, and the size test keeps size() -
        // 5 from wrapping round on a short line.
        const bool refresh = l.rfind("259 ", 0) == 0 || l.rfind("260 ", 0) == 0 ||
                             l.rfind("261 ", 0) == 0 || l.rfind("146 ", 0) == 0;
        n += refresh && l.size() > 5 && l.compare(l.size() - 5, 5, " -> 0") == 0;
    }
    return n;
}

TEST(DevsimReport, APageOfTheRunsAsTheBrowserShowsIt) {
    const std::string chromium = FindChromium();
    const char* ci = std::getenv("CI");
    if (chromium.empty()) {
        if (ci != nullptr && std::string(ci) == "true") {
            FAIL() << "chromium is not installed (CI=true: the browser test may not be skipped)";
        }
        GTEST_SKIP() << "chromium is not installed (scripts/setup.sh test installs it; or set "
                        "CHROMIUM_BIN)";
    }

    SimDevice dev;
    const uint32_t sectors = DeviceOptions().sectors;
    const std::vector<uint8_t> kernel = testimg::Image(64 * 1024, 3);
    WriteHostFile(dev.Path("/mnt/updatesd/f.pkg"), [&] {
        auto b = pkgbuild::BuildPackage({{"oem", 1, testimg::OemImage("PRJ", 1)},
                                         {"boot", 1, testimg::Image(8192, 2)},
                                         {"kn", 1, kernel}});
        return std::string(b.begin(), b.end());
    }());
    WriteHostFile(dev.Path("/mnt/updatesd/k.pkg"), [&] {
        auto b = pkgbuild::BuildPackage(
            {{"oem", 1, testimg::OemImage("PRJ", 1)}, {"kn", 2, testimg::Image(64 * 1024, 9)}});
        return std::string(b.begin(), b.end());
    }());
    // The keyed updater on a signed package whose waveform file was changed after signing:
    // the update installs, the waveform tool is not run; its main file system of nine chunks
    // shows its progress in many refreshes.
    const std::string wbf = "waveform bytes", info = "panel info";
    WriteHostFile(dev.Path("/mnt/updatesd/w.pkg"), [&] {
        pkgsig::SecretKey key;
        EXPECT_TRUE(pkgsig::ParseSecretKeyFile(
            ReadHostFile(std::string(TEST_DATA_DIR) + "/keys/test-only-DO-NOT-SHIP.key"), &key));
        std::vector<pkgsig::MediumFileEntry> files(2);
        std::string error;
        EXPECT_TRUE(pkgsig::MakeMediumFileEntry("panel.wbf",
                                                reinterpret_cast<const uint8_t*>(wbf.data()),
                                                wbf.size(), &files[0], &error));
        EXPECT_TRUE(pkgsig::MakeMediumFileEntry("panel.info",
                                                reinterpret_cast<const uint8_t*>(info.data()),
                                                info.size(), &files[1], &error));
        const auto b = pkgsig::SignPackageBytes(
            pkgbuild::BuildPackage({{"oem", 1, testimg::OemImage("PRJ", 1)},
                                    {"kn", 3, testimg::Image(64 * 1024, 11)},
                                    {"fs", 3, testimg::Image(2 * 1024 * 1024 + 5000, 12)}}),
            key, &error, files);
        EXPECT_FALSE(b.empty()) << error;
        return std::string(b.begin(), b.end());
    }());
    WriteHostFile(dev.Path("/mnt/updatesd/wfconf.ini"), "wf_wbf=panel.wbf\nwf_info=panel.info\n");
    WriteHostFile(dev.Path("/mnt/updatesd/panel.wbf"), "waveform bytez");
    WriteHostFile(dev.Path("/mnt/updatesd/panel.info"), info);
    struct Boot {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
    } boots[] = {
        {{"--factory", "/mnt/updatesd/f.pkg"}, {}, 0},
        // The kernel's chunks are the run's first writes: the fifth is torn, the three
        // before the fourth (the one the cache keeps) lost.
        {{"/mnt/updatesd/k.pkg"},
         {{"UPDATER_SIM_POWER_CUT", "5"}, {"UPDATER_SIM_CACHE", "volatile"}},
         1},
        {{"/mnt/updatesd/k.pkg"}, {}, 0},
        {{"--updater", UPDATER_BIN "_testkeys", "/mnt/updatesd/w.pkg"}, {}, 0},
        // The keyed updater refuses a package without a signature.
        {{"--updater", UPDATER_BIN "_testkeys", "/mnt/updatesd/k.pkg"}, {}, 1},
    };
    std::vector<std::vector<std::string>> said;
    std::vector<int> refreshes;
    for (const Boot& b : boots) {
        const size_t before = Lines(dev.ReadFile("sim/fb0.log")).size();
        std::vector<std::string> argv = {DEVSIM_BIN, "boot", dev.root()};
        argv.insert(argv.end(), b.args.begin(), b.args.end());
        RunResult r = RunProgram(argv, b.env);
        ASSERT_EQ(r.status, b.status) << r.out << r.err;
        said.push_back(Lines(r.out));
        refreshes.push_back(RefreshesSince(dev, before));
    }
    ASSERT_NE(said[1].back().find("power cut at write 5 in the kernel"), std::string::npos)
        << said[1].back();
    // devsim boot's own verdict names the waveform file the keyed updater did not hand on.
    EXPECT_NE(said[3].back().find("; waveform file panel.wbf refused: it does not match its "
                                  "signature"),
              std::string::npos)
        << said[3].back();

    const std::string page = dev.Path("sim/report.html");
    RunResult r = RunProgram({DEVSIM_BIN, "report", dev.root(), "-o", page});
    ASSERT_EQ(r.status, 0) << r.err;
    int total = 0;
    for (int n : refreshes) total += n;
    EXPECT_EQ(r.out, "report of 5 runs (" + std::to_string(total) +
                         " panel refreshes) written to " + page + "\n");

    // Nothing the page uses comes from elsewhere.
    const std::string html = dev.ReadFile("sim/report.html");
    for (const char* attr : {" src=\"", " href=\""}) {
        for (const std::string& target : Pieces(html, attr, "\"")) {
            EXPECT_TRUE(target.rfind("data:", 0) == 0 || target.rfind("#", 0) == 0) << target;
        }
    }
    EXPECT_EQ(html.find("<link"), std::string::npos);

    const RunResult dom = Browse(chromium, dev.root(), {"--dump-dom"}, page);
    ASSERT_EQ(dom.status, 0) << dom.err;
    const std::string shown = dom.out;
    std::vector<std::string> runs;  // each run's section
    for (const std::string& section : Pieces(shown, "<section class=\"run\"", "</section>")) {
        EXPECT_EQ(Attr(section, "data-run"), std::to_string(runs.size() + 1));
        runs.push_back(section);
    }
    ASSERT_EQ(runs.size(), 5u);

    // At the top, before the memory and the runs: a line per run with its mark, its
    // outcome and its package; the cut run and the one that resumed after it called so.
    const size_t top = shown.find("<ol class=\"glance\">");
    ASSERT_NE(top, std::string::npos);
    EXPECT_LT(top, shown.find("<section"));
    const std::vector<std::string> glance = Pieces(shown.substr(top), "<li data-run=\"", "</li>");
    ASSERT_EQ(glance.size(), 5u);
    const struct {
        const char* outcome;
        std::string label;
        const char* package;
    } expected[] = {
        {"installed", "installed", "/mnt/updatesd/f.pkg"},
        {"cut",
         "power cut at write 5 in the kernel; unfinished: the kernel; reboot flag 1: the next "
         "start runs the update again",
         "/mnt/updatesd/k.pkg"},
        {"resumed", "resumed after the power cut of run 2, the package installed",
         "/mnt/updatesd/k.pkg"},
        {"installed", "installed; waveform file panel.wbf refused: it does not match its signature",
         "/mnt/updatesd/w.pkg"},
        {"refused",
         "refused: the package carries no signature (" + std::to_string(res::kUnsigned) + ")",
         "/mnt/updatesd/k.pkg"},
    };
    for (size_t i = 0; i < glance.size(); ++i) {
        SCOPED_TRACE("glance " + std::to_string(i + 1));
        EXPECT_EQ(glance[i].substr(0, glance[i].find('"')), std::to_string(i + 1));
        EXPECT_EQ(Attr(glance[i], "data-outcome"), expected[i].outcome);
        EXPECT_NE(glance[i].find("class=\"mark\""), std::string::npos);
        EXPECT_EQ(Unescape(Pieces(glance[i], "<b>", "</b>").at(0)), expected[i].label);
        EXPECT_EQ(Pieces(glance[i], "<span class=\"pkg\">", "</span>").at(0), expected[i].package);
        EXPECT_EQ(Attr(runs[i], "data-outcome"), expected[i].outcome);
    }

    // The overview's regions each in a colour of its own, none of the map's marks; the raw
    // regions again in a strip of their own, in the same colours.
    std::map<std::string, std::string> colours;
    std::set<std::string> used;
    const std::string whole = Pieces(shown, "<div class=\"overview whole\">", "</div>").at(0);
    for (const std::string& span : Pieces(whole, "<span ", ">")) {
        const std::string c = Pieces(span, "background:", "\"").at(0);
        EXPECT_TRUE(used.insert(c).second) << "colour used twice: " << c;
        for (const char* mark : {"#2e7d32", "#f39c12", "#c0392b"}) EXPECT_NE(c, mark);
        colours[Attr(" " + span, "data-region")] = c;
    }
    const std::string raw = Pieces(shown, "<div class=\"overview raw\">", "</div>").at(0);
    std::set<std::string> zoomed;
    for (const std::string& span : Pieces(raw, "<span ", ">")) {
        const std::string id = Attr(" " + span, "data-region");
        zoomed.insert(id);
        EXPECT_EQ(Pieces(span, "background:", "\"").at(0), colours[id]) << id;
    }
    EXPECT_EQ(zoomed, (std::set<std::string>{"boot", "hard", "oem", "rckn", "rcfs", "kn", "logo"}));

    // The memory as the device has it: sector 0's table now, the raw regions from the end,
    // the info block's items (the OEM record, serial number and version block sectors).
    std::set<std::tuple<std::string, uint64_t, uint64_t>> layout = {{"table", 0, 512}};
    const std::vector<uint8_t> s0 = dev.ReadImage(0, 512);
    ptable::MbrSector mbr;
    std::memcpy(&mbr, s0.data(), sizeof mbr);
    ASSERT_TRUE(ptable::HasSignature(mbr));
    for (int k = 0; k < ptable::kEntries; ++k) {
        layout.insert({"p" + std::to_string(k + 1),
                       uint64_t(mbr.entries[k].firstSector.u32()) * 512,
                       uint64_t(mbr.entries[k].sectorCount.u32()) * 512});
    }
    const uint64_t end = uint64_t(sectors) * 512;
    for (int k = 0; k < layout::kKindCount; ++k) {
        if (k == layout::kFs) continue;
        const layout::Region& r = layout::kRegions[k];
        layout.insert({r.tag, end - r.distance, r.room});
    }
    layout.insert({"oem-record", end - 2056 * 512, 68});
    layout.insert({"serial", end - 2054 * 512, 128});
    layout.insert({"version", end - 2053 * 512, 64});
    layout.insert({"floor-1", 512, 512});
    layout.insert({"floor-2", 1024, 512});

    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE("run " + std::to_string(i + 1));
        const std::string& run = runs[i];
        std::vector<std::string> outcome;
        for (const std::string& box : Pieces(run, "<div class=\"outcome\">", "</div>")) {
            for (const std::string& p : Pieces(box, "<p>", "</p>")) outcome.push_back(Unescape(p));
        }
        // devsim boot's words, its run numbers those of sim/runs.
        std::vector<std::string> words = said[i];
        const std::string own = "run " + std::to_string(i + 1) + ":";
        if (!words.empty() && words[0].rfind("run 1:", 0) == 0) words[0].replace(0, 6, own);
        EXPECT_EQ(outcome, words);
        // A few refreshes shown each; more: the first and last, the rest a strip of small ones.
        const std::vector<std::string> big = Pieces(run, "<figure class=\"frame\"", "</figure>");
        const std::vector<std::string> mini =
            Pieces(run, "<figure class=\"frame mini\"", "</figure>");
        std::vector<std::string> frames = big;
        frames.insert(frames.end(), mini.begin(), mini.end());
        EXPECT_EQ(frames.size(), size_t(refreshes[i]));
        if (refreshes[i] > 6) {
            EXPECT_EQ(big.size(), 2u);
            EXPECT_NE(run.find("<div class=\"strip\">"), std::string::npos);
        } else {
            EXPECT_TRUE(mini.empty());
        }
#ifdef REPORT_HAS_PICTURES
        for (const std::string& f : frames) {
            EXPECT_NE(f.find("<img alt=\"refresh "), std::string::npos);
            EXPECT_NE(f.find(" src=\"data:image/png;base64,"), std::string::npos);
        }
#endif

        std::set<std::tuple<std::string, uint64_t, uint64_t>> mapped;
        std::map<std::string, uint64_t> written;
        for (const std::string& row : Pieces(run, "<tr class=\"region", ">")) {
            const std::string id = Attr(row, "data-region");
            if (id == "none") continue;  // writes outside every region (none here)
            mapped.insert(
                {id, std::stoull(Attr(row, "data-start")), std::stoull(Attr(row, "data-length"))});
            written[id] = std::stoull(Attr(row, "data-written"));
        }
        EXPECT_EQ(mapped, layout);
        if (i == 0) {
            EXPECT_EQ(written["kn"], kernel.size()) << "a fresh region takes every chunk";
            EXPECT_EQ(written["boot"], 8192u);
        }
        const std::vector<std::string> cuts = Pieces(run, "<div class=\"cut\"", ">");
        const std::vector<std::string> lost = Pieces(run, "<li data-region", ">");
        if (i == 3) {
            EXPECT_NE(run.find("<p class=\"wf\">waveform file panel.wbf refused: it does not "
                               "match its signature</p>"),
                      std::string::npos);
        }
        if (i == 1) {
            ASSERT_EQ(cuts.size(), 1u);
            EXPECT_EQ(Attr(cuts[0], "data-call"), "5");
            EXPECT_EQ(Attr(cuts[0], "data-kind"), "torn");
            EXPECT_EQ(Attr(cuts[0], "data-region"), "kn");
            ASSERT_EQ(lost.size(), 1u);
            EXPECT_EQ(Attr(" data-region" + lost[0], "data-region"), "kn");
            EXPECT_EQ(Attr(lost[0], "data-writes"), "3");
        } else {
            EXPECT_TRUE(cuts.empty());
            EXPECT_TRUE(lost.empty());
        }
    }

    const std::string shot = dev.Path("sim/report.png");
    const RunResult taken =
        Browse(chromium, dev.root(), {"--window-size=1200,1800", "--screenshot=" + shot}, page);
    ASSERT_EQ(taken.status, 0) << taken.err;
    const std::string png = dev.ReadFile("sim/report.png");
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_GT(png.size(), 20000u) << "a page of text and frames, not a blank one";
}

}  // namespace
