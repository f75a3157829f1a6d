// Starting the simulated platform and mapping logical paths into the sim root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "tests/support/sim_device.h"

namespace {

// Runs Init with the given environment and gives back its status and what it printed.
struct InitOutcome {
    // What plat::Init returned: 0 for a start, 2 for a refusal.
    int status;
    std::string err;
};
// A null argument unsets its variable, which is not the same as setting it to an empty string. The
// environment belongs to the whole test process, so the power cut and bad sector settings are
// removed again before returning; the root stays set.
InitOutcome InitWith(const char* root, const char* cut = nullptr, const char* bad = nullptr) {
    auto set = [](const char* name, const char* v) {
        if (v != nullptr) {
            ::setenv(name, v, 1);
        } else {
            ::unsetenv(name);
        }
    };
    set("UPDATER_SIM_ROOT", root);
    set("UPDATER_SIM_POWER_CUT", cut);
    set("UPDATER_SIM_BAD_SECTOR", bad);
    testing::internal::CaptureStderr();
    int status = plat::Init();
    std::string err = testing::internal::GetCapturedStderr();
    ::unsetenv("UPDATER_SIM_POWER_CUT");
    ::unsetenv("UPDATER_SIM_BAD_SECTOR");
    return {status, err};
}

TEST(SimInit, RefusesMissingOrUnusableRoot) {
    // Never activated: it only lends a real folder, so every start here goes through InitWith.
    SimDevice dev;
    std::string spaced = dev.Path("a b");
    // The folder exists, so only the space in its name can be the reason for refusing it.
    ASSERT_EQ(::mkdir(spaced.c_str(), 0755), 0);
    // The message is searched for as a part of the output, so a fragment is enough. The last three
    // cases pass a good root with a bad number, which shows that a usable root alone does not
    // start the platform.
    struct Case {
        const char* root;
        const char* cut;
        const char* bad;
        const char* message;
    } cases[] = {
        {nullptr, nullptr, nullptr, "updater: UPDATER_SIM_ROOT is not set (simulator build)\n"},
        {"", nullptr, nullptr, "updater: UPDATER_SIM_ROOT is not set (simulator build)\n"},
        {"/nonexistent/sim-root", nullptr, nullptr, "is not a folder"},
        {"/", nullptr, nullptr, "must not be the host's root folder"},
        {spaced.c_str(), nullptr, nullptr, "may hold only letters, digits and _./+-"},
        {dev.root().c_str(), "0", nullptr, "UPDATER_SIM_POWER_CUT must be a write count"},
        {dev.root().c_str(), "3x", nullptr, "UPDATER_SIM_POWER_CUT must be a write count"},
        {dev.root().c_str(), nullptr, "-1", "UPDATER_SIM_BAD_SECTOR must be a sector number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root ? c.root : "(unset)");
        InitOutcome o = InitWith(c.root, c.cut, c.bad);
        EXPECT_EQ(o.status, 2);
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << "one line: " << o.err;
        // A refused start leaves no device behind the logical paths.
        EXPECT_STREQ(sim::Root(), "");
        // Cleared so that ENOENT must come from this open and not from an earlier case.
        errno = 0;
        EXPECT_LT(plat::Open("/dev/mmcblk0", O_RDONLY), 0);
        EXPECT_EQ(errno, ENOENT);
    }
    EXPECT_EQ(dev.Events(), "") << "nothing is logged without a started platform";
}

TEST(SimInit, RelativeRootIsMadeAbsolute) {
    SimDevice dev;
    char cwd[4096];
    // The working folder is shared by the whole process, so it is saved here and restored before
    // the results are checked.
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    std::string parent = dev.root().substr(0, dev.root().rfind('/'));
    std::string name = dev.root().substr(dev.root().rfind('/') + 1);
    ASSERT_EQ(::chdir(parent.c_str()), 0);
    // For a root of /tmp/abc this passes "./abc/" from inside /tmp; the leading "./" and the
    // closing slash must both be gone from sim::Root().
    InitOutcome o = InitWith(("./" + name + "/").c_str());
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(std::string(sim::Root()), dev.root());
}

// A prefix counts only at the start of the path and up to a whole component: /mnt/updatesd and
// what lies below it are mapped, /mnt/updatesdX is not. /dev by itself and relative paths stay as
// they are.
TEST(SimPaths, LogicalPathsMapIntoTheRootOthersStay) {
    SimDevice dev;
    dev.Activate();
    const std::string r = dev.root();
    struct Case {
        const char* path;
        std::string host;
    } cases[] = {
        {"/dev/mmcblk0", r + "/dev/mmcblk0"},
        {"/dev/fb0", r + "/dev/fb0"},
        {"/sys/block/mmcblk0/size", r + "/sys/block/mmcblk0/size"},
        {"/mnt/updatesd", r + "/mnt/updatesd"},
        {"/mnt/updatesd/update.pkg", r + "/mnt/updatesd/update.pkg"},
        {"/mnt/updatesdX/a", "/mnt/updatesdX/a"},
        {"/mnt/other", "/mnt/other"},
        {"/dev", "/dev"},
        {"/devices/x", "/devices/x"},
        {"/system/x", "/system/x"},
        {"./my.pkg", "./my.pkg"},
        {"dev/mmcblk0", "dev/mmcblk0"},
        {"/tmp/x/dev/y", "/tmp/x/dev/y"},
    };
    for (const Case& c : cases) EXPECT_EQ(sim::MapPath(c.path), c.host) << c.path;
}

TEST(SimPaths, FilesAreReachedThroughTheirLogicalPaths) {
    SimDevice dev;
    dev.Activate();
    dev.WriteFile("/mnt/updatesd/chvolt.txt", "3.9\n");
    EXPECT_TRUE(plat::Exists("/mnt/updatesd/chvolt.txt"));
    EXPECT_TRUE(plat::Exists("/mnt/updatesd"));
    EXPECT_FALSE(plat::Exists("/mnt/updatesd/wfconf.ini"));
    EXPECT_TRUE(plat::Exists("/sys/class/misc/reboot-flag/reboot"));

    FILE* f = plat::FOpen("/sys/block/mmcblk0/size", "r");
    ASSERT_NE(f, nullptr);
    // Zeroed, so the text is terminated whatever the read leaves unfilled.
    char line[32] = {};
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    std::fclose(f);
    EXPECT_STREQ(line, "3862528\n");

    int fd = plat::Open("/mnt/updatesd/new.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(plat::Write(fd, "abc", 3), 3);
    EXPECT_EQ(plat::Close(fd), 0);
    // Written through the logical path and read back through the device helper, so both must reach
    // the same file.
    EXPECT_EQ(dev.ReadFile("/mnt/updatesd/new.txt"), "abc");

    // A host path is used as it stands.
    std::string host = dev.Path("host.txt");
    dev.WriteFile("host.txt", "host");
    // This path already starts with the sim root; mapping it again would put the root in front
    // twice.
    fd = plat::Open(host.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[8] = {};
    // Eight bytes are asked for and the file ends after four; the zeros left in buf end the
    // string.
    EXPECT_EQ(plat::Read(fd, buf, sizeof buf), 4);
    plat::Close(fd);
    EXPECT_STREQ(buf, "host");
}

TEST(SimPaths, MissingFilesBehaveAsMissingDevices) {
    SimDevice dev;
    dev.Activate();
    // Removes the file behind the logical path directly on the host, as plain unlink knows nothing
    // of the mapping.
    ASSERT_EQ(::unlink(dev.Path("/dev/mmcblk0").c_str()), 0);
    errno = 0;
    // Without O_CREAT the open must fail and not make an empty image in place of the missing one.
    EXPECT_LT(plat::Open("/dev/mmcblk0", O_RDWR), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(plat::Exists("/dev/mmcblk0"));
    EXPECT_FALSE(plat::Exists("/dev/mmcblk0p1"));
    EXPECT_EQ(plat::FOpen("/dev/mmcblk0", "r"), nullptr);
}

}  // namespace
