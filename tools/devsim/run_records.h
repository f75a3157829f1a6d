// A simulated device's runs read back from what the simulator kept of them: the panel's
// refreshes (sim/panel-frames.bin), the memory's write calls (sim/writes.bin), the account
// of each run (sim/io.log), and the memory's regions. For devsim report and the tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace runrec {

// A refresh of the panel, and the whole glass as it showed after it.
struct Frame {
    unsigned long long run = 0;
    double seconds = 0;  // since the run started
    unsigned request = 0;
    int lut = 0;
    int x = 0, y = 0, width = 0, height = 0;
    int panelWidth = 0, panelHeight = 0;
    const std::vector<uint16_t>* glass = nullptr;  // row-major; valid during the call only
};

// Replays sim/panel-frames.bin in order from a white glass and calls fn after each refresh.
// false and *error when the file is damaged: the frames up to there have been given. A
// missing file holds no frames.
bool ReplayFrames(const std::string& root, const std::function<void(const Frame&)>& fn,
                  std::string* error);

// One write call to the built-in memory.
struct WriteCall {
    unsigned long long call = 0;  // as the power cuts count it
    std::string path;             // the logical path it was made through
    uint64_t at = 0;              // byte position on the memory
    uint64_t length = 0;          // bytes asked
    long long stored = 0;         // bytes stored, -1 for a failing call
    std::string state;            // "ok", "torn", "cut-after", "garbled"
    bool lost = false;            // the volatile cache lost it at the cut
};

// The write calls of sim/writes.bin by run, each run's in call order.
std::map<unsigned long long, std::vector<WriteCall>> ReadWrites(const std::string& root);

// Each run's line of sim/io.log, by run.
std::map<unsigned long long, std::string> ReadAccount(const std::string& root);

// A part of the built-in memory with a purpose.
struct Region {
    std::string id;       // "table", "p1".."p4", a kind's tag, "oem-record", "serial", "version"
    std::string name;     // what it holds, for a person
    uint64_t start = 0;   // bytes from the memory's start
    uint64_t length = 0;  // bytes
    bool inner = false;   // an item inside another region (the info block's, in the OEM one)
};

// The memory's size in bytes (the size file's sector count, or the image's size when that
// file is unusable) and its regions in order of their start: sector 0's partition table and
// the partitions it holds now, the raw regions of the region table, and the info block's
// items. *note tells what was missing (no table, a memory too small for the regions).
std::vector<Region> MemoryLayout(const std::string& root, uint64_t* bytes, std::string* note);

}  // namespace runrec
