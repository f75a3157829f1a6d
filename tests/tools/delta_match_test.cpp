// The delta matcher on seeded synthetic images laid out as a file system lays out files
// (grain-aligned, a metadata area in front that changes with every build): every block
// rebuilt byte for byte from its plan, the costs in the order expected, hostile plans refused,
// and in-place write orders that never read a source already overwritten.
#include "tools/updpkg/delta_match.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/program_bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kGrain = 1024;
constexpr size_t kMeta = 8 * kGrain;  // the "inode tables and bitmaps" in front

struct Tree {
    std::vector<Bytes> files;
};

// Files one after another, each from a grain boundary, the metadata area in front holding
// the build's number and each file's place (so it differs between builds), zeros after.
Bytes Layout(const Tree& t, uint32_t build, size_t image_size) {
    Bytes img(image_size, 0);
    uint64_t at = kMeta;
    std::mt19937 meta(build);
    for (size_t i = 0; i < kMeta; i += 64) img[i] = uint8_t(meta());
    for (size_t i = 0; i < t.files.size(); ++i) {
        const Bytes& f = t.files[i];
        EXPECT_LE(at + f.size(), image_size);
        std::copy(f.begin(), f.end(), img.begin() + at);
        std::memcpy(&img[16 + 8 * (i % 900)], &at, sizeof at);
        at += (f.size() + kGrain - 1) / kGrain * kGrain;
    }
    return img;
}

Tree MakeTree(uint32_t seed) {
    std::mt19937 rng(seed);
    Tree t;
    for (int i = 0; i < 60; ++i) t.files.push_back(ProgramBytes(2000 + rng() % 60000, rng));
    return t;
}

// A few bytes of every 4 KiB page changed, as a rebuild changes addresses and strings.
void Rebuild(Bytes& f, std::mt19937& rng) {
    for (size_t page = 0; page < f.size(); page += 4096)
        for (int k = 0; k < 3; ++k) f[std::min(f.size() - 1, page + rng() % 4096)] ^= 0x5a;
}

constexpr size_t kImage = 4 * 1024 * 1024;

struct Case {
    const char* name;
    // Changes the tree; returns the bytes no old image holds (to bound the delta's size).
    std::function<size_t(Tree&, std::mt19937&)> upgrade;
};

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"same tree built again", [](Tree&, std::mt19937&) { return size_t{0}; }},
        {"file added early, the rest moves",
         [](Tree& t, std::mt19937& rng) {
             t.files.insert(t.files.begin() + 3, ProgramBytes(30000, rng));
             return size_t{30000};
         }},
        {"files removed",
         [](Tree& t, std::mt19937&) {
             t.files.erase(t.files.begin() + 5);
             t.files.erase(t.files.begin() + 20);
             return size_t{0};
         }},
        {"file grown",
         [](Tree& t, std::mt19937& rng) {
             Bytes more = ProgramBytes(9000, rng);
             t.files[10].insert(t.files[10].end(), more.begin(), more.end());
             return size_t{9000};
         }},
        {"programs rebuilt, a few bytes a page",
         [](Tree& t, std::mt19937& rng) {
             for (size_t i : {2u, 17u, 40u}) Rebuild(t.files[i], rng);
             return size_t{0};
         }},
        {"all of it at once",
         [](Tree& t, std::mt19937& rng) {
             Rebuild(t.files[30], rng);
             Bytes more = ProgramBytes(5000, rng);
             t.files[12].insert(t.files[12].end(), more.begin(), more.end());
             t.files.erase(t.files.begin() + 7);
             t.files.insert(t.files.begin() + 1, ProgramBytes(20000, rng));
             return size_t{25000};
         }},
    };
    return cases;
}

uint64_t TotalCost(const std::vector<delta::BlockPlan>& plans) {
    uint64_t c = 0;
    for (const auto& p : plans) c += delta::PlanCost(p);
    return c;
}

void ExpectRebuilds(const Bytes& old_img, const Bytes& new_img,
                    const std::vector<delta::BlockPlan>& plans, size_t block) {
    ASSERT_EQ(plans.size(), (new_img.size() + block - 1) / block);
    Bytes out;
    for (size_t i = 0; i < plans.size(); ++i) {
        size_t begin = i * block, size = std::min(block, new_img.size() - begin);
        ASSERT_TRUE(delta::RebuildBlock(old_img.data(), old_img.size(), plans[i], size, out))
            << "block " << i;
        ASSERT_TRUE(std::equal(out.begin(), out.end(), new_img.begin() + begin)) << "block " << i;
    }
}

size_t ZstdSize(const Bytes& b) {
    return delta::PlainPlan(b.data(), b.size(), 3).frame.size();
}

TEST(DeltaMatch, RebuiltImagesComeBackByteForByteAndSmall) {
    for (size_t block : {size_t{64 * 1024}, size_t{256 * 1024}}) {
        for (const Case& c : Cases()) {
            for (uint32_t seed : {1u, 2u}) {
                SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(block) + ", seed " +
                             std::to_string(seed));
                Tree tree = MakeTree(seed);
                Bytes old_img = Layout(tree, 1, kImage);
                std::mt19937 rng(seed * 31);
                size_t fresh = c.upgrade(tree, rng);
                Bytes new_img = Layout(tree, 2, kImage);
                delta::MatchOptions o;
                o.block_size = block;
                o.level = 3;
                auto plans = delta::PlanDelta(old_img.data(), old_img.size(), new_img.data(),
                                              new_img.size(), o);
                ExpectRebuilds(old_img, new_img, plans, block);
                // Whatever moved costs its ranges only: the delta is the new bytes
                // compressed, the metadata area, and a little for each block.
                uint64_t bound = fresh + kMeta + 400 * plans.size();
                EXPECT_LT(TotalCost(plans), bound);
                EXPECT_LT(TotalCost(plans), ZstdSize(new_img) / 8);
            }
        }
    }
}

TEST(DeltaMatch, CostsOrderedCopiesThenPrefixFramesThenPlainFrames) {
    std::mt19937 rng(5);
    Bytes base = ProgramBytes(1024 * 1024, rng);
    const size_t block = 256 * 1024;
    delta::MatchOptions o;
    o.block_size = block;
    o.level = 3;

    // Turned round by an odd number of grains: every block a copy of one or two ranges.
    Bytes moved(base.end() - 7 * kGrain, base.end());
    moved.insert(moved.end(), base.begin(), base.end() - 7 * kGrain);
    auto copies = delta::PlanDelta(base.data(), base.size(), moved.data(), moved.size(), o);
    for (const auto& p : copies) {
        EXPECT_EQ(p.kind, delta::BlockKind::kCopy);
        EXPECT_LE(p.ranges.size(), 2u);
    }
    ExpectRebuilds(base, moved, copies, block);

    // A few bytes a page: frames against the old bytes, far smaller than frames alone.
    Bytes near = base;
    Rebuild(near, rng);
    auto prefixed = delta::PlanDelta(base.data(), base.size(), near.data(), near.size(), o);
    uint64_t plain = 0;
    for (size_t i = 0; i < prefixed.size(); ++i) {
        EXPECT_EQ(prefixed[i].kind, delta::BlockKind::kPrefixFrame) << i;
        plain += delta::PlainPlan(near.data() + i * block, block, 3).frame.size();
    }
    ExpectRebuilds(base, near, prefixed, block);

    // Bytes the old image never held: plain frames, and the prefix does not win.
    Bytes fresh = ProgramBytes(near.size(), rng);
    auto plains = delta::PlanDelta(base.data(), base.size(), fresh.data(), fresh.size(), o);
    ExpectRebuilds(base, fresh, plains, block);

    EXPECT_LT(TotalCost(copies), 16u * 2 * copies.size());
    EXPECT_LT(TotalCost(prefixed) * 20, plain);
    EXPECT_GE(TotalCost(plains) * 10, plain * 9);
}

// Free space is zeros in both images; short zero runs (holes between files) come first in
// the old one, a long one later. Each block of zeros is then one copy, not many short ones.
TEST(DeltaMatch, ZerosCopiedFromTheLongestRun) {
    std::mt19937 rng(13);
    Bytes old_img;
    for (int i = 0; i < 40; ++i) {
        Bytes f = ProgramBytes(5 * kGrain, rng);
        old_img.insert(old_img.end(), f.begin(), f.end());
        old_img.resize(old_img.size() + kGrain * (1 + i % 3), 0);
    }
    old_img.resize(old_img.size() + 600 * kGrain, 0);
    Bytes new_img(2 * 256 * 1024, 0);
    delta::MatchOptions o;
    o.level = 3;
    auto plans =
        delta::PlanDelta(old_img.data(), old_img.size(), new_img.data(), new_img.size(), o);
    ExpectRebuilds(old_img, new_img, plans, o.block_size);
    for (const auto& p : plans) EXPECT_LE(delta::PlanCost(p), delta::kRangeCost * 2);
}

// One block made of two rebuilt pieces whose old bytes lie further apart than the window's
// limit (a file grown with bytes of another): a window of one range holds one piece only, a
// window of several ranges both.
TEST(DeltaMatch, WindowOfSeveralRangesForPiecesFarApart) {
    std::mt19937 rng(14);
    const size_t block = 256 * 1024;
    Bytes old_img = ProgramBytes(4 * 1024 * 1024, rng);
    Bytes a(old_img.begin() + 100 * kGrain, old_img.begin() + 100 * kGrain + block / 2);
    Bytes b(old_img.begin() + 3000 * kGrain, old_img.begin() + 3000 * kGrain + block / 2);
    Rebuild(a, rng);
    Rebuild(b, rng);
    Bytes new_img = a;
    new_img.insert(new_img.end(), b.begin(), b.end());
    delta::MatchOptions o;
    o.block_size = block;
    o.level = 3;
    o.max_window = 1024 * 1024;
    auto plans =
        delta::PlanDelta(old_img.data(), old_img.size(), new_img.data(), new_img.size(), o);
    ExpectRebuilds(old_img, new_img, plans, block);
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].kind, delta::BlockKind::kPrefixFrame);
    EXPECT_GE(plans[0].window.size(), 2u);
    EXPECT_LE(delta::WindowLength(plans[0]), o.max_window);
    EXPECT_LT(delta::PlanCost(plans[0]) * 20, ZstdSize(new_img));
}

TEST(DeltaMatch, WindowNeverExceedsTheLimit) {
    Tree tree = MakeTree(3);
    Bytes old_img = Layout(tree, 1, kImage);
    std::mt19937 rng(9);
    Cases()[5].upgrade(tree, rng);
    Bytes new_img = Layout(tree, 2, kImage);
    for (size_t limit : {size_t{256 * 1024}, size_t{512 * 1024}, size_t{1024 * 1024}}) {
        delta::MatchOptions o;
        o.level = 3;
        o.max_window = limit;
        auto plans =
            delta::PlanDelta(old_img.data(), old_img.size(), new_img.data(), new_img.size(), o);
        for (const auto& p : plans)
            if (p.kind == delta::BlockKind::kPrefixFrame) {
                EXPECT_LE(delta::WindowLength(p), limit);
            }
        ExpectRebuilds(old_img, new_img, plans, o.block_size);
    }
}

TEST(DeltaMatch, EmptyOrTinyOldImageOrNoWindow) {
    std::mt19937 rng(4);
    Bytes new_img = ProgramBytes(300000, rng);  // a short last block too
    for (size_t old_size : {size_t{0}, size_t{100}, new_img.size()}) {
        Bytes old_img(new_img.begin(), new_img.begin() + old_size);
        Rebuild(old_img, rng);
        delta::MatchOptions o;
        o.level = 3;
        o.max_window = old_size == new_img.size() ? 0 : o.max_window;
        auto plans =
            delta::PlanDelta(old_img.data(), old_img.size(), new_img.data(), new_img.size(), o);
        ExpectRebuilds(old_img, new_img, plans, o.block_size);
    }
}

TEST(DeltaMatch, HostilePlansRefused) {
    std::mt19937 rng(6);
    Bytes old_img = ProgramBytes(64 * 1024, rng);
    Bytes block(old_img.begin() + 1000, old_img.begin() + 1000 + 8192);
    block[4000] ^= 1;
    delta::BlockPlan prefixed;
    prefixed.kind = delta::BlockKind::kPrefixFrame;
    prefixed.window = {{0, old_img.size()}};
    {
        delta::MatchOptions o;
        o.block_size = block.size();
        o.level = 3;
        auto plans =
            delta::PlanDelta(old_img.data(), old_img.size(), block.data(), block.size(), o);
        ASSERT_EQ(plans.size(), 1u);
        ASSERT_EQ(plans[0].kind, delta::BlockKind::kPrefixFrame);
        prefixed = plans[0];
    }
    delta::BlockPlan plain = delta::PlainPlan(block.data(), block.size(), 3);
    using delta::BlockKind;
    auto copy = [](std::vector<delta::SourceRange> r) {
        delta::BlockPlan p;
        p.kind = BlockKind::kCopy;
        p.ranges = std::move(r);
        return p;
    };
    const uint64_t n = old_img.size();
    struct Hostile {
        const char* what;
        delta::BlockPlan plan;
        size_t size;
    };
    auto with_window = [&](std::vector<delta::SourceRange> w) {
        delta::BlockPlan p = prefixed;
        p.window = w;
        return p;
    };
    auto cut = [](delta::BlockPlan p, size_t keep) {
        p.frame.resize(keep);
        return p;
    };
    auto extra = [](delta::BlockPlan p) {
        p.frame.insert(p.frame.end(), p.frame.begin(), p.frame.end());
        return p;
    };
    std::vector<Hostile> table = {
        {"range past the old image", copy({{n - 100, 8192}}), 8192},
        {"range offset past the end", copy({{n + 1, 0}, {0, 8192}}), 8192},
        {"range whose end wraps", copy({{UINT64_MAX - 10, 8192}}), 8192},
        {"ranges short of the block", copy({{0, 4096}, {0, 4095}}), 8192},
        {"ranges past the block", copy({{0, 4096}, {0, 4097}}), 8192},
        {"window past the old image", with_window({{n - 10, 4096}}), block.size()},
        {"window with one range past the old image", with_window({{0, 4096}, {n, 1}}),
         block.size()},
        {"empty window", with_window({{0, 0}}), block.size()},
        {"no window", with_window({}), block.size()},
        {"window larger than the old image", with_window({{0, n}, {0, n}}), block.size()},
        {"frame cut short", cut(prefixed, prefixed.frame.size() - 3), block.size()},
        {"two frames", extra(plain), block.size()},
        {"frame of another size", plain, block.size() - 1},
        {"no frame", cut(plain, 0), block.size()},
    };
    Bytes out;
    for (const Hostile& h : table)
        EXPECT_FALSE(delta::RebuildBlock(old_img.data(), old_img.size(), h.plan, h.size, out))
            << h.what;
    // The same plans untouched rebuild the block.
    ASSERT_TRUE(delta::RebuildBlock(old_img.data(), old_img.size(), prefixed, block.size(), out));
    EXPECT_EQ(out, block);
    ASSERT_TRUE(delta::RebuildBlock(old_img.data(), old_img.size(), plain, block.size(), out));
    EXPECT_EQ(out, block);
}

// ---- in-place ordering ----

delta::BlockWrite At(uint64_t index, std::vector<delta::SourceRange> sources, uint64_t size = 100) {
    return {index * size, size, std::move(sources), 0, {}};
}

bool Overlaps(const delta::SourceRange& s, const delta::BlockWrite& w) {
    if (s.length == 0 || w.write_length == 0) return false;
    std::vector<delta::SourceRange> pieces = w.written;
    if (pieces.empty()) pieces.push_back({w.write_offset, w.write_length});
    for (const delta::SourceRange& p : pieces)
        if (s.offset < p.offset + p.length && p.offset < s.offset + s.length) return true;
    return false;
}

// Every written block once, and no block reads bytes that an earlier write destroyed (or its
// own, unless allowed) unless it was marked self-contained.
void ExpectSafe(const std::vector<delta::BlockWrite>& blocks, const delta::WriteOrder& w,
                bool allow_self) {
    std::vector<int> seen(blocks.size(), 0);
    for (size_t k = 0; k < w.order.size(); ++k) {
        size_t j = w.order[k];
        ++seen[j];
        if (w.self_contained[j]) continue;
        for (const auto& s : blocks[j].sources) {
            for (size_t e = 0; e < k; ++e)
                EXPECT_FALSE(Overlaps(s, blocks[w.order[e]])) << j << " after " << w.order[e];
            if (!allow_self) {
                EXPECT_FALSE(Overlaps(s, blocks[j])) << j;
            }
        }
    }
    for (size_t i = 0; i < blocks.size(); ++i)
        EXPECT_EQ(seen[i], blocks[i].write_length ? 1 : 0) << i;
}

TEST(OrderInPlace, Table) {
    struct Row {
        const char* what;
        std::vector<delta::BlockWrite> blocks;
        bool allow_self;
        std::vector<size_t> order;
        size_t self_contained;
        int given_up = -1;  // the block that must be the one given up, if it matters
    };
    std::vector<Row> rows = {
        {"nothing read", {At(0, {}), At(1, {}), At(2, {})}, false, {0, 1, 2}, 0},
        // 0 reads where 1 goes, 1 where 2 goes: the region's order is right.
        {"chain forward",
         {At(0, {{100, 100}}), At(1, {{200, 100}}), At(2, {})},
         false,
         {0, 1, 2},
         0},
        // 2 reads where 1 goes, 1 where 0 goes: backwards.
        {"chain backward",
         {At(0, {}), At(1, {{0, 100}}), At(2, {{100, 100}})},
         false,
         {2, 1, 0},
         0},
        {"source straddling two blocks",
         {At(0, {}), At(1, {}), At(2, {{50, 100}})},
         false,
         {2, 0, 1},
         0},
        {"two-block cycle", {At(0, {{100, 100}}), At(1, {{0, 100}})}, false, {}, 1},
        {"three-block cycle",
         {At(0, {{100, 10}}), At(1, {{200, 10}}), At(2, {{0, 10}})},
         false,
         {},
         1},
        {"self-overlap allowed", {At(0, {{0, 100}}), At(1, {{150, 10}})}, true, {0, 1}, 0},
        {"self-overlap given up", {At(0, {{0, 100}}), At(1, {{150, 10}})}, false, {0, 1}, 2},
        // A held block is not written: it destroys nothing and is not in the order.
        {"held block",
         {At(0, {{100, 100}}), {100, 0, {}, 0, {}}, At(2, {{0, 100}})},
         false,
         {2, 0},
         0},
        {"source past every write", {At(0, {{100000, 100}}), At(1, {})}, false, {0, 1}, 0},
        // Only the written pieces count: 1 reads bytes of 0's place that 0 keeps, so the
        // two-block cycle of whole places is none.
        {"kept bytes read",
         {{0, 100, {{150, 10}}, 0, {{0, 10}}}, {100, 100, {{50, 10}}, 0, {{100, 100}}}},
         false,
         {0, 1},
         0},
        {"own kept bytes read", {{0, 100, {{50, 10}}, 0, {{0, 10}}}}, false, {0}, 0},
        // The cheapest block of the cycle is the one given up.
        {"cycle with costs",
         {{0, 100, {{100, 10}}, 50, {}},
          {100, 100, {{200, 10}}, 5, {}},
          {200, 100, {{0, 10}}, 70, {}}},
         false,
         {2, 0, 1},
         1,
         1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        delta::WriteOrder w = delta::OrderInPlace(r.blocks, r.allow_self);
        ExpectSafe(r.blocks, w, r.allow_self);
        if (!r.order.empty()) {
            EXPECT_EQ(w.order, r.order);
        }
        if (r.given_up >= 0) {
            EXPECT_TRUE(w.self_contained[r.given_up]);
        }
        EXPECT_EQ(size_t(std::count(w.self_contained.begin(), w.self_contained.end(), true)),
                  r.self_contained);
    }
}

TEST(OrderInPlace, SeededGraphsStaySafe) {
    std::mt19937 rng(11);
    for (int round = 0; round < 200; ++round) {
        size_t n = 2 + rng() % 40;
        std::vector<delta::BlockWrite> blocks;
        for (size_t i = 0; i < n; ++i) {
            std::vector<delta::SourceRange> src;
            for (int k = rng() % 4; k > 0; --k) src.push_back({rng() % (n * 100), 1 + rng() % 150});
            blocks.push_back(At(i, src));
            if (rng() % 8 == 0) blocks.back().write_length = 0;
        }
        bool allow = rng() % 2;
        delta::WriteOrder w = delta::OrderInPlace(blocks, allow);
        ExpectSafe(blocks, w, allow);
    }
}

// The whole path in place: plan an upgrade made in place, order the writes, carry them out in
// one buffer that starts as the old image, each block rebuilt from the buffer as it is then.
TEST(OrderInPlace, UpgradeInPlaceRebuildsTheNewImage) {
    for (bool allow : {true, false}) {
        SCOPED_TRACE(allow ? "self-overlap allowed" : "self-overlap given up");
        Tree tree = MakeTree(8);
        Bytes old_img = Layout(tree, 1, kImage);
        // Swap two files' places, one rebuilt: blocks read each other's old bytes.
        std::swap(tree.files[4], tree.files[40]);
        std::mt19937 rng(12);
        Rebuild(tree.files[4], rng);
        Bytes new_img = Layout(tree, 2, kImage);
        delta::MatchOptions o;
        o.block_size = 64 * 1024;
        o.level = 3;
        auto plans =
            delta::PlanDelta(old_img.data(), old_img.size(), new_img.data(), new_img.size(), o);
        std::vector<delta::BlockWrite> writes;
        for (size_t i = 0; i < plans.size(); ++i) {
            uint64_t begin = i * o.block_size;
            bool held = std::equal(new_img.begin() + begin, new_img.begin() + begin + o.block_size,
                                   old_img.begin() + begin);
            writes.push_back({begin, held ? 0 : o.block_size, delta::PlanSources(plans[i]), 0, {}});
        }
        delta::WriteOrder w = delta::OrderInPlace(writes, allow);
        ExpectSafe(writes, w, allow);
        Bytes device = old_img;
        Bytes out;
        for (size_t j : w.order) {
            const uint8_t* block = new_img.data() + j * o.block_size;
            delta::BlockPlan p =
                w.self_contained[j] ? delta::PlainPlan(block, o.block_size, 3) : plans[j];
            ASSERT_TRUE(delta::RebuildBlock(device.data(), device.size(), p, o.block_size, out));
            std::copy(out.begin(), out.end(), device.begin() + j * o.block_size);
        }
        EXPECT_TRUE(device == new_img);
    }
}

}  // namespace
