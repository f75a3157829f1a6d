// Packages stored block by block in whole runs: a compressed field update installs what an
// uncompressed one does, writing and reading no more of the memory and less of the card; a
// delta installs on a device at its base, again after a cut and a second time, and is refused
// before anything is written on a device that is not; an updater without keys refuses both.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "package/package_builder.h"
#include "package/signature.h"
#include "tests/support/image_digest.h"
#include "tests/support/refused_run.h"
#include "tests/support/region_layout.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_images.h"
#include "tests/support/test_key.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kKeyed = UPDATER_BIN "_testkeys";
constexpr const char kPackage[] = "/mnt/updatesd/update.pkg";
constexpr uint32_t kSectors = 2097152;

using testkey::TestKey;

// A kernel of three blocks whose second one tells the version, and a file system of 16 that
// is mostly empty space (`fill`); `spot` changes one byte of the file system's third block.
std::vector<pkgbuild::SectionSpec> Sections(int32_t version, bool spot = false, uint8_t fill = 0) {
    Bytes kn = testimg::Image(600000, 1);
    kn[262144 + 9] = uint8_t(version);
    Bytes fs(4 << 20, fill);
    for (size_t i = 0; i < 100000; ++i) fs[i] = uint8_t(i * 7 + version);
    if (spot) fs[2 * 262144 + 5] ^= 0xFF;
    return {{"kn", version, kn}, {"fs", version, fs}};
}

// What a run leaves of the images: the kernel's region, partition 2's first 4 MiB, the versions.
std::string Images(const SimDevice& d) {
    const Bytes sector0 = d.ReadImage(0, 512);
    const uint64_t p2 = (uint64_t{sector0[470]} | uint64_t{sector0[471]} << 8 |
                         uint64_t{sector0[472]} << 16 | uint64_t{sector0[473]} << 24) *
                        512;
    Bytes all = d.ReadImage(layout::RegionStart(layout::kKn, kSectors), 600000);
    const Bytes fs = d.ReadImage(p2, 4 << 20);
    const Bytes versions = d.ReadImage(uint64_t{kSectors - 2053} * 512, 64);
    all.insert(all.end(), fs.begin(), fs.end());
    all.insert(all.end(), versions.begin(), versions.end());
    return std::string(all.begin(), all.end());
}

Bytes Signed(const std::vector<pkgbuild::SectionSpec>& sections) {
    std::string error;
    Bytes out = pkgsig::SignPackageBytes(pkgbuild::BuildPackage(sections), TestKey(), &error);
    EXPECT_FALSE(out.empty()) << error;
    return out;
}

Bytes Stored(const std::vector<pkgbuild::SectionSpec>& sections,
             const std::vector<pkgbuild::SectionSpec>* base = nullptr,
             uint32_t block = pkgsig::kDigestBlockSize) {
    pkgsig::StoreOptions options;
    if (base != nullptr) {
        options.delta = true;
        for (const auto& section : *base) {
            ModuleKind kind = ModuleKind::kBoot;
            EXPECT_TRUE(KindFromName(section.tag.c_str(), &kind));
            for (size_t at = 0; at < section.data.size(); at += block) {
                uint8_t d[pkgsig::kDigestSize];
                pkgsig::DigestOf(section.data.data() + at,
                                 std::min<size_t>(block, section.data.size() - at), d);
                auto& digests = options.baseDigests[static_cast<int>(kind)];
                digests.insert(digests.end(), d, d + sizeof d);
            }
        }
    }
    pkgsig::SecretKeySigner signer(TestKey());
    std::string error;
    Bytes out = pkgsig::StorePackageBytes(pkgbuild::BuildPackage(sections), signer, options, &error,
                                          {}, block);
    EXPECT_FALSE(out.empty()) << error;
    return out;
}

RunResult RunOn(const SimDevice& d, const std::string& program = kKeyed,
                const std::map<std::string, std::string>& env = {}) {
    std::map<std::string, std::string> all = {{"UPDATER_SIM_ROOT", d.root()},
                                              {"UPDATER_SIM_INSTANT", "1"}};
    for (const auto& kv : env) all[kv.first] = kv.second;
    return RunProgram({program, "0", kPackage}, all);
}

// The last line of sim/io.log: what the last run wrote and read.
std::string LastAccount(const SimDevice& d) {
    std::string log = d.ReadFile("sim/io.log");
    while (!log.empty() && log.back() == '\n') log.pop_back();
    return log.substr(log.rfind('\n') + 1);
}
std::string Written(const std::string& account) {
    return account.substr(account.find("written "),
                          account.find(" in ") - account.find("written "));
}

DeviceOptions Options() {
    DeviceOptions o;
    o.sectors = kSectors;
    o.width = 8;
    o.height = 4;
    return o;
}

uint64_t Partition2At(const SimDevice& d);

// A device with version 1 installed from a plain signed package, the field package on it.
void Install(const SimDevice& d, const Bytes& field) {
    d.WriteFile(kPackage, pkgbuild::ToString(Signed(Sections(1))));
    ASSERT_EQ(RunProgram({kKeyed, "1", kPackage},
                         {{"UPDATER_SIM_ROOT", d.root()}, {"UPDATER_SIM_INSTANT", "1"}})
                  .status,
              1);
    d.WriteFile(kPackage, pkgbuild::ToString(field));
}

TEST(StoredRun, ACompressedUpdateInstallsWhatAPlainOneDoes) {
    SimDevice plain(Options()), compressed(Options());
    // A new file system the memory holds nothing of: written mostly without a look, its
    // stored blocks read, expanded and checked ahead on the lanes.
    const Bytes signedPlain = Signed(Sections(2, false, 0x33));
    const Bytes stored = Stored(Sections(2, false, 0x33));
    EXPECT_LT(stored.size(), signedPlain.size() / 2);
    Install(plain, signedPlain);
    Install(compressed, stored);
    const RunResult a = RunOn(plain), b = RunOn(compressed);
    EXPECT_EQ(a.status, 1) << a.out;
    EXPECT_EQ(b.status, 1) << b.out;
    EXPECT_NE(b.out.find("The End"), std::string::npos) << b.out;
    // The same bytes on the memory, the same writes.
    EXPECT_TRUE(Images(plain) == Images(compressed));
    EXPECT_EQ(Written(LastAccount(plain)), Written(LastAccount(compressed)));
}

// Bytes no frame makes smaller, from a seed.
Bytes Noise(size_t size, uint32_t seed) {
    Bytes b(size);
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t& c : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = uint8_t(x >> 24);
    }
    return b;
}

// The file system's blocks are read, expanded and checked ahead of the writer on threads of
// their own. A card that answers the second read with another byte in the last block's frame:
// a package whose stored bytes fit the check's keep (StoredKeep::kBudget) is written whole from
// the bytes the check read and found as signed, which memory holds as they were; a larger one is
// read again, and the run ends before that unit is written, the units before it as checked and
// the last one as it was.
TEST(StoredRun, ABlockChangedOnTheCardAfterTheCheckIsNeverWritten) {
    constexpr size_t kUnit = 262144;
    // Over the keep's 32 MiB: incompressible blocks, the last one a frame.
    Bytes large = Noise(33 << 20, 7);
    large.resize(large.size() + kUnit, 0x33);
    const struct {
        const char* name;
        Bytes fs;
        bool kept;
    } cases[] = {
        {"kept", Sections(2, false, 0x33)[1].data, true},
        {"over the keep's budget", large, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A file system none of whose units the memory holds: most are written without a look,
        // so read ahead.
        const Bytes stored = Stored({Sections(2)[0], {"fs", 2, c.fs}});
        EXPECT_EQ(stored.size() > size_t(32 << 20), !c.kept);
        SimDevice d(Options());
        Install(d, stored);
        const Bytes old = d.ReadImage(Partition2At(d), c.fs.size());
        char op[64];
        std::snprintf(op, sizeof op, "write:%zu:%02x", stored.size() - 1, stored.back() ^ 0x5A);
        const RunResult r = RunOn(d, kKeyed, {{"UPDATER_SIM_CARD_CHANGE", op}});
        EXPECT_EQ(r.status, 1) << r.out;
        const Bytes now = d.ReadImage(Partition2At(d), c.fs.size());
        if (c.kept) {
            EXPECT_NE(r.out.find("The End"), std::string::npos) << r.out;
            EXPECT_TRUE(now == c.fs);
            continue;
        }
        EXPECT_NE(r.out.find("Package changed during the update!\n"), std::string::npos) << r.out;
        EXPECT_NE(d.Events().find("end -27 "), std::string::npos) << d.Events();
        auto unitOf = [&](const Bytes& b, size_t u) {
            return Bytes(b.begin() + u * kUnit, b.begin() + (u + 1) * kUnit);
        };
        const size_t units = c.fs.size() / kUnit;
        for (size_t u = 0; u < units; ++u) {
            SCOPED_TRACE(u);
            const Bytes got = unitOf(now, u);
            EXPECT_TRUE(u + 1 < units ? (got == unitOf(c.fs, u) || got == unitOf(old, u))
                                      : got == unitOf(old, u));
        }
        EXPECT_TRUE(unitOf(now, 0) == unitOf(c.fs, 0));  // the run wrote up to the changed block
    }
}

// The bytes a keyed run reads from the package file, every read call of every thread counted
// by strace (which follows the file's descriptors); -1 where strace cannot be run or trace (a
// run that reads the package leaves no empty trace).
int64_t CardBytesRead(const SimDevice& d, RunResult* r) {
    if (RunProgram({"sh", "-c", "command -v strace"}).status != 0) return -1;
    const std::string trace = d.root() + "/card.trace";
    *r = RunProgram({"strace", "-f", "-qq", "-P", d.Path(kPackage), "-e",
                     "trace=read,pread64,readv,preadv", "-o", trace, kKeyed, "0", kPackage},
                    {{"UPDATER_SIM_ROOT", d.root()}, {"UPDATER_SIM_INSTANT", "1"}});
    int64_t total = 0;
    const std::string lines = ReadHostFile(trace);
    if (lines.empty()) return -1;
    for (size_t at = 0, end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = lines.substr(at, end - at);
        const size_t eq = line.rfind(") = ");
        if (eq != std::string::npos) total += std::max<int64_t>(0, std::stoll(line.substr(eq + 4)));
    }
    return total;
}

// The check reads a stored package once and keeps its stored bytes; the writer takes them from
// memory, and the package's stream reads only a few KiB of heads and lengths besides.
TEST(StoredRun, AStoredPackageIsReadFromTheCardOnce) {
#if defined(__arm__)
    GTEST_SKIP() << "strace follows the emulator, not the program";
#endif
    // A file system of incompressible and compressible blocks, so that the package is large
    // against the few KiB the stream reads.
    auto sections = [](int32_t version, bool spot) {
        std::vector<pkgbuild::SectionSpec> s = Sections(version, false, 0x33);
        Bytes noise = Noise(1 << 20, 3);
        std::copy(noise.begin(), noise.end(), s[1].data.begin() + (2 << 20));
        if (spot) s[1].data[(2 << 20) + 5] ^= 0xFF;  // the delta carries that block raw
        return s;
    };
    const std::vector<pkgbuild::SectionSpec> base = sections(1, false);
    const std::vector<pkgbuild::SectionSpec> next = sections(2, true);
    // The compressed package onto a device none of whose units it holds: every one written.
    const struct {
        const char* name;
        std::vector<pkgbuild::SectionSpec> installed;
        Bytes package;
    } cases[] = {{"compressed", Sections(3, false, 0x55), Stored(next)},
                 {"delta", base, Stored(next, &base)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimDevice d(Options());
        d.WriteFile(kPackage, pkgbuild::ToString(Signed(c.installed)));
        ASSERT_EQ(RunOn(d, kKeyed, {}).status, 1);
        d.WriteFile(kPackage, pkgbuild::ToString(c.package));
        RunResult r;
        const int64_t read = CardBytesRead(d, &r);
        if (read < 0) GTEST_SKIP() << "strace cannot be run here";
        EXPECT_NE(r.out.find("The End"), std::string::npos) << r.out;
        EXPECT_GE(read, int64_t(c.package.size()));
        EXPECT_LE(double(read), 1.05 * double(c.package.size()))
            << read << " of " << c.package.size() << ReadHostFile(d.root() + "/card.trace");
    }
}

TEST(StoredRun, ADeltaInstallsOnItsBaseAfterACutAndTwiceAndIsRefusedElsewhere) {
    const std::vector<pkgbuild::SectionSpec> base = Sections(1);
    const Bytes delta = Stored(Sections(2, true), &base);
    // It carries the changed blocks only: one of the kernel's, two of the file system's.
    EXPECT_LT(delta.size(), 280000u);

    // At its base: installed, writing the blocks that differ.
    SimDevice d(Options());
    Install(d, delta);
    RunResult r = RunOn(d, kKeyed, {{"UPDATER_SIM_POWER_CUT", "40"}});  // in the kernel
    r = RunOn(d);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("The End"), std::string::npos) << r.out;
    SimDevice reference(Options());
    Install(reference, Signed(Sections(2, true)));
    ASSERT_EQ(RunOn(reference).status, 1);
    EXPECT_TRUE(Images(d) == Images(reference));
    // A second time: every block is there, only the version block is written.
    r = RunOn(d);
    EXPECT_NE(r.out.find("The End"), std::string::npos) << r.out;
    EXPECT_EQ(Written(LastAccount(d)), "written 64 bytes");

    // On a device at another version: refused before anything, the memory and flag as they were.
    SimDevice other(Options());
    other.WriteFile(kPackage, pkgbuild::ToString(Signed(Sections(3, false, 0x55))));
    ASSERT_EQ(RunProgram({kKeyed, "1", kPackage},
                         {{"UPDATER_SIM_ROOT", other.root()}, {"UPDATER_SIM_INSTANT", "1"}})
                  .status,
              1);
    other.WriteFile(kPackage, pkgbuild::ToString(delta));
    const std::string before = ImageDigest(other.Path("/dev/mmcblk0"));
    const std::string flag = other.ReadFile("/sys/class/misc/reboot-flag/reboot");
    r = RunOn(other);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Package refused: the device does not hold the images this delta "
                         "package was made for (fs, block 1).\n"),
              std::string::npos)
        << r.out;
    ExpectBaseRefusedUnwritten(other, r.out, before, flag);
}

// Where partition 2 of sector 0 starts, in bytes.
uint64_t Partition2At(const SimDevice& d) {
    const Bytes s = d.ReadImage(0, 512);
    return (uint64_t{s[470]} | uint64_t{s[471]} << 8 | uint64_t{s[472]} << 16 |
            uint64_t{s[473]} << 24) *
           512;
}

TEST(StoredRun, ADeltaFindsItsBaseWhereTheRunWritesTheImage) {
    const std::vector<pkgbuild::SectionSpec> base = Sections(1);
    // Blocks of 64 KiB: a unit of the file system (256 KiB) holds left-out blocks beside the
    // one that changed, and the left-out ones are the memory's own.
    const Bytes delta = Stored(Sections(2, true), &base, 65536);
    SimDevice d(Options()), reference(Options());
    Install(d, delta);
    RunResult r = RunOn(d);
    EXPECT_NE(r.out.find("The End"), std::string::npos) << r.out;
    Install(reference, Signed(Sections(2, true)));
    ASSERT_EQ(RunOn(reference).status, 1);
    EXPECT_TRUE(Images(d) == Images(reference));

    // The base moved with a table that puts partition 2 elsewhere, its old place wiped: the
    // run writes its own table back, so the base is not where the image goes. Refused before
    // anything is written, not half-way.
    SimDevice moved(Options());
    Install(moved, delta);
    const uint64_t from = Partition2At(moved), to = from + (64 << 20);
    const Bytes fs = moved.ReadImage(from, 1 << 20);
    moved.WriteImage(to, fs.data(), fs.size());
    const Bytes wiped(fs.size(), 0xEE);
    moved.WriteImage(from, wiped.data(), wiped.size());
    Bytes sector0 = moved.ReadImage(0, 512);
    const uint32_t first = uint32_t(to / 512);
    for (int i = 0; i < 4; ++i) sector0[470 + i] = uint8_t(first >> (8 * i));
    moved.WriteImage(0, sector0.data(), sector0.size());
    const std::string before = ImageDigest(moved.Path("/dev/mmcblk0"));
    r = RunOn(moved);
    EXPECT_NE(r.out.find("Package refused: the device does not hold the images this delta "
                         "package was made for (fs, block 2).\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(ImageDigest(moved.Path("/dev/mmcblk0")), before);
    EXPECT_NE(moved.Events().find("end -31 start"), std::string::npos) << moved.Events();
}

TEST(StoredRun, AnUpdaterWithoutKeysRefusesImagesStoredBlockByBlock) {
    const std::vector<pkgbuild::SectionSpec> base = Sections(1);
    for (const Bytes& package : {Stored(Sections(2)), Stored(Sections(2, true), &base)}) {
        SimDevice d(Options());
        d.WriteFile(kPackage, pkgbuild::ToString(package));
        d.WriteFile("/mnt/updatesd/quorvel-update-flag-format", "");
        const RunResult r = RunOn(d, UPDATER_BIN);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("Package refused: its images are stored as compressed or left-out "
                             "blocks, which only an updater with keys installs. Nothing is "
                             "written.\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(
            r.out.find("Partition 1 is not formatted: the package needs an updater with keys."),
            std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("[ Kernel  ]"), std::string::npos);
        EXPECT_NE(d.Events().find("end -32 package"), std::string::npos) << d.Events();
    }
}

}  // namespace

namespace {

// A boot loader change makes the update two runs, the kernel and the file system written in
// the second. A delta whose kernel base the device lacks is refused by run 1 before it writes
// anything (no table, no boot loader, no version), not by run 2 with the boot loader in and
// the flag set at every start.
TEST(StoredRun, ADeltaRefusedInRun2IsRefusedBeforeRun1Writes) {
    auto withBoot = [](int32_t version, std::vector<pkgbuild::SectionSpec> sections) {
        Bytes boot = testimg::Image(1200, 3);
        boot[7] = uint8_t(version);
        sections.insert(sections.begin(), {"boot", version, boot});
        return sections;
    };
    const std::vector<pkgbuild::SectionSpec> base = withBoot(1, Sections(1));
    const Bytes delta = Stored(withBoot(2, Sections(2, true)), &base);
    for (bool spoiled : {true, false}) {
        SCOPED_TRACE(spoiled ? "kernel base spoiled" : "at its base");
        SimDevice d(Options());
        d.WriteFile(kPackage, pkgbuild::ToString(Signed(base)));
        ASSERT_EQ(RunProgram({kKeyed, "1", kPackage},
                             {{"UPDATER_SIM_ROOT", d.root()}, {"UPDATER_SIM_INSTANT", "1"}})
                      .status,
                  1);
        d.WriteFile(kPackage, pkgbuild::ToString(delta));
        // The kernel's first block, which the delta leaves out, is not the base's.
        if (spoiled) {
            const uint8_t junk = 0xA5;
            d.WriteImage(layout::RegionStart(layout::kKn, kSectors) + 100, &junk, 1);
        }
        const std::string before = ImageDigest(d.Path("/dev/mmcblk0"));
        const std::string flag = d.ReadFile("/sys/class/misc/reboot-flag/reboot");
        // The plan says beforehand what the run then does.
        const RunResult plan =
            RunProgram({UPDPKG_BIN, "plan", d.Path(kPackage), d.root(), "--key",
                        std::string(TEST_DATA_DIR) + "/keys/test-only-DO-NOT-SHIP.pub"});
        EXPECT_EQ(plan.out.find("verdict: the update would be refused in run 1: the delta's base "
                                "is not on the device (kn, block 0)") != std::string::npos,
                  spoiled)
            << plan.out;
        EXPECT_EQ(plan.status, spoiled ? 1 : 0) << plan.out;
        RunResult r = RunOn(d);
        if (spoiled) {
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_NE(r.out.find("Package refused: the device does not hold the images this "
                                 "delta package was made for (kn, block 0).\n"),
                      std::string::npos)
                << r.out;
            ExpectBaseRefusedUnwritten(d, r.out, before, flag);
            continue;
        }
        // At its base: the mid-way reboot, then run 2 finishes.
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(d.Events().find("end 3 versions"), std::string::npos) << d.Events();
        r = RunOn(d);
        EXPECT_NE(r.out.find("The End"), std::string::npos) << r.out;
        SimDevice reference(Options());
        reference.WriteFile(kPackage, pkgbuild::ToString(Signed(base)));
        ASSERT_EQ(RunProgram({kKeyed, "1", kPackage},
                             {{"UPDATER_SIM_ROOT", reference.root()}, {"UPDATER_SIM_INSTANT", "1"}})
                      .status,
                  1);
        reference.WriteFile(kPackage, pkgbuild::ToString(Signed(withBoot(2, Sections(2, true)))));
        ASSERT_EQ(RunOn(reference).status, 0);
        ASSERT_EQ(RunOn(reference).status, 1);
        EXPECT_TRUE(Images(d) == Images(reference));
    }
}

}  // namespace
