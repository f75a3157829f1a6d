// Reading a device's built-in memory on the host, for plan and audit. Nothing here ever
// opens a device for writing.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "planner/waveform.h"
#include "platform/byte_order.h"
#include "platform/paths.h"
#include "tools/updpkg/updpkg.h"

namespace updpkg {
namespace {

// Turns a block device, a disk image or a simulated device's folder into one Situation for the
// planner. Device settles the size and gives positioned reads; ReadRecorded uses both to fetch
// sector 0, the floor copies and the records counted back from the end; ReadMedium looks beside
// the package; MakeSituation merges all of it with the package walk. Two sizes run through the
// code and must not be swapped: sectors(), which a simulated device takes from its size file, and
// bytes(), the real length of the memory. A memory that cannot be opened or read throws
// InputError, while a missing side file just leaves its value empty.
constexpr uint64_t kSectorBytes = 512;

bool IsDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ExistsOnHost(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The size file's sector count, accepted as the updater accepts it: digits and line ends
// only, at most ten digits.
bool ParseSectorCount(const std::string& text, uint64_t* value) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    size_t rest = digits;
    while (rest < text.size() && (text[rest] == '\n' || text[rest] == '\r')) ++rest;
    // "7634944\n" gives digits 7 and rest 8, the whole text, and passes; "76 \n" stops at the
    // blank and fails. Ten digits cannot overflow 64 bits. On failure *value is left untouched,
    // which the caller relies on.
    if (digits == 0 || digits > 10 || rest != text.size()) return false;
    *value = 0;
    for (size_t i = 0; i < digits; ++i) *value = *value * 10 + uint64_t(text[i] - '0');
    return true;
}

// The last part of a logical path ("/mnt/updatesd/chvolt.txt" -> "chvolt.txt").
std::string BaseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// The folder to look in, never empty: "a/b.pkg" gives "a", "b.pkg" gives "." and "/b.pkg" gives
// "/".
std::string Folder(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

// Sorts out what `path` is, then how big it is. A non-empty sizeFile marks a simulated device from
// here on. When the constructor throws, the destructor does not run, so each failure after the
// open closes the descriptor itself.
Device::Device(const std::string& path) : path_(path) {
    std::string memory = path;
    std::string sizeFile;
    if (IsDirectory(path)) {
        memory = path + paths::kBuiltinMemory;
        sizeFile = path + paths::kBuiltinMemorySize;
        if (!ExistsOnHost(memory)) {
            throw InputError(path + " is a folder but not a simulated device (no " +
                             std::string(paths::kBuiltinMemory + 1) + ")");
        }
    }
    fd_ = ::open(memory.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw InputError(ErrnoText("cannot read", memory));
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
        // close() may change errno, and the message is built from it afterwards.
        int saved = errno;
        ::close(fd_);
        errno = saved;
        throw InputError(ErrnoText("cannot read", memory));
    }
    if (S_ISREG(st.st_mode)) {
        bytes_ = static_cast<uint64_t>(st.st_size);
        type_ = sizeFile.empty() ? "disk image" : "simulated device";
        typeName_ = sizeFile.empty() ? "image" : "simulated";
    } else if (S_ISBLK(st.st_mode) && sizeFile.empty()) {
        // fstat gives no useful length for a block device, so the kernel is asked for its size in
        // bytes.
        uint64_t size = 0;
        if (::ioctl(fd_, BLKGETSIZE64, &size) != 0) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
            throw InputError(ErrnoText("cannot find the size of", memory));
        }
        bytes_ = size;
        type_ = "block device";
        typeName_ = "block";
    } else {
        ::close(fd_);
        fd_ = -1;
        throw InputError(path +
                         " is neither a simulated device's folder, a disk image nor a "
                         "block device");
    }

    // A tail shorter than a sector is dropped: 1300 bytes count as 2 sectors.
    sectors_ = bytes_ / kSectorBytes;
    if (!sizeFile.empty()) {
        // The updater believes the size file, not the image's length.
        std::string text;
        int fd = ::open(sizeFile.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            // Room for the ten digits allowed and a line end.
            char buffer[16];
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            ::close(fd);
            if (got > 0) text.assign(buffer, static_cast<size_t>(got));
        }
        // Stays 0 when the size file is missing, empty or malformed, so sectors_ becomes 0 and
        // ReadRecorded then skips the records at the end.
        uint64_t value = 0;
        sectorsUsable_ = ParseSectorCount(text, &value) && plan::SectorCountUsable(value);
        sectors_ = value;
        int flag = ::open((path + paths::kRebootFlag).c_str(), O_RDONLY | O_CLOEXEC);
        if (flag >= 0) {
            // A flag file that opens but yields no byte counts as 0.
            if (::read(flag, &rebootFlag_, 1) != 1) rebootFlag_ = 0;
            ::close(flag);
        }
    } else {
        sectorsUsable_ = plan::SectorCountUsable(sectors_);
    }
}

Device::~Device() {
    if (fd_ >= 0) ::close(fd_);
}

// Reads up to `length` bytes at `offset` and returns how many there were. The buffer is cleared
// first, so what lies past the end of the memory reads as zeros: 512 bytes asked for 100 before
// the end return 100, followed by 412 zeros. Callers here ignore the count and depend on those
// zeros.
size_t Device::ReadAt(uint64_t offset, void* buffer, size_t length) const {
    uint8_t* out = static_cast<uint8_t*>(buffer);
    std::memset(out, 0, length);
    size_t done = 0;
    while (done < length) {
        // pread may deliver less than asked, hence the loop; it leaves the file position alone. A
        // signal's interruption is retried, and 0 means the end.
        ssize_t n = ::pread(fd_, out + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw InputError(ErrnoText("cannot read", path_));
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

int32_t Recorded::Version(ModuleKind k) const {
    return BuiltinInfoGetter::SlotVersion(versions, k);
}

// Collects what the device says about itself. Sector 0 and the floor copies sit at fixed places
// from the start and are read even when the sector count is unusable; the other records are found
// from the count.
Recorded ReadRecorded(const Device& device) {
    Recorded r;
    device.ReadAt(0, r.sector0, sizeof r.sector0);
    uint8_t floor[RollbackFloor::kCopies * kSectorBytes];
    device.ReadAt(RollbackFloor::kFirstSector * kSectorBytes, floor, sizeof floor);
    r.floor.Take(floor);
    const uint64_t n = device.sectors();
    // With so few sectors, n - kOEMInfoBack would be zero or wrap round to a huge offset.
    if (n <= BuiltinInfoGetter::kOEMInfoBack) return r;
    device.ReadAt((n - BuiltinInfoGetter::kVersionBack) * kSectorBytes, &r.versions,
                  sizeof r.versions);
    device.ReadAt((n - BuiltinInfoGetter::kOEMInfoBack) * kSectorBytes, &r.oem, sizeof r.oem);
    // The first slot's tag tells whether version records exist at all. Zeros from a short image do
    // not match, so the serial is then not read.
    r.present = std::memcmp(r.versions.slot[0].tag, "boot", 4) == 0;
    if (r.present) {
        device.ReadAt((n - BuiltinInfoGetter::kSerialBack) * kSectorBytes, r.serial,
                      sizeof r.serial);
    }
    return r;
}

// Looks for the side files in the package's own folder, under the last part of their logical
// paths.
Medium ReadMedium(const std::string& packagePath) {
    Medium m;
    const std::string folder = Folder(packagePath) + "/";
    m.folder = folder;
    m.formatFlag = ExistsOnHost(folder + BaseName(paths::kFormatFlagFile));
    m.voltageFile = ExistsOnHost(folder + BaseName(paths::kVoltageFile));
    const std::string config = folder + paths::kWaveformConfigName;
    m.waveformConfig = ExistsOnHost(config);
    // The file's presence is noted apart from its text: a config that exists but cannot be read
    // leaves waveformConfig true with an empty text. At most kConfigMax bytes are taken.
    if (m.waveformConfig) {
        int fd = ::open(config.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char buffer[wf::kConfigMax];
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            ::close(fd);
            if (got > 0) m.waveformText.assign(buffer, static_cast<size_t>(got));
        }
    }
    return m;
}

plan::Situation MakeSituation(const Walk& walk, const Device& device, const Recorded& recorded,
                              const Medium& medium, bool factory) {
    plan::Situation s;
    const UpdatePackageInfoGetter& reader = *walk.reader;
    s.intact = reader.IsIntact();
    for (int k = 0; k < kModuleKindCount; ++k) {
        const auto& p = reader.GetPackage(static_cast<ModuleKind>(k));
        s.kinds[k] = {p.size, p.version, p.offset};
        s.recorded[k] = recorded.Version(static_cast<ModuleKind>(k));
    }
    s.oemData = reader.GetOEMInfoData();
    s.storedAsBlocks = reader.IsStoredAsBlocks();
    s.sectorsUsable = device.sectorsUsable();
    // An unusable count goes in as 0, so read this together with sectorsUsable.
    s.sectors = s.sectorsUsable ? static_cast<uint32_t>(device.sectors()) : 0;
    s.infoPresent = recorded.present;
    s.oemRecord = recorded.oem;
    // The table is compared only when the count can be used, since it is worked out from that
    // count.
    s.tableChanges = s.sectorsUsable && plan::TableWouldChange(s.sectors, recorded.sector0);
    // The kernel cuts a partition at the end of the memory it has, the image's length.
    const uint64_t kernelSectors = device.bytes() / kSectorBytes;
    s.partition1 = plan::PartitionOf(recorded.sector0, kernelSectors, 1);
    s.partition2 = plan::PartitionOf(recorded.sector0, kernelSectors, 2);
    s.partition3 = plan::PartitionOf(recorded.sector0, kernelSectors, 3);
    s.partition4 = plan::PartitionOf(recorded.sector0, kernelSectors, 4);
    s.factory = factory;
    s.formatFlag = medium.formatFlag;
    s.voltageFile = medium.voltageFile;
    s.waveformConfig = medium.waveformConfig;
    // Handed over as a pointer and a length, not a copy: `medium` must outlive the situation and
    // keep its text unchanged.
    s.waveformText = medium.waveformText.data();
    s.waveformLength = medium.waveformText.size();
    return s;
}

// Prints the effective floor, then the state of each copy, so that a lost copy shows even while
// another holds. With two copies: "3 (copy 1 level 3, generation 7; copy 2 absent or damaged)".
std::string FloorText(const RollbackFloor& floor) {
    if (!floor.Present()) return "0 (no floor record)";
    std::string text = std::to_string(floor.Floor()) + " (";
    for (int i = 0; i < RollbackFloor::kCopies; ++i) {
        const RollbackFloor::Copy& c = floor.CopyOf(i);
        text += (i ? "; copy " : "copy ") + std::to_string(i + 1);
        text += c.valid ? " level " + std::to_string(c.level) + ", generation " +
                              std::to_string(c.generation)
                        : " absent or damaged";
    }
    return text + ")";
}

// The name starts after the record's first 4 bytes and ends at a NUL or at the record's end. In a
// 16-byte record, "abc" and a NUL from byte 4 give "abc"; with no NUL all 12 bytes are taken. The
// size test also keeps size - 4 from wrapping.
std::string ProjectName(const char* record, size_t size) {
    if (size <= 4) return std::string();
    const void* end = std::memchr(record + 4, '\0', size - 4);
    size_t length =
        end ? static_cast<size_t>(static_cast<const char*>(end) - (record + 4)) : size - 4;
    return std::string(record + 4, length);
}

}  // namespace updpkg
