// The simulated device behind the platform seam (simulator build only).
//
// Tools and tests use these to find the files of the simulated device that the
// platform calls reach; the updater's modules never include this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

// Host folder of the simulated device: the absolute UPDATER_SIM_ROOT of the last
// successful plat::Init(), or "" before it (then logical device paths do not exist).
const char* Root();

// True for a logical device path: one that begins with "/dev/", "/sys/" or
// "/mnt/updatesd" followed by "/" or the end.
bool IsLogicalPath(const char* path);

// The host path a path is opened at: ROOT + path for a logical path, the path
// unchanged otherwise. Fills out (size bytes) and returns true; false when the result
// does not fit, or for a logical path while no root is set.
bool MapPath(const char* path, char* out, size_t size);
std::string MapPath(const std::string& path);  // "" where the above fails

// A command text with every logical path in it prefixed by ROOT (a logical path counts
// where it starts the text or follows a blank, a tab, ', ", = or >). Returns the length
// of the whole result and fills out as snprintf does.
size_t MapCommand(const char* text, char* out, size_t size);
std::string MapCommand(const std::string& text);

// Appends one line (the line end is added) to ROOT/sim/events.log; nothing without a root.
void AppendEvent(const char* line);

// Write calls to the disk image and its partition windows since plat::Init().
uint64_t WriteCount();

// The simulated device in root starts: its kernel reads the partition table in sector 0,
// and the partition windows and sysfs files of every run until the next start (or a
// re-read that succeeds) follow that table. devsim boot calls it before each run; false
// when there is no memory to read (then nothing is known, as for a device never started).
bool StartDevice(const std::string& root);
// The table the kernel of the device in root last read (sector 0 as it was then); false
// when the device has not started yet.
bool KernelView(const std::string& root, uint8_t sector[512]);

}  // namespace sim
