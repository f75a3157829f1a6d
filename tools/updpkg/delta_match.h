// Deltas between two images of one region whose unchanged bytes may lie anywhere in the old
// image (a file system built again moves its files). For each block of the new image the
// matcher finds old bytes that equal it at the file system's block grain; where no exact copy
// covers a block, it compresses the block against a window of old bytes, and only where that
// does not help, on its own. Host side only: nothing here touches a device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace delta {

// A piece of the old image.
struct SourceRange {
    uint64_t offset = 0;
    uint64_t length = 0;
};

enum class BlockKind : uint8_t {
    kCopy,         // the block is the old bytes of `ranges`, in order
    kPrefixFrame,  // a zstd frame made against the old bytes of `window`, one range after another
    kPlainFrame,   // a self-contained zstd frame
};

struct BlockPlan {
    BlockKind kind = BlockKind::kPlainFrame;
    std::vector<SourceRange> ranges;  // kCopy only
    std::vector<SourceRange> window;  // kPrefixFrame only
    std::vector<uint8_t> frame;       // both frame kinds
};

struct MatchOptions {
    size_t block_size = 256 * 1024;   // the package's block
    size_t grain = 1024;              // the file system's block: the index and the probes
    size_t max_window = 1024 * 1024;  // most old bytes a prefix frame may need, all its ranges
    int level = 19;                   // zstd level of the frames
    // Called with bytes of either image that a pass over it in order is done with, so that a
    // caller whose images are mapped files can drop their pages (empty: nothing called).
    std::function<void(const uint8_t*, size_t)> release;
};

// The plan of every block of `new_image` (the last one may be short). Blocks that `skip` (when
// given, one flag per block) sets are not looked at: their plan is an empty plain frame.
std::vector<BlockPlan> PlanDelta(const uint8_t* old_image, size_t old_size,
                                 const uint8_t* new_image, size_t new_size,
                                 const MatchOptions& options,
                                 const std::vector<bool>* skip = nullptr);

// The self-contained plan of one block (a block whose sources are given up).
BlockPlan PlainPlan(const uint8_t* block, size_t size, int level);

// Rebuilds one block of `size` bytes from the old image into `out`. False, with `out`
// unspecified, when the plan does not hold: a range past the old image, lengths that do not
// add up, an empty window, a frame that does not expand to exactly `size` bytes.
bool RebuildBlock(const uint8_t* old_image, size_t old_size, const BlockPlan& plan, size_t size,
                  std::vector<uint8_t>& out);

// The old bytes a prefix frame needs in memory: its window's ranges together.
uint64_t WindowLength(const BlockPlan& plan);

// Bytes a plan costs in a package: its frame, plus a conservative 16 bytes for each source
// range or window (offset and length, 8 bytes each).
constexpr uint64_t kRangeCost = 16;
uint64_t PlanCost(const BlockPlan& plan);

// The old bytes a plan reads (the copy's ranges, or the window; none for a plain frame).
std::vector<SourceRange> PlanSources(const BlockPlan& plan);

// In-place writing: each block's new bytes go to [write_offset, write_offset + write_length)
// of the same region its sources are read from, so a block written may destroy a source of a
// later one. A block with `write_length` 0 is not written (it is held already).
struct BlockWrite {
    uint64_t write_offset = 0;
    uint64_t write_length = 0;
    std::vector<SourceRange> sources;
    uint64_t give_up_cost = 0;  // bytes more if stored self-contained (0: unknown)
    // When not empty, the pieces of [write_offset, write_offset + write_length) actually written
    // (the sectors where the new bytes differ), sorted and apart; the rest is kept.
    std::vector<SourceRange> written;
};

struct WriteOrder {
    std::vector<size_t> order;         // indexes of the blocks to write, first to last
    std::vector<bool> self_contained;  // per block: stored on its own to break a cycle
};

// Orders the writes so that no block's source is overwritten before that block is written.
// A cycle is broken by marking one block of it self-contained (its sources are then not
// needed): the one that costs least to give up, among equals the one that frees the most. With
// `allow_self_overlap`, a block may read the bytes it overwrites (it is rebuilt whole in memory
// before it is written); without, such a block is marked self-contained too, as a cut in the middle
// of its write would leave it with neither its old nor its new bytes.
WriteOrder OrderInPlace(const std::vector<BlockWrite>& blocks, bool allow_self_overlap);

// A delta to be written in place, sector by sector: the device rewrites a block's place only
// in the sectors (of kSector bytes, from the region's start) where the new image differs from
// the old one, or that lie past the old image's end, and keeps the others. Each block's
// sources obey the order rule: walking the blocks in `order`, no source of a block reads a
// sector written by that block or by one before it, so that a cut anywhere leaves every block
// not yet written its sources as the old image had them.
constexpr uint64_t kSector = 512;
constexpr size_t kMaxRangesPerBlock = 1024;    // source ranges of one block
constexpr uint64_t kMaxSourceBytes = 1 << 20;  // their bytes together
constexpr size_t kMaxRanges = 65536;           // ranges of a whole region

struct SourcedPlan {
    std::vector<uint32_t> order;                    // block indexes, first written to last
    std::vector<std::vector<SourceRange>> sources;  // per block index, in prefix order
    std::vector<std::vector<uint8_t>> frames;       // per block index: against its sources,
                                                    // or self-contained when it has none
    std::vector<bool> held;                         // per block: no sector written
    // What the order cost: blocks whose sources a cycle took away (some given back, clipped
    // to what the order allows), and sources clipped off in all (bytes).
    size_t given_up = 0;
    uint64_t clipped_bytes = 0;
};

// Whether sector `s` of a region (bytes [s * kSector, (s + 1) * kSector) clipped to `new_size`)
// is written: the new bytes differ there from the old image, or it reaches past its end.
bool SectorWritten(const uint8_t* old_image, size_t old_size, const uint8_t* new_image,
                   size_t new_size, uint64_t s);

// The plan of every block of `new_image` for writing in place over `old_image`: the matcher's
// sources clipped at sector edges to what the order rule allows, the order from OrderInPlace
// (a cycle broken by giving a block's sources up), at most the limits above (adjacent ranges
// merged, the shortest dropped when over), each frame made against its sources at
// `options.level` (ZSTD_compress2 on a fresh context with only the level and the content size
// flag set, after ZSTD_CCtx_refPrefix); a block whose frame against its sources is not
// smaller, ranges counted at 12 bytes, than one made alone is given no sources. Held blocks
// have neither sources nor a frame. `options.block_size` must be a multiple of kSector.
SourcedPlan PlanSourced(const uint8_t* old_image, size_t old_size, const uint8_t* new_image,
                        size_t new_size, const MatchOptions& options);

// A zstd frame of `size` bytes made as PlanSourced makes them, against `prefix` when
// `prefix_size` is not 0; empty on a library failure.
std::vector<uint8_t> MakeFrame(const uint8_t* block, size_t size, int level, const uint8_t* prefix,
                               size_t prefix_size);

}  // namespace delta
