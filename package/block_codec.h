// The blocks of a package whose sections are stored block by block: each block of a section
// is stored raw, as one zstd frame, or left out (a delta package, whose device holds it).
// The stored length alone tells which: 0 left out, the block's own length raw, anything else a
// frame. A frame may also be made against a prefix: bytes the device already holds, which the
// frame refers to as if they came right before the block. Only this module links libzstd.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pkgblk {

enum class Stored : uint8_t { kLeftOut, kRaw, kFrame };
constexpr Stored KindOf(uint32_t storedLength, uint32_t blockLength) {
    return storedLength == 0             ? Stored::kLeftOut
           : storedLength == blockLength ? Stored::kRaw
                                         : Stored::kFrame;
}

// The compression level `updpkg build --compress` uses unless told otherwise.
constexpr int kDefaultLevel = 19;

// How a block of `length` bytes is best stored: a zstd frame (with its content size) when that
// is shorter than the block, else the block itself. false when the library fails.
bool Compress(const uint8_t* block, size_t length, int level, std::vector<uint8_t>* stored);

// One frame of the block made against `prefix` (prefixLength bytes, at most kMaxPrefix): on a
// new context with only the level and the content size flag set, the prefix referenced. false
// when the library fails or the frame is not shorter than the block (a block made from a
// prefix is always a frame: store it self-contained instead).
bool CompressAgainst(const uint8_t* prefix, size_t prefixLength, const uint8_t* block,
                     size_t length, int level, std::vector<uint8_t>* frame);

// The most bytes a frame's prefix may have: a block's sources together.
constexpr size_t kMaxPrefix = 1048576;

// Whether `storedLength` bytes are, by their frame head and block heads alone (nothing is
// expanded), exactly one frame of the current zstd format that expands to `length` bytes: the
// current magic (no legacy format), no skippable frame, no dictionary, the content size given
// and equal to `length`, a window of at most 256 KiB, and the frame ending where the stored
// bytes end. A frame is always shorter than its block.
bool IsFrameOf(const uint8_t* stored, size_t storedLength, size_t length);

// Turns stored blocks back into their bytes, with one decompression context reused for every
// block, its memory bounded by the largest block (its window may not pass 256 KiB).
class Expander {
public:
    Expander();
    ~Expander();
    Expander(const Expander&) = delete;
    Expander& operator=(const Expander&) = delete;
    // false when the context could not be made.
    bool Ok() const { return context_ != nullptr; }
    // Fills out[0, length) from a stored block of storedLength bytes: true only when it is the
    // raw block (storedLength == length), or a frame IsFrameOf accepts that expands to exactly
    // length bytes. A left-out block (0) and anything else is refused before a byte is
    // expanded; `out` is then not to be used. The bytes should be found as signed first
    // (pkgsig::ExpandAsSigned does both).
    bool Expand(const uint8_t* stored, size_t storedLength, uint8_t* out, size_t length);
    // The same for a frame made against `prefix` (prefixLength bytes, 1 to kMaxPrefix, which
    // must stay as they are until it returns): the same frame rules (IsFrameOf, its window
    // too), the frame expanded with the prefix before its content. Raw or left-out stored
    // bytes are refused: a block made from a prefix is always a frame.
    bool ExpandAgainst(const uint8_t* prefix, size_t prefixLength, const uint8_t* stored,
                       size_t storedLength, uint8_t* out, size_t length);

private:
    void* context_;
};

}  // namespace pkgblk
