// The partition-table tool and the storage preparation step.
#pragma once

#include <cstdint>

#include "platform/partition_table.h"

struct option;

// The sector count of the built-in memory. The entry point sets it once, before the
// storage step (and everything else) reads it.
extern int32_t g_mmcblk;

// What a write-mode run of the tool did, for a caller that must know whether the kernel
// now uses the table it wrote.
struct MbrWriteReport {
    bool wrote = false;         // write mode ran on an opened target
    bool tableChanged = false;  // the sector written differs from what sector 0 held
    bool rereadFailed = false;  // the kernel refused to re-read the table
    bool writeFailed = false;   // the changed table is not on the memory: the write, the
                                // flush or the read-back from the memory failed
    bool refused = false;       // the tool printed a refusal and touched nothing
};

// The tool, shaped as a command line: -r/--read, -w/--write, -d/--dpt, -f/--file PATH,
// -s/--size SECTORS. Returns 0 on every path; fills *report when given (a host tool that
// wraps it learns there whether it refused).
int mbr_main(int argc, char** argv, MbrWriteReport* report = nullptr);

// The tool's option string and long-option table, for callers that must see the options
// exactly as the tool will (devsim checks every target before handing the vector on).
const char* mbr_short_options();
const struct option* mbr_long_options();

// Builds the fixed four-partition table for a memory of the given sector count into a
// 512-byte sector (pure; writes nothing anywhere).
void mbr_build_sector(uint32_t sectors, uint8_t sector[512]);

// What partition 1 or 2, the partitions a run writes through, lies over.
enum class MbrOverlap : uint8_t {
    kNone,
    kSector0,  // the table itself
    kPartition1,
    kPartition2,
    kPartition3,
    kPartition4,
    kRawRegions,     // the raw regions and the info block at the end of the memory
    kRollbackFloor,  // the sectors after sector 0 that a keyed device keeps its floor in
};
struct MbrOverlapFinding {
    int partition = 0;  // 1 or 2; 0 when nothing overlaps
    MbrOverlap with = MbrOverlap::kNone;
};

// The first overlap of partition 1, then of partition 2, with sector 0, the floorSectors
// sectors after it (0: none kept there), the other of the two, partitions 3 and 4, or the last
// rawSectors sectors of a memory of `sectors` sectors (pure). parts holds partitions 1..4 as
// the kernel finds them (ptable::WindowOf).
MbrOverlapFinding mbr_find_overlap(const ptable::Window parts[4], uint64_t sectors,
                                   uint64_t rawSectors, uint32_t floorSectors = 0);
// What a partition overlaps, in words: for the console ("the raw regions at the end of the
// memory") or, brief, for the panel ("the raw regions").
const char* mbr_overlap_text(MbrOverlap with, bool brief = false);

// For a package refused before the storage step: where the format was asked for (factory
// mode, or the format flag file), one line saying why partition 1 is left as it is.
void mbr_format_withheld(int factoryMode, int packageCheck);

// The partitions 1..4 the kernel uses now (its sysfs files of each: first sector and length),
// what the run writes through where no table is written (below 1 GiB); a partition whose files
// are missing or unreadable is not present: the kernel does not know it.
void mbr_kernel_partitions(ptable::Window parts[4]);

// Rewrites the built-in memory's table and formats partition 1 when asked. packageCheck is
// what the run's package check found (1 usable, or the code of the refusal the run will
// meet before its first image: res::kPackageOpen, res::kDamagedPackage, res::kImageTooLarge,
// res::kStoredNeedsKeys or res::kWrongPackageFound; a refused signature ends the run before this
// step): for such a package partition 1 is not formatted, and one line says why. rawSectors: the
// sectors at the end of the memory that hold the raw regions and the info block; floorSectors:
// those after sector 0 that hold the rollback floor (0 without keys). Returns 1; res::kTableWrite
// when the table could not be written to the memory (the write, the flush or the read-back failed);
// res::kPartitionOverlap when partition 1 or 2 of the table the run uses (the tool's own, or below
// 1 GiB the kernel's partitions, mbr_kernel_partitions) overlaps sector 0, the floor, the other of
// the two, partition 3 or 4 or the raw regions
// (*overlap then says which); or res::kTableNotInUse when the kernel refused to re-read the table
// and its view of partitions 1 and 2 is not that table (an unreadable view counts as another when
// the table changed): the partitions it knows are old ones. In each case one line says so, nothing
// is formatted, and nothing may be written to a partition in this run.
[[nodiscard]] int MBR(int factoryMode, int packageCheck, uint32_t rawSectors,
                      MbrOverlapFinding* overlap = nullptr, uint32_t floorSectors = 0);
