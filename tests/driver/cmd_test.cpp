// The command runner and the reboot-flag reader, in-process on a simulated device.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "driver/updater.h"
#include "platform/paths.h"
#include "platform/results.h"
#include "tests/support/sim_device.h"

namespace {

// Runs RunCmd and HasReboot in-process on a simulated device, activated first so that their shell
// calls and file paths go to it. RunCmd is checked by its return value and by the device's event
// log, HasReboot by its return value and the line it prints.
TEST(RunCmd, ACommandThatRanGivesItsStatusAfterOneAttempt) {
    SimDevice device;
    device.Activate();
    EXPECT_EQ(RunCmd("exit 0"), 0);
    int status = RunCmd("exit 3");
    EXPECT_GT(status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(device.Events(), "sh 0\texit 0\nsh 3\texit 3\n");
}

// A shell that cannot find a command exits with 127, and that status alone makes RunCmd wait and
// try again; the exit 3 above is a plain result and gets one attempt.
TEST(RunCmd, ACommandTheShellCannotRunIsTriedTwiceWithAWaitAfterEach) {
    SimDevice device;
    device.Activate();
    EXPECT_EQ(RunCmd("no-such-command-anywhere"), res::kShellFailed);
    EXPECT_EQ(device.Events(),
              "sh 127\tno-such-command-anywhere\nwait 1\n"
              "sh 127\tno-such-command-anywhere\nwait 1\n");
}

TEST(HasReboot, OnlyACharacterOneAsFirstByteCountsAsSet) {
    struct Case {
        const char* content;  // nullptr: no flag file
        int expected;
        const char* line;  // nullptr: the line with a zero byte
    };
    const Case cases[] = {
        {"1\n", 1, "reboot flag = 1 \n"},
        {"1", 1, "reboot flag = 1 \n"},
        {"0\n", 0, "reboot flag = 0 \n"},
        {"10", 1, "reboot flag = 1 \n"},
        {"2\n", 0, "reboot flag = 2 \n"},
        {"", 0, nullptr},
        {nullptr, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(missing)");
        SimDevice device;
        device.Activate();
        if (c.content)
            device.WriteFile(paths::kRebootFlag, c.content);
        else
            std::remove(device.Path(paths::kRebootFlag).c_str());
        testing::internal::CaptureStdout();
        int got = HasReboot();
        // The line may still sit in stdio's buffer; without the flush the capture could miss it.
        std::fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(got, c.expected);
        // The length is given because a plain C string would end at the zero byte: 14 characters
        // of text, the zero, a space and the newline make 17.
        EXPECT_EQ(out, c.line ? std::string(c.line) : std::string("reboot flag = \0 \n", 17));
    }
}

}  // namespace
