// The block codec: zstd frames of whole blocks, checked to the byte when they are expanded.
#include "package/block_codec.h"

#include <zstd.h>

#include <cstring>

namespace pkgblk {

namespace {

// The largest block a package stores (the signature's largest digest block): a frame whose
// window is larger would need more memory than any honest block.
constexpr int kWindowLogMax = 18;

ZSTD_DCtx* Context(void* p) {
    return static_cast<ZSTD_DCtx*>(p);
}

}  // namespace

bool Compress(const uint8_t* block, size_t length, int level, std::vector<uint8_t>* stored) {
    std::vector<uint8_t> frame(ZSTD_compressBound(length));
    ZSTD_CCtx* c = ZSTD_createCCtx();
    if (c == nullptr) return false;
    // The content size goes into the frame, so that expanding it can check it before anything.
    size_t n = ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
    if (!ZSTD_isError(n)) n = ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1);
    if (!ZSTD_isError(n)) n = ZSTD_compress2(c, frame.data(), frame.size(), block, length);
    ZSTD_freeCCtx(c);
    if (ZSTD_isError(n)) return false;
    // A frame that does not shrink the block is not worth a decompression (and would be
    // taken for the raw block if it were exactly as long).
    if (n >= length) {
        stored->assign(block, block + length);
    } else {
        frame.resize(n);
        *stored = std::move(frame);
    }
    return true;
}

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
