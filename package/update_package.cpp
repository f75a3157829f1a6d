/*
 * Walks an update package's section table and keeps the last whole section of each kind. Init
 * measures the stream, reads the header, skips the extension block, then goes tag by tag: unknown
 * tags count as filler, OEM info data is copied to memory, other data is skipped. position_
 * mirrors the stream by hand and feeds the bounds checks and offsets, so it must advance with each
 * read or seek. A fault goes through _Damaged, which clears intact_ and ends the walk; the return
 * value stays 1. InitFromSections fills the same records from a list, without observer calls.
 */
#include "package/update_package.h"

#include <sys/types.h>

#include <cstdarg>
#include <cstring>
#include <new>

#include "platform/printable.h"

namespace {

constexpr int64_t kHeadSize = sizeof(pkgfmt::SectionHead);
constexpr int64_t kTagSize = sizeof(pkgfmt::SectionHead::tag);
// Negative, so it is no index into packages_; both loaders test for it before they store a record.
constexpr int kFiller = -1;

// The kind whose tag the four bytes begin with, in the table's order; kFiller for none.
int MatchTag(const char tag[4]) {
    for (const ModuleKindInfo& k : kModuleKinds) {
        // Compares tagLength bytes, so a tag shorter than four bytes matches whatever follows it.
        // The first match wins, which makes the table's order matter if one tag begins another.
        if (std::memcmp(tag, k.tag, k.tagLength) == 0) return static_cast<int>(k.kind);
    }
    return kFiller;
}

// The running offset for a reader standing at `position`: the data offset of a section
// whose tag would start there. Only values that a recorded section can have need to be
// exact, and those lie inside a file below 2 GiB; the rest is held at the largest int32.
int32_t RunningOffset(int64_t position) {
    // With a 12-byte head, a section starting at 40 has its data at 52. The sum is made in 64 bits
    // so that it cannot overflow before the clamp.
    int64_t offset = position + kHeadSize;
    return offset > pkgfmt::kMaxPackageSize ? static_cast<int32_t>(pkgfmt::kMaxPackageSize)
                                            : static_cast<int32_t>(offset);
}

// The tag as text for a damage line: up to the first zero byte, and no control bytes, so
// that the line stays one line.
constexpr unsigned kDamageTag = plat::kStopAtZero | plat::kQuestionMarks;

}  // namespace

UpdatePackageInfoGetter::UpdatePackageInfoGetter()
    : oemData_(nullptr),
      intact_(true),
      storedAsBlocks_(false),
      quiet_(false),
      observer_(nullptr),
      observerContext_(nullptr),
      extensionLength_(0),
      fileLength_(0),
      position_(0) {
    // The zeros are what the getters return for a kind that the package does not hold.
    std::memset(packages_, 0, sizeof(packages_));
    damage_[0] = '\0';
}

UpdatePackageInfoGetter::~UpdatePackageInfoGetter() {
    delete[] oemData_;
}

void UpdatePackageInfoGetter::SetObserver(Observer observer, void* context) {
    observer_ = observer;
    observerContext_ = context;
}

// Formats the reason behind a fixed prefix and marks the package as not intact. Text that does not
// fit in damage_ is cut by vsnprintf and still terminated. A later call replaces the earlier
// reason.
void UpdatePackageInfoGetter::_Damaged(const char* format, ...) {
    std::strcpy(damage_, "damaged package: ");
    size_t used = std::strlen(damage_);
    va_list args;
    va_start(args, format);
    std::vsnprintf(damage_ + used, sizeof(damage_) - used, format, args);
    va_end(args);
    intact_ = false;
    if (!quiet_) std::printf("%s\n", damage_);
}

// Passes one table step to the observer, if there is one. The entry lives on this stack frame, so
// an observer that needs it after the call must copy it.
void UpdatePackageInfoGetter::_Report(const Package& record, int kind, int64_t at) {
    if (observer_ == nullptr) return;
    TableEntry entry;
    entry.at = at;
    std::memcpy(entry.tag, record.tag, sizeof(entry.tag));
    entry.kind = kind;
    entry.version = record.version;
    entry.size = record.size;
    entry.offset = record.offset;
    observer_(observerContext_, entry);
}

void UpdatePackageInfoGetter::_PrintValues(const Package& record) {
    if (quiet_) return;
    std::printf("version = %d\n", record.version);
    std::printf("size = %d\n", record.size);
    std::printf("offset = %d\n\n\n", record.offset);
}

// Entered with the tag already read, so position_ stands four bytes into the head. Checks that
// head and data fit before the caller seeks or allocates by record.size. On success position_
// stands at the first data byte.
int UpdatePackageInfoGetter::_ReadHead(Package& record, int32_t offset, FILE* stream) {
    // The trace line shows the tag's own characters up to the first zero byte, four at
    // most, unescaped: that is the form of this line readers of the console know.
    if (!quiet_) std::printf("[ reading %.4s ]\n", record.tag);
    record.offset = offset;

    char tag[5];
    plat::Printable(record.tag, sizeof record.tag, kDamageTag, tag, sizeof tag);
    // Computed from position_, not from the clamped int32 offset, so the damage line gives the
    // exact place.
    const long long dataOffset = position_ + (kHeadSize - kTagSize);
    // Counted from the tag's first byte: with a tag at 40 in a 50-byte file, position_ is 44 and
    // 10 bytes are left, too few for a 12-byte head.
    const long long headLeft = fileLength_ - (position_ - kTagSize);
    Le32 fields[2];
    if (headLeft < kHeadSize || std::fread(fields, 1, sizeof(fields), stream) != sizeof(fields)) {
        _Damaged(
            "section \"%s\" at offset %lld runs past the end of the file "
            "(head of %d bytes, %lld bytes left)",
            tag, dataOffset, static_cast<int>(kHeadSize), headLeft);
        return 0;
    }
    position_ += sizeof(fields);
    record.version = fields[0].i32();
    record.size = fields[1].i32();

    const long long dataLeft = fileLength_ - position_;
    // Tested before the size checks, so that a guard head gets its own message and sets
    // storedAsBlocks_ whatever those checks would say of its size.
    if (std::memcmp(record.tag, pkgfmt::kStoredGuardTag, sizeof record.tag) == 0 &&
        record.version == pkgfmt::kStoredGuardVersion && record.size == pkgfmt::kStoredGuardSize) {
        storedAsBlocks_ = true;
        _Damaged(
            "the images are stored as compressed or left-out blocks, which only an updater with "
            "keys reads");
        return 0;
    }
    // A negative size would pass the next test, being less than dataLeft, and would then move
    // position_ backwards.
    if (record.size < 0) {
        _Damaged("section \"%s\" at offset %lld has a negative size (%d)", tag, dataOffset,
                 record.size);
        return 0;
    }
    // A size equal to dataLeft is accepted: the last section may end exactly at the end of the
    // file.
    if (record.size > dataLeft) {
        _Damaged(
            "section \"%s\" at offset %lld runs past the end of the file "
            "(size %d, %lld bytes left)",
            tag, dataOffset, record.size, dataLeft);
        return 0;
    }
    return 1;
}

// Skips the data instead of reading it. On entry offset is this section's data offset; on success
// it becomes the one for a section that follows directly. A head at 40 with size 100 ends at 152,
// so offset goes from 52 to 164.
int UpdatePackageInfoGetter::_GetLeftValue(Package& record, int32_t& offset, FILE* stream) {
    if (!_ReadHead(record, offset, stream)) return 0;
    fseeko(stream, record.size, SEEK_CUR);
    position_ += record.size;
    offset = RunningOffset(position_);
    _PrintValues(record);
    return 1;
}

int UpdatePackageInfoGetter::Init(FILE* stream) {
    intact_ = true;
    storedAsBlocks_ = false;
    damage_[0] = '\0';
    extensionLength_ = 0;
    position_ = 0;
    fileLength_ = 0;

    // The length of the file, so that nothing read from it can point past its end.
    const off_t start = ftello(stream);
    off_t end = -1;
    if (start >= 0 && fseeko(stream, 0, SEEK_END) == 0) end = ftello(stream);
    // If the seek to the end failed, end is still -1 and the second test catches it. The stream
    // must return to start, because the header is read from there and all positions count from
    // there.
    if (start < 0 || end < start || fseeko(stream, start, SEEK_SET) != 0) {
        _Damaged("the length of the file cannot be taken");
    } else if ((fileLength_ = end - start) > pkgfmt::kMaxPackageSize) {
        _Damaged("the file is %lld bytes, a package must be smaller than 2 GiB",
                 static_cast<long long>(fileLength_));
    }

    QuorvelUpdate header;
    // The extension length is taken before got is tested, so after a short read the missing bytes
    // must be zeros and not indeterminate.
    std::memset(&header, 0, sizeof(header));
    // An empty file skips the header and the loop below: it stays intact and adds no sections.
    if (intact_ && fileLength_ > 0) {
        const size_t got = std::fread(&header, 1, sizeof(header), stream);
        position_ = static_cast<int64_t>(got);
        const int32_t length = header.extensionLength.i32();
        if (got < sizeof(header)) {
            _Damaged("the header runs past the end of the file (%d bytes, %lld in the file)",
                     static_cast<int>(sizeof(header)), static_cast<long long>(fileLength_));
        } else if (length < 0) {
            _Damaged("the extension length is negative (%d)", length);
        } else if (length > fileLength_ - position_) {
            // Checked before the seek, since seeking past the end of a file succeeds and would not
            // reveal the fault.
            _Damaged(
                "the extension block runs past the end of the file "
                "(length %d, %lld bytes left)",
                length, static_cast<long long>(fileLength_ - position_));
        } else {
            extensionLength_ = length;
            fseeko(stream, length, SEEK_CUR);
            position_ += length;
        }
    }

    // With a 40-byte header and no extension this is 52, the data offset of a section that starts
    // right after the header.
    int32_t offset = RunningOffset(position_);
    // A partial tag at the end of the file ends the table.
    while (intact_ && fileLength_ - position_ >= kTagSize) {
        char tag[4];
        if (std::fread(tag, 1, sizeof(tag), stream) != sizeof(tag)) break;
        position_ += kTagSize;

        const int kind = MatchTag(tag);
        if (kind == kFiller) {
            // Four bytes of filler (zero padding, say): counted, so that later sections keep
            // their true data offsets.
            offset = RunningOffset(position_);
            Package filler;
            std::memset(&filler, 0, sizeof(filler));
            std::memcpy(filler.tag, tag, sizeof(tag));
            filler.offset = offset;
            // position_ is already past the four bytes, so the tag's own offset is four less.
            // Filler at 40 is reported at 40, with the running offset 56.
            _Report(filler, kFiller, position_ - kTagSize);
            continue;
        }

        // A section is recorded only when it is whole; a damaged one leaves the record as
        // it was.
        Package record;
        std::memset(&record, 0, sizeof(record));
        std::memcpy(record.tag, tag, sizeof(tag));
        if (kind != static_cast<int>(ModuleKind::kOEMInfo)) {
            // After damage the walk cannot know where the next tag lies, so it stops. Sections
            // recorded earlier stay.
            if (!_GetLeftValue(record, offset, stream)) break;
        } else {
            if (!_ReadHead(record, offset, stream)) break;
            char shown[5];
            plat::Printable(record.tag, sizeof record.tag, kDamageTag, shown, sizeof shown);
            // An empty section still gets one byte, so GetOEMInfoData returns a pointer for it.
            // The nothrow form turns a failed allocation into a damage line.
            char* data = new (std::nothrow) char[record.size > 0 ? record.size : 1];
            if (data == nullptr) {
                _Damaged("section \"%s\" at offset %d cannot be held in memory (size %d)", shown,
                         record.offset, record.size);
                break;
            }
            const size_t got = std::fread(data, 1, static_cast<size_t>(record.size), stream);
            if (got != static_cast<size_t>(record.size)) {
                delete[] data;
                _Damaged(
                    "section \"%s\" at offset %d could not be read whole "
                    "(size %d, %lld bytes read)",
                    shown, record.offset, record.size, static_cast<long long>(got));
                break;
            }
            // The old block is freed after the new one has been read whole, so a failed repeat
            // leaves the earlier data and its record together.
            delete[] oemData_;
            oemData_ = data;
            position_ += record.size;
            offset = RunningOffset(position_);
            _PrintValues(record);
        }
        // A repeated kind overwrites the earlier record, so the last one wins, as it does for
        // oemData_.
        packages_[kind] = record;
        // Works back from the end of the data to the tag: 152 - 100 - 12 = 40.
        _Report(record, kind, position_ - record.size - kHeadSize);
    }

    if (!quiet_) std::puts("...read end...");
    return 1;
}

int UpdatePackageInfoGetter::InitFromSections(const Package* sections, int count,
                                              const char* lastOEMData) {
    intact_ = true;
    damage_[0] = '\0';
    // Clears the records and the OEM data first, so that kinds missing from the list read as
    // absent.
    std::memset(packages_, 0, sizeof(packages_));
    delete[] oemData_;
    oemData_ = nullptr;
    for (int i = 0; i < count; ++i) {
        const int kind = MatchTag(sections[i].tag);
        if (kind == kFiller) continue;  // a checked list names sections only
        const Package& record = sections[i];
        if (!quiet_) std::printf("[ reading %.4s ]\n", record.tag);
        _PrintValues(record);
        packages_[kind] = record;
    }
    // After the loop this is the last OEM record, the one lastOEMData belongs to, so its size
    // governs the copy. With none in the list the size is zero and no bytes are copied.
    const Package& oem = packages_[static_cast<int>(ModuleKind::kOEMInfo)];
    if (lastOEMData != nullptr && oem.size >= 0) {
        oemData_ = new (std::nothrow) char[oem.size > 0 ? oem.size : 1];
        if (oemData_ == nullptr) {
            _Damaged("section \"oem\" at offset %d cannot be held in memory (size %d)", oem.offset,
                     oem.size);
        } else {
            std::memcpy(oemData_, lastOEMData, static_cast<size_t>(oem.size));
        }
    }
    if (!quiet_) std::puts("...read end...");
    return 1;
}

// Defines the version, size and offset getters of one kind. Name is pasted into the method names
// and kind picks the record, so the two arguments must belong together.
#define UPD_PACKAGE_GETTERS(Name, kind)                               \
    int32_t UpdatePackageInfoGetter::Get##Name##Version() const {     \
        return packages_[static_cast<int>(ModuleKind::kind)].version; \
    }                                                                 \
    int32_t UpdatePackageInfoGetter::Get##Name##Size() const {        \
        return packages_[static_cast<int>(ModuleKind::kind)].size;    \
    }                                                                 \
    int32_t UpdatePackageInfoGetter::Get##Name##Offset() const {      \
        return packages_[static_cast<int>(ModuleKind::kind)].offset;  \
    }

// A new kind needs a line here as well as its three declarations in the class.
UPD_PACKAGE_GETTERS(Boot, kBoot)
UPD_PACKAGE_GETTERS(HardInfo, kHardInfo)
UPD_PACKAGE_GETTERS(OEMInfo, kOEMInfo)
UPD_PACKAGE_GETTERS(RecKernel, kRecKernel)
UPD_PACKAGE_GETTERS(RecFileSystem, kRecFileSystem)
UPD_PACKAGE_GETTERS(Kernel, kKernel)
UPD_PACKAGE_GETTERS(Logo, kLogo)
UPD_PACKAGE_GETTERS(FileSystem, kFileSystem)

#undef UPD_PACKAGE_GETTERS
