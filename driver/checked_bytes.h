// The stored bytes of the checked package, kept in memory. The check before the run reads
// each stored block of the images the run takes straight into this keep, and the writer then
// takes them from here instead of reading the card again: a card may answer a second read
// differently, the updater's own memory does not, so bytes the check found as signed need
// neither a second read nor a second digest. Only when they fit a budget; a larger package is
// read again by the writer and each block checked again, as without the keep.
#pragma once

#include <cstdint>
#include <memory>

#include "package/signature.h"

class StoredKeep : public pkgsig::StoredRoom {
public:
    // The most stored bytes kept (the board has 512 MiB of memory).
    static constexpr int64_t kBudget = int64_t(32) << 20;

    explicit StoredKeep(int64_t budget = kBudget) : budget_(budget) {}

    // Room for the stored bytes of the sections the reader takes (each kind's last), from the
    // signed stored lengths, when together they are at most the budget and the memory gives
    // them; none otherwise. Forgets what was kept before.
    void Plan(const pkgsig::SignatureInfo& info) override;
    uint8_t* Room(int64_t at, uint32_t length) override;
    // The check returned 1: from now on Held gives the bytes, and Room nothing.
    void Seal() { sealed_ = count_ > 0; }
    // Nothing kept, the memory freed.
    void Reset();
    // The `length` stored bytes at file byte `at` as the check read them and found them as
    // signed; nullptr when they are not kept, or the check has not found them good.
    const uint8_t* Held(int64_t at, uint32_t length) const;
    // The bytes kept (0: none).
    int64_t Kept() const { return count_ > 0 ? total_ : 0; }

private:
    struct Range {
        int64_t at = 0;      // file byte
        int64_t length = 0;  // bytes
        int64_t into = 0;    // where they lie in bytes_
    };
    uint8_t* Find(int64_t at, uint32_t length) const;

    int64_t budget_;
    std::unique_ptr<uint8_t[]> bytes_;
    Range ranges_[pkgsig::kMaxSections];
    int count_ = 0;
    int64_t total_ = 0;
    bool sealed_ = false;
};
