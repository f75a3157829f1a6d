// The waveform hook: its pure parts, whole hook runs on a simulated device, with the
// tool's arguments read back from what the stand-in recorded, and the hook of an updater
// with keys built in, which hands the tool only signed files.
#include "planner/waveform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "driver/checked_package.h"
#include "driver/updater.h"
#include "package/package_builder.h"
#include "package/signature.h"
#include "platform/paths.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_images.h"
#include "tests/support/test_key.h"

namespace {

using Args = std::vector<std::string>;

// ---- pure parts ----

void Collect(const char* line, size_t length, void* context) {
    // The string is built from pointer and length, so a zero byte inside a line survives. Taken as
    // a C string, the last case below would collect "a=" instead of four characters.
    static_cast<Args*>(context)->emplace_back(line, length);
}

TEST(WaveformLines, AnyRunOfCrAndLfEndsALineAndEmptyLinesVanish) {
    struct Case {
        std::string text;
        Args lines;
    };
    // The last case passes its length, 6, because the text holds a zero byte at index 2; without
    // it the string would end there and the line break and "b" would never be tested.
    const Case cases[] = {
        {"", {}},
        {"\n\r\n\r\r", {}},
        {"a=1", {"a=1"}},
        {"a=1\nb=2\n", {"a=1", "b=2"}},
        {"\r\n\r\na=1\r\n\r\nb=2\r\n", {"a=1", "b=2"}},
        {"a=1\rb=2\n\nc=", {"a=1", "b=2", "c="}},
        {std::string("a=\0x\nb", 6), {std::string("a=\0x", 4), "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        Args got;
        // The return value must equal the number of callbacks, so a run of line ends may neither
        // call Collect with an empty line nor be counted: "\n\r\n\r\r" gives 0.
        EXPECT_EQ(wf::ForEachLine(c.text.data(), c.text.size(), Collect, &got), c.lines.size());
        EXPECT_EQ(got, c.lines);
    }
}

TEST(WaveformEntries, OnlyValidNamesThatCannotRedirectLaterCommandsAreTaken) {
    struct Case {
        const char* line;
        wf::Entry expected;
        size_t nameLength;
    };
    // The near misses fix how names are matched. PATH is refused only as a whole and in capitals,
    // so PATHX and path pass; LD passes while LD_PRELOAD does not. A malformed name is reported as
    // kNoName even if it begins like a refused one: the two percent signs make BASH_FUNC_f%%
    // malformed, while plain BASH_FUNC_f is refused.
    const Case cases[] = {
        {"wf_wbf=panel.wbf", wf::Entry::kOk, 6},
        {"_x9=", wf::Entry::kOk, 3},
        {"a=b=c", wf::Entry::kOk, 1},
        {"PATHX=1", wf::Entry::kOk, 5},
        {"path=/tmp", wf::Entry::kOk, 4},
        {"LD=1", wf::Entry::kOk, 2},
        {"noequals", wf::Entry::kNoName, 8},
        {"=value", wf::Entry::kNoName, 0},
        {"9lives=1", wf::Entry::kNoName, 6},
        {"a-b=1", wf::Entry::kNoName, 3},
        {"a b=1", wf::Entry::kNoName, 3},
        {"BASH_FUNC_f%%=() { :; }", wf::Entry::kNoName, 13},
        {"PATH=/evil", wf::Entry::kRefused, 4},
        {"IFS= ", wf::Entry::kRefused, 3},
        {"ENV=/evil", wf::Entry::kRefused, 3},
        {"BASH_ENV=/evil", wf::Entry::kRefused, 8},
        {"SHELLOPTS=xtrace", wf::Entry::kRefused, 9},
        {"PS4=$(reboot)", wf::Entry::kRefused, 3},
        {"CDPATH=/", wf::Entry::kRefused, 6},
        {"GCONV_PATH=/evil", wf::Entry::kRefused, 10},
        {"GLIBC_TUNABLES=x", wf::Entry::kRefused, 14},
        {"LD_PRELOAD=/evil.so", wf::Entry::kRefused, 10},
        {"LD_LIBRARY_PATH=", wf::Entry::kRefused, 15},
        {"BASH_FUNC_f=x", wf::Entry::kRefused, 11},
        {"UPDATER_SIM_ROOT=/", wf::Entry::kRefused, 16},
        {"UPDATER_SIM_INSTANT=0", wf::Entry::kRefused, 19},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // 999 matches no expected length, so a CheckEntry that leaves the length unset on some
        // path fails here. The length is due for refused and malformed lines too: "=value" gives 0
        // and "noequals" its full 8.
        size_t nameLength = 999;
        EXPECT_EQ(wf::CheckEntry(c.line, std::strlen(c.line), &nameLength), c.expected);
        EXPECT_EQ(nameLength, c.nameLength);
    }
}

TEST(WaveformCommand, EveryPathIsOneSingleQuotedWordAndTheLineKeepsTo255Characters) {
    char out[wf::kCommandMax];
    ASSERT_TRUE(wf::BuildCommand("a.wbf", "a.info", nullptr, out, sizeof out));
    EXPECT_STREQ(out, "update-wf '/mnt/updatesd/a.wbf' '/mnt/updatesd/a.info'");
    ASSERT_TRUE(wf::BuildCommand("a.wbf", "a.info", "a.cmd", out, sizeof out));
    EXPECT_STREQ(out,
                 "update-wf '/mnt/updatesd/a.wbf' '/mnt/updatesd/a.info' '/mnt/updatesd/a.cmd'");
    // Inside single quotes the shell expands nothing, so $(x) and backquotes stay as they are. A
    // single quote can't be escaped there: the word is closed, an escaped quote added and the word
    // opened again, which turns ' into '\''.
    ASSERT_TRUE(wf::BuildCommand("it's", "$(x) `y`", nullptr, out, sizeof out));
    EXPECT_STREQ(out, "update-wf '/mnt/updatesd/it'\\''s' '/mnt/updatesd/$(x) `y`'");

    // "update-wf" and two quoted paths around the values: 9 + 2 * 17 characters.
    const size_t fixed = 9 + 2 * 17;
    // Each path costs 17 characters besides its value: a space, two quotes and the 14 of
    // "/mnt/updatesd/". That makes fixed 43, so 211 letters plus the one-letter info name reach
    // 255 exactly.
    std::string fits(255 - fixed - 1, 'w');
    ASSERT_TRUE(wf::BuildCommand(fits.c_str(), "i", nullptr, out, sizeof out));
    EXPECT_EQ(std::strlen(out), 255u);
    std::string over = fits + "w";
    // The buffer is filled first so that the empty string expected below has to come from
    // BuildCommand. A failed build must not leave a partial command that a caller could run.
    std::memset(out, 'X', sizeof out);
    EXPECT_FALSE(wf::BuildCommand(over.c_str(), "i", nullptr, out, sizeof out));
    EXPECT_STREQ(out, "");
    // A quote takes four characters: one that tips the line over is refused too.
    std::string quoted = std::string(255 - fixed - 4, 'w') + "'";
    // Here 43 + 208 letters + 4 for the quote + 1 for "i" make 256. Counted unescaped, the line
    // would be 253 and seem to fit, so the limit has to apply to the escaped text.
    EXPECT_FALSE(wf::BuildCommand(quoted.c_str(), "i", nullptr, out, sizeof out));
}

// ---- the hook on a simulated device ----

class WaveformHook : public testing::Test {
protected:
    void SetUp() override {
        // The hook puts the config's entries into this process's own environment and reads its
        // file names from there, so values left by an earlier test would count as inherited ones.
        for (const char* name : kNames) unsetenv(name);
        device_.Activate();
    }
    void TearDown() override {
        for (const char* name : kNames) unsetenv(name);
    }

    // Runs the hook with the given wfconf.ini (nullptr: none); its console output.
    std::string Run(const std::string* config) {
        // A null config writes no file but removes none either: a wfconf.ini from an earlier Run
        // in the same test stays and is read again unless the test deletes it.
        if (config) device_.WriteFile("/mnt/updatesd/wfconf.ini", *config);
        testing::internal::CaptureStdout();
        RunWaveformHook();
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
    // Run(nullptr) still picks the pointer overload, since a null pointer converts to a pointer
    // more directly than to a std::string.
    std::string Run(const std::string& config) { return Run(&config); }

    // The invocations the stand-in recorded: each argument ends with a zero byte, each
    // invocation with a line end.
    std::vector<Args> Invocations() const {
        std::vector<Args> calls;
        std::FILE* f = std::fopen(device_.Path("sim/update-wf.log").c_str(), "rb");
        // No log means the tool has not run on this device, which counts as no invocations and not
        // as an error.
        if (!f) return calls;
        std::string log;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) log.append(buf, n);
        std::fclose(f);
        Args args;
        size_t i = 0;
        // A line end closes an invocation only where an argument would start; further in, it
        // belongs to the argument, which runs to its zero byte. The bytes a, 0, b, 0, line end
        // give one call with a and b. An argument that itself began with a line end would be
        // misread.
        while (i < log.size()) {
            if (log[i] == '\n') {
                calls.push_back(args);
                args.clear();
                ++i;
                continue;
            }
            size_t end = log.find('\0', i);
            // A tail without its zero byte is dropped, as are arguments whose invocation has no
            // closing line end, so a record cut short shows up as a missing call.
            if (end == std::string::npos) break;
            args.push_back(log.substr(i, end - i));
            i = end + 1;
        }
        return calls;
    }

    // What the tool receives for a file on the medium.
    std::string Medium(const std::string& name) const {
        // The console and the event log show the device path, while the tool is handed the path
        // below the simulated root; expected arguments therefore need this prefix.
        return device_.Path("/mnt/updatesd/" + name);
    }

    // Each variable that a test here sets or expects to be absent belongs in this list, or it
    // leaks into the next test. The entry "pad" is there for the filler line of the 2048-byte
    // test.
    static constexpr const char* kNames[] = {"wf_wbf",    "wf_info",    "wf_cmd",
                                             "GOOD_NAME", "LD_PRELOAD", "pad"};
    SimDevice device_;
};

TEST_F(WaveformHook, TwoFileFormRunsOnceAndSaysSo) {
    std::string out = Run("wf_wbf=panel.wbf\nwf_info=panel.info\n");
    const char* command = "update-wf '/mnt/updatesd/panel.wbf' '/mnt/updatesd/panel.info'";
    EXPECT_EQ(out, std::string(command) + " success !\n");
    EXPECT_EQ(Invocations(), (std::vector<Args>{{Medium("panel.wbf"), Medium("panel.info")}}));
    EXPECT_EQ(device_.Events(), "sh 0\t" + std::string(command) + "\nwait 1\n");
    // The entry stays in the process's environment after the hook returns, where later commands of
    // the updater inherit it.
    EXPECT_STREQ(std::getenv("wf_wbf"), "panel.wbf");
}

TEST_F(WaveformHook, ThreeFileFormWithCrLfAndBlankLines) {
    // The command file comes first in the config but last in the call: arguments are placed by
    // variable name, not by the order of the lines.
    Run("\r\nwf_cmd=panel.cmd\r\n\r\nwf_wbf=panel.wbf\r\nwf_info=panel.info\r\n");
    EXPECT_EQ(
        Invocations(),
        (std::vector<Args>{{Medium("panel.wbf"), Medium("panel.info"), Medium("panel.cmd")}}));
}

TEST_F(WaveformHook, WithoutBothFilesNothingRuns) {
    const std::string configs[] = {
        "wf_cmd=panel.cmd\nwf_wbf=panel.wbf\n",  // no fallback to the two-file form
        "wf_wbf=panel.wbf\nwf_info=\n",          // an empty value is not set
        "wf_info=panel.info\n",
        "",
        "\r\n\n",
    };
    for (const std::string& config : configs) {
        SCOPED_TRACE(testing::PrintToString(config));
        // Without this the configs would add up: wf_wbf from the second and wf_info from the third
        // would make a complete pair, and the tool would run.
        for (const char* name : kNames) unsetenv(name);
        EXPECT_EQ(Run(config), "");
    }
    for (const char* name : kNames) unsetenv(name);
    // The loop left its last config on the medium, and Run(nullptr) would read that one. Both
    // variables are then set so that the missing file is the one thing that keeps the tool from
    // running.
    std::remove(device_.Path("/mnt/updatesd/wfconf.ini").c_str());
    setenv("wf_wbf", "panel.wbf", 1);
    setenv("wf_info", "panel.info", 1);
    EXPECT_EQ(Run(nullptr), "");  // no file: the hook ends before looking at anything
    // The log and the events gather over the whole test, so these two checks cover the loop's
    // configs as well as the last run.
    EXPECT_TRUE(Invocations().empty());
    EXPECT_EQ(device_.Events(), "");
}

TEST_F(WaveformHook, InheritedEntriesCountAndLaterLinesReplaceEarlierOnes) {
    setenv("wf_info", "inherited.info", 1);
    Run("wf_wbf=first.wbf\nwf_wbf=second.wbf\n");
    EXPECT_EQ(Invocations(), (std::vector<Args>{{Medium("second.wbf"), Medium("inherited.info")}}));
}

TEST_F(WaveformHook, OnlyTheFirst2048BytesAreRead) {
    std::string head = "wf_wbf=a.wbf\n";
    std::string pad = "pad=";
    // The cut at byte 2048 falls two characters into wf_info's value.
    std::string info = "wf_info=in";
    // The filler is 2048 - 13 - 10 - 4 - 1 = 2020 letters, plus its line end. Head, filler and the
    // first ten characters of the info line then fill the limit exactly.
    pad += std::string(2048 - head.size() - info.size() - pad.size() - 1, 'p') + "\n";
    std::string config = head + pad + info + "fo.bin\nwf_cmd=c.cmd\n";
    ASSERT_EQ((head + pad + info).size(), 2048u);
    Run(config);
    // The cut line has no line end left but is still taken, with the shortened value "in". The
    // wf_cmd line lies beyond the limit, so the two-file form runs.
    EXPECT_EQ(Invocations(), (std::vector<Args>{{Medium("a.wbf"), Medium("in")}}));
    EXPECT_EQ(std::getenv("wf_cmd"), nullptr);
}

TEST_F(WaveformHook, ValuesWithShellCharactersReachTheToolAsOneArgumentEach) {
    const std::string wbf = "a b\tc.wbf";
    const std::string info = "it's \"q\" $(touch pwned1) `touch pwned2` ;|&<>*?~ $HOME";
    const std::string cmd = "\\'\\''\"'";
    Run("wf_wbf=" + wbf + "\nwf_info=" + info + "\nwf_cmd=" + cmd + "\n");
    EXPECT_EQ(Invocations(), (std::vector<Args>{{Medium(wbf), Medium(info), Medium(cmd)}}));
    // Had the shell expanded the info value, touch would have left its files in whatever directory
    // the command ran in, so the device's root and the test's own directory are both searched.
    EXPECT_FALSE(std::ifstream(device_.Path("pwned1")).good());
    EXPECT_FALSE(std::ifstream("pwned1").good());
    EXPECT_FALSE(std::ifstream("pwned2").good());
}

TEST_F(WaveformHook, NamesThatWouldRedirectLaterCommandsAreRefusedAndSaid) {
    // The value is copied before the run because the pointer from getenv need not stay valid once
    // the environment changes. An unset PATH is compared as an empty string.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    const std::string root = std::getenv("UPDATER_SIM_ROOT");
    std::string out =
        Run("PATH=/evil\nLD_PRELOAD=/evil.so\nUPDATER_SIM_ROOT=/elsewhere\n"
            "BASH_FUNC_f%%=() { :; }\nnot an entry\nGOOD_NAME=kept\n");
    // Refused names are printed, malformed lines are not, so the last two messages are the same.
    // None of them stops the reading: GOOD_NAME, the last line, is still set.
    EXPECT_EQ(out,
              "wfconf.ini: PATH may not be set, ignored\n"
              "wfconf.ini: LD_PRELOAD may not be set, ignored\n"
              "wfconf.ini: UPDATER_SIM_ROOT may not be set, ignored\n"
              "wfconf.ini: ignored a line that is not NAME=VALUE\n"
              "wfconf.ini: ignored a line that is not NAME=VALUE\n");
    EXPECT_EQ(std::getenv("PATH") ? std::getenv("PATH") : "", path);
    EXPECT_EQ(std::getenv("LD_PRELOAD"), nullptr);
    EXPECT_EQ(std::getenv("UPDATER_SIM_ROOT"), root);
    EXPECT_STREQ(std::getenv("GOOD_NAME"), "kept");
}

TEST_F(WaveformHook, ACommandLineOver255CharactersRunsNothing) {
    // The line would take 43 + 200 + 40 = 283 characters.
    std::string out =
        Run("wf_wbf=" + std::string(200, 'w') + "\nwf_info=" + std::string(40, 'i') + "\n");
    EXPECT_EQ(out, "update-wf not run: its command line would pass 255 characters\n");
    EXPECT_EQ(device_.Events(), "");
}

TEST_F(WaveformHook, TheToolsOutcome) {
    struct Case {
        const char* tool;  // the stand-in's replacement; nullptr: not installed
        const char* out;
        const char* events;
    };
    const char* command = "update-wf '/mnt/updatesd/a.wbf' '/mnt/updatesd/a.info'";
    // "success" means that the tool was started, not that it succeeded: a tool that exits with 5
    // gets the same line, and its status shows only in the events.
    const std::string ran = std::string(command) + " success !\n";
    const std::string failed = "sh 5\t" + std::string(command) + "\nwait 1\n";
    // Status 127 is the shell's answer for a command it can't find. The hook then runs the same
    // line a second time and, after another 127, ends without printing anything.
    const std::string missing =
        "sh 127\t" + std::string(command) + "\nwait 1\nsh 127\t" + command + "\nwait 1\n";
    const Case cases[] = {
        {"#!/bin/sh\nexit 5\n", ran.c_str(), failed.c_str()},  // ran, and failed: counts as run
        {nullptr, "", missing.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool ? c.tool : "(missing)");
        // Each case gets a device of its own, since events add up on one device and the second
        // case would otherwise also see those of the first.
        SimDevice device;
        device.Activate();
        std::string tool = device.Path("bin/update-wf");
        std::remove(tool.c_str());
        if (c.tool) {
            device.WriteFile("bin/update-wf", c.tool);
            // The script needs its execute bit; without it the shell would answer 126 and the
            // script's exit 5 would never be seen.
            chmod(tool.c_str(), 0755);
        }
        for (const char* name : kNames) unsetenv(name);
        device.WriteFile("/mnt/updatesd/wfconf.ini", "wf_wbf=a.wbf\nwf_info=a.info\n");
        testing::internal::CaptureStdout();
        RunWaveformHook();
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(device.Events(), c.events);
    }
}

// ---- the hook of an updater with keys built in (whole runs of updater_testkeys) ----

constexpr const char kPackage[] = "/mnt/updatesd/update.pkg";

using testkey::TestKey;

// A package signed with the test key, naming the given medium files with these bytes.
std::string SignedPackage(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<pkgsig::MediumFileEntry> medium;
    std::string error;
    for (const auto& [name, bytes] : files) {
        pkgsig::MediumFileEntry e;
        // The entry is made from the bytes passed in, not from a file on the medium, so a case can
        // sign one content and put another on the device.
        EXPECT_TRUE(pkgsig::MakeMediumFileEntry(
            name, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &e, &error))
            << error;
        medium.push_back(e);
    }
    const std::vector<uint8_t> plain =
        pkgbuild::BuildPackage({{"logo", 2, testimg::Image(777, 7)}});
    const std::vector<uint8_t> out = pkgsig::SignPackageBytes(plain, TestKey(), &error, medium);
    EXPECT_FALSE(out.empty()) << error;
    return pkgbuild::ToString(out);
}

TEST(SignedWaveformFiles, OnlyFilesSignedWithTheirDigestGoToTheTool) {
    const std::string wbf = "waveform bytes", info = "panel info", cmd = "cmd bytes";
    const std::string two = "wf_wbf=panel.wbf\r\nwf_info=wf/panel.info\r\n";
    const std::string three = two + "wf_cmd=panel.cmd\r\n";
    const std::string command = "update-wf '/mnt/updatesd/panel.wbf' '/mnt/updatesd/wf/panel.info'";
    const std::vector<std::pair<std::string, std::string>> signedTwo = {{"panel.wbf", wbf},
                                                                        {"wf/panel.info", info}};
    struct Case {
        const char* name;
        std::string package;
        std::string config;
        std::string changedWbf;  // what panel.wbf holds on the medium; empty: as signed
        std::string line;        // the hook's line
        bool ran;
    };
    // The two altered files differ in kind: "waveform bytez" keeps the signed length of 14, so the
    // content must be compared, while "waveform" is shorter. The name counts with its directory:
    // wf/panel.wbf does not cover panel.wbf. One unlisted file is enough to keep the tool from
    // running, with no fallback to the two-file form.
    const Case cases[] = {
        {"both listed, both as signed", SignedPackage(signedTwo), two, "", command + " success !",
         true},
        {"three listed",
         SignedPackage({{"panel.wbf", wbf}, {"wf/panel.info", info}, {"panel.cmd", cmd}}), three,
         "", command + " '/mnt/updatesd/panel.cmd' success !", true},
        {"the info file not listed", SignedPackage({{"panel.wbf", wbf}}), two, "",
         "update-wf not run: wf/panel.info is not signed.", false},
        {"the command file not listed", SignedPackage(signedTwo), three, "",
         "update-wf not run: panel.cmd is not signed.", false},
        {"listed under another name",
         SignedPackage({{"wf/panel.wbf", wbf}, {"wf/panel.info", info}}), two, "",
         "update-wf not run: panel.wbf is not signed.", false},
        {"changed after signing", SignedPackage(signedTwo), two, "waveform bytez",
         "update-wf not run: panel.wbf does not match its signature.", false},
        {"cut after signing", SignedPackage(signedTwo), two, "waveform",
         "update-wf not run: panel.wbf does not match its signature.", false},
        {"signed without medium files", SignedPackage({}), two, "",
         "update-wf not run: panel.wbf is not signed.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceOptions options;
        options.sectors = 2097152;  // the smallest memory the partition tool takes
        SimDevice device(options);
        device.WriteFile(kPackage, c.package);
        device.WriteFile("/mnt/updatesd/wfconf.ini", c.config);
        // An empty changedWbf stands for the signed bytes, so this table can't express a file
        // emptied after signing.
        device.WriteFile("/mnt/updatesd/panel.wbf", c.changedWbf.empty() ? wbf : c.changedWbf);
        device.WriteFile("/mnt/updatesd/wf/panel.info", info);
        // The command file is on the medium in every case, so where it is refused the reason is
        // the missing entry and not a missing file.
        device.WriteFile("/mnt/updatesd/panel.cmd", cmd);
        const RunResult r =
            RunProgram({UPDATER_BIN "_testkeys", "0", kPackage},
                       {{"UPDATER_SIM_ROOT", device.root()}, {"UPDATER_SIM_INSTANT", "1"}});
        // Status 1 alone tells little, as a run that refuses its package ends with it too; the
        // output checks below show how far this one came.
        EXPECT_EQ(r.status, 1) << r.err;
        ASSERT_NE(r.out.find("Signature good: key 2d04f8228c5b34b1\n"), std::string::npos) << r.out;
        // The hook's one line, and the run goes on: the package's table is read next.
        EXPECT_NE(r.out.find(c.line + "\n[ reading logo ]\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Updating Logo"), std::string::npos) << r.out;
        // This relies on a log that was never created reading as empty.
        EXPECT_EQ(device.ReadFile("sim/update-wf.log").empty(), !c.ran);
    }
}

TEST(SignedWaveformFiles, WithoutKeysBuiltInNoSignatureIsAsked) {
    SimDevice device;
    device.Activate();
    // Neither named file is written to the medium: without keys the hook passes the names on and
    // has no content to check.
    device.WriteFile("/mnt/updatesd/wfconf.ini", "wf_wbf=a.wbf\nwf_info=a.info\n");
    // There is no fixture here to clear the environment, so values left by earlier tests are
    // removed by hand.
    unsetenv("wf_wbf");
    unsetenv("wf_info");
    ASSERT_FALSE(KeysBuiltIn());  // this test program is built without keys
    EXPECT_EQ(CheckedSignature(), nullptr);
    testing::internal::CaptureStdout();
    RunWaveformHook();
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "update-wf '/mnt/updatesd/a.wbf' '/mnt/updatesd/a.info' success !\n");
}

}  // namespace
