// The partition-table tool and the storage preparation step.
#pragma once

#include <cstdint>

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

// Rewrites the built-in memory's table and formats partition 1 when asked. packageCheck is
// what the run's package check found (1 usable, or the code of the refusal the run will
// meet before its first image: -15 cannot be opened, -17 damaged, -18 an image too large,
// or res::kWrongPackageFound; a refused signature ends the run before this step): for such a
// package partition 1 is not formatted, and one line says why. Returns 1; -28 when the table could
// not be written to the memory (the write, the flush or the read-back failed); or -22 when the
// kernel refused to re-read a table that changed: the partitions it knows are the old ones. In both
// cases one line says so, nothing is formatted, and nothing may be written to a partition in this
// run.
int MBR(int factoryMode, int packageCheck = 1);
