// A card that fails while the keyed updater reads a signed package: a read that fails during
// the check refuses the package as unreadable (-15), with nothing written and the reboot flag
// as it was, never as unsigned or forged; once the check is over, a card that fails while the
// images are written ends the run as a package that changed under it (-27).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "package/package_builder.h"
#include "package/signature.h"
#include "tests/support/image_digest.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_images.h"
#include "tests/support/test_key.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kKeyed = UPDATER_BIN "_testkeys";
constexpr const char kPackage[] = "/mnt/updatesd/update.pkg";
constexpr const char kFlag[] = "/sys/class/misc/reboot-flag/reboot";
constexpr const char kUnreadable[] =
    "Package cannot be read: the card fails. Nothing is written.\n";

using testkey::TestKey;

// A signed package of the kernel and a main file system of three digest blocks.
Bytes Package(int32_t version) {
    std::string error;
    Bytes out = pkgsig::SignPackageBytes(
        pkgbuild::BuildPackage({{"kn", version, testimg::Image(3000, uint8_t(version))},
                                {"fs", version, testimg::Image(700000, uint8_t(version + 1))}}),
        TestKey(), &error);
    EXPECT_FALSE(out.empty()) << error;
    return out;
}

RunResult Keyed(const SimDevice& d, const std::map<std::string, std::string>& env = {}) {
    std::map<std::string, std::string> all = {{"UPDATER_SIM_ROOT", d.root()},
                                              {"UPDATER_SIM_INSTANT", "1"}};
    for (const auto& kv : env) all[kv.first] = kv.second;
    return RunProgram({kKeyed, "0", kPackage}, all);
}

std::string Panel(const SimDevice& d) {
    return RunProgram({DEVSIM_BIN, "show", d.root(), "--text"}).out;
}

// The end line of the last run in sim/events.log.
std::string EndLine(const SimDevice& d) {
    const std::string events = d.Events();
    const size_t at = events.rfind("\nend ");
    return at == std::string::npos ? "" : events.substr(at + 1, events.find('\n', at + 1) - at - 1);
}

class CardFault : public testing::Test {
protected:
    void SetUp() override {
        package_ = Package(2);
        pkgsig::SignatureInfo info;
        Bytes copy = package_;
        FILE* f = fmemopen(copy.data(), copy.size(), "rb");
        ASSERT_EQ(pkgsig::ReadSignatureBlock(f, &info), 1);
        std::fclose(f);
        fsAt_ = info.sections[1].dataOffset.i32();
    }
    // A device with version 1 installed, version 2 on the card, the flag set by the
    // environment.
    void Reset() {
        d_ = std::make_unique<SimDevice>();
        d_->WriteFile(kPackage, pkgbuild::ToString(Package(1)));
        ASSERT_NE(Keyed(*d_).out.find("The End"), std::string::npos);
        d_->WriteFile(kPackage, pkgbuild::ToString(package_));
        d_->WriteFile(kFlag, "1\n");
        before_ = ImageDigest(d_->Path("/dev/mmcblk0"));
    }
    std::unique_ptr<SimDevice> d_;
    Bytes package_;
    int64_t fsAt_ = 0;
    std::string before_;
};

TEST_F(CardFault, AReadThatFailsDuringTheCheckIsAnUnreadableCard) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
    } cases[] = {
        {"EIO inside the signature block", {{"UPDATER_SIM_CARD_EIO", "100"}}},
        {"EIO inside the kernel", {{"UPDATER_SIM_CARD_EIO", std::to_string(fsAt_ - 1000)}}},
        {"EIO inside the main file system's last block",
         {{"UPDATER_SIM_CARD_EIO", std::to_string(fsAt_ + 600000)}}},
        {"card pulled out at its first read", {{"UPDATER_SIM_CARD_REMOVED", "1"}}},
        {"card pulled out mid-check", {{"UPDATER_SIM_CARD_REMOVED", "4"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        const RunResult r = Keyed(*d_, c.env);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(kUnreadable), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Package refused"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("[Built-in Memory]"), std::string::npos) << r.out;
        EXPECT_EQ(EndLine(*d_), "end -15 start");
        EXPECT_NE(Panel(*d_).find("Error: Package cannot be read!"), std::string::npos)
            << Panel(*d_);
        EXPECT_EQ(ImageDigest(d_->Path("/dev/mmcblk0")), before_);
        EXPECT_EQ(d_->ReadFile(kFlag), "1\n");
    }
}

// The card pulled out at every read call from the last of the check on: a run that got a good
// signature never calls the card unreadable, and the one just before it writes nothing. A
// retry with the card back installs the package.
TEST_F(CardFault, ACardPulledOutAfterTheCheckIsAPackageThatChanged) {
    // The read calls the check makes: the first count at which it still ends well.
    uint64_t low = 1, high = 4096;
    while (low < high) {
        const uint64_t mid = (low + high) / 2;
        Reset();
        const RunResult r = Keyed(*d_, {{"UPDATER_SIM_CARD_REMOVED", std::to_string(mid)}});
        if (r.out.find("Signature good") != std::string::npos) {
            high = mid;
        } else {
            low = mid + 1;
        }
    }
    ASSERT_GT(low, 4u);
    ASSERT_LT(low, 4096u);
    Reset();
    RunResult r = Keyed(*d_, {{"UPDATER_SIM_CARD_REMOVED", std::to_string(low - 1)}});
    EXPECT_NE(r.out.find(kUnreadable), std::string::npos) << r.out;
    EXPECT_EQ(ImageDigest(d_->Path("/dev/mmcblk0")), before_);
    // From there on the card goes while the images are read, until it goes after the last read
    // the run makes.
    uint64_t n = low;
    for (; n < low + 64; ++n) {
        SCOPED_TRACE(n);
        Reset();
        r = Keyed(*d_, {{"UPDATER_SIM_CARD_REMOVED", std::to_string(n)}});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("Signature good"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(kUnreadable), std::string::npos) << r.out;
        if (r.out.find("The End") != std::string::npos) break;
        EXPECT_EQ(EndLine(*d_).rfind("end -27 ", 0), 0u) << EndLine(*d_) << "\n" << r.out;
        EXPECT_NE(r.out.find("Package changed during the update!\n"), std::string::npos) << r.out;
        // A retry with the card back installs the package.
        const RunResult retry = Keyed(*d_);
        EXPECT_NE(retry.out.find("The End"), std::string::npos) << retry.out;
    }
    EXPECT_GT(n, low) << "no count pulls the card out while the images are written";
    EXPECT_LT(n, low + 64);
}

}  // namespace
