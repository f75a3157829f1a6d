// The storage preparation step: rewrites the built-in memory's partition table for its
// current size, makes sure nothing the run writes through partitions 1 and 2 lands on
// something else and that the kernel uses that table, and formats partition 1 when asked.
#include <fcntl.h>

#include <cstdio>
#include <cstring>

#include "partition/mbr.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/results.h"
#include "runner/runner.h"

int32_t g_mmcblk = 0;

namespace {

// Why partition 1 is left as it is, for a package that cannot be used; nullptr to format.
const char* FormatWithheld(int packageCheck) {
    switch (packageCheck) {
        case res::kPackageOpen:
            return "the package cannot be opened.";
        case res::kDamagedPackage:
            return "the package is damaged.";
        case res::kImageTooLarge:
            return "an image does not fit its region.";
        case res::kWrongPackageFound:
            return "the package is for another project.";
        case res::kStoredNeedsKeys:
            return "the package needs an updater with keys.";
        default:
            return nullptr;
    }
}

bool Overlaps(const ptable::Window& a, const ptable::Window& b) {
    return a.present && b.present && uint64_t{a.first} < uint64_t{b.first} + b.length &&
           uint64_t{b.first} < uint64_t{a.first} + a.length;
}

// A decimal number and a line end, the whole of a small sysfs file; false when the file
// is missing or holds anything else.
bool ReadNumber(const char* path, uint64_t* value) {
    const int fd = plat::Open(path, O_RDONLY);
    if (fd < 0) return false;
    char text[24] = {};
    const ssize_t got = plat::Read(fd, text, sizeof text - 1);
    plat::Close(fd);
    if (got <= 0) return false;
    uint64_t v = 0;
    ssize_t i = 0;
    for (; i < got && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + uint64_t(text[i] - '0');
    if (i == 0 || i > 20) return false;
    for (; i < got; ++i)
        if (text[i] != '\n') return false;
    *value = v;
    return true;
}

// The partitions the run writes through: the tool's own table where it wrote one (it is what
// sector 0 holds now); else the kernel's, which need not be sector 0's: sector 0 may have
// changed since the kernel read it, and the partition devices lie where the kernel put them.
void PartitionsInUse(const MbrWriteReport& report, ptable::MbrSector* table,
                     ptable::Window parts[ptable::kEntries]) {
    if (!report.wrote) {
        mbr_kernel_partitions(parts);
        return;
    }
    mbr_build_sector(static_cast<uint32_t>(g_mmcblk), reinterpret_cast<uint8_t*>(table));
    for (int k = 0; k < ptable::kEntries; ++k)
        parts[k] = ptable::WindowOf(*table, static_cast<uint32_t>(g_mmcblk), k + 1);
}

// After a refused re-read: whether the kernel's partitions 1 and 2 are not those of the
// table. A partition whose view cannot be read counts as the table's own when the table did
// not change (the kernel read it at its last start) and as another when it did.
bool KernelUsesAnother(const ptable::MbrSector& table, bool tableChanged) {
    bool unreadable = false;
    for (int k = 1; k <= 2; ++k) {
        char startPath[64], sizePath[64];
        snprintf(startPath, sizeof startPath, paths::kPartitionStartFormat, k);
        snprintf(sizePath, sizeof sizePath, paths::kPartitionSizeFormat, k);
        uint64_t start = 0, size = 0;
        if (!ReadNumber(startPath, &start) || !ReadNumber(sizePath, &size)) {
            unreadable = true;
            continue;
        }
        const ptable::Window w = ptable::WindowOf(table, static_cast<uint32_t>(g_mmcblk), k);
        if (!w.present || w.first != start || w.length != size) return true;
    }
    return unreadable && tableChanged;
}

}  // namespace

void mbr_format_withheld(int factoryMode, int packageCheck) {
    if (factoryMode == 0 && !plat::Exists(paths::kFormatFlagFile)) return;
    if (const char* why = FormatWithheld(packageCheck))
        printf("Partition 1 is not formatted: %s\n", why);
}

void mbr_kernel_partitions(ptable::Window parts[4]) {
    for (int k = 1; k <= ptable::kEntries; ++k) {
        char startPath[64], sizePath[64];
        snprintf(startPath, sizeof startPath, paths::kPartitionStartFormat, k);
        snprintf(sizePath, sizeof sizePath, paths::kPartitionSizeFormat, k);
        uint64_t start = 0, size = 0;
        ptable::Window& w = parts[k - 1];
        w = ptable::Window();
        if (!ReadNumber(startPath, &start) || !ReadNumber(sizePath, &size) || size == 0 ||
            start > UINT32_MAX || size > UINT32_MAX)
            continue;
        w.present = true;
        w.first = static_cast<uint32_t>(start);
        w.length = static_cast<uint32_t>(size);
    }
}

MbrOverlapFinding mbr_find_overlap(const ptable::Window parts[4], uint64_t sectors,
                                   uint64_t rawSectors, uint32_t floorSectors) {
    const uint64_t rawStart = sectors > rawSectors ? sectors - rawSectors : 0;
    for (int k = 1; k <= 2; ++k) {
        const ptable::Window& p = parts[k - 1];
        if (!p.present) continue;
        MbrOverlap with = MbrOverlap::kNone;
        if (p.first == 0) {
            with = MbrOverlap::kSector0;
        } else if (p.first <= floorSectors) {
            with = MbrOverlap::kRollbackFloor;
        } else if (Overlaps(p, parts[2 - k])) {
            with = k == 1 ? MbrOverlap::kPartition2 : MbrOverlap::kPartition1;
        } else if (Overlaps(p, parts[2])) {
            with = MbrOverlap::kPartition3;
        } else if (Overlaps(p, parts[3])) {
            with = MbrOverlap::kPartition4;
        } else if (uint64_t{p.first} + p.length > rawStart) {
            with = MbrOverlap::kRawRegions;
        }
        if (with != MbrOverlap::kNone) return {k, with};
    }
    return {};
}

const char* mbr_overlap_text(MbrOverlap with, bool brief) {
    switch (with) {
        case MbrOverlap::kNone:
            return "nothing";
        case MbrOverlap::kSector0:
            return brief ? "the partition table" : "sector 0, which holds the partition table";
        case MbrOverlap::kPartition1:
            return "partition 1";
        case MbrOverlap::kPartition2:
            return "partition 2";
        case MbrOverlap::kPartition3:
            return "partition 3";
        case MbrOverlap::kPartition4:
            return "partition 4";
        case MbrOverlap::kRawRegions:
            return brief ? "the raw regions" : "the raw regions at the end of the memory";
        case MbrOverlap::kRollbackFloor:
            return brief ? "the rollback floor" : "the rollback floor in sectors 1 and 2";
    }
    return "";
}

int MBR(int factoryMode, int packageCheck, uint32_t rawSectors, MbrOverlapFinding* overlap,
        uint32_t floorSectors) {
    char count[256] = {0};
    snprintf(count, sizeof count, "%d", g_mmcblk);

    // The tool's parser may reorder its vector, so it gets writable copies.
    char name[] = "mbr";
    char fileOption[] = "-f";
    char device[sizeof paths::kBuiltinMemory];
    std::memcpy(device, paths::kBuiltinMemory, sizeof device);
    char sizeOption[] = "-s";
    char writeOption[] = "-w";
    char* argv[] = {name, fileOption, device, sizeOption, count, writeOption, nullptr};

    // No line end: the tool's first message continues this line.
    printf("%s %s %s %s %s %s", argv[0], argv[1], argv[2], argv[3], argv[4], argv[5]);
    MbrWriteReport report;
    mbr_main(6, argv, &report);
    if (report.writeFailed) {
        // The memory may hold no table at all now; writing a partition would be writing into
        // whatever the kernel still believes is there.
        puts("The partition table could not be written to the memory: nothing more is written.");
        return res::kTableWrite;
    }
    // The tool's own table never overlaps anything; the kernel's partitions below 1 GiB may
    // lie over the raw regions, the info block or another partition, and the run would write
    // over them.
    ptable::MbrSector table = {};
    ptable::Window parts[ptable::kEntries];
    PartitionsInUse(report, &table, parts);
    const MbrOverlapFinding found =
        mbr_find_overlap(parts, static_cast<uint32_t>(g_mmcblk), rawSectors, floorSectors);
    if (found.partition != 0) {
        printf("Partition %d overlaps %s: nothing is written.\n", found.partition,
               mbr_overlap_text(found.with));
        if (overlap != nullptr) *overlap = found;
        return res::kPartitionOverlap;
    }
    // A refused re-read leaves the kernel with the table it read at its last start, which
    // need not be the one in sector 0 even when this run did not change it (an earlier run
    // in the same boot may have). Where its partitions 1 and 2 are not the table's, the
    // partition devices lie where the old table put them, and only a restart makes the
    // kernel read the new one.
    const bool notInUse =
        report.wrote && report.rereadFailed && KernelUsesAnother(table, report.tableChanged);
    if (notInUse)
        puts("The new partition table is not in use yet: the device must restart.");
    else if (report.wrote && report.rereadFailed)
        puts("The partition table could not be re-read; it is unchanged, the update goes on.");
    plat::Wait(1);
    if (notInUse) return res::kTableNotInUse;

    // Only the flag file's existence counts; it stays, and asks again on the next run.
    if (factoryMode == 0 && !plat::Exists(paths::kFormatFlagFile)) return 1;
    // The reader's documents are not wiped for a package that will be refused anyway.
    if (const char* why = FormatWithheld(packageCheck)) {
        printf("Partition 1 is not formatted: %s\n", why);
        return 1;
    }

    char command[256] = {0};
    snprintf(command, sizeof command, cmds::kFormatPartition1, paths::kBuiltinMemory);
    if (RunCmd(command) < 0) printf("run %s error\n", command);
    return 1;
}
