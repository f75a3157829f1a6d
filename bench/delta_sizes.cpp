// The delta matcher's output on one pair of images: its bytes by kind of block, the most old
// bytes a block needs (its window), the in-place write order's cycles, the plan updpkg delta
// writes (sources clipped to the order rule, sector by sector), and checks that every block
// rebuilds byte for byte, and that the writes in each order, in place, give the new image. Run by
// scripts/bench.sh --delta on bench/delta-images.sh's images; prints one JSON object. Usage:
// delta_sizes OLD NEW [--block BYTES] [--grain BYTES] [--level N] [--max-window BYTES]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/updpkg/delta_match.h"

namespace {

bool ReadFile(const char* path, std::vector<uint8_t>& out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: delta_sizes OLD NEW [--block BYTES] [--grain BYTES] [--level N] "
                     "[--max-window BYTES]\n");
        return 2;
    }
    delta::MatchOptions o;
    const bool verbose = std::getenv("DELTA_SIZES_VERBOSE") != nullptr;  // a line per frame
    for (int i = 3; i + 1 < argc; i += 2) {
        unsigned long long v = std::strtoull(argv[i + 1], nullptr, 10);
        if (!std::strcmp(argv[i], "--block")) {
            o.block_size = v;
        } else if (!std::strcmp(argv[i], "--grain")) {
            o.grain = v;
        } else if (!std::strcmp(argv[i], "--level")) {
            o.level = static_cast<int>(v);
        } else if (!std::strcmp(argv[i], "--max-window")) {
            o.max_window = v;
        } else {
            std::fprintf(stderr, "delta_sizes: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    std::vector<uint8_t> old_img, new_img;
    if (!ReadFile(argv[1], old_img) || !ReadFile(argv[2], new_img)) {
        std::fprintf(stderr, "delta_sizes: cannot read %s or %s\n", argv[1], argv[2]);
        return 1;
    }
    auto t0 = std::chrono::steady_clock::now();
    auto plans =
        delta::PlanDelta(old_img.data(), old_img.size(), new_img.data(), new_img.size(), o);
    double plan_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    size_t n[3] = {0, 0, 0};
    uint64_t cost[3] = {0, 0, 0};
    uint64_t ranges = 0, frames = 0, max_window = 0, held = 0, held_bytes = 0;
    std::vector<delta::BlockWrite> writes;
    std::vector<uint8_t> out;
    t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < plans.size(); ++i) {
        const auto& p = plans[i];
        uint64_t begin = uint64_t{i} * o.block_size;
        size_t size = std::min<uint64_t>(o.block_size, new_img.size() - begin);
        if (!delta::RebuildBlock(old_img.data(), old_img.size(), p, size, out) ||
            std::memcmp(out.data(), new_img.data() + begin, size) != 0) {
            std::fprintf(stderr, "delta_sizes: block %zu does not rebuild\n", i);
            return 1;
        }
        if (verbose && p.kind != delta::BlockKind::kCopy)
            std::fprintf(
                stderr, "block %zu: %s, window %zu ranges, %llu bytes, frame %zu bytes\n", i,
                p.kind == delta::BlockKind::kPrefixFrame ? "prefix frame" : "plain frame",
                p.window.size(), (unsigned long long)delta::WindowLength(p), p.frame.size());
        int k = static_cast<int>(p.kind);
        ++n[k];
        cost[k] += delta::PlanCost(p);
        frames += p.frame.size();
        if (p.kind == delta::BlockKind::kCopy) ranges += p.ranges.size();
        if (p.kind == delta::BlockKind::kPrefixFrame) {
            ranges += p.window.size();
            max_window = std::max<uint64_t>(max_window, delta::WindowLength(p));
        }
        // A block whose bytes are already in place needs no write.
        bool same = begin + size <= old_img.size() &&
                    std::memcmp(old_img.data() + begin, new_img.data() + begin, size) == 0;
        held += same;
        if (same) held_bytes += delta::PlanCost(p);
        // What giving the block's sources up would cost, from a quick frame (to rank only).
        uint64_t plain = same ? 0 : delta::PlainPlan(new_img.data() + begin, size, 3).frame.size();
        uint64_t cost_now = delta::PlanCost(p);
        writes.push_back({begin,
                          same ? 0 : size,
                          delta::PlanSources(p),
                          plain > cost_now ? plain - cost_now : 0,
                          {}});
    }
    double check_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    // The in-place order, a block rebuilt whole in memory before its write (and, for a cut
    // in the middle of a write, a block reading its own place given up too).
    size_t broken[2] = {0, 0};
    uint64_t broken_bytes[2] = {0, 0};
    for (int strict = 0; strict < 2; ++strict) {
        delta::WriteOrder w = delta::OrderInPlace(writes, strict == 0);
        // Carried out on one buffer that starts as the old image, each block rebuilt from the
        // buffer as it is when its turn comes: the new image must come out.
        std::vector<uint8_t> device = old_img;
        device.resize(std::max(old_img.size(), new_img.size()));
        for (size_t i : w.order) {
            uint64_t begin = uint64_t{i} * o.block_size;
            size_t size = std::min<uint64_t>(o.block_size, new_img.size() - begin);
            delta::BlockPlan p =
                w.self_contained[i] ? delta::PlainPlan(new_img.data() + begin, size, 1) : plans[i];
            if (!delta::RebuildBlock(device.data(), device.size(), p, size, out)) {
                std::fprintf(stderr, "delta_sizes: block %zu does not rebuild in place\n", i);
                return 1;
            }
            std::memcpy(device.data() + begin, out.data(), size);
        }
        if (std::memcmp(device.data(), new_img.data(), new_img.size()) != 0) {
            std::fprintf(stderr, "delta_sizes: the writes in place do not give the new image\n");
            return 1;
        }
        for (size_t i = 0; i < plans.size(); ++i) {
            if (!w.self_contained[i]) continue;
            ++broken[strict];
            uint64_t begin = uint64_t{i} * o.block_size;
            size_t size = std::min<uint64_t>(o.block_size, new_img.size() - begin);
            broken_bytes[strict] +=
                delta::PlainPlan(new_img.data() + begin, size, o.level).frame.size() -
                delta::PlanCost(plans[i]);
        }
    }

    // The plan for writing in place sector by sector, as updpkg delta makes it: its frames and
    // ranges (12 bytes each in the package), and what the order rule took; carried out in its
    // order on one buffer, each block's sources read from the buffer as it then is.
    t0 = std::chrono::steady_clock::now();
    const delta::SourcedPlan sp =
        delta::PlanSourced(old_img.data(), old_img.size(), new_img.data(), new_img.size(), o);
    double sourced_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    uint64_t sourced_frames = 0, sourced_ranges = 0, sourced_blocks = 0, sourced_held = 0;
    {
        std::vector<uint8_t> device = old_img;
        device.resize(std::max(old_img.size(), new_img.size()));
        for (uint32_t i : sp.order) {
            if (sp.held[i]) {
                ++sourced_held;
                continue;
            }
            uint64_t begin = uint64_t{i} * o.block_size;
            size_t size = std::min<uint64_t>(o.block_size, new_img.size() - begin);
            delta::BlockPlan p;
            p.kind = sp.sources[i].empty() ? delta::BlockKind::kPlainFrame
                                           : delta::BlockKind::kPrefixFrame;
            p.window = sp.sources[i];
            p.frame = sp.frames[i];
            sourced_frames += p.frame.size();
            sourced_ranges += p.window.size();
            sourced_blocks += !p.window.empty();
            if (!delta::RebuildBlock(device.data(), device.size(), p, size, out) ||
                std::memcmp(out.data(), new_img.data() + begin, size) != 0) {
                std::fprintf(stderr, "delta_sizes: block %u does not rebuild in its order\n", i);
                return 1;
            }
            std::memcpy(device.data() + begin, out.data(), size);
        }
        if (std::memcmp(device.data(), new_img.data(), new_img.size()) != 0) {
            std::fprintf(stderr, "delta_sizes: the sourced writes do not give the new image\n");
            return 1;
        }
    }

    uint64_t total = cost[0] + cost[1] + cost[2];
    std::printf(
        "{\"block\": %zu, \"grain\": %zu, \"level\": %d, \"blocks\": %zu, \"held\": %llu, "
        "\"held_bytes\": %llu, "
        "\"copy_blocks\": %zu, \"prefix_blocks\": %zu, \"plain_blocks\": %zu, "
        "\"copy_bytes\": %llu, \"prefix_bytes\": %llu, \"plain_bytes\": %llu, "
        "\"ranges\": %llu, \"frame_bytes\": %llu, \"total\": %llu, \"max_window\": %llu, "
        "\"inplace_self_contained\": %zu, \"inplace_extra_bytes\": %llu, "
        "\"inplace_strict_self_contained\": %zu, \"inplace_strict_extra_bytes\": %llu, "
        "\"plan_s\": %.2f, \"check_s\": %.2f, \"sourced_frame_bytes\": %llu, "
        "\"sourced_ranges\": %llu, \"sourced_blocks\": %llu, \"sourced_held\": %llu, "
        "\"sourced_given_up\": %zu, \"sourced_clipped_bytes\": %llu, \"sourced_s\": %.2f}\n",
        o.block_size, o.grain, o.level, plans.size(), (unsigned long long)held,
        (unsigned long long)held_bytes, n[0], n[1], n[2], (unsigned long long)cost[0],
        (unsigned long long)cost[1], (unsigned long long)cost[2], (unsigned long long)ranges,
        (unsigned long long)frames, (unsigned long long)total, (unsigned long long)max_window,
        broken[0], (unsigned long long)broken_bytes[0], broken[1],
        (unsigned long long)broken_bytes[1], plan_s, check_s, (unsigned long long)sourced_frames,
        (unsigned long long)sourced_ranges, (unsigned long long)sourced_blocks,
        (unsigned long long)sourced_held, sp.given_up, (unsigned long long)sp.clipped_bytes,
        sourced_s);
    return 0;
}
