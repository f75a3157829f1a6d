// updpkg plan's reading of what the updater meets beyond the package: the waveform files of
// the medium against the signature, the partitions the kernel of a simulated device uses, the
// signature check's verdict and the blocks a delta leaves for the device to hold.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "package/signature.h"
#include "planner/plan.h"
#include "platform/results.h"
#include "tools/updpkg/plan.h"
#include "tools/updpkg/updpkg.h"

namespace updpkg {

// context must point to a MediumCheck whose checked signature info is set. The name is looked up
// among the signed entries first, so a file the signature does not list is answered with
// kNotSigned and its bytes are not read at all.
plan::MediumVerdict CheckMediumFile(const char* name, void* context) {
    const MediumCheck& c = *static_cast<const MediumCheck*>(context);
    const pkgsig::MediumFileEntry* entry = pkgsig::FindMediumFile(*c.checked, name);
    if (entry == nullptr) return plan::MediumVerdict::kNotSigned;
    std::vector<uint8_t> bytes;
    try {
        // folder and name are joined as they stand, so folder has to bring its own trailing
        // separator.
        bytes = ReadWhole(c.folder + name);
    } catch (const InputError&) {
        return plan::MediumVerdict::kUnreadable;
    }
    uint8_t digest[pkgsig::kDigestSize];
    // A digest that cannot be computed counts as unreadable; kDiffers is kept for bytes that were
    // hashed and do not match the entry.
    if (!pkgsig::DigestOf(bytes.data(), bytes.size(), digest))
        return plan::MediumVerdict::kUnreadable;
    return std::memcmp(digest, entry->digest, sizeof digest) == 0 ? plan::MediumVerdict::kSigned
                                                                  : plan::MediumVerdict::kDiffers;
}

// Replaces the four partition windows in s with those of the table the simulated kernel last read.
// Each early return leaves the windows as the caller filled them; s->sectors and s->sectorsUsable
// must be set before the call.
void TakeKernelView(const Device& device, plan::Situation* s) {
    if (std::strcmp(device.typeName(), "simulated") != 0 || !s->sectorsUsable ||
        plan::TableWritten(s->sectors))
        return;
    std::vector<uint8_t> view;
    try {
        view = ReadWhole(device.path() + "/sim/kernel-table.bin");
    } catch (const InputError&) {
        return;  // never started: the first run's kernel reads sector 0
    }
    // PartitionOf gets a bare pointer with no length, so anything but one whole sector is turned
    // away here.
    if (view.size() != 512) return;
    const uint64_t kernelSectors = device.bytes() / 512;
    plan::Window* parts[4] = {&s->partition1, &s->partition2, &s->partition3, &s->partition4};
    // Partition numbers start at 1 and the array at 0: k = 1 fills partition2 from entry 2.
    for (int k = 0; k < 4; ++k) *parts[k] = plan::PartitionOf(view.data(), kernelSectors, k + 1);
}

std::array<uint64_t, kModuleKindCount> Rooms() {
    std::array<uint64_t, kModuleKindCount> rooms{};
    // The kind's enum value is the index, so the kinds have to run from 0 to kModuleKindCount - 1
    // without a gap.
    for (int k = 0; k < kModuleKindCount; ++k)
        rooms[size_t(k)] = BuiltinInfoGetter::RegionOf(static_cast<ModuleKind>(k)).room;
    return rooms;
}

// Turns the result code of the signature check into the plan's wording. The default case reports a
// content mismatch, so a new result code reads as one until it gets a case of its own.
std::string SignatureText(int code, const pkgsig::SignatureInfo& info) {
    const std::string id = KeyIdText(info.keyId);
    switch (code) {
        case res::kOk:
            return "good: key " + id;
        case res::kUnsigned:
            return "refused: no signature";
        case res::kBadSignatureBlock:
            return std::string("refused: malformed signature block: ") + info.reason;
        case res::kUnknownKey:
            return "refused: signed by a key that is not trusted (key " + id + ")";
        case res::kPackageOpen:
            return "refused: the package cannot be opened";
        case res::kImageTooLarge:
            return std::string("refused: an image is too large: ") + info.reason;
        default:
            return std::string("refused: its contents do not match its signature: ") + info.reason;
    }
}

namespace {

// A kind's region of the device image, as the updater's check before writing reads it.
class ImageRegion : public pkgsig::RegionReader {
public:
    // Clips the region to the device: with 1000 bytes, start 800 and room 500, size_ is 200.
    // Comparing start first keeps the unsigned subtraction from wrapping; a start at or past the
    // end gives an empty region.
    ImageRegion(const Device& device, uint64_t start, uint64_t room)
        : device_(device),
          start_(start),
          size_(start < device.bytes() ? std::min(room, device.bytes() - start) : 0) {}
    // Reads past the region's end are shortened, not refused: with size_ 200, at 150 and n 100, 50
    // bytes are asked of the device. At the end or beyond it the result is 0.
    int64_t Read(int64_t at, uint8_t* out, size_t n) override {
        if (at < 0 || uint64_t(at) >= size_) return 0;
        n = size_t(std::min<uint64_t>(n, size_ - uint64_t(at)));
        return int64_t(device_.ReadAt(start_ + uint64_t(at), out, n));
    }
    int64_t Size() override { return int64_t(size_); }

private:
    // Held by reference: the Device must outlive the reader.
    const Device& device_;
    uint64_t start_;
    uint64_t size_;
};

}  // namespace

// Tells whether the device already holds the blocks of this kind that the package leaves out. A
// kind the package does not carry needs nothing and passes.
bool BaseHeld(const pkgsig::SignatureInfo& info, const Device& device, const Recorded& recorded,
              ModuleKind kind, int64_t* badBlock) {
    int64_t ignored = -1;
    // From here on badBlock can be written without a test, whether or not the caller wants the
    // number.
    if (badBlock == nullptr) badBlock = &ignored;
    *badBlock = -1;
    const pkgsig::ManifestEntry* e = nullptr;
    for (int32_t i = 0; i < info.sectionCount; ++i) {
        ModuleKind k;
        // The loop runs to the end, so of several sections of one kind the last is used; tags that
        // name no kind are passed over.
        if (pkgsig::KindOfTag(info.sections[i].tag, &k) && k == kind) e = &info.sections[i];
    }
    if (e == nullptr) return true;
    const BuiltinInfoGetter::Region& region = BuiltinInfoGetter::RegionOf(kind);
    // Regions are measured back from the end: 8192 sectors are 4194304 bytes, so a distance of
    // 1048576 starts at byte 3145728.
    uint64_t start = device.sectors() * 512 - region.distance;
    uint64_t room = region.room;
    if (kind == ModuleKind::kFileSystem) {
        // Where the run writes it: partition 2 of the table its storage step writes, or of
        // sector 0 where it writes none.
        uint8_t table[512];
        const uint8_t* sector0 = recorded.sector0;
        if (plan::TableWritten(uint32_t(device.sectors()))) {
            mbr_build_sector(uint32_t(device.sectors()), table);
            sector0 = table;
        }
        // Without a partition 2 no left-out block is held (room 0).
        const plan::Window p2 = plan::PartitionOf(sector0, device.bytes() / 512, 2);
        // Widened before the multiplication: sector 8388608 starts at byte 4294967296, which 32
        // bits cannot hold.
        start = uint64_t{p2.first} * 512;
        room = p2.present ? uint64_t{p2.length} * 512 : 0;
    }
    // With sources, CheckSources does the comparing through the region reader. The loop further
    // down serves packages without them, where a left-out block must sit at its own offset.
    if (pkgsig::HasSources(info)) {
        ImageRegion image(device, start, room);
        return pkgsig::CheckSources(info, e, image, badBlock) == res::kOk;
    }
    std::vector<uint8_t> block(info.blockSize);
    const int64_t size = e->size.i32();
    for (int64_t b = 0; b < pkgsig::BlockCount(size, info.blockSize); ++b) {
        uint32_t stored = 0;
        int64_t at = 0;
        // Only a block with stored length 0 is looked for on the device.
        if (!pkgsig::StoredBlock(info, e, b, &stored, &at) || stored != 0) continue;
        const uint64_t from = uint64_t(b) * info.blockSize;
        const size_t length = size_t(pkgsig::BlockLengthAt(info, size, b));
        *badBlock = b;
        // *badBlock already names b, so both failing returns report it; a block that passes sets
        // it back to -1. The test comes before the read, so bytes beyond the region never stand in
        // for a block.
        if (from + length > room) return false;
        device.ReadAt(start + from, block.data(), length);
        if (!pkgsig::BlockAsSigned(info, e, b, block.data(), length)) return false;
        *badBlock = -1;
    }
    return true;
}

}  // namespace updpkg
