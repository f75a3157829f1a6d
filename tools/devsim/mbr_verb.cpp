#include <cstdio>

#include "tools/devsim/devsim.h"

int devsim_mbr(int, char**) {
    std::fputs("devsim mbr: not available yet\n", stderr);
    return 2;
}
