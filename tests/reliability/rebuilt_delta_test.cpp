// Deltas for images as an image build makes them, installed end to end: ext4 images of real
// files (tests/support/rebuilt_images.py), the old one installed from a full signed package on
// a simulated device with the keyed updater, then `updpkg delta` of the new one against it
// installed in the field. The new image was made again from the upgraded tree (every file
// after the first changed one moves) or the same upgrade was written in place; the kernel
// grows by bytes inserted in its middle, so its tail moves too. The device must then hold the
// new images byte for byte, with nothing written past them and no more written than the
// sectors that differ; the same delta on a device that holds other images is refused before
// anything is written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/support/image_digest.h"
#include "tests/support/region_layout.h"
#include "tests/support/sim_device.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kKeyed = UPDATER_BIN "_testkeys";
const std::string kKey = std::string(TEST_DATA_DIR) + "/keys/test-only-DO-NOT-SHIP.key";
constexpr const char kPackage[] = "/mnt/updatesd/update.pkg";
constexpr uint32_t kSectors = 2097152;
constexpr size_t kImageBytes = 12 << 20;  // the fixture's images
constexpr size_t kMarkerBytes = 4096;

Bytes Read(const std::string& path) {
    const std::string s = ReadHostFile(path);
    return Bytes(s.begin(), s.end());
}
void Write(const std::string& path, const Bytes& b) {
    WriteHostFile(path, std::string(b.begin(), b.end()));
}

// Bytes no compressor shrinks: only what the device holds makes them small in a delta.
Bytes Noise(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

// A temporary folder, removed with what it holds (the images and packages: some 60 MiB).
struct TempDir {
    const std::string path = MakeTempDir();
    ~TempDir() { std::filesystem::remove_all(path); }
};

// The fixture's images for a seed, made into `dir`; false when they could not be made.
bool MakeImages(const std::string& dir, int seed) {
    const RunResult r =
        RunProgram({"python3", std::string(SOURCE_DIR) + "/tests/support/rebuilt_images.py", dir,
                    "--seed", std::to_string(seed)});
    if (r.status == 0) return true;
    EXPECT_NE(r.err.find("missing"), std::string::npos) << r.out << r.err;
    return false;
}

bool ToolsThere() {
    return RunProgram({"sh", "-c", "command -v python3 mkfs.ext4 debugfs e2fsck"}).status == 0;
}

uint64_t Partition2At(const SimDevice& d) {
    const Bytes s = d.ReadImage(0, 512);
    return (uint64_t{s[470]} | uint64_t{s[471]} << 8 | uint64_t{s[472]} << 16 |
            uint64_t{s[473]} << 24) *
           512;
}

RunResult RunOn(const SimDevice& d, const char* mode) {
    return RunProgram({kKeyed, mode, kPackage},
                      {{"UPDATER_SIM_ROOT", d.root()}, {"UPDATER_SIM_INSTANT", "1"}});
}

// Bytes the last run wrote, from the last line of sim/io.log ("run N: written X bytes ...").
uint64_t LastWritten(const SimDevice& d) {
    std::string log = d.ReadFile("sim/io.log");
    while (!log.empty() && log.back() == '\n') log.pop_back();
    const std::string line = log.substr(log.rfind('\n') + 1);
    const size_t at = line.find("written ");
    return at == std::string::npos ? ~0ull : std::strtoull(line.c_str() + at + 8, nullptr, 10);
}

// The signature block's flags (format 3: byte 80 of the block, after the package's 40-byte head).
uint32_t FlagsOf(const std::string& pkg) {
    const Bytes b = Read(pkg);
    return b.size() < 124 ? 0
                          : uint32_t(b[120]) | uint32_t(b[121]) << 8 | uint32_t(b[122]) << 16 |
                                uint32_t(b[123]) << 24;
}
constexpr uint32_t kSourced = 8;  // blocks made from the device's bytes

size_t SectorsThatDiffer(const Bytes& a, const Bytes& b) {
    size_t n = 0;
    for (size_t at = 0; at < std::max(a.size(), b.size()); at += 512) {
        auto part = [at](const Bytes& x) {
            return at >= x.size() ? Bytes()
                                  : Bytes(x.begin() + at, x.begin() + std::min(x.size(), at + 512));
        };
        n += part(a) != part(b);
    }
    return n;
}

size_t BlocksThatDiffer(const Bytes& a, const Bytes& b) {
    size_t n = 0;
    for (size_t at = 0; at < a.size(); at += 262144)
        n += !std::equal(a.begin() + at, a.begin() + std::min(a.size(), at + 262144),
                         b.begin() + at);
    return n;
}

struct Images {
    Bytes oldFs, newFs, oldKn, newKn;
    std::string oldPkg, newPkg, delta;
};

// Packages of the pair: A (old images, version 1) and B (new ones, version 2), both full and
// signed, and (with `delta`) the delta of B on A.
Images Packages(const std::string& dir, const std::string& pair, uint64_t seed, bool delta = true) {
    Images m;
    m.oldFs = Read(dir + "/old.img");
    m.newFs = Read(dir + "/" + pair + ".img");
    m.oldKn = Noise(700000, seed);
    // The new kernel: 3000 bytes inserted in the middle, everything after them moved.
    m.newKn = m.oldKn;
    const Bytes inserted = Noise(3000, seed + 1);
    m.newKn.insert(m.newKn.begin() + 300000, inserted.begin(), inserted.end());
    Write(dir + "/a-kn.img", m.oldKn);
    Write(dir + "/b-kn.img", m.newKn);
    m.oldPkg = dir + "/a.pkg";
    m.newPkg = dir + "/b.pkg";
    m.delta = dir + "/delta.pkg";
    for (const auto& [pkg, fs, kn, version] :
         {std::tuple{m.oldPkg, dir + "/old.img", dir + "/a-kn.img", "1"},
          std::tuple{m.newPkg, dir + "/" + pair + ".img", dir + "/b-kn.img", "2"}}) {
        const RunResult r =
            RunProgram({UPDPKG_BIN, "build", "-o", pkg, "--sign", kKey,
                        std::string("kn=") + kn + ":" + version, "fs=" + fs + ":" + version});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    if (!delta) return m;
    const RunResult r = RunProgram(
        {UPDPKG_BIN, "delta", "--from", m.oldPkg, m.newPkg, "-o", m.delta, "--key", kKey});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return m;
}

// A device installed in factory mode from `pkg`, with a marker just past each image B writes.
void Install(const SimDevice& d, const std::string& pkg, const Images& m) {
    WriteHostFile(d.Path(kPackage), ReadHostFile(pkg));
    const RunResult r = RunOn(d, "1");
    ASSERT_NE(r.out.find("The End"), std::string::npos) << r.out;
    const Bytes marker(kMarkerBytes, 0xC3);
    d.WriteImage(Partition2At(d) + m.newFs.size(), marker.data(), marker.size());
    const uint64_t kn = layout::RegionStart(layout::kKn, kSectors);
    d.WriteImage(kn + (m.newKn.size() + 511) / 512 * 512, marker.data(), marker.size());
}

DeviceOptions Options() {
    DeviceOptions o;
    o.sectors = kSectors;
    o.width = 8;
    o.height = 4;
    return o;
}

// Both pairs of two seeds: every one installs the new images byte for byte, writing only the
// sectors that differ and nothing past the images.
TEST(RebuiltDelta, InstallsTheNewImagesByteForByte) {
    if (!ToolsThere()) {
        if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true")
            FAIL() << "python3 or e2fsprogs missing (scripts/setup.sh test installs them)";
        GTEST_SKIP() << "python3 or e2fsprogs missing";
    }
    // Under an emulator every program is slow: one seed there.
    const char* wrapper = std::getenv("UPDATER_EXEC_WRAPPER");
    const bool emulated = wrapper != nullptr && *wrapper != '\0';
    for (int seed : {1, 5}) {
        if (emulated && seed != 1) continue;
        const TempDir temp;
        const std::string& dir = temp.path;
        ASSERT_TRUE(MakeImages(dir, seed));
        for (const char* pair : {"rebuilt", "inplace"}) {
            SCOPED_TRACE(std::string(pair) + ", seed " + std::to_string(seed));
            const Images m = Packages(dir, pair, uint64_t(seed));
            ASSERT_EQ(m.oldFs.size(), kImageBytes);
            ASSERT_EQ(m.newFs.size(), kImageBytes);
            // The pair is what it claims: a rebuild moves most blocks, an upgrade in place few.
            const size_t moved = BlocksThatDiffer(m.oldFs, m.newFs);
            if (std::string(pair) == "rebuilt")
                EXPECT_GT(moved, 48u / 3) << moved;
            else
                EXPECT_LT(moved, 48u / 3) << moved;
            EXPECT_GT(moved, 0u);

            SimDevice d(Options());
            Install(d, m.oldPkg, m);
            const uint64_t p2 = Partition2At(d);
            const uint64_t kn = layout::RegionStart(layout::kKn, kSectors);
            ASSERT_TRUE(d.ReadImage(p2, kImageBytes) == m.oldFs);
            WriteHostFile(d.Path(kPackage), ReadHostFile(m.delta));
            const RunResult r = RunOn(d, "0");
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_NE(r.out.find("The End"), std::string::npos) << r.out;
            EXPECT_TRUE(d.ReadImage(p2, kImageBytes) == m.newFs);
            EXPECT_TRUE(d.ReadImage(kn, m.newKn.size()) == m.newKn);
            const Bytes marker(kMarkerBytes, 0xC3);
            EXPECT_TRUE(d.ReadImage(p2 + kImageBytes, kMarkerBytes) == marker);
            EXPECT_TRUE(d.ReadImage(kn + (m.newKn.size() + 511) / 512 * 512, kMarkerBytes) ==
                        marker);
            // The delta makes its blocks from the device's bytes, and the writer looks at every
            // sector before it writes it: only what differs is written, the changed sectors
            // and the version block.
            EXPECT_NE(FlagsOf(m.delta) & kSourced, 0u);
            const uint64_t differ =
                512 * (SectorsThatDiffer(m.oldFs, m.newFs) + SectorsThatDiffer(m.oldKn, m.newKn));
            EXPECT_LE(LastWritten(d), differ + 64);
        }
    }
}

// The delta of one seed's pair on a device that holds the other seed's old images: refused
// before anything is written, the reboot flag as it was.
TEST(RebuiltDelta, ADeviceWithOtherImagesIsRefusedBeforeAnythingIsWritten) {
    if (!ToolsThere()) GTEST_SKIP() << "python3 or e2fsprogs missing";
    const TempDir first, second;
    const std::string &one = first.path, &other = second.path;
    ASSERT_TRUE(MakeImages(one, 1));
    ASSERT_TRUE(MakeImages(other, 2));
    const Images m = Packages(one, "rebuilt", 1);
    const Images elsewhere = Packages(other, "rebuilt", 2, false);
    SimDevice d(Options());
    Install(d, elsewhere.oldPkg, elsewhere);
    WriteHostFile(d.Path(kPackage), ReadHostFile(m.delta));
    const std::string before = ImageDigest(d.Path("/dev/mmcblk0"));
    const std::string flag = d.ReadFile("/sys/class/misc/reboot-flag/reboot");
    const RunResult r = RunOn(d, "0");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Package refused: the device does not hold the images this delta "
                         "package was made for ("),
              std::string::npos)
        << r.out;
    EXPECT_EQ(ImageDigest(d.Path("/dev/mmcblk0")), before);
    EXPECT_EQ(d.ReadFile("/sys/class/misc/reboot-flag/reboot"), flag);
    EXPECT_NE(d.Events().find("end -31 start"), std::string::npos) << d.Events();
}

}  // namespace
