// Expanding stored blocks: zstd frames of whole blocks, checked to the byte. The board's
// program links only this half of the codec (block_compress.cpp makes the frames).
#include <zstd.h>

#include <cstring>

#include "package/block_codec.h"

namespace pkgblk {

namespace {

// The largest block a package stores (the signature's largest digest block): a frame whose
// window is larger would need more memory than any honest block.
constexpr int kWindowLogMax = 18;

ZSTD_DCtx* Context(void* p) {
    return static_cast<ZSTD_DCtx*>(p);
}

}  // namespace

Expander::Expander() : context_(ZSTD_createDCtx()) {
    if (context_ != nullptr && ZSTD_isError(ZSTD_DCtx_setParameter(
                                   Context(context_), ZSTD_d_windowLogMax, kWindowLogMax))) {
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
    if (context_ == nullptr || storedLength > length) return false;
    // Exactly one frame, the stored bytes and no more, that says it holds the block's length.
    if (ZSTD_findFrameCompressedSize(stored, storedLength) != storedLength) return false;
    if (ZSTD_getFrameContentSize(stored, storedLength) != length) return false;
    const size_t n = ZSTD_decompressDCtx(Context(context_), out, length, stored, storedLength);
    return !ZSTD_isError(n) && n == length;
}

}  // namespace pkgblk
