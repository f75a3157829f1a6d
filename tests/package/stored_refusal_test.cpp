// What reaches the expander: only stored bytes found as signed, and of them only one frame of
// the current format per block. Hand-written frames the library would decode (a legacy format
// among them) are refused by the check before any of them is expanded, whether the card holds
// them in place of the signer's frame or the signer wrote them, and a run writes nothing. And
// what is held before the signature is known: a block claimed larger than the file allows is
// refused within a few MiB, an image larger than its region before its bytes are read.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "package/block_codec.h"
#include "package/package_builder.h"
#include "package/signature.h"
#include "platform/results.h"
#include "tests/package/stored_frames.h"
#include "tests/support/region_layout.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_images.h"
#include "tests/support/test_key.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kKeyed = UPDATER_BIN "_testkeys";
constexpr const char kPackage[] = "/mnt/updatesd/update.pkg";
constexpr uint32_t kBlock = 65536;

using testkey::TestKey;

// A kernel whose first block is zeros (what every hand-written frame expands to) and whose
// other two are not, stored in blocks of 64 KiB.
Bytes Kernel() {
    Bytes kn(kBlock, 0);
    const Bytes rest = testimg::Image(2 * kBlock, 5);
    kn.insert(kn.end(), rest.begin(), rest.end());
    return kn;
}
Bytes StoredKernel() {
    pkgsig::SecretKeySigner signer(TestKey());
    std::string error;
    Bytes out = pkgsig::StorePackageBytes(pkgbuild::BuildPackage({{"kn", 2, Kernel()}}), signer,
                                          pkgsig::StoreOptions(), &error, {}, kBlock);
    EXPECT_FALSE(out.empty()) << error;
    return out;
}

int Verify(Bytes bytes, pkgsig::SignatureInfo* info, const uint64_t* rooms = nullptr) {
    bytes.push_back(0);
    FILE* f = fmemopen(bytes.data(), bytes.size() - 1, "rb");
    const pkgsig::PublicKey key = pkgsig::PublicKeyOf(TestKey());
    const int rc = pkgsig::VerifyPackage(f, &key, 1, info, rooms);
    std::fclose(f);
    return rc;
}

DeviceOptions Options() {
    DeviceOptions o;
    o.sectors = 2097152;
    o.width = 8;
    o.height = 4;
    return o;
}

// A factory run of the keyed updater: its exit status, how it ended and the memory it wrote.
struct KeyedRun {
    int status;
    std::string end;      // "end CODE STEP" from sim/events.log
    std::string account;  // the last line of sim/io.log
    std::string out;
};
KeyedRun RunKeyed(const Bytes& package) {
    SimDevice d(Options());
    d.WriteFile(kPackage, pkgbuild::ToString(package));
    const RunResult r = RunProgram({kKeyed, "1", kPackage},
                                   {{"UPDATER_SIM_ROOT", d.root()}, {"UPDATER_SIM_INSTANT", "1"}});
    const std::string events = d.Events();
    const size_t end = events.rfind("\nend ");
    std::string log = d.ReadFile("sim/io.log");
    while (!log.empty() && log.back() == '\n') log.pop_back();
    return {r.status,
            end == std::string::npos ? ""
                                     : events.substr(end + 1, events.find('\n', end + 1) - end - 1),
            log.substr(log.rfind('\n') + 1), r.out};
}

TEST(StoredRefusal, OnlyOneCurrentFrameOfTheBlocksLengthIsEverExpanded) {
    const Bytes zeros(kBlock, 0);
    pkgblk::Expander e;
    ASSERT_TRUE(e.Ok());
    // The frame written by hand is one the library makes sense of: the cases below are refused
    // for what they are, not for a mistake in writing them.
    Bytes out(kBlock, 1);
    const Bytes good = frames::Zeros(kBlock);
    EXPECT_TRUE(pkgblk::IsFrameOf(good.data(), good.size(), kBlock));
    ASSERT_TRUE(e.Expand(good.data(), good.size(), out.data(), out.size()));
    EXPECT_EQ(out, zeros);
    const struct {
        const char* name;
        Bytes stored;
    } cases[] = {
        {"a legacy (v0.7) frame", frames::LegacyZeros(kBlock)},
        {"a skippable frame before the frame", frames::SkippableThenZeros(kBlock)},
        {"a frame that names a dictionary", frames::ZerosWithDictionary(kBlock)},
        {"two frames", frames::TwoFrames(kBlock)},
        {"a window of 128 MiB", frames::WideWindow(kBlock)},
        {"no content size", frames::NoContentSize(kBlock)},
        {"the frame of one byte fewer", frames::Zeros(kBlock - 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(pkgblk::IsFrameOf(c.stored.data(), c.stored.size(), kBlock));
        Bytes into(kBlock, 1);
        EXPECT_FALSE(e.Expand(c.stored.data(), c.stored.size(), into.data(), into.size()));
        // Refused before a byte was expanded: the room is as it was.
        EXPECT_EQ(into, Bytes(kBlock, 1));
    }
}

// The kernel's first block stored as a hand-written frame, in the check and in a whole run:
// signed as stored or put on the card in place of the signer's frame.
TEST(StoredRefusal, FramesTheCheckDoesNotTakeAreRefusedBeforeTheRunWritesAnything) {
    const Bytes package = StoredKernel();
    const pkgsig::SecretKey key = TestKey();
    const struct {
        const char* name;
        Bytes stored;
        bool signAsStored;
        int code;
        const char* reason;
    } cases[] = {
        // The control: a frame written by hand and signed as stored installs.
        {"the current frame, signed", frames::Zeros(kBlock), true, res::kOk, ""},
        // The finding: the same content, so the block's digest matches.
        {"a legacy frame in place of the signer's", frames::LegacyZeros(kBlock), false,
         res::kBadSignature, "the stored bytes of block 0 of section 1"},
        {"the current frame in place of the signer's", frames::Zeros(kBlock), false,
         res::kBadSignature, "the stored bytes of block 0 of section 1"},
        {"a legacy frame, signed", frames::LegacyZeros(kBlock), true, res::kBadSignature,
         "block 0 of section 1 (kn at offset 452) is not a stored block of its length"},
        {"a skippable frame, signed", frames::SkippableThenZeros(kBlock), true, res::kBadSignature,
         "not a stored block of its length"},
        {"a dictionary, signed", frames::ZerosWithDictionary(kBlock), true, res::kBadSignature,
         "not a stored block of its length"},
        {"two frames, signed", frames::TwoFrames(kBlock), true, res::kBadSignature,
         "not a stored block of its length"},
        {"a wide window, signed", frames::WideWindow(kBlock), true, res::kBadSignature,
         "not a stored block of its length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = frames::WithStoredBlock(package, 0, 0, c.stored, c.signAsStored, key);
        ASSERT_FALSE(bytes.empty());
        pkgsig::SignatureInfo info;
        EXPECT_EQ(Verify(bytes, &info), c.code) << info.reason;
        EXPECT_NE(std::string(info.reason).find(c.reason), std::string::npos) << info.reason;
        const KeyedRun run = RunKeyed(bytes);
        if (c.code == res::kOk) {
            EXPECT_EQ(run.end.rfind("end 1 ", 0), 0u) << run.end << "\n" << run.out;
            EXPECT_EQ(run.account.find("written 0 bytes"), std::string::npos) << run.account;
            continue;
        }
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.end, "end -26 start") << run.out;
        EXPECT_NE(run.account.find("written 0 bytes"), std::string::npos) << run.account;
    }
}

// A frame the signer wrote that holds other bytes than its block passes the check, which does
// not expand it; the writer expands it before the unit's check and refuses the unit (-27)
// before a byte of it is written.
TEST(StoredRefusal, ASignedFrameOfOtherBytesIsRefusedByTheWriterBeforeItsUnitIsWritten) {
    const Bytes bytes =
        frames::WithStoredBlock(StoredKernel(), 0, 1, frames::Zeros(kBlock), true, TestKey());
    pkgsig::SignatureInfo info;
    EXPECT_EQ(Verify(bytes, &info), res::kOk) << info.reason;
    SimDevice d(Options());
    const uint64_t kn = layout::RegionStart(layout::kKn, Options().sectors);
    const Bytes before = d.ReadImage(kn, 3 * kBlock);
    d.WriteFile(kPackage, pkgbuild::ToString(bytes));
    const RunResult r = RunProgram({kKeyed, "1", kPackage},
                                   {{"UPDATER_SIM_ROOT", d.root()}, {"UPDATER_SIM_INSTANT", "1"}});
    EXPECT_NE(r.out.find("Package changed during the update!"), std::string::npos) << r.out;
    EXPECT_NE(d.Events().find("\nend -27 "), std::string::npos) << d.Events();
    EXPECT_EQ(d.ReadImage(kn, 3 * kBlock), before);
}

// The keyed updater run in a child of its own, on a device whose package is `head` and then a
// hole up to `length` bytes: how the run ended and the child's peak resident memory in KiB.
struct Measured {
    std::string end;
    long maxRssKiB;
    std::string out;
};
Measured RunMeasured(const std::string& head, int64_t length) {
    SimDevice d(Options());
    d.WriteFile(kPackage, head);
    const std::string path = d.Path(kPackage);
    EXPECT_EQ(truncate(path.c_str(), off_t(length)), 0);
    const std::string out = d.Path("/tmp-console.txt");
    // The ARM suite runs the board's programs through an emulator: it is measured with them.
    std::vector<std::string> argv = ExecWrapper();
    argv.insert(argv.end(), {kKeyed, "1", kPackage});
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(&a[0]);
    args.push_back(nullptr);
    std::fflush(nullptr);  // the child's stdout is reopened: nothing buffered here goes twice
    const pid_t child = fork();
    if (child == 0) {
        setenv("UPDATER_SIM_ROOT", d.root().c_str(), 1);
        setenv("UPDATER_SIM_INSTANT", "1", 1);
        if (std::freopen(out.c_str(), "w", stdout) == nullptr) _exit(127);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    EXPECT_EQ(wait4(child, &status, 0, &usage), child);
    const std::string events = d.Events();
    const size_t end = events.rfind("\nend ");
    return {end == std::string::npos ? ""
                                     : events.substr(end + 1, events.find('\n', end + 1) - end - 1),
            usage.ru_maxrss, ReadHostFile(out)};
}

// What the keyed updater holds before the signature is known is bounded by the format, not by
// what the file claims: 84 bytes that claim a stored package with a 400 MiB block, then 400 MiB
// (a hole), are refused as a malformed block within a few MiB; so is a block that claims to be
// as long as its manifest's sections of 2 GiB would need. The bound: 16 MiB in all, and (for
// builds whose programs are larger by themselves: sanitizers, an emulator) at most 12 MiB more
// than a run on an unsigned package of a few bytes.
TEST(StoredRefusal, ABlockClaimedLargeIsRefusedWithinAFewMiB) {
    const Measured tiny = RunMeasured(pkgbuild::ToString(pkgbuild::BuildPackage({})), 40);
    ASSERT_EQ(tiny.end, "end -23 start") << tiny.out;
    const bool plain = ExecWrapper().empty() && tiny.maxRssKiB < 8 * 1024;
    const long bound = plain ? 16 * 1024 : tiny.maxRssKiB + 12 * 1024;
    auto head = [](uint32_t extension, uint32_t blockLength, uint32_t sections) {
        Bytes b(40, 0);
        for (int i = 0; i < 4; ++i) b[36 + i] = uint8_t(extension >> (8 * i));
        auto le = [&b](uint32_t v) {
            for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
        };
        b.insert(b.end(), pkgsig::kMagic, pkgsig::kMagic + 8);
        le(pkgsig::kFormatVersion);
        le(blockLength);
        b.insert(b.end(), 8, 0);  // key id
        le(extension + 40);
        le(sections);
        b.insert(b.end(), 36, 0);
        le(pkgsig::kMinDigestBlockSize);
        le(0);  // medium files
        le(0);  // level
        le(pkgsig::kFlagStoredAsBlocks | pkgsig::kFlagStoredDigests);
        for (uint32_t i = 0; i < sections; ++i) {
            b.insert(b.end(), {'f', 's', 0, 0});
            le(1);
            le(0x7FFFFFFF);  // 2 GiB less a byte each
            le(0);
            b.insert(b.end(), 32, 0);
        }
        return pkgbuild::ToString(b);
    };
    constexpr uint32_t k400MiB = 400u << 20;
    const struct {
        const char* name;
        std::string head;
        int64_t length;
    } cases[] = {
        {"a 400 MiB block claimed", head(k400MiB, k400MiB, 0), 40 + int64_t(k400MiB)},
        {"64 sections of 2 GiB named", head(k400MiB, k400MiB, 64), 40 + int64_t(k400MiB)},
        {"one section of 2 GiB, the block as long as it says",
         head(uint32_t(pkgsig::BlockLength(1, 32768, 0, pkgsig::kFormatVersion, true)),
              uint32_t(pkgsig::BlockLength(1, 32768, 0, pkgsig::kFormatVersion, true)), 1),
         40 + pkgsig::BlockLength(1, 32768, 0, pkgsig::kFormatVersion, true) + 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Measured m = RunMeasured(c.head, c.length);
        EXPECT_EQ(m.end, "end -24 start") << m.out;
        EXPECT_LT(m.maxRssKiB, bound) << m.out;
    }
}

// An image larger than its region is refused from the signed block: its bytes are not read
// (one of them is not as signed, and the refusal is still the size's), in the check and in a
// run, which writes nothing.
TEST(StoredRefusal, AnImageLargerThanItsRegionIsRefusedBeforeItsBytesAreRead) {
    const uint64_t knRoom = 6291456;  // the kernel's region
    Bytes kn = testimg::Image(size_t(knRoom) + 1, 3);
    const Bytes plain = pkgbuild::BuildPackage({{"kn", 2, kn}});
    std::string error;
    Bytes signedPlain = pkgsig::SignPackageBytes(plain, TestKey(), &error, {}, kBlock);
    ASSERT_FALSE(signedPlain.empty()) << error;
    pkgsig::SecretKeySigner signer(TestKey());
    Bytes stored =
        pkgsig::StorePackageBytes(plain, signer, pkgsig::StoreOptions(), &error, {}, kBlock);
    ASSERT_FALSE(stored.empty()) << error;
    uint64_t rooms[kModuleKindCount];
    for (uint64_t& r : rooms) r = UINT64_MAX;
    rooms[static_cast<int>(ModuleKind::kKernel)] = knRoom;
    for (Bytes* b : {&signedPlain, &stored}) {
        b->back() ^= 1;  // the image's last byte (or its last stored block's)
        pkgsig::SignatureInfo info;
        EXPECT_EQ(Verify(*b, &info, rooms), res::kImageTooLarge) << info.reason;
        EXPECT_STREQ(info.reason, "kn is 6291457 bytes, its region holds 6291456");
        // Without the rooms the check reads the bytes, and finds the one changed.
        EXPECT_EQ(Verify(*b, &info), res::kBadSignature) << info.reason;
        const KeyedRun run = RunKeyed(*b);
        EXPECT_EQ(run.end, "end -18 start") << run.out;
        EXPECT_NE(run.out.find("Image too large: kn is 6291457 bytes, its region holds 6291456. "
                               "Nothing is written."),
                  std::string::npos)
            << run.out;
        EXPECT_NE(run.account.find("written 0 bytes"), std::string::npos) << run.account;
    }
}

}  // namespace
