// Contents of the sector-count file of the built-in memory that a run must refuse before it
// touches the memory, and the line the updater prints for each. The run tests and the
// hostile-input tests both go through this one table.
#pragma once

namespace bad_size {

struct Case {
    const char* content;  // nullptr: no size file
    const char* line;     // without its line end
};

inline constexpr Case kCases[] = {
    {"garbage\n", "bad size of the built-in memory: 'garbage'"},
    {"0\n", "bad size of the built-in memory: '0'"},
    {"47111\n", "bad size of the built-in memory: '47111'"},
    {"2147483648\n", "bad size of the built-in memory: '2147483648'"},
    {"99999999999999\n", "bad size of the built-in memory: '99999999999999'"},
    {"3862528 sectors\n", "bad size of the built-in memory: '3862528 sectors'"},
    {"-3862528\n", "bad size of the built-in memory: '-3862528'"},
    {"\x01\xff\n", "bad size of the built-in memory: '\\x01\\xFF'"},
    {"\x01\xff garbage\n", "bad size of the built-in memory: '\\x01\\xFF garbage'"},
    {"", "bad size of the built-in memory: cannot read /sys/block/mmcblk0/size"},
    {nullptr, "bad size of the built-in memory: cannot open /sys/block/mmcblk0/size"},
};

}  // namespace bad_size
