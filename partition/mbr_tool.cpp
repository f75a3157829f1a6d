// The partition-table tool: writes the fixed four-partition layout into sector 0 of a
// block device, or prints the four entries found there. Shaped as a command line so the
// storage step (and devsim) can hand it an argument vector.
#include <fcntl.h>
#include <getopt.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "partition/mbr.h"
#include "platform/byte_order.h"
#include "platform/partition_table.h"
#include "platform/platform.h"

namespace {

// Every device gets the same geometry: 32 heads x 32 sectors, one cylinder = 1024 sectors.
constexpr uint32_t kHeads = 32;
constexpr uint32_t kSectorsPerTrack = 32;
constexpr uint32_t kSectorsPerCylinder = kHeads * kSectorsPerTrack;
constexpr unsigned kCylinderShift = 10;  // log2(kSectorsPerCylinder)
static_assert(kSectorsPerCylinder == 1u << kCylinderShift, "one cylinder is 1024 sectors");

// Cylinders of partitions 2..4 and of the unpartitioned tail that holds the raw regions.
constexpr uint32_t kPart2Cylinders = 800;
constexpr uint32_t kPart3Cylinders = 100;
constexpr uint32_t kPart4Cylinders = 100;
constexpr uint32_t kTailCylinders = 200;

// Below this many sectors (1 GiB) partition 1 would be too small or negative.
constexpr uint32_t kMinSectors = 0x200000;

constexpr uint8_t kTypeLinux = 0x83;
constexpr uint8_t kLastHead = kHeads - 1;
// Sector 32 with both cylinder high bits set: the CHS end value "cylinder 1023".
constexpr uint8_t kEndSectorByte = (kSectorsPerTrack & 0x3F) | 0xC0;

using ptable::MbrSector;
using ptable::PartitionEntry;

// The fixed CHS bytes of one entry: start head, start sector byte, start cylinder byte.
struct ChsStart {
    uint8_t head, sector, cylinder;
};
// (0,1,1), (1000,0,1), (1023,0,1), (1023,31,32); they do not follow the device size.
constexpr ChsStart kChsStart[4] = {
    {0x01, 0x01, 0x00}, {0x00, 0xC1, 0xE8}, {0x00, 0xC1, 0xFF}, {0x1F, 0xE0, 0xFF}};

// Fills the table for a memory of `sectors` sectors (at least kMinSectors). With
// `announce`, prints the tool's "set mbr dptN" line before each entry.
void FillSector(uint32_t sectors, MbrSector* mbr, bool announce) {
    const uint32_t c1 = (sectors >> kCylinderShift) - kPart2Cylinders - kPart3Cylinders -
                        kPart4Cylinders - kTailCylinders;
    const uint32_t lengths[4] = {
        kSectorsPerCylinder * c1 - kSectorsPerTrack, kSectorsPerCylinder * kPart2Cylinders,
        kSectorsPerCylinder * kPart3Cylinders, kSectorsPerCylinder * kPart4Cylinders};

    std::memset(mbr, 0, sizeof *mbr);
    for (int i = 0; i < 4; ++i) {
        if (announce) printf("set mbr dpt%d\n", i + 1);
        PartitionEntry& e = mbr->entries[i];
        e.status = 0x00;
        e.startHead = kChsStart[i].head;
        e.startSector = kChsStart[i].sector;
        e.startCylinder = kChsStart[i].cylinder;
        e.type = kTypeLinux;
        e.endHead = kLastHead;
        e.endSector = kEndSectorByte;
        e.endCylinder = 0xFF;
        // Partition 1 starts after head 0 of cylinder 0; the rest follow without a gap.
        const uint32_t first =
            i == 0 ? kSectorsPerTrack
                   : mbr->entries[i - 1].firstSector.u32() + mbr->entries[i - 1].sectorCount.u32();
        e.firstSector.set(first);
        e.sectorCount.set(lengths[i]);
    }
    mbr->signature[0] = 0x55;
    mbr->signature[1] = 0xAA;
}

void PrintEntry(int n, const PartitionEntry& e) {
    printf("dpt%d: active_partition:%d\n", n, e.status);
    printf("dpt%d: start_head:%d\n", n, e.startHead);
    printf("dpt%d: start_sector:%d\n", n, e.startSector & 0x3F);
    printf("dpt%d: start_cylinder:%d\n", n, ((e.startSector & 0xC0) << 2) | e.startCylinder);
    printf("dpt%d: part_type_indicator:%d\n", n, e.type);
    printf("dpt%d: end_head:%d\n", n, e.endHead);
    printf("dpt%d: end_sector:%d\n", n, e.endSector & 0x3F);
    printf("dpt%d: end_cylinder:%d\n", n, ((e.endSector & 0xC0) << 2) | e.endCylinder);
    printf("dpt%d: sectors_preceding_part:%d\n", n, e.firstSector.i32());
    printf("dpt%d: sectors_in_part:%d\n", n, e.sectorCount.i32());
}

// A size is plain decimal digits that fit 32 bits; anything else (a sign, blanks, other
// characters, an empty text) is no size at all.
bool ParseSize(const char* text, uint32_t* size) {
    if (text == nullptr || *text == '\0') return false;
    uint64_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + uint64_t(*p - '0');
        if (value > 0xFFFFFFFFu) return false;
    }
    *size = uint32_t(value);
    return true;
}

constexpr size_t kPathBufferSize = 256;

enum class Mode { kNone, kRead, kWrite };

const struct option long_options[] = {
    {"read", required_argument, nullptr, 'r'}, {"write", required_argument, nullptr, 'w'},
    {"dpt", required_argument, nullptr, 'd'},  {"file", required_argument, nullptr, 'f'},
    {"size", required_argument, nullptr, 's'}, {nullptr, 0, nullptr, 0},
};

const char kShortOptions[] = "rwdf:s:012";

// Writes the table into sector 0 and makes sure the memory itself holds it: false when the
// write falls short, the flush reports a write-back error, or the sector read back from the
// memory is another.
bool WriteDurably(int fd, const MbrSector& mbr) {
    if (plat::Write(fd, &mbr, sizeof mbr) != ssize_t(sizeof mbr)) return false;
    plat::Sync();
    if (plat::Flush(fd) != 0) return false;
    MbrSector onMedium;
    return plat::ReadMedium(fd, &onMedium, sizeof onMedium, 0) == ssize_t(sizeof onMedium) &&
           std::memcmp(&onMedium, &mbr, sizeof mbr) == 0;
}

}  // namespace

const char* mbr_short_options() {
    return kShortOptions;
}
const struct option* mbr_long_options() {
    return long_options;
}

void mbr_build_sector(uint32_t sectors, uint8_t sector[512]) {
    MbrSector mbr;
    FillSector(sectors, &mbr, false);
    std::memcpy(sector, &mbr, sizeof mbr);
}

int mbr_main(int argc, char** argv, MbrWriteReport* report) {
    MbrWriteReport unused;
    if (report == nullptr) report = &unused;
    *report = MbrWriteReport();
    MbrSector mbr;
    std::memset(&mbr, 0, sizeof mbr);

    uint32_t size = 0;
    bool sizeValid = false;
    const char* file = nullptr;
    Mode mode = Mode::kNone;

    // Start the parser afresh: the tool may run more than once in a process.
    optind = 0;
    for (;;) {
        const int c = getopt_long(argc, argv, kShortOptions, long_options, nullptr);
        if (c == -1) break;
        switch (c) {
            case 'r':
                mode = Mode::kRead;
                break;
            case 'w':
                mode = Mode::kWrite;
                break;
            case 'd':
                break;
            case 'f':
                file = optarg;
                break;
            case 's':
                sizeValid = ParseSize(optarg, &size);
                break;
            case '0':
            case '1':
            case '2':
                puts("error, on opt");
                break;
            default:  // '?': the parser has already reported it on stderr
                printf("\xC2\xBF\xC2\xBF\xC2\xBF\xC2\xBF\xC2\xBF\xC2\xBF\xC2\xBF ' %c '!\n",
                       optopt);
                break;
        }
    }

    // Checked in this order, and all before anything is opened: size, target, mode.
    if (!sizeValid || size < kMinSectors) {
        puts("sd size is error");
        report->refused = true;
        return 0;
    }
    if (file == nullptr || std::strlen(file) >= kPathBufferSize) {
        printf("open out file(%s) is error.\n", file != nullptr ? file : "");
        report->refused = true;
        return 0;
    }
    if (mode == Mode::kNone) {
        puts("no mode given: use -r or -w");
        report->refused = true;
        return 0;
    }

    char path[kPathBufferSize] = {0};
    std::memcpy(path, file, std::strlen(file));

    // No O_CREAT: a missing target stays missing, and its length is never changed.
    const int fd = plat::Open(path, O_RDWR);
    if (fd < 0) {
        printf("open out file(%s) is error.\n", path);
        report->refused = true;
        return 0;
    }

    if (mode == Mode::kWrite) {
        // What sector 0 holds on the memory itself (not the cache): a refused re-read
        // matters only when the table changes (a sector that cannot be read counts as a
        // change), and a sector that already holds the table is not written again.
        MbrSector before;
        const bool readBefore =
            plat::ReadMedium(fd, &before, sizeof before, 0) == ssize_t(sizeof before);
        FillSector(size, &mbr, true);
        report->wrote = true;
        report->tableChanged = !readBefore || std::memcmp(&before, &mbr, sizeof mbr) != 0;
        // The tool itself prints nothing about the write or the re-read: a mounted partition
        // makes the kernel refuse the re-read, and the caller decides what that means. The
        // table counts only once the memory itself holds it: the write is checked, made
        // durable and read back from the memory.
        if (report->tableChanged) report->writeFailed = !WriteDurably(fd, mbr);
        report->rereadFailed = plat::IoctlArg(fd, plat::kBlkRrPart, 0) != 0;
    } else {
        // A short read leaves the rest zero, and zero is printed.
        (void)plat::Read(fd, &mbr, sizeof mbr);
        for (int i = 0; i < 4; ++i) {
            PrintEntry(i + 1, mbr.entries[i]);
            if (i < 3) puts("\n*********************************************************");
        }
    }

    plat::Close(fd);
    return 0;
}
