// devsim status: what a simulated device holds (versions, project, table, flag, LED).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "package/module_kind.h"
#include "platform/partition_table.h"
#include "platform/paths.h"
#include "platform/printable.h"
#include "platform/sim/sim.h"
#include "storage/builtin_info.h"
#include "tools/devsim/devsim.h"

namespace {

// Reads a simulated device's files and prints their contents as text, without changing them.
// devsim_status opens the memory image once and lends the descriptor to the Print functions, which
// read at absolute sectors and so do not depend on a shared file position. The info block is found
// by counting back from the memory's end, the floor and the table by fixed sectors at its start. A
// part that is missing or unreadable gets its own line and the report goes on.
const char kUsage[] =
    "usage: devsim status ROOT\n"
    "Prints what the simulated device in ROOT holds: the size of its built-in memory, the\n"
    "recorded versions of the info block, the project name, whether a serial number is\n"
    "stored, the rollback floor a keyed updater keeps in sectors 1 and 2, the partition table\n"
    "(and the partitions the kernel uses, when they are not those of the table until the\n"
    "device restarts), the reboot flag and the LED mode.\n";

// *exists tells a missing file from an empty one, since both give an empty string; the flag and
// LED reports word the two cases differently.
std::string ReadText(const std::string& path, bool* exists) {
    std::ifstream in(path, std::ios::binary);
    *exists = bool(in);
    std::ostringstream s;
    if (in) s << in.rdbuf();
    return s.str();
}

// Strips trailing line ends and spaces only, so a stored "3\n" compares equal to "3" while leading
// blanks stay.
std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// Text from a fixed field, up to its first zero byte, with unprintable bytes escaped.
std::string Printable(const char* p, size_t n) {
    return plat::PrintableString(p, n, plat::kStopAtZero);
}

// n may span several sectors. A short read, as at the end of the image, counts as a failure just
// like an error, so on true the whole of out is filled.
bool ReadSector(int fd, uint64_t sector, void* out, size_t n) {
    return ::pread(fd, out, n, static_cast<off_t>(sector * 512)) == static_cast<ssize_t>(n);
}

void PrintInfoBlock(int fd, uint32_t n) {
    using Getter = BuiltinInfoGetter;
    // The sector positions below are unsigned differences: with n under kOEMInfoBack, n -
    // kOEMInfoBack would wrap round to a huge sector number.
    if (n < Getter::kOEMInfoBack) {
        std::puts("info block: none (the memory is too small to hold one)");
        return;
    }
    Getter::VersionModule versions;
    OEMInfoModule oem;
    char serial[128];
    if (!ReadSector(fd, n - Getter::kVersionBack, &versions, sizeof versions) ||
        !ReadSector(fd, n - Getter::kOEMInfoBack, &oem, sizeof oem) ||
        !ReadSector(fd, n - Getter::kSerialBack, serial, sizeof serial)) {
        std::puts("info block: unreadable");
        return;
    }
    // Presence rests on the first slot's tag alone. It gates only the list of versions; the
    // project and serial number are printed either way.
    bool present = std::memcmp(versions.slot[0].tag, "boot", 4) == 0;
    std::printf("info block: %s (version block at sector %u)\n", present ? "present" : "absent",
                n - Getter::kVersionBack);
    if (present) {
        std::puts("recorded versions:");
        for (int k = 0; k < kModuleKindCount; ++k) {
            const ModuleKindInfo& kind = kModuleKinds[k];
            // Slots are matched to kinds by position, so slot k must belong to kModuleKinds[k]. A
            // differing tag is shown beside the version, not used to look up another kind.
            const auto& slot = versions.slot[k];
            std::string stored = Printable(slot.tag, sizeof slot.tag);
            std::printf("  %-5s %d", kind.tag, slot.version.i32());
            if (stored != kind.tag) std::printf("  (slot tagged '%s')", stored.c_str());
            std::putchar('\n');
        }
    }
    std::string project = Printable(oem.project, sizeof oem.project);
    std::printf("project: %s\n", project.empty() ? "(none)" : project.c_str());
    // One nonzero byte among the 128 is enough to count as a serial number. The number itself is
    // not printed.
    bool hasSerial = false;
    for (char c : serial) hasSerial = hasSerial || c != 0;
    std::printf("serial number: %s\n", hasSerial ? "present" : "none");
}

// The partitions the kernel uses, when they are not those of sector 0: the table it read
// at the device's last start or last re-read, until the next.
void PrintKernelView(const std::string& root, const ptable::MbrSector& now, uint64_t sectors) {
    ptable::MbrSector view;
    if (!sim::KernelView(root, reinterpret_cast<uint8_t*>(&view))) return;
    // Partitions are compared as windows, both worked out with the same memory size, rather than
    // as raw sectors. WindowOf numbers them from 1, unlike the entries array, which starts at 0.
    bool same = true;
    for (int k = 1; k <= ptable::kEntries; ++k)
        same = same && ptable::WindowOf(view, sectors, k) == ptable::WindowOf(now, sectors, k);
    if (same) return;
    std::puts("partitions the kernel uses until the device restarts:");
    for (int k = 1; k <= ptable::kEntries; ++k) {
        const ptable::Window w = ptable::WindowOf(view, sectors, k);
        if (w.present)
            std::printf("  p%d: start %u, %u sectors\n", k, w.first, w.length);
        else
            std::printf("  p%d: none\n", k);
    }
}

void PrintTableEntries(bool read, const ptable::MbrSector& mbr) {
    if (!read || !ptable::HasSignature(mbr)) {
        std::puts("partition table: none");
        return;
    }
    std::puts("partition table:");
    for (int k = 0; k < ptable::kEntries; ++k) {
        const ptable::PartitionEntry& e = mbr.entries[k];
        uint32_t start = e.firstSector.u32(), length = e.sectorCount.u32();
        // A zero length alone makes an entry empty, whatever its start or type says.
        if (length == 0) {
            std::printf("  p%d: empty\n", k + 1);
        } else {
            std::printf("  p%d: start %u, %u sectors, type 0x%02X\n", k + 1, start, length, e.type);
        }
    }
}

// The copies in sectors 1 and 2; a copy that fails its magic or check counts as absent.
void PrintFloor(int fd) {
    uint8_t sectors[RollbackFloor::kCopies * 512];
    // One read takes all the copies, so with two copies from sector 1 an image shorter than 1536
    // bytes is reported as unreadable even if the first copy is there.
    if (!ReadSector(fd, RollbackFloor::kFirstSector, sectors, sizeof sectors)) {
        std::puts("rollback floor: unreadable");
        return;
    }
    RollbackFloor floor;
    floor.Take(sectors);
    if (!floor.Present()) {
        std::puts("rollback floor: no floor record");
        return;
    }
    std::printf("rollback floor: %u\n", floor.Floor());
    // One valid copy may be enough for a floor, so each copy is listed by itself to show a damaged
    // one beside it.
    for (int i = 0; i < RollbackFloor::kCopies; ++i) {
        const RollbackFloor::Copy& c = floor.CopyOf(i);
        if (c.valid)
            std::printf("  copy %d (sector %u): level %u, generation %u\n", i + 1,
                        RollbackFloor::kFirstSector + i, c.level, c.generation);
        else
            std::printf("  copy %d (sector %u): absent or damaged\n", i + 1,
                        RollbackFloor::kFirstSector + i);
    }
}

void PrintTable(int fd, const std::string& root, uint64_t sectors) {
    ptable::MbrSector mbr;
    const bool read = ReadSector(fd, 0, &mbr, sizeof mbr);
    // After a failed read mbr is still compared with the kernel's view, so it is zeroed to keep
    // leftover or partial bytes out of that comparison.
    if (!read) std::memset(&mbr, 0, sizeof mbr);
    PrintTableEntries(read, mbr);
    PrintKernelView(root, mbr, sectors);
}

}  // namespace

int devsim_status(int argc, char** argv) {
    const char* rootArg = nullptr;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "devsim status: unknown option '%s' (try --help)\n", a.c_str());
            return 2;
        }
        if (rootArg != nullptr) {
            std::fprintf(stderr, "devsim status: one device only, not also '%s'\n", argv[i]);
            return 2;
        }
        rootArg = argv[i];
    }
    if (rootArg == nullptr) {
        std::fputs("devsim status: no device folder given (try --help)\n", stderr);
        return 2;
    }
    const std::string root = DeviceRoot(rootArg);
    if (root.empty()) {
        std::fprintf(stderr, "devsim status: %s is not a simulated device\n", rootArg);
        return 2;
    }
    struct stat st;
    std::printf("device: %s\n", root.c_str());

    int fd = ::open((root + paths::kBuiltinMemory).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::puts("built-in memory: none");
    } else {
        bool exists = false;
        std::string sizeText = Trim(ReadText(root + paths::kBuiltinMemorySize, &exists));
        uint64_t bytes = ::fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
        char* end = nullptr;
        unsigned long long n = std::strtoull(sizeText.c_str(), &end, 10);
        // The whole text must be a number: "8192x" stops at 'x' and is refused. The upper limit
        // keeps the cast to 32 bits for PrintInfoBlock lossless, and also catches overflow, where
        // strtoull returns its largest value.
        if (!exists || sizeText.empty() || *end != '\0' || n > 0xFFFFFFFFull) {
            // Falls back to whole sectors of the image: 4194304 bytes give 8192.
            n = bytes / 512;
            std::printf("built-in memory: %llu sectors (from the image; %s is unusable)\n", n,
                        paths::kBuiltinMemorySize);
        } else {
            std::printf("built-in memory: %llu sectors\n", n);
        }
        PrintInfoBlock(fd, static_cast<uint32_t>(n));
        PrintFloor(fd);
        // The table is measured against the image's real size, while the info block is placed by
        // n, which normally comes from the size file. The two can differ.
        PrintTable(fd, root, bytes / 512);
        ::close(fd);
    }

    bool exists = false;
    std::string flag = ReadText(root + paths::kRebootFlag, &exists);
    if (!exists) {
        std::puts("reboot flag: missing");
    } else if (flag.empty()) {
        std::puts("reboot flag: empty (clear)");
    } else {
        // Only the first character counts, so "1\n" is set and "0\n" is clear.
        const char* meaning = flag[0] == '1' ? " (set)" : " (clear)";
        std::printf("reboot flag: %s%s\n", Printable(flag.c_str(), 1).c_str(), meaning);
    }
    std::string led = Trim(ReadText(root + paths::kLedBrightness, &exists));
    // A missing or empty file gives an empty string, which matches no mode, so looking up the mode
    // before testing exists does no harm.
    const char* mode = led == "3"   ? "lit"
                       : led == "4" ? "off"
                       : led == "5" ? "flashing 1 Hz"
                       : led == "6" ? "flashing 4 Hz"
                                    : nullptr;
    if (!exists) {
        std::puts("LED: missing");
    } else if (led.empty()) {
        std::puts("LED: not set");
    } else if (mode != nullptr) {
        std::printf("LED: %s (%s)\n", mode, led.c_str());
    } else {
        std::printf("LED: '%s'\n", Printable(led.c_str(), led.size()).c_str());
    }
    // Missing or unreadable parts do not change the exit status: once the arguments are accepted
    // the result is 0.
    return 0;
}
