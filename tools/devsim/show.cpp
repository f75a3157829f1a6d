#include <cstdio>

#include "tools/devsim/devsim.h"

int devsim_show(int, char**) {
    std::fputs("devsim show: not available yet\n", stderr);
    return 2;
}
