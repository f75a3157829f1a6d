// Test helpers: temporary simulated devices and running the built programs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tools/devsim/devsim.h"

class SimDevice {
public:
    // A fresh device in a new temporary folder (removed again by the destructor).
    explicit SimDevice(const DeviceOptions& options = DeviceOptions());
    ~SimDevice();
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    const std::string& root() const { return root_; }
    // Host path of a logical path ("/dev/mmcblk0" -> ROOT/dev/mmcblk0), or of a path
    // relative to the root ("sim/events.log").
    std::string Path(const std::string& path) const;

    // Points this process's simulated platform at the device (UPDATER_SIM_ROOT,
    // UPDATER_SIM_INSTANT=1, plat::Init()).
    void Activate() const;
    // Starts the device again, as devsim boot does before each run: its kernel reads the
    // partition table now in sector 0, and the windows follow it until the next start.
    void Restart() const;

    std::string ReadFile(const std::string& path) const;
    void WriteFile(const std::string& path, const std::string& data) const;
    std::vector<uint8_t> ReadImage(uint64_t offset, size_t length) const;
    void WriteImage(uint64_t offset, const void* data, size_t length) const;
    std::string Events() const;  // sim/events.log
    // Sector 0 with the given (first sector, length) entries of type 0x83, in order from
    // entry 1, and the boot signature.
    void WritePartitionTable(const std::vector<std::pair<uint32_t, uint32_t>>& entries) const;

private:
    std::string root_;
};

struct RunResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs argv[0] with the extra environment entries added, standard input empty.
RunResult RunProgram(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env = {});

// Runs the updater on a device: UPDATER_SIM_ROOT and UPDATER_SIM_INSTANT=1 set.
RunResult RunUpdater(const SimDevice& device, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {});

std::string ReadHostFile(const std::string& path);
void WriteHostFile(const std::string& path, const std::string& data);
// A fresh temporary folder.
std::string MakeTempDir();
