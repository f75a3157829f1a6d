// The built-in memory of the simulated device: a disk image whose partitions are windows
// onto it, the descriptors that reach it, its faults, the write calls the power cuts count,
// and the seam's file calls over them. What a power cut does is in sim_power_cut.cpp, the
// volatile cache in sim_cache.cpp, the account of what each run cost the memory in
// sim_account.cpp, the update medium's faults in sim_card.cpp.
//
// The image file is what the memory holds. An ordinary read sees what this process wrote
// (the cache), a medium read what the memory holds; without a fault the two agree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/medium_read.h"
#include "platform/partition_table.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/sim/events.h"
#include "platform/sim/records.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_internal.h"

using namespace simdev;

namespace {

struct Memory {
    uint64_t writes = 0;  // write calls since Init, for the power cuts
    // UPDATER_SIM_LOST_WRITE: the sector as this process wrote it (what ordinary reads
    // see) and as the memory keeps it, taken at the first write that touches it.
    bool lostTouched = false;
    uint8_t lostCache[512] = {};
    uint8_t lostMedium[512] = {};
    // UPDATER_SIM_MEDIUM=direct: the image opened past the host's cache (-1: not yet).
    int directFd = -1;
};
Memory m;

constexpr int kMaxTracked = 64;
Tracked g_fds[kMaxTracked];

// What an ordinary read sees on top of the memory: the lost sector as this process wrote it.
void OverlayCache(char* p, uint64_t at, uint64_t n) {
    uint64_t inRange, inSector, len;
    if (m.lostTouched && Overlap(g.s.lostWrite, at, n, &inRange, &inSector, &len)) {
        std::memcpy(p + inRange, m.lostCache + inSector, len);
    }
}

// A failing memory: the sector's first byte comes back with its lowest bit inverted.
void ApplyBadSector(char* p, uint64_t at, uint64_t n) {
    if (!g.s.hasBadSector) return;
    uint64_t bad = g.s.badSector * kSector;
    if (bad >= at && bad < at + n) p[bad - at] ^= 1;
}

// Partition k (1..4) as the kernel knows it (the table it last read, not sector 0 as it is
// now), in bytes. false when that table has no boot signature or the entry is empty or
// lies outside; as the kernel does, a partition that reaches past the end is cut there.
bool WindowOf(uint64_t imageSize, int k, uint64_t* start, uint64_t* length) {
    ptable::MbrSector mbr;
    if (!KernelTable(reinterpret_cast<uint8_t*>(&mbr))) return false;
    const ptable::Window w = ptable::WindowOf(mbr, imageSize / kSector, k);
    if (!w.present) return false;
    *start = uint64_t{w.first} * kSector;
    *length = uint64_t{w.length} * kSector;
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
    if (window && !WindowOf(t.length, window, &t.start, &t.length)) {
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

// UPDATER_SIM_MEDIUM=direct: the image read past the host's cache, with the board's code.
ssize_t ReadDirect(int fd, void* buf, uint64_t n, uint64_t at) {
    if (m.directFd < 0) {
        char image[PATH_MAX];
        if (Join(image, sizeof image, g.root, kImagePath)) {
            m.directFd = medium::OpenDirect(image);
        }
    }
    return medium::Read(m.directFd, fd, buf, static_cast<size_t>(n), static_cast<int64_t>(at));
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
    ssize_t done =
        medium && g.s.mediumDirect ? ReadDirect(t->fd, p, n, at) : PreadAll(t->fd, p, n, at);
    if (done <= 0) return done;
    CountRead(static_cast<uint64_t>(done), medium);
    if (!medium) OverlayCache(p, at, static_cast<uint64_t>(done));
    ApplyBadSector(p, at, static_cast<uint64_t>(done));
    return done;
}

ssize_t ReadImage(Tracked* t, void* buf, size_t count) {
    ssize_t done = ReadImageAt(t, buf, count, t->pos, false);
    if (done > 0) t->pos += static_cast<uint64_t>(done);
    return done;
}

// Stores a write of n bytes at image offset `at`. The lost sector keeps its old bytes
// in the image; this process sees what it wrote there.
ssize_t StoreWrite(const Tracked* t, const void* buf, uint64_t n, uint64_t at, bool record,
                   uint64_t call) {
    uint64_t inRange = 0, inSector = 0, len = 0;
    const bool lost = g.s.hasLostWrite && Overlap(g.s.lostWrite, at, n, &inRange, &inSector, &len);
    if (lost && !m.lostTouched) {
        std::memset(m.lostMedium, 0, kSector);
        if (PreadAll(t->fd, m.lostMedium, kSector, g.s.lostWrite * kSector) < 0) return -1;
        std::memcpy(m.lostCache, m.lostMedium, kSector);
        m.lostTouched = true;
    }
    if (record && n > 0) RecordUndo(t->fd, t->window, at, n, call);
    ssize_t w = WriteAll(t->fd, buf, static_cast<size_t>(n), at);
    if (lost) {
        if (w > 0 && static_cast<uint64_t>(w) > inRange) {
            uint64_t stored = static_cast<uint64_t>(w) - inRange;
            std::memcpy(m.lostCache + inSector, static_cast<const char*>(buf) + inRange,
                        stored < len ? stored : len);
        }
        WriteAll(t->fd, m.lostMedium + inSector, static_cast<size_t>(len), at + inRange);
    }
    return w;
}

// Every write call counts for the power cuts, an empty or failing one too.
ssize_t WriteImage(Tracked* t, const void* buf, size_t count) {
    const uint64_t k = ++m.writes;
    CountWriteCall();
    uint64_t n = 0;
    if (t->pos < t->length) {
        n = t->length - t->pos;
        if (n > count) n = count;
    }
    const uint64_t at = t->start + t->pos;
    if (k == g.s.powerCut) {
        AppendLine(kEventsLog, simev::kPowerCutAtFormat, static_cast<unsigned long long>(k));
        const uint64_t half = (n / 2) / kSector * kSector;
        ssize_t w = half > 0 ? StoreWrite(t, buf, half, at, false, k) : 0;
        CountWrite(t->fd, at, w);
        RecordWrite(k, t->window, at, count, w, simrec::kStateTorn);
        PowerDown(t->fd, at, w > 0 ? static_cast<uint64_t>(w) : 0);
    }
    if (k == g.s.powerCutGarble) {
        AppendLine(kEventsLog, simev::kPowerCutGarbleFormat, static_cast<unsigned long long>(k));
        uint64_t from = 0, to = 0;
        GarbleWrite(t->fd, buf, at, n, k, &from, &to);
        CountWrite(t->fd, from, ssize_t(to - from));
        RecordWrite(k, t->window, at, count, ssize_t(n), simrec::kStateGarbled);
        PowerDown(t->fd, from, to - from);
    }
    ssize_t w = 0;
    if (count > 0 && n == 0) {
        errno = ENOSPC;
        w = -1;
    } else if (n > 0) {
        w = StoreWrite(t, buf, n, at, true, k);
    }
    CountWrite(t->fd, at, w);
    RecordWrite(k, t->window, at, count, w,
                k == g.s.powerCutAfter ? simrec::kStateCutAfter : simrec::kStateOk);
    if (w > 0) t->pos += static_cast<uint64_t>(w);
    if (k == g.s.powerCutAfter) {
        AppendLine(kEventsLog, simev::kPowerCutAfterFormat, static_cast<unsigned long long>(k));
        PowerDown(t->fd, 0, 0);
    }
    return w;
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

// A positional read of any descriptor: the image and its windows through the memory model
// (the cache, or with `medium` what the memory holds), anything else as it stands.
ssize_t ReadTrackedAt(int fd, void* buf, size_t count, int64_t offset, bool medium) {
    Tracked* t = Find(fd);
    if (t == nullptr || t->kind == Kind::kFramebuffer) {
        return ::pread(fd, buf, count, static_cast<off_t>(offset));
    }
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    if (t->kind == Kind::kCard) return ReadCard(fd, buf, count, static_cast<uint64_t>(offset));
    return ReadImageAt(t, buf, count, static_cast<uint64_t>(offset), medium);
}

}  // namespace

namespace simdev {

Tracked* Find(int fd) {
    if (fd < 0) return nullptr;
    for (Tracked& t : g_fds) {
        if (t.fd == fd) return &t;
    }
    return nullptr;
}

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

void ResetMemory() {
    ResetCache();
    if (m.directFd >= 0) ::close(m.directFd);
    m = Memory();
    ResetCard();
    // A new root may describe another panel: the size is read afresh.
    for (Tracked& t : g_fds) t.panelWidth = t.panelHeight = 0;
}

void StartMemory() {
    LoadKernelTable();
    StartCache();
}

int RereadTable(int fd) {
    // Refused, the kernel keeps the table it last read. Taken, it reads sector 0 through
    // its cache: what this process wrote there.
    int r = g.s.rrpartFail ? -1 : 0;
    uint8_t sector[kSector];
    if (r == 0 && PreadAll(fd, sector, kSector, 0) == static_cast<ssize_t>(kSector)) {
        OverlayCache(reinterpret_cast<char*>(sector), 0, kSector);
        KernelReadsTable(sector);
    }
    AppendLine(kEventsLog, simev::kRrPartFormat, kImagePath, r);
    if (r != 0) errno = EBUSY;
    return r;
}

}  // namespace simdev

uint64_t sim::WriteCount() {
    return m.writes;
}

namespace plat {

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
    const bool card = g.s.CardFails() && IsCardPath(path);
    if (card && CardGone()) {
        errno = ENODEV;
        return -1;
    }
    int fd = RefuseBlockDevice(::open(host, flags, mode));
    if (fd >= 0) Forget(fd);
    if (fd >= 0 && card) {
        // Its reads go through the card's faults.
        Tracked t;
        t.fd = fd;
        t.kind = Kind::kCard;
        struct stat st;
        t.length = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
        if (!Track(t)) {
            ::close(fd);
            errno = EMFILE;
            return -1;
        }
    }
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
    if (t->kind == Kind::kCard) {
        const ssize_t r = ReadCard(fd, buf, count, t->pos);
        if (r > 0) t->pos += static_cast<uint64_t>(r);
        return r;
    }
    return ReadImage(t, buf, count);
}

ssize_t ReadAt(int fd, void* buf, size_t count, int64_t offset) {
    return ReadTrackedAt(fd, buf, count, offset, false);
}

ssize_t Write(int fd, const void* buf, size_t count) {
    Tracked* t = Find(fd);
    if (t == nullptr || t->kind == Kind::kFramebuffer) return ::write(fd, buf, count);
    if (t->kind == Kind::kCard) {
        const ssize_t w = WriteAll(fd, buf, count, t->pos);
        if (w > 0) t->pos += static_cast<uint64_t>(w);
        return w;
    }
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
    if (t == nullptr || t->kind == Kind::kFramebuffer || t->kind == Kind::kCard)
        return ::fdatasync(fd) == 0 ? 0 : -1;
    CountFlush();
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
    return ReadTrackedAt(fd, buf, count, offset, true);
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
    if (g.s.CardFails() && IsCardPath(path) && CardGone()) return false;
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
    ChangeCardBeforeSecondOpen(path, host);
    if (g.s.CardFails() && IsCardPath(path)) {
        const int flags = FlagsOfMode(mode);
        if (flags < 0) {
            errno = EINVAL;
            return nullptr;
        }
        return OpenCardStream(host, mode, flags);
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

}  // namespace plat
