// The delta matcher: an index of the old image at the file system's grain, exact copies
// found at every grain-aligned offset of the new image and extended byte by byte, then frames
// against a window of old bytes for what copies do not cover.
#include "tools/updpkg/delta_match.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <utility>

namespace delta {
namespace {

struct CCtxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// A fast 64-bit hash of one grain; the index is checked with memcmp, so collisions cost
// only time.
uint64_t HashGrain(const uint8_t* p, size_t n) {
    uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        h = (h ^ Load64(p + i)) * 0xff51afd7ed558ccdull;
        h ^= h >> 29;
    }
    for (; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h ^ (h >> 32);
}

// How many bytes from a and b are equal, at most n.
size_t CommonPrefix(const uint8_t* a, const uint8_t* b, size_t n) {
    size_t i = 0;
    while (i + 8 <= n && Load64(a + i) == Load64(b + i)) i += 8;
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

bool IsZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// The hash of each grain-aligned grain of the old image, sorted; equal grains keep their
// order of offsets.
struct GrainIndex {
    std::vector<std::pair<uint64_t, uint64_t>> entries;  // hash, old offset
};

// Bytes of a pass in order after which they are released.
constexpr uint64_t kReleaseStep = 4 << 20;

void Release(const MatchOptions& o, const uint8_t* image, uint64_t from, uint64_t to) {
    if (o.release && to > from) o.release(image + from, size_t(to - from));
}

GrainIndex IndexOld(const uint8_t* old_image, size_t old_size, size_t grain,
                    const MatchOptions& o) {
    GrainIndex index;
    index.entries.reserve(old_size / grain);
    uint64_t released = 0;
    for (uint64_t q = 0; q + grain <= old_size; q += grain) {
        index.entries.emplace_back(HashGrain(old_image + q, grain), q);
        if (q - released >= kReleaseStep) {
            Release(o, old_image, released, q);
            released = q;
        }
    }
    Release(o, old_image, released, old_size);
    std::sort(index.entries.begin(), index.entries.end());
    return index;
}

// Most ranges a window is made of.
constexpr size_t kMaxWindowRanges = 64;

// Candidates tried per probe: equal grains (zeros, mostly) beyond these add time, not bytes.
constexpr size_t kCandidates = 8;

// A copy found for part of a block: new offset, old offset, length.
struct Match {
    uint64_t new_offset;
    uint64_t old_offset;
    uint64_t length;
};

struct BlockMatches {
    std::vector<Match> matches;
    uint64_t covered = 0;
    bool has_diagonal = false;
    int64_t diagonal = 0;  // old offset minus new offset of the most bytes copied
};

class Matcher {
public:
    Matcher(const uint8_t* old_image, size_t old_size, const uint8_t* new_image, size_t new_size,
            const MatchOptions& o)
        : old_(old_image),
          old_size_(old_size),
          new_(new_image),
          new_size_(new_size),
          grain_(o.grain),
          index_(IndexOld(old_image, old_size, o.grain, o)) {
        // The longest run of zero grains: free space and holes are zeros in both images, and
        // a zero grain copied from there goes on furthest.
        const size_t grain = o.grain;
        uint64_t run = 0, best = 0, released = 0;
        for (uint64_t q = 0; q + grain <= old_size; q += grain) {
            if (q - released >= kReleaseStep) {
                Release(o, old_image, released, q);
                released = q;
            }
            run = IsZero(old_image + q, grain) ? run + grain : 0;
            if (run > best) {
                best = run;
                zero_run_ = q + grain - run;
                have_zero_run_ = true;
            }
        }
        Release(o, old_image, released, old_size);
    }

    // Covers [begin, end) of the new image with copies where it can.
    BlockMatches MatchBlock(uint64_t begin, uint64_t end) {
        BlockMatches result;
        uint64_t pos = begin;
        while (pos < end) {
            // First the run that the last copy was on: a moved file goes on where it went.
            if (have_cursor_ && cursor_ < old_size_) {
                size_t n = CommonPrefix(new_ + pos, old_ + cursor_,
                                        std::min<uint64_t>(end - pos, old_size_ - cursor_));
                if (n > 0) {
                    Add(result, pos, cursor_, n);
                    pos += n;
                    cursor_ += n;
                    continue;
                }
            }
            have_cursor_ = false;
            uint64_t probe = (pos + grain_ - 1) / grain_ * grain_;
            bool found = false;
            for (; probe + grain_ <= new_size_ && probe < end; probe += grain_) {
                uint64_t old_at = 0, back = 0, forward = 0;
                if (!Probe(probe, pos, end, old_at, back, forward)) continue;
                Add(result, probe - back, old_at - back, back + forward);
                pos = probe + forward;
                cursor_ = old_at + forward;
                have_cursor_ = true;
                diagonal_ = static_cast<int64_t>(old_at) - static_cast<int64_t>(probe);
                have_diagonal_ = true;
                found = true;
                break;
            }
            if (!found) break;
        }
        if (!result.matches.empty()) {
            std::map<int64_t, uint64_t> by_diagonal;
            for (const Match& m : result.matches)
                by_diagonal[static_cast<int64_t>(m.old_offset) -
                            static_cast<int64_t>(m.new_offset)] += m.length;
            auto best =
                std::max_element(by_diagonal.begin(), by_diagonal.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
            result.has_diagonal = true;
            result.diagonal = best->first;
        }
        return result;
    }

private:
    // The best copy through the grain at `probe` of the new image: the old grain that equals
    // it and goes on equal furthest, forward up to `end` and back down to `floor`.
    bool Probe(uint64_t probe, uint64_t floor, uint64_t end, uint64_t& old_at, uint64_t& back,
               uint64_t& forward) const {
        bool found = false;
        // True when nothing can cover more than the best so far.
        auto consider = [&](uint64_t q) {
            if (q + grain_ > old_size_ || std::memcmp(new_ + probe, old_ + q, grain_) != 0)
                return false;
            uint64_t f = CommonPrefix(new_ + probe, old_ + q,
                                      std::min<uint64_t>(end - probe, old_size_ - q));
            uint64_t b = 0;
            while (b < probe - floor && b < q && new_[probe - b - 1] == old_[q - b - 1]) ++b;
            if (!found || b + f > back + forward) {
                old_at = q;
                back = b;
                forward = f;
                found = true;
            }
            return probe + f >= end && b == probe - floor;
        };
        // The diagonal of the last copy first: after a few changed bytes a rebuilt file goes
        // on where it was.
        if (have_diagonal_) {
            int64_t q = static_cast<int64_t>(probe) + diagonal_;
            if (q >= 0 && consider(static_cast<uint64_t>(q))) return true;
        }
        if (have_zero_run_ && IsZero(new_ + probe, grain_) && consider(zero_run_)) return true;
        uint64_t h = HashGrain(new_ + probe, grain_);
        auto it = std::lower_bound(index_.entries.begin(), index_.entries.end(),
                                   std::make_pair(h, uint64_t{0}));
        for (size_t tried = 0; it != index_.entries.end() && it->first == h && tried < kCandidates;
             ++it, ++tried)
            if (consider(it->second)) break;
        return found;
    }

    static void Add(BlockMatches& r, uint64_t new_offset, uint64_t old_offset, uint64_t length) {
        if (!r.matches.empty()) {
            Match& last = r.matches.back();
            if (last.new_offset + last.length == new_offset &&
                last.old_offset + last.length == old_offset) {
                last.length += length;
                r.covered += length;
                return;
            }
        }
        r.matches.push_back({new_offset, old_offset, length});
        r.covered += length;
    }

    const uint8_t* old_;
    size_t old_size_;
    const uint8_t* new_;
    size_t new_size_;
    size_t grain_;
    GrainIndex index_;
    bool have_cursor_ = false;
    uint64_t cursor_ = 0;
    bool have_diagonal_ = false;
    int64_t diagonal_ = 0;
    bool have_zero_run_ = false;
    uint64_t zero_run_ = 0;
};

std::vector<uint8_t> Compress(ZSTD_CCtx* cctx, const uint8_t* src, size_t n, int level,
                              const uint8_t* prefix, size_t prefix_size) {
    ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1);
    if (prefix_size > 0) ZSTD_CCtx_refPrefix(cctx, prefix, prefix_size);
    std::vector<uint8_t> out(ZSTD_compressBound(n));
    size_t r = ZSTD_compress2(cctx, out.data(), out.size(), src, n);
    if (ZSTD_isError(r)) return {};
    out.resize(r);
    return out;
}

// The window of old bytes for a block that copies do not cover: the span of its own copies
// when that fits, else old bytes around the block's place on the diagonal of most copied
// bytes (its own, or of the nearest block that has one, or none: the same place).
SourceRange OneWindow(uint64_t begin, uint64_t size, const BlockMatches& own,
                      const std::vector<BlockMatches>& all, size_t index, size_t old_size,
                      const MatchOptions& o) {
    // Tight around what the block's own copies show (a wider window reads into neighbours'
    // places and makes cycles when written in place); twice the block where the diagonal is
    // borrowed or there is none.
    const uint64_t pad = 4 * o.grain;
    uint64_t max_window = std::min<uint64_t>(o.max_window, old_size);
    uint64_t want = std::min<uint64_t>(
        max_window, own.has_diagonal ? size + 2 * pad : std::max<uint64_t>(2 * size, o.block_size));
    uint64_t lo = 0, hi = 0;
    if (!own.matches.empty()) {
        lo = std::numeric_limits<uint64_t>::max();
        for (const Match& m : own.matches) {
            lo = std::min(lo, m.old_offset);
            hi = std::max(hi, m.old_offset + m.length);
        }
    }
    int64_t diagonal = 0;
    if (!own.matches.empty() && hi - lo <= max_window) {
        want = std::min<uint64_t>(max_window, std::max(want, hi - lo + 2 * pad));
    } else {
        if (own.has_diagonal) {
            diagonal = own.diagonal;
        } else {
            for (size_t d = 1; d < all.size(); ++d) {
                if (index >= d && all[index - d].has_diagonal) {
                    diagonal = all[index - d].diagonal;
                    break;
                }
                if (index + d < all.size() && all[index + d].has_diagonal) {
                    diagonal = all[index + d].diagonal;
                    break;
                }
            }
        }
        int64_t at = static_cast<int64_t>(begin) + diagonal;
        lo = static_cast<uint64_t>(std::max<int64_t>(at, 0));
        hi = lo + size;
    }
    // Centre the wanted length on [lo, hi), inside the old image.
    uint64_t span = hi - lo;
    uint64_t extra = want > span ? want - span : 0;
    uint64_t start = lo > extra / 2 ? lo - extra / 2 : 0;
    if (start + want > old_size) start = old_size - want;
    return {start, want};
}

// The window as several ranges: the old bytes around each of the block's copies, and for the
// bytes between copies the old bytes on the diagonal of the copy before (a rebuilt file's
// changed bytes sit among unchanged ones), merged where they touch. Empty when the block has
// no copies or they need more than the limit.
std::vector<SourceRange> ManyWindows(uint64_t begin, uint64_t size, const BlockMatches& own,
                                     size_t old_size, const MatchOptions& o) {
    std::vector<SourceRange> pieces;
    const uint64_t pad = 4 * o.grain;
    auto add = [&](int64_t lo, int64_t hi) {
        lo = std::max<int64_t>(lo - static_cast<int64_t>(pad), 0);
        hi = std::min<int64_t>(hi + static_cast<int64_t>(pad), static_cast<int64_t>(old_size));
        if (lo < hi) pieces.push_back({uint64_t(lo), uint64_t(hi - lo)});
    };
    uint64_t at = begin;
    int64_t diagonal = own.matches.empty() ? 0
                                           : static_cast<int64_t>(own.matches[0].old_offset) -
                                                 static_cast<int64_t>(own.matches[0].new_offset);
    for (const Match& m : own.matches) {
        if (m.new_offset > at) add(int64_t(at) + diagonal, int64_t(m.new_offset) + diagonal);
        add(int64_t(m.old_offset), int64_t(m.old_offset + m.length));
        diagonal = static_cast<int64_t>(m.old_offset) - static_cast<int64_t>(m.new_offset);
        at = m.new_offset + m.length;
    }
    if (at < begin + size) add(int64_t(at) + diagonal, int64_t(begin + size) + diagonal);
    std::sort(pieces.begin(), pieces.end(),
              [](const SourceRange& a, const SourceRange& b) { return a.offset < b.offset; });
    std::vector<SourceRange> merged;
    uint64_t total = 0;
    for (const SourceRange& r : pieces) {
        if (!merged.empty() && r.offset <= merged.back().offset + merged.back().length + pad) {
            SourceRange& last = merged.back();
            uint64_t end = std::max(last.offset + last.length, r.offset + r.length);
            total += end - (last.offset + last.length);
            last.length = end - last.offset;
        } else {
            merged.push_back(r);
            total += r.length;
        }
    }
    if (merged.empty() || total > o.max_window || merged.size() > kMaxWindowRanges) return {};
    return merged;
}

}  // namespace

BlockPlan PlainPlan(const uint8_t* block, size_t size, int level) {
    std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
    BlockPlan plan;
    plan.kind = BlockKind::kPlainFrame;
    plan.frame = Compress(cctx.get(), block, size, level, nullptr, 0);
    return plan;
}

std::vector<BlockPlan> PlanDelta(const uint8_t* old_image, size_t old_size,
                                 const uint8_t* new_image, size_t new_size, const MatchOptions& o,
                                 const std::vector<bool>* skip) {
    std::vector<BlockPlan> plans;
    if (o.block_size == 0 || o.grain == 0) return plans;
    size_t count = (new_size + o.block_size - 1) / o.block_size;
    auto skipped = [&](size_t i) { return skip != nullptr && i < skip->size() && (*skip)[i]; };
    Matcher matcher(old_image, old_size, new_image, new_size, o);
    std::vector<BlockMatches> found;
    found.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        uint64_t begin = uint64_t{i} * o.block_size;
        if (skipped(i)) {
            found.emplace_back();
            continue;
        }
        found.push_back(
            matcher.MatchBlock(begin, std::min<uint64_t>(begin + o.block_size, new_size)));
    }

    std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
    plans.resize(count);
    for (size_t i = 0; i < count; ++i) {
        if (skipped(i)) continue;
        uint64_t begin = uint64_t{i} * o.block_size;
        uint64_t size = std::min<uint64_t>(o.block_size, new_size - begin);
        const uint8_t* block = new_image + begin;
        BlockPlan copy;
        if (found[i].covered == size) {
            copy.kind = BlockKind::kCopy;
            for (const Match& m : found[i].matches) copy.ranges.push_back({m.old_offset, m.length});
            // A copy of a few ranges costs next to nothing; of many, a frame may cost less.
            if (copy.ranges.size() <= 8) {
                plans[i] = std::move(copy);
                continue;
            }
        }
        BlockPlan best = PlainPlan(block, size, o.level);
        if (old_size > 0) {
            // One range around the block's place on its diagonal, and the ranges its copies
            // point to; whichever frame is smaller.
            std::vector<std::vector<SourceRange>> windows = {
                {OneWindow(begin, size, found[i], found, i, old_size, o)}};
            std::vector<SourceRange> many = ManyWindows(begin, size, found[i], old_size, o);
            if (!many.empty() && !(many.size() == 1 && many[0].offset == windows[0][0].offset &&
                                   many[0].length == windows[0][0].length))
                windows.push_back(std::move(many));
            std::vector<uint8_t> prefix;
            for (auto& window : windows) {
                prefix.clear();
                if (window.empty() || window[0].length == 0) continue;  // no old bytes allowed
                for (const SourceRange& r : window)
                    prefix.insert(prefix.end(), old_image + r.offset,
                                  old_image + r.offset + r.length);
                BlockPlan prefixed;
                prefixed.kind = BlockKind::kPrefixFrame;
                prefixed.window = std::move(window);
                prefixed.frame =
                    Compress(cctx.get(), block, size, o.level, prefix.data(), prefix.size());
                if (!prefixed.frame.empty() && PlanCost(prefixed) < PlanCost(best))
                    best = std::move(prefixed);
            }
        }
        if (copy.kind == BlockKind::kCopy && PlanCost(copy) <= PlanCost(best))
            best = std::move(copy);
        plans[i] = std::move(best);
    }
    return plans;
}

bool RebuildBlock(const uint8_t* old_image, size_t old_size, const BlockPlan& plan, size_t size,
                  std::vector<uint8_t>& out) {
    auto inside = [old_size](const SourceRange& r) {
        return r.offset <= old_size && r.length <= old_size - r.offset;
    };
    out.clear();
    switch (plan.kind) {
        case BlockKind::kCopy: {
            uint64_t total = 0;
            for (const SourceRange& r : plan.ranges) {
                if (!inside(r) || r.length > size - total) return false;
                total += r.length;
            }
            if (total != size) return false;
            out.reserve(size);
            for (const SourceRange& r : plan.ranges)
                out.insert(out.end(), old_image + r.offset, old_image + r.offset + r.length);
            return true;
        }
        case BlockKind::kPrefixFrame:
        case BlockKind::kPlainFrame: {
            const bool prefixed = plan.kind == BlockKind::kPrefixFrame;
            std::vector<uint8_t> prefix;
            if (prefixed) {
                for (const SourceRange& r : plan.window)
                    if (!inside(r)) return false;
                uint64_t length = WindowLength(plan);
                if (length == 0 || length > old_size) return false;
                prefix.reserve(length);
                for (const SourceRange& r : plan.window)
                    prefix.insert(prefix.end(), old_image + r.offset,
                                  old_image + r.offset + r.length);
            }
            // Exactly one frame that says it holds exactly `size` bytes.
            if (ZSTD_findFrameCompressedSize(plan.frame.data(), plan.frame.size()) !=
                    plan.frame.size() ||
                ZSTD_getFrameContentSize(plan.frame.data(), plan.frame.size()) != size)
                return false;
            std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
            if (prefixed &&
                ZSTD_isError(ZSTD_DCtx_refPrefix(dctx.get(), prefix.data(), prefix.size())))
                return false;
            out.resize(size);
            size_t r = ZSTD_decompressDCtx(dctx.get(), out.data(), size, plan.frame.data(),
                                           plan.frame.size());
            return !ZSTD_isError(r) && r == size;
        }
    }
    return false;
}

uint64_t WindowLength(const BlockPlan& plan) {
    uint64_t total = 0;
    for (const SourceRange& r : plan.window) total += r.length;
    return total;
}

uint64_t PlanCost(const BlockPlan& plan) {
    switch (plan.kind) {
        case BlockKind::kCopy:
            return kRangeCost * plan.ranges.size();
        case BlockKind::kPrefixFrame:
            return kRangeCost * plan.window.size() + plan.frame.size();
        case BlockKind::kPlainFrame:
            return plan.frame.size();
    }
    return 0;
}

std::vector<SourceRange> PlanSources(const BlockPlan& plan) {
    switch (plan.kind) {
        case BlockKind::kCopy:
            return plan.ranges;
        case BlockKind::kPrefixFrame:
            return plan.window;
        case BlockKind::kPlainFrame:
            return {};
    }
    return {};
}

WriteOrder OrderInPlace(const std::vector<BlockWrite>& blocks, bool allow_self_overlap) {
    const size_t n = blocks.size();
    WriteOrder result;
    result.self_contained.assign(n, false);

    // Every piece written, by offset (pieces of different blocks never overlap: each lies in
    // its block's place), to find whose write destroys a source.
    struct Piece {
        uint64_t offset, end;
        size_t block;
    };
    std::vector<Piece> pieces;
    std::vector<bool> writes(n, false);
    for (size_t i = 0; i < n; ++i) {
        const BlockWrite& b = blocks[i];
        if (b.write_length == 0) continue;
        if (b.written.empty()) {
            pieces.push_back({b.write_offset, b.write_offset + b.write_length, i});
        } else {
            for (const SourceRange& r : b.written)
                if (r.length > 0) pieces.push_back({r.offset, r.offset + r.length, i});
        }
        writes[i] = true;
    }
    std::sort(pieces.begin(), pieces.end(),
              [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
    uint64_t longest = 0;
    for (const Piece& p : pieces) longest = std::max(longest, p.end - p.offset);

    // after[j]: the blocks that must wait until j is written (their writes destroy j's
    // sources); waiting[i]: how many blocks i still waits for.
    std::vector<std::vector<size_t>> after(n);
    std::vector<size_t> waiting(n, 0);
    for (size_t j = 0; j < n; ++j) {
        if (!writes[j]) continue;
        std::vector<size_t> hits;
        for (const SourceRange& s : blocks[j].sources) {
            if (s.length == 0) continue;
            uint64_t s_end = s.offset + s.length;
            // The last piece that starts before the source ends, then back while one could
            // still reach into it.
            auto it = std::lower_bound(pieces.begin(), pieces.end(), s_end,
                                       [](const Piece& p, uint64_t v) { return p.offset < v; });
            while (it != pieces.begin()) {
                --it;
                if (it->offset + longest <= s.offset) break;
                if (it->end > s.offset) hits.push_back(it->block);
            }
        }
        std::sort(hits.begin(), hits.end());
        hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
        for (size_t i : hits) {
            if (i == j) {
                if (!allow_self_overlap) result.self_contained[j] = true;
                continue;
            }
            after[j].push_back(i);
        }
    }
    for (size_t j = 0; j < n; ++j) {
        if (result.self_contained[j]) {
            after[j].clear();  // its sources are given up
            continue;
        }
        for (size_t i : after[j]) ++waiting[i];
    }

    // Lowest index first among the blocks free to go, so that the order stays close to the
    // region's own where nothing forces another.
    std::vector<bool> done(n, false);
    std::vector<size_t> ready;
    auto push_ready = [&](size_t i) {
        ready.push_back(i);
        std::push_heap(ready.begin(), ready.end(), std::greater<size_t>());
    };
    size_t left = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!writes[i]) continue;
        ++left;
        if (waiting[i] == 0) push_ready(i);
    }
    auto release = [&](size_t j) {
        for (size_t i : after[j])
            if (--waiting[i] == 0) push_ready(i);
        after[j].clear();
    };
    while (left > 0) {
        while (!ready.empty()) {
            std::pop_heap(ready.begin(), ready.end(), std::greater<size_t>());
            size_t j = ready.back();
            ready.pop_back();
            done[j] = true;
            --left;
            result.order.push_back(j);
            release(j);
        }
        if (left == 0) break;
        // Every block left waits for another: walk back along what each waits for until a
        // block repeats; that loop is a cycle. Give up the sources of its cheapest block,
        // among equals of the one that frees the most others.
        std::vector<std::vector<size_t>> before(n);
        for (size_t j = 0; j < n; ++j)
            if (!done[j] && writes[j])
                for (size_t i : after[j]) before[i].push_back(j);
        size_t start = 0;
        while (done[start] || !writes[start]) ++start;
        std::vector<size_t> seen_at(n, n);
        std::vector<size_t> path;
        size_t at = start;
        while (seen_at[at] == n) {
            seen_at[at] = path.size();
            path.push_back(at);
            at = before[at].front();
        }
        size_t pick = at;
        for (size_t k = seen_at[at]; k < path.size(); ++k) {
            size_t c = path[k];
            uint64_t cc = blocks[c].give_up_cost, pc = blocks[pick].give_up_cost;
            if (cc < pc || (cc == pc && (after[c].size() > after[pick].size() ||
                                         (after[c].size() == after[pick].size() && c < pick))))
                pick = c;
        }
        result.self_contained[pick] = true;
        release(pick);
    }
    return result;
}

std::vector<uint8_t> MakeFrame(const uint8_t* block, size_t size, int level, const uint8_t* prefix,
                               size_t prefix_size) {
    std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
    if (!cctx) return {};
    return Compress(cctx.get(), block, size, level, prefix, prefix_size);
}

bool SectorWritten(const uint8_t* old_image, size_t old_size, const uint8_t* new_image,
                   size_t new_size, uint64_t s) {
    const uint64_t from = s * kSector;
    if (from >= new_size) return false;
    const uint64_t to = std::min<uint64_t>(from + kSector, new_size);
    return to > old_size || std::memcmp(old_image + from, new_image + from, to - from) != 0;
}

namespace {

// The pieces of `ranges` that lie in sectors `allowed` lets a block read, cut at sector
// edges, in the same order, adjacent pieces merged.
std::vector<SourceRange> Clip(const std::vector<SourceRange>& ranges,
                              const std::function<bool(uint64_t)>& allowed) {
    std::vector<SourceRange> out;
    auto add = [&out](uint64_t offset, uint64_t length) {
        if (length == 0) return;
        if (!out.empty() && out.back().offset + out.back().length == offset) {
            out.back().length += length;
        } else {
            out.push_back({offset, length});
        }
    };
    for (const SourceRange& r : ranges) {
        uint64_t at = r.offset;
        const uint64_t end = r.offset + r.length;
        while (at < end) {
            const uint64_t sector = at / kSector;
            const uint64_t to = std::min(end, (sector + 1) * kSector);
            if (allowed(sector)) add(at, to - at);
            at = to;
        }
    }
    return out;
}

uint64_t Total(const std::vector<SourceRange>& ranges) {
    uint64_t t = 0;
    for (const SourceRange& r : ranges) t += r.length;
    return t;
}

// Drops the shortest ranges (the last of equals first) until at most `count` are left and
// their bytes are at most `bytes`; the rest keep their order.
void Limit(std::vector<SourceRange>& ranges, size_t count, uint64_t bytes) {
    uint64_t total = Total(ranges);
    if (ranges.size() <= count && total <= bytes) return;
    std::vector<size_t> by_length(ranges.size());
    for (size_t k = 0; k < ranges.size(); ++k) by_length[k] = k;
    std::stable_sort(by_length.begin(), by_length.end(), [&](size_t a, size_t b) {
        return ranges[a].length < ranges[b].length ||
               (ranges[a].length == ranges[b].length && a > b);
    });
    std::vector<bool> drop(ranges.size(), false);
    size_t kept = ranges.size();
    for (size_t k : by_length) {
        if (kept <= count && total <= bytes) break;
        drop[k] = true;
        --kept;
        total -= ranges[k].length;
    }
    std::vector<SourceRange> out;
    for (size_t k = 0; k < ranges.size(); ++k)
        if (!drop[k]) out.push_back(ranges[k]);
    ranges = std::move(out);
}

std::vector<uint8_t> Prefix(const uint8_t* old_image, const std::vector<SourceRange>& ranges) {
    std::vector<uint8_t> prefix;
    prefix.reserve(Total(ranges));
    for (const SourceRange& r : ranges)
        prefix.insert(prefix.end(), old_image + r.offset, old_image + r.offset + r.length);
    return prefix;
}

bool SameRanges(const std::vector<SourceRange>& a, const std::vector<SourceRange>& b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k)
        if (a[k].offset != b[k].offset || a[k].length != b[k].length) return false;
    return true;
}

}  // namespace

SourcedPlan PlanSourced(const uint8_t* old_image, size_t old_size, const uint8_t* new_image,
                        size_t new_size, const MatchOptions& o) {
    SourcedPlan result;
    if (o.block_size == 0 || o.block_size % kSector != 0) return result;
    const size_t n = (new_size + o.block_size - 1) / o.block_size;
    const uint64_t per_block = o.block_size / kSector;
    const uint64_t sectors = (new_size + kSector - 1) / kSector;
    std::vector<bool> written(sectors, false);
    result.held.assign(n, true);
    uint64_t released = 0;
    for (uint64_t s = 0; s < sectors; ++s) {
        written[s] = SectorWritten(old_image, old_size, new_image, new_size, s);
        if (written[s]) result.held[s / per_block] = false;
        if ((s + 1) * kSector - released >= kReleaseStep) {
            const uint64_t to = (s + 1) * kSector;
            Release(o, new_image, released, std::min<uint64_t>(to, new_size));
            Release(o, old_image, std::min<uint64_t>(released, old_size),
                    std::min<uint64_t>(to, old_size));
            released = to;
        }
    }
    Release(o, new_image, std::min<uint64_t>(released, new_size), new_size);
    Release(o, old_image, std::min<uint64_t>(released, old_size), old_size);
    // Held blocks are left out: the matcher need not look at them.
    std::vector<BlockPlan> plans =
        PlanDelta(old_image, old_size, new_image, new_size, o, &result.held);
    auto written_at = [&](uint64_t s) { return s < sectors && written[s]; };

    // A block never reads a sector it writes itself: its sources clipped of those first.
    std::vector<BlockWrite> writes(n);
    std::vector<std::vector<SourceRange>> wanted(n);
    for (size_t i = 0; i < n; ++i) {
        const uint64_t begin = uint64_t{i} * o.block_size;
        const uint64_t size = std::min<uint64_t>(o.block_size, new_size - begin);
        BlockWrite& w = writes[i];
        w.write_offset = begin;
        if (result.held[i]) continue;
        w.write_length = size;
        for (uint64_t s = begin / kSector; s * kSector < begin + size; ++s) {
            if (!written[s]) continue;
            const uint64_t to = std::min<uint64_t>((s + 1) * kSector, begin + size);
            if (!w.written.empty() &&
                w.written.back().offset + w.written.back().length == s * kSector) {
                w.written.back().length = to - w.written.back().offset;
            } else {
                w.written.push_back({s * kSector, to - s * kSector});
            }
        }
        wanted[i] = PlanSources(plans[i]);
        w.sources =
            Clip(wanted[i], [&](uint64_t s) { return !(written_at(s) && s / per_block == i); });
        // What giving the sources up would cost, from a quick frame (to rank only).
        if (!w.sources.empty()) {
            const uint64_t plain = MakeFrame(new_image + begin, size, 1, nullptr, 0).size();
            const uint64_t now = PlanCost(plans[i]);
            w.give_up_cost = plain > now ? plain - now : 0;
        }
    }
    WriteOrder order = OrderInPlace(writes, false);

    // The whole order: the held blocks (they write nothing) among the others by index.
    std::vector<bool> placed(n, false);
    size_t next_held = 0;
    auto place_held_below = [&](size_t limit) {
        for (; next_held < limit; ++next_held)
            if (result.held[next_held] && !placed[next_held]) {
                placed[next_held] = true;
                result.order.push_back(uint32_t(next_held));
            }
    };
    for (size_t j : order.order) {
        place_held_below(j);
        placed[j] = true;
        result.order.push_back(uint32_t(j));
    }
    place_held_below(n);

    // Each block's sources as the order allows them: no sector written by it or before it.
    // A block a cycle gave up gets back what of its sources that still leaves.
    std::vector<size_t> position(n);
    for (size_t k = 0; k < result.order.size(); ++k) position[result.order[k]] = k;
    result.sources.assign(n, {});
    result.frames.assign(n, {});
    size_t total_ranges = 0;
    for (size_t i = 0; i < n; ++i) {
        if (result.held[i]) continue;
        if (order.self_contained[i] && !wanted[i].empty()) ++result.given_up;
        std::vector<SourceRange> src = Clip(wanted[i], [&](uint64_t s) {
            return !written_at(s) || position[s / per_block] > position[i];
        });
        result.clipped_bytes += Total(wanted[i]) - Total(src);
        Limit(src, kMaxRangesPerBlock, kMaxSourceBytes);
        total_ranges += src.size();
        result.sources[i] = std::move(src);
    }
    // A region's ranges together: the shortest of all dropped.
    if (total_ranges > kMaxRanges) {
        std::vector<std::pair<uint64_t, std::pair<size_t, size_t>>> all;
        for (size_t i = 0; i < n; ++i)
            for (size_t k = 0; k < result.sources[i].size(); ++k)
                all.push_back({result.sources[i][k].length, {i, k}});
        std::sort(all.begin(), all.end());
        std::vector<std::vector<bool>> drop(n);
        for (size_t i = 0; i < n; ++i) drop[i].assign(result.sources[i].size(), false);
        for (size_t k = 0; k < total_ranges - kMaxRanges; ++k)
            drop[all[k].second.first][all[k].second.second] = true;
        for (size_t i = 0; i < n; ++i) {
            std::vector<SourceRange> keep;
            for (size_t k = 0; k < result.sources[i].size(); ++k)
                if (!drop[i][k]) keep.push_back(result.sources[i][k]);
            result.sources[i] = std::move(keep);
        }
    }

    // The frames: the matcher's where its sources came through whole, else made again; a
    // frame against sources that does not beat one made alone loses its sources.
    std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
    for (size_t i = 0; i < n; ++i) {
        if (result.held[i]) continue;
        const uint64_t begin = uint64_t{i} * o.block_size;
        const size_t size = size_t(std::min<uint64_t>(o.block_size, new_size - begin));
        const uint8_t* block = new_image + begin;
        std::vector<SourceRange>& src = result.sources[i];
        // The plans' frames are moved, not copied: a section's frames are held once.
        BlockPlan& p = plans[i];
        if (src.empty()) {
            result.frames[i] = p.kind == BlockKind::kPlainFrame
                                   ? std::move(p.frame)
                                   : Compress(cctx.get(), block, size, o.level, nullptr, 0);
            continue;
        }
        std::vector<uint8_t> frame;
        if (p.kind == BlockKind::kPrefixFrame && SameRanges(src, p.window)) {
            frame = std::move(p.frame);
        } else {
            const std::vector<uint8_t> prefix = Prefix(old_image, src);
            frame = Compress(cctx.get(), block, size, o.level, prefix.data(), prefix.size());
        }
        // The matcher chose sources over a frame alone; clipping may have changed that.
        const bool changed = !SameRanges(src, wanted[i]);
        std::vector<uint8_t> alone;
        if (changed || frame.empty() || frame.size() >= size)
            alone = Compress(cctx.get(), block, size, o.level, nullptr, 0);
        if (frame.empty() || frame.size() >= size ||
            (!alone.empty() && alone.size() <= frame.size() + 12 * src.size())) {
            src.clear();
            result.frames[i] = !alone.empty()
                                   ? std::move(alone)
                                   : Compress(cctx.get(), block, size, o.level, nullptr, 0);
        } else {
            result.frames[i] = std::move(frame);
        }
    }
    return result;
}

}  // namespace delta
