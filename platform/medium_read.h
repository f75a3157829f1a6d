// Reads that bypass the kernel's cache, so a verification sees what the medium holds.
//
// Shared by the board and by the simulator's UPDATER_SIM_MEDIUM=direct (which reads its
// disk image this way, so the host can measure an honest path). Not thread-safe: one
// bounce buffer of fixed size serves every call.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace medium {

// Reads and buffers are aligned to this many bytes for O_DIRECT (the largest logical
// block size in use; the board's memory has 512).
constexpr size_t kAlign = plat::kMediumAlign;

// A read-only descriptor of the file at `path` opened with O_DIRECT, or -1 where that is
// refused (a file system without O_DIRECT, such as tmpfs): the caller then uses fd alone.
int OpenDirect(const char* path);

// Reads what the medium holds at `offset`, as pread does (fewer bytes only at the end).
// With directFd >= 0 the read goes through it: straight into buf when buf, offset and
// count are aligned, else through an aligned bounce buffer that covers an aligned
// superset of the range. Without one (or where the direct read is refused), fd's cached
// pages of the range are written back and dropped first, and fd is read.
ssize_t Read(int directFd, int fd, void* buf, size_t count, int64_t offset);

// Writes back and drops fd's cached pages of the range, rounded out to whole pages (the
// kernel drops nothing of a page the range covers only in part).
void DropCached(int fd, int64_t offset, size_t count);

}  // namespace medium
