#include <cstdio>

#include "tools/devsim/devsim.h"

int devsim_boot(int, char**) {
    std::fputs("devsim boot: not available yet\n", stderr);
    return 2;
}
