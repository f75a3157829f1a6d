// The lanes' size follows the processors the process may run on, not those online.
#include "storage/check_lanes.h"

#include <gtest/gtest.h>
#include <sched.h>

namespace {

// Pins the calling thread (which the lanes' count reads) to the first `n` processors it may
// use, and puts its set back at the end.
class Pinned {
public:
    explicit Pinned(int n) {
        ok_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0 && CPU_COUNT(&saved_) >= n;
        if (!ok_) return;
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &set);
                ++taken;
            }
        }
        ok_ = sched_setaffinity(0, sizeof set, &set) == 0;
    }
    ~Pinned() {
        if (ok_) sched_setaffinity(0, sizeof saved_, &saved_);
    }
    bool Ok() const { return ok_; }

private:
    cpu_set_t saved_;
    bool ok_ = false;
};

TEST(CheckLanes, ThreadsFollowTheProcessorsTheProcessMayUse) {
    struct Case {
        int processors;
        int threads;
    } cases[] = {{1, 1}, {2, 1}, {3, 2}, {4, 3}, {6, storage::CheckLanes::kMaxThreads}};
    for (const Case& c : cases) {
        Pinned pinned(c.processors);
        if (!pinned.Ok()) continue;  // this machine has fewer
        EXPECT_EQ(storage::CheckLanes::ProcessorsHere(), c.processors);
        EXPECT_EQ(storage::CheckLanes::ThreadsHere(), c.threads) << c.processors << " processors";
    }
}

}  // namespace
