// The partition-table tool and the storage preparation step.
#pragma once

#include <cstdint>

struct option;

// The tool, shaped as a command line: -r/--read, -w/--write, -d/--dpt, -f/--file PATH,
// -s/--size SECTORS. Returns 0 on every path.
int mbr_main(int argc, char** argv);

// The tool's option string and long-option table, for callers that must see the options
// exactly as the tool will (devsim checks every target before handing the vector on).
const char* mbr_short_options();
const struct option* mbr_long_options();

// Builds the fixed four-partition table for a memory of the given sector count into a
// 512-byte sector (pure; writes nothing anywhere).
void mbr_build_sector(uint32_t sectors, uint8_t sector[512]);

// Rewrites the built-in memory's table and formats partition 1 when asked. Returns 1.
int MBR(int factoryMode);
