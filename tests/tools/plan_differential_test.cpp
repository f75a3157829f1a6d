// updpkg plan against the updater, over situations drawn from a seed: memories from the
// smallest usable up, below and above 1 GiB, with and without partitions in sector 0;
// field and factory mode; fresh, recorded, line and foreign devices; random kinds, versions
// and sizes, some at and past their room; the format flag file and chvolt.txt; packages
// cut short or missing. Each situation is planned, run with devsim boot (the first run of a
// two-run update by itself, then planned again before the second), and the plan's writes
// per run, runs, stop, format, table and exit status are compared with what the runs did.
// After a successful run audit must find every kind it wrote the same.
//
// Two situations in five run the configuration that ships: the updater with the test key
// built in, on packages signed with digest blocks of 64, 128 or 256 KiB (now and then unsigned,
// cut short or missing), waveform files on the medium signed, unsigned or changed, a memory
// that already holds the package's images (the same package again) or holds them with
// scattered units changed, and main file systems of up to 3 MiB, packages of rollback levels 0
// to 3 over devices with a floor record of such levels (both copies, one, one damaged, two that
// differ) or none; plan --key is compared with those runs byte for byte, the refusal below the
// floor and the floor the runs leave included. A share of them get a card that answers the run's
// second read differently (cut short, grown, a section's head turned to filler, a block rewritten):
// the run must end with -27 and leave on the memory, chunk by chunk, only what it held before or
// the signed package's bytes.
//
// PLAN_DIFF_SEED picks the seed, PLAN_DIFF_COUNT the number of situations, and
// PLAN_DIFF_INDEX repeats one of them (docs/plan-audit.md). Failures only a run can meet
// (read-back, version block, table) are not drawn: no fault is injected but the card's.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "package/package_builder.h"
#include "package/signature.h"
#include "package/update_package.h"
#include "partition/mbr.h"
#include "storage/rollback_floor.h"
#include "tests/support/region_layout.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_images.h"

#ifndef PLAN_DIFF_DEFAULT_COUNT
#define PLAN_DIFF_DEFAULT_COUNT 300
#endif

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr const char kPackage[] = "/mnt/updatesd/update.pkg";
const std::string kKeyedUpdater = UPDATER_BIN "_testkeys";
const std::string kTestSecret = std::string(TEST_DATA_DIR) + "/keys/test-only-DO-NOT-SHIP.key";
const std::string kTestPublic = std::string(TEST_DATA_DIR) + "/keys/test-only-DO-NOT-SHIP.pub";
constexpr const char kFormatFlag[] = "/mnt/updatesd/quorvel-update-flag-format";
constexpr const char kVoltage[] = "/mnt/updatesd/chvolt.txt";
constexpr uint32_t kMinSectors = 47112;
constexpr uint32_t kTableMin = 2097152;
// Sectors the raw regions take at the end of every memory (the logo's distance).
constexpr uint32_t kRawSectors = 0x1701000 / 512;

// In the order the update visits them, with the console line of the writing message.
struct KindSpec {
    layout::Kind kind;
    const char* writing;
};
const KindSpec kKinds[] = {
    {layout::kOem, "..........Updating OEMinfo..."},
    {layout::kBoot, "Updating boot..."},
    {layout::kHard, "......... Updating hardinfo..."},
    {layout::kRckn, "..........Updating RecKernel..."},
    {layout::kRcfs, "..........Updating RecFileSystem..."},
    {layout::kKn, "........Updating Kernel..."},
    {layout::kLogo, ".......Updating Logo..."},
    {layout::kFs, ".......Updating FileSystem..."},
};

uint64_t EnvNumber(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 0) : fallback;
}

// One situation, drawn from (seed, index) alone.
struct Situation {
    uint32_t sectors = 0;
    bool factory = false;
    std::string project;  // the recorded project, "" for a device without info block
    int32_t recorded[layout::kKindCount] = {};
    bool table = false;         // a partition table in sector 0
    uint8_t sector0[512] = {};  // when table
    bool overlap = false;       // partition 1 or 2 of it lies over something else
    std::vector<pkgbuild::SectionSpec> sections;
    int cut = 0;           // bytes cut off the package's end
    bool missing = false;  // no package at the path
    bool formatFlag = false;
    bool voltage = false;
    // The configuration that ships.
    bool keyed = false;            // the updater with the test key built in, plan --key
    bool unsignedPackage = false;  // ... given a package without a signature
    uint32_t blockSize = 262144;   // of the signature's digest blocks
    int medium = 0;  // waveform files: 0 none, 1 signed, 2 one not signed, 3 one changed since
    int held = 0;    // the memory holds the images: 0 no, 1 the same, 2 with units changed
    int change = 0;  // the card's second read: 0 the same, 1 cut, 2 grown, 3 head, 4 block
    // The images: 0 as they are, 1 compressed, 2 a delta on the held images, 3 a delta of
    // `updpkg delta` on held images whose bytes lie elsewhere (blocks made from the device's
    // bytes anywhere in the region)
    int storage = 0;
    uint64_t heldSeed = 0;
    uint32_t level = 0;  // the package's rollback level
    // The floor record in sectors 1 and 2 (any situation; only a keyed run reads it): per copy
    // its level, or -1 for none and -2 for a damaged one.
    int64_t floorCopies[2] = {-1, -1};
    std::string text;  // what was drawn, for the failure message
};

std::string Tag(layout::Kind k) {
    return layout::kRegions[k].tag;
}

Situation Draw(uint64_t seed, uint64_t index) {
    std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + index);
    auto pick = [&rng](uint64_t lo, uint64_t hi) {  // inclusive
        return std::uniform_int_distribution<uint64_t>(lo, hi)(rng);
    };
    auto chance = [&pick](int percent) { return pick(1, 100) <= uint64_t(percent); };
    Situation s;
    std::ostringstream text;

    s.keyed = index % 5 < 2;
    const uint64_t size = pick(1, 20);
    if (size <= 3)
        s.sectors = kMinSectors;
    else if (size <= 10)
        s.sectors = uint32_t(pick(kMinSectors + 1, kTableMin - 1));
    else if (size == 11)
        s.sectors = kTableMin;
    else
        s.sectors = uint32_t(pick(kTableMin + 1, 2 * kTableMin));
    s.factory = chance(25);
    text << s.sectors << " sectors, " << (s.factory ? "factory" : "field");

    const uint64_t state = pick(1, 10);
    s.project = state <= 3 ? "" : state <= 7 ? "PAPYRUS" : state <= 8 ? "FACTORY_SMT" : "CODEX";
    for (int32_t& v : s.recorded) v = int32_t(pick(0, 2));
    text << ", device " << (s.project.empty() ? "without info block" : s.project);

    // Sector 0: the tool's table for this memory or another, or below 1 GiB partitions
    // laid by hand below the raw regions.
    const uint64_t table = pick(1, 4);
    if (s.sectors >= kTableMin) {
        if (table == 2) mbr_build_sector(s.sectors, s.sector0);
        if (table == 3) mbr_build_sector(uint32_t(pick(kTableMin, 2 * kTableMin)), s.sector0);
        s.table = table == 2 || table == 3;
    } else if (table >= 2 && s.sectors - kRawSectors > 2100) {
        const uint32_t free = s.sectors - kRawSectors;
        uint32_t p1 = table == 4 ? 0 : uint32_t(pick(1000, 2000));
        uint32_t p2First = 32 + p1;
        uint32_t p2 = uint32_t(pick(1, free - p2First));
        if (table == 4 && chance(30)) p2First = s.sectors + 8;  // starts past the end
        auto put = [&](int k, uint32_t first, uint32_t length) {
            uint8_t* e = s.sector0 + 446 + 16 * (k - 1);
            e[4] = 0x83;
            for (int i = 0; i < 4; ++i) {
                e[8 + i] = uint8_t(first >> (8 * i));
                e[12 + i] = uint8_t(length >> (8 * i));
            }
        };
        if (p1) put(1, 32, p1);
        put(2, p2First, p2);
        s.sector0[510] = 0x55;
        s.sector0[511] = 0xAA;
        s.table = true;
        text << ", partitions 1: " << p1 << " 2: " << p2First << "+" << p2;
    }
    text << (s.table ? ", a table in sector 0" : "");

    // The package: each kind with some chance, at the recorded version or another.
    const std::string projects[] = {"PAPYRUS", "CODEX", "FACTORY_SMT"};
    for (const KindSpec& k : kKinds) {
        if (!chance(45)) continue;
        const int32_t version = chance(50) ? s.recorded[k.kind] : int32_t(pick(0, 3));
        size_t bytes = size_t(pick(1, 3000));
        if (k.kind == layout::kFs) bytes = size_t(pick(1, 700000));
        // Images of several signed blocks, so that the blocks left alone matter.
        if (s.keyed && k.kind == layout::kFs && chance(40)) bytes = size_t(pick(700000, 3 << 20));
        if (s.keyed && k.kind == layout::kKn && chance(20)) bytes = size_t(pick(3000, 600000));
        const uint64_t room = layout::kRegions[k.kind].room;
        if (k.kind != layout::kFs && room <= 2097152 && chance(5))
            bytes = size_t(room + (chance(50) ? 1 : 0));  // at the room and one past it
        Bytes data = testimg::Image(bytes, uint8_t(pick(0, 255)));
        if (k.kind == layout::kOem) {
            const uint64_t form = pick(1, 10);
            std::string project = projects[pick(0, 2)];
            if (form <= 7) project = s.project.empty() ? projects[0] : s.project;
            if (form == 9) project = std::string(64, 'P');  // no terminator in the record
            data = testimg::OemImage(project, uint8_t(pick(0, 255)), std::max<size_t>(bytes, 68));
            if (form == 10) data.resize(size_t(pick(5, 67)));  // shorter than the record
            text << ", oem of '" << project.substr(0, 12) << "' " << data.size() << " bytes";
        }
        s.sections.push_back({Tag(k.kind), version, data});
    }
    text << ", package:";
    for (const auto& section : s.sections)
        text << " " << section.tag << " v" << section.version << " " << section.data.size();

    // On a small memory a partition 2 at and past the main file system's size.
    for (const auto& section : s.sections) {
        if (section.tag != "fs" || s.sectors >= kTableMin || !s.table || chance(50)) continue;
        const uint32_t need = uint32_t((section.data.size() + 511) / 512);
        const uint32_t first = 32 + 2000;
        if (first + need + 1 > s.sectors - kRawSectors) continue;
        const uint32_t length = need - (chance(50) ? 1 : 0);
        for (int i = 0; i < 4; ++i) {
            s.sector0[446 + 16 + 8 + i] = uint8_t(first >> (8 * i));
            s.sector0[446 + 16 + 12 + i] = uint8_t(length >> (8 * i));
        }
        s.sector0[446 + 16 + 4] = 0x83;
        text << ", partition 2 " << first << "+" << length;
    }

    // Below 1 GiB, now and then a partition 1 or 2 over sector 0 (or, keyed, the rollback
    // floor after it), the other of the two, partition 3 or 4 or the raw regions (on the
    // smallest memory they are the whole of it).
    if (s.sectors < kTableMin && (s.table || s.sectors == kMinSectors) && chance(30)) {
        auto put = [&](int k, uint32_t first, uint32_t length) {
            uint8_t* e = s.sector0 + 446 + 16 * (k - 1);
            e[4] = 0x83;
            for (int i = 0; i < 4; ++i) {
                e[8 + i] = uint8_t(first >> (8 * i));
                e[12 + i] = uint8_t(length >> (8 * i));
            }
        };
        auto entry = [&](int k, int at) {
            const uint8_t* e = s.sector0 + 446 + 16 * (k - 1) + at;
            return uint32_t(e[0]) | uint32_t(e[1]) << 8 | uint32_t(e[2]) << 16 |
                   uint32_t(e[3]) << 24;
        };
        const uint32_t rawStart = s.sectors - kRawSectors;
        const uint64_t form = s.sectors == kMinSectors ? 5 : pick(1, 5);
        if (form == 1 && s.keyed && chance(50)) {
            put(1, uint32_t(pick(1, 2)), uint32_t(pick(1, 29)));  // over the rollback floor
        } else if (form == 1) {
            put(1, 0, uint32_t(pick(1, 1000)));  // from sector 0
        } else if (form == 2 && entry(2, 12) != 0 && entry(2, 8) < s.sectors) {
            put(1, 32, entry(2, 8) - 32 + uint32_t(pick(1, 100)));  // into partition 2
        } else if (form == 3 && entry(2, 12) != 0 && entry(2, 8) < s.sectors) {
            put(int(pick(3, 4)), entry(2, 8) + uint32_t(pick(0, entry(2, 12) - 1)), 1);
        } else {
            // Partition 2 from below into the raw regions, or past the end (cut there).
            const uint32_t first = uint32_t(pick(rawStart > 2100 ? 2100 : 1, s.sectors - 1));
            put(2, first,
                std::max<uint32_t>(rawStart > first ? rawStart - first + 1 : 1,
                                   uint32_t(pick(1, 2 * kRawSectors))));
        }
        s.sector0[510] = 0x55;
        s.sector0[511] = 0xAA;
        s.table = s.overlap = true;
        text << ", overlapping partitions (form " << form << ")";
    }

    const uint64_t damage = pick(1, 25);
    if (damage == 1) s.cut = int(pick(1, 40));
    if (damage == 2) s.missing = true;
    s.formatFlag = chance(20);
    s.voltage = chance(3);
    text << (s.cut ? ", cut short by " + std::to_string(s.cut) : "")
         << (s.missing ? ", package missing" : "") << (s.formatFlag ? ", format flag file" : "")
         << (s.voltage ? ", chvolt.txt" : "");

    if (s.keyed) {
        static const uint32_t kBlocks[] = {65536, 131072, 262144};
        s.blockSize = kBlocks[pick(0, 2)];
        s.unsignedPackage = chance(8);
        if (chance(30)) s.medium = int(pick(1, 3));
        if (chance(40)) s.held = int(pick(1, 2));
        s.heldSeed = pick(1, 1000000);
        if (!s.missing && !s.unsignedPackage && s.cut == 0 && chance(20)) {
            s.change = int(pick(1, 4));
            s.held = 0;  // every block a run writes is then read from the card
        } else if (!s.unsignedPackage && chance(35)) {
            // A delta on what the memory holds, or (nothing held) on images it does not.
            // Half of them from the device's bytes wherever they lie, mostly on images held.
            s.storage = std::min(3, int(pick(1, 4)));
            if (s.storage == 3) {
                s.blockSize = 262144;
                if (s.held == 0 && chance(60)) s.held = int(pick(1, 2));
            }
        }
        text << ", keyed, " << (s.unsignedPackage ? "unsigned" : "signed") << " in blocks of "
             << s.blockSize / 1024 << " KiB";
        static const char* const kMedium[] = {"", ", waveform files signed",
                                              ", a waveform file not signed",
                                              ", a waveform file changed"};
        static const char* const kHeld[] = {"", ", the memory holds the images",
                                            ", the memory holds the images with units changed"};
        static const char* const kChange[] = {"", ", card cut short", ", card grown",
                                              ", a head turned to filler", ", a block rewritten"};
        static const char* const kStorage[] = {"", ", compressed", ", a delta",
                                               ", a delta from bytes held elsewhere"};
        text << kMedium[s.medium] << kHeld[s.held] << kChange[s.change] << kStorage[s.storage];
        s.level = uint32_t(pick(0, 3));
        text << ", level " << s.level;
    }
    // A floor record now and then: the same in both copies, one copy, a damaged one beside a
    // good one, or two copies that differ (a raise cut between them).
    if (chance(s.keyed ? 60 : 10)) {
        const int64_t f = int64_t(pick(0, 3));
        switch (pick(1, 4)) {
            case 1:
                s.floorCopies[0] = s.floorCopies[1] = f;
                break;
            case 2:
                s.floorCopies[pick(0, 1)] = f;
                break;
            case 3:
                s.floorCopies[0] = f;
                s.floorCopies[1] = -2;
                if (chance(50)) std::swap(s.floorCopies[0], s.floorCopies[1]);
                break;
            default:
                s.floorCopies[0] = f;
                s.floorCopies[1] = int64_t(pick(0, 3));
                break;
        }
        text << ", floor copies " << s.floorCopies[0] << " " << s.floorCopies[1];
    }
    s.text = text.str();
    return s;
}

layout::Kind KindOf(const std::string& tag) {
    for (int i = 0; i < layout::kKindCount; ++i) {
        if (tag == layout::kRegions[i].tag) return layout::Kind(i);
    }
    return layout::kBoot;
}

// Where partition 2 starts for a run, 0 when the run finds none; *bytes its length.
uint64_t Partition2(const Situation& s, uint64_t* bytes = nullptr) {
    uint8_t table[512];
    const uint8_t* sector0 = s.sector0;
    if (s.sectors >= kTableMin) {
        mbr_build_sector(s.sectors, table);
        sector0 = table;
    } else if (!s.table) {
        return 0;
    }
    const uint8_t* e = sector0 + 446 + 16;
    const uint32_t first = e[8] | e[9] << 8 | e[10] << 16 | uint32_t(e[11]) << 24;
    const uint32_t length = e[12] | e[13] << 8 | e[14] << 16 | uint32_t(e[15]) << 24;
    if (bytes != nullptr) *bytes = uint64_t(length) * 512;
    return length == 0 || first >= s.sectors ? 0 : uint64_t(first) * 512;
}

// Where a kind's image lies on the memory, 0 when it has no place there in this situation.
uint64_t RegionAt(const Situation& s, layout::Kind k) {
    if (k == layout::kFs) return Partition2(s);
    return layout::RegionStart(k, s.sectors);
}

// The images the memory holds of each section, by the section's index, and where: the
// package's own, or with scattered units changed. Not the OEM info (the record and the
// version block lie in its region) and not a logo that starts at sector 0.
std::map<size_t, std::pair<uint64_t, Bytes>> HeldImages(const Situation& s) {
    std::map<size_t, std::pair<uint64_t, Bytes>> out;
    std::mt19937_64 rng(s.heldSeed);
    for (size_t i = 0; i < s.sections.size(); ++i) {
        const auto& section = s.sections[i];
        const layout::Kind k = KindOf(section.tag);
        if (k == layout::kOem) continue;
        const uint64_t at = RegionAt(s, k);
        uint64_t room = layout::kRegions[k].room;
        if (k == layout::kFs) Partition2(s, &room);
        if (at == 0 || section.data.size() > room) continue;
        Bytes image = section.data;
        if (s.storage == 3) {
            // The image's bytes held further on: every byte of the image lies elsewhere.
            const size_t shift = std::min(image.size(), size_t(rng() % 5000) + 1);
            image.insert(image.begin(), shift, uint8_t(0x3C));
            image.resize(section.data.size());
        }
        if (s.held == 2) {
            // A few spots, each 4 KiB at most, in random places.
            const int spots = int(rng() % 4) + 1;
            for (int j = 0; j < spots && !image.empty(); ++j) {
                const size_t from = size_t(rng() % image.size());
                const size_t n = std::min<size_t>(image.size() - from, size_t(rng() % 4096) + 1);
                for (size_t b = from; b < from + n; ++b) image[b] ^= 0xA5;
            }
        }
        out[i] = {at, image};
    }
    return out;
}

// `updpkg delta` of the package on a base package of the images the memory holds (or, holding
// none, images with every block changed, which the device does not hold), with the drawn
// medium files and level.
Bytes ToolDelta(const Situation& s, const Bytes& plain) {
    const std::string dir = MakeTempDir();
    const auto held = HeldImages(s);
    std::vector<pkgbuild::SectionSpec> base = s.sections;
    for (size_t i = 0; i < base.size(); ++i) {
        auto it = held.find(i);
        if (s.held != 0 && it != held.end()) {
            base[i].data = it->second.second;
        } else {
            for (size_t at = 0; at < base[i].data.size(); at += 4096) base[i].data[at] ^= 0x5A;
        }
    }
    WriteHostFile(dir + "/old.pkg", pkgbuild::ToString(pkgbuild::BuildPackage(base)));
    WriteHostFile(dir + "/new.pkg", pkgbuild::ToString(plain));
    std::vector<std::string> argv = {
        UPDPKG_BIN,         "delta", "--from",    dir + "/old.pkg", dir + "/new.pkg",       "-o",
        dir + "/delta.pkg", "--key", kTestSecret, "--level",        std::to_string(s.level)};
    for (const char* name : {"panel.wbf", "panel.info"}) {
        if (s.medium == 0 || (s.medium == 2 && std::strcmp(name, "panel.info") == 0)) continue;
        WriteHostFile(dir + "/" + name, std::string("waveform ") + name);
        argv.insert(argv.end(), {"--medium", std::string(name) + "=" + dir + "/" + name});
    }
    const RunResult r = RunProgram(argv);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string out = ReadHostFile(dir + "/delta.pkg");
    fs::remove_all(dir);
    return Bytes(out.begin(), out.end());
}

Bytes SignedPackage(const Situation& s) {
    const Bytes plain = pkgbuild::BuildPackage(s.sections);
    if (!s.keyed || s.unsignedPackage) return plain;
    pkgsig::SecretKey key;
    EXPECT_TRUE(pkgsig::ParseSecretKeyFile(ReadHostFile(kTestSecret), &key));
    std::vector<pkgsig::MediumFileEntry> medium;
    std::string error;
    for (const char* name : {"panel.wbf", "panel.info"}) {
        if (s.medium == 0 || (s.medium == 2 && std::strcmp(name, "panel.info") == 0)) continue;
        pkgsig::MediumFileEntry e;
        const std::string bytes = std::string("waveform ") + name;
        EXPECT_TRUE(pkgsig::MakeMediumFileEntry(
            name, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &e, &error));
        medium.push_back(e);
    }
    if (s.storage == 0) {
        Bytes out = pkgsig::SignPackageBytes(plain, key, &error, medium, s.blockSize, s.level);
        EXPECT_FALSE(out.empty()) << error;
        return out;
    }
    if (s.storage == 3) return ToolDelta(s, plain);
    // Stored block by block; a delta's base the images the memory holds (or, holding none,
    // images with every block changed, which the device does not hold).
    pkgsig::StoreOptions options;
    options.delta = s.storage == 2;
    const auto held = HeldImages(s);
    for (size_t i = 0; options.delta && i < s.sections.size(); ++i) {
        Bytes base = s.sections[i].data;
        auto it = held.find(i);
        if (s.held != 0 && it != held.end()) {
            base = it->second.second;
        } else {
            for (size_t at = 0; at < base.size(); at += 4096) base[at] ^= 0x5A;
        }
        ModuleKind kind = ModuleKind::kBoot;
        KindFromName(s.sections[i].tag.c_str(), &kind);
        std::vector<uint8_t>& digests = options.baseDigests[static_cast<int>(kind)];
        digests.clear();  // the later section of a kind is the one a run writes
        for (size_t at = 0; at < base.size(); at += s.blockSize) {
            uint8_t d[pkgsig::kDigestSize];
            pkgsig::DigestOf(base.data() + at, std::min<size_t>(s.blockSize, base.size() - at), d);
            digests.insert(digests.end(), d, d + sizeof d);
        }
    }
    pkgsig::SecretKeySigner signer(key);
    Bytes out =
        pkgsig::StorePackageBytes(plain, signer, options, &error, medium, s.blockSize, s.level);
    EXPECT_FALSE(out.empty()) << error;
    return out;
}

void PutHeldImages(const SimDevice& d, const Situation& s) {
    for (const auto& [index, held] : HeldImages(s)) {
        (void)index;
        d.WriteImage(held.first, held.second.data(), held.second.size());
    }
}

// The floor a keyed updater reads from the drawn copies.
uint32_t DrawnFloor(const Situation& s) {
    int64_t floor = 0;
    for (int64_t c : s.floorCopies) floor = std::max(floor, c);
    return uint32_t(floor);
}

void Prepare(const SimDevice& d, const Situation& s) {
    if (s.table) d.WriteImage(0, s.sector0, sizeof s.sector0);
    for (int i = 0; i < 2; ++i) {
        if (s.floorCopies[i] == -1) continue;
        RollbackFloorRecord r = RollbackFloor::Record(
            uint32_t(std::max<int64_t>(s.floorCopies[i], 0)), uint32_t(i + 1));
        if (s.floorCopies[i] == -2) r.level.set(uint32_t(9));  // its check no longer holds
        d.WriteImage(uint64_t(512 * (i + 1)), &r, sizeof r);
    }
    if (!s.project.empty()) {
        Bytes record(68, 0);
        std::memcpy(record.data() + 4, s.project.data(), s.project.size());
        d.WriteImage(uint64_t{s.sectors - 2056} * 512, record.data(), record.size());
        const std::vector<int32_t> versions(std::begin(s.recorded), std::end(s.recorded));
        const Bytes block = layout::VersionBlock(versions);
        d.WriteImage(uint64_t{s.sectors - 2053} * 512, block.data(), block.size());
    }
    if (!s.missing) {
        std::string bytes = pkgbuild::ToString(SignedPackage(s));
        bytes.resize(bytes.size() - std::min<size_t>(bytes.size(), size_t(s.cut)));
        d.WriteFile(kPackage, bytes);
    }
    if (s.formatFlag) d.WriteFile(kFormatFlag, "");
    if (s.voltage) d.WriteFile(kVoltage, "");
    if (s.medium != 0) {
        d.WriteFile("/mnt/updatesd/wfconf.ini", "wf_wbf=panel.wbf\nwf_info=panel.info\n");
        d.WriteFile("/mnt/updatesd/panel.wbf", "waveform panel.wbf");
        d.WriteFile("/mnt/updatesd/panel.info",
                    s.medium == 3 ? "changed since it was signed" : "waveform panel.info");
    }
    if (s.held != 0) PutHeldImages(d, s);
}

// The facts of `updpkg plan --json` the comparison needs.
struct Plan {
    int status = -1;
    int runs = 0;
    std::vector<std::string> writes;  // per run
    std::string stop, format;
    int stopRun = -1, code = 0;
    bool tableRewritten = false, tableChanges = false, succeeds = false, forEver = false;
    std::vector<std::pair<std::string, int>> kinds;  // tag, the run that writes it or 0
    std::vector<unsigned long long> bytes;           // per run: the bytes it writes
    std::string waveform;                            // the hook's action
    std::string level, floor;                        // as the JSON gives them ("null" without)
    bool raisesFloor = false;
    std::string out;
};

bool Has(const std::string& tags, const std::string& tag) {
    std::istringstream words(tags);
    std::string w;
    while (words >> w) {
        if (w == tag) return true;
    }
    return false;
}

// A top-level field of the plan's JSON (one per line), its quotes taken off.
std::string Field(const std::string& json, const std::string& name) {
    const std::string key = "\n  \"" + name + "\": ";
    const size_t at = json.find(key);
    if (at == std::string::npos) return "?";
    const size_t from = at + key.size();
    std::string v = json.substr(from, json.find('\n', from) - from);
    if (!v.empty() && v.back() == ',') v.pop_back();
    if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

Plan ReadPlan(const RunResult& r) {
    Plan p;
    p.status = r.status;
    p.out = r.out + r.err;
    p.runs = std::atoi(Field(r.out, "runs").c_str());
    p.stop = Field(r.out, "stop");
    p.format = Field(r.out, "format");
    p.stopRun = std::atoi(Field(r.out, "stop_run").c_str());
    p.code = std::atoi(Field(r.out, "code").c_str());
    p.tableRewritten = Field(r.out, "table_rewritten") == "true";
    p.tableChanges = Field(r.out, "table_changes") == "true";
    p.succeeds = Field(r.out, "succeeds") == "true";
    p.forEver = Field(r.out, "restarts_for_ever") == "true";
    p.level = Field(r.out, "level");
    p.floor = Field(r.out, "floor");
    p.raisesFloor = Field(r.out, "raises_floor") == "true";
    static const std::regex waveform("\"waveform\": \\{[^}]*\"action\": \"([^\"]*)\"");
    std::smatch w;
    if (std::regex_search(r.out, w, waveform)) p.waveform = w[1];
    static const std::regex kind(
        "\\{\"kind\": \"(\\w+)\".*\"action\": \"(\\w+)\".*\"run\": ([0-9]+),");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), kind), end; it != end; ++it)
        p.kinds.push_back({(*it)[1], (*it)[2] == "write" ? std::stoi((*it)[3]) : 0});
    const std::string runBytes = Field(r.out, "run_bytes");
    static const std::regex total("\"total\": ([0-9]+)");
    for (std::sregex_iterator it(runBytes.begin(), runBytes.end(), total), end; it != end; ++it)
        p.bytes.push_back(std::stoull((*it)[1]));
    const std::string writes = Field(r.out, "writes");
    static const std::regex run("\\[([^\\[\\]]*)\\]");
    for (std::sregex_iterator it(writes.begin(), writes.end(), run), end; it != end; ++it) {
        std::string tags = (*it)[1];
        tags.erase(std::remove(tags.begin(), tags.end(), '"'), tags.end());
        tags.erase(std::remove(tags.begin(), tags.end(), ','), tags.end());
        p.writes.push_back(tags);
    }
    return p;
}

// The bytes every run on the device wrote so far, from sim/io.log.
std::vector<unsigned long long> AccountOf(const SimDevice& d) {
    std::vector<unsigned long long> out;
    std::istringstream lines(d.ReadFile("sim/io.log"));
    std::string line;
    unsigned long long n, w;
    while (std::getline(lines, line)) {
        if (std::sscanf(line.c_str(), "run %llu: written %llu bytes", &n, &w) == 2)
            out.push_back(w);
    }
    return out;
}

// What one run of the updater did, from its console and its events.
struct Done {
    std::string writes;
    std::string format = "none";  // "formatted", "fails", "withheld", "none"
    bool waveform = false;        // the waveform tool was started
};

Done ReadRun(const std::string& console, const std::string& events) {
    Done done;
    std::istringstream lines(console);
    std::string line;
    while (std::getline(lines, line)) {
        for (const KindSpec& k : kKinds) {
            if (line != k.writing) continue;
            done.writes += (done.writes.empty() ? "" : " ") + Tag(k.kind);
        }
        if (line.rfind("Partition 1 is not formatted: ", 0) == 0) done.format = "withheld";
    }
    std::istringstream ev(events);
    while (std::getline(ev, line)) {
        static const std::regex format("^sh (-?[0-9]+)\tmkdosfs -F 32 /dev/mmcblk0p1$");
        std::smatch m;
        if (std::regex_match(line, m, format)) done.format = m[1] == "0" ? "formatted" : "fails";
        if (line.find("\tupdate-wf ") != std::string::npos) done.waveform = true;
    }
    return done;
}

std::string PlannedFormat(const std::string& format) {
    if (format == "formatted") return "formatted";
    if (format == "format fails: no partition 1") return "fails";
    // A run refused for an overlap stops before the format: it neither formats nor says so.
    if (format == "withheld: a partition overlaps another region") return "none";
    if (format.rfind("withheld", 0) == 0) return "withheld";
    return "none";
}

// The stop devsim boot's last line names, in the planner's words.
std::string StopOf(const std::string& last) {
    struct Row {
        const char* marker;
        const char* stop;
    };
    static const Row rows[] = {
        {"update over after", "none"},
        {"to check its signature", "signature refused"},
        {"no signature", "signature refused"},
        {"signature block is malformed", "signature refused"},
        {"key that is not trusted", "signature refused"},
        {"do not match its signature", "signature refused"},
        {"factory update succeeded", "none"},
        {"voltage adjustment", "voltage-adjustment stop"},
        {"for another project", "wrong-package stop"},
        {"(-15)", "the package cannot be opened"},
        {"damaged package", "damaged package"},
        {"image too large", "image too large"},
        {"(-19)", "unusable memory size"},
        {"main file system: the memory is too small", "no partition 2"},
        {"read-back mismatch in the main file system (-16)", "partition 2 too short"},
        {"(-29)", "partition overlap"},
        {"older than the device's rollback floor (-30)", "below the rollback floor"},
        {"images this delta package was made for", "the delta's base is not on the device"},
        {"only an updater with keys installs",
         "stored block by block, an updater with keys needed"},
    };
    for (const Row& r : rows) {
        if (last.find(r.marker) != std::string::npos) return r.stop;
    }
    return "unknown: " + last;
}

std::string LastLine(const std::string& out) {
    std::string s = out;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s.substr(s.rfind('\n') + 1);
}

RunResult Updpkg(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {UPDPKG_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
}

Plan PlanNow(const SimDevice& d, const Situation& s) {
    std::vector<std::string> args = {"plan", d.Path(kPackage), d.root(), "--json"};
    if (s.factory) args.push_back("--factory");
    if (s.keyed) args.insert(args.end(), {"--key", kTestPublic});
    return ReadPlan(Updpkg(args));
}

const std::string& UpdaterOf(const Situation& s) {
    static const std::string plain = UPDATER_BIN;
    return s.keyed ? kKeyedUpdater : plain;
}

// Every kind the runs wrote (the last run's image of it) must be what the device holds.
void ExpectSame(const SimDevice& d, const std::vector<std::string>& written, const char* when) {
    const RunResult audit = Updpkg({"audit", d.Path(kPackage), d.root(), "--json"});
    for (const std::string& tags : written) {
        std::istringstream words(tags);
        std::string tag;
        while (words >> tag) {
            const std::string row = "{\"kind\": \"" + tag + "\", ";
            const size_t at = audit.out.find(row);
            ASSERT_NE(at, std::string::npos) << when << "\n" << audit.out << audit.err;
            const std::string line = audit.out.substr(at, audit.out.find('\n', at) - at);
            EXPECT_NE(line.find("\"result\": \"same\""), std::string::npos)
                << when << ": " << tag << " not the same\n"
                << audit.out;
        }
    }
}

// What the situations covered, printed at the end.
struct Tally {
    std::mutex lock;
    std::map<std::string, int> counts;
    void Add(const std::string& key) {
        std::lock_guard<std::mutex> hold(lock);
        ++counts[key];
    }
};

RunResult RunOnce(const SimDevice& d, const Situation& s,
                  const std::map<std::string, std::string>& env = {}) {
    std::map<std::string, std::string> all = {{"UPDATER_SIM_ROOT", d.root()},
                                              {"UPDATER_SIM_INSTANT", "1"}};
    for (const auto& kv : env) all[kv.first] = kv.second;
    return RunProgram({UpdaterOf(s), s.factory ? "1" : "0", kPackage}, all);
}

// The card's answer to the run's second read, for a package that a keyed run checks good:
// the UPDATER_SIM_CARD_CHANGE value, or "" when the change cannot matter (nothing of the
// package is read again: no kind written and no head to turn).
std::string CardChange(const SimDevice& d, const Situation& s, const Plan& plan) {
    const std::string bytes = d.ReadFile(kPackage);
    UpdatePackageInfoGetter reader;
    reader.SetQuiet(true);
    std::vector<UpdatePackageInfoGetter::TableEntry> entries;
    reader.SetObserver(
        [](void* c, const UpdatePackageInfoGetter::TableEntry& e) {
            if (e.kind >= 0)
                static_cast<std::vector<UpdatePackageInfoGetter::TableEntry>*>(c)->push_back(e);
        },
        &entries);
    FILE* f = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
    if (f == nullptr) return "";
    reader.Init(f);
    std::fclose(f);
    char hex[3];
    switch (s.change) {
        case 1:
            return "cut:1";
        case 2:
            return "append:12";
        case 3:
            if (entries.empty()) return "";
            return "write:" + std::to_string(entries.back().offset - 12) + ":00000000";
        case 4:
            // The last block of the last section run 1 writes: every block before it reaches
            // the memory, that one must not.
            for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
                if (e->size <= 0 || !Has(plan.writes[0], layout::kRegions[e->kind].tag)) continue;
                // A main file system that fails at partition 2 never reads its last block.
                if (e->kind == layout::kFs && plan.stop != "none" &&
                    plan.stop.rfind("partition 2", 0) != std::string::npos)
                    continue;
                if (e->kind == layout::kFs && plan.stop == "no partition 2") continue;
                const int64_t at =
                    e->offset + (e->size - 1) / int64_t(s.blockSize) * int64_t(s.blockSize);
                std::snprintf(hex, sizeof hex, "%02x", uint8_t(bytes[size_t(at)]) ^ 0xFF);
                return "write:" + std::to_string(at) + ":" + hex;
            }
            return "";
    }
    return "";
}

// Every chunk of every image's place on the memory, keyed by the image's kind.
std::map<int, Bytes> Places(const SimDevice& d, const Situation& s) {
    std::map<int, Bytes> out;
    for (const auto& section : s.sections) {
        const layout::Kind k = KindOf(section.tag);
        const uint64_t at = RegionAt(s, k);
        uint64_t room = layout::kRegions[k].room;
        if (k == layout::kFs) Partition2(s, &room);
        if ((at == 0 && k != layout::kBoot) || room == 0) continue;
        out[k] = d.ReadImage(at, size_t(std::min<uint64_t>(room, section.data.size())));
    }
    return out;
}

// A keyed run on a card that changes after the check: -27, and chunk by chunk nothing but what
// the memory held or the signed package's bytes.
void CheckChangedCard(const SimDevice& d, const Situation& s, const std::string& change) {
    const std::map<int, Bytes> before = Places(d, s);
    const Bytes floor = d.ReadImage(512, 1024);
    const Bytes versions = d.ReadImage(uint64_t{s.sectors - 2053} * 512, 64);
    const std::string flag = d.ReadFile("/sys/class/misc/reboot-flag/reboot");
    const size_t events = d.Events().size();
    const RunResult r = RunOnce(d, s, {{"UPDATER_SIM_CARD_CHANGE", change}});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Package changed during the update!\n"), std::string::npos) << r.out;
    EXPECT_NE(d.Events().substr(events).find("\nend -27 "), std::string::npos) << d.Events();
    EXPECT_EQ(d.ReadImage(uint64_t{s.sectors - 2053} * 512, 64), versions);
    EXPECT_EQ(d.ReadImage(512, 1024), floor);  // a failed end raises no floor
    // A change seen at the open comes before any image; a block rewritten in an image may come
    // after the run set the flag to mark the main system unfinished.
    const std::string flagNow = d.ReadFile("/sys/class/misc/reboot-flag/reboot").substr(0, 1);
    if (s.change == 4 && flagNow == "1") {
        SUCCEED();
    } else {
        EXPECT_EQ(flagNow, flag.substr(0, 1));
    }
    const std::map<int, Bytes> after = Places(d, s);
    for (const auto& section : s.sections) {
        const layout::Kind k = KindOf(section.tag);
        if (after.count(k) == 0) continue;
        const Bytes& was = before.at(k);
        const Bytes& now = after.at(k);
        const size_t chunk = layout::kRegions[k].chunk;
        // The OEM info image's bytes over the version block give way to the block as recorded.
        Bytes signedImage = section.data;
        if (k == layout::kOem && signedImage.size() > 1536) {
            const Bytes& block = versions;
            std::copy(block.begin(),
                      block.begin() + std::min<size_t>(64, signedImage.size() - 1536),
                      signedImage.begin() + 1536);
        }
        for (size_t c = 0; c < now.size(); c += chunk) {
            const size_t n = std::min(chunk, now.size() - c);
            const bool old = std::equal(now.begin() + c, now.begin() + c + n, was.begin() + c);
            const bool signedBytes =
                std::equal(now.begin() + c, now.begin() + c + n, signedImage.begin() + c);
            EXPECT_TRUE(old || signedBytes) << section.tag << " chunk at " << c;
        }
        // A change the run sees when it opens the package leaves every image as it was.
        if (s.change != 4) {
            EXPECT_EQ(now, was) << section.tag;
        }
    }
}

void Check(uint64_t seed, uint64_t index, Tally* tally) {
    const Situation s = Draw(seed, index);
    SCOPED_TRACE("seed " + std::to_string(seed) + " index " + std::to_string(index) +
                 " (repeat: PLAN_DIFF_SEED=" + std::to_string(seed) +
                 " PLAN_DIFF_INDEX=" + std::to_string(index) + "): " + s.text);
    DeviceOptions options;
    options.sectors = s.sectors;
    options.width = 8;
    options.height = 4;
    SimDevice d(options);
    Prepare(d, s);
    const Bytes before = d.ReadImage(0, 512);
    const Bytes floorBefore = d.ReadImage(512, 1024);

    const Plan plan = PlanNow(d, s);
    tally->Add("stop: " + plan.stop);
    tally->Add(std::string("memory ") + (s.sectors < kTableMin ? "below" : "of") + " 1 GiB" +
               (s.sectors < kTableMin ? "" : " or more"));
    tally->Add("runs: " + std::to_string(plan.runs));
    tally->Add("format: " + PlannedFormat(plan.format));
    if (plan.forEver) tally->Add("restarts for ever");
    if (s.keyed) tally->Add("keyed");
    if (s.keyed && s.held) tally->Add("keyed, images held");
    if (s.storage == 3)
        tally->Add(s.held ? "keyed, a delta from bytes held elsewhere"
                          : "keyed, a delta from bytes the device does not hold");
    if (s.medium) tally->Add("waveform: " + plan.waveform);
    if (s.keyed && plan.stop == "below the rollback floor") tally->Add("keyed, below the floor");
    if (plan.out.find("overlaps the rollback floor") != std::string::npos)
        tally->Add("keyed, a partition over the floor");
    // The plan compares the level of a good signature with the floor the copies give.
    if (s.keyed && plan.level != "null") {
        EXPECT_EQ(plan.level, std::to_string(s.level)) << plan.out;
        EXPECT_EQ(plan.floor, std::to_string(DrawnFloor(s))) << plan.out;
        // Only the voltage stop comes before it.
        EXPECT_EQ(plan.stop == "below the rollback floor", !s.voltage && s.level < DrawnFloor(s))
            << plan.out;
    }
    // A keyed updater keeps sectors 1 and 2 for the floor: the smallest memories, whose logo
    // region reaches them, are refused as an unusable size.
    const bool keyedTooSmall = s.keyed && s.sectors < RollbackFloor::kMinSectors;
    ASSERT_TRUE(plan.runs == 1 || plan.runs == 2) << "status " << plan.status << ": " << plan.out;
    ASSERT_EQ(plan.writes.size(), size_t(plan.runs)) << plan.out;
    // Per kind: written by the run it names (first, when both write it), or by none.
    ASSERT_EQ(plan.kinds.size(), size_t(layout::kKindCount)) << plan.out;
    for (const auto& [tag, run] : plan.kinds) {
        for (int n = 0; n < plan.runs; ++n) {
            const bool expected =
                run > 0 && (n + 1 == run || (n + 1 > run && Has(plan.writes[n], tag)));
            EXPECT_EQ(Has(plan.writes[n], tag), expected) << tag << " in run " << n + 1 << "\n"
                                                          << plan.out;
        }
    }
    EXPECT_EQ(plan.status, plan.succeeds ? 0 : 1) << plan.out;
    // Only the voltage file, a refused signature and a package the run refuses from its own
    // reading (damaged, too large, stored without keys, another project's) stop a run before
    // the storage step looks at the partitions.
    const bool refusedPackage = plan.stop == "damaged package" || plan.stop == "image too large" ||
                                plan.stop == "wrong-package stop" ||
                                plan.stop == "stored block by block, an updater with keys needed";
    if (s.overlap && !s.voltage && plan.stop != "signature refused" &&
        plan.stop != "below the rollback floor" && !keyedTooSmall && !refusedPackage) {
        EXPECT_EQ(plan.stop, "partition overlap") << plan.out;
        EXPECT_EQ(plan.code, -29) << plan.out;
    }
    if (s.change != 0 && plan.stop != "voltage-adjustment stop" &&
        plan.stop != "signature refused" && plan.stop != "unusable memory size" &&
        plan.stop != "partition overlap" && plan.stop != "below the rollback floor" &&
        plan.stop != "image too large") {
        // (An image too large is refused by the check itself, from the signed block, before
        // the card could answer otherwise.)
        const std::string change = CardChange(d, s, plan);
        if (!change.empty()) {
            tally->Add("keyed, card changed");
            CheckChangedCard(d, s, change);
            return;
        }
    }

    std::vector<Done> done;
    size_t events = d.Events().size();
    const size_t accounted = AccountOf(d).size();
    std::vector<std::string> written;  // per run that reached its end
    // The format each run meets: the plan's gives run 1's; run 2's is planned again before it
    // (the device run 1 leaves may stop it where run 1 went on).
    std::vector<std::string> formats = {plan.format, plan.format};
    if (plan.runs == 2) {
        // Run 1 by itself: it must reboot half-way with the flag set.
        const RunResult first = RunOnce(d, s);
        const std::string all = d.Events();
        done.push_back(ReadRun(first.out, all.substr(events)));
        events = all.size();
        EXPECT_EQ(d.ReadFile("/sys/class/misc/reboot-flag/reboot").substr(0, 1), "1") << first.out;
        EXPECT_NE(first.out.find("Updating Version..."), std::string::npos) << first.out;
        written.push_back(done[0].writes);
        ExpectSame(d, written, "after run 1");

        // Planned again, the device as run 1 left it: the rest in one run.
        const Plan again = PlanNow(d, s);
        EXPECT_EQ(again.runs, 1) << again.out;
        EXPECT_EQ(again.writes, std::vector<std::string>{plan.writes[1]}) << again.out;
        EXPECT_EQ(again.stop, plan.stop) << again.out;
        EXPECT_EQ(again.code, plan.code) << again.out;
        formats[1] = again.format;
        EXPECT_EQ(again.succeeds, plan.succeeds) << again.out;
        EXPECT_EQ(again.forEver, plan.forEver) << again.out;  // it sees the flag run 1 set
    }

    std::vector<std::string> boot = {DEVSIM_BIN, "boot", d.root()};
    if (s.factory) boot.push_back("--factory");
    boot.push_back(kPackage);
    const RunResult r =
        RunProgram(boot, {{"UPDATER_BIN", UpdaterOf(s)}, {"UPDATER_SIM_INSTANT", "1"}});
    const std::string after = d.Events().substr(events);
    // The runs of devsim boot: their consoles, and their events up to each reboot.
    static const std::regex runLine("^run [0-9]+: .*\\[(sim/console-[0-9]+\\.log)\\]$");
    std::istringstream lines(r.out);
    std::string line;
    size_t from = 0;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, runLine)) continue;
        size_t end = after.find("sh 0\treboot\n", from);
        end = end == std::string::npos ? after.size() : end + 12;
        done.push_back(ReadRun(d.ReadFile(m[1]), after.substr(from, end - from)));
        from = end;
    }

    const std::string last = LastLine(r.out);
    EXPECT_EQ(r.status, plan.status) << r.out << plan.out;
    EXPECT_EQ(StopOf(last), plan.stop) << r.out << plan.out;
    // An update that cannot finish leaves the flag set and waits for a person, without a
    // restart: no loop of runs.
    EXPECT_EQ(last.find("its next start runs the update again") != std::string::npos, plan.forEver)
        << r.out << plan.out;
    EXPECT_EQ(done.size(), size_t(plan.runs)) << r.out << plan.out;
    ASSERT_GE(done.size(), size_t(plan.runs)) << r.out;
    for (int n = 0; n < plan.runs; ++n) {
        SCOPED_TRACE("run " + std::to_string(n + 1));
        EXPECT_EQ(done[n].writes, plan.writes[n]) << r.out << plan.out;
        EXPECT_EQ(done[n].format, PlannedFormat(formats[size_t(n)])) << r.out << plan.out;
        EXPECT_EQ(done[n].waveform, plan.waveform == "run") << r.out << plan.out;
    }
    // The bytes each run wrote, by the simulator's account, are the plan's.
    const std::vector<unsigned long long> account = AccountOf(d);
    ASSERT_EQ(plan.bytes.size(), size_t(plan.runs)) << plan.out;
    ASSERT_GE(account.size(), accounted + size_t(plan.runs)) << d.ReadFile("sim/io.log");
    for (int n = 0; n < plan.runs; ++n)
        EXPECT_EQ(account[accounted + size_t(n)], plan.bytes[size_t(n)])
            << "run " << n + 1 << "\n"
            << d.ReadFile("sim/io.log") << plan.out;
    if (plan.stop != "none" && plan.code < 0 && plan.stop != "the package cannot be opened") {
        EXPECT_NE(last.find("(" + std::to_string(plan.code) + ")"), std::string::npos)
            << r.out << plan.out;
    }

    // The table: the tool's for the memory when it is rewritten, else as it was (the
    // smallest memory's logo region starts at sector 0, so a logo written there replaces it).
    Bytes table(512);
    mbr_build_sector(s.sectors, table.data());
    EXPECT_EQ(plan.tableChanges, plan.tableRewritten && before != table) << plan.out;
    const bool logoOverSector0 =
        s.sectors == kMinSectors && plan.writes.back().find("logo") != std::string::npos;
    if (plan.tableRewritten) {
        EXPECT_EQ(d.ReadImage(0, 512), table);
    } else if (!logoOverSector0) {
        EXPECT_EQ(d.ReadImage(0, 512), before);
    }

    if (r.status == 0) {
        written.push_back(plan.writes.back());
        ExpectSame(d, written, "after the update");
    }

    // The floor: raised to the level by a keyed update that ended well above it, both copies
    // of the next generation; at its level, a copy that does not hold it put right, so both
    // agree; else every byte as it was (an updater without keys never touches it).
    EXPECT_EQ(plan.raisesFloor, s.keyed && r.status == 0 && s.level > DrawnFloor(s)) << plan.out;
    const int64_t* copies = s.floorCopies;
    const bool anyRecord = copies[0] >= 0 || copies[1] >= 0;
    const bool repairs =
        s.keyed && r.status == 0 && s.level == DrawnFloor(s) && anyRecord && copies[0] != copies[1];
    if (repairs) {
        tally->Add("keyed, floor copy repaired");
        RollbackFloor floor;
        floor.Take(d.ReadImage(512, 1024).data());
        EXPECT_EQ(floor.Floor(), s.level);
        EXPECT_EQ(floor.CopiesShort(), 0);
    } else if (plan.raisesFloor) {
        tally->Add("keyed, floor raised");
        RollbackFloor floor;
        floor.Take(d.ReadImage(512, 1024).data());
        EXPECT_EQ(floor.Floor(), s.level);
        EXPECT_TRUE(floor.CopyOf(0).valid && floor.CopyOf(1).valid);
        EXPECT_EQ(floor.CopyOf(0).generation, floor.CopyOf(1).generation);
    } else {
        // On the smallest memories the logo region reaches sectors 1 and 2: there only an
        // updater without keys, which keeps no floor, writes a logo.
        bool logoOverFloor = false;
        for (const std::string& w : plan.writes)
            logoOverFloor =
                logoOverFloor || (s.sectors < RollbackFloor::kMinSectors && Has(w, "logo"));
        if (!logoOverFloor) {
            EXPECT_EQ(d.ReadImage(512, 1024), floorBefore);
        }
        EXPECT_FALSE(s.keyed && logoOverFloor);
    }
}

TEST(PlanDifferential, ThePlanIsWhatTheRunsDo) {
    if (!fs::exists(UPDPKG_BIN) || !fs::exists(DEVSIM_BIN) || !fs::exists(UPDATER_BIN))
        GTEST_SKIP() << "updpkg, devsim or updater not built";
    const uint64_t seed = EnvNumber("PLAN_DIFF_SEED", 20261221);
    const uint64_t count = EnvNumber("PLAN_DIFF_COUNT", PLAN_DIFF_DEFAULT_COUNT);
    Tally tally;
    const char* one = std::getenv("PLAN_DIFF_INDEX");
    if (one != nullptr && *one != '\0') {
        Check(seed, std::strtoull(one, nullptr, 0), &tally);
        return;
    }
    // The runs mostly wait for processes and the disk: a few situations side by side keep
    // two processors busy. The first failure stops the workers after their current one.
    std::atomic<uint64_t> next{0};
    std::atomic<bool> stop{false};
    auto work = [&] {
        for (uint64_t i = next++; i < count && !stop; i = next++) {
            Check(seed, i, &tally);
            if (testing::Test::HasFailure()) stop = true;
        }
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) workers.emplace_back(work);
    for (std::thread& t : workers) t.join();
    std::printf("seed %llu, %llu situations:", static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(count));
    for (const auto& kv : tally.counts) std::printf(" %s %d;", kv.first.c_str(), kv.second);
    std::printf("\n");
}

}  // namespace
