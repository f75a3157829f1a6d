// updpkg plan against the real thing: for each situation the plan's decisions must be what
// a run of the updater under devsim boot then does, and audit after a run that succeeded
// must find every carried kind the same. audit must also find one flipped byte anywhere.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "package/package_builder.h"
#include "tests/support/region_layout.h"
#include "tests/support/sim_device.h"
#include "tests/support/test_images.h"

namespace {

using testimg::Image;
using testimg::OemImage;

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// 1 GiB is 2097152 sectors of 512 bytes, so 2200000 lies 102848 sectors above it. The cases with
// smaller memories pass their own sector count.
constexpr uint32_t kSectors = 2200000;  // just over 1 GiB: the table is rewritten
constexpr const char kPackage[] = "/mnt/updatesd/update.pkg";
constexpr const char kFormatFlag[] = "/mnt/updatesd/quorvel-update-flag-format";

// The link between a package section, its region in the layout and the text the updater prints.
// ReadRuns compares the message with the whole console line, so its leading dots and spaces count.
// For oem the size does not set the image length, as Sections calls OemImage instead; it still
// picks the byte that the flip test changes.
struct KindSpec {
    layout::Kind kind;
    const char* writing;  // the console line of its writing message
    size_t size;
};
// In the order the update visits them.
const KindSpec kKinds[] = {
    {layout::kOem, "..........Updating OEMinfo...", 600},
    {layout::kBoot, "Updating boot...", 1200},
    {layout::kHard, "......... Updating hardinfo...", 512},
    {layout::kRckn, "..........Updating RecKernel...", 2048},
    {layout::kRcfs, "..........Updating RecFileSystem...", 1500},
    {layout::kKn, "........Updating Kernel...", 5000},
    {layout::kLogo, ".......Updating Logo...", 777},
    {layout::kFs, ".......Updating FileSystem...", 300000},
};

// The kind doubles as the index into kRegions, so the enum and that table must keep the same
// order.
const char* Tag(const KindSpec& k) {
    return layout::kRegions[k.kind].tag;
}

// A package: the given kinds at the given version, the OEM info of the given project.
struct PackageSpec {
    // Not explicit, so a case can write a package as a braced list such as {"kn", 1, "PAPYRUS",
    // "kn"}. The default empty `newer` matches no kind, because the words read from `tags` are
    // never empty.
    PackageSpec(std::string t, int32_t v = 1, std::string p = "PAPYRUS", std::string n = "")
        : tags(std::move(t)), version(v), project(std::move(p)), newer(std::move(n)) {}
    std::string tags;  // "oem boot kn fs"
    int32_t version;
    std::string project;
    std::string newer;  // a kind carried at version + 1 with other bytes
};

DeviceOptions Sized(uint32_t sectors) {
    DeviceOptions options;
    options.sectors = sectors;
    return options;
}

// Builds the sections in the order of the words in `tags`, not in the order of kKinds. A word that
// is no known tag gives no section and no error, so a misspelt tag shows up as a missing write in
// the expected plan.
std::vector<pkgbuild::SectionSpec> Sections(const PackageSpec& p) {
    std::vector<pkgbuild::SectionSpec> out;
    std::istringstream words(p.tags);
    std::string tag;
    while (words >> tag) {
        // The seed depends on the tag alone, so the same spec gives the same bytes each time and a
        // second package can match what the device holds. For "kn" it is 107 + 2 = 109; as the
        // newer kind it becomes 209 and the version goes up by one, so content and version both
        // change.
        uint8_t seed = static_cast<uint8_t>(tag[0] + tag.size());
        int32_t version = p.version;
        if (tag == p.newer) {
            seed = static_cast<uint8_t>(seed + 100);
            ++version;
        }
        for (const KindSpec& k : kKinds) {
            if (tag != Tag(k)) continue;
            Bytes data = tag == "oem" ? OemImage(p.project, seed) : Image(k.size, seed);
            out.push_back({tag, version, data});
        }
    }
    return out;
}

// Replaces whatever package lies at kPackage. Boot names the same path, and the tests hand
// d.Path(kPackage) to updpkg, so plan, updater and audit read one file.
void PutPackage(const SimDevice& d, const PackageSpec& p) {
    d.WriteFile(kPackage, pkgbuild::ToString(pkgbuild::BuildPackage(Sections(p))));
}

RunResult Updpkg(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {UPDPKG_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
}

// Runs the update on the device as it stands and leaves its effects there, so a plan to be
// compared with it has to be taken first.
RunResult Boot(const SimDevice& d, bool factory) {
    std::vector<std::string> argv = {DEVSIM_BIN, "boot", d.root()};
    if (factory) argv.push_back("--factory");
    argv.push_back(kPackage);
    return RunProgram(argv, {{"UPDATER_BIN", UPDATER_BIN}, {"UPDATER_SIM_INSTANT", "1"}});
}

// What a plan says, read from its plain output.
struct Planned {
    // The defaults are what stays when the output lacks a line: 0 runs and no writes, which no
    // case expects, so unreadable output fails the comparison.
    int status = -1;
    int runs = 0;
    std::vector<std::string> writes;  // per run, the tags in visit order
    bool formats = false;
};

// Collects the run lines in the order they are printed. "run 1 writes: boot hard" adds "boot
// hard", and "nothing" adds an empty string, which is also what ReadRuns records for a run without
// a writing message.
Planned ReadPlan(const RunResult& r) {
    Planned p;
    p.status = r.status;
    std::istringstream lines(r.out);
    std::string line;
    static const std::regex runs("^runs: ([12])");
    static const std::regex writes("^run ([12]) writes: (.*)$");
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_search(line, m, runs)) p.runs = std::stoi(m[1]);
        if (std::regex_match(line, m, writes))
            p.writes.push_back(m[2] == "nothing" ? std::string() : m[2].str());
        // Tests the start of the line, so "partition 1: not formatted" does not count.
        if (line.rfind("partition 1: formatted", 0) == 0) p.formats = true;
    }
    return p;
}

// What the updater did, read from the consoles of the runs and the device's timeline.
struct Done {
    int status = -1;
    int runs = 0;
    std::vector<std::string> writes;
    int formats = 0;  // format commands run
};

// Follows the run lines of the boot output to the console log each one names in brackets, then
// turns the writing messages found there into tags. `eventsBefore` is the length of the timeline
// before the boot, so format commands from an earlier update of the same device are left out.
Done ReadRuns(const SimDevice& d, const RunResult& boot, size_t eventsBefore) {
    Done done;
    done.status = boot.status;
    std::istringstream lines(boot.out);
    std::string line;
    static const std::regex run("^run [0-9]+: .*\\[(sim/console-[0-9]+\\.log)\\]$");
    std::smatch m;
    while (std::getline(lines, line)) {
        if (!std::regex_match(line, m, run)) continue;
        ++done.runs;
        std::string written;
        std::istringstream console(d.ReadFile(m[1]));
        std::string c;
        // Tags are added as their messages appear in the console, so comparing the string with the
        // plan checks the order of the writes as well as the set.
        while (std::getline(console, c)) {
            for (const KindSpec& k : kKinds) {
                if (c != k.writing) continue;
                if (!written.empty()) written += ' ';
                written += Tag(k);
            }
        }
        // Added even when empty, to keep one entry per run: a refused update gives {""}, not an
        // empty list.
        done.writes.push_back(written);
    }
    // Relies on the timeline only growing; substr throws if it has become shorter than
    // `eventsBefore`.
    std::istringstream events(d.Events().substr(eventsBefore));
    while (std::getline(events, line)) {
        if (line == "sh 0\tmkdosfs -F 32 /dev/mmcblk0p1") ++done.formats;
    }
    return done;
}

// The device's project and versions, as a field device of that project records them.
void Install(const SimDevice& d, const std::string& project, int32_t version) {
    // Writes straight into the image, without an updater run and without any region images. The
    // project name starts at byte 4 and has 64 bytes of room in the 68-byte record. Both positions
    // count back from kSectors, so the device must have been made with that size.
    Bytes record(68, 0);
    std::memcpy(record.data() + 4, project.data(), project.size());
    d.WriteImage(uint64_t{kSectors - 2056} * 512, record.data(), record.size());
    Bytes block(64, 0);
    // Eight slots of 8 bytes: the tag in the first four, padded by the zeros already there, then
    // the version with its low byte first. Slot 6 has its tag at bytes 48 to 51 and its version at
    // 52 to 55. The shift works on the unsigned value, so a negative version would keep its bit
    // pattern.
    for (int k = 0; k < 8; ++k) {
        const char* tag = layout::kRegions[k].tag;
        std::memcpy(&block[8 * k], tag, std::strlen(tag));
        for (int i = 0; i < 4; ++i) block[8 * k + 4 + i] = uint8_t(uint32_t(version) >> (8 * i));
    }
    // Three sectors after the project record, that is 3 * 512 = 1536 bytes. This is why the block
    // covers bytes 1536 to 1599 of a long OEM image.
    d.WriteImage(uint64_t{kSectors - 2053} * 512, block.data(), block.size());
}

// Skipping in SetUp also keeps the test body from running, so the tests need not check for the
// three programs themselves.
class PlanAudit : public testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(UPDPKG_BIN) || !fs::exists(DEVSIM_BIN) || !fs::exists(UPDATER_BIN))
            GTEST_SKIP() << "updpkg, devsim or updater not built";
    }
};

// Checks in two steps: the plan against the values written in the case, then the real run against
// the plan. A failure thus shows whether updpkg misjudged the situation or the updater did
// something other than foretold. Successful runs are audited as well.
TEST_F(PlanAudit, ThePlanIsWhatTheUpdaterThenDoes) {
    const std::string all = "oem boot hard rckn rcfs kn logo fs";
    // An empty `prepare` or `spoil` means the step is left out. `factory` goes to both plan and
    // boot, since the two must judge the same kind of update.
    struct Case {
        const char* name;
        uint32_t sectors;
        std::function<void(const SimDevice&)> prepare;  // the device before the plan
        PackageSpec package;
        bool factory;
        std::function<void(const SimDevice&)> spoil;  // the package made unusable, or none
        // The expected plan (and run): status, runs, writes per run, formats.
        int status;
        // One string per run, so the length of the list is also the expected number of runs. {""}
        // stands for one run that writes nothing.
        std::vector<std::string> writes;
        bool formats;
    };
    // Leaves the device as a finished factory update does, with images, versions and project in
    // place. The assertion returns from the lambda only; the case itself goes on after a failure
    // here.
    auto installed = [all](const SimDevice& d) {
        PutPackage(d, {all});
        RunResult r = Boot(d, true);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    };
    // Records project and version 1 but puts no images in the regions, unlike `installed`.
    auto papyrus = [](const SimDevice& d) { Install(d, "PAPYRUS", 1); };
    // The cases without --factory show the split over runs: when boot, hard or rckn is written
    // along with later kinds, those follow in a second run. In factory mode all eight go in one
    // run. kn and fs are written even when the device holds them already. The memories of 40000
    // and 47112 sectors lie on either side of the smallest usable size: the raw regions take
    // 100000 - 52888 = 47112 sectors.
    const Case cases[] = {
        {"a fresh device",
         kSectors,
         nullptr,
         {"boot hard kn logo fs"},
         false,
         nullptr,
         0,
         {"boot hard", "kn logo fs"},
         false},
        {"a device that holds the package already",
         kSectors,
         installed,
         {all},
         false,
         nullptr,
         0,
         {"kn fs"},
         false},
        {"a newer kernel only",
         kSectors,
         papyrus,
         {"kn", 1, "PAPYRUS", "kn"},
         false,
         nullptr,
         0,
         {"kn"},
         false},
        {"a boot loader change takes two runs",
         kSectors,
         installed,
         {all, 1, "PAPYRUS", "boot"},
         false,
         nullptr,
         0,
         {"boot", "kn fs"},
         false},
        {"another project", kSectors, papyrus, {all, 1, "CODEX"}, false, nullptr, 1, {""}, false},
        {"another project in factory mode",
         kSectors,
         papyrus,
         {all, 1, "CODEX"},
         true,
         nullptr,
         0,
         {all},
         true},
        {"an image too large",
         kSectors,
         papyrus,
         {"boot kn"},
         false,
         [](const SimDevice& d) {
             // 287745 is 562 * 512 + 1, one byte more than 562 whole sectors. The small kernel
             // beside it would fit, yet it must not be written either: one bad image refuses the
             // whole package before the first write.
             std::vector<pkgbuild::SectionSpec> s = {{"boot", 2, Image(287745, 1)},
                                                     {"kn", 1, Image(10, 2)}};
             d.WriteFile(kPackage, pkgbuild::ToString(pkgbuild::BuildPackage(s)));
         },
         1,
         {""},
         false},
        {"a damaged package",
         kSectors,
         papyrus,
         {"boot kn"},
         true,
         [](const SimDevice& d) {
             // Cuts the last 100 bytes off a package that was good. Factory mode must refuse it
             // too, with neither boot nor kn written.
             std::string bytes = d.ReadFile(kPackage);
             d.WriteFile(kPackage, bytes.substr(0, bytes.size() - 100));
         },
         1,
         {""},
         false},
        {"a memory too small", 40000, nullptr, {"boot kn"}, false, nullptr, 1, {""}, false},
        {"the format flag file",
         kSectors,
         papyrus,
         {"hard kn", 1, "PAPYRUS", "hard"},
         false,
         [](const SimDevice& d) { d.WriteFile(kFormatFlag, ""); },
         0,
         {"hard kn"},
         true},
        // Below 1 GiB no table is written: the main file system needs a partition 2 in
        // sector 0, the format a partition 1; the raw regions are written all the same.
        {"the smallest memory has no partition 2: run 1 refuses what run 2 cannot write",
         47112,
         nullptr,
         {"boot kn fs"},
         false,
         nullptr,
         1,
         {""},
         false},
        {"the smallest memory takes the raw regions in two runs",
         47112,
         nullptr,
         {"rckn logo"},
         false,
         nullptr,
         0,
         {"rckn", "logo"},
         false},
        {"below 1 GiB the format finds no partition 1",
         100000,
         nullptr,
         {"kn"},
         true,
         nullptr,
         0,
         {"kn"},
         false},
        {"below 1 GiB the partition 2 of sector 0 takes the main file system",
         100000,
         [](const SimDevice& d) {
             // Partition 2 starts at 1032 = 32 + 1000, right behind partition 1. Its 2000 sectors
             // hold 1024000 bytes, enough for the 300000-byte file system image, and end far below
             // the raw regions.
             d.WritePartitionTable({{32, 1000}, {1032, 2000}});
         },
         {"kn fs"},
         true,
         nullptr,
         0,
         {"kn fs"},
         true},
        // The raw regions of this memory start at sector 52888.
        {"below 1 GiB a partition 2 over the logo region is refused before anything",
         100000,
         [](const SimDevice& d) {
             // Sectors 52878 to 52977: the partition begins 10 sectors before the raw regions and
             // reaches 90 sectors into them. The refusal must come before the format that factory
             // mode would otherwise run.
             d.WritePartitionTable({{32, 1000}, {52878, 100}});
         },
         {"kn logo fs"},
         true,
         nullptr,
         1,
         {""},
         false},
        {"an OEM image longer than 1536 bytes lies under the version block",
         kSectors,
         nullptr,
         {"oem"},
         true,
         [](const SimDevice& d) {
             // 2048 bytes run past the version block at 1536 to 1599, so after the update the
             // region cannot equal the image there. The audit has to report it as the same
             // nonetheless, with the note that `sameRow` allows for.
             std::vector<pkgbuild::SectionSpec> s = {{"oem", 1, OemImage("PAPYRUS", 9, 2048)}};
             d.WriteFile(kPackage, pkgbuild::ToString(pkgbuild::BuildPackage(s)));
         },
         0,
         {"oem"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDevice d(Sized(c.sectors));
        if (c.prepare) c.prepare(d);
        // Comes after `prepare`, which may have put and installed a package of its own at the same
        // path, and before `spoil`, which damages or replaces this one.
        PutPackage(d, c.package);
        if (c.spoil) c.spoil(d);
        const std::string package = d.Path(kPackage);
        // Taken after `prepare`, whose boot also writes to the timeline. It serves both to show
        // that plan adds nothing and to count the formats of the later boot.
        const size_t eventsBefore = d.Events().size();

        std::vector<std::string> args = {"plan", package, d.root()};
        if (c.factory) args.push_back("--factory");
        const RunResult planRun = Updpkg(args);
        const Planned planned = ReadPlan(planRun);
        ASSERT_EQ(d.Events().size(), eventsBefore) << "plan must not touch the device";
        EXPECT_EQ(planned.status, c.status) << planRun.out << planRun.err;
        EXPECT_EQ(planned.writes, c.writes) << planRun.out;
        EXPECT_EQ(planned.runs, static_cast<int>(c.writes.size())) << planRun.out;
        EXPECT_EQ(planned.formats, c.formats) << planRun.out;

        // The boot changes the device, so it must follow the plan. From here on the results are
        // compared with `planned`, not with the case.
        const RunResult boot = Boot(d, c.factory);
        const Done done = ReadRuns(d, boot, eventsBefore);
        EXPECT_EQ(done.status, planned.status) << boot.out;
        EXPECT_EQ(done.writes, planned.writes) << boot.out;
        EXPECT_EQ(done.runs, planned.runs) << boot.out;
        // A planned format is expected once in each run, as every run issues the command itself.
        EXPECT_EQ(done.formats, planned.formats ? planned.runs : 0) << d.Events();

        if (planned.status != 0) continue;
        const RunResult audit = Updpkg({"audit", package, d.root()});
        EXPECT_EQ(audit.status, 0) << audit.out << audit.err;
        std::istringstream lines(audit.out);
        std::string line;
        // Counting the rows against the sections of the package catches a carried kind that the
        // audit leaves out, which its exit status alone might not show. A package with all tags
        // needs 8 such rows.
        int same = 0;
        static const std::regex sameRow(
            ".*  same( \\(bytes 1536 to 1599 hold the version block.*\\))?");
        while (std::getline(lines, line)) same += std::regex_match(line, sameRow);
        EXPECT_EQ(same, static_cast<int>(Sections(c.package).size())) << audit.out;
    }
}

// The audit must succeed on the untouched device first; only then does a later failure prove that
// the flipped byte was found.
TEST_F(PlanAudit, AuditFindsOneFlippedByteInEveryRegion) {
    SimDevice d(Sized(kSectors));
    PutPackage(d, {"oem boot hard rckn rcfs kn logo fs"});
    ASSERT_EQ(Boot(d, true).status, 0);
    const std::string package = d.Path(kPackage);
    ASSERT_EQ(Updpkg({"audit", package, d.root()}).status, 0);

    Bytes sector0 = d.ReadImage(0, 512);
    // The second entry of the partition table starts at byte 446 + 16 = 462, and its first sector
    // is the little-endian number at offset 8 of the entry, hence bytes 470 to 473. The main file
    // system has no fixed place, so RegionStart needs this value for fs.
    uint64_t partition2 = (uint64_t{sector0[470]} | uint64_t{sector0[471]} << 8 |
                           uint64_t{sector0[472]} << 16 | uint64_t{sector0[473]} << 24) *
                          512;
    for (const KindSpec& k : kKinds) {
        SCOPED_TRACE(Tag(k));
        // For kn this gives 5000 - 1 - 1666 = 3333, for logo 777 - 1 - 259 = 517. The audit must
        // name exactly this offset.
        const uint64_t at = k.size - 1 - (k.size / 3);  // somewhere inside, never byte 0
        const uint64_t start = layout::RegionStart(k.kind, kSectors, partition2);
        Bytes byte = d.ReadImage(start + at, 1);
        // Flipping one bit with XOR gives a different value whatever the byte was, so the change
        // can never go unnoticed by chance.
        Bytes flipped = {static_cast<uint8_t>(byte[0] ^ 0x10)};
        d.WriteImage(start + at, flipped.data(), 1);
        const RunResult audit = Updpkg({"audit", package, d.root()});
        // Put back before the checks, so that the next kind is again the sole difference on the
        // device.
        d.WriteImage(start + at, byte.data(), 1);
        EXPECT_EQ(audit.status, 1);
        // The line breaks at both ends tie the match to one whole row: the tag, two numbers that
        // may be negative, a third without sign, then the offset.
        const std::regex row(std::string("\n") + Tag(k) +
                             " +-?[0-9]+ +-?[0-9]+ +[0-9]+  differs at byte " + std::to_string(at) +
                             "\n");
        EXPECT_TRUE(std::regex_search(audit.out, row)) << audit.out;
        EXPECT_NE(audit.out.find("serial number: absent"), std::string::npos);
    }
    // A recorded version that is not the package's.
    Bytes slot = d.ReadImage(uint64_t{kSectors - 2053} * 512 + 8 * 6 + 4, 1);
    // The low byte of the version in slot 6, logo: 8 * 6 + 4 = 52. It goes from 1 to 2 while the
    // image stays intact, so the audit has to fail on the record alone.
    Bytes other = {static_cast<uint8_t>(slot[0] + 1)};
    d.WriteImage(uint64_t{kSectors - 2053} * 512 + 8 * 6 + 4, other.data(), 1);
    const RunResult audit = Updpkg({"audit", package, d.root(), "--json"});
    EXPECT_EQ(audit.status, 1);
    EXPECT_NE(audit.out.find("{\"kind\": \"logo\", \"version\": 1, \"recorded\": 2, \"size\": 777, "
                             "\"result\": \"version differs\""),
              std::string::npos)
        << audit.out;
    EXPECT_NE(audit.out.find("\"project\": \"PAPYRUS\""), std::string::npos) << audit.out;
}

// A partition that lies over another region: plan names the stop it meets, audit the
// overlap of the table it reads, both plain and in JSON (null without one).
TEST_F(PlanAudit, AnOverlappingPartitionIsNamed) {
    const std::string overlap = "partition 2 overlaps the raw regions at the end of the memory";
    SimDevice d(Sized(100000));
    d.WritePartitionTable({{32, 1000}, {52878, 100}});
    // No fs in the package: the overlap must stop the update even when nothing is meant for
    // partition 2.
    PutPackage(d, {"kn logo"});
    const std::string package = d.Path(kPackage);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;
    } cases[] = {
        {{"plan", package, d.root()},
         {"partition overlap: " + overlap + ", nothing is written (-29)\n",
          "partition 1: not formatted\n",
          "verdict: the update would be refused in run 1: partition overlap\n"}},
        {{"plan", package, d.root(), "--json"},
         {"\"partition_overlap\": \"" + overlap + "\",", "\"stop\": \"partition overlap\",",
          "\"code\": -29,"}},
        {{"audit", package, d.root()}, {"partition table: " + overlap + "\n"}},
        {{"audit", package, d.root(), "--json"}, {"\"partition_overlap\": \"" + overlap + "\","}},
    };
    for (const Case& c : cases) {
        // The calls share their first three arguments, so a fourth one is --json.
        SCOPED_TRACE(c.args[0] + (c.args.size() > 3 ? " --json" : ""));
        const RunResult r = Updpkg(c.args);
        EXPECT_EQ(r.status, 1) << r.err;
        for (const std::string& line : c.lines)
            EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    // Sectors 2000 to 2099 lie clear of partition 1, which ends at 1031, and of the raw regions
    // from 52888 on. Both commands must now give null, so the field is present either way.
    d.WritePartitionTable({{32, 1000}, {2000, 100}});
    for (const char* verb : {"plan", "audit"}) {
        const RunResult r = Updpkg({verb, package, d.root(), "--json"});
        EXPECT_NE(r.out.find("\"partition_overlap\": null,"), std::string::npos) << r.out;
    }
}

TEST_F(PlanAudit, DevicesAreFoldersImagesOrBlockDevicesAndErrorsAreOneLine) {
    SimDevice d(Sized(kSectors));
    PutPackage(d, {"kn fs"});
    const std::string package = d.Path(kPackage);
    // The disk image alone gives the same plan as the folder (its length is the size).
    RunResult folder = Updpkg({"plan", package, d.root(), "--json"});
    // Given the bare image, updpkg has no device folder to consult, yet it must reach the same
    // writes.
    RunResult image = Updpkg({"plan", package, d.Path("/dev/mmcblk0"), "--json"});
    EXPECT_EQ(folder.status, 0) << folder.err;
    EXPECT_EQ(image.status, 0) << image.err;
    EXPECT_NE(folder.out.find("\"writes\": [[\"kn\", \"fs\"]]"), std::string::npos) << folder.out;
    EXPECT_NE(image.out.find("\"writes\": [[\"kn\", \"fs\"]]"), std::string::npos) << image.out;
    EXPECT_NE(image.out.find("\"device_type\": \"image\""), std::string::npos);

    // A package that cannot be opened: with --json the plan of a run that stops there.
    const RunResult none = Updpkg({"plan", d.Path("/mnt/updatesd/none.pkg"), d.root(), "--json"});
    // The status is 1, but the plan still goes to standard output, where a script can read the
    // reason. The same missing package without --json appears in `bads` below, with an error line
    // and no output.
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.out.find("\"stop\": \"the package cannot be opened\",\n  \"stop_run\": 1,\n"
                            "  \"code\": -15,"),
              std::string::npos)
        << none.out << none.err;

    struct Bad {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const std::string empty = d.Path("sim");  // a folder that is no device
    // Status 2 marks a wrong command line, such as a missing argument or an option the verb does
    // not take; status 1 marks an input that cannot be used.
    const Bad bads[] = {
        {{"plan", package, empty}, 1, "is a folder but not a simulated device"},
        {{"plan", package, "/dev/null"}, 1, "neither a simulated device's folder"},
        {{"plan", d.Path("/mnt/updatesd/none.pkg"), d.root()}, 1, "cannot read"},
        {{"audit", package, d.Path("/nothing")}, 1, "cannot read"},
        {{"plan", package}, 2, "needs PACKAGE and DEVICE"},
        {{"audit", package, d.root(), "--factory"}, 2, "unknown option"},
        {{"plan", package, d.root(), "--key", d.Path("/nothing.pub")}, 1, "cannot read"},
    };
    for (const Bad& b : bads) {
        SCOPED_TRACE(b.args[0] + " " + b.args.back());
        RunResult r = Updpkg(b.args);
        EXPECT_EQ(r.status, b.status);
        EXPECT_NE(r.err.find(b.message), std::string::npos) << r.err;
        // Exactly one line break in the error text, and nothing on standard output, so a caller
        // never takes part of a plan for a whole one.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// With --key the plan checks the signature as an updater with that key built in does, and
// the updater built with the test key then does what the plan said.
TEST_F(PlanAudit, TheSignatureVerdictIsTheSignedUpdatersOwn) {
    const std::string updater = fs::path(UPDATER_BIN).parent_path() / "updater_testkeys";
    if (!fs::exists(updater)) GTEST_SKIP() << "updater_testkeys not built";
    // The common stem of a key pair: ".key" signs the package, ".pub" goes to the plan.
    const std::string keys = std::string(TEST_DATA_DIR) + "/keys/test-only-DO-NOT-SHIP";
    struct Case {
        const char* name;
        bool sign;
        int status;
        std::string writes;
        const char* line;
    };
    const Case cases[] = {
        {"signed", true, 0, "hard kn", "signature: good: key "},
        {"unsigned", false, 1, "", "signature: refused: no signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDevice d(Sized(kSectors));
        PutPackage(d, {"hard kn"});
        const std::string package = d.Path(kPackage);
        if (c.sign) {
            // Signs in place, with input and output the same path, so the plan and the boot below
            // both see the signed package.
            RunResult signing = Updpkg({"sign", package, "--key", keys + ".key", "-o", package});
            ASSERT_EQ(signing.status, 0) << signing.err;
        }
        const RunResult planRun = Updpkg({"plan", package, d.root(), "--key", keys + ".pub"});
        const Planned planned = ReadPlan(planRun);
        EXPECT_EQ(planned.status, c.status) << planRun.out << planRun.err;
        EXPECT_NE(planRun.out.find(c.line), std::string::npos) << planRun.out;
        // Must hold before writes[0] is read, hence an assertion that ends the test.
        ASSERT_EQ(planned.writes.size(), 1u) << planRun.out;
        EXPECT_EQ(planned.writes[0], c.writes);

        const size_t before = d.Events().size();
        // Started directly because Boot always hands over UPDATER_BIN, and this test needs the
        // updater that has the test key.
        const RunResult boot = RunProgram({DEVSIM_BIN, "boot", d.root(), kPackage},
                                          {{"UPDATER_BIN", updater}, {"UPDATER_SIM_INSTANT", "1"}});
        const Done done = ReadRuns(d, boot, before);
        EXPECT_EQ(done.writes, planned.writes) << boot.out;
    }
}

}  // namespace

namespace {

// A number field of the plan's JSON after `key` (the first one from `from` on).
long long JsonNumber(const std::string& json, const std::string& key, size_t from = 0) {
    // The number starts key.size() + 4 characters after the match: two quotes, a colon and a space
    // around the key. A missing key gives -1, which differs from a real count of 0.
    const size_t at = json.find("\"" + key + "\": ", from);
    if (at == std::string::npos) return -1;
    return std::atoll(json.c_str() + at + key.size() + 4);
}

// Finds the object of the kind first and reads the field from there on. The closing quote in the
// pattern makes the whole tag match. The object must contain the field, or the search would run on
// into the next one.
long long KindBytes(const std::string& json, const char* tag) {
    const size_t at = json.find(std::string("{\"kind\": \"") + tag + "\"");
    return at == std::string::npos ? -1 : JsonNumber(json, "bytes_to_write", at);
}

// With a writer that leaves alone the sectors the memory already holds, the plan counts the
// sectors that differ: 512 bytes per changed sector in the raw regions and in the main file
// system alike, sector 0 when it changes, the version block at the end of every run.
TEST_F(PlanAudit, BytesToWriteAreTheSectorsThatDiffer) {
    SimDevice d(Sized(kSectors));
    PutPackage(d, {"boot kn fs"});
    const std::string package = d.Path(kPackage);
    RunResult fresh = Updpkg({"plan", package, d.root(), "--json"});
    // Run 1 writes 1200 + 512 + 64 = 1776 bytes; run 2 writes 5000 + 300000 images and 64 for the
    // version block, 305064; together 306840. A short last sector counts with its image bytes, not
    // as 512: the 1200 bytes of boot are two sectors and 176 bytes.
    EXPECT_NE(
        fresh.out.find("\"run_bytes\": [{\"images\": 1200, \"table\": 512, \"version_block\": "
                       "64, \"floor\": 0, \"total\": 1776}, {\"images\": 305000, \"table\": 0, "
                       "\"version_block\": 64, \"floor\": 0, \"total\": 305064}],\n  "
                       "\"bytes_to_write\": "
                       "306840,"),
        std::string::npos)
        << fresh.out;
    EXPECT_EQ(KindBytes(fresh.out, "fs"), 300000);
    ASSERT_EQ(Boot(d, false).status, 0);

    // One byte changed in the kernel and one in the main file system's short last chunk.
    Bytes sector0 = d.ReadImage(0, 512);
    // Read after the boot, because the update itself wrote the partition table.
    const uint64_t partition2 = (uint64_t{sector0[470]} | uint64_t{sector0[471]} << 8 |
                                 uint64_t{sector0[472]} << 16 | uint64_t{sector0[473]} << 24) *
                                512;
    const uint8_t junk = 0xA5;
    // Byte 2000 lies in sector 3 of the kernel (1536 to 2047), and byte 270000 below in sector 527
    // of the file system (269824 to 270335). Both are full sectors, so each costs 512 bytes.
    d.WriteImage(layout::RegionStart(layout::kKn, kSectors) + 2000, &junk, 1);
    d.WriteImage(partition2 + 270000, &junk, 1);
    RunResult again = Updpkg({"plan", package, d.root()});
    EXPECT_NE(again.out.find("write in run 1: always written; writes 512 of 5000 bytes"),
              std::string::npos)
        << again.out;
    EXPECT_NE(again.out.find("write in run 1: always written; writes 512 of 300000 bytes"),
              std::string::npos)
        << again.out;
    // Two changed sectors make 1024, the table is already in place and costs 0, and the version
    // block adds 64: 1088. boot is unchanged, so one run is enough.
    EXPECT_NE(again.out.find("run 1 bytes: 1088 (images 1024, partition table 0, version "
                             "block 64)\nbytes to write: 1088\n"),
              std::string::npos)
        << again.out;

    // The version block lies in the OEM info region: its sector gets the recorded block laid over
    // the image's bytes, so an image the memory already holds costs no write there either.
    SimDevice line(Sized(kSectors));
    // 2000 bytes reach past the version block at 1536 to 1599, so the sector they share holds both
    // image and record.
    std::vector<pkgbuild::SectionSpec> oem = {{"oem", 1, OemImage("PAPYRUS", 3, 2000)}};
    line.WriteFile(kPackage, pkgbuild::ToString(pkgbuild::BuildPackage(oem)));
    ASSERT_EQ(Boot(line, true).status, 0);
    RunResult factory = Updpkg({"plan", line.Path(kPackage), line.root(), "--json", "--factory"});
    // Expects 0 exactly: KindBytes gives -1 when the oem row is missing, so its absence cannot
    // pass for a write that costs nothing.
    EXPECT_EQ(KindBytes(factory.out, "oem"), 0) << factory.out;
}

}  // namespace
