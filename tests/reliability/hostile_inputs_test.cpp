// Damaged and hostile inputs, end to end. Every input is run with the built updater on a
// fresh simulated device that holds an installed system (all eight kinds, a serial number,
// and marker bytes in the boot-code area of sector 0, so that a rewritten partition table
// shows). The image is read sector by sector before and after the run: apart from the
// sectors that the input's documented outcome writes, nothing may change. Sector 0 is
// rewritten, by design, by every run that gets as far as the update; it must then hold
// exactly the table the partition-table tool writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "package/package_builder.h"
#include "package/signature.h"
#include "partition/mbr.h"
#include "tests/package/sourced_package.h"
#include "tests/support/bad_size_files.h"
#include "tests/support/region_layout.h"
#include "tests/support/resign.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_images.h"
#include "tests/support/test_key.h"

namespace {

using testimg::Image;
using testimg::OemImage;

constexpr uint32_t kSectors = 2097152;  // the smallest memory the partition tool takes
constexpr const char kPackage[] = "/mnt/updatesd/u.pkg";
constexpr const char kProject[] = "PRJ-HOSTILE";

using Bytes = std::vector<uint8_t>;
using Args = std::vector<std::string>;

using namespace layout;  // the kinds and their regions
// Partition 2 of a memory of kSectors sectors: where the file system goes.
constexpr uint64_t kFsStart = 868352ull * 512;
constexpr uint64_t kVersionSector = kSectors - 2053;
constexpr uint64_t kSerialSector = kSectors - 2054;

uint64_t RegionStart(Kind kind) {
    return layout::RegionStart(kind, kSectors, kFsStart);
}

using layout::VersionBlock;
const Bytes kInstalledVersions = VersionBlock({1, 1, 1, 1, 1, 1, 1, 1});

// ---- the image, sector by sector ----

// Every sector of the image that is not all zero. Only the data extents of the sparse
// file are read, so a 1 GiB device costs what it holds.
using Sectors = std::map<uint64_t, std::string>;

Sectors ReadSectors(const std::string& path) {
    Sectors out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return out;
    }
    const off_t end = ::lseek(fd, 0, SEEK_END);
    std::vector<char> buf(1 << 20);
    off_t pos = 0;
    while (pos < end) {
        off_t data = ::lseek(fd, pos, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;
        if (data < 0) data = pos;  // no extent information: read everything
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0) hole = end;
        data -= data % 512;
        for (off_t at = data; at < hole;) {
            size_t want = size_t(std::min<off_t>(hole - at, off_t(buf.size())));
            ssize_t got = ::pread(fd, buf.data(), want, at);
            if (got <= 0) break;
            for (ssize_t s = 0; s < got; s += 512) {
                std::string sector(buf.data() + s, size_t(std::min<ssize_t>(512, got - s)));
                if (sector.find_first_not_of('\0') != std::string::npos)
                    out[uint64_t(at + s) / 512] = sector;
            }
            at += got;
        }
        pos = hole;
    }
    ::close(fd);
    return out;
}

std::set<uint64_t> Changed(const Sectors& before, const Sectors& after) {
    std::set<uint64_t> changed;
    for (const auto& [sector, bytes] : before) {
        auto it = after.find(sector);
        if (it == after.end() || it->second != bytes) changed.insert(sector);
    }
    for (const auto& [sector, bytes] : after) {
        if (before.count(sector) == 0) changed.insert(sector);
    }
    return changed;
}

// What a sector number is, for failure messages.
std::string Where(uint64_t sector) {
    if (sector == 0) return "sector 0 (partition table)";
    if (sector == kVersionSector) return "the version block";
    if (sector == kSerialSector) return "the serial number";
    const uint64_t byte = sector * 512;
    if (byte >= kFsStart && byte < kFsStart + kRegions[kFs].room) return "partition 2";
    for (int k = kBoot; k <= kLogo; ++k) {
        uint64_t start = RegionStart(Kind(k));
        uint64_t end = k == kBoot ? uint64_t{kSectors} * 512 : RegionStart(Kind(k - 1));
        if (byte >= start && byte < end) return std::string(kRegions[k].tag) + " region";
    }
    return "outside every region";
}

// ---- the scene: an installed device, copied for every input ----

DeviceOptions Options() {
    DeviceOptions o;
    o.sectors = kSectors;
    return o;
}

std::vector<pkgbuild::SectionSpec> InstalledPackage() {
    return {{"boot", 1, Image(1000, 1)},
            {"hard", 1, Image(700, 2)},
            {"oem", 1, OemImage(kProject, 3, 300)},
            {"rckn", 1, Image(2048, 4)},
            {"rcfs", 1, Image(1500, 5)},
            {"kn", 1, Image(3000, 6)},
            {"logo", 1, Image(777, 7)},
            {"fs", 1, Image(300000, 8)}};
}

std::string Table() {
    uint8_t sector[512];
    mbr_build_sector(kSectors, sector);
    return std::string(reinterpret_cast<char*>(sector), 512);
}

struct Expect {
    int status = 1;
    std::string says;     // a text the run prints (standard output or error); "" for none
    std::string saysNot;  // a text it must not print
    bool table = true;    // sector 0 rewritten to the tool's table; false: sector 0 untouched
    std::map<Kind, Bytes> written;  // regions that must hold these bytes (and may change)
    Bytes versions;                 // the version block afterwards; empty: unchanged
    bool nothingRuns = false;       // no command, flush or wait at all
};

Expect Says(int status, const std::string& says) {
    Expect e;
    e.status = status;
    e.says = says;
    return e;
}

struct Case {
    const char* name;
    // Puts the input on the device; returns the updater's arguments.
    std::function<Args(SimDevice&)> prepare;
    Expect expect;
};

class HostileInput : public testing::Test {
protected:
    static void SetUpTestSuite() {
        SimDevice device(Options());
        device.WriteFile(kPackage, pkgbuild::ToString(pkgbuild::BuildPackage(InstalledPackage())));
        RunResult r = RunUpdater(device, {"1", kPackage});
        ASSERT_EQ(r.status, 1) << r.out << r.err;
        ASSERT_EQ(device.ReadFile("/sys/devices/platform/nelko-leds/leds/axp192-led-classdev/"
                                  "brightness"),
                  "3\n");
        const std::string serial(128, 'S');
        device.WriteImage(kSerialSector * 512, serial.data(), serial.size());
        const std::string marker(16, '\xA5');
        device.WriteImage(0, marker.data(), marker.size());
        installed_ = new Sectors(ReadSectors(device.Path("/dev/mmcblk0")));
    }
    static void TearDownTestSuite() {
        delete installed_;
        installed_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(installed_, nullptr) << "no installed system to copy"; }

    // A fresh device holding the installed system.
    static std::unique_ptr<SimDevice> Installed() {
        auto device = std::make_unique<SimDevice>(Options());
        for (const auto& [sector, bytes] : *installed_)
            device->WriteImage(sector * 512, bytes.data(), bytes.size());
        return device;
    }

    static RunResult Run(SimDevice& device, const Args& args) {
        RunResult r = RunUpdater(device, args);
        EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
        return r;
    }

    // Runs one case and checks the run and every sector of the image.
    static RunResult Check(const Case& c, std::unique_ptr<SimDevice>* kept = nullptr) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<SimDevice> device = Installed();
        const Args args = c.prepare(*device);
        RunResult r = Run(*device, args);
        const Expect& e = c.expect;
        EXPECT_EQ(r.status, e.status) << r.out << r.err;
        const std::string all = r.out + r.err;
        if (!e.says.empty()) {
            EXPECT_NE(all.find(e.says), std::string::npos) << all;
        }
        if (!e.saysNot.empty()) {
            EXPECT_EQ(all.find(e.saysNot), std::string::npos) << all;
        }
        if (e.nothingRuns) {
            EXPECT_EQ(device->Events(), "");
        }

        const Sectors after = ReadSectors(device->Path("/dev/mmcblk0"));
        std::set<uint64_t> allowed;
        if (e.table) allowed.insert(0);
        if (!e.versions.empty()) allowed.insert(kVersionSector);
        for (const auto& [kind, bytes] : e.written) {
            uint64_t start = RegionStart(kind);
            for (uint64_t s = start / 512; s <= (start + bytes.size() - 1) / 512; ++s)
                allowed.insert(s);
            EXPECT_EQ(device->ReadImage(start, bytes.size()), bytes) << kRegions[kind].tag;
        }
        for (uint64_t s : Changed(*installed_, after)) {
            EXPECT_EQ(allowed.count(s), 1u) << "sector " << s << " changed: " << Where(s);
        }
        auto sector0 = after.find(0);
        const std::string first = sector0 != after.end() ? sector0->second : std::string();
        EXPECT_EQ(first, e.table ? Table() : installed_->at(0)) << "sector 0";
        const Bytes versions = device->ReadImage(kVersionSector * 512, 64);
        EXPECT_EQ(versions, e.versions.empty() ? kInstalledVersions : e.versions);
        if (kept) *kept = std::move(device);
        return r;
    }

    static Sectors* installed_;
};

Sectors* HostileInput::installed_ = nullptr;

// ---- packages and package paths ----

std::function<Args(SimDevice&)> Package(const Bytes& bytes) {
    return [bytes](SimDevice& d) {
        d.WriteFile(kPackage, pkgbuild::ToString(bytes));
        return Args{"0", kPackage};
    };
}

Bytes Cut(const Bytes& bytes, size_t length) {
    return Bytes(bytes.begin(), bytes.begin() + std::min(length, bytes.size()));
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Head(const std::string& tag, int32_t version, int32_t size, int32_t extension = 0) {
    Bytes b;
    pkgbuild::AppendHeader(b, extension);
    pkgbuild::AppendSectionHead(b, tag, version, size);
    return b;
}

// A path of exactly `length` characters to a package in a folder of the device.
std::function<Args(SimDevice&)> LongPath(size_t length, const Bytes& bytes) {
    return [length, bytes](SimDevice& d) {
        const std::string base = d.root() + "/";
        const std::string name = "/u.pkg";
        std::string dir = base + std::string(length - base.size() - name.size(), 'd');
        EXPECT_EQ(::mkdir(dir.c_str(), 0755), 0) << dir;
        std::string path = dir + name;
        EXPECT_EQ(path.size(), length);
        WriteHostFile(path, pkgbuild::ToString(bytes));
        return Args{"0", path};
    };
}

TEST_F(HostileInput, PackagesAndPackagePaths) {
    const Bytes hard = Image(700, 12), logo = Image(900, 17), logo2 = Image(901, 27);
    // hard at 52, logo's head at 752 and data at 764, fs's head at 1664 and data at 1676.
    const Bytes full = pkgbuild::BuildPackage(
        {{"hard", 2, hard}, {"logo", 2, logo}, {"fs", 2, Image(300000, 18)}});
    const Bytes logoOnly = pkgbuild::BuildPackage({{"logo", 2, logo}});
    const std::string damaged = "Damaged update package! Nothing is written.";
    // A refused package is refused before the storage step: sector 0 keeps its marker.
    Expect refused = Says(1, damaged);
    refused.table = false;
    auto refusedWith = [&](const std::string& line) {
        Expect e = Says(1, line);
        e.saysNot = "Updating";
        e.table = false;
        return e;
    };
    Expect logoWritten = Says(1, "......Updating Version...");
    logoWritten.written = {{kLogo, logo}};
    logoWritten.versions = VersionBlock({1, 1, 1, 1, 1, 1, 2, 1});
    Expect noSections = Says(1, "No OEM info data in update package.");
    noSections.saysNot = "damaged";

    Expect cutBetween = Says(1, "......Updating Version...");
    cutBetween.written = {{kHard, hard}, {kLogo, logo}};
    cutBetween.versions = VersionBlock({1, 2, 1, 1, 1, 1, 2, 1});
    Expect secondLogo = Says(1, "......Updating Version...");
    secondLogo.written = {{kLogo, logo2}};
    secondLogo.versions = VersionBlock({1, 1, 1, 1, 1, 1, 3, 1});
    Expect usage = Says(2, "usage: ");
    usage.table = false;
    usage.nothingRuns = true;
    Expect folder = Says(1, "");
    folder.saysNot = "damaged";

    const Case cases[] = {
        {"header cut short", Package(Cut(full, 20)),
         refusedWith("damaged package: the header runs past the end of the file (40 bytes, 20 in "
                     "the file)")},
        {"cut in the first section head", Package(Cut(full, 46)),
         refusedWith("section \"hard\" at offset 52 runs past the end of the file (head of 12 "
                     "bytes, 6 bytes left)")},
        {"cut right after the first head", Package(Cut(full, 52)),
         refusedWith("section \"hard\" at offset 52 runs past the end of the file (size 700, 0 "
                     "bytes left)")},
        {"cut inside the first data", Package(Cut(full, 400)), refused},
        {"cut in the second head", Package(Cut(full, 758)),
         refusedWith("section \"logo\" at offset 764 runs past the end of the file (head of 12 "
                     "bytes, 6 bytes left)")},
        {"last byte missing", Package(Cut(full, full.size() - 1)),
         refusedWith("section \"fs\" at offset 1676 runs past the end of the file (size 300000, "
                     "299999 bytes left)")},
        // No section count: a package cut between two sections is a smaller package.
        {"cut between two sections", Package(Cut(full, 1664)), cutBetween},
        {"negative size", Package(Head("hard", 2, -1)),
         refusedWith("section \"hard\" at offset 52 has a negative size (-1)")},
        {"most negative size", Package(Head("logo", 2, INT32_MIN)),
         refusedWith("has a negative size (-2147483648)")},
        {"huge size", Package(Concat({Head("fs", 2, INT32_MAX), Image(100, 1)})),
         refusedWith("(size 2147483647, 100 bytes left)")},
        {"negative extension length", Package(Concat({Head("logo", 2, 900, -1), logo})),
         refusedWith("damaged package: the extension length is negative (-1)")},
        {"huge extension length", Package(Concat({Head("logo", 2, 900, INT32_MAX), logo})),
         refusedWith("the extension block runs past the end of the file (length 2147483647")},
        {"extension block before the sections",
         Package(pkgbuild::BuildPackage({{"logo", 2, logo}}, Bytes(100, 0xEE))), logoWritten},
        {"unknown tags only", Package(Concat({Head("zzzz", 1, 2), Bytes(8, 'q')})), noSections},
        {"unknown tag before a section",
         Package(pkgbuild::BuildPackage({{"abcd", 7, {}}, {"logo", 2, logo}})), logoWritten},
        {"a kind twice: the later one counts",
         Package(pkgbuild::BuildPackage({{"logo", 2, logo}, {"logo", 3, logo2}})), secondLogo},
        {"logo one byte larger than its region",
         Package(pkgbuild::BuildPackage({{"kn", 2, Image(100, 1)}, {"logo", 2, Bytes(2097153)}})),
         refusedWith("Image too large: logo is 2097153 bytes, its region holds 2097152. Nothing "
                     "is written.")},
        {"OEM image that would reach the next region",
         Package(pkgbuild::BuildPackage({{"oem", 2, OemImage(kProject, 9, 2049)}})),
         refusedWith("Image too large: oem is 2049 bytes, its region holds 2048.")},
        {"empty file", Package({}), noSections},
        {"a folder as the package",
         [](SimDevice& d) {
             EXPECT_EQ(::mkdir(d.Path("/mnt/updatesd/folder.pkg").c_str(), 0755), 0);
             return Args{"0", "/mnt/updatesd/folder.pkg"};
         },
         folder},
        {"missing package", [](SimDevice&) { return Args{"0", "/mnt/updatesd/none.pkg"}; }, folder},
        {"empty package path", [](SimDevice&) { return Args{"0", ""}; }, folder},
        {"package path of 255 characters", LongPath(255, logoOnly), logoWritten},
        {"package path of 256 characters", LongPath(256, logoOnly), usage},
    };
    for (const Case& c : cases) Check(c);
}

// ---- wfconf.ini ----

// The invocations of the waveform tool: each argument ends in a zero byte, each call in a
// line end.
std::vector<Args> ToolCalls(const SimDevice& d) {
    std::vector<Args> calls;
    const std::string log = d.ReadFile("sim/update-wf.log");
    Args args;
    std::string arg;
    for (char c : log) {
        if (c == '\0') {
            args.push_back(arg);
            arg.clear();
        } else if (c == '\n' && arg.empty()) {
            calls.push_back(args);
            args.clear();
        } else {
            arg += c;
        }
    }
    return calls;
}

TEST_F(HostileInput, WaveformConfigurations) {
    struct WfCase {
        const char* name;
        std::string text;               // INJ stands for a file the shell must never create
        std::string says;               // a line the run prints
        std::vector<std::string> args;  // what the tool gets, after /mnt/updatesd/; {}: no call
    };
    const std::string tooLongCut =
        "wf_wbf=w.wbf\nX=" + std::string(2017, 'y') + "\nwf_info=info-file-name\nwf_cmd=beyond\n";
    const WfCase cases[] = {
        {"blanks, quotes and shell characters on CR-only lines",
         "wf_wbf=it's a $(touch INJ).wbf\rwf_info=`touch INJ` \"q\";|&<>*?~\\\r"
         "wf_cmd=$HOME ${IFS} !x #y > INJ\r",
         " success !",
         {"it's a $(touch INJ).wbf", "`touch INJ` \"q\";|&<>*?~\\", "$HOME ${IFS} !x #y > INJ"}},
        {"binary bytes; a zero byte is no part of a value",
         std::string("\x01\x02=x\nwf_wbf=\xff\xfe\x80.wbf\nwf_info=j\x7f\nwf_info=in") + '\0' +
             "fo\n",
         "wfconf.ini: ignored a line that is not NAME=VALUE",
         {"\xff\xfe\x80.wbf", "j\x7f"}},
        {"only the first 2048 bytes, the last line cut there",
         tooLongCut,
         " success !",
         {"w.wbf", "info-fi"}},
        {"a line end inside a value ends the line",
         "wf_wbf=first\nline.wbf\nwf_info=i\n",
         "wfconf.ini: ignored a line that is not NAME=VALUE",
         {"first", "i"}},
        {"names that would redirect later commands",
         "PATH=/nonexistent\nLD_PRELOAD=/nonexistent.so\nIFS=/\nBASH_ENV=INJ.sh\nENV=INJ.sh\n"
         "UPDATER_SIM_ROOT=/\nwf_wbf=w\nwf_info=i\n",
         "wfconf.ini: PATH may not be set, ignored",
         {"w", "i"}},
        {"a command line of more than 255 characters",
         "wf_wbf=" + std::string(200, 'w') + "\nwf_info=" + std::string(30, '\'') + "\n",
         "update-wf not run: its command line would pass 255 characters",
         {}},
    };
    for (const WfCase& wc : cases) {
        SCOPED_TRACE(wc.name);
        Case c{wc.name,
               [&wc](SimDevice& d) {
                   std::string text = wc.text;
                   const std::string inj = d.root() + "/injected";
                   for (size_t at; (at = text.find("INJ")) != std::string::npos;)
                       text.replace(at, 3, inj);
                   d.WriteFile("/mnt/updatesd/wfconf.ini", text);
                   // A start-up file the shell would read if BASH_ENV or ENV were taken.
                   WriteHostFile(inj + ".sh", "touch " + inj + "\n");
                   d.WriteFile(kPackage, pkgbuild::ToString(pkgbuild::BuildPackage({})));
                   return Args{"0", kPackage};
               },
               Says(1, wc.says)};
        std::unique_ptr<SimDevice> device;
        Check(c, &device);
        std::vector<Args> calls = ToolCalls(*device);
        if (wc.args.empty()) {
            EXPECT_TRUE(calls.empty());
        } else {
            Args want;
            for (std::string a : wc.args) {
                for (size_t at; (at = a.find("INJ")) != std::string::npos;)
                    a.replace(at, 3, device->root() + "/injected");
                want.push_back(device->root() + "/mnt/updatesd/" + a);
            }
            EXPECT_EQ(calls, std::vector<Args>{want});
        }
        struct stat st;
        EXPECT_NE(::stat((device->root() + "/injected").c_str(), &st), 0)
            << "a value was run by the shell";
        // The later commands still found the device's own stand-ins.
        EXPECT_NE(device->Events().find("sh 0\treboot\n"), std::string::npos) << device->Events();
    }
}

// ---- the size of the built-in memory ----

TEST_F(HostileInput, UnusableSizeFilesLeaveEveryByteAlone) {
    for (const auto& [content, line] : bad_size::kCases) {
        Expect e = Says(1, line);
        e.table = false;
        e.saysNot = "mbr ";
        const char* text = content;
        Check({line,
               [text](SimDevice& d) {
                   if (text)
                       d.WriteFile("/sys/block/mmcblk0/size", text);
                   else
                       std::remove(d.Path("/sys/block/mmcblk0/size").c_str());
                   d.WriteFile(kPackage,
                               pkgbuild::ToString(pkgbuild::BuildPackage(InstalledPackage())));
                   return Args{"1", kPackage};  // factory mode would write every kind
               },
               e});
    }
}

// ---- the panel's sysfs files ----

// Panels that the driver describes oddly: too small for one text cell, or larger than
// the pixel memory, or of a negative width. (Files with plain garbage, other depths and a
// missing framebuffer are run in tests/display.) Whether or not the panel opens, the
// update runs as with a good panel: the same console, the same bytes on the memory.
TEST_F(HostileInput, PanelsOfOddSizes) {
    const Bytes logo = Image(900, 17);
    Expect e = Says(1, "......Updating Version...");
    e.written = {{kLogo, logo}};
    e.versions = VersionBlock({1, 1, 1, 1, 1, 1, 2, 1});
    auto withPanel = [logo](const std::string& size) {
        return [=](SimDevice& d) {
            d.WriteFile("/sys/class/graphics/fb0/virtual_size", size);
            d.WriteFile(kPackage, pkgbuild::ToString(pkgbuild::BuildPackage({{"logo", 2, logo}})));
            return Args{"0", kPackage};
        };
    };
    const RunResult good = Check({"good panel", withPanel("600,800\n"), e});
    ASSERT_NE(good.out.find("[ LOGO  ]"), std::string::npos);

    const Case cases[] = {
        {"1 x 1 pixels", withPanel("1,1\n"), e},
        {"smaller than one cell", withPanel("11,21\n"), e},
        {"one cell and a bit", withPanel("13,23\n"), e},
        {"larger than the pixel memory", withPanel("65535,65535\n"), e},
        {"negative width", withPanel("-600,800\n"), e},
    };
    // Text that runs off a small panel is reported as "over flow" on the console.
    auto withoutOverflow = [](std::string out) {
        for (size_t at; (at = out.find("over flow\n")) != std::string::npos;) out.erase(at, 10);
        return out;
    };
    for (const Case& c : cases) {
        RunResult r = Check(c);
        EXPECT_EQ(withoutOverflow(r.out), good.out) << c.name;
    }
}

// ---- signature blocks, on the updater built with the test key ----

using BlockParts = resign::Parts;

// The installed device's package (three sections of one digest block each), signed with the
// test key, with its block's parts as `change` leaves them and signed again: a valid
// signature over a block that may lie.
Bytes SignedPackage(const std::function<void(BlockParts&)>& change = {}) {
    pkgsig::SecretKey key;
    EXPECT_TRUE(pkgsig::ParseSecretKeyFile(
        ReadHostFile(std::string(TEST_DATA_DIR) + "/keys/test-only-DO-NOT-SHIP.key"), &key));
    std::string error;
    const Bytes plain = pkgbuild::BuildPackage(
        {{"hard", 2, Image(700, 12)}, {"logo", 2, Image(900, 17)}, {"fs", 2, Image(3000, 18)}});
    Bytes good = pkgsig::SignPackageBytes(plain, key, &error);
    EXPECT_FALSE(good.empty()) << error;
    return change ? resign::Resign(good, change, key) : good;
}

// The same sections stored block by block: compressed, or a delta whose base is the
// installed images with each block changed (the device does not hold it).
Bytes StoredPackage(bool delta) {
    pkgsig::SecretKey key;
    EXPECT_TRUE(pkgsig::ParseSecretKeyFile(
        ReadHostFile(std::string(TEST_DATA_DIR) + "/keys/test-only-DO-NOT-SHIP.key"), &key));
    const std::vector<pkgbuild::SectionSpec> sections = {
        {"hard", 2, Bytes(700, 0x12)}, {"logo", 2, Bytes(900, 0x17)}, {"fs", 2, Image(3000, 18)}};
    pkgsig::StoreOptions options;
    options.delta = delta;
    if (delta) {
        // The file system's one block as it would be held; the device holds another.
        uint8_t d[pkgsig::kDigestSize];
        pkgsig::DigestOf(sections[2].data.data(), sections[2].data.size(), d);
        options.baseDigests[static_cast<int>(ModuleKind::kFileSystem)].assign(d, d + sizeof d);
    }
    pkgsig::SecretKeySigner signer(key);
    std::string error;
    Bytes out =
        pkgsig::StorePackageBytes(pkgbuild::BuildPackage(sections), signer, options, &error);
    EXPECT_FALSE(out.empty()) << error;
    return out;
}

Bytes Poke(Bytes b, size_t at, const Bytes& bytes) {
    if (at + bytes.size() > b.size()) b.resize(at + bytes.size());
    std::copy(bytes.begin(), bytes.end(), b.begin() + at);
    return b;
}

Bytes Le(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

TEST_F(HostileInput, SignatureBlocksOnAnUpdaterWithKeys) {
    const Bytes good = SignedPackage();
    const size_t block = 84 + 3 * 48 + 3 * 32 + 64;
    Bytes twoBlocks(good.begin(), good.begin() + 40 + block);
    twoBlocks.insert(twoBlocks.end(), good.begin() + 40, good.begin() + 40 + block);
    twoBlocks.insert(twoBlocks.end(), good.begin() + 40 + block, good.end());
    twoBlocks = Poke(twoBlocks, 36, Le(uint32_t(2 * block)));
    // A frame's byte changed: the compressed hard info's block, right after the guard head.
    const Bytes compressed = StoredPackage(false);
    pkgsig::SignatureInfo storedInfo;
    {
        Bytes copy = compressed;
        FILE* f = fmemopen(copy.data(), copy.size(), "rb");
        EXPECT_EQ(pkgsig::ReadSignatureBlock(f, &storedInfo), 1);
        std::fclose(f);
    }
    const size_t frame = size_t(storedInfo.sections[0].dataOffset.i32());
    const std::string malformed = "Package refused: malformed signature block.";
    const std::string mismatch = "Package refused: its contents do not match its signature.";
    struct SigCase {
        const char* name;
        Bytes bytes;
        std::string line;
    };
    const SigCase cases[] = {
        {"block length lies", Poke(good, 40 + 12, Le(0xFFFFFFFF)), malformed},
        {"extension length one short", Poke(good, 36, Le(uint32_t(block - 1))), malformed},
        {"extension length negative", Poke(good, 36, Le(0x80000000)),
         "Package refused: no signature."},
        {"section count at its largest", Poke(good, 40 + 28, Le(0x7FFFFFFF)), malformed},
        {"manifest cut off by the end of the file", Cut(good, 40 + 84 + 20), malformed},
        // The rollback level and the flags of format 3.
        {"the rollback level edited", Poke(good, 40 + 76, Le(7)), mismatch},
        {"an unknown flag, validly signed", SignedPackage([](auto& p) { p.flags = 1; }), malformed},
        {"a later flag, validly signed", SignedPackage([](auto& p) { p.flags = 0x80000000; }),
         malformed},
        {"format 3 relabelled as format 2", Poke(good, 40 + 8, Le(2)), malformed},
        {"format version 4", Poke(good, 40 + 8, Le(4)), malformed},
        {"two signature blocks", twoBlocks, malformed},
        {"a section offset past the end",
         SignedPackage([](auto& p) { p.entries[1].dataOffset.set(uint32_t(0x7FFFFFF0)); }),
         malformed},
        {"a section size past the end", SignedPackage([](auto& p) {
             p.entries[2].size.set(uint32_t(0x7FFFFFFF));
             p.digests.resize(p.digests.size() + (8192 - 1) * 32);  // the blocks it claims
         }),
         malformed},
        {"two sections overlapping", SignedPackage([](auto& p) {
             p.entries[1].dataOffset.set(p.entries[0].dataOffset.u32() + 4);
         }),
         malformed},
        {"a section that does not exist", SignedPackage([](auto& p) {
             p.entries[2].dataOffset.set(p.entries[2].dataOffset.u32() + 4);
             p.entries[2].size.set(p.entries[2].size.u32() - 4);
         }),
         mismatch},
        {"manifest naming another kind",
         SignedPackage([](auto& p) { std::memcpy(p.entries[1].tag, "boot", 4); }), mismatch},
        {"a section missing from the manifest", SignedPackage([](auto& p) {
             p.entries.pop_back();
             p.digests.resize(2 * 32);
         }),
         mismatch},
        // The digest lists of the blocks.
        {"digest list one short", SignedPackage([](auto& p) { p.digests.resize(2 * 32); }),
         malformed},
        {"digest list one too long", SignedPackage([](auto& p) { p.digests.resize(4 * 32); }),
         malformed},
        {"block size zero", SignedPackage([](auto& p) { p.blockSize = 0; }), malformed},
        {"block size 3", SignedPackage([](auto& p) { p.blockSize = 3; }), malformed},
        {"block size 1 GiB", SignedPackage([](auto& p) { p.blockSize = 1u << 30; }), malformed},
        {"medium file count 9", SignedPackage([](auto& p) {
             p.medium.resize(9);
             for (size_t i = 0; i < p.medium.size(); ++i) {
                 std::memset(&p.medium[i], 0, sizeof(p.medium[i]));
                 p.medium[i].name[0] = char('a' + i);
             }
         }),
         malformed},
        {"the lists of two sections swapped", SignedPackage([](auto& p) {
             std::swap_ranges(p.digests.begin(), p.digests.begin() + 32, p.digests.begin() + 32);
         }),
         mismatch},
        {"the lists and entry digests of two sections swapped", SignedPackage([](auto& p) {
             std::swap_ranges(p.digests.begin(), p.digests.begin() + 32, p.digests.begin() + 32);
             std::swap(p.entries[0].digest, p.entries[1].digest);
         }),
         mismatch},
        {"key id of another key", Poke(good, 40 + 16, Bytes(8, 0x5A)),
         "Package refused: signed by a key that is not trusted."},
        // Images stored block by block.
        {"a compressed block's byte changed", Poke(compressed, frame + 6, {0x5A}), mismatch},
        {"a compressed package cut short", Cut(compressed, compressed.size() - 1), malformed},
        {"a delta for a base the device does not hold", StoredPackage(true),
         "Package refused: the device does not hold the images this delta package was made for "
         "(fs, block 0)."},
        {"unsigned, with unknown extension bytes",
         pkgbuild::BuildPackage({{"logo", 2, Image(900, 17)}}, Bytes(64, 0x77)),
         "Package refused: no signature."},
    };
    const std::string program = UPDATER_BIN "_testkeys";
    for (const SigCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<SimDevice> device = Installed();
        device->WriteFile(kPackage, pkgbuild::ToString(c.bytes));
        device->WriteFile("/sys/class/misc/reboot-flag/reboot", "1\n");
        const RunResult r =
            RunProgram({program, "0", kPackage},
                       {{"UPDATER_SIM_ROOT", device->root()}, {"UPDATER_SIM_INSTANT", "1"}});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(c.line + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
        EXPECT_EQ(Changed(*installed_, ReadSectors(device->Path("/dev/mmcblk0"))),
                  std::set<uint64_t>{});
        EXPECT_EQ(device->ReadFile("/sys/class/misc/reboot-flag/reboot"), "1\n");
    }
}

// ---- deltas whose blocks are made from the device's bytes, on the updater with keys ----

// A main file system of one block made from bytes the device holds 512 KiB into partition 2
// (put there first) and a kernel of one self-contained block: installed when nothing lies.
// Every lie in the source lists is refused before anything is written, the reboot flag as it
// was, also when the lie is in a kind of the update's second run and the first writes a boot
// loader.
TEST_F(HostileInput, SourcedDeltasThatLieAreRefusedBeforeAnythingIsWritten) {
    constexpr uint64_t kMovedAt = 512 << 10;
    const Bytes moved = sourced::Text(200000, 9);
    auto region = [&](Kind k, size_t n) {
        std::unique_ptr<SimDevice> d = Installed();
        Bytes b = d->ReadImage(RegionStart(k), n);
        if (k == kFs) std::copy(moved.begin(), moved.end(), b.begin() + long(kMovedAt));
        return b;
    };
    const Bytes fsBase = region(kFs, kMovedAt + moved.size());
    const Bytes knBase = region(kKn, 4096);
    Bytes fsImage = sourced::Text(1000, 10);
    fsImage.insert(fsImage.end(), moved.begin(), moved.end() - 1000);
    auto fs = [&](std::vector<std::vector<pkgsig::SourceRange>> sources, Bytes image = {}) {
        sourced::Section s{"fs", 2, fsBase, image.empty() ? fsImage : image, {}, sources};
        return s;
    };
    const sourced::Section kn{"kn", 2, knBase, sourced::Text(3000, 11), {}, {}};
    const sourced::Section boot{"boot", 2, region(kBoot, 2048), sourced::Text(1500, 12), {}, {}};
    const std::vector<pkgsig::SourceRange> good = {{kMovedAt, uint32_t(moved.size() - 1000)}};
    const pkgsig::SecretKey key = testkey::TestKey();
    auto encode = [&](std::vector<sourced::Section> sections,
                      const std::function<void(sourced::Parts&)>& change = {}) {
        sourced::Parts parts = sourced::Make(sections);
        if (change) change(parts);
        return sourced::Encode(parts, key);
    };
    const std::string malformed = "Package refused: malformed signature block.";
    const std::string missing =
        "Package refused: the device does not hold the images this delta package was made for ";
    const uint64_t knRoom = kRegions[kKn].room;
    struct SourcedCase {
        const char* name;
        Bytes bytes;
        std::string line;  // "" for a package that installs
    };
    const SourcedCase cases[] = {
        {"nothing lies", encode({fs({good}), kn}), ""},
        {"a source one byte past the kernel's region",
         encode(
             {fs({good}), {"kn", 2, knBase, sourced::Text(3000, 11), {}, {{{knRoom - 99, 100}}}}}),
         missing + "(kn, block 0)."},
        {"a source in a sector the block itself writes", encode({fs({{{0, 4096}}}), kn}),
         malformed},
        {"two blocks made from each other's written sectors (a cycle)",
         encode({fs({{{262144, 1000}}, {{0, 1000}}}, sourced::Text(362144, 13)), kn}), malformed},
        {"a source digest that lies",
         encode({fs({good}), kn}, [](sourced::Parts& p) { p.fields.sourceDigests[0] ^= 0x01; }),
         missing + "(fs, block 0)."},
        {"a kept digest that lies",
         encode({fs({good},
                    [&] {
                        Bytes b = fsImage;
                        // Its first sector as the device holds it.
                        std::copy(fsBase.begin(), fsBase.begin() + 512, b.begin());
                        return b;
                    }()),
                 kn},
                [](sourced::Parts& p) { p.fields.keptDigests[0] ^= 0x01; }),
         missing + "(fs, block 0)."},
        {"a boot loader first, then a main file system whose source digest lies",
         encode({boot, fs({good}), kn},
                [](sourced::Parts& p) { p.fields.sourceDigests[32] ^= 0x01; }),
         missing + "(fs, block 0)."},
    };
    const std::string program = UPDATER_BIN "_testkeys";
    for (const SourcedCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<SimDevice> device = Installed();
        device->WriteImage(RegionStart(kFs) + kMovedAt, moved.data(), moved.size());
        device->WriteFile(kPackage, pkgbuild::ToString(c.bytes));
        const std::string flag = c.line.empty() ? "0\n" : "1\n";
        device->WriteFile("/sys/class/misc/reboot-flag/reboot", flag);
        const Sectors before = ReadSectors(device->Path("/dev/mmcblk0"));
        const RunResult r =
            RunProgram({program, "0", kPackage},
                       {{"UPDATER_SIM_ROOT", device->root()}, {"UPDATER_SIM_INSTANT", "1"}});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
        if (c.line.empty()) {
            EXPECT_NE(r.out.find("The End"), std::string::npos) << r.out;
            EXPECT_EQ(device->ReadImage(RegionStart(kFs), fsImage.size()), fsImage);
            continue;
        }
        EXPECT_NE(r.out.find(c.line + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(Changed(before, ReadSectors(device->Path("/dev/mmcblk0"))), std::set<uint64_t>{});
        EXPECT_EQ(device->ReadFile("/sys/class/misc/reboot-flag/reboot"), flag);
    }
}

}  // namespace
