#include "tests/support/sim_device.h"
