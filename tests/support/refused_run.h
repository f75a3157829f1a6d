// What a delta refused for its base must leave: a run that ends before the storage step.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/image_digest.h"
#include "tests/support/sim_device.h"

// `out`: the run's console; `before` and `flag`: the memory's ImageDigest and the reboot flag
// taken before the run. No partition command, the memory byte for byte and the flag as they
// were, and the run ended with -31.
inline void ExpectBaseRefusedUnwritten(const SimDevice& d, const std::string& out,
                                       const std::string& before, const std::string& flag) {
    EXPECT_EQ(out.find("mbr "), std::string::npos) << out;  // before the storage step
    EXPECT_EQ(ImageDigest(d.Path("/dev/mmcblk0")), before);
    EXPECT_EQ(d.ReadFile("/sys/class/misc/reboot-flag/reboot"), flag);
    EXPECT_NE(d.Events().find("end -31 start"), std::string::npos) << d.Events();
}
