// updpkg audit: whether a device holds exactly what a package carries, byte for byte and
// version for version. The device is only read, one chunk at a time.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "package/block_codec.h"
#include "package/signature.h"
#include "planner/plan.h"
#include "platform/byte_order.h"
#include "platform/printable.h"
#include "platform/results.h"
#include "tools/updpkg/updpkg.h"

namespace updpkg {
namespace {

const char kAuditUsage[] =
    "usage: updpkg audit PACKAGE DEVICE [--json]\n"
    "Compares every image PACKAGE carries with the bytes in its region on DEVICE (the main\n"
    "file system with partition 2 as the table in sector 0 places it) and every recorded\n"
    "version with the package's. Per kind: same, differs at byte N (the first differing\n"
    "byte of the image) or version differs; then the project name, whether a serial\n"
    "number is recorded, the device's rollback floor and the package's rollback level (read\n"
    "from its signature block, not checked), and a partition 1 or 2 of that table that lies\n"
    "over sector 0, the floor, another partition or the raw regions. DEVICE is only read.\n"
    "  --json   the same facts as JSON\n"
    "Exit status: 0 the device holds exactly the package, 1 otherwise, 2 bad usage.\n";

constexpr size_t kChunk = 1 << 20;
constexpr uint64_t kSectorBytes = 512;

struct Result {
    ModuleKind kind;
    int32_t version;
    int32_t recorded;
    int32_t size;
    bool same;
    bool bytesDiffer;
    uint64_t at;          // first differing byte of the image
    std::string note;     // why the region could not be compared, when it could not
    std::string overlay;  // the bytes of the image that the version block lies over
};

// Where the version block lies inside the OEM info region (1536 bytes in). The updater
// writes it after the image, so an image that long holds the block there, not its own bytes.
uint64_t VersionInOEM() {
    return BuiltinInfoGetter::RegionOf(ModuleKind::kOEMInfo).distance -
           uint64_t{BuiltinInfoGetter::kVersionBack} * kSectorBytes;
}

// Bytes of the image that are expected to hold other bytes: offset, length and the bytes.
struct Overlay {
    uint64_t at = 0;
    size_t length = 0;
    const uint8_t* bytes = nullptr;
};

// Where the image lies on the memory and how many bytes the place holds, or false.
bool Place(const Device& device, const Recorded& recorded, ModuleKind kind, uint64_t* start,
           uint64_t* room, std::string* why) {
    if (kind == ModuleKind::kFileSystem) {
        const uint8_t* s = recorded.sector0;
        const uint8_t* entry = s + 446 + 16;
        uint32_t first = 0, length = 0;
        for (int i = 0; i < 4; ++i) {
            first |= uint32_t(entry[8 + i]) << (8 * i);
            length |= uint32_t(entry[12 + i]) << (8 * i);
        }
        if (s[510] != 0x55 || s[511] != 0xAA || length == 0) {
            *why = "no partition 2 in the table of sector 0";
            return false;
        }
        *start = uint64_t{first} * kSectorBytes;
        *room = uint64_t{length} * kSectorBytes;
        return true;
    }
    if (device.sectors() < BuiltinInfoGetter::kMinSectors) {
        *why = "the memory is too small to hold the regions";
        return false;
    }
    const BuiltinInfoGetter::Region& r = BuiltinInfoGetter::RegionOf(kind);
    *start = device.sectors() * kSectorBytes - r.distance;
    *room = r.room;
    return true;
}

// Compares `n` bytes of the image, from byte `done` on, with the place; true when all agree,
// else the first differing byte of the image in *at. `held` has room for n bytes.
bool SameAsHeld(const uint8_t* image, size_t n, uint64_t done, const Device& device, uint64_t start,
                uint64_t room, const Overlay& overlay, uint8_t* held, uint64_t* at) {
    // Bytes beyond the place, or beyond the end of the memory, are not held.
    const size_t inPlace =
        done >= room ? 0 : static_cast<size_t>(std::min<uint64_t>(room - done, n));
    const size_t read = device.ReadAt(start + done, held, inPlace);
    for (size_t i = 0; i < n; ++i) {
        const uint64_t pos = done + i;
        uint8_t want = image[i];
        if (pos >= overlay.at && pos < overlay.at + overlay.length)
            want = overlay.bytes[pos - overlay.at];
        if (i >= read || want != held[i]) {
            *at = pos;
            return false;
        }
    }
    return true;
}

// Compares the image with the place, a chunk at a time; true when all bytes agree.
bool Compare(int package, const std::string& packagePath, int32_t offset, int32_t size,
             const Device& device, uint64_t start, uint64_t room, const Overlay& overlay,
             uint64_t* at) {
    std::unique_ptr<uint8_t[]> image(new uint8_t[kChunk]);
    std::unique_ptr<uint8_t[]> held(new uint8_t[kChunk]);
    uint64_t total = static_cast<uint64_t>(size);
    for (uint64_t done = 0; done < total;) {
        size_t n = static_cast<size_t>(total - done < kChunk ? total - done : kChunk);
        ssize_t got = ::pread(package, image.get(), n, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw InputError(ErrnoText("cannot read", packagePath));
        n = static_cast<size_t>(got);
        if (!SameAsHeld(image.get(), n, done, device, start, room, overlay, held.get(), at))
            return false;
        done += n;
    }
    return true;
}

// The same for an image stored block by block: each stored block expanded and found as
// signed (else the package is damaged), then compared byte for byte; a block a delta leaves
// out is the device's when its bytes hash to the block's signed digest (a differing one is
// told at its first byte, the digest naming no byte).
bool CompareStored(int package, const std::string& packagePath, const pkgsig::SignatureInfo& info,
                   const pkgsig::ManifestEntry* entry, const Device& device, uint64_t start,
                   uint64_t room, const Overlay& overlay, uint64_t* at) {
    const int64_t size = entry->size.i32();
    std::vector<uint8_t> stored(info.blockSize), image(info.blockSize), held(info.blockSize);
    std::vector<pkgsig::SourceRange> ranges;
    pkgblk::Expander expander;
    if (!expander.Ok()) throw InputError("no memory to expand the blocks");
    for (int64_t b = 0; b < pkgsig::BlockCount(size, info.blockSize); ++b) {
        uint32_t length = 0;
        int64_t from = 0;
        pkgsig::StoredBlock(info, entry, b, &length, &from);
        const size_t n = size_t(pkgsig::BlockLengthAt(info, size, b));
        const uint64_t done = uint64_t(b) * info.blockSize;
        // A block made from the device's old bytes cannot be made again once they are gone: like
        // a left-out one, the device holds it when its bytes there have the block's digest.
        const bool sourced = pkgsig::BlockSources(info, entry, b, &ranges) && !ranges.empty();
        if (length == 0 || sourced) {
            const size_t inPlace =
                done >= room ? 0 : static_cast<size_t>(std::min<uint64_t>(room - done, n));
            if (device.ReadAt(start + done, held.data(), inPlace) != n ||
                !pkgsig::BlockAsSigned(info, entry, b, held.data(), n)) {
                *at = done;
                return false;
            }
            continue;
        }
        ssize_t got;
        do {
            got = ::pread(package, stored.data(), length, static_cast<off_t>(from));
        } while (got < 0 && errno == EINTR);
        if (got != ssize_t(length)) throw InputError(ErrnoText("cannot read", packagePath));
        if (!pkgsig::ExpandAsSigned(info, entry, b, expander, stored.data(), length, image.data(),
                                    n) ||
            !pkgsig::BlockAsSigned(info, entry, b, image.data(), n))
            throw InputError(packagePath + ": block " + std::to_string(b) + " of " +
                             ShownTag(entry->tag) + " does not expand to its signed bytes: the " +
                             "package is damaged");
        if (!SameAsHeld(image.data(), n, done, device, start, room, overlay, held.data(), at))
            return false;
    }
    return true;
}

}  // namespace

int Audit(int argc, char** argv) {
    bool json = false;
    std::vector<std::string> operands;
    for (int i = 0; i < argc; ++i) {
        if (IsHelp(argv[i])) {
            std::fputs(kAuditUsage, stdout);
            return 0;
        } else if (std::strcmp(argv[i], "--json") == 0) {
            json = true;
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            throw UsageError(std::string("audit: unknown option ") + argv[i]);
        } else {
            operands.push_back(argv[i]);
        }
    }
    if (operands.size() < 2) throw UsageError("audit: needs PACKAGE and DEVICE");
    if (operands.size() > 2) throw UsageError("audit: unexpected argument " + Quoted(operands[2]));
    const std::string& packagePath = operands[0];

    const Walk walk = ReadPackage(packagePath);
    // Images stored block by block have no section table in the file: the signature block's
    // layout (its structure checked, not its key) tells where each block lies.
    pkgsig::SignatureInfo stored;
    const bool isStored = walk.reader->IsStoredAsBlocks() && ReadStoredLayout(packagePath, &stored);
    if (isStored) TakeCheckedView(stored, walk.reader.get());
    if (!walk.reader->IsIntact()) throw InputError(packagePath + ": " + walk.reader->GetDamage());
    const Device device(operands[1]);
    if (!device.sectorsUsable()) {
        throw InputError(device.path() + ": the memory's size (" +
                         std::to_string(device.sectors()) + " sectors) is not one the updater " +
                         "accepts");
    }
    const Recorded recorded = ReadRecorded(device);
    // What partition 1 or 2 of sector 0 lies over: what was written through it may have
    // landed on that region (the updater refuses such a table where it keeps it).
    std::string overlap;
    {
        ptable::Window parts[ptable::kEntries];
        for (int k = 0; k < ptable::kEntries; ++k)
            parts[k] = plan::PartitionOf(recorded.sector0, device.bytes() / kSectorBytes, k + 1);
        // A device with a floor record is a keyed one: its sectors 1 and 2 are the floor's.
        const MbrOverlapFinding o =
            mbr_find_overlap(parts, device.sectors(), BuiltinInfoGetter::kMinSectors,
                             recorded.floor.Present() ? RollbackFloor::kLastSector : 0);
        if (o.partition != 0)
            overlap = "partition " + std::to_string(o.partition) + " overlaps " +
                      mbr_overlap_text(o.with);
    }

    // The version block as the updater writes it: each kind's tag over the block it read.
    BuiltinInfoGetter::VersionModule block = recorded.versions;
    for (const ModuleKindInfo& k : kModuleKinds)
        std::memcpy(block.slot[static_cast<int>(k.kind)].tag, k.tag, k.tagLength);

    int package = ::open(packagePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (package < 0) throw InputError(ErrnoText("cannot read", packagePath));
    std::vector<Result> results;
    try {
        for (ModuleKind k : plan::kVisitOrder) {
            const UpdatePackageInfoGetter::Package& p = walk.reader->GetPackage(k);
            if (p.size <= 0) continue;
            Result r{k, p.version, recorded.Version(k), p.size, false, false, 0, "", ""};
            Overlay overlay;
            if (k == ModuleKind::kOEMInfo && uint64_t(p.size) > VersionInOEM()) {
                overlay.at = VersionInOEM();
                overlay.length = std::min<size_t>(sizeof block, size_t(p.size - overlay.at));
                overlay.bytes = reinterpret_cast<const uint8_t*>(&block);
                r.overlay = "bytes " + std::to_string(overlay.at) + " to " +
                            std::to_string(overlay.at + overlay.length - 1) +
                            " hold the version block, written over the image by design";
            }
            uint64_t start = 0, room = 0;
            if (!Place(device, recorded, k, &start, &room, &r.note)) {
                r.bytesDiffer = true;
            } else if (isStored) {
                const pkgsig::ManifestEntry* entry = pkgsig::FindSection(stored, p.offset, k);
                if (entry == nullptr)
                    throw InputError(packagePath + ": damaged package: no layout for " +
                                     KindInfo(k).tag);
                r.bytesDiffer = !CompareStored(package, packagePath, stored, entry, device, start,
                                               room, overlay, &r.at);
            } else if (!Compare(package, packagePath, p.offset, p.size, device, start, room,
                                overlay, &r.at)) {
                r.bytesDiffer = true;
            }
            r.same = !r.bytesDiffer && recorded.present && r.recorded == r.version;
            results.push_back(r);
        }
    } catch (...) {
        ::close(package);
        throw;
    }
    ::close(package);

    bool all = true;
    for (const Result& r : results) all = all && r.same;
    std::string project =
        recorded.present
            ? ProjectName(reinterpret_cast<const char*>(&recorded.oem), sizeof recorded.oem)
            : std::string();
    bool serial = false;
    for (char c : recorded.serial) serial = serial || c != '\0';
    // The level a keyed updater would compare with the floor, once it has checked the block.
    pkgsig::SignatureInfo info;
    std::string levelNote;
    {
        File f = OpenForReading(packagePath);
        const int rc = pkgsig::ReadSignatureBlock(f.get(), &info);
        if (rc == res::kUnsigned) levelNote = "none (no signature block)";
        if (rc == res::kBadSignatureBlock) levelNote = "none (malformed signature block)";
    }
    const bool hasLevel = levelNote.empty();
    const uint32_t floor = recorded.floor.Floor();
    const bool belowFloor = hasLevel && info.level < floor;

    auto resultText = [&](const Result& r) -> std::string {
        if (!r.note.empty()) return "differs: " + r.note;
        if (r.bytesDiffer) return "differs at byte " + std::to_string(r.at);
        if (!r.same) return "version differs";
        return r.overlay.empty() ? std::string("same") : "same (" + r.overlay + ")";
    };
    if (json) {
        Json d;
        d["package"] = JsonText(packagePath);
        d["device"] = JsonText(device.path());
        d["device_type"] = device.typeName();
        d["info_block"] = bool(recorded.present);
        Json kinds = Json::array();
        for (const Result& r : results) {
            Json kind;
            kind["kind"] = KindInfo(r.kind).tag;
            kind["version"] = r.version;
            kind["recorded"] = r.recorded;
            kind["size"] = r.size;
            kind["result"] = r.same ? "same" : r.bytesDiffer ? "differs" : "version differs";
            kind["differs_at"] = r.bytesDiffer && r.note.empty() ? Json(r.at) : Json(nullptr);
            kind["note"] = r.note.empty() ? Json(nullptr) : JsonText(r.note);
            kind["overlay"] = r.overlay.empty() ? Json(nullptr) : JsonText(r.overlay);
            kinds.push_back(kind);
        }
        d["kinds"] = kinds;
        d["project"] = recorded.present ? JsonText(project) : Json(nullptr);
        d["serial_number"] = serial;
        d["floor"] = floor;
        d["floor_record"] = recorded.floor.Present();
        d["level"] = hasLevel ? Json(info.level) : Json(nullptr);
        d["below_floor"] = belowFloor;
        d["partition_overlap"] = overlap.empty() ? Json(nullptr) : JsonText(overlap);
        d["same"] = all;
        PrintJson(d, {"kinds"});
    } else {
        std::printf("package %s on device %s (%s, %" PRIu64 " sectors)\n", packagePath.c_str(),
                    device.path().c_str(), device.type(), device.sectors());
        std::printf("%-5s %11s %11s %11s  %s\n", "kind", "version", "recorded", "size", "result");
        for (const Result& r : results) {
            std::printf("%-5s %11d %11d %11d  %s\n", KindInfo(r.kind).tag, r.version, r.recorded,
                        r.size, resultText(r).c_str());
        }
        if (recorded.present) {
            const std::string shown = plat::PrintableString(project.data(), project.size());
            std::printf("project: %s\n", shown.empty() ? "(empty)" : shown.c_str());
        } else {
            std::puts("project: none (no info block)");
        }
        std::printf("serial number: %s\n", serial ? "present" : "absent");
        std::printf("rollback floor: %s\n", FloorText(recorded.floor).c_str());
        if (hasLevel) {
            std::printf("package level: %u (from its signature block, not checked here)",
                        info.level);
            if (belowFloor)
                std::printf(": below the floor, a keyed updater refuses the package (%d)",
                            res::kBelowFloor);
            std::putchar('\n');
        } else {
            std::printf("package level: %s\n", levelNote.c_str());
        }
        if (!overlap.empty()) std::printf("partition table: %s\n", overlap.c_str());
        std::puts(all ? "verdict: the device holds exactly the package"
                      : "verdict: the device does not hold the package");
    }
    return all ? 0 : 1;
}

}  // namespace updpkg
