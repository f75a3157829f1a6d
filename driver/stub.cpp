/*
 * Defines an entry point that ignores its arguments, updates nothing and returns 1.
 */
#include "driver/updater.h"
int updater_main(int, char**) { return 1; }
