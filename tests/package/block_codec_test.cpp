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

// Bytes no compressor shrinks on their own.
Bytes Noise(size_t n, uint32_t seed) {
    Bytes b(n);
    for (uint8_t& v : b) v = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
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

// A block made from bytes the device holds: a frame against a 1 MiB prefix whose matches
// reach its very first byte (1 MiB before the block) keeps the window of a block and expands
// only against that prefix, byte for byte; the same blocks under a head that asks for a 1 MiB
// window are refused as any such frame is, and the context forgets the prefix after each frame.
TEST(BlockCodec, AFrameMadeAgainstAPrefixExpandsOnlyAgainstIt) {
    constexpr size_t kBlock = 262144;
    const Bytes prefix = Noise(pkgblk::kMaxPrefix, 21);
    // The block: the prefix's first and last 100 KiB with a few bytes changed, then new bytes.
    Bytes block(prefix.begin(), prefix.begin() + 100 * 1024);
    block.insert(block.end(), prefix.end() - 100 * 1024, prefix.end());
    for (size_t at = 0; at < block.size(); at += 4096) block[at] ^= 0x11;
    const Bytes fresh = Compressible(kBlock - block.size());
    block.insert(block.end(), fresh.begin(), fresh.end());
    ASSERT_EQ(block.size(), kBlock);

    Bytes frame;
    ASSERT_TRUE(pkgblk::CompressAgainst(prefix.data(), prefix.size(), block.data(), kBlock,
                                        pkgblk::kDefaultLevel, &frame));
    EXPECT_LT(frame.size(), kBlock / 3);  // the prefix's bytes were found, both ends
    ASSERT_TRUE(pkgblk::IsFrameOf(frame.data(), frame.size(), kBlock));

    pkgblk::Expander e;
    ASSERT_TRUE(e.Ok());
    Bytes out(kBlock);
    ASSERT_TRUE(e.ExpandAgainst(prefix.data(), prefix.size(), frame.data(), frame.size(),
                                out.data(), kBlock));
    EXPECT_EQ(out, block);

    // The prefix's head is where a one-segment frame says how long it is: the same blocks of
    // the frame under a head with a window descriptor instead (256 KiB, then 1 MiB).
    ASSERT_EQ(frame[4], 0xA0);  // four content size bytes, one segment
    auto withWindow = [&](uint8_t descriptor) {
        Bytes f(frame.begin(), frame.begin() + 4);
        f.push_back(0x80);
        f.push_back(descriptor);
        f.insert(f.end(), frame.begin() + 5, frame.end());
        return f;
    };
    const Bytes window256k = withWindow(0x40), window1m = withWindow(0x50);
    struct Case {
        const char* name;
        const Bytes* stored;
        Bytes prefix;
        bool expands;  // to the block
    } cases[] = {
        {"a window of 256 KiB named in the head", &window256k, prefix, true},
        {"a window of 1 MiB", &window1m, prefix, false},
        {"without the prefix's first 8 KiB", &frame, Bytes(prefix.begin() + 8192, prefix.end()),
         false},
        {"without the prefix's last byte", &frame, Bytes(prefix.begin(), prefix.end() - 1), false},
        {"a prefix with a byte changed", &frame,
         [&] {
             Bytes p = prefix;
             p[10] ^= 1;
             return p;
         }(),
         false},
        {"a prefix longer than a block's sources", &frame, Bytes(pkgblk::kMaxPrefix + 1, 0), false},
        {"the block itself, raw", &block, prefix, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes got(kBlock);
        const bool expanded = e.ExpandAgainst(c.prefix.data(), c.prefix.size(), c.stored->data(),
                                              c.stored->size(), got.data(), kBlock);
        EXPECT_EQ(expanded && got == block, c.expands);
    }
    // Without any prefix the frame does not expand (the last prefix is not kept), and a frame of
    // its own still does.
    EXPECT_FALSE(e.Expand(frame.data(), frame.size(), out.data(), kBlock) && out == block);
    const Bytes plain = Compressible(kBlock);
    const Bytes own = Stored(plain);
    EXPECT_TRUE(e.Expand(own.data(), own.size(), out.data(), kBlock));
    EXPECT_EQ(out, plain);
}

}  // namespace
