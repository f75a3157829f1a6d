// The checks of a signed image's blocks on threads of their own.
#include "storage/check_lanes.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>

namespace storage {

CheckLanes::CheckLanes() {
    pthread_mutex_init(&mutex_, nullptr);
    pthread_cond_init(&queued_, nullptr);
    pthread_cond_init(&done_, nullptr);
}

CheckLanes::~CheckLanes() {
    Stop();
    pthread_cond_destroy(&done_);
    pthread_cond_destroy(&queued_);
    pthread_mutex_destroy(&mutex_);
}

int CheckLanes::ThreadsHere() {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return int(std::clamp<long>(online - 1, 1, kMaxThreads));
}

void CheckLanes::Start(BuiltinInfoGetter::ImageCheck* check, int32_t block, int threads) {
    Stop();
    check_ = check;
    block_ = block;
    stopping_ = false;
    for (int i = 0; i < std::min(threads, kMaxThreads); ++i) {
        if (pthread_create(&threads_[started_], nullptr, Work, this) != 0) break;
        ++started_;
    }
}

void CheckLanes::Stop() {
    pthread_mutex_lock(&mutex_);
    stopping_ = true;
    pthread_cond_broadcast(&queued_);
    pthread_mutex_unlock(&mutex_);
    for (int i = 0; i < started_; ++i) pthread_join(threads_[i], nullptr);
    started_ = 0;
    // The threads run every queued job before they end; verdicts never taken go with them.
    for (Job& j : jobs_) j = Job();
    head_ = count_ = 0;
}

bool CheckLanes::Run(int64_t at, const uint8_t* bytes, int64_t length) const {
    for (int64_t b = 0; b < length; b += block_) {
        const int64_t n = std::min<int64_t>(block_, length - b);
        if (!check_->Holds((at + b) / block_, bytes + b, size_t(n))) return false;
    }
    return true;
}

int CheckLanes::Submit(int64_t at, const uint8_t* bytes, int64_t length) {
    pthread_mutex_lock(&mutex_);
    int job = -1;
    if (started_ > 0) {
        for (int i = 0; i < kJobs && job < 0; ++i) {
            if (jobs_[i].state == State::kFree) job = i;
        }
    }
    if (job < 0) {
        // No thread, or every job in flight (the writer keeps fewer): the caller's thread.
        pthread_mutex_unlock(&mutex_);
        return Run(at, bytes, length) ? kRanTrue : kRanFalse;
    }
    jobs_[job].at = at;
    jobs_[job].bytes = bytes;
    jobs_[job].length = length;
    jobs_[job].state = State::kQueued;
    queue_[(head_ + count_) % kJobs] = job;
    ++count_;
    pthread_cond_signal(&queued_);
    pthread_mutex_unlock(&mutex_);
    return job;
}

bool CheckLanes::Take(int job) {
    if (job == kRanTrue || job == kRanFalse) return job == kRanTrue;
    assert(job >= 0 && job < kJobs);
    pthread_mutex_lock(&mutex_);
    assert(jobs_[job].state != State::kFree);
    while (jobs_[job].state != State::kDone) pthread_cond_wait(&done_, &mutex_);
    const bool verdict = jobs_[job].verdict;
    jobs_[job] = Job();
    pthread_mutex_unlock(&mutex_);
    return verdict;
}

void* CheckLanes::Work(void* self) {
    CheckLanes& lanes = *static_cast<CheckLanes*>(self);
    pthread_mutex_lock(&lanes.mutex_);
    for (;;) {
        while (lanes.count_ == 0 && !lanes.stopping_)
            pthread_cond_wait(&lanes.queued_, &lanes.mutex_);
        if (lanes.count_ == 0) break;  // stopping, and nothing left to run
        Job& job = lanes.jobs_[lanes.queue_[lanes.head_]];
        lanes.head_ = (lanes.head_ + 1) % kJobs;
        --lanes.count_;
        job.state = State::kRunning;
        pthread_mutex_unlock(&lanes.mutex_);
        const bool verdict = lanes.Run(job.at, job.bytes, job.length);
        pthread_mutex_lock(&lanes.mutex_);
        job.verdict = verdict;
        job.state = State::kDone;
        pthread_cond_broadcast(&lanes.done_);
    }
    pthread_mutex_unlock(&lanes.mutex_);
    return nullptr;
}

}  // namespace storage
