// The account of what each run cost the simulated built-in memory, appended to sim/io.log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/sim/events.h"
#include "platform/sim/sim_internal.h"

using namespace simdev;

namespace {

// What this run did to the memory, appended to sim/io.log when it ends. Only the process
// that started the run writes it: a forked child inherits a copy it must not report.
struct Account {
    pid_t pid = 0;  // 0: no run is being counted
    unsigned long long run = 0;
    unsigned long long written = 0, calls = 0, read = 0, medium = 0, flushes = 0;
    // Erase blocks touched by a write: one bit each, sized from the memory at the first
    // write (4 Mi bits, 512 KiB, for the largest memory a sector count can describe).
    uint64_t* touched = nullptr;
    uint64_t blocks = 0;
    unsigned long long touchedCount = 0;
};
Account runCost;

}  // namespace

namespace simdev {

void CountRead(uint64_t n, bool medium) {
    runCost.read += n;
    if (medium) runCost.medium += n;
}

void CountWriteCall() {
    ++runCost.calls;
}

void CountFlush() {
    ++runCost.flushes;
}

void CountWrite(int imageFd, uint64_t at, ssize_t n) {
    if (n <= 0) return;
    runCost.written += static_cast<uint64_t>(n);
    if (runCost.touched == nullptr) {
        struct stat st;
        if (::fstat(imageFd, &st) != 0) return;
        runCost.blocks =
            (static_cast<uint64_t>(st.st_size) + simev::kEraseBlock - 1) / simev::kEraseBlock;
        // calloc: the pages of blocks never written are never touched.
        runCost.touched = static_cast<uint64_t*>(std::calloc((runCost.blocks + 63) / 64, 8));
        if (runCost.touched == nullptr) return;
    }
    const uint64_t last = (at + static_cast<uint64_t>(n) - 1) / simev::kEraseBlock;
    for (uint64_t b = at / simev::kEraseBlock; b <= last && b < runCost.blocks; ++b) {
        const uint64_t bit = uint64_t(1) << (b % 64);
        if (runCost.touched[b / 64] & bit) continue;
        runCost.touched[b / 64] |= bit;
        ++runCost.touchedCount;
    }
}

void StartAccount() {
    std::free(runCost.touched);
    runCost = Account();
    // The run's number: one more than the runs started on this device before it, kept in
    // sim/runs (io.log's lines would miss a run killed by anything but a power cut).
    char path[PATH_MAX];
    if (!Join(path, sizeof path, g.root, kRunsFile)) return;
    int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char text[24] = {};
    ssize_t n = PreadAll(fd, text, sizeof text - 1, 0);
    unsigned long long before = n > 0 ? std::strtoull(text, nullptr, 10) : 0;
    int len = std::snprintf(text, sizeof text, "%llu\n", before + 1);
    if (WriteAll(fd, text, static_cast<size_t>(len), 0) == len && ::ftruncate(fd, len) == 0) {
        runCost.run = before + 1;
        runCost.pid = ::getpid();
        StartRecords(runCost.run);
    }
    ::close(fd);
    static bool atExit = false;
    if (!atExit) atExit = std::atexit(EndAccount) == 0;
}

void EndAccount() {
    if (runCost.pid == 0 || runCost.pid != ::getpid()) return;
    EndRecords();
    AppendLine(simev::kIoLog, simev::kAccountFormat, runCost.run, runCost.written, runCost.calls,
               runCost.touchedCount, runCost.read, runCost.medium, runCost.flushes);
    runCost.pid = 0;
}

}  // namespace simdev
