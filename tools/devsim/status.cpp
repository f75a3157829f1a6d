#include <cstdio>

#include "tools/devsim/devsim.h"

int devsim_status(int, char**) {
    std::fputs("devsim status: not available yet\n", stderr);
    return 2;
}
