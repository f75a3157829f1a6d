// Helpers shared by the partition tests.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "partition/mbr.h"

namespace partition_test {

constexpr char kSetLines[] = "set mbr dpt1\nset mbr dpt2\nset mbr dpt3\nset mbr dpt4\n";

// A host tool, also where the system keeps administrator tools off the normal PATH; ""
// when it is not installed.
inline std::string FindTool(const std::string& name) {
    std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
    dirs += ":/usr/sbin:/sbin";
    std::istringstream in(dirs);
    std::string dir;
    while (std::getline(in, dir, ':')) {
        if (dir.empty()) continue;
        const std::string path = dir + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// The sector the encoder builds for a memory of `sectors` sectors.
inline std::vector<uint8_t> Table(uint32_t sectors) {
    std::vector<uint8_t> s(512);
    mbr_build_sector(sectors, s.data());
    return s;
}

}  // namespace partition_test
