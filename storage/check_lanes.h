// The checks of a signed image's blocks, run on threads of their own so that the region
// writer hashes the units ahead (and the region's units it is about to compare) while it
// writes. Each job is a range of whole blocks held in a buffer the caller leaves unchanged
// until it has taken the job's verdict. Internal to the storage module.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "storage/builtin_info.h"

namespace storage {

class CheckLanes {
public:
    // Jobs in flight at most: the units read ahead and a window's units.
    static constexpr int kJobs = 32;
    static constexpr int kMaxThreads = 4;

    CheckLanes();
    ~CheckLanes();
    CheckLanes(const CheckLanes&) = delete;
    CheckLanes& operator=(const CheckLanes&) = delete;

    // Runs the jobs through `check` in blocks of `block` bytes, on up to `threads` threads of
    // their own. Where none can be started, every job runs on the calling thread when it is
    // submitted.
    void Start(BuiltinInfoGetter::ImageCheck* check, int32_t block, int threads);
    // Lets every job queued end and joins the threads; on every path (the destructor too),
    // before the buffers of the jobs go.
    void Stop();

    // Queues the check of `length` bytes that stand for the image from byte `at` (a block
    // boundary): a job number for Take.
    int Submit(int64_t at, const uint8_t* bytes, int64_t length);
    // Whether the job's bytes were, block by block, the signed ones. Waits for it; each job is
    // taken once.
    bool Take(int job);

    // The threads to start on this processor: the others than the writer's, at most
    // kMaxThreads, and at least one, which on a single processor still hashes while the
    // writer waits for the memory.
    static int ThreadsHere();

private:
    enum class State { kFree, kQueued, kRunning, kDone };
    struct Job {
        int64_t at = 0;
        const uint8_t* bytes = nullptr;
        int64_t length = 0;
        State state = State::kFree;
        bool verdict = false;
    };
    // The verdicts of jobs run on the calling thread.
    static constexpr int kRanFalse = -1;
    static constexpr int kRanTrue = -2;

    static void* Work(void* self);
    bool Run(int64_t at, const uint8_t* bytes, int64_t length) const;

    BuiltinInfoGetter::ImageCheck* check_ = nullptr;
    int32_t block_ = 0;
    pthread_mutex_t mutex_;
    pthread_cond_t queued_;  // a job was queued, or the lanes stop
    pthread_cond_t done_;    // a job ended
    pthread_t threads_[kMaxThreads];
    int started_ = 0;
    bool stopping_ = false;
    Job jobs_[kJobs];
    int queue_[kJobs];  // queued jobs in the order they came
    int head_ = 0;
    int count_ = 0;
};

}  // namespace storage
