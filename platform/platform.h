// The seam between the updater's modules and the board.
//
// Every module reaches devices, files, the shell and the clock only through these
// calls. The device build maps them onto the plain system calls; the simulator build
// (UPDATER_PLATFORM=sim) redirects them into a simulated device folder, see
// docs/simulator.md. Paths given here are always logical device paths
// ("/dev/mmcblk0", "/sys/...", "/mnt/updatesd/...") or ordinary host paths.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace plat {

// Sets the platform up; call once at program start, before any other call.
// Returns 0, or prints a one-line error to stderr and returns 2 (the exit status to use).
int Init();

// Files and devices.
[[nodiscard]] int Open(const char* path, int flags, mode_t mode = 0);
[[nodiscard]] ssize_t Read(int fd, void* buf, size_t count);
[[nodiscard]] ssize_t Write(int fd, const void* buf, size_t count);
// Reads at a position of its own (as pread): the descriptor's position does not move.
[[nodiscard]] ssize_t ReadAt(int fd, void* buf, size_t count, int64_t offset);
[[nodiscard]] int64_t Seek(int fd, int64_t offset, int whence);
// Makes what was written through this descriptor durable on the medium (the board:
// fdatasync). 0, or -1 when the device reports a write-back error.
[[nodiscard]] int Flush(int fd);
// Reads what the medium itself holds at a position (as ReadAt, the descriptor's position
// does not move), never what the kernel's cache holds. Used to verify written images.
[[nodiscard]] ssize_t ReadMedium(int fd, void* buf, size_t count, int64_t offset);
// A buffer, position and count aligned to this many bytes lets ReadMedium read straight
// into the buffer; anything else goes through a bounce buffer of the platform's.
constexpr size_t kMediumAlign = 4096;
int Close(int fd);
bool Exists(const char* path);
FILE* FOpen(const char* path, const char* mode);

// The partition-table re-read request of a block device (BLKRRPART).
constexpr unsigned long kBlkRrPart = 0x125F;

// Device-control requests (framebuffer requests, the partition-table re-read).
// IoctlArg passes a plain integer argument, IoctlPtr the address of a record.
int IoctlArg(int fd, unsigned long request, long arg);
int IoctlPtr(int fd, unsigned long request, void* arg);

// A shared read-write mapping of a device from offset 0; nullptr on failure.
void* MapShared(int fd, size_t length);
int Unmap(void* addr, size_t length);

// Runs a command line through the system shell. Result as system(3): the wait
// status, or -1 when no shell could be run. Standard output is flushed first so
// the console keeps its order.
int System(const char* command);

// Flushes the file-system buffers.
void Sync();

// Waits the given number of seconds.
void Wait(unsigned seconds);

// How the run ended: its result code (1, a negative failure, or one of the stops) and the
// step it was in ("start", "storage", "package", a kind's tag, "versions", "end"). Called
// once, at the run's one way out. The simulated device records it (sim/events.log) for the
// tools; the board keeps nothing.
void RecordEnd(int code, const char* step);
// An image of kind `tag` is about to be written into its region ("begin"), or is there, read
// back from the memory itself ("done"). Recorded by the simulated device only: an image begun
// and not done is unfinished, part old and part new.
void RecordImage(const char* tag, const char* state);

}  // namespace plat
