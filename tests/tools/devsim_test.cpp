// devsim create, status and boot, and the stand-in commands of a new device.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/sim_device.h"

namespace {

bool Executable(const std::string& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

std::string FindHostTool(const char* name) {
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin", "/usr/local/bin"}) {
        std::string p = std::string(dir) + "/" + name;
        if (Executable(p)) return p;
    }
    return std::string();
}

TEST(DevsimCreate, MakesTheWholeLayout) {
    std::string base = MakeTempDir();
    std::string root = base + "/dev1";
    RunResult r = RunProgram({DEVSIM_BIN, "create", root});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "created a simulated device in " + root +
                         ": 3862528 sectors, panel 600x800 at 16 bpp\n");
    struct stat st;
    ASSERT_EQ(::stat((root + "/dev/mmcblk0").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3862528LL * 512);
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the image is sparse";
    std::string fb = ReadHostFile(root + "/dev/fb0");
    EXPECT_EQ(fb, std::string(960000, '\xFF'));
    struct {
        const char* file;
        const char* content;
    } files[] = {
        {"/sys/block/mmcblk0/size", "3862528\n"},
        {"/sys/class/graphics/fb0/virtual_size", "600,800\n"},
        {"/sys/class/graphics/fb0/bits_per_pixel", "16\n"},
        {"/sys/class/misc/reboot-flag/reboot", "0"},
        {"/sys/devices/platform/nelko-leds/leds/axp192-led-classdev/brightness", ""},
        {"/sim/events.log", ""},
    };
    for (const auto& f : files) {
        EXPECT_TRUE(std::filesystem::is_regular_file(root + f.file)) << f.file;
        EXPECT_EQ(ReadHostFile(root + f.file), f.content) << f.file;
    }
    EXPECT_TRUE(std::filesystem::is_directory(root + "/mnt/updatesd"));
    EXPECT_TRUE(std::filesystem::is_empty(root + "/mnt/updatesd"));
    for (const char* tool : {"reboot", "mkdosfs", "update-wf"}) {
        std::string p = root + "/bin/" + tool;
        EXPECT_TRUE(Executable(p)) << tool;
        EXPECT_EQ(ReadHostFile(p).rfind("#!/bin/sh\n", 0), 0u) << tool << " is a shell script";
    }
    // Options, and a second create over a device refused.
    std::string other = base + "/dev2";
    r = RunProgram(
        {DEVSIM_BIN, "create", other, "--sectors", "47112", "--panel=16x8", "--bpp", "8"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::filesystem::file_size(other + "/dev/mmcblk0"), 47112u * 512);
    EXPECT_EQ(std::filesystem::file_size(other + "/dev/fb0"), 16u * 8);
    EXPECT_EQ(ReadHostFile(other + "/sys/class/graphics/fb0/virtual_size"), "16,8\n");
    EXPECT_EQ(ReadHostFile(other + "/sys/class/graphics/fb0/bits_per_pixel"), "8\n");
    r = RunProgram({DEVSIM_BIN, "create", other});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("already holds a simulated device"), std::string::npos) << r.err;
    std::filesystem::remove_all(base);
}

TEST(DevsimCreate, RefusesBadArgumentsAndCreatesNothing) {
    std::string base = MakeTempDir();
    std::string root = base + "/d";
    std::vector<std::vector<std::string>> cases = {
        {},
        {root, "--sectors", "0"},
        {root, "--sectors", "12x"},
        {root, "--sectors", "4294967296"},
        {root, "--sectors"},
        {root, "--panel", "600"},
        {root, "--panel", "0x800"},
        {root, "--bpp", "12"},
        {root, "--colour"},
        {root, base + "/e"},
        {base + "/bad name"},
    };
    for (auto args : cases) {
        args.insert(args.begin(), {DEVSIM_BIN, "create"});
        RunResult r = RunProgram(args);
        SCOPED_TRACE(args.size() > 2 ? args[2] + " " + (args.size() > 3 ? args[3] : "") : "");
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("devsim create: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(std::filesystem::exists(root + "/dev"));
    }
    EXPECT_EQ(RunProgram({DEVSIM_BIN, "create", "--help"}).status, 0);
    std::filesystem::remove_all(base);
}

// The mkdosfs stand-in formats exactly its partition inside the image, with nothing else.
TEST(DevsimStandIns, MkdosfsFormatsOnlyAPartitionOfTheDevice) {
    if (FindHostTool("mkfs.fat").empty()) GTEST_SKIP() << "mkfs.fat is not installed";
    DeviceOptions o;
    o.sectors = 131072;
    SimDevice dev(o);
    const uint32_t start = 32, length = 100000;
    dev.WritePartitionTable({{start, length}, {start + length, 0}});
    const std::vector<uint8_t> marker(512, 0x5C);
    dev.WriteImage(31 * 512, marker.data(), 512);
    dev.WriteImage(uint64_t(start + length) * 512, marker.data(), 512);
    const std::map<std::string, std::string> env = {
        {"PATH", dev.root() + "/bin:/usr/local/bin:/usr/bin:/bin"},
        {"UPDATER_SIM_ROOT", dev.root()}};
    const std::string p = dev.Path("/dev/mmcblk0p");

    RunResult r = RunProgram({"sh", "-c", "mkdosfs -F 32 " + p + "1"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "") << "stand-ins write nothing to the console";
    EXPECT_EQ(std::filesystem::file_size(dev.Path("/dev/mmcblk0")), 131072u * 512);
    EXPECT_EQ(dev.ReadImage(31 * 512, 512), marker);
    EXPECT_EQ(dev.ReadImage(uint64_t(start + length) * 512, 512), marker);
    std::vector<uint8_t> boot = dev.ReadImage(uint64_t(start) * 512, 512);
    EXPECT_EQ(std::string(boot.begin() + 82, boot.begin() + 90), "FAT32   ");
    // Hidden sectors = the partition's start, total sectors = its length.
    EXPECT_EQ(boot[28] | boot[29] << 8 | boot[30] << 16 | boot[31] << 24, int(start));
    EXPECT_EQ(boot[32] | boot[33] << 8 | boot[34] << 16 | boot[35] << 24, int(length));

    std::string fsck = FindHostTool("fsck.fat");
    if (!fsck.empty()) {
        std::string copy = dev.Path("p1.img");
        std::vector<uint8_t> bytes = dev.ReadImage(uint64_t(start) * 512, uint64_t(length) * 512);
        WriteHostFile(copy, std::string(bytes.begin(), bytes.end()));
        RunResult c = RunProgram({fsck, "-n", copy});
        EXPECT_EQ(c.status, 0) << c.out << c.err;
    }
    std::string mdir = FindHostTool("mdir");
    if (!mdir.empty()) {
        RunResult m = RunProgram(
            {mdir, "-i", dev.Path("/dev/mmcblk0") + "@@" + std::to_string(start * 512), "::"},
            {{"MTOOLS_SKIP_CHECK", "1"}});
        EXPECT_EQ(m.status, 0) << m.out << m.err;
    }

    // Anything but a partition of this device is refused before mkfs.fat runs.
    const std::vector<uint8_t> before = dev.ReadImage(0, 64 * 1024);
    for (std::string target : {std::string("/dev/sda1"), p + "2", p + "5", p + "1x",
                               dev.Path("/dev/mmcblk0"), std::string("../mmcblk0p1")}) {
        RunResult bad = RunProgram({"sh", "-c", "mkdosfs -F 32 '" + target + "'"}, env);
        EXPECT_EQ(bad.status, 1) << target;
        EXPECT_NE(bad.err.find("mkdosfs (simulated): "), std::string::npos) << bad.err;
    }
    RunResult usage = RunProgram({"sh", "-c", "mkdosfs " + p + "1"}, env);
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(dev.ReadImage(0, 64 * 1024), before);
}

TEST(DevsimStatus, ReportsWhatTheDeviceHolds) {
    DeviceOptions o;
    o.sectors = 47112;
    SimDevice dev(o);
    const std::string header = "device: " + dev.root() + "\nbuilt-in memory: 47112 sectors\n";
    RunResult r = RunProgram({DEVSIM_BIN, "status", dev.root()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, header +
                         "info block: absent (version block at sector 45059)\n"
                         "project: (none)\n"
                         "serial number: none\n"
                         "partition table: none\n"
                         "reboot flag: 0 (clear)\n"
                         "LED: not set\n");

    // A hand-made info block: version slots, OEM record and one serial byte.
    uint8_t versions[64] = {};
    const char* tags[] = {"boot", "hard", "oem", "rckn", "rcfs", "kn", "logo", "fs"};
    const int32_t values[] = {7, 2, 3, 4, 5, 6, -1, 20240101};
    for (int k = 0; k < 8; ++k) {
        std::memcpy(versions + 8 * k, tags[k], std::strlen(tags[k]));
        for (int i = 0; i < 4; ++i) versions[8 * k + 4 + i] = uint8_t(uint32_t(values[k]) >> 8 * i);
    }
    versions[8 * 5 + 2] = 'X';  // a slot whose tag is not the kind's
    dev.WriteImage(uint64_t(47112 - 2053) * 512, versions, sizeof versions);
    const char oem[] = "\x01\x02\x03\x04PRJ-7";
    dev.WriteImage(uint64_t(47112 - 2056) * 512, oem, sizeof oem);
    dev.WriteImage(uint64_t(47112 - 2054) * 512 + 127, "\x01", 1);
    dev.WritePartitionTable({{32, 100}, {132, 0}, {200, 50}});
    dev.WriteFile("/sys/class/misc/reboot-flag/reboot", "1\n");
    dev.WriteFile("/sys/devices/platform/nelko-leds/leds/axp192-led-classdev/brightness", "6\n");
    r = RunProgram({DEVSIM_BIN, "status", dev.root()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, header +
                         "info block: present (version block at sector 45059)\n"
                         "recorded versions:\n"
                         "  boot  7\n"
                         "  hard  2\n"
                         "  oem   3\n"
                         "  rckn  4\n"
                         "  rcfs  5\n"
                         "  kn    6  (slot tagged 'knX')\n"
                         "  logo  -1\n"
                         "  fs    20240101\n"
                         "project: PRJ-7\n"
                         "serial number: present\n"
                         "partition table:\n"
                         "  p1: start 32, 100 sectors, type 0x83\n"
                         "  p2: empty\n"
                         "  p3: start 200, 50 sectors, type 0x83\n"
                         "  p4: empty\n"
                         "reboot flag: 1 (set)\n"
                         "LED: flashing 4 Hz (6)\n");

    EXPECT_EQ(RunProgram({DEVSIM_BIN, "status"}).status, 2);
    EXPECT_EQ(RunProgram({DEVSIM_BIN, "status", dev.Path("mnt")}).status, 2);
}

// devsim boot driven by a stand-in updater that leaves what a real run would.
class DevsimBoot : public testing::Test {
protected:
    // body: shell lines run with $n = the run's number (1, 2, ...), $R = the root.
    RunResult Boot(const std::string& body, std::vector<std::string> args,
                   const std::map<std::string, std::string>& extraEnv = {}) {
        std::string script = dev_.Path("fake-updater");
        WriteHostFile(script,
                      "#!/bin/sh\n"
                      "R=$UPDATER_SIM_ROOT\n"
                      "n=$(( $(cat \"$R/count\" 2>/dev/null || echo 0) + 1 )); echo $n > "
                      "\"$R/count\"\n"
                      "flag=\"$R/sys/class/misc/reboot-flag/reboot\"\n"
                      "led=\"$R/sys/devices/platform/nelko-leds/leds/axp192-led-classdev/"
                      "brightness\"\n"
                      "ev=\"$R/sim/events.log\"\n"
                      "echo \"run $n: $*\"\n" +
                          body);
        ::chmod(script.c_str(), 0755);
        std::map<std::string, std::string> env = {{"UPDATER_BIN", script},
                                                  {"UPDATER_EXEC_WRAPPER", ""}};
        for (const auto& kv : extraEnv) env[kv.first] = kv.second;
        args.insert(args.begin(), {DEVSIM_BIN, "boot", dev_.root()});
        return RunProgram(args, env);
    }
    const char* kReboot = "printf 'sh 0\\treboot\\n' >> \"$ev\"\n";
    SimDevice dev_{[] {
        DeviceOptions o;
        o.sectors = 64;
        o.width = 8;
        o.height = 4;
        return o;
    }()};
};

TEST_F(DevsimBoot, RunsAgainAfterAMidWayReboot) {
    RunResult r = Boot(
        std::string("echo \"instant=$UPDATER_SIM_INSTANT cut=$UPDATER_SIM_POWER_CUT\"\n"
                    "if [ $n = 1 ]; then printf 1 > \"$flag\"; else printf 0 > "
                    "\"$flag\"; fi\n") +
            kReboot + "[ $n = 1 ] && exit 0\nexit 1\n",
        {"/mnt/updatesd/u.pkg"}, {{"UPDATER_SIM_INSTANT", "1"}, {"UPDATER_SIM_POWER_CUT", "99"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "run 1: exit 0, rebooted, reboot flag 1: update continues [sim/console-1.log]\n"
              "run 2: exit 1, rebooted, reboot flag 0 [sim/console-2.log]\n"
              "update over after 2 runs: device rebooted into its system\n");
    EXPECT_EQ(dev_.ReadFile("sim/console-1.log"),
              "run 1: 0 /mnt/updatesd/u.pkg\ninstant=1 cut=99\n");
    EXPECT_EQ(dev_.ReadFile("sim/console-2.log"),
              "run 2: 0 /mnt/updatesd/u.pkg\ninstant=1 cut=99\n");
    // Consoles count on across invocations.
    r = Boot(std::string("printf 0 > \"$flag\"\n") + kReboot, {"u.pkg"});
    EXPECT_EQ(r.out,
              "run 1: exit 0, rebooted, reboot flag 0 [sim/console-3.log]\n"
              "update over after 1 run: device rebooted into its system\n");
}

TEST_F(DevsimBoot, OutcomesOfTheLastRun) {
    struct Case {
        std::string body;
        bool factory;
        int status;
        std::string out;
    } cases[] = {
        {"echo 3 > \"$led\"\nexit 1\n", true, 0,
         "run 1: exit 1, no reboot, reboot flag 0, LED lit [sim/console-N.log]\n"
         "LED lit: factory update succeeded\n"},
        {"echo 6 > \"$led\"\nexit 1\n", true, 1,
         "run 1: exit 1, no reboot, reboot flag 0, LED flashing 4 Hz [sim/console-N.log]\n"
         "LED flashing fast: factory update failed\n"},
        {"printf 'power cut at write 5\\n' >> \"$ev\"\nkill -9 $$\n", false, 1,
         "run 1: killed by signal 9 (power cut at write 5) [sim/console-N.log]\n"
         "run killed (power cut at write 5)\n"},
        {"kill -SEGV $$\n", false, 1,
         "run 1: killed by signal 11 [sim/console-N.log]\nrun killed by signal 11\n"},
        {"echo 5 > \"$led\"\nexit 0\n", false, 0,
         "run 1: exit 0, no reboot, reboot flag 0, LED flashing 1 Hz [sim/console-N.log]\n"
         "updater ended without a reboot (exit 0): device stays in the update environment\n"},
        // A reboot command that failed is no reboot.
        {"printf 1 > \"$flag\"\nprintf 'sh 1\\treboot\\n' >> \"$ev\"\nexit 2\n", false, 1,
         "run 1: exit 2, no reboot, reboot flag 1, LED not set [sim/console-N.log]\n"
         "updater ended without a reboot (exit 2): device stays in the update environment\n"},
    };
    int console = 0;
    for (const Case& c : cases) {
        ::unlink(dev_.Path("count").c_str());
        dev_.WriteFile("/sys/class/misc/reboot-flag/reboot", "0");
        dev_.WriteFile("/sys/devices/platform/nelko-leds/leds/axp192-led-classdev/brightness", "");
        std::vector<std::string> args = {"p.pkg"};
        if (c.factory) args.insert(args.begin(), "--factory");
        RunResult r = Boot(c.body, args);
        std::string out = c.out;
        out.replace(out.find("console-N"), 9, "console-" + std::to_string(++console));
        EXPECT_EQ(r.status, c.status) << c.body << r.err;
        EXPECT_EQ(r.out, out) << c.body;
        EXPECT_EQ(dev_.ReadFile("sim/console-" + std::to_string(console) + ".log"),
                  std::string("run 1: ") + (c.factory ? "1" : "0") + " p.pkg\n");
    }
}

TEST_F(DevsimBoot, StopsAnEndlessRebootLoop) {
    RunResult r = Boot(std::string("printf 1 > \"$flag\"\n") + kReboot, {"p.pkg"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("run 8: exit 0, rebooted, reboot flag 1 [sim/console-8.log]\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("run 9"), std::string::npos);
    EXPECT_NE(r.out.find("update did not finish: the device still reboots into the update "
                         "after 8 runs\n"),
              std::string::npos);
}

TEST_F(DevsimBoot, RefusesBadArguments) {
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{DEVSIM_BIN, "boot"},
                                               {DEVSIM_BIN, "boot", dev_.root()},
                                               {DEVSIM_BIN, "boot", dev_.root(), "--fast", "p"},
                                               {DEVSIM_BIN, "boot", dev_.root(), "p", "q"},
                                               {DEVSIM_BIN, "boot", dev_.Path("mnt"), "p"}}) {
        RunResult r = RunProgram(args);
        EXPECT_EQ(r.status, 2) << args.back();
        EXPECT_EQ(r.err.rfind("devsim boot: ", 0), 0u) << r.err;
    }
    RunResult r = RunProgram({DEVSIM_BIN, "boot", dev_.root(), "p"},
                             {{"UPDATER_BIN", dev_.Path("no-such-updater")}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot start"), std::string::npos) << r.err;
}

// The emulator prefix goes in front of our own programs only, in tests and in devsim boot.
TEST(ExecWrapper, PrefixesOnlyTheBuiltPrograms) {
    const char* old = std::getenv("UPDATER_EXEC_WRAPPER");
    const std::string saved = old != nullptr ? old : "";
    ::setenv("UPDATER_EXEC_WRAPPER", "/bin/echo  wrapped", 1);
    RunResult built = RunProgram({UPDATER_BIN, "0", "p.pkg"});
    RunResult plain = RunProgram({"/bin/echo", "plain"});
    if (old != nullptr) {
        ::setenv("UPDATER_EXEC_WRAPPER", saved.c_str(), 1);
    } else {
        ::unsetenv("UPDATER_EXEC_WRAPPER");
    }
    EXPECT_EQ(built.out, std::string("wrapped ") + UPDATER_BIN + " 0 p.pkg\n");
    EXPECT_EQ(plain.out, "plain\n");

    DeviceOptions o;
    o.sectors = 64;
    SimDevice dev(o);
    RunResult r =
        RunProgram({DEVSIM_BIN, "boot", dev.root(), "p.pkg"},
                   {{"UPDATER_EXEC_WRAPPER", "/bin/echo wrapped"}, {"UPDATER_BIN", UPDATER_BIN}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dev.ReadFile("sim/console-1.log"),
              std::string("wrapped ") + UPDATER_BIN + " 0 p.pkg\n");
}

}  // namespace
