// Expanding stored blocks: zstd frames of whole blocks, checked to the byte. The board's
// program links only this half of the codec (block_compress.cpp makes the frames).
#define ZSTD_STATIC_LINKING_ONLY  // the frame header's fields and the format parameter
#include <zstd.h>

#include <cstring>

#include "package/block_codec.h"

namespace pkgblk {

namespace {

// The largest block a package stores (the signature's largest digest block): a frame whose
// window is larger would need more memory than any honest block.
constexpr int kWindowLogMax = 18;
// The current frame format's magic, little-endian at the frame's start. The library also
// decodes older formats (other magics) when built with them: those never reach it.
constexpr uint32_t kFrameMagic = 0xFD2FB528u;

ZSTD_DCtx* Context(void* p) {
    return static_cast<ZSTD_DCtx*>(p);
}

}  // namespace

bool IsFrameOf(const uint8_t* stored, size_t storedLength, size_t length) {
    if (storedLength < 4 || storedLength >= length) return false;
    const uint32_t magic = uint32_t(stored[0]) | uint32_t(stored[1]) << 8 |
                           uint32_t(stored[2]) << 16 | uint32_t(stored[3]) << 24;
    if (magic != kFrameMagic) return false;
    ZSTD_frameHeader h;
    if (ZSTD_getFrameHeader_advanced(&h, stored, storedLength, ZSTD_f_zstd1) != 0) return false;
    // One ordinary frame that names its content's size, needs no dictionary and no window
    // larger than a block.
    if (h.frameType != ZSTD_frame || h.dictID != 0 || h.frameContentSize != length ||
        h.windowSize > (1ull << kWindowLogMax))
        return false;
    // Walks the block heads only: the frame ends exactly where the stored bytes do.
    return ZSTD_findFrameCompressedSize(stored, storedLength) == storedLength;
}

Expander::Expander() : context_(ZSTD_createDCtx()) {
    if (context_ == nullptr) return;
    if (ZSTD_isError(
            ZSTD_DCtx_setParameter(Context(context_), ZSTD_d_windowLogMax, kWindowLogMax)) ||
        ZSTD_isError(ZSTD_DCtx_setParameter(Context(context_), ZSTD_d_format, ZSTD_f_zstd1))) {
        ZSTD_freeDCtx(Context(context_));
        context_ = nullptr;
    }
}

Expander::~Expander() {
    if (context_ != nullptr) ZSTD_freeDCtx(Context(context_));
}

bool Expander::Expand(const uint8_t* stored, size_t storedLength, uint8_t* out, size_t length) {
    switch (KindOf(uint32_t(storedLength), uint32_t(length))) {
        case Stored::kLeftOut:
            return false;
        case Stored::kRaw:
            if (storedLength != length) return false;
            std::memcpy(out, stored, length);
            return true;
        case Stored::kFrame:
            break;
    }
    if (context_ == nullptr || !IsFrameOf(stored, storedLength, length)) return false;
    const size_t n = ZSTD_decompressDCtx(Context(context_), out, length, stored, storedLength);
    return !ZSTD_isError(n) && n == length;
}

bool Expander::ExpandAgainst(const uint8_t* prefix, size_t prefixLength, const uint8_t* stored,
                             size_t storedLength, uint8_t* out, size_t length) {
    if (prefix == nullptr || prefixLength == 0 || prefixLength > kMaxPrefix ||
        KindOf(uint32_t(storedLength), uint32_t(length)) != Stored::kFrame)
        return false;
    // The frame's heads first: the prefix is only referenced for a frame about to be expanded,
    // since a reference left behind would be used by the next frame.
    if (context_ == nullptr || !IsFrameOf(stored, storedLength, length)) return false;
    ZSTD_DCtx* c = Context(context_);
    if (ZSTD_isError(ZSTD_DCtx_refPrefix(c, prefix, prefixLength))) return false;
    const size_t n = ZSTD_decompressDCtx(c, out, length, stored, storedLength);
    // The reference is for this one frame; it goes even when the frame did not take it.
    const bool cleared = !ZSTD_isError(ZSTD_DCtx_refPrefix(c, nullptr, 0));
    return cleared && !ZSTD_isError(n) && n == length;
}

}  // namespace pkgblk
