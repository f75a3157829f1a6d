// The planner in-process: one table of situations and the runs they plan, the waveform
// file's command, the table comparison and the usable memory sizes.
#include "planner/plan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "partition/mbr.h"

namespace {

using plan::Format;
using plan::Reason;
using plan::Situation;
using plan::Stop;

// These index kinds, recorded, baseHeld and baseBlock and have to equal the numeric values of
// ModuleKind, since the tests cast between the two. They are not the order of a run: the visit
// order puts the OEM info (2) before the boot loader (0).
constexpr int kBoot = 0, kHard = 1, kOem = 2, kRckn = 3, kRcfs = 4, kKn = 5, kLogo = 6, kFs = 7;
// Well above 0x200000 sectors, the 1 GiB from which a partition table is written, so partitions
// matter only in the cases that lower sectors, mostly to 1000000.
constexpr uint32_t kSectors = 3862528;

// An OEM info section: the record with its project name, then a few more bytes.
struct OemData {
    // 600 bytes, the same length as the size Base gives the OEM kind; change the two together.
    char bytes[600] = {};
    explicit OemData(const char* project) {
        // The filler is not zero, so the 64 bytes cleared next are what ends the project name: the
        // copy leaves out the terminator. The name starts at offset 4 and has to stay shorter than
        // 64 characters.
        std::memset(bytes, 0x5A, sizeof bytes);
        std::memset(bytes + 4, 0, 64);
        std::memcpy(bytes + 4, project, std::strlen(project));
    }
};

// The record as the device holds it. Zero initialisation supplies the terminator that the copy
// leaves out; the length is not checked, so the name must be shorter than the project field.
OEMInfoModule Record(const char* project) {
    OEMInfoModule r = {};
    std::memcpy(r.project, project, std::strlen(project));
    return r;
}

// A device of project "PAPYRUS" with every version 1, and a package of the same project
// carrying every kind at version 1.
Situation Base(const OemData& oem) {
    // The starting point of the table cases: with carried and recorded versions equal, only the
    // two kinds that are always written, the kernel and the main file system, are planned. Each
    // case then changes just what it is about.
    Situation s;
    s.sectors = kSectors;
    s.infoPresent = true;
    s.oemRecord = Record("PAPYRUS");
    // In the order of the index constants above, not in visit order. The last one, 300000 bytes,
    // needs 586 sectors of 512 (585 hold only 299520), which the partition 2 cases rely on.
    const int32_t sizes[] = {1200, 512, 600, 2048, 1500, 5000, 777, 300000};
    for (int k = 0; k < kModuleKindCount; ++k) {
        s.kinds[k] = {sizes[k], 1, 100 + k};
        s.recorded[k] = 1;
    }
    // Handed over as a pointer into the caller's object, so the OemData has to outlive the
    // situation; the tests declare theirs before the loop.
    s.oemData = oem.bytes;
    return s;
}

// The tags a run writes, in visit order.
std::string Written(const plan::RunPlan& run) {
    // Walking kVisitOrder instead of the kind numbers makes the string show the order as well as
    // the choice. A kind that is planned but then fails still appears: without partition 2 the
    // expected text is "kn fs" although the main file system stops the run. An empty string means
    // the run writes nothing.
    std::string out;
    for (ModuleKind k : plan::kVisitOrder) {
        if (run.kinds[static_cast<int>(k)].action != plan::Action::kWrite) continue;
        if (!out.empty()) out += ' ';
        out += KindInfo(k).tag;
    }
    return out;
}

// Each case alters a fresh Base situation, plans the whole update and checks the last run for the
// outcome and every run for what it writes. A refusal that run 1 foresees for run 2 leaves a plan
// of one run, so such cases have a null run2.
TEST(Plan, SituationsAndTheRunsTheyPlan) {
    const OemData papyrus("PAPYRUS");
    const OemData other("CODEX");
    const OemData smt("FACTORY_SMT");
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas cannot capture; the two other OEM sections come
        // in as arguments for that reason.
        void (*change)(Situation& s, const OemData& other, const OemData& smt);
        Stop stop;
        // The last run's code. It does not tell success on its own: a wrong package and the
        // voltage file also end with 1, so succeeds is expected separately.
        int code;
        // Expected of run 1, and of run 2 as well when there is one.
        Format format;
        const char* run1;
        const char* run2;  // nullptr: one run
        bool succeeds;
    };
    const Case cases[] = {
        {"all current: only the kernel and the file system",
         [](Situation&, const OemData&, const OemData&) {}, Stop::kNone, 1, Format::kNo, "kn fs",
         nullptr, true},
        {"hard info and OEM info changes take one run",
         [](Situation& s, const OemData&, const OemData&) {
             // Both kinds now differ from the recorded version 1, but neither calls for the reboot
             // between runs, so everything fits in one run.
             s.kinds[kHard].version = 2;
             s.kinds[kOem].version = 2;
         },
         Stop::kNone, 1, Format::kNo, "oem hard kn fs", nullptr, true},
        {"a boot loader change takes two runs",
         [](Situation& s, const OemData&, const OemData&) {
             // The changed boot loader goes in run 1 alone. The logo has changed too but waits
             // with the kernel and the main file system for the run after the reboot.
             s.kinds[kBoot].version = 2;
             s.kinds[kLogo].version = 3;
         },
         Stop::kNone, 1, Format::kNo, "boot", "kn logo fs", true},
        {"a recovery file system change takes two runs, the flag file formats in both",
         [](Situation& s, const OemData&, const OemData&) {
             s.kinds[kRcfs].version = 2;
             s.formatFlag = true;
         },
         Stop::kNone, 1, Format::kYes, "rcfs", "kn fs", true},
        {"factory mode writes everything in one run and formats",
         [](Situation& s, const OemData&, const OemData&) {
             // Factory mode drops both the version check and the split: a new boot loader would
             // normally take two runs, yet all eight kinds go in one here.
             s.factory = true;
             s.kinds[kBoot].version = 9;
             s.oemData = nullptr;  // not even looked at
         },
         Stop::kNone, 1, Format::kYes, "oem boot hard rckn rcfs kn logo fs", nullptr, true},
        {"another project stops before anything",
         [](Situation& s, const OemData& o, const OemData&) { s.oemData = o.bytes; },
         Stop::kWrongPackage, 1, Format::kNo, "", nullptr, false},
        {"another project with the format flag file: partition 1 keeps its files",
         [](Situation& s, const OemData& o, const OemData&) {
             // Compared with the case before, only the flag file is added. The format result then
             // says that a requested format was withheld, where without a request it is plainly
             // kNo.
             s.oemData = o.bytes;
             s.formatFlag = true;
         },
         Stop::kWrongPackage, 1, Format::kWithheldWrongPackage, "", nullptr, false},
        {"another project in factory mode is installed",
         [](Situation& s, const OemData& o, const OemData&) {
             s.oemData = o.bytes;
             s.factory = true;
         },
         Stop::kNone, 1, Format::kYes, "oem boot hard rckn rcfs kn logo fs", nullptr, true},
        {"a blank device has no project: a package with one is refused",
         [](Situation& s, const OemData&, const OemData&) {
             // The zeroed record reads as an empty project name, which is not "PAPYRUS", so the
             // package is refused although the device names no other project.
             s.infoPresent = false;
             s.oemRecord = {};
             for (int32_t& v : s.recorded) v = 0;
         },
         Stop::kWrongPackage, 1, Format::kNo, "", nullptr, false},
        {"a garbled version block: the record's own sector still names the project, and no "
         "kind has a version",
         [](Situation& s, const OemData&, const OemData&) {
             // The record from Base stays, so the project still matches. With the recorded
             // versions at 0 every kind differs from the package's 1, and the recovery and boot
             // images among them bring in the second run.
             s.infoPresent = false;
             for (int32_t& v : s.recorded) v = 0;
         },
         Stop::kNone, 1, Format::kNo, "oem boot hard rckn rcfs", "kn logo fs", true},
        {"without OEM info a fresh device takes the package in two runs",
         [](Situation& s, const OemData&, const OemData&) {
             s.infoPresent = false;
             // With no OEM section carried there is nothing to compare the device with, so even
             // this foreign name does not stop the run.
             s.oemRecord = Record("JUNK");
             s.kinds[kOem] = {};
             s.oemData = nullptr;
             for (int32_t& v : s.recorded) v = 0;
         },
         Stop::kNone, 1, Format::kNo, "boot hard rckn rcfs", "kn logo fs", true},
        {"a line device takes the OEM info, then holds the package's project",
         [](Situation& s, const OemData&, const OemData& smt) {
             // The line's project lets the OEM info be written at an unchanged version. The new
             // recovery kernel is there to force a second run, which shows that the planner
             // carries run 1's result forward: the record now says "PAPYRUS", so run 2 leaves the
             // OEM info alone.
             s.oemRecord = Record("FACTORY_SMT");
             s.kinds[kRckn].version = 5;
             (void)smt;
         },
         Stop::kNone, 1, Format::kNo, "oem rckn", "kn fs", true},
        {"a package of the line project is taken again by the next run",
         [](Situation& s, const OemData&, const OemData& smt) {
             // Here the package itself carries the line's project, so the record still names it
             // after run 1 and run 2 writes the OEM info once more.
             s.oemRecord = Record("FACTORY_SMT");
             s.oemData = smt.bytes;
             s.kinds[kBoot].version = 2;
         },
         Stop::kNone, 1, Format::kNo, "oem boot", "oem kn fs", true},
        {"an image too large is refused, the format withheld",
         [](Situation& s, const OemData&, const OemData&) {
             // One byte over 2 MiB. The logo's version has not changed, so it would not even be
             // written, but its size is checked all the same; the next case shows that exactly
             // 2097152 passes.
             s.kinds[kLogo].size = 2097153;
             s.formatFlag = true;
         },
         Stop::kImageTooLarge, -18, Format::kWithheldTooLarge, "", nullptr, false},
        {"an image that fills its region exactly fits",
         [](Situation& s, const OemData&, const OemData&) { s.kinds[kLogo].size = 2097152; },
         Stop::kNone, 1, Format::kNo, "kn fs", nullptr, true},
        {"a damaged package is refused, the factory format withheld",
         [](Situation& s, const OemData&, const OemData&) {
             s.intact = false;
             s.factory = true;
         },
         Stop::kDamagedPackage, -17, Format::kWithheldDamaged, "", nullptr, false},
        {"a package that cannot be opened",
         [](Situation& s, const OemData&, const OemData&) {
             s.packageOpens = false;
             s.formatFlag = true;
         },
         Stop::kPackageOpen, -15, Format::kWithheldOpen, "", nullptr, false},
        {"an unusable memory size stops before the storage step",
         [](Situation& s, const OemData&, const OemData&) {
             // Even a factory run gets no format here, and the result is kNotReached, not one of
             // the withheld values: the run ends before the format is considered.
             s.sectorsUsable = false;
             s.factory = true;
         },
         Stop::kBadSectorCount, -19, Format::kNotReached, "", nullptr, false},
        {"chvolt.txt stops everything",
         [](Situation& s, const OemData&, const OemData&) {
             s.voltageFile = true;
             s.formatFlag = true;
         },
         Stop::kVoltage, 1, Format::kNotReached, "", nullptr, false},
        {"a refused signature stops before anything, the memory size too",
         [](Situation& s, const OemData&, const OemData&) {
             // The signature value itself becomes the run's code, and it wins over the unusable
             // memory size, whose code would be -19. The changed boot loader shows that a stop in
             // run 1 also cancels the second run.
             s.signature = -25;
             s.sectorsUsable = false;
             s.kinds[kBoot].version = 2;
         },
         Stop::kSignature, -25, Format::kNotReached, "", nullptr, false},
        {"sections of size 0 are not carried",
         [](Situation& s, const OemData&, const OemData&) {
             s.factory = true;
             // Zero and negative sizes count alike as not carried, so a factory run leaves out
             // both the kernel and the boot loader without failing.
             s.kinds[kKn].size = 0;
             s.kinds[kBoot].size = -4;
         },
         Stop::kNone, 1, Format::kYes, "oem hard rckn rcfs logo fs", nullptr, true},
        {"below 1 GiB no table is written: without partition 2 in sector 0 the main file "
         "system fails, the kinds before it are written",
         [](Situation& s, const OemData&, const OemData&) { s.sectors = 1000000; },
         Stop::kNoPartition2, -1, Format::kNo, "kn fs", nullptr, false},
        {"below 1 GiB a partition 2 shorter than the image fails the main file system",
         [](Situation& s, const OemData&, const OemData&) {
             // At this size the planner takes partition 2 from sector 0 as it stands. Its 585
             // sectors hold 299520 bytes, and the failure comes only at the main file system,
             // after the kernel.
             s.sectors = 1000000;
             s.partition2 = {true, 2048, 585};  // one sector short of 300000 bytes
         },
         Stop::kPartition2Short, -16, Format::kNo, "kn fs", nullptr, false},
        {"below 1 GiB the partition 2 of sector 0 takes an image that fits",
         [](Situation& s, const OemData&, const OemData&) {
             s.sectors = 1000000;
             s.partition2 = {true, 2048, 586};
         },
         Stop::kNone, 1, Format::kNo, "kn fs", nullptr, true},
        {"below 1 GiB a partition 2 over the raw regions stops the run before the format",
         [](Situation& s, const OemData&, const OemData&) {
             // The raw regions take the last 47112 sectors, from 952888 to 1000000. Partition 2
             // ends at 953000, so it reaches 112 sectors into them. Partition 1 is valid, which
             // leaves the overlap as the one reason for withholding the format.
             s.sectors = 1000000;
             s.formatFlag = true;
             s.partition1 = {true, 32, 4000};
             s.partition2 = {true, 952000, 1000};  // the raw regions start at 952888
         },
         Stop::kPartitionOverlap, -29, Format::kWithheldOverlap, "", nullptr, false},
        {"below 1 GiB partitions 3 and 4 may lie over the raw regions and each other",
         [](Situation& s, const OemData&, const OemData&) {
             s.sectors = 1000000;
             s.partition2 = {true, 2048, 586};
             // Partition 3 runs from 952000 to the very end at 1000000 and partition 4 lies inside
             // it, both over the raw regions. Only partition 2 has to keep clear in this case, and
             // it holds the 586 sectors the image needs.
             s.partition3 = {true, 952000, 48000};
             s.partition4 = {true, 952100, 10};
         },
         Stop::kNone, 1, Format::kNo, "kn fs", nullptr, true},
        {"below 1 GiB the format command fails without partition 1",
         [](Situation& s, const OemData&, const OemData&) {
             // The smallest usable memory. The main file system is taken out because it would stop
             // the run for want of partition 2; what remains shows that a format failing for want
             // of partition 1 does not make the update fail.
             s.sectors = 47112;
             s.factory = true;
             s.kinds[kFs] = {};
         },
         Stop::kNone, 1, Format::kNoPartition1, "oem boot hard rckn rcfs kn logo", nullptr, true},
        // What run 2 would refuse, run 1 refuses before it writes (or formats) anything.
        {"below 1 GiB a main file system that run 2 finds no partition 2 for",
         [](Situation& s, const OemData&, const OemData&) {
             // The new recovery kernel would push the main file system into run 2. Met in a single
             // run the missing partition gives kNoPartition2, but foreseen from run 1 it is
             // refused as kImageTooLarge, before the format, even though partition 1 could take
             // one.
             s.sectors = 1000000;
             s.formatFlag = true;
             s.partition1 = {true, 32, 4000};
             s.kinds[kRckn].version = 2;
         },
         Stop::kImageTooLarge, -18, Format::kNotReached, "", nullptr, false},
        {"below 1 GiB a main file system longer than partition 2, in run 2",
         [](Situation& s, const OemData&, const OemData&) {
             s.sectors = 1000000;
             s.partition2 = {true, 2048, 585};
             s.kinds[kBoot].version = 2;
         },
         Stop::kImageTooLarge, -18, Format::kNotReached, "", nullptr, false},
        {"an OEM image shorter than the record reads back as another project in run 2",
         [](Situation& s, const OemData&, const OemData&) {
             // Ten bytes are the 4 before the name and 6 of its letters, so writing them over
             // "FACTORY_SMT" leaves "PAPYRUY_SMT". Run 2 would read that as a different project.
             // The boot loader change is what makes a run 2 necessary.
             s.oemRecord = Record("FACTORY_SMT");
             s.kinds[kOem].size = 10;  // "PAPYRU": the rest of the record stays "Y_SMT"
             s.kinds[kBoot].version = 2;
         },
         Stop::kWrongPackage, 1, Format::kNotReached, "", nullptr, false},
        {"keyed: a delta whose kernel base is missing, the kernel written in run 2",
         [](Situation& s, const OemData&, const OemData&) {
             // The kernel would be written only in run 2, yet the missing base has to be found
             // before run 1 changes the boot loader. Block 2 is the number the plan must report.
             s.keyed = true;
             s.leavesBlocksOut = true;
             s.baseHeld[kKn] = false;
             s.baseBlock[kKn] = 2;
             s.kinds[kBoot].version = 2;
         },
         Stop::kBaseMissing, -31, Format::kNotReached, "", nullptr, false},
        {"keyed: a delta whose recovery kernel base is missing, in run 1",
         [](Situation& s, const OemData&, const OemData&) {
             s.keyed = true;
             s.leavesBlocksOut = true;
             s.baseHeld[kRckn] = false;
             s.baseBlock[kRckn] = 7;
             s.kinds[kRckn].version = 2;
         },
         Stop::kBaseMissing, -31, Format::kNotReached, "", nullptr, false},
        {"keyed: a delta whose base is held where both runs write",
         [](Situation& s, const OemData&, const OemData&) {
             s.keyed = true;
             s.leavesBlocksOut = true;
             // A missing base matters only for a kind that some run writes, so the logo at its
             // recorded version does not hold the update back.
             s.baseHeld[kLogo] = false;  // the logo is not written
             s.kinds[kBoot].version = 2;
         },
         Stop::kNone, 1, Format::kNo, "boot", "kn fs", true},
        {"OEM info without its bytes in the reader is skipped",
         [](Situation& s, const OemData& o, const OemData&) {
             // The kind still has its size of 600, but without bytes there is no project to
             // compare and nothing to write, so the plan goes on as if the section were absent.
             s.oemData = nullptr;
             (void)o;
         },
         Stop::kNone, 1, Format::kNo, "kn fs", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Situation s = Base(papyrus);
        c.change(s, other, smt);
        plan::UpdatePlan u = plan::PlanUpdate(s);
        // A stop comes in the last run; run 2 stopping keeps the reboot flag set for ever: run 1
        // set it, and run 2 clears it only once its version block is stored.
        const plan::RunPlan& last = u.runs[u.runCount - 1];
        // The outcome is read from the last planned run, while stopRun counts from 1 and is 0 when
        // nothing stops.
        EXPECT_EQ(last.stop, c.stop);
        EXPECT_EQ(last.code, c.code);
        EXPECT_EQ(u.stopRun, c.stop == Stop::kNone ? 0 : u.runCount);
        // A missing base names its first block, whichever run meets it.
        if (c.stop == Stop::kBaseMissing) {
            EXPECT_EQ(last.baseMissingBlock, s.baseBlock[static_cast<int>(last.baseMissing)]);
        }
        // True only for a plan that really has a second run and stops in it. No case in the table
        // expects that: the stops foreseen for run 2 come out as a single run, before the reboot
        // flag is set.
        EXPECT_EQ(u.restartsForEver, c.run2 != nullptr && c.stop != Stop::kNone);
        EXPECT_EQ(u.runs[0].format, c.format);
        EXPECT_EQ(Written(u.runs[0]), c.run1);
        EXPECT_EQ(u.runCount, c.run2 ? 2 : 1);
        EXPECT_EQ(u.runs[0].midwayReboot, c.run2 != nullptr);
        if (c.run2) {
            EXPECT_EQ(Written(u.runs[1]), c.run2);
            EXPECT_EQ(u.runs[1].format, c.format);
            EXPECT_FALSE(u.runs[1].midwayReboot);
        }
        EXPECT_EQ(u.succeeds, c.succeeds);
        // A package refused from the run's own reading stops before the storage step: no
        // table, no waveform hook.
        const plan::RunPlan& first = u.runs[0];
        // Separates what run 1 refuses on its own account from what it refuses on behalf of run 2,
        // which may carry the same stop value. A signature of 1 is the accepted one; with another
        // value the run has ended earlier.
        const bool ownRefusal =
            !first.refusedForRun2 && s.signature == 1 &&
            (first.stop == Stop::kDamagedPackage || first.stop == Stop::kImageTooLarge ||
             first.stop == Stop::kStoredNeedsKeys || first.stop == Stop::kWrongPackage);
        EXPECT_EQ(first.refusedBeforeTable, ownRefusal);
        if (ownRefusal) {
            EXPECT_FALSE(first.tableRewritten);
            EXPECT_EQ(first.waveform, plan::Waveform::kNotReached);
        }
    }
}

// Below 1 GiB a partition over the raw regions stops the storage step; a package the run
// refuses from its own reading is refused before it, one that cannot be opened after it.
TEST(Plan, APackageRefusalComesBeforeThePartitionOverlap) {
    // Every case has the same overlapping partition 2, so the stop that comes out shows which
    // check ran first. An overlap result for the package that cannot be opened means opening is
    // tested later than the partitions.
    const OemData papyrus("PAPYRUS");
    struct Case {
        const char* name;
        // The reader's findings: whether the package opens, whether it is intact, and whether it
        // is stored as blocks, which is refused here because no keys are set.
        bool opens, intact, stored;
        int32_t logoSize;
        Stop stop;
    };
    const Case cases[] = {
        {"damaged", true, false, false, 900, Stop::kDamagedPackage},
        {"image too large", true, true, false, 2097153, Stop::kImageTooLarge},
        {"stored without keys", true, true, true, 900, Stop::kStoredNeedsKeys},
        {"cannot be opened", false, true, false, 900, Stop::kPartitionOverlap},
        {"usable", true, true, false, 900, Stop::kPartitionOverlap},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Situation s = Base(papyrus);
        s.sectors = 1000000;
        s.partition1 = {true, 32, 4000};
        s.partition2 = {true, 952000, 1000};  // the raw regions start at 952888
        s.packageOpens = c.opens;
        s.intact = c.intact;
        s.storedAsBlocks = c.stored;
        s.kinds[static_cast<int>(ModuleKind::kLogo)].size = c.logoSize;
        s.formatFlag = true;
        // One run is enough for the order of checks, so the look ahead to a second run in
        // PlanUpdate is left out.
        const plan::RunPlan run = plan::PlanRun(s);
        EXPECT_EQ(run.stop, c.stop);
        EXPECT_EQ(run.refusedBeforeTable, c.stop != Stop::kPartitionOverlap);
        if (c.stop == Stop::kPartitionOverlap) {
            EXPECT_EQ(run.format, Format::kWithheldOverlap);
        }
    }
}

// The OEM step's decision for each state of the record's sector (a cut may garble it): only a
// printable name of another project stops the run; garbage where a name belongs is nobody's.
TEST(Plan, TheRecordedProjectAndTheOEMDecision) {
    const OemData papyrus("PAPYRUS");
    struct Case {
        const char* name;
        OEMInfoModule record;
        Stop stop;
        plan::Action action;
        Reason reason;
    };
    // Builds a record from raw name bytes, with the rest of the name zero. The list must fit the
    // project field, as the index is not checked.
    auto bytes = [](std::initializer_list<uint8_t> project) {
        OEMInfoModule r = {};
        std::memset(r.head, 0xC7, sizeof r.head);  // the head is never looked at
        size_t i = 0;
        for (uint8_t b : project) r.project[i++] = static_cast<char>(b);
        return r;
    };
    OEMInfoModule unterminated = {};
    // Fills the whole field so that no terminator is left: each byte is printable, but the name
    // has no end and has to count as unreadable.
    std::memset(unterminated.project, 'A', sizeof unterminated.project);
    OEMInfoModule fullName = Record("PAPYRUS");
    // Printable means 0x20 to 0x7E: space and tilde still form a name and stop the run, while 0x7F
    // makes the record unreadable and lets the OEM info be written. Reading ends at the first
    // zero, so "CO" followed by garbage is a proper name of another project.
    const Case cases[] = {
        {"the same project, same version", fullName, Stop::kNone, plan::Action::kSkip,
         Reason::kSameVersion},
        {"a printable name of another project", Record("CODEX"), Stop::kWrongPackage,
         plan::Action::kSkip, Reason::kStopped},
        {"blank (zeros): no project", OEMInfoModule{}, Stop::kWrongPackage, plan::Action::kSkip,
         Reason::kStopped},
        {"the line's record", Record("FACTORY_SMT"), Stop::kNone, plan::Action::kWrite,
         Reason::kFactorySmtDevice},
        {"a control byte in the name", bytes({'P', 'A', 0x01, 'Y'}), Stop::kNone,
         plan::Action::kWrite, Reason::kUnreadableRecord},
        {"a byte above 0x7E", bytes({'P', 0xC3, 0xA9}), Stop::kNone, plan::Action::kWrite,
         Reason::kUnreadableRecord},
        {"0x7F", bytes({0x7F}), Stop::kNone, plan::Action::kWrite, Reason::kUnreadableRecord},
        {"printable bytes with no zero in the record", unterminated, Stop::kNone,
         plan::Action::kWrite, Reason::kUnreadableRecord},
        {"space and tilde are printable: another project", bytes({' ', '~'}), Stop::kWrongPackage,
         plan::Action::kSkip, Reason::kStopped},
        {"garbage after the terminating zero does not count", bytes({'C', 'O', 0, 0xFF, 0x01}),
         Stop::kWrongPackage, plan::Action::kSkip, Reason::kStopped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The decision must not depend on whether the device is keyed, so each record is tried
        // both ways with the same expectations.
        for (bool keyed : {false, true}) {
            Situation s = Base(papyrus);
            s.keyed = keyed;
            s.oemRecord = c.record;
            const plan::UpdatePlan u = plan::PlanUpdate(s);
            EXPECT_EQ(u.runs[0].stop, c.stop);
            EXPECT_EQ(u.runs[0].kinds[kOem].action, c.action);
            EXPECT_EQ(u.runs[0].kinds[kOem].reason, c.reason);
            EXPECT_EQ(u.succeeds, c.stop == Stop::kNone);
        }
    }
    EXPECT_STREQ(plan::ReasonText(Reason::kUnreadableRecord),
                 "the recorded OEM info is unreadable");
}

// Where the last run sets the reboot flag (before its first image, a factory run's first after
// the recovery images, or before the version block when it writes none), and the floor copies a
// keyed run that ends well writes: both at a raise, the short ones at the floor's level.
TEST(Plan, TheLastRunsFlagAndFloorCopies) {
    const OemData papyrus("PAPYRUS");
    struct Case {
        const char* name;
        void (*change)(Situation& s);
        // Compared with flagBefore only from 0 up; for -1 just flagBeforeVersions is checked,
        // since no image position is expected.
        int flagBefore;  // a kind, or -1: before the version block
        int floorCopies;
    };
    const Case cases[] = {
        {"kernel and file system", [](Situation&) {}, kKn, 0},
        {"hard info first", [](Situation& s) { s.kinds[kHard].version = 2; }, kHard, 0},
        {"factory: after the recovery images", [](Situation& s) { s.factory = true; }, kKn, 0},
        {"no image at all",
         [](Situation& s) {
             // With these two gone nothing is left to write, as every other kind is at its
             // recorded version, but the version block still is, so the flag has to be set ahead
             // of it.
             s.kinds[kKn] = {};
             s.kinds[kFs] = {};
         },
         -1, 0},
        {"factory, no main system image",
         [](Situation& s) {
             // The recovery and boot images are still written, but the flag of a factory run waits
             // for the first image after them. With kernel, logo and file system absent there is
             // none, which leaves the place before the version block.
             s.factory = true;
             s.kinds[kKn] = {};
             s.kinds[kLogo] = {};
             s.kinds[kFs] = {};
         },
         -1, 0},
        {"keyed, above the floor",
         [](Situation& s) {
             // Level 4 over floor 3 is a raise, so both copies are rewritten and the count of
             // short ones makes no difference.
             s.keyed = true;
             s.level = 4;
             s.floor = 3;
             s.floorCopiesShort = 1;
         },
         kKn, 2},
        {"keyed, at the floor with a copy short",
         [](Situation& s) {
             s.keyed = true;
             // Level and floor are equal, so only copies that fall short are rewritten: one here,
             // none in the next case.
             s.level = s.floor = 3;
             s.floorCopiesShort = 1;
         },
         kKn, 1},
        {"keyed, at the floor, both copies hold it",
         [](Situation& s) {
             s.keyed = true;
             s.level = s.floor = 3;
         },
         kKn, 0},
        {"keyed, a run that stops repairs nothing",
         [](Situation& s) {
             s.keyed = true;
             s.level = s.floor = 3;
             s.floorCopiesShort = 1;
             // The stop comes at the main file system, after the flag was already set before the
             // kernel, so the flag position is unchanged while the short copy stays as it is.
             s.sectors = 1000000;  // no partition 2: the main file system fails
         },
         kKn, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Situation s = Base(papyrus);
        c.change(s);
        const plan::UpdatePlan u = plan::PlanUpdate(s);
        // An assertion that ends the test, because the checks below read run 0 as the last run and
        // would mean something else in a plan of two.
        ASSERT_EQ(u.runCount, 1);
        const plan::RunPlan& run = u.runs[0];
        EXPECT_TRUE(run.marksUnfinished);
        EXPECT_EQ(run.flagBeforeVersions, c.flagBefore < 0);
        if (c.flagBefore >= 0) {
            EXPECT_EQ(static_cast<int>(run.flagBefore), c.flagBefore);
        }
        EXPECT_EQ(run.floorCopiesWritten, c.floorCopies);
    }
    // Run 1 of two sets the flag only for the mid-way reboot, and writes no floor copy.
    Situation s = Base(papyrus);
    // The boot loader change splits the plan. The short floor copy is then repaired by run 2
    // alone, the run that finishes the update.
    s.kinds[kBoot].version = 2;
    s.keyed = true;
    s.level = s.floor = 3;
    s.floorCopiesShort = 1;
    const plan::UpdatePlan u = plan::PlanUpdate(s);
    ASSERT_EQ(u.runCount, 2);
    EXPECT_FALSE(u.runs[0].marksUnfinished);
    EXPECT_EQ(u.runs[0].floorCopiesWritten, 0);
    EXPECT_EQ(u.runs[1].floorCopiesWritten, 1);
}

TEST(Plan, DecisionsCarryTheirReasonAndRun) {
    const OemData papyrus("PAPYRUS");
    Situation s = Base(papyrus);
    // The new boot loader gives two runs, and the empty logo adds a kind that is not carried, so
    // the merged view holds written, unchanged and absent kinds together.
    s.kinds[kBoot].version = 2;
    s.kinds[kLogo].size = 0;
    plan::UpdatePlan u = plan::PlanUpdate(s);
    struct Want {
        int kind;
        plan::Action action;
        Reason reason;
        int run;
    };
    // The merged view names the run that writes a kind, so the boot loader keeps its run 1
    // decision although run 2 has nothing to do for it. The skipped kinds listed here show the
    // last run, 2.
    const Want wants[] = {
        {kOem, plan::Action::kSkip, Reason::kSameVersion, 2},
        {kBoot, plan::Action::kWrite, Reason::kVersionDiffers, 1},
        {kHard, plan::Action::kSkip, Reason::kSameVersion, 2},
        {kKn, plan::Action::kWrite, Reason::kAlwaysWritten, 2},
        {kLogo, plan::Action::kSkip, Reason::kNotCarried, 2},
        {kFs, plan::Action::kWrite, Reason::kAlwaysWritten, 2},
    };
    for (const Want& w : wants) {
        SCOPED_TRACE(KindInfo(static_cast<ModuleKind>(w.kind)).tag);
        EXPECT_EQ(u.kinds[w.kind].action, w.action);
        EXPECT_EQ(u.kinds[w.kind].reason, w.reason);
        EXPECT_EQ(u.kinds[w.kind].run, w.run);
    }
    // Run 1 alone leaves the last three to the next run.
    EXPECT_EQ(u.runs[0].kinds[kKn].reason, Reason::kAfterMidwayReboot);
    EXPECT_TRUE(u.runs[0].comparesProject);

    // The situation is reused with its boot loader change still in it. That kind would have been
    // written, so kStopped shows that the refusal replaces the version decision.
    const OemData codex("CODEX");
    s.oemData = codex.bytes;
    plan::RunPlan wrong = plan::PlanRun(s);
    EXPECT_EQ(wrong.stop, Stop::kWrongPackage);
    EXPECT_EQ(wrong.kinds[kBoot].reason, Reason::kStopped);
}

TEST(Plan, TheWaveformFileGivesTheToolsCommand) {
    struct Case {
        const char* text;
        plan::Waveform waveform;
        const char* command;
    };
    // The case table keeps only a pointer to this text, so both strings have to be declared before
    // it and live through the loop.
    const std::string longName(300, 'w');
    const std::string tooLong = "wf_wbf=" + longName + "\nwf_info=i\n";
    // The last entry for a name wins, a carriage return before the line end is dropped, and the
    // optional wf_cmd becomes a third argument. Each path is put in single quotes for the shell,
    // so the quote in "it's" is written as '\'' : close, escaped quote, reopen. An empty value
    // counts as not named, and other lines are ignored. When no command can be given, the text is
    // empty.
    const Case cases[] = {
        {"wf_wbf=a.wbf\nwf_info=b.info\n", plan::Waveform::kRun,
         "update-wf '/mnt/updatesd/a.wbf' '/mnt/updatesd/b.info'"},
        {"wf_wbf=old\r\nwf_info=b\r\nwf_cmd=c\r\nwf_wbf=it's\r\n", plan::Waveform::kRun,
         "update-wf '/mnt/updatesd/it'\\''s' '/mnt/updatesd/b' '/mnt/updatesd/c'"},
        {"wf_wbf=a\nwf_info=\n", plan::Waveform::kNotNamed, ""},
        {"wf_wbf=a\nPATH=/x\nnot an entry\n", plan::Waveform::kNotNamed, ""},
        {tooLong.c_str(), plan::Waveform::kTooLong, ""},
    };
    const OemData papyrus("PAPYRUS");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Situation s = Base(papyrus);
        s.waveformConfig = true;
        s.waveformText = c.text;
        // The text goes in with an explicit length, which has to be set along with the pointer.
        s.waveformLength = std::strlen(c.text);
        plan::RunPlan run = plan::PlanRun(s);
        EXPECT_EQ(run.waveform, c.waveform);
        EXPECT_STREQ(run.waveformCommand, c.command);
    }
    EXPECT_EQ(plan::PlanRun(Base(papyrus)).waveform, plan::Waveform::kNoFile);
}

TEST(Plan, TableAndMemorySize) {
    uint8_t sector[512];
    mbr_build_sector(kSectors, sector);
    EXPECT_FALSE(plan::TableWouldChange(kSectors, sector));
    // Byte 470. The table starts at 446 and its entries are 16 bytes long, so this is the low byte
    // of the second entry's start sector; a single flipped bit there has to count as a difference.
    sector[446 + 16 + 8] ^= 1;
    EXPECT_TRUE(plan::TableWouldChange(kSectors, sector));
    uint8_t zero[512] = {};
    // One sector below 1 GiB even an all-zero sector needs no change; at 0x200000 sectors, exactly
    // 1 GiB, the same sector does.
    EXPECT_FALSE(plan::TableWouldChange(0x1FFFFF, zero)) << "the tool leaves a small memory alone";
    EXPECT_TRUE(plan::TableWouldChange(0x200000, zero));

    // Both ends of the usable range are tried from each side: 47112 sectors, the length of the raw
    // regions, is the least, and 2147483647, the largest signed 32-bit value, is the most.
    EXPECT_FALSE(plan::SectorCountUsable(47111));
    EXPECT_TRUE(plan::SectorCountUsable(47112));
    EXPECT_TRUE(plan::SectorCountUsable(2147483647));
    EXPECT_FALSE(plan::SectorCountUsable(2147483648ull));
}

}  // namespace
