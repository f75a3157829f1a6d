// Commands, flushes and waits on the simulated device.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "tests/support/sim_device.h"

namespace {

// Command texts are rewritten so that device paths lie under the simulated device's root, then run
// by a real shell, and these tests check both halves. Results are read back from the device's
// files and from its event log, which keeps each command as the caller wrote it. Every test needs
// its own activated device first, because the root and the log belong to that device.
TEST(SimCommands, LogicalPathsInCommandTextsAreMapped) {
    SimDevice dev;
    dev.Activate();
    const std::string r = dev.root();
    // A device path is mapped only where a word or value starts, such as after a blank, quote, `=`
    // or `>`, and only if its name ends there: `/mnt/updatesd;` is mapped, `/mnt/updatesdX` and
    // `a/dev/b` are not.
    struct Case {
        const char* text;
        std::string mapped;
    } cases[] = {
        {"echo 1 > /sys/class/misc/reboot-flag/reboot",
         "echo 1 > " + r + "/sys/class/misc/reboot-flag/reboot"},
        {"echo 3 >/sys/x", "echo 3 >" + r + "/sys/x"},
        {"mkdosfs -F 32 /dev/mmcblk0p1", "mkdosfs -F 32 " + r + "/dev/mmcblk0p1"},
        {"/dev/x", r + "/dev/x"},
        {"update-wf '/mnt/updatesd/a b.wbf' \"/mnt/updatesd/i\"",
         "update-wf '" + r + "/mnt/updatesd/a b.wbf' \"" + r + "/mnt/updatesd/i\""},
        {"x=/mnt/updatesd\tcat\t/dev/y", "x=" + r + "/mnt/updatesd\tcat\t" + r + "/dev/y"},
        {"ls /mnt/updatesd;", "ls " + r + "/mnt/updatesd;"},
        {"ls /mnt/updatesdX /devices a/dev/b /sysx", "ls /mnt/updatesdX /devices a/dev/b /sysx"},
        {"reboot", "reboot"},
    };
    for (const Case& c : cases) EXPECT_EQ(sim::MapCommand(c.text), c.mapped) << c.text;
}

TEST(SimCommands, RunWithTheStandInsFirstAndAreRecordedLogically) {
    SimDevice dev;
    dev.Activate();
    // A stand-in that would shadow any host program of that name.
    dev.WriteFile("bin/hello", "#!/bin/sh\necho \"stand-in $1\" > /dev/null\nexit 4\n");
    // Without the execute bit the shell could not run the script, and the exit status 4 expected
    // below would not appear.
    ASSERT_EQ(::chmod(dev.Path("bin/hello").c_str(), 0755), 0);
    ::setenv("SIM_TEST_ADDED", "from the updater", 1);

    // The result is a wait status, not an exit code, so it must be taken apart with the W macros.
    int st = plat::System("echo 1 > /sys/class/misc/reboot-flag/reboot");
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(dev.ReadFile("/sys/class/misc/reboot-flag/reboot"), "1\n");

    st = plat::System("hello x");
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 4);

    // The shell sees the device's PATH, the root and what the updater added.
    EXPECT_EQ(plat::System("printf '%s|%s|%s' \"$PATH\" \"$UPDATER_SIM_ROOT\" "
                           "\"$SIM_TEST_ADDED\" > /mnt/updatesd/env"),
              0);
    ::unsetenv("SIM_TEST_ADDED");
    EXPECT_EQ(dev.ReadFile("/mnt/updatesd/env"),
              dev.root() + "/bin:/usr/local/bin:/usr/bin:/bin|" + dev.root() + "|from the updater");

    st = plat::System("no-such-command-here 2>/dev/null");
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 127);
    // `$$` is the shell itself, so it dies by a signal and has no exit code; the log shows -1 for
    // it.
    st = plat::System("kill -9 $$");
    EXPECT_TRUE(WIFSIGNALED(st));

    EXPECT_EQ(dev.Events(),
              "sh 0\techo 1 > /sys/class/misc/reboot-flag/reboot\n"
              "sh 4\thello x\n"
              "sh 0\tprintf '%s|%s|%s' \"$PATH\" \"$UPDATER_SIM_ROOT\" \"$SIM_TEST_ADDED\" > "
              "/mnt/updatesd/env\n"
              "sh 127\tno-such-command-here 2>/dev/null\n"
              "sh -1\tkill -9 $$\n");
}

TEST(SimCommands, StandInsRecordAndReboot) {
    SimDevice dev;
    dev.Activate();
    EXPECT_EQ(plat::System("reboot"), 0);
    EXPECT_EQ(plat::System("update-wf '/mnt/updatesd/a b' /mnt/updatesd/c"), 0);
    EXPECT_EQ(plat::System("update-wf"), 0);
    // The tool gets host paths: every argument and a NUL, then a line end per run.
    const std::string nul(1, '\0');
    // The NULs keep `a b` one argument. The second line end is the whole record of the run without
    // arguments.
    EXPECT_EQ(dev.ReadFile("sim/update-wf.log"), dev.root() + "/mnt/updatesd/a b" + nul +
                                                     dev.root() + "/mnt/updatesd/c" + nul + "\n\n");
}

TEST(SimCommands, FlushesAndWaitsAreRecorded) {
    SimDevice dev;
    dev.Activate();  // UPDATER_SIM_INSTANT=1: waits are only recorded
    plat::Wait(3);
    plat::Sync();
    plat::Wait(1);
    // Comparing the whole log also proves the order: the flush lies between the two waits.
    EXPECT_EQ(dev.Events(), "wait 3\nsync\nwait 1\n");
}

}  // namespace
