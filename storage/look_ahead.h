// Which units of an image the region writer compares with the memory before writing them.
// Shared with the host tools, so that a plan counts exactly the bytes the writer writes.
//
// Every unit is read from the memory and compared chunk by chunk, except deep in a stretch
// where the memory holds none of the image (a whole new image): there, reading first only
// costs time. After `after` units in a row of which the memory held no chunk, the next 1,
// then 4, 16, ... units (for every further such unit looked at) are written whole without a
// look. Any unit of which the memory holds a chunk ends it. `after` is 1 where a unit holds
// many chunks (a unit of 512-byte chunks of which none is held says the stretch is new) and
// 4 where it holds a few (scattered changes to 256 KiB chunks may sit side by side).
#pragma once

#include <algorithm>
#include <cstdint>

class LookAhead {
public:
    explicit LookAhead(int64_t chunksPerUnit) : after_(chunksPerUnit >= 64 ? 1 : 4) {}

    // Whether the next unit is read and compared; false: it is written whole.
    bool Looks() {
        if (blindLeft_ == 0) return true;
        --blindLeft_;
        return false;
    }
    // After a unit that was looked at: whether the memory held any of its chunks.
    void Note(bool anyHeld) {
        run_ = anyHeld ? 0 : run_ + 1;
        if (run_ >= after_) blindLeft_ = int64_t(1) << std::min(2 * (run_ - after_), 40);
    }
    // Units in a row looked at of which the memory held no chunk.
    int Run() const { return run_; }
    // Units that follow now and are written whole without a look.
    int64_t Blind() const { return blindLeft_; }

private:
    int after_;
    int run_ = 0;
    int64_t blindLeft_ = 0;
};
