// devsim status: what a simulated device holds (versions, project, table, flag, LED).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "nlohmann/json.hpp"
#include "package/module_kind.h"
#include "platform/partition_table.h"
#include "platform/paths.h"
#include "platform/printable.h"
#include "platform/sim/sim.h"
#include "storage/builtin_info.h"
#include "tools/devsim/devsim.h"

namespace {

const char kUsage[] =
    "usage: devsim status ROOT [--json]\n"
    "Prints what the simulated device in ROOT holds: the size of its built-in memory, the\n"
    "recorded versions of the info block, the project name, whether a serial number is\n"
    "stored, the rollback floor a keyed updater keeps in sectors 1 and 2, the partition table\n"
    "(and the partitions the kernel uses, when they are not those of the table until the\n"
    "device restarts), the reboot flag and the LED mode. --json: the same as one JSON object.\n";

using Json = nlohmann::ordered_json;

// What the report says, as text lines (printed unless --json) and as members of one object.
bool g_text = true;
// An ordered_json keeps its members in the order they were first added. The Print functions fill
// it whether or not text is on, and devsim_status writes it out once at the end.
Json g_doc;

// The attribute has the compiler check the arguments against the format, which is parameter 1,
// with the values from parameter 2 on.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Does nothing under --json, so that standard output then carries the JSON object alone. The
// newline is added here, so formats are passed without one.
void Say(const char* format, ...) {
    if (!g_text) return;
    va_list ap;
    va_start(ap, format);
    std::vprintf(format, ap);
    va_end(ap);
    std::putchar('\n');
}

// Returns "" both for a file that cannot be opened and for an empty one; *exists tells the two
// apart, and callers report them differently.
std::string ReadText(const std::string& path, bool* exists) {
    std::ifstream in(path, std::ios::binary);
    *exists = bool(in);
    std::ostringstream s;
    // Inserting an empty file's buffer sets the fail bit of s, which does no harm because s.str()
    // still gives "".
    if (in) s << in.rdbuf();
    return s.str();
}

// Takes off trailing spaces and line ends only; leading blanks and tabs stay. "3\n" becomes "3",
// which the exact comparisons of the LED value need.
std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// Text from a fixed field, up to its first zero byte, with unprintable bytes escaped.
std::string Printable(const char* p, size_t n) {
    return plat::PrintableString(p, n, plat::kStopAtZero);
}

// Reads n bytes from the start of a 512-byte sector; n may cover part of a sector or several. A
// short read counts as failure, so a range running past the image's end gives false.
bool ReadSector(int fd, uint64_t sector, void* out, size_t n) {
    return ::pread(fd, out, n, static_cast<off_t>(sector * 512)) == static_cast<ssize_t>(n);
}

// Here n is the memory's size in sectors, and the three structures are found by counting back from
// it, so a wrong n reads the wrong sectors.
void PrintInfoBlock(int fd, uint32_t n) {
    using Getter = BuiltinInfoGetter;
    // The subtraction below is unsigned: an n smaller than kOEMInfoBack would wrap round to a
    // sector number near 2^32 instead of going negative.
    if (n < Getter::kOEMInfoBack) {
        Say("%s", "info block: none (the memory is too small to hold one)");
        g_doc["info_block"] = "none";
        return;
    }
    Getter::VersionModule versions;
    OEMInfoModule oem;
    char serial[128];
    // One failed read gives up the whole block, so no half-filled structure is reported; versions,
    // project and serial_number then stay null in the JSON.
    if (!ReadSector(fd, n - Getter::kVersionBack, &versions, sizeof versions) ||
        !ReadSector(fd, n - Getter::kOEMInfoBack, &oem, sizeof oem) ||
        !ReadSector(fd, n - Getter::kSerialBack, serial, sizeof serial)) {
        Say("%s", "info block: unreadable");
        g_doc["info_block"] = "unreadable";
        return;
    }
    // The first slot's tag alone decides whether the block is present. The comparison covers four
    // bytes and needs no terminating zero. Project and serial number are reported below even when
    // this is false.
    bool present = std::memcmp(versions.slot[0].tag, "boot", 4) == 0;
    Say("info block: %s (version block at sector %u)", present ? "present" : "absent",
        n - Getter::kVersionBack);
    g_doc["info_block"] = present ? "present" : "absent";
    g_doc["version_block_sector"] = n - Getter::kVersionBack;
    // An absent block gives null for the versions, not an empty array, so a reader of the JSON can
    // tell "no block" from a list.
    Json recorded = present ? Json::array() : Json(nullptr);
    if (present) {
        Say("%s", "recorded versions:");
        for (int k = 0; k < kModuleKindCount; ++k) {
            const ModuleKindInfo& kind = kModuleKinds[k];
            const auto& slot = versions.slot[k];
            std::string stored = Printable(slot.tag, sizeof slot.tag);
            // Slots are matched to kinds by position, so a tag that disagrees with its position is
            // shown beside the version. The temporary string lives until the call to Say returns,
            // which keeps its c_str() valid.
            Say("  %-5s %d%s", kind.tag, slot.version.i32(),
                stored != kind.tag ? ("  (slot tagged '" + stored + "')").c_str() : "");
            recorded.push_back(
                {{"kind", kind.tag}, {"version", slot.version.i32()}, {"slot_tag", stored}});
        }
    }
    g_doc["versions"] = recorded;
    std::string project = Printable(oem.project, sizeof oem.project);
    Say("project: %s", project.empty() ? "(none)" : project.c_str());
    g_doc["project"] = project.empty() ? Json(nullptr) : Json(project);
    bool hasSerial = false;
    // One nonzero byte anywhere in the field counts as a stored number. The report says only
    // whether there is one, not what it is.
    for (char c : serial) hasSerial = hasSerial || c != 0;
    Say("serial number: %s", hasSerial ? "present" : "none");
    g_doc["serial_number"] = hasSerial;
}

// The partitions the kernel uses, when they are not those of sector 0: the table it read
// at the device's last start or last re-read, until the next.
void PrintKernelView(const std::string& root, const ptable::MbrSector& now, uint64_t sectors) {
    ptable::MbrSector view;
    // Without a kernel view, as with one equal to the table, kernel_partitions keeps its null.
    if (!sim::KernelView(root, reinterpret_cast<uint8_t*>(&view))) return;
    bool same = true;
    // Both tables go through WindowOf with the same memory size, so the comparison is of the
    // resulting windows, not of raw sector bytes. WindowOf counts partitions from 1, while
    // mbr.entries counts from 0.
    for (int k = 1; k <= ptable::kEntries; ++k)
        same = same && ptable::WindowOf(view, sectors, k) == ptable::WindowOf(now, sectors, k);
    if (same) return;
    Say("%s", "partitions the kernel uses until the device restarts:");
    Json list = Json::array();
    for (int k = 1; k <= ptable::kEntries; ++k) {
        const ptable::Window w = ptable::WindowOf(view, sectors, k);
        if (w.present)
            Say("  p%d: start %u, %u sectors", k, w.first, w.length);
        else
            Say("  p%d: none", k);
        // Both branches name Json because a bare braced list is not an expression the conditional
        // operator accepts.
        list.push_back(w.present
                           ? Json({{"partition", k}, {"start", w.first}, {"sectors", w.length}})
                           : Json({{"partition", k}, {"present", false}}));
    }
    g_doc["kernel_partitions"] = list;
}

void PrintTableEntries(bool read, const ptable::MbrSector& mbr) {
    // A failed read is reported like a sector without the signature: no table, and null in the
    // JSON.
    if (!read || !ptable::HasSignature(mbr)) {
        Say("%s", "partition table: none");
        g_doc["partition_table"] = nullptr;
        return;
    }
    Say("%s", "partition table:");
    Json list = Json::array();
    for (int k = 0; k < ptable::kEntries; ++k) {
        const ptable::PartitionEntry& e = mbr.entries[k];
        uint32_t start = e.firstSector.u32(), length = e.sectorCount.u32();
        // A zero length alone makes an entry empty, whatever its start and type hold. Entry 0 is
        // shown as p1, hence k + 1.
        if (length == 0) {
            Say("  p%d: empty", k + 1);
            list.push_back({{"partition", k + 1}, {"empty", true}});
        } else {
            // The text shows the type in hexadecimal and the JSON as a plain number: 0x83 here is
            // 131 there.
            Say("  p%d: start %u, %u sectors, type 0x%02X", k + 1, start, length, e.type);
            list.push_back(
                {{"partition", k + 1}, {"start", start}, {"sectors", length}, {"type", e.type}});
        }
    }
    g_doc["partition_table"] = list;
}

// The copies in sectors 1 and 2; a copy that fails its magic or check counts as absent.
void PrintFloor(int fd) {
    uint8_t sectors[RollbackFloor::kCopies * 512];
    // All copies come in one read, so an image that ends within them makes the whole floor
    // unreadable, even if the first copy is there.
    if (!ReadSector(fd, RollbackFloor::kFirstSector, sectors, sizeof sectors)) {
        Say("%s", "rollback floor: unreadable");
        g_doc["rollback_floor"] = "unreadable";
        return;
    }
    RollbackFloor floor;
    floor.Take(sectors);
    // The JSON member has three forms: the string "unreadable", null when no floor is present, and
    // otherwise an object with the level and the copies.
    if (!floor.Present()) {
        Say("%s", "rollback floor: no floor record");
        g_doc["rollback_floor"] = nullptr;
        return;
    }
    Say("rollback floor: %u", floor.Floor());
    Json copies = Json::array();
    for (int i = 0; i < RollbackFloor::kCopies; ++i) {
        const RollbackFloor::Copy& c = floor.CopyOf(i);
        const unsigned sector = RollbackFloor::kFirstSector + i;
        if (c.valid) {
            Say("  copy %d (sector %u): level %u, generation %u", i + 1, sector, c.level,
                c.generation);
            copies.push_back({{"sector", sector},
                              {"valid", true},
                              {"level", c.level},
                              {"generation", c.generation}});
        } else {
            Say("  copy %d (sector %u): absent or damaged", i + 1, sector);
            // A copy that is not valid still gets its place in the list, but without level or
            // generation, whose values would mean nothing.
            copies.push_back({{"sector", sector}, {"valid", false}});
        }
    }
    g_doc["rollback_floor"] = {{"level", floor.Floor()}, {"copies", copies}};
}

void PrintTable(int fd, const std::string& root, uint64_t sectors) {
    ptable::MbrSector mbr;
    const bool read = ReadSector(fd, 0, &mbr, sizeof mbr);
    // A failed or short read may leave mbr partly filled. Zeroing it gives PrintKernelView defined
    // bytes to compare with.
    if (!read) std::memset(&mbr, 0, sizeof mbr);
    PrintTableEntries(read, mbr);
    // Called even when sector 0 holds no table, since the kernel may still be using partitions
    // from a table that has gone since.
    PrintKernelView(root, mbr, sectors);
}

}  // namespace

// Reads the arguments, finds the device, then reports memory, reboot flag and LED in turn. Bad
// arguments return 2 with a message on standard error; missing or unreadable parts of the device
// are findings in the report and still return 0.
int devsim_status(int argc, char** argv) {
    const char* rootArg = nullptr;
    g_text = true;
    // Every member there in one order, null until the device says otherwise.
    g_doc = Json::object();
    for (const char* k : {"device", "memory", "info_block", "version_block_sector", "versions",
                          "project", "serial_number", "rollback_floor", "partition_table",
                          "kernel_partitions", "reboot_flag", "led"})
        g_doc[k] = nullptr;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--json") {
            g_text = false;
            continue;
        }
        // A lone "-" is not an option and is taken as the device folder.
        if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "devsim status: unknown option '%s' (try --help)\n", a.c_str());
            return 2;
        }
        if (rootArg != nullptr) {
            std::fprintf(stderr, "devsim status: one device only, not also '%s'\n", argv[i]);
            return 2;
        }
        // Keeps the argv pointer, since the string a ends with this pass of the loop.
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
    Say("device: %s", root.c_str());
    g_doc["device"] = root;

    int fd = ::open((root + paths::kBuiltinMemory).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Say("%s", "built-in memory: none");
        g_doc["memory"] = nullptr;
    } else {
        bool exists = false;
        std::string sizeText = Trim(ReadText(root + paths::kBuiltinMemorySize, &exists));
        // The image's real length, or 0 if it cannot be had. It is the fallback for the size and
        // the bound for the partition windows.
        uint64_t bytes = ::fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
        char* end = nullptr;
        unsigned long long n = std::strtoull(sizeText.c_str(), &end, 10);
        // The recorded size must be a whole decimal number that fits 32 bits, as PrintInfoBlock
        // takes it. "4096k" stops at the k and is refused. The empty text needs its own test
        // because strtoull would give 0 with nothing left over.
        if (!exists || sizeText.empty() || *end != '\0' || n > 0xFFFFFFFFull) {
            // Whole 512-byte sectors of the image: 4194304 bytes give 8192.
            n = bytes / 512;
            Say("built-in memory: %llu sectors (from the image; %s is unusable)", n,
                paths::kBuiltinMemorySize);
            g_doc["memory"] = {{"sectors", n}, {"from_image", true}};
        } else {
            Say("built-in memory: %llu sectors", n);
            g_doc["memory"] = {{"sectors", n}, {"from_image", false}};
        }
        PrintInfoBlock(fd, static_cast<uint32_t>(n));
        PrintFloor(fd);
        // The table is measured against the image's length, while the info block is located from
        // n, the recorded size where usable; the two can differ.
        PrintTable(fd, root, bytes / 512);
        ::close(fd);
    }

    bool exists = false;
    // Not trimmed, unlike the LED value: a file holding just a newline is not empty, and reads as
    // clear.
    std::string flag = ReadText(root + paths::kRebootFlag, &exists);
    if (!exists) {
        Say("%s", "reboot flag: missing");
        g_doc["reboot_flag"] = nullptr;
    } else if (flag.empty()) {
        Say("%s", "reboot flag: empty (clear)");
        g_doc["reboot_flag"] = {{"value", ""}, {"set", false}};
    } else {
        // The first byte decides alone, so "1", "1\n" and "10" all count as set.
        const char* meaning = flag[0] == '1' ? " (set)" : " (clear)";
        Say("reboot flag: %s%s", Printable(flag.c_str(), 1).c_str(), meaning);
        g_doc["reboot_flag"] = {{"value", Printable(flag.c_str(), 1)}, {"set", flag[0] == '1'}};
    }
    std::string led = Trim(ReadText(root + paths::kLedBrightness, &exists));
    // Compared as exact text, so "03" has no mode. A missing or empty file also ends with nullptr
    // here, and is told apart below before mode is looked at.
    const char* mode = led == "3"   ? "lit"
                       : led == "4" ? "off"
                       : led == "5" ? "flashing 1 Hz"
                       : led == "6" ? "flashing 4 Hz"
                                    : nullptr;
    if (!exists) {
        Say("%s", "LED: missing");
        g_doc["led"] = nullptr;
    } else if (led.empty()) {
        Say("%s", "LED: not set");
        g_doc["led"] = {{"mode", "not set"}, {"value", ""}};
    } else if (mode != nullptr) {
        Say("LED: %s (%s)", mode, led.c_str());
        g_doc["led"] = {{"mode", mode}, {"value", led}};
    } else {
        // An unknown value can hold arbitrary bytes, so it is escaped first; the known modes above
        // are single digits and are printed as they are.
        Say("LED: '%s'", Printable(led.c_str(), led.size()).c_str());
        g_doc["led"] = {{"mode", nullptr}, {"value", Printable(led.c_str(), led.size())}};
    }
    // The device path goes into the object unescaped and need not be valid UTF-8. With the replace
    // handler dump substitutes bad bytes, where the default one would throw.
    if (!g_text)
        std::fputs((g_doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n").c_str(),
                   stdout);
    return 0;
}
