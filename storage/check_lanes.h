// The checks of a signed image's blocks, run on threads of their own so that the region
// writer reads and hashes the units ahead (and the region's units it is about to compare)
// while it writes. Each job is a range of whole blocks in a buffer the caller leaves alone
// until it has taken the job's verdict; a job may first read its bytes from a file by
// position. Internal to the storage module.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "package/block_codec.h"
#include "package/signature.h"
#include "storage/builtin_info.h"

namespace storage {

class CheckLanes {
public:
    // Jobs in flight at most: the units read ahead and two windows' units.
    static constexpr int kJobs = 64;
    static constexpr int kMaxThreads = 4;

    CheckLanes();
    ~CheckLanes();
    CheckLanes(const CheckLanes&) = delete;
    CheckLanes& operator=(const CheckLanes&) = delete;

    // Runs the jobs through `check` in blocks of `block` bytes, on up to `threads` threads of
    // their own. Where none can be started, every job runs on the calling thread when it is
    // submitted. With `stored`, each thread (and the caller) gets a block's buffer and a
    // decompression context for SubmitStored and ReadStoredHere; false when the caller's cannot
    // be made (the lanes then take no stored jobs).
    // With `sourced` (an image whose blocks are made from the memory's bytes) the caller's
    // also gets a buffer for one block's sources (pkgblk::kMaxPrefix bytes).
    bool Start(BuiltinInfoGetter::ImageCheck* check, int32_t block, int threads,
               bool stored = false, bool sourced = false);
    // Lets every job queued end and joins the threads; on every path (the destructor too),
    // before the buffers of the jobs go.
    void Stop();

    // Queues the check of `length` bytes at `bytes` that stand for the image from byte `at` (a
    // block boundary): a job number for Take.
    [[nodiscard]] int Submit(int64_t at, const uint8_t* bytes, int64_t length);
    // The same for bytes the job first reads into `into` from descriptor `fd`, file byte
    // `from` on (as many as there are).
    [[nodiscard]] int SubmitRead(int64_t at, uint8_t* into, int64_t length, int fd, int64_t from);
    // The same for an image stored block by block: the job reads each block where
    // check->StoredBlock says it lies and expands it into `into` before the check. The unit
    // holds no left-out block.
    [[nodiscard]] int SubmitStored(int64_t at, uint8_t* into, int64_t length, int fd);
    // The same for one block of an image whose blocks are made from the memory's bytes, its
    // sources already read (by the caller: only its thread reads the memory) into `prefix`
    // (prefixLength bytes, 0 for a block without sources), which stays as it is until the
    // job's verdict is taken.
    [[nodiscard]] int SubmitSourced(int64_t at, uint8_t* into, int64_t length, int fd,
                                    const uint8_t* prefix, int64_t prefixLength);
    // A stored unit read and expanded on the calling thread, as a stored job does it:
    // `read(from, to, n)` reads n stored bytes from file byte `from`; a block the package
    // leaves out is for `leftOut(index, offset in the unit, n)` to put there (false: the memory
    // does not hold it, kReadLeftOut); a frame made against the memory's bytes is expanded
    // against its sources as `source(at, to, n)` reads them from the region (false: it cannot).
    // The image bytes made, fewer when a block cannot be read or expanded.
    using StoredRead = std::function<bool(int64_t from, uint8_t* to, uint32_t n)>;
    using LeftOutBlock = std::function<bool(int64_t index, int64_t offset, int64_t n)>;
    using SourceRead = std::function<bool(uint64_t at, uint8_t* to, uint32_t n)>;
    [[nodiscard]] int64_t ReadStoredHere(int64_t at, uint8_t* into, int64_t length,
                                         const StoredRead& read, const LeftOutBlock& leftOut,
                                         const SourceRead& source = nullptr);
    // Whether the job's bytes were, block by block, the signed ones (and all were read).
    // Waits for it; each job is taken once. `*read`: the bytes the job read, or its length.
    bool Take(int job, int64_t* read = nullptr);

    // The threads to start here: one for each processor the process may run on besides the
    // writer's, at most kMaxThreads, and at least one, which on a single processor still reads
    // and hashes while the writer waits for the memory.
    static int ThreadsHere();
    // The processors the process may run on (its affinity), at least one.
    static int ProcessorsHere();

private:
    enum class State { kFree, kQueued, kRunning, kDone };
    struct Job {
        int64_t at = 0;
        const uint8_t* bytes = nullptr;
        int64_t length = 0;
        uint8_t* into = nullptr;  // where a job that reads puts its bytes (then `bytes`)
        int fd = -1;
        int64_t from = -1;
        bool stored = false;              // read and expanded block by block (SubmitStored)
        const uint8_t* prefix = nullptr;  // a sourced block's sources, read by the caller
        int64_t prefixLength = -1;        // -1: the job reads none
        State state = State::kFree;
        int64_t read = 0;
        bool verdict = false;
    };
    // The verdicts of jobs run on the calling thread when every job was in flight.
    static constexpr int kRanFalse = -1;
    static constexpr int kRanTrue = -2;

    int Queue(const Job& job);
    // A job that reads its bytes first: by position from `from`, or (stored) block by block.
    // `prefix`: a sourced block's sources, read by the caller (prefixLength -1: none).
    int QueueRead(int64_t at, uint8_t* into, int64_t length, int fd, int64_t from, bool stored,
                  const uint8_t* prefix = nullptr, int64_t prefixLength = -1);
    void WakeIfBehind();  // with the lock held
    // What a thread needs for stored jobs: one block's stored bytes and a decompressor.
    struct Expanding {
        std::unique_ptr<uint8_t[]> block;
        std::unique_ptr<pkgblk::Expander> expander;
        // A block's sources, one after the other, and their ranges (the caller's only).
        std::unique_ptr<uint8_t[]> prefix;
        std::vector<pkgsig::SourceRange> ranges;
        bool Make(int32_t length, bool sourced = false);
    };
    struct Thread {
        CheckLanes* lanes = nullptr;
        Expanding* expanding = nullptr;
    };
    static void* Work(void* self);
    // Reads (where the job says so) and checks; the job's verdict and bytes read.
    void Run(Job& job, Expanding* expanding) const;
    // The reading and expanding of a stored unit, with a thread's buffer and decompressor.
    // `given`/`givenLength`: the sources of a sourced job, read already.
    int64_t ReadStored(int64_t at, uint8_t* into, int64_t length, Expanding* expanding,
                       const StoredRead& read, const LeftOutBlock& leftOut,
                       const SourceRead& source, const uint8_t* given = nullptr,
                       int64_t givenLength = -1) const;
    // Block `index`'s sources read into the thread's prefix: their length together, 0 when the
    // block has none, -1 when they cannot be read or are more than a prefix holds.
    int64_t ReadSources(int64_t index, Expanding* expanding, const SourceRead& source) const;

    BuiltinInfoGetter::ImageCheck* check_ = nullptr;
    int32_t block_ = 0;
    pthread_mutex_t mutex_;
    pthread_cond_t queued_;  // a job was queued, or the lanes stop
    pthread_cond_t done_;    // a job ended
    pthread_t threads_[kMaxThreads];
    Thread thread_[kMaxThreads];
    Expanding expanding_[kMaxThreads + 1];  // the last one the caller's
    bool stored_ = false;
    bool sourced_ = false;  // blocks may be made from the memory's bytes (the caller's only)
    int started_ = 0;
    int running_ = 0;  // threads at a job or looking for one, not sleeping
    int busy_ = 0;     // threads at a job
    bool stopping_ = false;
    Job jobs_[kJobs];
    int queue_[kJobs];  // queued jobs in the order they came
    int head_ = 0;
    int count_ = 0;
};

}  // namespace storage
