#include "driver/checked_bytes.h"

#include <cstring>
#include <new>

#include "package/module_kind.h"

void StoredKeep::Reset() {
    bytes_.reset();
    count_ = 0;
    total_ = 0;
    sealed_ = false;
}

void StoredKeep::Plan(const pkgsig::SignatureInfo& info) {
    Reset();
    if (!pkgsig::StoredAsBlocks(info) || info.block == nullptr) return;
    // The reader takes a kind's last section: those are the images the run may write.
    int32_t last[kModuleKindCount];
    for (int32_t& l : last) l = -1;
    for (int32_t i = 0; i < info.sectionCount; ++i) {
        ModuleKind kind;
        if (pkgsig::KindOfTag(info.sections[i].tag, &kind)) last[static_cast<int>(kind)] = i;
    }
    for (int k = 0; k < kModuleKindCount; ++k) {
        const int32_t i = last[k];
        if (i < 0) continue;
        const pkgsig::ManifestEntry& e = info.sections[i];
        // A section's stored blocks lie back to back from its data offset on.
        int64_t length = 0;
        const int64_t blocks = pkgsig::BlockCount(e.size.i32(), info.blockSize);
        for (int64_t b = 0; b < blocks; ++b) {
            Le32 n;
            std::memcpy(&n, info.block + info.firstStored[i] + 4 * b, sizeof n);
            length += n.u32();
        }
        if (length == 0) continue;
        total_ += length;
        if (total_ > budget_) {
            count_ = 0;
            total_ = 0;
            return;
        }
        ranges_[count_++] = {e.dataOffset.i32(), length, total_ - length};
    }
    if (count_ == 0) return;
    bytes_.reset(new (std::nothrow) uint8_t[size_t(total_)]);
    if (!bytes_) Reset();
}

uint8_t* StoredKeep::Find(int64_t at, uint32_t length) const {
    for (int r = 0; r < count_; ++r) {
        const Range& range = ranges_[r];
        if (at >= range.at && at + int64_t(length) <= range.at + range.length)
            return bytes_.get() + range.into + (at - range.at);
    }
    return nullptr;
}

uint8_t* StoredKeep::Room(int64_t at, uint32_t length) {
    return sealed_ || length == 0 ? nullptr : Find(at, length);
}

const uint8_t* StoredKeep::Held(int64_t at, uint32_t length) const {
    return sealed_ && length > 0 ? Find(at, length) : nullptr;
}
