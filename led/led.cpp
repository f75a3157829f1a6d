/*
 * Passes one fixed command per LED mode to plat::System and keeps no record of the mode set.
 */
#include "led/led.h"

#include "platform/paths.h"
#include "platform/platform.h"

int led_on() {
    return plat::System(cmds::kLedOn);
}
int led_off() {
    return plat::System(cmds::kLedOff);
}
int led_flash_1hz() {
    return plat::System(cmds::kLedFlash1Hz);
}
int led_flash_4hz() {
    return plat::System(cmds::kLedFlash4Hz);
}
