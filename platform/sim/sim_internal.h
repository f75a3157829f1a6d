// What the simulated devices share (simulator build only, never included above the seam).
//
// The simulator is one file per device: sim_paths.cpp (the root, the settings, path and
// command mapping), sim_memory.cpp (the disk image, its windows, descriptors and faults),
// sim_power_cut.cpp (what a power cut does), sim_cache.cpp (the volatile cache model),
// sim_account.cpp (the account of each run), sim_card.cpp (the update medium's faults),
// sim_table.cpp (the kernel's view of the partition table, which the windows follow), sim_panel.cpp
// (the e-paper driver and its glass), sim_shell.cpp (commands, stand-ins, waits, sync) and
// sim_records.cpp (the records of each run's refreshes and memory writes).
#pragma once

#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/paths.h"

namespace simdev {

constexpr uint64_t kSector = 512;
constexpr char kImagePath[] = UPD_BUILTIN_MEMORY;
constexpr char kEventsLog[] = "/sim/events.log";
constexpr char kRunsFile[] = "/sim/runs";  // the runs started on the device, for io.log

// What the environment asked of the simulated device (the table is in sim_paths.cpp).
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
    bool mediumDirect = false;
    // The echo that sets (1) or clears (0) the reboot flag fails, leaving the file as it was.
    bool flagSetFails = false;
    bool flagClearFails = false;
    // A card that answers a second read differently: applied to a file on the update
    // medium just before it is opened as a stream for the second time in the process.
    enum class CardChange { kNone, kCut, kAppend, kWrite } cardChange = CardChange::kNone;
    uint64_t cardCount = 0;            // kCut, kAppend: bytes
    uint64_t cardOffset = 0;           // kWrite: where
    unsigned char cardBytes[64] = {};  // kWrite: what
    size_t cardLength = 0;
    // A failing card: every read of a file on the update medium that reaches byte
    // cardEioAt or beyond fails with EIO (the bytes before it are returned) ...
    bool hasCardEio = false;
    uint64_t cardEioAt = 0;
    // ... and a card pulled out after its cardRemovedAfter-th read call (0: never): from
    // then on opens fail with ENODEV and reads with EIO.
    uint64_t cardRemovedAfter = 0;
    // A write call that garbles the sectors it would have written (0: none), and with
    // garbleEraseBlock the rest of each erase block it touches too.
    uint64_t powerCutGarble = 0;
    bool garbleEraseBlock = false;
    bool CardFails() const { return hasCardEio || cardRemovedAfter != 0; }
};

struct State {
    bool active = false;  // a root is set: logical paths, commands and logs work
    char root[PATH_MAX] = "";
    Settings s;
};
extern State g;

// ---- Descriptors (sim_memory.cpp) ----

// What an open descriptor stands for. Plain files are not tracked.
enum class Kind { kImage, kWindow, kFramebuffer, kCard };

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

Tracked* Find(int fd);
// Forgets whatever was tracked under a descriptor number the kernel handed out again.
void Forget(int fd);
bool Track(const Tracked& entry);

// The simulator never works on a real block device: closes fd and fails with EPERM when
// it is one, else gives fd back.
int RefuseBlockDevice(int fd);
// Bytes of sector `sector` that fall into [at, at + n): their offsets into the range and
// into the sector. false when the range does not touch the sector.
bool Overlap(uint64_t sector, uint64_t at, uint64_t n, uint64_t* inRange, uint64_t* inSector,
             uint64_t* len);
// Whole positional reads; fewer bytes only at the file's end, -1 when none could be read.
ssize_t PreadAll(int fd, void* buf, size_t count, uint64_t at);
// Whole positional writes; the bytes written, or -1 when none could be.
ssize_t WriteAll(int fd, const void* buf, size_t count, uint64_t offset);

// The memory's state, back to that of a fresh process (at every Init).
void ResetMemory();
// What the memory needs once the settings are read: the kernel's view of the table and
// the empty undo file of the volatile cache.
void StartMemory();
// The partition-table re-read request on the image descriptor fd: 0, or -1 with EBUSY.
int RereadTable(int fd);

// ---- Power cuts (sim_power_cut.cpp) ----

// The power goes: what the cache model loses is lost (a torn write keeps
// [tornAt, tornAt + tornLength)), and the process ends at once.
[[noreturn]] void PowerDown(int imageFd, uint64_t tornAt, uint64_t tornLength);
// UPDATER_SIM_POWER_CUT_GARBLE: the power goes while write call `call` programs [at, at + n):
// each sector it touches (with UPDATER_SIM_GARBLE_ERASE_BLOCK, each erase block) ends up
// holding neither its old bytes nor the new ones. The garbled range, in bytes, is returned
// in *from and *to.
void GarbleWrite(int imageFd, const void* buf, uint64_t at, uint64_t n, uint64_t call,
                 uint64_t* from, uint64_t* to);

// ---- The volatile cache (sim_cache.cpp) ----

// Back to a fresh process's (closing the undo file), and once the settings are read the
// empty undo file when the cache is volatile.
void ResetCache();
void StartCache();
// Notes what a write call `call` through logical path `path` (0 the image, 1..4 a window) is
// about to replace at byte `at` of the image.
void RecordUndo(int imageFd, int path, uint64_t at, uint64_t n, uint64_t call);
// At a power cut in the volatile model: every write that was not yet durable is undone,
// except the most recent of them, which reached the memory whole. A torn write keeps
// the part it stored, [tornAt, tornAt + tornLength). Newer durable writes are never undone
// by an older one's bytes.
void LoseVolatileWrites(int imageFd, uint64_t tornAt, uint64_t tornLength);
// A successful flush of logical path `path` (0 the image, 1..4 a window) or, with -1, a
// sync made what was written through it durable.
void MarkDurable(int path);

// ---- The account of each run (sim_account.cpp) ----

// The account of a run (sim/io.log): started once the settings are read, ended (its line
// appended) when the process ends, at a power cut, or when Init starts another run.
void StartAccount();
void EndAccount();
// What the run did: bytes read from the memory (`medium`: past the cache), a write call, a
// flush, and a write that stored `n` bytes at image offset `at` (its bytes and the erase
// blocks it touched).
void CountRead(uint64_t n, bool medium);
void CountWriteCall();
void CountFlush();
void CountWrite(int imageFd, uint64_t at, ssize_t n);

// ---- The update medium's faults (sim_card.cpp) ----

// Back to a fresh process's: no read of the card counted.
void ResetCard();
// Whether a logical path lies on the update medium.
bool IsCardPath(const char* path);
// The card has been pulled out: nothing on it opens any more.
bool CardGone();
// One read call of a file on a failing card, at byte `at` of the file.
ssize_t ReadCard(int fd, void* buf, size_t count, uint64_t at);
// A stream on the file `host` of a failing card, opened with `flags` (from `mode`).
FILE* OpenCardStream(const char* host, const char* mode, int flags);
// UPDATER_SIM_CARD_CHANGE: the card answers the second stream open of a file on the update
// medium (the package, read once to be checked and once for its images) with other bytes.
void ChangeCardBeforeSecondOpen(const char* path, const char* host);

// ---- The kernel's view of the partition table (sim_table.cpp) ----

// At Init: the view kept for this boot, or for a device never started sector 0 as it is
// now, which is then kept.
void LoadKernelTable();
// Sector 0 as the kernel last read it; false when nothing is known.
bool KernelTable(uint8_t* sector);
// A re-read that succeeded: the kernel now uses this table.
void KernelReadsTable(const uint8_t* sector);

// ---- The run records (sim_records.cpp, formats in records.h) ----

// Started with the account of a run (the run's number) and ended with it.
void StartRecords(unsigned long long run);
void EndRecords();
// A write call `call` through logical path `window` (0 the image, 1..4 a window) at byte
// `at` of the memory: the bytes asked, the bytes stored (-1: failed), its state.
void RecordWrite(uint64_t call, int window, uint64_t at, uint64_t length, int64_t stored,
                 uint8_t state);
// The volatile cache lost write call `call` at a power cut.
void RecordLost(uint64_t call);
// A refresh the panel made: the rectangle as the glass (glassFd) shows it now.
void RecordRefresh(int glassFd, int panelWidth, int panelHeight, unsigned long request, int lut,
                   int x, int y, int width, int height, bool madeWhite);

// ---- The panel (sim_panel.cpp) ----

int FbArg(Tracked* t, unsigned long request, long arg);
int FbPtr(Tracked* t, unsigned long request, void* arg);

// ---- Shared helpers (sim_paths.cpp) ----

bool StartsWith(const char* s, const char* prefix);
// A character that may continue a file name, so "/mnt/updatesdX" is not the medium.
bool NameChar(char c);
// Whether a logical path ("/dev/", "/sys/", "/mnt/updatesd") begins at s.
bool LogicalAt(const char* s, bool inCommand);
// a + b into out; false when it does not fit.
bool Join(char* out, size_t size, const char* a, const char* b);
// One line appended to a log file under ROOT, in a single write so lines never mix;
// nothing without a root.
void AppendLine(const char* log, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace simdev
