// The simulated device's two run records, kept so that a run can be looked at afterwards
// (devsim report): every refresh of the panel with the pixels it put on the glass
// (ROOT/sim/panel-frames.bin), and every write call to the built-in memory
// (ROOT/sim/writes.log). The simulator appends them; devsim report and the tests read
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

// ---- ROOT/sim/writes.log --------------------------------------------------------------
//
// One line per write call to the built-in memory (the image and its windows, streams
// too), appended when the call has stored what it stores: the run, the call's index as
// the power cuts count it (1 = the run's first call), the logical path the descriptor was
// opened with, the absolute byte position on the memory (a window's start added), the
// bytes asked, the bytes stored (-1 for a failing call), and what became of it:
//   ok         stored (a lost sector's fault aside);
//   torn       UPDATER_SIM_POWER_CUT: it stored only the bytes given, then the power went;
//   cut-after  UPDATER_SIM_POWER_CUT_AFTER: it stored all of them, then the power went.
// With UPDATER_SIM_CACHE=volatile, a cut then appends one kLostFormat line for each
// earlier call of the run whose bytes the cache lost (newest first): its bytes went back
// to what the memory held before, save those that a later write that reached the memory
// covers.

constexpr char kWritesLog[] = "/sim/writes.log";
constexpr char kWriteFormat[] = "%llu %llu %s %llu %llu %lld %s";
constexpr char kWriteScan[] = "%llu %llu %63s %llu %llu %lld %15s";
constexpr char kLostFormat[] = "%llu %llu lost";
constexpr char kStateOk[] = "ok";
constexpr char kStateTorn[] = "torn";
constexpr char kStateCutAfter[] = "cut-after";

}  // namespace simrec
