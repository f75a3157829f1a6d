// The simulated device: the platform seam redirected into a sim root folder.
//
// Logical device paths open files under ROOT; the built-in memory is a disk image
// whose partitions are windows onto it; the framebuffer driver keeps a "glass" file
// of what the panel shows; commands run through /bin/sh with the device's stand-ins
// first on PATH. Everything the device does is recorded in ROOT/sim/events.log.
// See docs/simulator.md for the contract that tests and tools rely on.
#include <fcntl.h>
#include <linux/fb.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <new>

#include "platform/fb.h"
#include "platform/partition_table.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/sim/events.h"
#include "platform/sim/sim.h"

extern char** environ;

namespace {

constexpr uint64_t kSector = 512;
constexpr char kImagePath[] = UPD_BUILTIN_MEMORY;
constexpr char kEventsLog[] = "/sim/events.log";
constexpr char kFbLog[] = "/sim/fb0.log";
constexpr char kGlass[] = "/sim/panel.raw";
constexpr char kShellPath[] = "/usr/local/bin:/usr/bin:/bin";

// What the environment asked of the simulated device (see kSettings below).
struct Settings {
    bool instant = false;
    uint64_t powerCut = 0;       // 0: no torn write
    uint64_t powerCutAfter = 0;  // 0: no cut after a write
    bool hasBadSector = false;
    uint64_t badSector = 0;
    bool hasLostWrite = false;
    uint64_t lostWrite = 0;
    bool flushFail = false;
    bool rrpartFail = false;
    bool volatileCache = false;
};

// The logical paths of the built-in memory, for durability: 0 the whole image, 1..4 a
// window. A flush covers the writes made through descriptors of the same logical path.
constexpr int kMemoryPaths = 5;

struct State {
    bool active = false;
    char root[PATH_MAX] = "";
    Settings s;
    uint64_t writes = 0;
    // UPDATER_SIM_LOST_WRITE: the sector as this process wrote it (what ordinary reads
    // see) and as the memory keeps it, taken at the first write that touches it.
    bool lostTouched = false;
    uint8_t lostCache[512] = {};
    uint8_t lostMedium[512] = {};
    // UPDATER_SIM_RRPART_FAIL: sector 0 as it was when the process started.
    bool bootTableRead = false;
    uint8_t bootTable[512] = {};
    // UPDATER_SIM_CACHE=volatile: the undo file of writes not yet known durable, its
    // length, the records in it, and per logical path the last record written through it
    // (plus one, 0: none) and the records before its last successful flush.
    int undoFd = -1;
    uint64_t undoEnd = 0;
    uint64_t records = 0;
    uint64_t lastRecord[kMemoryPaths] = {};
    uint64_t flushedBelow[kMemoryPaths] = {};
};
State g;

// What an open descriptor stands for. Plain files are not tracked.
enum class Kind { kImage, kWindow, kFramebuffer };

struct Tracked {
    int fd = -1;
    Kind kind = Kind::kImage;
    uint64_t start = 0;   // bytes into the image
    uint64_t length = 0;  // bytes
    uint64_t pos = 0;     // bytes into the window
    int window = 0;       // 1..4 for a partition window, 0 for the whole image
    // Framebuffer: the panel size as the screen information last reported it (0: not
    // read yet), so refreshes need not read sysfs again.
    int panelWidth = 0;
    int panelHeight = 0;
};
constexpr int kMaxTracked = 64;
Tracked g_fds[kMaxTracked];

Tracked* Find(int fd) {
    if (fd < 0) return nullptr;
    for (Tracked& t : g_fds) {
        if (t.fd == fd) return &t;
    }
    return nullptr;
}

// A descriptor number the kernel hands out again was closed behind the seam's back:
// whatever was tracked under it is gone.
void Forget(int fd) {
    for (Tracked& t : g_fds) {
        if (t.fd == fd) t = Tracked();
    }
}

bool Track(const Tracked& entry) {
    Forget(entry.fd);
    for (Tracked& t : g_fds) {
        if (t.fd < 0) {
            t = entry;
            return true;
        }
    }
    return false;
}

bool StartsWith(const char* s, const char* prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// A character that may continue a file name, so "/mnt/updatesdX" is not the medium.
bool NameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '+' || c == '-';
}

// Whether a logical path ("/dev/", "/sys/", "/mnt/updatesd") begins at s.
bool LogicalAt(const char* s, bool inCommand) {
    if (StartsWith(s, "/dev/") || StartsWith(s, "/sys/")) return true;
    if (!StartsWith(s, UPD_UPDATE_MEDIUM)) return false;
    char next = s[sizeof(UPD_UPDATE_MEDIUM) - 1];
    if (next == '\0' || next == '/') return true;
    return inCommand && !NameChar(next);
}

bool Join(char* out, size_t size, const char* a, const char* b) {
    int n = std::snprintf(out, size, "%s%s", a, b);
    return n >= 0 && static_cast<size_t>(n) < size;
}

// One line appended to a log file under ROOT, in a single write so lines never mix.
void AppendLine(const char* log, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void AppendLine(const char* log, const char* fmt, ...) {
    if (!g.active) return;
    char path[PATH_MAX];
    if (!Join(path, sizeof path, g.root, log)) return;
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0) {
        va_end(ap2);
        return;
    }
    char* line = new (std::nothrow) char[n + 2];
    if (line == nullptr) {
        va_end(ap2);
        return;
    }
    std::vsnprintf(line, n + 1, fmt, ap2);
    va_end(ap2);
    line[n] = '\n';
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t w = ::write(fd, line, n + 1);
        (void)w;
        ::close(fd);
    }
    delete[] line;
}

bool RootCharsOk(const char* root) {
    for (const char* p = root; *p; ++p) {
        if (!NameChar(*p) && *p != '/') return false;
    }
    return true;
}

// ---- The built-in memory ------------------------------------------------------------

// Bytes of sector `sector` that fall into [at, at + n): their offsets into the range and
// into the sector. false when the range does not touch the sector.
bool Overlap(uint64_t sector, uint64_t at, uint64_t n, uint64_t* inRange, uint64_t* inSector,
             uint64_t* len) {
    const uint64_t s0 = sector * kSector, s1 = s0 + kSector;
    const uint64_t a = at > s0 ? at : s0, b = at + n < s1 ? at + n : s1;
    if (a >= b) return false;
    *inRange = a - at;
    *inSector = a - s0;
    *len = b - a;
    return true;
}

// Whole positional reads of the image file; fewer bytes only at its end.
ssize_t PreadAll(int fd, void* buf, size_t count, uint64_t at) {
    char* p = static_cast<char*>(buf);
    size_t done = 0;
    while (done < count) {
        ssize_t r = ::pread(fd, p + done, count - done, static_cast<off_t>(at + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            if (done == 0) return -1;
            break;
        }
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

// What an ordinary read sees on top of the memory: the lost sector as this process wrote it.
void OverlayCache(char* p, uint64_t at, uint64_t n) {
    uint64_t inRange, inSector, len;
    if (g.lostTouched && Overlap(g.s.lostWrite, at, n, &inRange, &inSector, &len)) {
        std::memcpy(p + inRange, g.lostCache + inSector, len);
    }
}

// A failing memory: the sector's first byte comes back with its lowest bit inverted.
void ApplyBadSector(char* p, uint64_t at, uint64_t n) {
    if (!g.s.hasBadSector) return;
    uint64_t bad = g.s.badSector * kSector;
    if (bad >= at && bad < at + n) p[bad - at] ^= 1;
}

// Sector 0 as the kernel last read it: the table at the start of the process when the
// re-read fails, else what the process sees in sector 0 now.
bool TableSector(int imageFd, uint8_t* sector) {
    if (g.s.rrpartFail) {
        if (!g.bootTableRead) return false;
        std::memcpy(sector, g.bootTable, kSector);
        return true;
    }
    if (PreadAll(imageFd, sector, kSector, 0) != static_cast<ssize_t>(kSector)) return false;
    OverlayCache(reinterpret_cast<char*>(sector), 0, kSector);
    return true;
}

// The partition-table entry k (1..4) of the image in sector 0, in bytes.
// false when sector 0 has no boot signature or the entry is empty or lies outside.
bool WindowOf(int imageFd, uint64_t imageSize, int k, uint64_t* start, uint64_t* length) {
    ptable::MbrSector mbr;
    if (!TableSector(imageFd, reinterpret_cast<uint8_t*>(&mbr)) || !ptable::HasSignature(mbr)) {
        return false;
    }
    const ptable::PartitionEntry& e = mbr.entries[k - 1];
    uint64_t first = uint64_t(e.firstSector.u32()) * kSector;
    uint64_t count = uint64_t(e.sectorCount.u32()) * kSector;
    if (count == 0 || first >= imageSize) return false;
    // As the kernel does, a partition that reaches past the end is cut at the end.
    if (count > imageSize - first) count = imageSize - first;
    *start = first;
    *length = count;
    return true;
}

// 1..4 for "/dev/mmcblk0p1".."/dev/mmcblk0p4", else 0.
int WindowNumber(const char* path) {
    size_t n = sizeof(kImagePath) - 1;
    if (std::strncmp(path, kImagePath, n) != 0 || path[n] != 'p') return 0;
    char k = path[n + 1];
    if (k < '1' || k > '4' || path[n + 2] != '\0') return 0;
    return k - '0';
}

// The simulator never works on a real block device, whatever a path points at.
int RefuseBlockDevice(int fd) {
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

// Opens the disk image (or one of its windows) and tracks the descriptor.
int OpenImage(const char* host, int flags, int window) {
    int fd = RefuseBlockDevice(::open(host, flags & ~(O_CREAT | O_TRUNC | O_EXCL | O_APPEND)));
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    Tracked t;
    t.fd = fd;
    t.kind = window ? Kind::kWindow : Kind::kImage;
    t.window = window;
    t.length = static_cast<uint64_t>(st.st_size);
    if (window && !WindowOf(fd, t.length, window, &t.start, &t.length)) {
        ::close(fd);
        errno = ENOENT;
        return -1;
    }
    if (!Track(t)) {
        ::close(fd);
        errno = EMFILE;
        return -1;
    }
    return fd;
}

ssize_t WriteAll(int fd, const void* buf, size_t count, uint64_t offset) {
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < count) {
        ssize_t w = ::pwrite(fd, p + done, count - done, static_cast<off_t>(offset + done));
        if (w < 0) {
            if (errno == EINTR) continue;
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        if (w == 0) break;
        done += static_cast<size_t>(w);
    }
    return static_cast<ssize_t>(done);
}

// Reads the window at its own position `pos`; moves nothing. An ordinary read sees the
// cache (what this process wrote), a medium read what the memory holds; both see a bad
// sector.
ssize_t ReadImageAt(const Tracked* t, void* buf, size_t count, uint64_t pos, bool medium) {
    if (pos >= t->length) return 0;
    uint64_t n = t->length - pos;
    if (n > count) n = count;
    const uint64_t at = t->start + pos;
    char* p = static_cast<char*>(buf);
    ssize_t done = PreadAll(t->fd, p, n, at);
    if (done <= 0) return done;
    if (!medium) OverlayCache(p, at, static_cast<uint64_t>(done));
    ApplyBadSector(p, at, static_cast<uint64_t>(done));
    return done;
}

ssize_t ReadImage(Tracked* t, void* buf, size_t count) {
    ssize_t done = ReadImageAt(t, buf, count, t->pos, false);
    if (done > 0) t->pos += static_cast<uint64_t>(done);
    return done;
}

// ---- The volatile cache: an undo file of the writes not yet durable -------------------
//
// Each write appends the bytes it replaces, then a trailer, so the file can be walked
// back from its end at a power cut. It lives on disk, not in memory: a run writes
// hundreds of MiB and the updater's own memory must stay small.

struct UndoTrailer {
    uint64_t offset;  // bytes into the image
    uint64_t length;
    uint64_t record;  // 0, 1, ... since the file was last emptied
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

// Notes what a write through logical path `path` is about to replace.
void RecordUndo(int imageFd, int path, uint64_t at, uint64_t n) {
    if (g.undoFd < 0) return;
    UndoTrailer tr = {at, n, g.records, static_cast<uint32_t>(path), kUndoMagic};
    if (!CopyRange(imageFd, at, g.undoFd, g.undoEnd, n) ||
        WriteAll(g.undoFd, &tr, sizeof tr, g.undoEnd + n) != static_cast<ssize_t>(sizeof tr)) {
        return;
    }
    g.undoEnd += n + sizeof tr;
    g.lastRecord[path] = ++g.records;
}

// A successful flush of `path` (or, with path < 0, a sync) made its writes durable.
void MarkDurable(int path) {
    if (g.undoFd < 0) return;
    for (int p = 0; p < kMemoryPaths; ++p) {
        if (path < 0 || p == path) g.flushedBelow[p] = g.records;
    }
    for (int p = 0; p < kMemoryPaths; ++p) {
        if (g.lastRecord[p] > g.flushedBelow[p]) return;
    }
    // Nothing is left to undo: the file starts afresh.
    if (::ftruncate(g.undoFd, 0) != 0) return;
    g.undoEnd = 0;
    g.records = 0;
    for (int p = 0; p < kMemoryPaths; ++p) g.lastRecord[p] = g.flushedBelow[p] = 0;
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

// At a power cut in the volatile model: every write that was not yet durable is undone,
// except the most recent of them, which reached the memory whole. A torn write keeps
// the part it stored. Newer durable writes are never undone by an older one's bytes.
void LoseVolatileWrites(int imageFd, uint64_t tornAt, uint64_t tornLength) {
    if (g.undoFd < 0) return;
    Kept kept;
    kept.Add(tornAt, tornAt + tornLength);
    bool keptOne = false;
    uint64_t end = g.undoEnd;
    while (end >= sizeof(UndoTrailer)) {
        UndoTrailer tr;
        if (PreadAll(g.undoFd, &tr, sizeof tr, end - sizeof tr) != sizeof tr ||
            tr.magic != kUndoMagic || tr.path >= kMemoryPaths || tr.length > end - sizeof tr) {
            break;
        }
        const uint64_t data = end - sizeof tr - tr.length;
        const bool durable = tr.record < g.flushedBelow[tr.path];
        if (durable || !keptOne) {
            if (!durable) keptOne = true;
            kept.Add(tr.offset, tr.offset + tr.length);
        } else {
            kept.ForEachGap(tr.offset, tr.offset + tr.length, [&](uint64_t a, uint64_t b) {
                CopyRange(g.undoFd, data + (a - tr.offset), imageFd, a, b - a);
            });
        }
        end = data;
    }
}

// The power goes: what the cache model loses is lost, and the process ends at once.
[[noreturn]] void PowerDown(int imageFd, uint64_t tornAt, uint64_t tornLength) {
    LoseVolatileWrites(imageFd, tornAt, tornLength);
    std::fflush(stdout);
    ::raise(SIGKILL);
    ::_exit(137);
}

// Stores a write of n bytes at image offset `at`. The lost sector keeps its old bytes
// in the image; this process sees what it wrote there.
ssize_t StoreWrite(const Tracked* t, const void* buf, uint64_t n, uint64_t at, bool record) {
    uint64_t inRange = 0, inSector = 0, len = 0;
    const bool lost = g.s.hasLostWrite && Overlap(g.s.lostWrite, at, n, &inRange, &inSector, &len);
    if (lost && !g.lostTouched) {
        std::memset(g.lostMedium, 0, kSector);
        if (PreadAll(t->fd, g.lostMedium, kSector, g.s.lostWrite * kSector) < 0) return -1;
        std::memcpy(g.lostCache, g.lostMedium, kSector);
        g.lostTouched = true;
    }
    if (record && n > 0) RecordUndo(t->fd, t->window, at, n);
    ssize_t w = WriteAll(t->fd, buf, static_cast<size_t>(n), at);
    if (lost) {
        if (w > 0 && static_cast<uint64_t>(w) > inRange) {
            uint64_t stored = static_cast<uint64_t>(w) - inRange;
            std::memcpy(g.lostCache + inSector, static_cast<const char*>(buf) + inRange,
                        stored < len ? stored : len);
        }
        WriteAll(t->fd, g.lostMedium + inSector, static_cast<size_t>(len), at + inRange);
    }
    return w;
}

// Every write call counts for the power cuts, an empty or failing one too.
ssize_t WriteImage(Tracked* t, const void* buf, size_t count) {
    const uint64_t k = ++g.writes;
    uint64_t n = 0;
    if (t->pos < t->length) {
        n = t->length - t->pos;
        if (n > count) n = count;
    }
    const uint64_t at = t->start + t->pos;
    if (k == g.s.powerCut) {
        AppendLine(kEventsLog, simev::kPowerCutAtFormat, static_cast<unsigned long long>(k));
        const uint64_t half = (n / 2) / kSector * kSector;
        ssize_t w = half > 0 ? StoreWrite(t, buf, half, at, false) : 0;
        PowerDown(t->fd, at, w > 0 ? static_cast<uint64_t>(w) : 0);
    }
    ssize_t w = 0;
    if (count > 0 && n == 0) {
        errno = ENOSPC;
        w = -1;
    } else if (n > 0) {
        w = StoreWrite(t, buf, n, at, true);
    }
    if (w > 0) t->pos += static_cast<uint64_t>(w);
    if (k == g.s.powerCutAfter) {
        AppendLine(kEventsLog, simev::kPowerCutAfterFormat, static_cast<unsigned long long>(k));
        PowerDown(t->fd, 0, 0);
    }
    return w;
}

// ---- Settings: every variable the simulator reads, its parser and where it acts -------

// Parses a whole decimal number; false for anything else.
bool ParseNumber(const char* text, uint64_t* out) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

bool ParseCount(const char* text, uint64_t* out) {
    return ParseNumber(text, out) && *out != 0;
}

bool ParseFlag(const char* text, bool* out) {
    if (std::strcmp(text, "0") != 0 && std::strcmp(text, "1") != 0) return false;
    *out = text[0] == '1';
    return true;
}

struct Setting {
    const char* name;
    const char* expected;  // the error's "must be ..." text
    bool (*parse)(const char* text, Settings* s);
    const char* actsOn;  // where it acts (documentation)
};

// An empty value counts as unset. A value the parser refuses stops the start (status 2).
const Setting kSettings[] = {
    {"UPDATER_SIM_INSTANT", "0 or 1",
     [](const char* v, Settings* s) { return ParseFlag(v, &s->instant); }, "shell: waits"},
    {"UPDATER_SIM_POWER_CUT", "a write count of 1 or more",
     [](const char* v, Settings* s) { return ParseCount(v, &s->powerCut); }, "memory: writes"},
    {"UPDATER_SIM_POWER_CUT_AFTER", "a write count of 1 or more",
     [](const char* v, Settings* s) { return ParseCount(v, &s->powerCutAfter); }, "memory: writes"},
    {"UPDATER_SIM_BAD_SECTOR", "a sector number",
     [](const char* v, Settings* s) { return s->hasBadSector = ParseNumber(v, &s->badSector); },
     "memory: ordinary and medium reads"},
    {"UPDATER_SIM_LOST_WRITE", "a sector number",
     [](const char* v, Settings* s) { return s->hasLostWrite = ParseNumber(v, &s->lostWrite); },
     "memory: writes, ordinary reads"},
    {"UPDATER_SIM_FLUSH_FAIL", "0 or 1",
     [](const char* v, Settings* s) { return ParseFlag(v, &s->flushFail); }, "memory: flushes"},
    {"UPDATER_SIM_RRPART_FAIL", "0 or 1",
     [](const char* v, Settings* s) { return ParseFlag(v, &s->rrpartFail); },
     "memory: table re-read, windows"},
    {"UPDATER_SIM_CACHE", "durable or volatile",
     [](const char* v, Settings* s) {
         s->volatileCache = std::strcmp(v, "volatile") == 0;
         return s->volatileCache || std::strcmp(v, "durable") == 0;
     },
     "memory: power cuts"},
};

// Reads every setting; false (after a one-line error) at the first bad value.
bool ReadSettings(Settings* s) {
    *s = Settings();
    for (const Setting& v : kSettings) {
        const char* text = std::getenv(v.name);
        if (text == nullptr || *text == '\0') continue;
        if (!v.parse(text, s)) {
            std::fprintf(stderr, "updater: %s must be %s, not '%s' (simulator build)\n", v.name,
                         v.expected, text);
            return false;
        }
    }
    return true;
}

// What the memory needs before the first call: the table the kernel read at start, the
// empty undo file.
void StartMemory() {
    if (g.s.rrpartFail) {
        char image[PATH_MAX];
        int fd = -1;
        if (Join(image, sizeof image, g.root, kImagePath)) {
            fd = RefuseBlockDevice(::open(image, O_RDONLY | O_CLOEXEC));
        }
        g.bootTableRead =
            fd >= 0 && PreadAll(fd, g.bootTable, kSector, 0) == static_cast<ssize_t>(kSector);
        if (fd >= 0) ::close(fd);
    }
    if (g.s.volatileCache) {
        char path[PATH_MAX];
        if (Join(path, sizeof path, g.root, kUndoFile)) {
            g.undoFd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        }
    }
}

// ---- The e-paper driver ----------------------------------------------------------

bool ReadHostText(const char* logical, char* out, size_t size) {
    char path[PATH_MAX];
    if (!sim::MapPath(logical, path, sizeof path)) return false;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = ::read(fd, out, size - 1);
    ::close(fd);
    if (n <= 0) return false;
    out[n] = '\0';
    return true;
}

// Panel size as the driver reports it: "W,H\n".
bool PanelSize(int* width, int* height) {
    char text[64];
    if (!ReadHostText(paths::kFbVirtualSize, text, sizeof text)) return false;
    char* end = nullptr;
    long w = std::strtol(text, &end, 10);
    if (end == text || *end != ',') return false;
    char* h0 = end + 1;
    long h = std::strtol(h0, &end, 10);
    if (end == h0 || (*end != '\0' && *end != '\n')) return false;
    if (w < 1 || h < 1 || w > 65535 || h > 65535) return false;
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return true;
}

bool PanelDepth(int* bpp) {
    char text[32];
    if (!ReadHostText(paths::kFbBitsPerPixel, text, sizeof text)) return false;
    char* end = nullptr;
    long b = std::strtol(text, &end, 10);
    if (end == text || (*end != '\0' && *end != '\n') || b < 1 || b > 64) return false;
    *bpp = static_cast<int>(b);
    return true;
}

// The screen information; a successful one notes the panel size for the refreshes.
int ScreenInfo(Tracked* t, void* arg) {
    int w = 0, h = 0, bpp = 0;
    if (arg == nullptr) {
        errno = EFAULT;
        return -1;
    }
    t->panelWidth = t->panelHeight = 0;
    if (!PanelSize(&w, &h) || !PanelDepth(&bpp)) {
        errno = EINVAL;
        return -1;
    }
    t->panelWidth = w;
    t->panelHeight = h;
    fb_var_screeninfo info;
    std::memset(&info, 0, sizeof info);
    info.xres = info.xres_virtual = static_cast<uint32_t>(w);
    info.yres = info.yres_virtual = static_cast<uint32_t>(h);
    info.bits_per_pixel = static_cast<uint32_t>(bpp);
    std::memcpy(arg, &info, sizeof info);
    return 0;
}

// The panel size for a refresh: as noted, or read now when no screen information was.
bool RefreshPanelSize(Tracked* t, int* width, int* height) {
    if (t->panelWidth == 0 && !PanelSize(&t->panelWidth, &t->panelHeight)) {
        t->panelWidth = t->panelHeight = 0;
        return false;
    }
    *width = t->panelWidth;
    *height = t->panelHeight;
    return true;
}

// The glass file, of exactly width x height 16-bit pixels (made white when it is not).
// Opened per refresh and closed again: the driver holds no descriptor of its own while
// the panel is open.
int OpenGlass(int width, int height) {
    char path[PATH_MAX];
    if (!Join(path, sizeof path, g.root, kGlass)) return -1;
    int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    struct stat st;
    uint64_t want = uint64_t(width) * uint64_t(height) * 2;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return -1;
    }
    if (static_cast<uint64_t>(st.st_size) != want) {
        if (::ftruncate(fd, 0) != 0) {
            ::close(fd);
            return -1;
        }
        uint8_t white[65536];
        std::memset(white, 0xFF, sizeof white);
        for (uint64_t at = 0; at < want; at += sizeof white) {
            uint64_t n = want - at < sizeof white ? want - at : sizeof white;
            if (WriteAll(fd, white, n, at) != static_cast<ssize_t>(n)) {
                ::close(fd);
                return -1;
            }
        }
    }
    return fd;
}

// Pixel rows go from pixel memory to the glass in blocks of about this many bytes (at
// least one row each): a few large transfers instead of two per row.
constexpr uint64_t kRefreshBlock = 65536;

// Whole reads from a position; false when fewer bytes came.
bool ReadFull(int fd, uint8_t* buf, size_t count, uint64_t at, size_t* got) {
    size_t done = 0;
    while (done < count) {
        ssize_t r = ::pread(fd, buf + done, count - done, static_cast<off_t>(at + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<size_t>(r);
    }
    *got = done;
    return done == count;
}

// One row of the rectangle as the glass shows it; du turns it black and white.
void PutRow(uint8_t* glass, const uint8_t* pixels, size_t bytes, bool du) {
    if (du) {
        for (size_t i = 0; i < bytes; i += 2) {
            uint8_t v = (pixels[i + 1] & 0x80) ? 0xFF : 0x00;
            glass[i] = glass[i + 1] = v;
        }
    } else if (glass != pixels) {
        std::memcpy(glass, pixels, bytes);
    }
}

// Copies a rectangle of pixel memory onto the glass; du turns it black and white.
// Rows are taken in blocks: one read of the pixel memory that covers the block's rows,
// and one write of the same span to the glass. A rectangle narrower than the panel
// first reads the glass's span, so the pixels beside the rectangle stay as they were.
int Refresh(Tracked* t, int64_t x, int64_t y, int64_t w, int64_t h, bool whole, bool du) {
    int width = 0, height = 0;
    if (!RefreshPanelSize(t, &width, &height)) {
        errno = EINVAL;
        return -1;
    }
    if (whole) {
        x = 0;
        y = 0;
        w = width;
        h = height;
    }
    if (x < 0 || y < 0 || w < 1 || h < 1 || x + w > width || y + h > height) {
        errno = EINVAL;
        return -1;
    }
    int glass = OpenGlass(width, height);
    if (glass < 0) {
        errno = EIO;
        return -1;
    }
    const uint64_t stride = uint64_t(width) * 2;
    const size_t rowBytes = static_cast<size_t>(w) * 2;
    const bool fullRows = w == width;  // the block's rows are one run of bytes
    uint64_t rowsPerBlock = kRefreshBlock / stride;
    if (rowsPerBlock < 1) rowsPerBlock = 1;
    if (rowsPerBlock > uint64_t(h)) rowsPerBlock = uint64_t(h);
    const size_t spanMax = static_cast<size_t>((rowsPerBlock - 1) * stride + rowBytes);
    uint8_t* pixels = new (std::nothrow) uint8_t[spanMax];
    uint8_t* onGlass = fullRows ? pixels : new (std::nothrow) uint8_t[spanMax];
    int result = 0;
    int error = 0;
    if (pixels == nullptr || onGlass == nullptr) {
        error = ENOMEM;
        result = -1;
    }
    for (int64_t r = y; result == 0 && r < y + h;) {
        uint64_t rows = uint64_t(y + h - r);
        if (rows > rowsPerBlock) rows = rowsPerBlock;
        const uint64_t at = (uint64_t(r) * uint64_t(width) + uint64_t(x)) * 2;
        const size_t span = static_cast<size_t>((rows - 1) * stride + rowBytes);
        size_t got = 0;
        // Pixel memory missing at the end of a short file reads as paper.
        ReadFull(t->fd, pixels, span, at, &got);
        std::memset(pixels + got, 0xFF, span - got);
        if (!fullRows && !ReadFull(glass, onGlass, span, at, &got)) {
            error = EIO;
            result = -1;
            break;
        }
        for (uint64_t i = 0; i < rows; ++i) {
            PutRow(onGlass + i * stride, pixels + i * stride, rowBytes, du);
        }
        if (WriteAll(glass, onGlass, span, at) != static_cast<ssize_t>(span)) {
            error = EIO;
            result = -1;
            break;
        }
        r += static_cast<int64_t>(rows);
    }
    if (onGlass != pixels) delete[] onGlass;
    delete[] pixels;
    ::close(glass);
    if (result != 0) errno = error;
    return result;
}

int FbArg(Tracked* t, unsigned long request, long arg) {
    int r = 0;
    switch (request) {
        case fbreq::kOpenTime:
        case fbreq::kAutoLutOn:
        case fbreq::kAutoLutOff:
            break;
        case fbreq::kFullRefresh:
            r = Refresh(t, 0, 0, 0, 0, true, false);
            break;
        default:
            errno = ENOTTY;
            r = -1;
            break;
    }
    int e = errno;
    AppendLine(kFbLog, "%lu %ld -> %d", request, arg, r);
    errno = e;
    return r;
}

int FbPtr(Tracked* t, unsigned long request, void* arg) {
    if (request == fbreq::kGetVScreenInfo) return ScreenInfo(t, arg);
    int r = -1;
    int e = 0;
    if (request != fbreq::kAreaRefresh && request != fbreq::kDuAreaRefresh &&
        request != fbreq::kLutAreaRefresh) {
        AppendLine(kFbLog, "%lu -> -1", request);
        errno = ENOTTY;
        return -1;
    }
    if (arg == nullptr) {
        AppendLine(kFbLog, "%lu -> -1", request);
        errno = EFAULT;
        return -1;
    }
    if (request == fbreq::kLutAreaRefresh) {
        EinkRectLut rect;
        std::memcpy(&rect, arg, sizeof rect);
        r = Refresh(t, rect.x, rect.y, rect.width, rect.height, false, false);
        e = errno;
        AppendLine(kFbLog, "%lu %d %d %d %d %d -> %d", request, rect.x, rect.y, rect.width,
                   rect.height, rect.lut, r);
    } else {
        EinkRect rect;
        std::memcpy(&rect, arg, sizeof rect);
        r = Refresh(t, rect.x, rect.y, rect.width, rect.height, false,
                    request == fbreq::kDuAreaRefresh);
        e = errno;
        AppendLine(kFbLog, "%lu %d %d %d %d -> %d", request, rect.x, rect.y, rect.width,
                   rect.height, r);
    }
    errno = e;
    return r;
}

// ---- FILE streams over the image and its windows ------------------------------

ssize_t CookieRead(void* c, char* buf, size_t size) {
    return plat::Read(static_cast<int>(reinterpret_cast<intptr_t>(c)), buf, size);
}
ssize_t CookieWrite(void* c, const char* buf, size_t size) {
    ssize_t w = plat::Write(static_cast<int>(reinterpret_cast<intptr_t>(c)), buf, size);
    return w < 0 ? 0 : w;
}
int CookieSeek(void* c, off64_t* offset, int whence) {
    int64_t r = plat::Seek(static_cast<int>(reinterpret_cast<intptr_t>(c)), *offset, whence);
    if (r < 0) return -1;
    *offset = r;
    return 0;
}
int CookieClose(void* c) {
    return plat::Close(static_cast<int>(reinterpret_cast<intptr_t>(c)));
}

int FlagsOfMode(const char* mode) {
    bool plus = std::strchr(mode, '+') != nullptr;
    switch (mode[0]) {
        case 'r':
            return plus ? O_RDWR : O_RDONLY;
        case 'w':
            return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
        case 'a':
            return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
        default:
            return -1;
    }
}

}  // namespace

// ---- sim:: ------------------------------------------------------------------------

namespace sim {

const char* Root() {
    return g.active ? g.root : "";
}

bool IsLogicalPath(const char* path) {
    return path != nullptr && LogicalAt(path, false);
}

bool MapPath(const char* path, char* out, size_t size) {
    if (path == nullptr || size == 0) return false;
    if (!IsLogicalPath(path)) {
        int n = std::snprintf(out, size, "%s", path);
        return n >= 0 && static_cast<size_t>(n) < size;
    }
    if (!g.active) return false;
    return Join(out, size, g.root, path);
}

std::string MapPath(const std::string& path) {
    char out[PATH_MAX];
    return MapPath(path.c_str(), out, sizeof out) ? std::string(out) : std::string();
}

size_t MapCommand(const char* text, char* out, size_t size) {
    size_t rootLen = g.active ? std::strlen(g.root) : 0;
    size_t n = 0;
    auto put = [&](char c) {
        if (n + 1 < size) out[n] = c;
        ++n;
    };
    for (size_t i = 0; text[i] != '\0'; ++i) {
        bool boundary = i == 0 || std::strchr(" \t'\"=>", text[i - 1]) != nullptr;
        if (rootLen > 0 && boundary && LogicalAt(text + i, true)) {
            for (size_t j = 0; j < rootLen; ++j) put(g.root[j]);
        }
        put(text[i]);
    }
    if (size > 0) out[n < size ? n : size - 1] = '\0';
    return n;
}

std::string MapCommand(const std::string& text) {
    size_t n = MapCommand(text.c_str(), nullptr, 0);
    std::string out(n + 1, '\0');
    MapCommand(text.c_str(), &out[0], out.size());
    out.resize(n);
    return out;
}

void AppendEvent(const char* line) {
    AppendLine(kEventsLog, "%s", line);
}

uint64_t WriteCount() {
    return g.writes;
}

}  // namespace sim

// ---- plat:: -----------------------------------------------------------------------

namespace plat {

int Init() {
    g.active = false;
    g.root[0] = '\0';
    g.s = Settings();
    g.writes = 0;
    g.lostTouched = false;
    g.bootTableRead = false;
    if (g.undoFd >= 0) ::close(g.undoFd);
    g.undoFd = -1;
    g.undoEnd = 0;
    g.records = 0;
    for (int p = 0; p < kMemoryPaths; ++p) g.lastRecord[p] = g.flushedBelow[p] = 0;
    // A new root may describe another panel: the size is read afresh.
    for (Tracked& t : g_fds) t.panelWidth = t.panelHeight = 0;

    const char* root = std::getenv("UPDATER_SIM_ROOT");
    if (root == nullptr || *root == '\0') {
        std::fputs("updater: UPDATER_SIM_ROOT is not set (simulator build)\n", stderr);
        return 2;
    }
    char real[PATH_MAX];
    struct stat st;
    if (::realpath(root, real) == nullptr || ::stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "updater: UPDATER_SIM_ROOT is not a folder: %s (simulator build)\n",
                     root);
        return 2;
    }
    if (std::strcmp(real, "/") == 0) {
        std::fputs(
            "updater: UPDATER_SIM_ROOT must not be the host's root folder (simulator build)\n",
            stderr);
        return 2;
    }
    if (!RootCharsOk(real)) {
        std::fprintf(stderr,
                     "updater: UPDATER_SIM_ROOT may hold only letters, digits and _./+-: %s "
                     "(simulator build)\n",
                     real);
        return 2;
    }
    Settings settings;
    if (!ReadSettings(&settings)) return 2;
    std::memcpy(g.root, real, sizeof real);
    g.s = settings;
    g.active = true;
    StartMemory();
    return 0;
}

int Open(const char* path, int flags, mode_t mode) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (!sim::IsLogicalPath(path)) {
        int fd = RefuseBlockDevice(::open(path, flags, mode));
        if (fd >= 0) Forget(fd);
        return fd;
    }
    char host[PATH_MAX];
    if (!sim::MapPath(path, host, sizeof host)) {
        errno = g.active ? ENAMETOOLONG : ENOENT;
        return -1;
    }
    if (std::strcmp(path, kImagePath) == 0) return OpenImage(host, flags, 0);
    if (int k = WindowNumber(path)) {
        char image[PATH_MAX];
        if (!sim::MapPath(kImagePath, image, sizeof image)) return -1;
        return OpenImage(image, flags, k);
    }
    int fd = RefuseBlockDevice(::open(host, flags, mode));
    if (fd >= 0) Forget(fd);
    if (fd >= 0 && std::strcmp(path, paths::kFramebuffer) == 0) {
        Tracked t;
        t.fd = fd;
        t.kind = Kind::kFramebuffer;
        if (!Track(t)) {
            ::close(fd);
            errno = EMFILE;
            return -1;
        }
    }
    return fd;
}

ssize_t Read(int fd, void* buf, size_t count) {
    Tracked* t = Find(fd);
    if (t == nullptr || t->kind == Kind::kFramebuffer) return ::read(fd, buf, count);
    return ReadImage(t, buf, count);
}

ssize_t ReadAt(int fd, void* buf, size_t count, int64_t offset) {
    Tracked* t = Find(fd);
    if (t == nullptr || t->kind == Kind::kFramebuffer) {
        return ::pread(fd, buf, count, static_cast<off_t>(offset));
    }
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    return ReadImageAt(t, buf, count, static_cast<uint64_t>(offset), false);
}

ssize_t Write(int fd, const void* buf, size_t count) {
    Tracked* t = Find(fd);
    if (t == nullptr || t->kind == Kind::kFramebuffer) return ::write(fd, buf, count);
    return WriteImage(t, buf, count);
}

int64_t Seek(int fd, int64_t offset, int whence) {
    Tracked* t = Find(fd);
    if (t == nullptr || t->kind == Kind::kFramebuffer) return ::lseek(fd, offset, whence);
    int64_t base = 0;
    switch (whence) {
        case SEEK_SET:
            base = 0;
            break;
        case SEEK_CUR:
            base = static_cast<int64_t>(t->pos);
            break;
        case SEEK_END:
            base = static_cast<int64_t>(t->length);
            break;
        default:
            errno = EINVAL;
            return -1;
    }
    if ((offset < 0 && base + offset < 0) || (offset > 0 && base > INT64_MAX - offset)) {
        errno = EINVAL;
        return -1;
    }
    t->pos = static_cast<uint64_t>(base + offset);
    return base + offset;
}

int Flush(int fd) {
    Tracked* t = Find(fd);
    if (t == nullptr || t->kind == Kind::kFramebuffer) return ::fdatasync(fd) == 0 ? 0 : -1;
    int r = ::fdatasync(fd) == 0 ? 0 : -1;
    if (g.s.flushFail) {
        r = -1;
        errno = EIO;
    }
    int e = errno;
    if (r == 0) MarkDurable(t->window);
    char path[sizeof kImagePath + 2];
    std::snprintf(path, sizeof path, t->window != 0 ? "%sp%d" : "%s", kImagePath, t->window);
    AppendLine(kEventsLog, simev::kFlushFormat, path, r);
    errno = e;
    return r;
}

ssize_t ReadMedium(int fd, void* buf, size_t count, int64_t offset) {
    Tracked* t = Find(fd);
    if (t == nullptr || t->kind == Kind::kFramebuffer) {
        return ::pread(fd, buf, count, static_cast<off_t>(offset));
    }
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    return ReadImageAt(t, buf, count, static_cast<uint64_t>(offset), true);
}

int Close(int fd) {
    if (Tracked* t = Find(fd)) *t = Tracked();
    return ::close(fd);
}

bool Exists(const char* path) {
    if (path == nullptr) return false;
    if (WindowNumber(path) != 0) {
        int fd = Open(path, O_RDONLY);
        if (fd < 0) return false;
        Close(fd);
        return true;
    }
    char host[PATH_MAX];
    if (!sim::MapPath(path, host, sizeof host)) return false;
    return ::access(host, F_OK) == 0;
}

FILE* FOpen(const char* path, const char* mode) {
    if (path == nullptr || mode == nullptr) {
        errno = EFAULT;
        return nullptr;
    }
    if (std::strcmp(path, kImagePath) == 0 || WindowNumber(path) != 0) {
        // Streams on the built-in memory go through the same windows, cuts and bad sectors.
        int flags = FlagsOfMode(mode);
        if (flags < 0) {
            errno = EINVAL;
            return nullptr;
        }
        int fd = Open(path, flags);
        if (fd < 0) return nullptr;
        cookie_io_functions_t io = {CookieRead, CookieWrite, CookieSeek, CookieClose};
        FILE* f = ::fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), mode, io);
        if (f == nullptr) Close(fd);
        return f;
    }
    char host[PATH_MAX];
    if (!sim::MapPath(path, host, sizeof host)) {
        errno = g.active ? ENAMETOOLONG : ENOENT;
        return nullptr;
    }
    FILE* f = std::fopen(host, mode);
    struct stat st;
    if (f != nullptr && ::fstat(fileno(f), &st) == 0 && S_ISBLK(st.st_mode)) {
        std::fclose(f);
        errno = EPERM;
        return nullptr;
    }
    return f;
}

int IoctlArg(int fd, unsigned long request, long arg) {
    Tracked* t = Find(fd);
    if (t != nullptr && t->kind == Kind::kImage && request == kBlkRrPart) {
        // Refused, the kernel keeps the table it read at start (see TableSector).
        int r = g.s.rrpartFail ? -1 : 0;
        AppendLine(kEventsLog, simev::kRrPartFormat, kImagePath, r);
        if (r != 0) errno = EBUSY;
        return r;
    }
    if (t != nullptr && t->kind == Kind::kFramebuffer) return FbArg(t, request, arg);
    errno = ENOTTY;
    return -1;
}

int IoctlPtr(int fd, unsigned long request, void* arg) {
    Tracked* t = Find(fd);
    if (t != nullptr && t->kind == Kind::kFramebuffer) return FbPtr(t, request, arg);
    errno = ENOTTY;
    return -1;
}

void* MapShared(int fd, size_t length) {
    struct stat st;
    if (length == 0 || ::fstat(fd, &st) != 0) {
        errno = EINVAL;
        return nullptr;
    }
    // A file shorter than the mapping would fault on first touch: refuse it now.
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) < length) {
        errno = ENXIO;
        return nullptr;
    }
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}

int Unmap(void* addr, size_t length) {
    return ::munmap(addr, length);
}

// Commands that must never reach the host: only the device's stand-in may run them.
bool Guarded(const char* name, size_t len) {
    static const char* const kNames[] = {"reboot", "poweroff", "halt", "mkdosfs", "update-wf"};
    for (const char* n : kNames) {
        if (std::strlen(n) == len && std::strncmp(name, n, len) == 0) return true;
    }
    return len > 5 && std::strncmp(name, "mkfs.", 5) == 0;
}

// Whether the command's first word names a guarded command that has no stand-in in
// ROOT/bin (or names it by a path): such a command is not started at all.
bool MissingStandIn(const char* command) {
    const char* w = command;
    while (*w == ' ' || *w == '\t') ++w;
    size_t len = std::strcspn(w, " \t\n;&|<>()");
    const char* base = w;
    for (size_t i = 0; i < len; ++i) {
        if (w[i] == '/') base = w + i + 1;
    }
    const size_t baseLen = len - static_cast<size_t>(base - w);
    if (!Guarded(base, baseLen)) return false;
    if (base != w) return true;
    char standIn[PATH_MAX];
    int n = std::snprintf(standIn, sizeof standIn, "%s/bin/%.*s", g.root, static_cast<int>(len), w);
    if (n < 0 || static_cast<size_t>(n) >= sizeof standIn) return true;
    return ::access(standIn, X_OK) != 0;
}

int System(const char* command) {
    std::fflush(stdout);
    if (command == nullptr || !g.active) {
        // Without a simulated device there is nowhere safe to run a device command.
        errno = ENOENT;
        return -1;
    }
    if (MissingStandIn(command)) {
        // As the shell reports a command it cannot find, and nothing of the host runs.
        AppendLine(kEventsLog, simev::kShellFormat, 127, command);
        return 127 << 8;
    }
    size_t len = sim::MapCommand(command, nullptr, 0);
    char* mapped = new (std::nothrow) char[len + 1];
    size_t envCount = 0;
    while (environ != nullptr && environ[envCount] != nullptr) ++envCount;
    char** env = new (std::nothrow) char*[envCount + 3];
    char pathEntry[PATH_MAX + 64];
    char rootEntry[PATH_MAX + 32];
    int status = -1;
    int shStatus = -1;
    if (mapped != nullptr && env != nullptr &&
        std::snprintf(pathEntry, sizeof pathEntry, "PATH=%s/bin:%s", g.root, kShellPath) > 0 &&
        std::snprintf(rootEntry, sizeof rootEntry, "UPDATER_SIM_ROOT=%s", g.root) > 0) {
        sim::MapCommand(command, mapped, len + 1);
        // The environment is built before the spawn: the child only execs.
        size_t n = 0;
        for (size_t i = 0; i < envCount; ++i) {
            if (StartsWith(environ[i], "PATH=") || StartsWith(environ[i], "UPDATER_SIM_ROOT=")) {
                continue;
            }
            env[n++] = environ[i];
        }
        env[n++] = pathEntry;
        env[n++] = rootEntry;
        env[n] = nullptr;
        // Spawned as the C library's system() spawns its shell: the child shares the
        // updater's memory until its exec, so none of it is copied for a command.
        char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), mapped, nullptr};
        pid_t pid = -1;
        int spawnError = ::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, env);
        if (spawnError != 0) {
            errno = spawnError;
        } else {
            int ws = 0;
            pid_t r;
            do {
                r = ::waitpid(pid, &ws, 0);
            } while (r < 0 && errno == EINTR);
            if (r == pid) {
                status = ws;
                if (WIFEXITED(ws)) shStatus = WEXITSTATUS(ws);
            }
        }
    }
    int e = errno;
    AppendLine(kEventsLog, simev::kShellFormat, shStatus, command);
    delete[] mapped;
    delete[] env;
    errno = e;
    return status;
}

void Sync() {
    MarkDurable(-1);
    AppendLine(kEventsLog, "%s", simev::kSync);
}

void Wait(unsigned seconds) {
    AppendLine(kEventsLog, simev::kWaitFormat, seconds);
    if (!(g.active && g.s.instant)) ::sleep(seconds);
}

}  // namespace plat
