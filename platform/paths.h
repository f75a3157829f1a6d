// Every device path, file name and command text of the updater, in one place.
#pragma once

// Kept as macros too, so the command texts below are built from the same paths.
#define UPD_BUILTIN_MEMORY "/dev/mmcblk0"
#define UPD_BUILTIN_MEMORY_SYSFS "/sys/block/mmcblk0"
#define UPD_REBOOT_FLAG "/sys/class/misc/reboot-flag/reboot"
#define UPD_LED_BRIGHTNESS "/sys/devices/platform/nelko-leds/leds/axp192-led-classdev/brightness"
#define UPD_UPDATE_MEDIUM "/mnt/updatesd"

namespace paths {

constexpr const char kBuiltinMemory[] = UPD_BUILTIN_MEMORY;
constexpr const char kFileSystemPartition[] = UPD_BUILTIN_MEMORY "p2";
constexpr const char kBuiltinMemorySize[] = UPD_BUILTIN_MEMORY_SYSFS "/size";
// The kernel's view of partition K (1..4) of the built-in memory: its first sector and its
// length in sectors, as decimal text and a line end. Missing for a partition it does not know.
constexpr const char kPartitionStartFormat[] = UPD_BUILTIN_MEMORY_SYSFS "/mmcblk0p%d/start";
constexpr const char kPartitionSizeFormat[] = UPD_BUILTIN_MEMORY_SYSFS "/mmcblk0p%d/size";
constexpr const char kFramebuffer[] = "/dev/fb0";
constexpr const char kRebootFlag[] = UPD_REBOOT_FLAG;
constexpr const char kLedBrightness[] = UPD_LED_BRIGHTNESS;
constexpr const char kUpdateMedium[] = UPD_UPDATE_MEDIUM;
constexpr const char kVoltageFile[] = UPD_UPDATE_MEDIUM "/chvolt.txt";
constexpr const char kFormatFlagFile[] = UPD_UPDATE_MEDIUM "/quorvel-update-flag-format";
constexpr const char kMediumFileFormat[] = UPD_UPDATE_MEDIUM "/%s";
constexpr const char kWaveformConfigName[] = "wfconf.ini";

// What the framebuffer driver reports of the panel (read by the simulated driver).
constexpr const char kFbVirtualSize[] = "/sys/class/graphics/fb0/virtual_size";
constexpr const char kFbBitsPerPixel[] = "/sys/class/graphics/fb0/bits_per_pixel";

}  // namespace paths

namespace cmds {

constexpr const char kReboot[] = "reboot";
constexpr const char kSetRebootFlag[] = "echo 1 > " UPD_REBOOT_FLAG;
constexpr const char kClearRebootFlag[] = "echo 0 > " UPD_REBOOT_FLAG;
constexpr const char kLedOn[] = "echo 3 > " UPD_LED_BRIGHTNESS;
constexpr const char kLedOff[] = "echo 4 > " UPD_LED_BRIGHTNESS;
constexpr const char kLedFlash1Hz[] = "echo 5 > " UPD_LED_BRIGHTNESS;
constexpr const char kLedFlash4Hz[] = "echo 6 > " UPD_LED_BRIGHTNESS;
constexpr const char kFormatPartition1[] = "mkdosfs -F 32 %sp1";  // filled with kBuiltinMemory
constexpr const char kWaveformTool[] = "update-wf";

}  // namespace cmds
