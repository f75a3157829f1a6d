/*
 * Passes the command line to updater_main, whose result becomes the exit status.
 */
#include "driver/updater.h"

int main(int argc, char** argv) {
    return updater_main(argc, argv);
}
