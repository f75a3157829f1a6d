// The simulated device's two run records, kept so that a run can be looked at afterwards
// (devsim report): every refresh of the panel with the pixels it put on the glass
// (ROOT/sim/panel-frames.bin), and every write call to the built-in memory
// (ROOT/sim/writes.bin). The simulator appends them; devsim report and the tests read
// them back with the same definitions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/byte_order.h"

namespace simrec {

// ---- ROOT/sim/panel-frames.bin --------------------------------------------------------
//
// One record per refresh the panel made (refused requests made none), appended in one
// write each: a RefreshRecord, then dataBytes bytes of rows. The rows are the rectangle's
// pixels as the glass shows them after the refresh, top row first, each row one tag byte:
//   kRowSame   the row is the same as the row above it in this rectangle (not the first);
//   kRowRuns   runs of one pixel value, each a little-endian 16-bit length (1 or more) and
//              a little-endian 16-bit pixel, covering exactly the rectangle's width;
//   kRowPixels width little-endian 16-bit pixels as they stand.
// Replayed in order from a white glass (0xFFFF), they give every frame the panel showed;
// a record with kMadeWhite starts again from a white glass of its panel size.

constexpr char kPanelFrames[] = "/sim/panel-frames.bin";
constexpr char kRefreshMagic[4] = {'R', 'F', 'R', '1'};

enum : uint32_t {
    kMadeWhite = 1,  // the glass was missing or of another size and was made white first
};

enum : uint8_t {
    kRowSame = 0,
    kRowRuns = 1,
    kRowPixels = 2,
};

#pragma pack(push, 1)
struct RefreshRecord {
    char magic[4];      // kRefreshMagic
    Le32 run;           // the run, as sim/runs and sim/io.log number it
    Le32 seconds;       // time since the run started (plat::Init): seconds,
    Le32 microseconds;  // and microseconds of the second (waits not slept do not count)
    Le32 request;       // 259 full, 260 area, 261 DU area, 146 LUT area refresh
    Le32 lut;           // the LUT value of request 146, else 0
    Le32 panelWidth;    // the glass, in pixels
    Le32 panelHeight;
    Le32 x;  // the rectangle (the whole panel for a full refresh)
    Le32 y;
    Le32 width;
    Le32 height;
    Le32 flags;      // kMadeWhite
    Le32 dataBytes;  // bytes of rows that follow
};
#pragma pack(pop)
static_assert(sizeof(RefreshRecord) == 56, "a refresh record's head is 56 bytes");
static_assert(offsetof(RefreshRecord, run) == 4, "run after the magic");
static_assert(offsetof(RefreshRecord, request) == 16, "request after the time");
static_assert(offsetof(RefreshRecord, x) == 32, "rectangle after the panel size");
static_assert(offsetof(RefreshRecord, dataBytes) == 52, "the rows' length last");

// ---- ROOT/sim/writes.bin --------------------------------------------------------------
//
// One 40-byte WriteRecord per write call to the built-in memory (the image and its
// windows, streams too), in call order, written when the call has stored what it stores:
// the call's index as the power cuts count it (1 = the run's first call), the logical path
// the descriptor was opened with, the absolute byte position on the memory (a window's
// start added), the bytes asked, the bytes stored (-1 for a failing call), and what became
// of it (kStateOk; kStateTorn, UPDATER_SIM_POWER_CUT's write, which stored only the bytes
// given; kStateCutAfter, UPDATER_SIM_POWER_CUT_AFTER's, stored whole; kStateGarbled,
// UPDATER_SIM_POWER_CUT_GARBLE's, which stored nothing good: `stored` is then the bytes it
// covered from `at`, every 512-byte sector of which, and with UPDATER_SIM_GARBLE_ERASE_BLOCK
// the rest of each 512 KiB erase block they touch, holds filler). With
// UPDATER_SIM_CACHE=volatile a cut then adds a kKindLost record (run and call only) for
// each earlier call of the run whose bytes the cache lost, newest first: they went back to
// what the memory held, save those a later write that reached the memory covers.
//
// Records are fixed-size and binary, and go through a mapped window of the file: a raw
// region is written 512 bytes at a time, and a system call or a formatted line per call
// would cost the run more than its own writes. The mapping outlives a crash of the run; a
// run that ended abruptly leaves zero bytes after its records, which readers skip (an
// all-zero record has kind 0).

constexpr char kWritesRecord[] = "/sim/writes.bin";

// A little-endian 64-bit field.
struct Le64 {
    uint8_t b[8];

    uint64_t u64() const {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
        return v;
    }
    void set(uint64_t v) {
        for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (8 * i));
    }
};
static_assert(sizeof(Le64) == 8, "Le64 is 8 bytes");

enum : uint8_t {
    kKindWrite = 'W',
    kKindLost = 'L',
};
enum : uint8_t {
    kStateOk = 0,
    kStateTorn = 1,
    kStateCutAfter = 2,
    kStateGarbled = 3,
};

#pragma pack(push, 1)
struct WriteRecord {
    uint8_t kind;   // kKindWrite or kKindLost; 0: no record (skipped)
    uint8_t state;  // kStateOk, kStateTorn, kStateCutAfter, kStateGarbled
    uint8_t path;   // 0 the image, K for partition window K
    uint8_t zero;   // 0
    Le32 run;       // the run, as sim/runs and sim/io.log number it
    Le64 call;      // the call's index in the run
    Le64 at;        // byte position on the memory
    Le64 length;    // bytes asked
    Le64 stored;    // bytes stored, a two's-complement -1 for a failing call
};
#pragma pack(pop)
static_assert(sizeof(WriteRecord) == 40, "a write record is 40 bytes");
static_assert(offsetof(WriteRecord, run) == 4, "run after the kind, state and path");
static_assert(offsetof(WriteRecord, call) == 8, "the call's index at byte 8");
static_assert(offsetof(WriteRecord, stored) == 32, "the bytes stored last");

}  // namespace simrec
