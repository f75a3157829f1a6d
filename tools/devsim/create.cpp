#include <cstdio>

#include "tools/devsim/devsim.h"

int devsim_create(int, char**) {
    std::fputs("devsim create: not available yet\n", stderr);
    return 2;
}
bool CreateDevice(const std::string&, const DeviceOptions&, std::string* e) { *e = "not yet"; return false; }
