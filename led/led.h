// The status LED: each call writes a mode code to the LED driver through the shell
// and returns the shell's status.
#pragma once

int led_on();
int led_off();
int led_flash_1hz();
int led_flash_4hz();
