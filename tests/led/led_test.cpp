// The status LED: each mode is one shell command writing its code to the brightness file.
#include "led/led.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/sim_device.h"

namespace {

TEST(Led, EachModeWritesItsCode) {
    const struct {
        int (*set)();
        const char* code;
    } modes[] = {{led_on, "3"}, {led_off, "4"}, {led_flash_1hz, "5"}, {led_flash_4hz, "6"}};
    const std::string file = "/sys/devices/platform/nelko-leds/leds/axp192-led-classdev/brightness";
    for (const auto& m : modes) {
        SimDevice dev;
        dev.Activate();
        EXPECT_EQ(m.set(), 0) << m.code;
        EXPECT_EQ(dev.Events(), std::string("sh 0\techo ") + m.code + " > " + file + "\n");
        EXPECT_EQ(dev.ReadFile(file), std::string(m.code) + "\n");
    }
}

// Without the LED driver's file the shell reports the failure; the result says so.
TEST(Led, MissingDriverFileIsReported) {
    SimDevice dev;
    std::filesystem::remove_all(dev.Path("/sys/devices/platform/nelko-leds"));
    dev.Activate();
    EXPECT_NE(led_on(), 0);
}

}  // namespace
