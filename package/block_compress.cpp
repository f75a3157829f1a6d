// Compressing blocks into zstd frames, for the tools that build packages (the updater
// never links this half of the codec).
#include <zstd.h>

#include "package/block_codec.h"

namespace pkgblk {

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

bool CompressAgainst(const uint8_t* prefix, size_t prefixLength, const uint8_t* block,
                     size_t length, int level, std::vector<uint8_t>* frame) {
    if (prefixLength > kMaxPrefix) return false;
    std::vector<uint8_t> out(ZSTD_compressBound(length));
    ZSTD_CCtx* c = ZSTD_createCCtx();
    if (c == nullptr) return false;
    size_t n = ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
    if (!ZSTD_isError(n)) n = ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1);
    if (!ZSTD_isError(n) && prefixLength > 0) n = ZSTD_CCtx_refPrefix(c, prefix, prefixLength);
    if (!ZSTD_isError(n)) n = ZSTD_compress2(c, out.data(), out.size(), block, length);
    ZSTD_freeCCtx(c);
    if (ZSTD_isError(n) || n >= length) return false;
    out.resize(n);
    *frame = std::move(out);
    return true;
}

}  // namespace pkgblk
