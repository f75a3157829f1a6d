// The checks of a signed image's blocks on threads of their own.
#include "storage/check_lanes.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <new>

#include "storage/image_walk.h"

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

int CheckLanes::ProcessorsHere() {
    // The processors this process may run on, which a pinned run has fewer of than are online.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return int(std::max<long>(1, sysconf(_SC_NPROCESSORS_ONLN)));
}

int CheckLanes::ThreadsHere() {
    return std::clamp(ProcessorsHere() - 1, 1, kMaxThreads);
}

bool CheckLanes::Expanding::Make(int32_t length, bool sourced) {
    if (block == nullptr) block.reset(new (std::nothrow) uint8_t[size_t(length)]);
    if (expander == nullptr) expander.reset(new (std::nothrow) pkgblk::Expander());
    if (sourced && prefix == nullptr) {
        prefix.reset(new (std::nothrow) uint8_t[pkgblk::kMaxPrefix]);
        ranges.reserve(size_t(pkgsig::kMaxSourcesPerBlock));
    }
    return block != nullptr && expander != nullptr && expander->Ok() &&
           (!sourced || prefix != nullptr);
}

bool CheckLanes::Start(BuiltinInfoGetter::ImageCheck* check, int32_t block, int threads,
                       bool stored, bool sourced) {
    Stop();
    // Where the caller cannot expand, no stored job is taken at all.
    stored_ = stored && expanding_[kMaxThreads].Make(block, sourced);
    sourced_ = stored_ && sourced;
    // The threads wait for the lock until all are counted.
    pthread_mutex_lock(&mutex_);
    check_ = check;
    block_ = block;
    stopping_ = false;
    for (int i = 0; i < std::min(threads, kMaxThreads); ++i) {
        // A thread that could not expand would fail every stored job it took.
        if (stored_ && !expanding_[started_].Make(block)) break;
        thread_[started_] = {this, &expanding_[started_]};
        if (pthread_create(&threads_[started_], nullptr, Work, &thread_[started_]) != 0) break;
        ++started_;
        ++running_;  // until it first waits
    }
    pthread_mutex_unlock(&mutex_);
    return stored_ || !stored;
}

void CheckLanes::Stop() {
    pthread_mutex_lock(&mutex_);
    stopping_ = true;
    pthread_cond_broadcast(&queued_);
    pthread_mutex_unlock(&mutex_);
    for (int i = 0; i < started_; ++i) pthread_join(threads_[i], nullptr);
    started_ = running_ = busy_ = 0;
    // The threads run every queued job before they end; verdicts never taken go with them.
    for (Job& j : jobs_) j = Job();
    head_ = count_ = 0;
}

int64_t CheckLanes::ReadSources(int64_t index, Expanding* expanding,
                                const SourceRead& source) const {
    if (!sourced_) return 0;
    if (!check_->BlockSources(index, &expanding->ranges)) return -1;
    if (expanding->ranges.empty()) return 0;
    if (expanding->prefix == nullptr || !source) return -1;
    uint64_t done = 0;
    for (const pkgsig::SourceRange& r : expanding->ranges) {
        if (r.length > pkgblk::kMaxPrefix - done ||
            !source(r.offset, expanding->prefix.get() + done, r.length))
            return -1;
        done += r.length;
    }
    return int64_t(done);
}

int64_t CheckLanes::ReadStored(int64_t at, uint8_t* into, int64_t length, Expanding* expanding,
                               const StoredRead& read, const LeftOutBlock& leftOut,
                               const SourceRead& source, const uint8_t* given,
                               int64_t givenLength) const {
    int64_t done = 0;
    for (int64_t b = at / block_; done < length; ++b) {
        const int64_t n = std::min<int64_t>(block_, length - done);
        uint32_t stored = 0;
        int64_t from = 0;
        if (!check_->StoredBlock(b, &stored, &from) || stored > uint32_t(n)) return done;
        if (stored == 0) {
            if (!leftOut(b, done, n)) return kReadLeftOut;
            done += n;
            continue;
        }
        // A raw block goes straight where it belongs; a frame through the block's buffer. Bytes
        // the check holds are taken from there, not read again.
        uint8_t* to = stored == uint32_t(n) ? into + done : expanding->block.get();
        const uint8_t* held = check_->HeldStored(b);
        if (held != nullptr && to == into + done) std::memcpy(to, held, stored);
        if (held == nullptr && !read(from, to, stored)) return done;
        if (to != into + done) {
            const uint8_t* frame = held != nullptr ? held : to;
            // A frame made against the memory's bytes reads them now (or the caller read them
            // for the job): no block before it in the write order writes them, and the expanded
            // block's digest is their check.
            const int64_t sources =
                givenLength >= 0 ? givenLength : ReadSources(b, expanding, source);
            if (sources < 0) return done;
            const uint8_t* prefix = givenLength >= 0 ? given : expanding->prefix.get();
            const bool made =
                sources == 0 ? check_->ExpandStored(b, *expanding->expander, frame, stored,
                                                    into + done, size_t(n))
                             : check_->ExpandSourced(b, *expanding->expander, frame, stored, prefix,
                                                     size_t(sources), into + done, size_t(n));
            if (!made) return done;
        }
        done += n;
    }
    return done;
}

int64_t CheckLanes::ReadStoredHere(int64_t at, uint8_t* into, int64_t length,
                                   const StoredRead& read, const LeftOutBlock& leftOut,
                                   const SourceRead& source) {
    assert(stored_);
    return ReadStored(at, into, length, &expanding_[kMaxThreads], read, leftOut, source);
}

void CheckLanes::Run(Job& job, Expanding* expanding) const {
    job.read = job.length;
    if (job.stored) {
        // Its units hold no left-out block.
        job.read = ReadStored(
            job.at, job.into, job.length, expanding,
            [&job](int64_t from, uint8_t* to, uint32_t n) {
                int64_t got = 0;
                while (got < int64_t(n)) {
                    const ssize_t r = pread(job.fd, to + got, size_t(n - got), off_t(from + got));
                    if (r < 0 && errno == EINTR) continue;
                    if (r <= 0) return false;
                    got += r;
                }
                return true;
            },
            [](int64_t, int64_t, int64_t) { return false; }, nullptr, job.prefix, job.prefixLength);
    } else if (job.into != nullptr) {
        int64_t got = 0;
        while (got < job.length) {
            const ssize_t n =
                pread(job.fd, job.into + got, size_t(job.length - got), off_t(job.from + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += n;
        }
        job.read = got;
    }
    job.verdict = job.read == job.length;
    for (int64_t b = 0; b < job.length && job.verdict; b += block_) {
        const int64_t n = std::min<int64_t>(block_, job.length - b);
        job.verdict = check_->Holds((job.at + b) / block_, job.bytes + b, size_t(n));
    }
}

int CheckLanes::Submit(int64_t at, const uint8_t* bytes, int64_t length) {
    Job job;
    job.at = at;
    job.bytes = bytes;
    job.length = length;
    return Queue(job);
}

int CheckLanes::SubmitRead(int64_t at, uint8_t* into, int64_t length, int fd, int64_t from) {
    return QueueRead(at, into, length, fd, from, false);
}

int CheckLanes::SubmitStored(int64_t at, uint8_t* into, int64_t length, int fd) {
    assert(stored_);
    return QueueRead(at, into, length, fd, -1, true);
}

int CheckLanes::SubmitSourced(int64_t at, uint8_t* into, int64_t length, int fd,
                              const uint8_t* prefix, int64_t prefixLength) {
    assert(stored_ && sourced_ && length <= block_);
    return QueueRead(at, into, length, fd, -1, true, prefix, prefixLength);
}

int CheckLanes::QueueRead(int64_t at, uint8_t* into, int64_t length, int fd, int64_t from,
                          bool stored, const uint8_t* prefix, int64_t prefixLength) {
    Job job;
    job.at = at;
    job.bytes = into;
    job.length = length;
    job.into = into;
    job.fd = fd;
    job.from = from;
    job.stored = stored;
    job.prefix = prefix;
    job.prefixLength = prefixLength;
    return Queue(job);
}

int CheckLanes::Queue(const Job& job) {
    pthread_mutex_lock(&mutex_);
    int j = -1;
    for (int i = 0; i < kJobs && j < 0; ++i) {
        if (jobs_[i].state == State::kFree) j = i;
    }
    if (j < 0) {
        // Every job in flight (the writer keeps fewer): the caller's thread.
        pthread_mutex_unlock(&mutex_);
        Job here = job;
        Run(here, &expanding_[kMaxThreads]);
        return here.verdict ? kRanTrue : kRanFalse;
    }
    jobs_[j] = job;
    if (started_ == 0) {
        // No thread: the job runs here and now.
        jobs_[j].state = State::kRunning;
        pthread_mutex_unlock(&mutex_);
        Run(jobs_[j], &expanding_[kMaxThreads]);
        pthread_mutex_lock(&mutex_);
        jobs_[j].state = State::kDone;
        pthread_mutex_unlock(&mutex_);
        return j;
    }
    jobs_[j].state = State::kQueued;
    queue_[(head_ + count_) % kJobs] = j;
    ++count_;
    WakeIfBehind();
    pthread_mutex_unlock(&mutex_);
    return j;
}

void CheckLanes::WakeIfBehind() {
    // A thread that looks for a job takes the next one: one more is woken only when the jobs
    // waiting outnumber the threads looking (each wake-up costs the waker a system call).
    if (count_ > running_ - busy_ && running_ < started_) pthread_cond_signal(&queued_);
}

bool CheckLanes::Take(int job, int64_t* read) {
    if (job == kRanTrue || job == kRanFalse) {
        // Ran when every job was in flight, which the writer never lets happen; a short read
        // then shows only as a failed check.
        return job == kRanTrue;
    }
    assert(job >= 0 && job < kJobs);
    pthread_mutex_lock(&mutex_);
    assert(jobs_[job].state != State::kFree);
    while (jobs_[job].state != State::kDone) pthread_cond_wait(&done_, &mutex_);
    const bool verdict = jobs_[job].verdict;
    if (read != nullptr) *read = jobs_[job].read;
    jobs_[job] = Job();
    pthread_mutex_unlock(&mutex_);
    return verdict;
}

void* CheckLanes::Work(void* self) {
    const Thread& thread = *static_cast<Thread*>(self);
    CheckLanes& lanes = *thread.lanes;
    pthread_mutex_lock(&lanes.mutex_);
    for (;;) {
        if (lanes.count_ == 0) {
            if (lanes.stopping_) break;
            // Sleeps until a job is queued: the writer's signal costs less than a thread that
            // keeps looking on a processor the writer or another lane could use.
            --lanes.running_;
            while (lanes.count_ == 0 && !lanes.stopping_)
                pthread_cond_wait(&lanes.queued_, &lanes.mutex_);
            ++lanes.running_;
            continue;
        }
        Job& job = lanes.jobs_[lanes.queue_[lanes.head_]];
        lanes.head_ = (lanes.head_ + 1) % kJobs;
        --lanes.count_;
        job.state = State::kRunning;
        ++lanes.busy_;
        // More jobs wait than the threads looking take: one more is woken here rather than by
        // the writer.
        lanes.WakeIfBehind();
        pthread_mutex_unlock(&lanes.mutex_);
        lanes.Run(job, thread.expanding);
        pthread_mutex_lock(&lanes.mutex_);
        job.state = State::kDone;
        --lanes.busy_;
        pthread_cond_broadcast(&lanes.done_);
    }
    pthread_mutex_unlock(&lanes.mutex_);
    return nullptr;
}

}  // namespace storage
