// The block codec: what a stored block may be, and everything else refused to the byte.
#include "package/block_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_images.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Compressible(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i / 100) % 7);
    return b;
}

Bytes Stored(const Bytes& block) {
    Bytes out;
    EXPECT_TRUE(pkgblk::Compress(block.data(), block.size(), pkgblk::kDefaultLevel, &out));
    return out;
}

TEST(BlockCodec, AFrameWhenItShrinksTheBlockElseTheBlockItself) {
    const Bytes plain = Compressible(65536);
    const Bytes frame = Stored(plain);
    EXPECT_LT(frame.size(), plain.size() / 10);
    EXPECT_EQ(pkgblk::KindOf(uint32_t(frame.size()), 65536), pkgblk::Stored::kFrame);
    // Bytes that do not shrink are stored as they are, and so read back.
    const Bytes noise = testimg::Image(4096, 9);
    Bytes randomBytes(4096);
    uint32_t x = 12345;
    for (uint8_t& b : randomBytes) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
    const Bytes random = randomBytes;
    const Bytes kept = Stored(random);
    EXPECT_EQ(kept, random);
    EXPECT_EQ(pkgblk::KindOf(uint32_t(kept.size()), 4096), pkgblk::Stored::kRaw);

    pkgblk::Expander e;
    ASSERT_TRUE(e.Ok());
    for (const Bytes* block : {&plain, &noise, &random}) {
        const Bytes stored = Stored(*block);
        Bytes out(block->size());
        EXPECT_TRUE(e.Expand(stored.data(), stored.size(), out.data(), out.size()));
        EXPECT_EQ(out, *block);
    }
}

TEST(BlockCodec, AnythingButTheBlockItsStoredLengthNamesIsRefused) {
    const Bytes plain = Compressible(65536);
    const Bytes frame = Stored(plain);
    const Bytes shorter = Stored(Compressible(65535));  // content of one byte fewer
    const Bytes longer = Stored(Compressible(65537));   // one byte more
    Bytes flipped = frame;
    flipped[frame.size() / 2] ^= 0x40;
    Bytes trailing = frame;
    trailing.push_back(0);
    Bytes twoFrames = frame;
    twoFrames.insert(twoFrames.end(), frame.begin(), frame.end());
    Bytes notZstd(frame.size(), 0x5A);
    struct Case {
        const char* name;
        Bytes stored;
        size_t length;  // the block's length the stored bytes must expand to
    } cases[] = {
        {"a frame that holds one byte fewer than its block", shorter, 65536},
        {"a frame that holds one byte more than its block", longer, 65536},
        {"a frame cut short", Bytes(frame.begin(), frame.end() - 1), 65536},
        {"a frame with a byte changed", flipped, 65536},
        {"a frame followed by a byte", trailing, 65536},
        {"two frames", twoFrames, 65536},
        {"bytes that are not a frame", notZstd, 65536},
        {"a stored length past the block's", Bytes(65537, 1), 65536},
        {"a left-out block", Bytes(), 65536},
    };
    pkgblk::Expander e;
    ASSERT_TRUE(e.Ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(c.length);
        const bool expanded = e.Expand(c.stored.data(), c.stored.size(), out.data(), out.size());
        // A changed byte may still decompress, but never to the block (the signed digest of
        // the block's bytes catches that); every other case is refused outright.
        if (std::string(c.name) == "a frame with a byte changed") {
            EXPECT_TRUE(!expanded || out != plain);
        } else {
            EXPECT_FALSE(expanded);
        }
    }
    // The context stays usable after refusals.
    Bytes out(65536);
    EXPECT_TRUE(e.Expand(frame.data(), frame.size(), out.data(), out.size()));
    EXPECT_EQ(out, plain);
}

}  // namespace
