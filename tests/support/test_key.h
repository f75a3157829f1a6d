// The secret key made for the tests and the demo only (tests/data/keys), which the keyed test
// build of the updater trusts.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "package/signature.h"
#include "tests/support/sim_device.h"

namespace testkey {

inline pkgsig::SecretKey TestKey() {
    pkgsig::SecretKey key;
    EXPECT_TRUE(pkgsig::ParseSecretKeyFile(
        ReadHostFile(std::string(TEST_DATA_DIR) + "/keys/test-only-DO-NOT-SHIP.key"), &key));
    return key;
}

}  // namespace testkey
