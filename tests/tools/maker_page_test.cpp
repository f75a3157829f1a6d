// The worked example of docs/maker.md, run as the page shows it: each "$ " line of the block
// between the example markers is run with sh in an empty folder, must succeed, and its
// standard output must be the lines below it. "…" ends a line that may go on, and alone on a
// line stands for any lines. The example builds its own updater with a key it makes.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/sim_device.h"

namespace {

namespace fs = std::filesystem;

const std::string kElided = "\xE2\x80\xA6";  // …

struct Step {
    std::string command;
    std::vector<std::string> expected;
};

std::vector<Step> ExampleSteps(const std::string& page) {
    const size_t begin = page.find("<!-- example: begin -->");
    const size_t end = page.find("<!-- example: end -->");
    std::vector<Step> steps;
    if (begin == std::string::npos || end == std::string::npos) return steps;
    std::istringstream in(page.substr(begin, end - begin));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("```", 0) == 0 || line.rfind("<!--", 0) == 0) continue;
        if (line.rfind("$ ", 0) == 0)
            steps.push_back({line.substr(2), {}});
        else if (!steps.empty())
            steps.back().expected.push_back(line);
    }
    return steps;
}

bool LineMatches(const std::string& want, const std::string& got) {
    if (want.size() >= kElided.size() &&
        want.compare(want.size() - kElided.size(), kElided.size(), kElided) == 0) {
        const std::string prefix = want.substr(0, want.size() - kElided.size());
        return got.compare(0, prefix.size(), prefix) == 0;
    }
    return want == got;
}

// Whether the lines match the expected ones, "…" alone taking any number of lines.
bool Matches(const std::vector<std::string>& want, size_t w, const std::vector<std::string>& got,
             size_t g) {
    if (w == want.size()) return g == got.size();
    if (want[w] == kElided) {
        for (size_t skip = g; skip <= got.size(); ++skip) {
            if (Matches(want, w + 1, got, skip)) return true;
        }
        return false;
    }
    return g < got.size() && LineMatches(want[w], got[g]) && Matches(want, w + 1, got, g + 1);
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

TEST(MakerPage, TheWorkedExampleRunsAsShown) {
#ifdef MAKER_PAGE_ELSEWHERE
    GTEST_SKIP() << "run by the simulator build's suite (it builds an updater of its own)";
#endif
    const std::vector<Step> steps = ExampleSteps(ReadHostFile(SOURCE_DIR "/docs/maker.md"));
    ASSERT_GE(steps.size(), 10u) << "no example block in docs/maker.md";
    const std::string dir = fs::canonical(MakeTempDir()).string();
    const std::string tools = fs::path(UPDPKG_BIN).parent_path().string() + ":" +
                              fs::path(DEVSIM_BIN).parent_path().string();
    const char* path = std::getenv("PATH");
    const std::map<std::string, std::string> env = {
        {"PATH", tools + ":" + (path ? path : "/usr/bin:/bin")},
        {"src", SOURCE_DIR},
        {"UPDATER_BIN", ""},
        {"LC_ALL", "C"}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.command);
        const RunResult r = RunProgram({"sh", "-c", "cd '" + dir + "' && " + step.command}, env);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(Matches(step.expected, 0, Lines(r.out), 0)) << r.out;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
