// The volatile cache of the simulated built-in memory (UPDATER_SIM_CACHE=volatile): an undo
// file of the writes not yet durable.
//
// Each write appends the bytes it replaces, then a trailer, so the file can be walked
// back from its end at a power cut. It lives on disk, not in memory: a run writes
// hundreds of MiB and the updater's own memory must stay small.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <iterator>
#include <map>

#include "platform/sim/sim_internal.h"

using namespace simdev;

namespace {

// The logical paths of the built-in memory, for durability: 0 the whole image, 1..4 a
// window. A flush covers the writes made through descriptors of the same logical path.
constexpr int kMemoryPaths = 5;

// The undo file of writes not yet known durable, its length, the records in it, and per
// logical path the last record written through it (plus one, 0: none) and the records before
// its last successful flush.
struct Cache {
    int undoFd = -1;
    uint64_t undoEnd = 0;
    uint64_t records = 0;
    uint64_t lastRecord[kMemoryPaths] = {};
    uint64_t flushedBelow[kMemoryPaths] = {};
};
Cache c;

struct UndoTrailer {
    uint64_t offset;  // bytes into the image
    uint64_t length;
    uint64_t record;  // 0, 1, ... since the file was last emptied
    uint64_t call;    // the write call, as the power cuts count it (for sim/writes.bin)
    uint32_t path;    // 0 the image, 1..4 a window
    uint32_t magic;
};
constexpr uint32_t kUndoMagic = 0x756E646F;
constexpr char kUndoFile[] = "/sim/cache-undo.bin";

// Copies `n` bytes between two files in blocks; false on a short read or write.
bool CopyRange(int from, uint64_t fromAt, int to, uint64_t toAt, uint64_t n) {
    static char block[65536];
    while (n > 0) {
        size_t part = n < sizeof block ? static_cast<size_t>(n) : sizeof block;
        ssize_t r = PreadAll(from, block, part, fromAt);
        if (r < 0) return false;
        // Bytes past the image's end read as nothing: the undo keeps zeros there.
        std::memset(block + r, 0, part - static_cast<size_t>(r));
        if (WriteAll(to, block, part, toAt) != static_cast<ssize_t>(part)) return false;
        fromAt += part;
        toAt += part;
        n -= part;
    }
    return true;
}

// Byte ranges of the image that must not be undone: written later, and kept.
class Kept {
public:
    void Add(uint64_t a, uint64_t b) {
        if (a >= b) return;
        auto it = ranges_.upper_bound(a);
        if (it != ranges_.begin() && std::prev(it)->second >= a) --it;
        while (it != ranges_.end() && it->first <= b) {
            if (it->first < a) a = it->first;
            if (it->second > b) b = it->second;
            it = ranges_.erase(it);
        }
        ranges_[a] = b;
    }
    // Calls fn(a, b) for each part of [a, b) that is not kept.
    template <typename Fn>
    void ForEachGap(uint64_t a, uint64_t b, Fn fn) const {
        auto it = ranges_.upper_bound(a);
        if (it != ranges_.begin() && std::prev(it)->second > a) --it;
        for (; a < b && it != ranges_.end() && it->first < b; ++it) {
            if (it->first > a) fn(a, it->first);
            if (it->second > a) a = it->second;
        }
        if (a < b) fn(a, b);
    }

private:
    std::map<uint64_t, uint64_t> ranges_;
};

}  // namespace

namespace simdev {

void ResetCache() {
    if (c.undoFd >= 0) ::close(c.undoFd);
    c = Cache();
}

void StartCache() {
    if (g.s.volatileCache) {
        char path[PATH_MAX];
        if (Join(path, sizeof path, g.root, kUndoFile)) {
            c.undoFd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        }
    }
}

void RecordUndo(int imageFd, int path, uint64_t at, uint64_t n, uint64_t call) {
    if (c.undoFd < 0) return;
    UndoTrailer tr = {at, n, c.records, call, static_cast<uint32_t>(path), kUndoMagic};
    if (!CopyRange(imageFd, at, c.undoFd, c.undoEnd, n) ||
        WriteAll(c.undoFd, &tr, sizeof tr, c.undoEnd + n) != static_cast<ssize_t>(sizeof tr)) {
        return;
    }
    c.undoEnd += n + sizeof tr;
    c.lastRecord[path] = ++c.records;
}

void LoseVolatileWrites(int imageFd, uint64_t tornAt, uint64_t tornLength) {
    if (c.undoFd < 0) return;
    Kept kept;
    kept.Add(tornAt, tornAt + tornLength);
    bool keptOne = false;
    uint64_t end = c.undoEnd;
    while (end >= sizeof(UndoTrailer)) {
        UndoTrailer tr;
        if (PreadAll(c.undoFd, &tr, sizeof tr, end - sizeof tr) != sizeof tr ||
            tr.magic != kUndoMagic || tr.path >= kMemoryPaths || tr.length > end - sizeof tr) {
            break;
        }
        const uint64_t data = end - sizeof tr - tr.length;
        const bool durable = tr.record < c.flushedBelow[tr.path];
        if (durable || !keptOne) {
            if (!durable) keptOne = true;
            kept.Add(tr.offset, tr.offset + tr.length);
        } else {
            bool lost = false;
            kept.ForEachGap(tr.offset, tr.offset + tr.length, [&](uint64_t a, uint64_t b) {
                CopyRange(c.undoFd, data + (a - tr.offset), imageFd, a, b - a);
                lost = true;
            });
            if (lost) RecordLost(tr.call);
        }
        end = data;
    }
}

void MarkDurable(int path) {
    if (c.undoFd < 0) return;
    for (int p = 0; p < kMemoryPaths; ++p) {
        if (path < 0 || p == path) c.flushedBelow[p] = c.records;
    }
    for (int p = 0; p < kMemoryPaths; ++p) {
        if (c.lastRecord[p] > c.flushedBelow[p]) return;
    }
    // Nothing is left to undo: the file starts afresh.
    if (::ftruncate(c.undoFd, 0) != 0) return;
    c.undoEnd = 0;
    c.records = 0;
    for (int p = 0; p < kMemoryPaths; ++p) c.lastRecord[p] = c.flushedBelow[p] = 0;
}

}  // namespace simdev
